#include "internal/base/cores.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace tarnwick::base {
namespace {

// The count follows the calling thread's affinity mask, not the machine:
// narrowed to one core and to two, it says one and two, and back in the
// original mask it says as many as the mask holds.
TEST(UsableCoresTest, FollowsTheAffinityMask) {
  cpu_set_t original;
  CPU_ZERO(&original);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(original), &original), 0);
  const int allowed = CPU_COUNT(&original);
  ASSERT_GE(allowed, 1);
  EXPECT_EQ(UsableCores(), allowed);
  EXPECT_LE(UsableCores(), static_cast<int>(std::thread::hardware_concurrency()));

  // The first cores of the original mask.
  for (int want : {1, 2}) {
    if (want > allowed) continue;
    SCOPED_TRACE(want);
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < want; ++cpu) {
      if (CPU_ISSET(cpu, &original)) {
        CPU_SET(cpu, &narrow);
        ++taken;
      }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof(narrow), &narrow), 0);
    EXPECT_EQ(UsableCores(), want);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(original), &original), 0);
  }
  EXPECT_EQ(UsableCores(), allowed);
}

}  // namespace
}  // namespace tarnwick::base
