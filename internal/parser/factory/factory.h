// The Factory Droid session parser, and the reminder stripping of user text
// that the Devin reader shares.
//
// Factory Droid keeps one JSON Lines file <id>.jsonl per session in a folder
// per project, and beside it a settings document <id>.settings.json with the
// session's model and its aggregate token usage. Discovery and lookup are in
// internal/parser/discovery.h.
//
// Every function reads only and keeps no state between calls; parses of
// different sessions may run on any number of threads at once.
#ifndef TARNWICK_INTERNAL_PARSER_FACTORY_FACTORY_H_
#define TARNWICK_INTERNAL_PARSER_FACTORY_FACTORY_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/parser/model.h"

namespace tarnwick::parser {

// Parses the session file at `path` into one session "factory:<id>", then
// applies its settings document (model, token totals, and the usage object
// on the last assistant message); a missing or unusable settings document
// changes nothing. `project` is a hint (empty: the project of the recorded
// working directory, else of the project folder's name). Returns nullopt and
// no error when the file yields no message. File.Hash is left empty.
//
// Errors: "stat <path>: <cause>", "open <path>: <cause>", "reading <path>:
// <cause>".
base::Result<std::optional<ParseResult>> ParseFactorySession(const std::string& path,
                                                             std::string_view project,
                                                             std::string_view machine);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_FACTORY_FACTORY_H_
