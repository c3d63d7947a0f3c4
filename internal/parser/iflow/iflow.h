// The iFlow session parser: one JSON Lines file "session-<id>.jsonl" per
// session in a directory per project, one conversation entry per line in
// Claude Code's message shape.
//
// iFlow may write one assistant answer as a burst of adjacent entries under
// the same parent, less than a second apart; such a burst is merged back
// into one entry before the entries become messages.
//
// Every function keeps nothing between calls; any number of threads may
// parse different files at once.
#ifndef TARNWICK_INTERNAL_PARSER_IFLOW_IFLOW_H_
#define TARNWICK_INTERNAL_PARSER_IFLOW_IFLOW_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/parser/model.h"

namespace tarnwick::parser {

// Parses the file at `path` into exactly one result (also when it holds no
// message). `project` is stored unchanged. The session id is "iflow:" + the
// file name less ".jsonl" and a leading "session-"; a first entry sessionId
// naming another session makes that one the parent (the relationship is
// left for the caller). Errors: "stat <path>: <cause>" (a missing file
// included), "open <path>: <cause>", "reading <path>: <cause>".
base::Result<std::vector<ParseResult>> ParseIflowSession(const std::string& path, const std::string& project,
                                                         const std::string& machine);

struct IflowProjectHints {
  std::string cwd;
  std::string git_branch;
};

// The first working directory and the first git branch on the file's user
// lines that are neither meta nor compaction summaries (either may be
// empty). Reads only until both are known. Never fails: a file that cannot
// be opened gives empty hints, a read error is logged ("reading hints from
// <path>: <cause>") and what was found is returned.
IflowProjectHints ExtractIflowProjectHints(const std::string& path);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_IFLOW_IFLOW_H_
