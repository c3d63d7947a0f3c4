// Small reads of the stored sessions that the sync engine's skip checks run
// once per source file: one indexed lookup each, on the reader pool, without
// the derived values (tool-call count, cost) of the full session lookup.
// Thread-safe, like DB.
#ifndef TARNWICK_INTERNAL_DB_SESSIONS_SYNC_READS_H_
#define TARNWICK_INTERNAL_DB_SESSIONS_SYNC_READS_H_

#include <cstdint>
#include <memory>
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
// tests many source files: each test is then a table lookup instead of a
// statement of its own. The facts are those the point lookups read (size,
// mtime and hash as stored, 0 or "" where NULL). The text of all rows sits in
// a few large blocks and the lookups are flat tables of row numbers: a pass
// over 100,000 sessions reads them without an allocation per row.
class StoredFileFacts {
 public:
  struct Row {
    int64_t size = 0;
    int64_t mtime = 0;
    std::string_view hash;
    std::string_view project;
    std::string_view path;  // "" when NULL
  };

  // The row of the session with this id; nullptr when none is stored.
  const Row* ById(std::string_view id) const;
  // By file path, the row with the largest mtime (the one the path lookup
  // answers); nullptr when none has the path, or when two rows of the path
  // share that mtime, since the lookup may then answer either.
  const Row* ByPath(std::string_view path) const;

 private:
  friend base::Result<StoredFileFacts> LoadStoredFileFacts(DB& db);

  struct Stored {
    Row row;
    std::string_view id;
    std::string_view path;
    bool has_path = false;
    // Another row of the same path has the same mtime (kept on the row that
    // the path's slot names).
    bool tied = false;
  };

  std::string_view keep(std::string_view text);
  void index();
  const Stored* find(const std::vector<uint32_t>& slots, std::string_view key, bool by_path) const;

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* block_at_ = nullptr;  // the free end of the block being filled
  size_t block_left_ = 0;
  std::vector<Stored> rows_;
  // Open addressing over a power-of-two number of slots: a row's position
  // plus one, 0 for an empty slot.
  std::vector<uint32_t> by_id_;
  std::vector<uint32_t> by_path_;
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

#endif  // TARNWICK_INTERNAL_DB_SESSIONS_SYNC_READS_H_
