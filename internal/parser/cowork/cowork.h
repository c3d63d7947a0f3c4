// The Claude Cowork session parser.
//
// Claude Cowork (the agent mode of the Claude desktop application) keeps each
// session as a folder local_<id> holding an audit log audit.jsonl in the shape
// of the Anthropic Messages API, and a metadata document local_<id>.json
// beside the folder. Discovery and lookup are in internal/parser/discovery.h.
//
// The parser reads only and keeps no state between calls; parses of
// different sessions may run on any number of threads at once.
#ifndef TARNWICK_INTERNAL_PARSER_COWORK_COWORK_H_
#define TARNWICK_INTERNAL_PARSER_COWORK_COWORK_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/parser/model.h"

namespace tarnwick::parser {

// Parses the audit log at `path` with its metadata document into one session
// "cowork:<id>". `project` is a hint (empty: the project of the metadata's
// working directory). Assistant lines that share a message id collapse into
// the last of them; user and assistant messages are ordered by their audit
// times (untimed lines last, in file order); "result" lines add their usage
// to the last assistant message not after them. Returns nullopt and no error
// when the log yields no message. File.Hash is left empty.
//
// Errors: "stat <path>: <cause>", "read cowork metadata for <path>: <cause>"
// (missing, unreadable or not decodable), "open <path>: <cause>",
// "reading <path>: <cause>".
base::Result<std::optional<ParseResult>> ParseCoworkSession(const std::string& path, std::string_view project,
                                                            std::string_view machine);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_COWORK_COWORK_H_
