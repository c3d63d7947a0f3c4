// A small, fast, deterministic random source for the benchmarks' generated
// inputs: the same seed gives the same input on every machine and run, so
// figures measured apart compare.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick::bench {

class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}

  uint64_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 33;
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }

 private:
  uint64_t state_;
};

}  // namespace tarnwick::bench
