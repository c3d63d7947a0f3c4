// FlightCache<V>: a short-lived cache of computed values with one
// computation in flight per key, shared by the report caches of the API.
//
// Each key has at most one computation in flight per generation; callers
// that arrive while it runs wait for it and share its outcome, success or
// failure. A success is kept for `ttl` from the end of its computation; a
// failure is never kept. Clear drops every entry and raises the generation:
// computations already running finish and hand their outcome to their own
// waiters, but store nothing, and later callers start afresh. Expired entries
// are dropped whenever an entry is stored, and at most `max_entries` are kept
// (the earliest to expire go first), so callers that vary their keys cannot
// grow the table without limit. A computation that ends with its caller's
// context (a cancellation or an exceeded deadline) is never stored; waiters
// that are still live then try again.
//
// Invariants (under mu_):
//  1. A key in in_flight_ maps to a call that has not finished; a finished
//     call leaves in_flight_, stores its entry and is marked done in one
//     holding of the lock, so no caller finds it neither in flight nor
//     stored.
//  2. An entry is stored only by a successful call whose generation is the
//     cache's current one.
//  3. entries_ never holds more than max_entries_ entries (checked in debug
//     builds where an entry is stored).
//
// Thread-safe: every method may be called from any thread. The lock is never
// held while a computation runs or while a caller waits.
#ifndef TARNWICK_INTERNAL_SERVER_FLIGHT_CACHE_H_
#define TARNWICK_INTERNAL_SERVER_FLIGHT_CACHE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/base/check.h"
#include "internal/base/context.h"
#include "internal/base/status.h"

namespace tarnwick::server {

// True when `st` is, or wraps, a cancellation or an exceeded deadline.
bool IsContextEnd(const base::Status& st);

template <typename V>
class FlightCache {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;
  using Compute = std::function<base::Result<V>(const base::Context&)>;

  static constexpr std::chrono::seconds kDefaultTTL{30};
  static constexpr size_t kMaxEntries = 256;

  // `ttl` zero or less switches the cache off: every Get computes. `now`
  // defaults to the steady clock.
  explicit FlightCache(std::chrono::nanoseconds ttl = kDefaultTTL, Clock now = {},
                       size_t max_entries = kMaxEntries)
      : ttl_(ttl),
        now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
        max_entries_(max_entries == 0 ? 1 : max_entries) {}
  FlightCache(const FlightCache&) = delete;
  FlightCache& operator=(const FlightCache&) = delete;

  // The value for `key`: a copy of a live entry, the outcome of the
  // computation in flight for it, or the outcome of `compute`, run on this
  // thread with `ctx`. A waiter whose own context ends returns at once with
  // that context's error. When the computing caller's context ended, a
  // waiter that is still live tries again (joins a newer computation or
  // computes itself).
  // `keep`, when given, decides whether a successful value is stored
  // (waiters of the computation share it either way).
  base::Result<V> Get(const base::Context& ctx, const std::string& key, const Compute& compute,
                      const std::function<bool(const V&)>& keep = {}) {
    if (ttl_ <= std::chrono::nanoseconds::zero()) return compute(ctx);
    for (;;) {
      TimePoint now = now_();
      std::shared_ptr<Call> call;
      bool computing = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (auto it = entries_.find(key); it != entries_.end()) {
          if (now < it->second.expires) return V(*it->second.value);
          entries_.erase(it);
        }
        auto flying = in_flight_.find(key);
        if (flying != in_flight_.end() && flying->second->generation == generation_) {
          call = flying->second;
        } else {
          // A call of an older generation finishes on its own.
          call = std::make_shared<Call>();
          call->generation = generation_;
          in_flight_[key] = call;
          computing = true;
        }
      }

      if (computing) {
        base::Result<V> result = compute(ctx);
        std::lock_guard<std::mutex> lock(mu_);
        if (auto it = in_flight_.find(key); it != in_flight_.end() && it->second == call)
          in_flight_.erase(it);
        if (result.ok() && generation_ == call->generation && (!keep || keep(*result))) {
          TimePoint end = now_();
          MakeRoom(end);
          entries_[key] = Entry{std::make_shared<const V>(*result), end + ttl_};
          TW_DCHECK(entries_.size() <= max_entries_);
        }
        call->outcome.emplace(result);
        call->done = true;
        call->cv.notify_all();
        return result;
      }

      if (!Wait(ctx, *call)) return ctx.Err();
      // Done: the outcome is no longer written, so it may be read unlocked.
      const base::Result<V>& outcome = *call->outcome;
      if (outcome.ok() || !IsContextEnd(outcome.status())) return outcome;
      // The computing request went away; a waiter still live tries again.
      if (ctx.Done()) return outcome;
    }
  }

  // Drops every entry and raises the generation; computations in flight are
  // left to finish.
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.clear();
    ++generation_;
  }

  // Empties the cache when `version` (an index version) has moved on since
  // the previous call, so that nothing older than a committed change is
  // served. Returns the version; an error when there is none to follow.
  base::Result<uint64_t> FollowIndex(const std::function<base::Result<uint64_t>()>& version) {
    if (!version) return base::Status::Error("no index version");
    base::Result<uint64_t> v = version();
    if (!v.ok()) return v;
    std::lock_guard<std::mutex> lock(mu_);
    if (!version_at_ || *version_at_ != *v) {
      version_at_ = *v;
      entries_.clear();
      ++generation_;
    }
    return v;
  }

  // For tests: the number of stored entries, the generation, and how many
  // callers are waiting for a computation.
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }
  uint64_t generation() const {
    std::lock_guard<std::mutex> lock(mu_);
    return generation_;
  }
  size_t waiters() const {
    std::lock_guard<std::mutex> lock(mu_);
    return waiters_;
  }

 private:
  struct Call {
    uint64_t generation = 0;
    bool done = false;                       // guarded by the cache's mu_
    std::optional<base::Result<V>> outcome;  // set before done
    std::condition_variable cv;              // waited on with the cache's mu_
  };
  struct Entry {
    std::shared_ptr<const V> value;
    TimePoint expires;
  };

  // Waits for `call` to finish or `ctx` to end; true when the call finished.
  bool Wait(const base::Context& ctx, Call& call) {
    // The callback runs at once when ctx has already ended, so it is added
    // before the lock is taken; it is removed after the lock is released, as
    // it takes the lock itself.
    uint64_t id = ctx.AddCallback([this, &call] {
      std::lock_guard<std::mutex> lock(mu_);
      call.cv.notify_all();
    });
    bool done;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++waiters_;
      call.cv.wait(lock, [&] { return call.done || ctx.Done(); });
      --waiters_;
      done = call.done;
    }
    ctx.RemoveCallback(id);
    return done;
  }

  // Drops expired entries and, while the table is full, the one that expires
  // first. REQUIRES: mu_ held.
  void MakeRoom(TimePoint now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = now < it->second.expires ? std::next(it) : entries_.erase(it);
    }
    while (entries_.size() >= max_entries_) {
      auto first = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.expires < first->second.expires) first = it;
      }
      entries_.erase(first);
    }
  }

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
  std::optional<uint64_t> version_at_;  // the index version FollowIndex last saw
};

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_FLIGHT_CACHE_H_
