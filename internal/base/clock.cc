/*
 * Implements the process's real clock directly on std::chrono::steady_clock, behind one shared
 * instance.
 */
#include "internal/base/clock.h"

#include <thread>

namespace tarnwick::base {

namespace {

class SystemSteadyClock final : public MonotonicClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void SleepUntil(TimePoint t) override { std::this_thread::sleep_until(t); }
  Duration PollFor(TimePoint deadline) override { return deadline - std::chrono::steady_clock::now(); }
};

}  // namespace

MonotonicClock& RealClock() {
  // Heap-allocated and never deleted, so threads still running during static destruction can keep
  // using it.
  static SystemSteadyClock* clock = new SystemSteadyClock();
  return *clock;
}

}  // namespace tarnwick::base
