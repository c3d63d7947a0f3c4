#include "internal/base/clock.h"

#include <thread>

namespace tarnwick::base {

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void SleepUntil(TimePoint t) override { std::this_thread::sleep_until(t); }
  Duration PollFor(TimePoint deadline) override { return deadline - std::chrono::steady_clock::now(); }
};

}  // namespace

Clock& RealClock() {
  static SteadyClock* clock = new SteadyClock();
  return *clock;
}

}  // namespace tarnwick::base
