// The Codex rollout parser: a full parse of one rollout file, an incremental
// parse of the lines appended since the last index write, and the thread
// names of Codex's session_index.jsonl.
//
// A rollout is JSON Lines: one {"timestamp","type","payload"} record per line,
// appended while the session runs. A parse opens its own file and builds its
// own records; parses of different files may run on any number of threads at
// once. The only shared object is CodexSessionIndexCache, which is safe for
// concurrent use.
#ifndef TARNWICK_INTERNAL_PARSER_CODEX_CODEX_H_
#define TARNWICK_INTERNAL_PARSER_CODEX_CODEX_H_

#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/status.h"
#include "internal/parser/model.h"
#include "internal/timeutil/time.h"

namespace tarnwick::parser {

class CodexSessionIndexCache;

// Parses the rollout at `path` in full. Returns nullopt (and no error) when
// the file yields no message at all. `include_exec` is accepted for the
// callers' sake and changes nothing. When `index` is given, the thread name
// and the index's modification time come from it instead of a fresh read of
// session_index.jsonl.
//
// The session's File.Mtime is the later of the rollout's and the thread
// index's modification times (Unix nanoseconds), exactly what the sync
// engine's skip test compares. File.Hash is left empty.
//
// Errors: "stat <path>: <cause>", "open <path>: <cause>",
// "reading codex <path>: <cause>" (the cause is wrapped).
base::Result<std::optional<ParseResult>> ParseCodexSession(const std::string& path, std::string_view machine,
                                                           bool include_exec,
                                                           CodexSessionIndexCache* index = nullptr);

// What an incremental parse found after the offset.
struct CodexIncrementalResult {
  // New messages in the order built, numbered on from the start ordinal.
  std::vector<ParsedMessage> messages;
  // Time of the last handled line that had one; zero when none had.
  timeutil::Time ended_at;
  // Bytes from the offset to the end of the last valid JSON line. The caller
  // adds this to the offset to get the next offset.
  int64_t consumed = 0;
  // The last lifecycle event among the appended lines ("task_started",
  // "turn_aborted", "task_complete"), "" when none: the session's new
  // termination status follows it, as a full parse's does.
  std::string last_lifecycle_event;
};

// Parses the lines of `path` that start at byte `offset`, numbering new
// messages from `start_ordinal`. When an appended line can only be handled
// with the whole file in view (sub-agent traffic, token usage for a message
// before the offset, a forked rollout's replayed history, ...), returns
// errCodexIncrementalNeedsFullParse() unwrapped; the
// caller then parses the file in full. Read failures come back as
// "reading codex <path> from offset <offset>: <cause>".
//
// Cost: the appended bytes, the rollout's first line, and the lines just
// before the offset back to the last turn context (for the current model):
// independent of the size of the file before the offset.
base::Result<CodexIncrementalResult> ParseCodexSessionFrom(const std::string& path, int64_t offset,
                                                           int64_t start_ordinal, bool include_exec);

// The fixed error of the incremental parse: "codex incremental event
// requires full parse". Compare with Status::Is.
const base::Status& errCodexIncrementalNeedsFullParse();

// ---- Thread names (session_index.jsonl) ----

// The index for a rollout: "<root>/session_index.jsonl" for the nearest
// ancestor directory of the rollout named "sessions" or "archived_sessions"
// (whose parent is <root>); "" when there is none.
std::string CodexSessionIndexPath(std::string_view rollout_path);

// The index's modification time in Unix nanoseconds; 0 when the rollout has
// no index path or the index cannot be examined.
int64_t CodexSessionIndexMtime(std::string_view rollout_path);

// Reads an index: one JSON object per line with "id" and "thread_name".
// Returns id -> trimmed name; a later line for the same id wins, lines that
// are not JSON or lack an id or a name are passed over. Fails only on a read
// error or a line longer than 64 MiB.
base::Result<std::unordered_map<std::string, std::string>> ParseCodexSessionIndexTitles(std::istream& in);

// The thread name of `session_id` from the rollout's index, read afresh;
// "" when there is none or anything fails.
std::string LookupCodexThreadName(std::string_view rollout_path, std::string_view session_id);

// The thread-name index read at most once per index file: one cache per sync
// pass turns N rollouts under one root into one read of the index instead of
// N. Its answers are those of LookupCodexThreadName and CodexSessionIndexMtime
// at the moment the index was first consulted through the cache (the time is
// taken before the names are read, so a rewrite during the pass shows up as
// a newer index on the next pass). Thread-safe; an index that cannot be read
// is remembered as empty with time 0.
class CodexSessionIndexCache {
 public:
  CodexSessionIndexCache() = default;
  CodexSessionIndexCache(const CodexSessionIndexCache&) = delete;
  CodexSessionIndexCache& operator=(const CodexSessionIndexCache&) = delete;

  std::string ThreadName(std::string_view rollout_path, std::string_view session_id);
  int64_t IndexMtime(std::string_view rollout_path);

 private:
  struct Entry {
    int64_t mtime = 0;
    std::unordered_map<std::string, std::string> names;
  };
  std::shared_ptr<const Entry> Load(std::string_view rollout_path);

  std::mutex mu_;
  // Guarded by mu_: index path -> what it held when first read.
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
};

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_CODEX_CODEX_H_
