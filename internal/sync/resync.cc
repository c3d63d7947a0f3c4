// The full resync: rebuild the whole index in a file beside the live one,
// carry over what only the index holds, and swap the new file in.
//
// Stages (the sync lock is held throughout):
//   claiming    the live handle's hold of the index lock becomes exclusive;
//               when another handle (of any process) has the index open the
//               resync refuses and nothing else happens. The exclusive hold
//               lasts to the end, so no handle opens the old file meanwhile;
//   preparing   count the live file's sessions, remove leftovers of an
//               earlier attempt, open the temporary index T = P + "-resync"
//               and copy the exclusion list into it;
//   syncing     a full sync into T, run by an engine of its own over T whose
//               skip caches start empty (so every source is parsed); this
//               engine's caches stay untouched until the swap succeeds;
//   checking    five tests of the sync's outcome refuse a rebuild that lost
//               sources;
//   quiescing   the installed quiescer pauses the run runtime;
//   swapping    the live handle is closed, the user's data is copied from P
//               into T, T is closed and renamed over P;
//   reopened    the handle is reopened on P (now the new index), the
//               quiescer released and the new skip cache saved.
//
// Invariants:
//   1. P is not changed before the rename; every failure before it leaves
//      the old index in place (reopened when it had been closed).
//   2. The user's own data (exclusions, trash state, renames, stars, pins,
//      insights, tasks, runs, orphaned sessions, and every table listed to
//      be carried in db/index_tables.h) either reaches T completely or the
//      swap is abandoned: a file that lost it never replaces P.
//   3. The quiescer's release runs at most once, and only after a reopen
//      whose handle answers a query.
//   4. No other handle has the index open when T is renamed over P: every
//      writer holds the index lock from before its first connection.
#include "internal/sync/resync.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/base/oserror.h"
#include "internal/db/bulk_load.h"
#include "internal/db/carryover.h"
#include "internal/db/db.h"
#include "internal/db/leftovers.h"
#include "internal/db/sql/pool.h"
#include "internal/sync/internal.h"
#include "internal/sync/sync_ops.h"

