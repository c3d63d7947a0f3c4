// The Zencoder session parser: one JSON Lines file per session, a header
// line (id, the session it continues, creation and update times) followed by
// one message per line tagged with a role.
//
// The working directory and project come from the system prompt, text that
// the user did not type (tagged parts, skill blocks) is split off into
// system messages, and a tool result that names a sub-agent's session links
// the calling tool call to it.
//
// Every function keeps nothing between calls; any number of threads may
// parse different files at once. The two patterns are compiled once and
// only read afterwards.
#ifndef TARNWICK_INTERNAL_PARSER_ZENCODER_ZENCODER_H_
#define TARNWICK_INTERNAL_PARSER_ZENCODER_ZENCODER_H_

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/model.h"

namespace tarnwick::parser {

// Parses the session file at `path`. nullopt and no error when the file does
// not exist or no message other than a system message has content. Errors:
// "stat <path>: <cause>", "open <path>: <cause>", "reading zencoder <path>:
// <cause>".
base::Result<std::optional<ParseResult>> ParseZencoderSession(const std::string& path,
                                                              const std::string& machine);

// A Zencoder session file name: it ends with ".jsonl".
bool IsZencoderSessionFileName(std::string_view name);

// The JSON text of `array` without the elements at `drop` (positions from
// 0): "[" + the remaining elements' raw texts joined with "," + "]". A value
// that is not an array is returned as written.
std::string filterJSONArrayIndices(const JsonValue& array, const std::set<size_t>& drop);

// The byte length of a tool result's content: for an array the sum of its
// elements' "text" strings, 0 for anything else.
int64_t zencoderToolResultContentLength(const JsonValue& content);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_ZENCODER_ZENCODER_H_
