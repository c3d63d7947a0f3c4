/*
 * Runs both sums over one table of operand pairs, so each row shows where they part: on overflow
 * CheckedAdd gives nullopt and SaturatingAdd the nearer end of the range.
 */
#include "internal/base/checked_int.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace tarnwick::base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(CheckedIntTest, SumsAtTheEdgesOfTheRange) {
  // The edge is inclusive: kMax - 50 plus 50 is exactly kMax and valid, while adding 51 overflows.
  struct {
    int64_t a, b;
    std::optional<int64_t> checked;
    int64_t saturated;
  } cases[] = {
      {2, 3, 5, 5},
      {-7, 4, -3, -3},
      {kMax - 50, 50, kMax, kMax},
      {kMax - 50, 51, std::nullopt, kMax},
      {kMax, 1, std::nullopt, kMax},
      {kMax, kMax, std::nullopt, kMax},
      {kMin + 1, -1, kMin, kMin},
      {kMin, -1, std::nullopt, kMin},
      {kMin, kMin, std::nullopt, kMin},
      {kMin, kMax, -1, -1},
      {kMax, kMin, -1, -1},
      {0, kMin, kMin, kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " + " + std::to_string(c.b));
    EXPECT_EQ(CheckedAdd(c.a, c.b), c.checked);
    EXPECT_EQ(SaturatingAdd(c.a, c.b), c.saturated);
  }
  // Constant evaluation rejects undefined behaviour, so these would not compile if the sum really
  // overflowed.
  static_assert(SaturatingAdd(kMax, 1) == kMax);
  static_assert(!CheckedAdd(kMin, -1).has_value());
}

}  // namespace
}  // namespace tarnwick::base
