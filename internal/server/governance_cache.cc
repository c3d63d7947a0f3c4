// The governance report cache.
//
// Invariants (under mu_):
//  1. A key in in_flight_ maps to a call that has not finished; a finished
//     call leaves in_flight_, stores its entry and is marked done in one
//     holding of the lock, so no caller finds it neither in flight nor
//     stored.
//  2. An entry is stored only by a successful call whose generation is the
//     cache's current one.
//  3. entries_ never holds more than max_entries_ entries.
#include "internal/server/governance_cache.h"

#include <condition_variable>
#include <optional>
#include <utility>

namespace tarnwick::server {

struct GovernanceCache::Call {
  uint64_t generation = 0;
  bool done = false;                                            // guarded by the cache's mu_
  std::optional<base::Result<db::GovernanceResponse>> outcome;  // set before done
  std::condition_variable cv;                                   // waited on with the cache's mu_
};

bool IsContextEnd(const base::Status& st) {
  return st.Is(base::kErrCanceled) || st.Is(base::kErrDeadlineExceeded);
}

std::string GovernanceCacheKey(const db::GovernanceFilter& f) {
  auto boolean = [](bool b) { return std::string(b ? "true" : "false"); };
  auto optional = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string(); };
  const std::string fields[] = {
      "v1",
      f.from,
      f.to,
      f.machine,
      f.project,
      f.agent,
      f.timezone,
      optional(f.day_of_week),
      optional(f.hour),
      std::to_string(f.min_user_messages),
      boolean(f.exclude_one_shot),
      boolean(f.exclude_automated),
      f.active_since,
      boolean(f.only_automated),
      f.termination,
      boolean(f.reveal),
  };
  std::string key;
  for (const std::string& field : fields) {
    if (!key.empty()) key.push_back('\0');
    key += field;
  }
  return key;
}

GovernanceCache::GovernanceCache(std::chrono::nanoseconds ttl, Clock now, size_t max_entries)
    : ttl_(ttl),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      max_entries_(max_entries == 0 ? 1 : max_entries) {}

base::Result<db::GovernanceResponse> GovernanceCache::Get(const base::Context& ctx, const std::string& key,
                                                          const Compute& compute) {
  if (ttl_ <= std::chrono::nanoseconds::zero()) return compute(ctx);
  for (;;) {
    TimePoint now = now_();
    std::shared_ptr<Call> call;
    bool computing = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = entries_.find(key); it != entries_.end()) {
        if (now < it->second.expires) return db::GovernanceResponse(*it->second.result);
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
      base::Result<db::GovernanceResponse> result = compute(ctx);
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = in_flight_.find(key); it != in_flight_.end() && it->second == call) in_flight_.erase(it);
      if (result.ok() && generation_ == call->generation) {
        TimePoint end = now_();
        MakeRoom(end);
        entries_[key] = Entry{std::make_shared<const db::GovernanceResponse>(*result), end + ttl_};
      }
      call->outcome.emplace(result);
      call->done = true;
      call->cv.notify_all();
      return result;
    }

    if (!Wait(ctx, *call)) return ctx.Err();
    // Done: the outcome is no longer written, so it may be read unlocked.
    const base::Result<db::GovernanceResponse>& outcome = *call->outcome;
    if (outcome.ok() || !IsContextEnd(outcome.status())) return outcome;
    // The computing request went away; a waiter still live tries again.
    if (ctx.Done()) return outcome;
  }
}

bool GovernanceCache::Wait(const base::Context& ctx, Call& call) {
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

void GovernanceCache::MakeRoom(TimePoint now) {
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

void GovernanceCache::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
  ++generation_;
}

size_t GovernanceCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

size_t GovernanceCache::waiters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiters_;
}

uint64_t GovernanceCache::generation() const {
  std::lock_guard<std::mutex> lock(mu_);
  return generation_;
}

}  // namespace tarnwick::server
