/*
 * Counts the cores in the calling thread's affinity mask, or failing that the hardware threads the
 * standard library reports.
 */
#include "internal/base/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tarnwick::base {

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace tarnwick::base
