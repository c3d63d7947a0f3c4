// The writes that failed on the index itself, remembered and tried again.
//
// A source whose write failed for a fault of the index (a full disk, an I/O
// error, a first sync's index that could not be completed) would otherwise
// wait for its next change, a sync the user asks for or the next periodic
// sync: every pass remembers the sources it could not write so, and
// RetryFailedWrites (which RunWriteRetries calls with a back-off for as long
// as some wait) writes them once the index takes writes again. A pass that
// writes such a source, finds it unchanged or fails it for another cause
// forgets it. An index that could only be opened for reading (a disk with no
// room left at the start) waits the same way, and is opened for writing by
// the first retry that finds room.
#include "internal/sync/write_retry.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/log.h"
#include "internal/db/bulk_load.h"
#include "internal/db/db.h"
#include "internal/sync/internal.h"
#include "internal/sync/sync_ops.h"

namespace tarnwick::sync {

void Engine::noteWriteOutcomes(const std::vector<SourceJob>& jobs, const std::set<size_t>& failed,
                               bool aborted) {
  sync_mu_.AssertHeld();
  const bool incomplete = db::BulkLoadIncomplete(*db_) || db_->ReadingOnly();
  {
    std::lock_guard lock(retry_mu_);
    index_incomplete_ = incomplete;
    if (!failed.empty() || !failed_writes_.empty()) {
      for (size_t i = 0; i < jobs.size(); ++i) {
        if (failed.count(i) == 0 && (aborted || failed_writes_.empty())) continue;
        const auto& [provider, source] = jobs[i];
        parser::AgentType agent = provider->Definition().type;
        std::string key = agent + ":" + sourcePathOf(source);
        if (failed.count(i) != 0) {
          failed_writes_.insert_or_assign(std::move(key), FailedWrite{std::move(agent), source});
        } else {
          failed_writes_.erase(key);
        }
      }
    }
  }
  retry_cv_.notify_all();
}

bool Engine::completeIndexLocked(SyncStats* failed) {
  sync_mu_.AssertHeld();
  // An index opened for reading only (no room to write it at the start)
  // can be written once there is room; a first sync's index is completed
  // after that.
  base::Status st = db_->ReopenForWriting();
  if (st.ok() && db::BulkLoadIncomplete(*db_)) st = db::CompleteIncompleteIndex(*db_);
  if (st.ok()) {
    std::lock_guard lock(retry_mu_);
    index_incomplete_ = false;
    return true;
  }
  base::Logf("sync: {}", st.message());
  failed->failed = 1;
  failed->index_error = st;
  failed->warnings.push_back(indexFailureWarning(st));
  {
    std::lock_guard lock(retry_mu_);
    index_incomplete_ = true;
  }
  retry_cv_.notify_all();
  return false;
}

bool Engine::HasFailedWrites() const {
  std::lock_guard lock(retry_mu_);
  return !failed_writes_.empty() || index_incomplete_;
}

bool Engine::WaitForFailedWrites(const base::Context& ctx) const {
  const uint64_t wake = ctx.AddCallback([this] {
    std::lock_guard lock(retry_mu_);
    retry_cv_.notify_all();
  });
  bool waiting;
  {
    std::unique_lock lock(retry_mu_);
    retry_cv_.wait(lock, [&] { return ctx.Done() || !failed_writes_.empty() || index_incomplete_; });
    waiting = !failed_writes_.empty() || index_incomplete_;
  }
  ctx.RemoveCallback(wake);
  return waiting && !ctx.Done();
}

SyncStats Engine::RetryFailedWrites(const base::Context& ctx) {
  std::lock_guard lock(sync_mu_);
  // What the first sync could not write is not known source by source (the
  // rows it committed are there), nor what changed while the index could
  // only be read: the whole sync runs again, and skips what is stored.
  if (db::BulkLoadIncomplete(*db_) || db_->ReadingOnly()) return syncAllLocked(ctx, nullptr);

  std::vector<FailedWrite> waiting;
  {
    std::lock_guard retry(retry_mu_);
    for (const auto& [key, write] : failed_writes_) waiting.push_back(write);
  }
  std::vector<SourceJob> jobs;
  std::map<parser::AgentType, std::shared_ptr<parser::Provider>> providers;
  std::vector<std::string> gone;
  for (FailedWrite& write : waiting) {
    auto it = providers.find(write.agent);
    if (it == providers.end()) it = providers.emplace(write.agent, providerForAgent(write.agent)).first;
    if (it->second == nullptr) {
      // No longer an agent of this engine's: nothing to write it with.
      gone.push_back(write.agent + ":" + sourcePathOf(write.source));
      continue;
    }
    jobs.emplace_back(it->second, std::move(write.source));
  }
  if (!gone.empty()) {
    std::lock_guard retry(retry_mu_);
    for (const std::string& key : gone) failed_writes_.erase(key);
  }
  if (jobs.empty()) return SyncStats{};

  SyncStats stats = syncSourcesLocked(ctx, jobs);
  if (stats.synced > 0) base::Logf("sync: {} session(s) written after their first write had failed", stats.synced);
  return stats;
}

SyncStats Engine::syncSourcesLocked(const base::Context& ctx, const std::vector<SourceJob>& jobs) {
  sync_mu_.AssertHeld();
  SyncStats stats = parseAndCollect(ctx, jobs, nullptr);
  if (!stats.index_error.ok()) stats.warnings.push_back(indexFailureWarning(stats.index_error));
  persistSkipCache();
  {
    std::unique_lock last(mu_);
    last_sync_ = timeutil::Time::Now();
    last_sync_stats_ = stats;
  }
  return stats;
}

void RunWriteRetries(const base::Context& ctx, Engine& engine, const WriteRetryOptions& options) {
  std::chrono::milliseconds pause = options.first;
  while (engine.WaitForFailedWrites(ctx)) {
    if (ctx.WaitFor(pause)) return;
    SyncStats stats = engine.RetryFailedWrites(ctx);
    if (options.after_retry) options.after_retry(stats);
    pause = engine.HasFailedWrites() ? std::min(pause * 2, options.longest) : options.first;
  }
}

}  // namespace tarnwick::sync
