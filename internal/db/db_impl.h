// DB::Impl: what a DB handle holds behind its public face (db.h): the
// pools, the write token, the checkpointer, the index lock, the version
// probe, the caches and the bulk load's state. Included by the db package's
// own sources and by the few that keep state of their own in the handle
// (the reports' caches); everything else reaches the index through db.h.
//
// The locking rules below are those of db.cc's notes: each member says what
// guards it.
#ifndef TARNWICK_INTERNAL_DB_DB_IMPL_H_
#define TARNWICK_INTERNAL_DB_DB_IMPL_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/status.h"
#include "internal/db/db.h"
#include "internal/db/pricing.h"
#include "internal/db/sql/checkpointer.h"
#include "internal/db/sql/context_mutex.h"
#include "internal/db/sql/index_lock.h"
#include "internal/db/sql/pool.h"
#include "internal/db/sql/sqlite.h"

namespace tarnwick::db {

struct BulkLoadState;
struct SearchKeyCache;  // search_ranked.cc
struct TypedTextCache;  // search_internal.h
struct UsageWalkMemo;   // analytics/usage_range.cc

// What the reports (analytics/reports.h) keep of one handle between calls:
// the last two usage walks, each with the index version and the rows'
// filter it was made for, the newest first. Shared by every thread under
// usage_walk_mu.
struct ReportCaches {
  std::mutex usage_walk_mu;
  std::shared_ptr<const UsageWalkMemo> usage_walks[2];  // guarded by usage_walk_mu
};

// The handle's cached price map (pricing.h: CachedPricingMap,
// CachedPriceMemo, InvalidatePricingCache): loads read the pointers without
// the lock; filling and clearing take mu.
struct PricingCache {
  std::mutex mu;
  std::atomic<std::shared_ptr<const PricingMap>> map;
  // The memo of the lookups over map's map; cleared with it.
  std::atomic<std::shared_ptr<const SharedPriceMemo>> memo;
};

// What FollowFile compares of the index file and the log files beside it:
// SQLite reads a file it may not lock (immutable) as if nothing else wrote
// it, so a change of any of these means that its connections must be
// opened again.
struct FileMark {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool log = false;    // "-wal" is there
  bool index = false;  // "-shm" is there
  bool operator==(const FileMark&) const = default;
};

struct DB::Impl {
  Impl();
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The index lock; taken by Open, made exclusive by BeginExclusiveUse,
  // dropped by Close.
  std::mutex index_lock_mu;
  IndexLock index_lock;      // guarded by index_lock_mu
  bool shared_hold = false;  // guarded by index_lock_mu; Open took a shared hold

  // The write token: held by every write for its whole run.
  // Set while CloseForSwap holds token for the swap.
  std::atomic<bool> swap_held{false};
  ContextMutex token;

  // Guards the pool pointers themselves (loads and the swap); the swap
  // happens only under the write token.
  mutable std::mutex pools_mu;
  std::shared_ptr<Pool> writer;  // guarded by pools_mu
  std::shared_ptr<Pool> reader;  // guarded by pools_mu

  // Guarded by the write token.
  std::vector<std::shared_ptr<Pool>> retired;
  std::shared_ptr<Checkpointer> checkpointer;  // serves writer; stopped ones are dropped
  Checkpointer::Limits checkpoint_limits;
  bool closed = false;  // also read under pools_mu by AssertInvariants

  // The handle reads the file but cannot write it (db.cc, state
  // ReadingOnly). Set by Open before the handle is shared; cleared only by
  // ReopenForWriting, under the write token.
  std::atomic<bool> reading_only{false};
  // While reading_only: the URI every pool and the version probe open, and
  // the error every write fails with. Guarded by pools_mu.
  std::string read_target;
  base::Status write_refusal;
  // While reading_only with an immutable read_target (a file SQLite cannot
  // lock): the file as it stood when the pools were made for it (db.cc,
  // FollowFile). Guarded by pools_mu.
  std::optional<FileMark> read_mark;
  // Set by a connection of a handle that reads only when a read could not
  // read the file as it stood (ConnOptions::on_unreadable); FollowFile
  // clears it. The pointer is set by Open and constant after; the
  // connections' options share it.
  std::shared_ptr<std::atomic<bool>> reread = std::make_shared<std::atomic<bool>>(false);

  // Set by Open when it created the file (guarded by the write token after).
  bool created_by_open = false;
  // Guarded by the write token.
  bool bulk_load_tried = false;
  bool bulk_load_incomplete = false;
  std::unique_ptr<BulkLoadState> bulk_load;
  // What a load that could not be completed leaves for its completion (its
  // builder gone); set with bulk_load_incomplete.
  std::unique_ptr<BulkLoadState> incomplete_load;
  // Why the load could not be completed (set with bulk_load_incomplete).
  base::Status bulk_load_failure;
  // Set by Open; constant after.
  std::string recovered_from;

  std::atomic<bool> data_stale{false};
  // Set once the open has given every message its search key.
  std::atomic<bool> ranked_search_ready{false};
  std::atomic<bool> ranked_search_enabled{true};
  std::atomic<uint64_t> ranked_searches{0};
  // The number of matching rows from which a ranked search splits its walk
  // across reader connections.
  std::atomic<int64_t> search_split_rows{4096};
  // The number of messages from which a ranked search reads the texts it
  // looks at for a typed phrase in parts on several connections, per part.
  std::atomic<int64_t> typed_rows_per_part{256};
  // The search keys of every message as the ranked search last read them,
  // with the index version they belong to.
  std::mutex search_key_cache_mu;
  std::shared_ptr<const SearchKeyCache> search_key_cache;  // guarded by search_key_cache_mu
  // Which messages the last searches of typed phrases found holding them,
  // each with the index version and its phrase, the latest first (at most
  // kTypedTextCaches); a search takes its phrase's and puts it back first.
  static constexpr size_t kTypedTextCaches = 4;
  std::mutex typed_text_cache_mu;
  std::vector<std::shared_ptr<TypedTextCache>> typed_text_caches;  // guarded by typed_text_cache_mu
  // Message texts the typed-phrase searches read (for tests).
  std::atomic<uint64_t> typed_texts_read{0};

  // IndexVersion's connection and counters.
  std::mutex probe_mu;
  std::optional<sql::Conn> probe;       // guarded by probe_mu
  std::optional<sql::Stmt> probe_stmt;  // guarded by probe_mu; prepared on probe
  int64_t probe_raw = 0;                // guarded by probe_mu
  uint64_t probe_version = 0;           // guarded by probe_mu
  bool probe_closed = false;            // guarded by probe_mu; set while the pools are closed

  mutable std::shared_mutex cursor_mu;
  std::string cursor_secret;  // guarded by cursor_mu

  PricingCache pricing_cache;
  ReportCaches report_caches;
};

inline ReportCaches& DB::report_caches() { return impl_->report_caches; }
inline PricingCache& DB::pricing_cache() { return impl_->pricing_cache; }

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_DB_IMPL_H_
