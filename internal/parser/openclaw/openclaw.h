// The OpenClaw session parser.
//
// OpenClaw keeps one JSON Lines file per session for each of its agents,
// <root>/<agent id>/sessions/<session id>.jsonl, and rotates old or reset
// sessions into archive copies whose names extend the live name. The
// file-name rules (IsOpenClawSessionFile, OpenClawSessionID), discovery and
// lookup are in internal/parser/discovery.h.
//
// The parser reads only and keeps no state between calls; parses of
// different files may run on any number of threads at once.
#ifndef TARNWICK_INTERNAL_PARSER_OPENCLAW_OPENCLAW_H_
#define TARNWICK_INTERNAL_PARSER_OPENCLAW_OPENCLAW_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/parser/model.h"

namespace tarnwick::parser {

// Parses a live session file or an archive copy into one session
// "openclaw:<agent id>:<session id>" (the agent id is the folder above
// "sessions"; a copy and its live file give the same id). `project` is a hint
// (empty: the project of the recorded working directory, else "openclaw").
// Returns nullopt and no error when the file yields no message. File.Hash is
// left empty.
//
// Errors: "stat <path>: <cause>", "open <path>: <cause>", "reading <path>:
// <cause>".
base::Result<std::optional<ParseResult>> ParseOpenClawSession(const std::string& path,
                                                              std::string_view project,
                                                              std::string_view machine);

// `text` without a leading bracketed date ("[Mon 2025-01-02 10:00] ") whose
// closing "] " starts within the first 41 bytes, the rest trimmed; any other
// text unchanged.
std::string stripOpenClawDatePrefix(std::string_view text);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_OPENCLAW_OPENCLAW_H_
