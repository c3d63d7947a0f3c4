// The Kimi wire-log parser: one event log "wire.jsonl" per session, kept in
// <root>/<project directory>/<session directory>/, turned into one session.
//
// The log is a stream of turn events: a turn begins with the user's input,
// the assistant's text, thinking and tool calls arrive as separate parts,
// tool results close the assistant's run of parts, and status updates carry
// token counts. The parser folds the parts into one pending assistant
// message, which is emitted when a turn boundary, a tool result or the end
// of the file closes it.
//
// Every function keeps nothing between calls; any number of threads may
// parse different files at once.
#ifndef TARNWICK_INTERNAL_PARSER_KIMI_KIMI_H_
#define TARNWICK_INTERNAL_PARSER_KIMI_KIMI_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/model.h"

namespace tarnwick::parser {

// Parses the log at `path`. The session id is "kimi:<project dir>:<session
// dir>" from the path itself; `project` is the caller's project name ("kimi"
// when empty). nullopt and no error when the log yields no message.
// Errors: "stat <path>: <cause>", "open <path>: <cause>", "read <path>:
// <cause>".
base::Result<std::optional<ParseResult>> ParseKimiSession(const std::string& path, const std::string& project,
                                                          const std::string& machine);

// The display line of a tool call from its name and parsed arguments
// ("[Bash]\n$ ls", "[Read: a.go]", "[Tool: name]" for other tools).
std::string formatKimiToolUse(std::string_view name, const JsonValue& args);

// The text of a tool result's output value: a string itself; an array the
// non-empty "text" fields of its elements joined with "\n"; missing or null
// ""; anything else its JSON text as written.
std::string extractKimiToolOutput(const JsonValue& output);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_KIMI_KIMI_H_
