// The VS Code Copilot chat parser: one chat session file of VS Code (a JSON
// document `<id>.json`, or an operation log `<id>.jsonl` replayed into that
// document) into one session with its ordered messages: each request gives
// the user's prompt and the assistant's response, whose tool invocations
// become tool calls. Positron keeps its assistant's chats in the same form and
// shares everything here but the agent and the id.
//
// A parse reads its own file and builds its own records; parses of different
// files may run on any number of threads at once.
#ifndef TARNWICK_INTERNAL_PARSER_VSCODE_COPILOT_VSCODE_COPILOT_H_
#define TARNWICK_INTERNAL_PARSER_VSCODE_COPILOT_VSCODE_COPILOT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/model.h"
#include "internal/timeutil/time.h"

namespace tarnwick::parser {

// Parses the chat session file at `path`. The id is "vscode-copilot:" plus
// the document's sessionId (one leading "vscode-copilot:" of it removed), else
// the file name less ".jsonl" and then ".json"; the project is `project` as
// given. File.Hash is left empty (the caller hashes).
//
// nullopt (and no error) when the file does not exist, is empty, or yields no
// message. Errors: "stat %s: %w"; "read %s: %w" (the file cannot be read, or
// its log cannot be replayed: see reconstructJSONL); "unmarshal %s: %w" (the
// document is not JSON, or a key has the wrong type).
base::Result<std::optional<ParseResult>> ParseVSCodeCopilotSession(const std::string& path,
                                                                   std::string_view project,
                                                                   std::string_view machine);

// The steps the VS Code and Positron parsers share: the file's status, its
// document (a ".jsonl" path replayed, any other read whole through
// ReadDocument), and the session built from it, with the raw id in `id`, the
// file facts filled and no agent. Same results and errors as above.
base::Result<std::optional<ParseResult>> loadVSCodeChatSession(const std::string& path,
                                                               std::string_view project,
                                                               std::string_view machine);

// The session of one chat session document (`data`, JSON text), with the raw
// id in `id` and neither agent nor file facts; nullopt when it yields no
// message. Error: "unmarshal %s: %w" (path, cause).
base::Result<std::optional<ParseResult>> parseVSCodeCopilotData(std::string_view data,
                                                                const std::string& path,
                                                                std::string_view project,
                                                                std::string_view machine);

// The text and tool calls of a request's "response" array: the texts of the
// items that are text (no kind, or a kind not listed as a tool invocation or
// a dropped kind) run together and trimmed; one call per tool invocation with
// a "toolId". An element that does not decode is dropped alone.
struct VSCodeResponse {
  std::string text;
  std::vector<ParsedToolCall> tool_calls;
};
VSCodeResponse parseVSCodeCopilotResponse(const JsonValue& response);

// The name whose category a tool id takes ("run_in_terminal" -> "shell");
// an id outside the table is returned as it is.
std::string_view normalizeVSCodeToolName(std::string_view tool_id);

// The display text of tool calls: per call "[<category>: <tool id>]", then a
// line with its body when it has one; calls joined by a blank line.
std::string formatVSCodeCopilotToolCalls(const std::vector<ParsedToolCall>& calls);

// The body line of a call's display block: "$ <command>", else the message
// of its input; "" when its input has neither.
std::string extractVSCopilotToolBody(const ParsedToolCall& call);

// A call's input: {"command": ..., "message": ...} with the members that are
// not empty (the message past tense, else as invoked; the command from the
// tool's data), compact; "" when both are empty.
std::string extractVSCopilotInputJSON(const JsonValue& invocation_message,
                                      const JsonValue& past_tense_message,
                                      const JsonValue& tool_specific_data);

// The text of an invocation message: a JSON string, or the string "value" of
// an object; "" for any other form.
std::string extractInvocationText(const JsonValue& message);

// A count of milliseconds since 1970 as an instant; 0 (and counts beyond the
// range of an instant) give the zero time.
timeutil::Time jsonMillisTime(int64_t ms);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_VSCODE_COPILOT_VSCODE_COPILOT_H_
