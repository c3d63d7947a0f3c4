// The Copilot CLI event-log parser: one session's JSON Lines event log
// (`session-state/<id>/events.jsonl` or `session-state/<id>.jsonl`) into one
// session with its ordered messages.
//
// A parse opens its own file, streams it once and keeps no state between
// calls; parses of different files may run on any number of threads at once.
#ifndef TARNWICK_INTERNAL_PARSER_COPILOT_COPILOT_H_
#define TARNWICK_INTERNAL_PARSER_COPILOT_COPILOT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/parser/model.h"

namespace tarnwick::parser {

// Parses the event log at `path`: user messages, assistant messages (with
// reasoning written into the content, tool calls and the model of the last
// model change before them) and one user message of empty content per
// completed tool run. Times move with every event's timestamp in file order.
// The id is "copilot:" plus the log's session id, else the one its path
// names. File.Hash is left empty (the caller hashes).
//
// nullopt (and no error) when the file does not exist or no message has
// content. Errors: "stat %s: %w", "open %s: %w", "reading copilot %s: %w".
base::Result<std::optional<ParseResult>> ParseCopilotSession(const std::string& path,
                                                             std::string_view machine);

// The display text of tool calls shown in place of empty assistant text: one
// "[<category>: <tool name>]" header per call, joined by line feeds.
std::string formatCopilotToolCalls(const std::vector<ParsedToolCall>& calls);

// The raw session id a path names: the directory of an "events.jsonl", else
// the file name less ".jsonl".
std::string sessionIDFromPath(std::string_view path);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_COPILOT_COPILOT_H_
