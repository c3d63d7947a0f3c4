// Small reads of the stored sessions that the sync engine's skip checks run
// once per source file: one indexed lookup each, on the reader pool, without
// the derived values (tool-call count, cost) of the full session lookup.
// Thread-safe, like DB.
#ifndef TARNWICK_INTERNAL_DB_SYNC_READS_H_
#define TARNWICK_INTERNAL_DB_SYNC_READS_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/status.h"

namespace tarnwick::db {

class DB;

// The project of the session with this id when it is stored, in the trash
// or not (a trashed session's source is as unchanged as any other's);
// nullopt otherwise.
base::Result<std::optional<std::string>> StoredSessionProject(DB& db, std::string_view id);

// The file facts of every stored session, read in one scan, for a pass that
// tests many source files: each test is then a map lookup instead of a
// statement of its own. The facts are those the point lookups read (size,
// mtime and hash as stored, 0 or "" where NULL).
struct StoredFileFacts {
  struct Row {
    int64_t size = 0;
    int64_t mtime = 0;
    std::string hash;
    std::string project;
  };
  std::unordered_map<std::string, Row> by_id;
  // By file path, the row with the largest mtime (the one the path lookup
  // answers); nullopt when two rows of the path share that mtime, since the
  // lookup may then answer either.
  std::unordered_map<std::string, std::optional<Row>> by_path;
};
base::Result<StoredFileFacts> LoadStoredFileFacts(DB& db);

// (message id, request id) of a model response.
using ResponseIds = std::pair<std::string, std::string>;

// For each of `responses` that stored messages of session `id` already carry
// output tokens for: the largest such count, keyed by
// parser::ResponseUsageKey. An append continues the session's totals from
// these (a response split across the stored end counts once).
base::Result<std::unordered_map<std::string, int64_t>> StoredResponseOutputs(
    DB& db, std::string_view id, std::span<const ResponseIds> responses);

// One tool call of the session's last assistant message, and whether a
// result is stored for it (one with an empty text cannot be told from none:
// `has_result` is then false).
struct StoredCall {
  std::string tool_use_id;
  bool has_result = false;
};
// The calls of the last assistant message of session `id` (by ordinal);
// empty when it has none or the session has no assistant message.
base::Result<std::vector<StoredCall>> StoredLastReplyCalls(DB& db, std::string_view id);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_SYNC_READS_H_
