// The Claude Code session parser: one JSON Lines file per session (and one per
// sub-agent run under <session>/subagents/) turned into the session model.
//
// A full parse (ParseClaudeSession, claudeParseWithExclusions) reads the file
// once and yields the main session first, then one session per fork of the
// conversation tree. The incremental parse (ParseClaudeSessionFromWithLastEntryUUID)
// reads only what was appended after a byte offset and refuses with one of two
// fixed errors whenever the append could change anything already stored; the
// caller then parses the whole file again.
//
// Threads: every function here is self-contained (its own file handle, lists
// and maps) and may run on any number of threads at once. The compiled
// patterns and the fixed errors are built on first use and only read after.
#ifndef TARNWICK_INTERNAL_PARSER_CLAUDE_CLAUDE_H_
#define TARNWICK_INTERNAL_PARSER_CLAUDE_CLAUDE_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/status.h"
#include "internal/parser/model.h"
#include "internal/timeutil/time.h"

namespace tarnwick::parser {

// ---- Full parse -------------------------------------------------------------

// The outcome of a full parse: the kept sessions (main session first, then
// forks) and the ids of sessions left out because they only probe "/usage".
struct ClaudeParseOutput {
  std::vector<ParseResult> results;
  std::vector<std::string> excluded_ids;
};

// Parses one Claude Code session file. `project` is the project name the
// caller has already worked out; `machine` is stored on every session.
// Errors: "stat <path>: ...", "open <path>: ...", "reading <path>: ..."; no
// results are returned with an error. Malformed lines never fail the parse.
base::Result<ClaudeParseOutput> claudeParseWithExclusions(const std::string& path, const std::string& project,
                                                          const std::string& machine);

// claudeParseWithExclusions without the excluded ids.
base::Result<std::vector<ParseResult>> ParseClaudeSession(const std::string& path, const std::string& project,
                                                          const std::string& machine);

// ---- Incremental parse ------------------------------------------------------

// What an incremental parse appends to a stored session.
struct ClaudeIncrementalResult {
  // New messages, numbered from the start ordinal.
  std::vector<ParsedMessage> messages;
  // The session's new end time (zero when nothing appended carried a time).
  timeutil::Time ended_at;
  // The earliest time of the appended lines (zero when none carried one): a
  // session starts at its earliest line, and a resumed session's file can
  // carry lines older than the ones before them.
  timeutil::Time earliest;
  // Bytes from the offset to the end of the last complete valid line read;
  // the caller's new stored size is offset + consumed.
  int64_t consumed = 0;
  // The first message goes on with the reply the stored session ends with
  // (its streamed chunks straddle the offset): it is that reply merged
  // whole, with the stored last message's ordinal, and replaces it.
  bool replaces_last = false;
};

// The fixed errors of the incremental parse, compared by identity (Is):
// "incremental parse: DAG uuid detected" (the append does not continue the
// stored conversation as one chain) and "incremental parse: appended Claude
// lines require full parse" (the append changes earlier state). On either the
// caller replaces the stored session by a full parse.
const base::Status& errIncrementalDAGUUID();
const base::Status& errIncrementalNeedsFullParse();
// The same object as errIncrementalNeedsFullParse(), under the name the
// other incremental parsers' fallback test uses.
const base::Status& ErrClaudeIncrementalNeedsFullParse();

// Parses the lines appended after `offset` (the stored file size), only
// where the messages equal what a full parse of the grown file ends with.
// `start_ordinal` is one more than the highest stored ordinal;
// `last_entry_uuid` is the source uuid of the last stored message ("" when
// none). Errors: the two fixed errors above, or "reading claude <path> from
// offset <n>: ..." when the file cannot be opened, positioned or read.
base::Result<ClaudeIncrementalResult> claudeParseSessionFrom(const std::string& path, int64_t offset,
                                                             int64_t start_ordinal,
                                                             const std::string& last_entry_uuid);

// The incremental parse the sync engine is given for Claude files (the same
// operation as claudeParseSessionFrom, continuity check included).
base::Result<ClaudeIncrementalResult> ParseClaudeSessionFromWithLastEntryUUID(
    const std::string& path, int64_t offset, int64_t start_ordinal, const std::string& last_entry_uuid);

// ---- Project hints ----------------------------------------------------------

struct ClaudeProjectHints {
  std::string cwd;
  std::string git_branch;
};

// The first working directory and git branch recorded on the file's user
// lines; when no user line names a directory, those of its assistant lines
// (either may be empty). Reads only until the user lines have given both.
// Never fails: an unreadable file gives empty hints (a read error is logged).
ClaudeProjectHints ExtractClaudeProjectHints(const std::string& path);

// The project that the records of a session file name: the project of the
// working directory and git branch of ExtractClaudeProjectHints; "" when
// they name none (the caller falls back on the project directory's name).
std::string ClaudeRecordsProject(const std::string& path);

// The file of the session that a sub-agent file names as its parent:
// <project directory>/<parent id>.jsonl, where the sub-agent file lies in
// <project directory>/<session>/subagents/ or, from the older releases,
// directly in the project directory. "" when the id is not a valid session
// id (the records cannot point outside the project directory).
std::string ClaudeParentSessionFile(const std::string& subagent_path, std::string_view parent_id);

// ClaudeRecordsProject read at most once per file: one cache per sync pass
// turns the N sub-agents of a session into one read of its file instead of
// N. Thread-safe; the answer is the one of the first read.
class ClaudeProjectCache {
 public:
  ClaudeProjectCache() = default;
  ClaudeProjectCache(const ClaudeProjectCache&) = delete;
  ClaudeProjectCache& operator=(const ClaudeProjectCache&) = delete;

  std::string RecordsProject(const std::string& path);

 private:
  std::mutex mu_;
  // Guarded by mu_: session file -> ClaudeRecordsProject of it.
  std::unordered_map<std::string, std::string> projects_;
};

// The project of a session file's sessions. A sub-agent (`session_id`
// "agent-..." with a parent) belongs to its parent's project: the one its
// parent's records name, so that the answer does not depend on which of the
// two files is parsed first. Otherwise, and when the parent's file names
// none, the project its own records name, else `dir_name`'s
// (GetProjectName). `cache` may be null.
std::string ClaudeSessionProject(const std::string& path, std::string_view dir_name,
                                 std::string_view session_id, std::string_view parent_id,
                                 ClaudeProjectCache* cache);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_CLAUDE_CLAUDE_H_
