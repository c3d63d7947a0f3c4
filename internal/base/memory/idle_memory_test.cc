#include "internal/base/memory/idle_memory.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tarnwick::base {
namespace {

constexpr int64_t kMB = int64_t{1} << 20;

// One process's life, look by look: what happened since the previous look,
// how large it is then, and whether that look gives memory back. The
// release brings the process down to `after` MB.
TEST(IdleMemoryTest, ReleasesOnceQuietAfterGrowth) {
  struct Step {
    const char* what;
    uint64_t requests;  // requests begun since the previous look
    bool wrote;         // the write number moved since the previous look
    int64_t resident;   // MB at the look
    bool released;
    int64_t after;  // MB just after a release
  };
  const Step steps[] = {
      {"the first look only takes the figures", 0, false, 400, false, 0},
      {"the first quiet look releases whatever the size", 0, false, 400, true, 120},
      {"quiet, nothing grew", 0, false, 120, false, 0},
      {"a browser's polls, grown a little", 3, false, 125, false, 0},
      {"a load of requests and writes", 50, true, 420, false, 0},
      {"writes without requests are work", 0, true, 430, false, 0},
      {"as many requests as polls may bring, grown", IdleMemory::kLightRequests, false, 430, true, 130},
      {"one request more than polls bring", IdleMemory::kLightRequests + 1, false, 300, false, 0},
      {"quiet, grown by just under the threshold", 0, false, 130 + 31, false, 0},
      {"quiet, grown by the threshold", 0, false, 130 + 32, true, 128},
      {"quiet again after the release", 0, false, 128, false, 0},
  };
  static_assert(IdleMemory::kGrowthBytes == 32 * kMB, "the figures above assume a 32 MB threshold");

  uint64_t requests = 0;
  uint64_t writes = 7;
  int64_t resident = 0;
  int releases = 0;
  int64_t after = 0;
  IdleMemory idle({
      .requests = [&] { return requests; },
      .writes = [&] { return writes; },
      .resident = [&] { return resident; },
      .release =
          [&] {
            ++releases;
            resident = after;
          },
  });
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    requests += s.requests;
    if (s.wrote) writes += 3;
    resident = s.resident * kMB;
    after = s.after * kMB;
    const int before = releases;
    EXPECT_EQ(idle.Look(), s.released);
    EXPECT_EQ(releases - before, s.released ? 1 : 0);
  }
}

}  // namespace
}  // namespace tarnwick::base
