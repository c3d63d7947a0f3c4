// The Amp thread parser: one thread document (`T-<id>.json`, a single JSON
// object) into one session with its ordered messages.
//
// A parse reads its own file and builds its own records; parses of different
// files may run on any number of threads at once.
#ifndef TARNWICK_INTERNAL_PARSER_AMP_AMP_H_
#define TARNWICK_INTERNAL_PARSER_AMP_AMP_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/model.h"

namespace tarnwick::parser {

// Parses the thread at `path`. The session id is "amp:" plus the thread id of
// the file name, else of the document's "id"; messages carry no times, models
// or token counts; File.Hash is left empty (the caller hashes). nullopt (and
// no error) when no message is kept.
//
// The document is read whole through ReadDocument (at most 256 MiB).
// Errors: "stat %s: %w"; ReadDocument's "open %s: %w", "read %s: %w" and
// "skip %s: file too large (read %d bytes, max %d)"; "invalid JSON in %s";
// "missing or invalid id in %s".
base::Result<std::optional<ParseResult>> ParseAmpSession(const std::string& path, std::string_view machine);

// The thread id named by the file: the last path element less ".json" when
// that is a valid thread id; "" otherwise.
std::string ampThreadIDFromPath(std::string_view path);

// The results of Amp's own tool-result blocks in a content array (those with
// "toolUseID" and no "tool_use_id"): the run's result, error or cancellation
// as text, ContentRaw that text as a JSON string.
std::vector<ParsedToolResult> extractAmpToolResults(const JsonValue& content);

// The display text of a tool run's result value: strings as they are, objects
// through their "output", "content" or "diff" (else "success"/"failed" from
// "success", else their JSON), string arrays joined by line feeds, images as
// "[binary content]", anything else as its JSON. Walks nested objects without
// recursion, so a document at the JSON reader's depth limit is safe on any
// thread's stack.
std::string serializeAmpResult(const JsonValue& value);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_AMP_AMP_H_
