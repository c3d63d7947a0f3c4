// MonotonicClock: the monotonic time that timed code reads and waits on, so
// that a test can hold time still and move it by hand
// (testutil::ManualClock) instead of sleeping and measuring.
//
// Time points are on the steady clock's scale, so deadlines computed from
// one mix with the ones the rest of the code keeps. RealClock() is the
// process's one real clock. Implementations must be safe from any number of
// threads at once.
#ifndef TARNWICK_INTERNAL_BASE_CLOCK_H_
#define TARNWICK_INTERNAL_BASE_CLOCK_H_

#include <chrono>

namespace tarnwick::base {

class MonotonicClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~MonotonicClock() = default;

  virtual TimePoint Now() = 0;
  // Blocks until Now() has reached `t` (returns at once when it has).
  virtual void SleepUntil(TimePoint t) = 0;
  // For a wait that blocks on something else than this clock (a poll on a
  // socket with a time limit): how long it may block before it reads the
  // clock again, or zero or less once `deadline` has passed. The real clock
  // answers the time left; a clock that moves only when told to answers a
  // short slice, since no real wait could end when it reaches the deadline.
  virtual Duration PollFor(TimePoint deadline) = 0;
};

// The steady clock. Never destroyed.
MonotonicClock& RealClock();

}  // namespace tarnwick::base

#endif  // TARNWICK_INTERNAL_BASE_CLOCK_H_
