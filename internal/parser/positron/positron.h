// Positron Assistant's chats: the VS Code chat session format (documents and
// operation logs in `workspaceStorage/<hash>/chatSessions/`), read by the VS
// Code chat parser with Positron's agent and id prefix.
//
// A parse reads its own file; parses may run on any number of threads.
#ifndef TARNWICK_INTERNAL_PARSER_POSITRON_POSITRON_H_
#define TARNWICK_INTERNAL_PARSER_POSITRON_POSITRON_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/parser/model.h"

namespace tarnwick::parser {

// Parses the chat session file at `path` as ParseVSCodeCopilotSession does,
// with the agent "positron" and the id "positron:" plus the raw id as it
// stands (a raw id that already carries the prefix is prefixed again).
// nullopt (and no error) when the file does not exist, is empty or yields no
// message. Errors: "stat %s: %w", "read %s: %w", "unmarshal %s: %w".
base::Result<std::optional<ParseResult>> ParsePositronSession(const std::string& path,
                                                              std::string_view project,
                                                              std::string_view machine);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_POSITRON_POSITRON_H_
