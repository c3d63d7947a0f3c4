#include "internal/db/analytics/sort_in_parts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace tarnwick::db {
namespace {

TEST(SortInPartsTest, SameOrderAsOneSort) {
  // Keys that repeat in their first field, so that the order's later field
  // decides, as the usage rows' times repeat and their sessions decide.
  struct Case {
    size_t size;
    int threads;
    size_t min_part;
  } cases[] = {
      {0, 4, 1},      {1, 4, 1},      {2, 2, 1},      {7, 3, 1},          {1000, 1, 1},   {1000, 3, 1},
      {1000, 4, 250}, {1000, 4, 251}, {1001, 4, 250}, {100000, 4, 65536}, {5000, 64, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " rows, " << c.threads << " threads, parts of "
                                    << c.min_part);
    std::mt19937 rng(static_cast<uint32_t>(c.size * 31 + static_cast<size_t>(c.threads)));
    std::vector<std::pair<uint32_t, uint32_t>> v(c.size);
    for (size_t i = 0; i < v.size(); ++i) v[i] = {rng() % 97, static_cast<uint32_t>(i)};
    std::shuffle(v.begin(), v.end(), rng);
    std::vector<std::pair<uint32_t, uint32_t>> want = v;
    std::sort(want.begin(), want.end());
    SortInParts(v, c.threads, c.min_part, [](const auto& a, const auto& b) { return a < b; });
    EXPECT_EQ(v, want);
  }
}

}  // namespace
}  // namespace tarnwick::db
