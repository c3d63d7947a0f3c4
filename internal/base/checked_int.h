// Sums of 64-bit integers that cannot overflow.
//
// Numbers from outside (request parameters, tool arguments, record fields)
// are range-checked where they are parsed; arithmetic on them then goes
// through these, so that a value at the edge of the int64 range gives an
// answer or an error, never undefined behaviour. Pure functions; safe from
// any thread.
#ifndef TARNWICK_INTERNAL_BASE_CHECKED_INT_H_
#define TARNWICK_INTERNAL_BASE_CHECKED_INT_H_

#include <cstdint>
#include <limits>
#include <optional>

namespace tarnwick::base {

// a + b; nullopt when the sum is outside the int64 range.
constexpr std::optional<int64_t> CheckedAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

// a + b, held at the nearer end of the int64 range instead of overflowing.
constexpr int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace tarnwick::base

#endif  // TARNWICK_INTERNAL_BASE_CHECKED_INT_H_
