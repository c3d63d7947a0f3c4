// ManualClock: a base::MonotonicClock whose time moves only when a test moves it, so
// that a test of a deadline advances the clock past it and awaits what
// follows instead of sleeping and measuring.
//
// Code that sleeps on the clock (SleepUntil) blocks until the time is moved
// to its wake-up point; code that waits on something else with a time limit
// (PollFor) reads the clock again every millisecond of real time. Each such
// waiter that finds its deadline still ahead is recorded, so that a test can
// await "something is waiting for deadline D now" before it moves the time.
// Safe from any number of threads.
#ifndef TARNWICK_INTERNAL_TESTUTIL_MANUAL_CLOCK_H_
#define TARNWICK_INTERNAL_TESTUTIL_MANUAL_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/clock.h"

namespace tarnwick::testutil {

class ManualClock final : public base::MonotonicClock {
 public:
  // How long the Await functions wait in real time before they give up: a
  // bound against a hang only, never a measure of speed.
  static constexpr std::chrono::seconds kHangGuard{60};

  // Starts at the real clock's present, so that its time points compare
  // sensibly with the ones code keeps from the steady clock.
  ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimePoint Now() override;
  void SleepUntil(TimePoint t) override;
  Duration PollFor(TimePoint deadline) override;

  // Moves the time forward by `d` (>= 0), wakes the sleepers that are due
  // and forgets the waiters seen so far.
  void Advance(Duration d);
  // Forgets the waiters seen so far (Advance does so too).
  void ForgetWaiters();

  // Whether a waiter has found `deadline` (any deadline when none is given)
  // still ahead since the last Advance or ForgetWaiters. A sleeper counts
  // with its wake-up point as deadline.
  bool SawWaiter(std::optional<TimePoint> deadline = std::nullopt);
  // The earliest deadline of the waiters seen since the last Advance or
  // ForgetWaiters; none when none was seen.
  std::optional<TimePoint> EarliestWaiter();
  // Blocks until SawWaiter(deadline) holds; false after kHangGuard.
  bool AwaitWaiter(std::optional<TimePoint> deadline = std::nullopt);
  // How many SleepUntil calls have been made so far (returned or not).
  int sleeps();

 private:
  bool SawWaiterLocked(std::optional<TimePoint> deadline) const;
  void NoteWaiterLocked(TimePoint deadline);

  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_;                   // guarded by mu_
  std::vector<TimePoint> waiters_;  // guarded by mu_: deadlines seen ahead since the last reset
  int sleeps_ = 0;                  // guarded by mu_
};

}  // namespace tarnwick::testutil

#endif  // TARNWICK_INTERNAL_TESTUTIL_MANUAL_CLOCK_H_