namespace tarnwick::sync {

namespace {

std::mutex fault_mu;
std::function<base::Status(std::string_view)>* fault_hook = nullptr;  // guarded by fault_mu

base::Status injected(std::string_view step) {
  std::lock_guard<std::mutex> lock(fault_mu);
  if (fault_hook == nullptr || !*fault_hook) return base::Status::OK();
  return (*fault_hook)(step);
}

void removeQuietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// The file a resync builds beside the index at `live_path`.
std::string ResyncTempPath(const std::string& live_path) { return live_path + "-resync"; }

void removeTemp(const std::string& temp) {
  removeQuietly(temp);
  removeWAL(temp);
}

std::string elapsedSince(int64_t start_ns) {
  int64_t ms = (MonoNanos() - start_ns + 500000) / 1000000;
  return base::FormatDuration(ms * 1000000);
}

// Reopens the handle and proves it answers: its pools open connections on
// first use, so a file that cannot be read would otherwise surface only at
// the next caller. On failure the handle is left closed.
base::Status reopenAndCheck(db::DB& d) {
  if (base::Status st = injected("reopen"); !st.ok()) {
    d.ReleaseSwapHold();
    return st;
  }
  // Writes that waited out the swap go on from here, into the new file.
  TW_RETURN_IF_ERROR(d.ReopenAfterSwap());
  base::Status probe;
  {
    auto lease = d.Reader()->Acquire();
    if (!lease.ok()) {
      probe = lease.status();
    } else {
      auto n = lease->conn().QueryInt("SELECT COUNT(*) FROM sqlite_master");
      if (!n.ok()) probe = n.status();
    }
  }
  if (!probe.ok()) (void)d.CloseConnections();
  return probe;
}

// Why a rebuild must not replace the live index; "" when it may.
std::string refusal(const SyncStats& s, int64_t old_file_backed) {
  if (s.aborted) return "cancelled";
  if (s.files_discovered == 0 && s.files_ok == 0 && old_file_backed > 0) return "no file source";
  if (s.synced == 0 && s.total_sessions > 0 && s.orphan_exclude_ids.empty()) return "nothing written";
  if (s.files_failed > 0 && s.files_ok < s.files_failed) return "file sources failed";
  const int64_t other_failed = s.failed - s.files_failed;
  const int64_t other_ok = s.sources_ok - s.files_ok;
  if (other_failed > 0 && other_ok < other_failed) return "other sources failed";
  return "";
}

// A step of the carry-over that failed: the resync's log line and warning
// for it, and its error.
struct CarryFailure {
  std::string_view log_line;
  std::string_view warning;
  base::Status cause;
};

// Carries the user's data from the live index at `live_path` into `fresh`
// (the orphaned sessions' count goes to stats.orphaned_copied). Unlike a
// rebuilt session, none of it can be read back from the sources: the first
// copy that fails is returned, and the swap is abandoned.
std::optional<CarryFailure> carryUserData(db::DB& fresh, const std::string& live_path, SyncStats& stats) {
  base::Status st = db::CopyExcludedSessionsFrom(fresh, live_path);
  if (!st.ok()) {
    return CarryFailure{"post-sync copy excluded sessions",
                        "excluded sessions copy failed, aborting swap: ", st};
  }
  st = injected("purge");
  if (st.ok()) st = fresh.PurgeExcludedSessions();
  if (!st.ok())
    return CarryFailure{"purge excluded sessions", "excluded sessions purge failed, aborting swap: ", st};

  int64_t start = MonoNanos();
  st = db::CopyInsightsFrom(fresh, live_path);
  if (!st.ok()) return CarryFailure{"copy insights", "insights copy failed, aborting swap: ", st};
  base::Logf("resync: copy insights: {}", elapsedSince(start));

  start = MonoNanos();
  st = db::CopyTasksFrom(fresh, live_path);
  if (!st.ok()) return CarryFailure{"copy tasks", "tasks copy failed, aborting swap: ", st};
  base::Logf("resync: copy tasks: {}", elapsedSince(start));

  start = MonoNanos();
  st = db::CopyRunsFrom(fresh, live_path);
  if (!st.ok()) return CarryFailure{"copy runs", "runs copy failed, aborting swap: ", st};
  base::Logf("resync: copy runs: {}", elapsedSince(start));

  // Every other table only the index holds: the cloud-sync manifest, model
  // prices, the PostgreSQL push's queue and state, and the id counters.
  start = MonoNanos();
  st = db::CopyRemainingTablesFrom(fresh, live_path);
  if (!st.ok()) return CarryFailure{"copy other tables", "tables copy failed, aborting swap: ", st};
  base::Logf("resync: copy other tables: {}", elapsedSince(start));

  base::Result<int64_t> orphans = db::CopyOrphanedDataFromExcluding(fresh, live_path, stats.orphan_exclude_ids);
  if (!orphans.ok()) {
    return CarryFailure{"copy orphaned sessions",
                        "orphaned session copy failed, aborting swap: ", orphans.status()};
  }
  stats.orphaned_copied = *orphans;
  if (*orphans > 0) {
    if (base::Status linked = fresh.LinkSubagentSessions(); !linked.ok()) {
      base::Logf("resync: relink subagent sessions: {}", linked.message());
    }
  }

  st = db::CopySessionMetadataFrom(fresh, live_path);
  if (!st.ok()) {
    return CarryFailure{"copy session metadata", "session metadata copy failed, aborting swap: ", st};
  }
  return std::nullopt;
}

// The checking stage: why the rebuilt index `fresh` must not replace the
// live one (logged, and returned as the sync's warning); nothing when it
// may.
std::optional<std::string> swapRefused(const SyncStats& stats, int64_t old_file_backed, db::DB& fresh) {
  if (!refusal(stats, old_file_backed).empty()) {
    base::Logf("resync: aborting swap, {} synced / {} failed / {} total", stats.synced, stats.failed,
               stats.total_sessions);
    return fmt::format("resync aborted: {} synced, {} failed", stats.synced, stats.failed);
  }
  // A new file whose first sync could not be completed would be built again
  // (and the carried data lost) at the next open: it is not swapped in.
  if (db::BulkLoadIncomplete(fresh)) {
    base::Logf("resync: aborting swap, the new index could not be completed");
    return std::string("resync aborted: the new index could not be completed");
  }
  return std::nullopt;
}

// The quiescer's release, run at most once.
class Release {
 public:
  void Set(std::function<void()> fn) { fn_ = std::move(fn); }
  void Run() {
    if (!fn_) return;
    std::function<void()> fn = std::move(fn_);
    fn_ = nullptr;
    fn();
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

void removeWAL(const std::string& path) {
  removeQuietly(path + "-wal");
  removeQuietly(path + "-shm");
}

void RemoveResyncLeftovers(const db::DB& live) {
  const std::string temp_path = ResyncTempPath(live.Path());
  removeTemp(temp_path);
  removeQuietly(temp_path + "-journal");
  db::RemoveBulkLoadLeftovers(temp_path);
}

void SetResyncFaultForTesting(std::function<base::Status(std::string_view step)> fault) {
  std::lock_guard<std::mutex> lock(fault_mu);
  delete fault_hook;
  fault_hook = fault ? new std::function<base::Status(std::string_view)>(std::move(fault)) : nullptr;
}

SyncStats Engine::syncRebuild(const base::Context& ctx, const ProgressFunc& progress, db::DB& fresh,
                              std::map<std::string, int64_t>* skip,
                              std::map<std::string, std::string>* remote_skip,
                              std::set<std::string, std::less<>>* skip_table) {
  sync_mu_.AssertHeld();
  SyncStats stats;
  std::vector<std::string> blocked(blocked_.begin(), blocked_.end());
  Engine rebuild(&fresh, *agentDirs(), machine_, blocked);
  {
    std::lock_guard rebuild_lock(rebuild.sync_mu_);
    stats = rebuild.syncAllLocked(ctx, progress);
  }
  timeutil::Time synced_at;
  PassMetrics metrics;
  {
    std::shared_lock rebuild_last(rebuild.mu_);
    synced_at = rebuild.last_sync_;
    metrics = rebuild.last_metrics_;
  }
  {
    std::unique_lock last(mu_);
    if (!synced_at.IsZero()) last_sync_ = synced_at;
    last_metrics_ = metrics;
  }
  std::unique_lock rebuild_skip(rebuild.skip_mu_);
  *skip = std::move(rebuild.skip_cache_);
  *remote_skip = std::move(rebuild.remote_skip_cache_);
  *skip_table = std::move(rebuild.skip_table_paths_);
  return stats;
}

SyncStats Engine::ResyncAll(const base::Context& ctx, const ProgressFunc& progress) {
  std::lock_guard lock(sync_mu_);
  const std::string live_path = db_->Path();
  const std::string temp_path = ResyncTempPath(live_path);

  auto finish = [this](SyncStats s) {
    std::unique_lock last(mu_);
    last_sync_stats_ = s;
    return s;
  };

  // The swap renames a new file over the index: a handle of another
  // process (or another handle of this one) would go on writing into the
  // old file and lose all of it. The resync goes ahead only when it has the
  // index to itself, and keeps it so until the new file is open.
  if (base::Status st = db_->BeginExclusiveUse(); !st.ok()) {
    base::Logf("resync: refused: {}", st.message());
    SyncStats refused;
    refused.aborted = true;
    refused.warnings.push_back("resync refused: " + st.message() +
                               "; run the full resync from that process, or again once it has ended");
    return finish(refused);
  }
  struct ExclusiveUse {
    db::DB* d;
    ~ExclusiveUse() { d->EndExclusiveUse(); }
  } exclusive{db_};

  // An index open for reading only is not rebuilt until it can be written.
  if (base::Status st = db_->ReopenForWriting(); !st.ok()) {
    base::Logf("resync: {}", st.message());
    SyncStats failed;
    failed.aborted = true;
    failed.index_error = st;
    failed.warnings.push_back("resync failed: " + indexFailureWarning(st));
    return finish(failed);
  }

  int64_t old_file_backed = 1;
  if (base::Result<int64_t> n = db_->FileBackedSessionCount(ctx); n.ok()) {
    old_file_backed = *n;
  } else {
    base::Logf("resync: get old file count: {}", n.status().message());
  }

  removeTemp(temp_path);
  // The new file is this resync's alone until it replaces the index.
  base::Result<std::unique_ptr<db::DB>> opened = db::DB::Open(temp_path, {.hold_index_lock = false});
  if (!opened.ok()) {
    base::Logf("resync: open temp db: {}", opened.status().message());
    SyncStats failed;
    failed.aborted = true;
    failed.warnings.push_back("resync failed: " + opened.status().message());
    return finish(failed);
  }
  std::unique_ptr<db::DB> fresh = std::move(*opened);

  // The sync then refuses the sessions the user deleted for good. A failure
  // here is repaired by the second copy after the sync, which must succeed.
  if (base::Status st = db::CopyExcludedSessionsFrom(*fresh, live_path); !st.ok()) {
    base::Logf("resync: pre-sync copy excluded sessions: {}", st.message());
  }

  // The sync into the new file runs in an engine of its own whose skip
  // caches start empty; this engine's caches are the ones set aside, and
  // they are replaced by the rebuild's only after a successful swap.
  std::map<std::string, int64_t> new_skip;
  std::map<std::string, std::string> new_remote_skip;
  std::set<std::string, std::less<>> new_skip_table;
  SyncStats stats = syncRebuild(ctx, progress, *fresh, &new_skip, &new_remote_skip, &new_skip_table);

  auto discard = [&] {
    base::Status st = fresh->Close();
    if (!st.ok()) base::Logf("resync: close temp db: {}", st.message());
    fresh.reset();
    removeTemp(temp_path);
  };

  if (std::optional<std::string> refused = swapRefused(stats, old_file_backed, *fresh)) {
    discard();
    stats.aborted = true;
    stats.warnings.push_back(std::move(*refused));
    return finish(stats);
  }

  Release release;
  if (resync_quiescer_) {
    base::Result<std::function<void()>> quiesced = resync_quiescer_(ctx);
    if (!quiesced.ok()) {
      base::Logf("resync: quiesce runtime: {}", quiesced.status().message());
      stats.aborted = true;
      stats.warnings.push_back("runtime quiesce failed: " + quiesced.status().message());
      discard();
      return finish(stats);
    }
    release.Set(std::move(*quiesced));
  }

  // From here the live handle is closed; every way out reopens it.
  auto recover = [&](std::string_view log_line, std::string_view warning, const base::Status& cause) {
    base::Logf("resync: {}: {}", log_line, cause.message());
    stats.aborted = true;
    stats.warnings.push_back(std::string(warning) + cause.message());
    if (fresh != nullptr) discard();
    removeTemp(temp_path);
    base::Status st = reopenAndCheck(*db_);
    if (!st.ok()) {
      base::Logf("resync: recovery reopen: {}", st.message());
    } else {
      release.Run();
    }
    return finish(stats);
  };

  base::Status st = injected("close");
  // The live handle keeps its write token until the reopen: ledger writes
  // of the server wait for the new file instead of failing.
  if (st.ok()) st = db_->CloseForSwap();
  if (!st.ok()) return recover("close orig db", "close before swap failed: ", st);

  // Carry the user's data over; a copy that fails abandons the swap.
  if (std::optional<CarryFailure> failed = carryUserData(*fresh, live_path, stats)) {
    return recover(failed->log_line, failed->warning, failed->cause);
  }

  // Closing checkpoints the new file's log into it; a file whose log could
  // not be folded in must not replace the live one (its log is removed
  // after the rename).
  st = fresh->Close();
  fresh.reset();
  if (!st.ok()) return recover("close temp db", "closing the rebuilt index failed, aborting swap: ", st);
  removeWAL(live_path);

  st = injected("rename");
  if (st.ok() && std::rename(temp_path.c_str(), live_path.c_str()) != 0) {
    st = base::Wrapf(base::CErrnoStatus(errno), "rename {} {}", temp_path, live_path);
  }
  if (!st.ok()) return recover("rename temp db", "resync swap failed: ", st);
  removeWAL(temp_path);

  {
    std::unique_lock skip(skip_mu_);
    skip_cache_ = std::move(new_skip);
    remote_skip_cache_ = std::move(new_remote_skip);
    skip_table_paths_ = std::move(new_skip_table);
  }

  st = reopenAndCheck(*db_);
  if (!st.ok()) {
    base::Logf("resync: reopen db: {}", st.message());
    stats.aborted = true;
    stats.warnings.push_back("reopen after resync failed: " + st.message());
    return finish(stats);
  }
  release.Run();
  persistSkipCache();
  return finish(stats);
}

}  // namespace tarnwick::sync
