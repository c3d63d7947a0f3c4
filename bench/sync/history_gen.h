// A deterministic generator of a Claude Code and Codex history for the sync
// benchmark: thousands of session files whose sizes follow a log-normal
// spread (median ~100 KB, 90th percentile ~650 KB, 99th ~5 MB) plus, at full
// scale, a few files of 50-90 MB holding multi-megabyte lines.
#ifndef TARNWICK_BENCH_SYNC_HISTORY_GEN_H_
#define TARNWICK_BENCH_SYNC_HISTORY_GEN_H_

#include <cstdint>
#include <string>

namespace tarnwick::bench {

struct HistoryShape {
  int claude_files = 0;
  int codex_files = 0;
  int huge_files = 0;  // 50-90 MB each
};

// The shape for TARNWICK_SYNC_BENCH_SCALE (default 0.1: ~300 files, no huge
// files, a run of well under a minute; 1: ~3,000 files and 3 huge files).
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
