/*
 * Keeps a settable time and the list of deadlines that waiters found still ahead, under one mutex
 * and one condition variable. SleepUntil and PollFor add to the list, and Advance empties it and
 * wakes every sleeper. AwaitWaiter blocks on the same condition variable until a matching deadline
 * is listed.
 */
#include "internal/testutil/manual_clock.h"

#include <algorithm>

namespace tarnwick::testutil {

namespace {

// The real time a PollFor waiter blocks before it reads the clock again.
constexpr std::chrono::milliseconds kPollSlice{1};

}  // namespace

ManualClock::ManualClock() : now_(std::chrono::steady_clock::now()) {}

base::MonotonicClock::TimePoint ManualClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::SleepUntil(TimePoint t) {
  std::unique_lock lock(mu_);
  ++sleeps_;
  // Seen again after every Advance that leaves it asleep.
  while (now_ < t) {
    NoteWaiterLocked(t);
    cv_.wait(lock);
  }
}

base::MonotonicClock::Duration ManualClock::PollFor(TimePoint deadline) {
  std::lock_guard lock(mu_);
  // Zero or negative once the deadline is reached, and nothing is recorded: 5 ms past it gives -5
  // ms.
  if (now_ >= deadline) return deadline - now_;
  NoteWaiterLocked(deadline);
  return std::min<Duration>(kPollSlice, deadline - now_);
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  // A negative `d` counts as zero, but still clears the list and wakes the sleepers.
  now_ += std::max(d, Duration::zero());
  waiters_.clear();
  cv_.notify_all();
}

void ManualClock::ForgetWaiters() {
  std::lock_guard lock(mu_);
  waiters_.clear();
}

void ManualClock::NoteWaiterLocked(TimePoint deadline) {
  // A deadline is listed and announced once. Without this, two sleepers would wake each other
  // endlessly, each noting its deadline again.
  if (SawWaiterLocked(deadline)) return;
  waiters_.push_back(deadline);
  cv_.notify_all();
}

bool ManualClock::SawWaiterLocked(std::optional<TimePoint> deadline) const {
  if (!deadline) return !waiters_.empty();
  return std::find(waiters_.begin(), waiters_.end(), *deadline) != waiters_.end();
}

bool ManualClock::SawWaiter(std::optional<TimePoint> deadline) {
  std::lock_guard lock(mu_);
  return SawWaiterLocked(deadline);
}

std::optional<base::MonotonicClock::TimePoint> ManualClock::EarliestWaiter() {
  std::lock_guard lock(mu_);
  if (waiters_.empty()) return std::nullopt;
  return *std::min_element(waiters_.begin(), waiters_.end());
}

bool ManualClock::AwaitWaiter(std::optional<TimePoint> deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kHangGuard, [&] { return SawWaiterLocked(deadline); });
}

int ManualClock::sleeps() {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace tarnwick::testutil
