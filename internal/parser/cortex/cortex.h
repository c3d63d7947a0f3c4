// The Cortex Code conversation parser.
//
// Cortex Code keeps each conversation as one JSON document <id>.json in its
// conversations directory. The message history stands inside the document or,
// when the document's history is empty, in a sibling <id>.history.jsonl with
// one message a line; the two are never merged. Discovery and lookup of the
// conversations are in internal/parser/discovery.h.
//
// Every function reads only and keeps no state between calls; parses of
// different conversations may run on any number of threads at once.
#ifndef TARNWICK_INTERNAL_PARSER_CORTEX_CORTEX_H_
#define TARNWICK_INTERNAL_PARSER_CORTEX_CORTEX_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/parser/model.h"

namespace tarnwick::parser {

// Parses the conversation document at `path` (and, when its history is
// empty, the history file beside it) into one session "cortex:<session_id>".
// Returns nullopt and no error when there is nothing to store: no session id,
// or no history in either place (a missing history file included). The
// session's File.Hash is left empty.
//
// Errors: "stat <path>: <cause>", "read <path>: <cause>", "parse <path>:
// <cause>" (not JSON, or a key of the wrong type), "read history <history
// path>: <cause>" (the history file exists but cannot be read).
base::Result<std::optional<ParseResult>> ParseCortexSession(const std::string& path,
                                                            std::string_view machine);

// The detail a tool call's display line shows for its input: the command's
// first line for "bash" ("$ " in front) and the query's first line for
// "snowflake_sql_execute" (both cut to 200 runes), the file for "read",
// "edit" and "write", "<pattern> in <path>" for "glob", the pattern for
// "grep", the URL for "web_fetch"; the tool name otherwise and whenever the
// input is not a JSON object or lacks the key.
std::string cortexToolDetail(std::string_view name, std::string_view input_json);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_CORTEX_CORTEX_H_
