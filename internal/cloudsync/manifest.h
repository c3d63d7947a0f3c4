// Cloud sync's durable memory: one row per local session file in the table
// cloudsync_manifest of the index file, holding what the file looked like
// when it was last seen (hash, size, modification time), where it goes (the
// object key) and how its last upload ended.
//
// Statuses: "pending" (waiting), "uploaded" and "blocked" (terminal for
// this content), "failed" (tried again later). A failed attempt also counts
// up `attempts`, and a row with attempts waits 30 s, doubling per attempt up
// to an hour, after its last attempt before it is queued again; new content,
// a success, a block and RetryFailed clear the count.
//
// The manifest keeps no state of its own and no lock: every write is one
// transaction through the index's single write path, reads use its reader
// pool. Safe for any number of threads.
#ifndef TARNWICK_INTERNAL_CLOUDSYNC_MANIFEST_H_
#define TARNWICK_INTERNAL_CLOUDSYNC_MANIFEST_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/timeutil/time.h"

namespace tarnwick::db {
class DB;
}

namespace tarnwick::cloudsync {

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusUploaded = "uploaded";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusBlocked = "blocked";

struct Entry {
  int64_t id = 0;
  std::string file_path;
  std::string sha256;
  int64_t size = 0;
  int64_t mtime_nanos = 0;
  std::string agent_type;
  std::string session_id;
  std::string bucket_key;
  std::string etag;
  std::string status;
  timeutil::Time last_attempt_at;
  std::string error;
  std::string rule;
  int64_t rule_line = 0;
  timeutil::Time updated_at;
  // Failed attempts since the content last changed or last succeeded.
  int64_t attempts = 0;
};

// What the walker needs of the manifest.
class ManifestLookup {
 public:
  virtual ~ManifestLookup() = default;
  virtual base::Result<std::optional<Entry>> GetByPath(const base::Context& ctx,
                                                       const std::string& path) const = 0;
};

// How long a row with `attempts` failed attempts waits after the last one.
int64_t RetryDelayNanos(int64_t attempts);

class Manifest final : public ManifestLookup {
 public:
  using Clock = std::function<timeutil::Time()>;

  // Over the index `db`, which must outlive the manifest; the system clock
  // unless `now` is given.
  explicit Manifest(db::DB* db, Clock now = nullptr);

  // Creates the table and its indexes and adds the columns older files
  // lack. Until it has, the reads find no rows and RetryFailed changes
  // none (an index file that the manifest was never made in). On an index
  // open for reading only (db::DB::ReadingOnly) it succeeds without writing
  // when all of them are there already.
  base::Status Init(const base::Context& ctx);
  // Inserts the row of entry.file_path, refreshes it (terminal row, same
  // hash: only mtime and the key fields, status and updated_at kept) or
  // resets it to pending.
  base::Status Upsert(const base::Context& ctx, const Entry& entry);
  // The outcome of an upload of (path, sha256); nothing happens when the
  // row has another hash by now.
  base::Status MarkUploaded(const base::Context& ctx, const std::string& path, const std::string& sha256,
                            const std::string& etag);
  base::Status MarkFailed(const base::Context& ctx, const std::string& path, const std::string& sha256,
                          const std::string& message);
  base::Status MarkBlocked(const base::Context& ctx, const std::string& path, const std::string& sha256,
                           const std::string& rule, int64_t line);
  // Every failed row back to pending; the number of rows changed.
  base::Result<int64_t> RetryFailed(const base::Context& ctx);
  // The work queue: pending and failed rows whose wait after a failure is
  // over, never-attempted first, then by last attempt and id. limit <= 0
  // means 100.
  base::Result<std::vector<Entry>> ListPending(const base::Context& ctx, int limit) const;
  // The most recently changed rows; limit <= 0 means 50.
  base::Result<std::vector<Entry>> Recent(const base::Context& ctx, int limit) const;
  base::Result<std::map<std::string, int64_t>> CountsByStatus(const base::Context& ctx) const;
  base::Result<std::optional<Entry>> GetByPath(const base::Context& ctx,
                                               const std::string& path) const override;

 private:
  std::string nowText() const;

  db::DB* db_;
  Clock now_;
};

}  // namespace tarnwick::cloudsync

#endif  // TARNWICK_INTERNAL_CLOUDSYNC_MANIFEST_H_
