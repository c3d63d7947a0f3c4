// A generated year of coding-agent history for the analytics benchmarks,
// written through db::DB and kept between runs.
//
// Shape (defaults; TARNWICK_BENCH_SESSIONS scales sessions, and messages and
// calls with them at 100 and 50 per session): 10,000 sessions over the 365
// days of 2025 in 8 agents and 40 projects; 1,000,000 messages with
// log-normal content sizes, usage JSON on assistant messages (about 3 % of
// them repeat a (message id, request id) pair of another session); 500,000
// tool calls with inputs of their kind (plain and risky shell commands, file
// paths, web addresses and queries, skill names with and without ":"), 5 %
// of them with an errored result event; risk columns scored like a sync does.
// Deterministic for a given size.
#ifndef TARNWICK_BENCH_ANALYTICS_GENERATOR_H_
#define TARNWICK_BENCH_ANALYTICS_GENERATOR_H_

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/status.h"
#include "internal/db/db.h"

namespace tarnwick::bench {

struct GeneratorSize {
  int64_t sessions = 10'000;
  int64_t messages = 1'000'000;
  int64_t tool_calls = 500'000;
};

// The size from TARNWICK_BENCH_SESSIONS (default 10,000 sessions).
GeneratorSize SizeFromEnv();

// The index file of `size` in $TARNWICK_BENCH_WORK (else the temp
// directory).
std::string IndexPath(const GeneratorSize& size);

// Opens the generated index of `size`, generating it first (with progress on
// standard error) when there is none or an earlier generation did not finish.
base::Result<std::unique_ptr<db::DB>> OpenGeneratedIndex(const GeneratorSize& size = SizeFromEnv());

}  // namespace tarnwick::bench

#endif  // TARNWICK_BENCH_ANALYTICS_GENERATOR_H_
