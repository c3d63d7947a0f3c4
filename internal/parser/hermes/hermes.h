// The Hermes Agent session parser. Hermes keeps its sessions side by side in
// one directory in two formats: a JSON Lines transcript "<id>.jsonl" (one
// message record per line, plus "session_meta" lines naming the platform)
// and a whole-session document "session_<id>.json" (platform, start and
// update times, and the same message records under "messages").
//
// Record times without a zone are wall-clock times of the machine's local
// time zone: the C library's, which follows the TZ environment variable and
// is brought up to date (tzset) at the start of every parse.
//
// Every function keeps nothing between calls; any number of threads may
// parse different files at once.
#ifndef TARNWICK_INTERNAL_PARSER_HERMES_HERMES_H_
#define TARNWICK_INTERNAL_PARSER_HERMES_HERMES_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/parser/model.h"
#include "internal/timeutil/time.h"

namespace tarnwick::parser {

// Parses a transcript or, for a path ending in ".json", a session document.
// `project` is the caller's project name (empty: "hermes-<platform>", or
// "hermes" without a platform). nullopt and no error when the file holds no
// message. Errors: "stat <path>: <cause>", then "open <path>: <cause>" and
// "reading <path>: <cause>" for a transcript, "read <path>: <cause>" and
// "invalid JSON in <path>" (not a JSON object) for a document.
base::Result<std::optional<ParseResult>> ParseHermesSession(const std::string& path,
                                                            const std::string& project,
                                                            const std::string& machine);

// The session id of a file name: without a trailing ".jsonl", then without a
// trailing ".json", then without a leading "session_".
std::string HermesSessionID(std::string_view base_name);

// A record's time: "YYYY-MM-DDTHH:MM:SS[.fraction]" without a zone, read in
// the C library's local time zone as last set up (tzset); else RFC 3339 with a zone; else the zero time.
timeutil::Time parseHermesTimestamp(std::string_view text);

// The display text of a (trimmed) user text that wraps a skill invocation:
// the user's instruction given with it (cut before "\n\n[Runtime note:"),
// else "[Skill: <name>]"; any other text unchanged.
std::string stripHermesSkillPrefix(std::string_view text);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_HERMES_HERMES_H_
