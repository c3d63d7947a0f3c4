// A deterministic generator of a Claude Code and Codex history for the sync
// benchmark: thousands of session files whose sizes follow the spread of
// real histories (median ~100 KB, 90th percentile ~650 KB, 99th ~5 MB) plus
// a few files of 50-90 MB holding multi-megabyte lines. The same seed gives
// the same bytes.
#ifndef TARNWICK_BENCH_SYNC_HISTORY_GEN_H_
#define TARNWICK_BENCH_SYNC_HISTORY_GEN_H_

#include <cstdint>
#include <string>

namespace tarnwick::bench {

struct HistoryShape {
  int claude_files = 0;
  int codex_files = 0;
  // Claude Code files of 50-90 MB (times huge_scale) whose every seventh
  // assistant message is a 2-4 MB line.
  int huge_files = 0;
  double huge_scale = 1.0;
  uint64_t seed = 20260101;
};

// The shape for TARNWICK_SYNC_BENCH_SCALE and TARNWICK_SYNC_BENCH_SEED.
// Scale 1: 3,000 files (two thirds Claude Code, including 3 huge files; one
// third Codex), about 1.3 GB. The default 0.1: 300 files including one huge
// file a tenth of the size (still with multi-megabyte lines), about 130 MB.
HistoryShape ShapeFromEnv();

struct GeneratedHistory {
  std::string claude_root;  // <dir>/claude (Claude Code projects layout)
  std::string codex_root;   // <dir>/codex/sessions (year/month/day rollouts)
  int64_t files = 0;
  int64_t bytes = 0;
};

// Writes the history below `dir` (same seed, same bytes).
GeneratedHistory GenerateHistory(const std::string& dir, const HistoryShape& shape);

}  // namespace tarnwick::bench

#endif  // TARNWICK_BENCH_SYNC_HISTORY_GEN_H_
