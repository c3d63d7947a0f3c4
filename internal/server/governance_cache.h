// GovernanceCache: the short-lived cache in front of the governance report,
// which reads every session of a range with its tool calls and is asked for
// by several panels of one page at once.
//
// Each key (GovernanceCacheKey of the filter) has at most one computation in
// flight per generation; callers that arrive while it runs wait for it and
// share its outcome, success or failure. A success is kept for `ttl` from the
// end of its computation; a failure is never kept. Clear drops every entry
// and raises the generation: computations already running finish and hand
// their outcome to their own waiters, but store nothing, and later callers
// start afresh. Expired entries are dropped whenever an entry is stored, and
// at most `max_entries` are kept (the earliest to expire go first), so
// callers that vary the filter cannot grow the table without limit.
//
// Thread-safe: every method may be called from any thread. The lock is never
// held while a computation runs or while a caller waits.
#ifndef TARNWICK_INTERNAL_SERVER_GOVERNANCE_CACHE_H_
#define TARNWICK_INTERNAL_SERVER_GOVERNANCE_CACHE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/db/analytics_types.h"

namespace tarnwick::server {

// True when `st` is, or wraps, a cancellation or an exceeded deadline.
bool IsContextEnd(const base::Status& st);

// "v1" and the fifteen fields of the filter, joined by NUL bytes: from, to,
// machine, project, agent, timezone, day of week and hour (decimal, empty
// when absent), minimum user messages, exclude one-shot, exclude automated,
// active since, only automated, termination, reveal (booleans as "true" or
// "false"). Equal filters give equal keys and nothing else does.
std::string GovernanceCacheKey(const db::GovernanceFilter& f);

class GovernanceCache {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;
  using Compute = std::function<base::Result<db::GovernanceResponse>(const base::Context&)>;

  static constexpr std::chrono::seconds kDefaultTTL{30};
  static constexpr size_t kMaxEntries = 256;

  // `ttl` zero or less switches the cache off: every Get computes. `now`
  // defaults to the steady clock.
  explicit GovernanceCache(std::chrono::nanoseconds ttl = kDefaultTTL, Clock now = {},
                           size_t max_entries = kMaxEntries);
  GovernanceCache(const GovernanceCache&) = delete;
  GovernanceCache& operator=(const GovernanceCache&) = delete;

  // The report for `key`: a copy of a live entry, the outcome of the
  // computation in flight for it, or the outcome of `compute`, run on this
  // thread with `ctx`. A waiter whose own context ends returns at once with
  // that context's error. When the computing caller's context ended, a
  // waiter that is still live tries again (joins a newer computation or
  // computes itself).
  base::Result<db::GovernanceResponse> Get(const base::Context& ctx, const std::string& key,
                                           const Compute& compute);

  // Drops every entry and raises the generation; computations in flight are
  // left to finish.
  void Clear();

  // For tests: the number of stored entries, the generation, and how many
  // callers are waiting for a computation.
  size_t size() const;
  uint64_t generation() const;
  size_t waiters() const;

 private:
  struct Call;
  struct Entry {
    std::shared_ptr<const db::GovernanceResponse> result;
    TimePoint expires;
  };

  // Waits for `call` to finish or `ctx` to end; true when the call finished.
  bool Wait(const base::Context& ctx, Call& call);
  // Drops expired entries and, while the table is full, the one that expires
  // first. REQUIRES: mu_ held.
  void MakeRoom(TimePoint now);

  // Constant after construction
  const std::chrono::nanoseconds ttl_;
  const Clock now_;
  const size_t max_entries_;

  mutable std::mutex mu_;
  // Guarded by mu_
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, std::shared_ptr<Call>> in_flight_;
  uint64_t generation_ = 0;
  size_t waiters_ = 0;
};

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_GOVERNANCE_CACHE_H_
