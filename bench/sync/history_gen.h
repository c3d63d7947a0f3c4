// A deterministic generator of a Claude Code and Codex history for the sync
// benchmark: thousands of session files whose sizes follow the spread of
// real histories (median ~100 KB, 90th percentile ~650 KB, 99th ~5 MB) plus
// a few files of 50-90 MB holding multi-megabyte lines. Message text draws
// its words by rank from a vocabulary of some 40,000 words (a few in nearly
// every message, a long tail in a few), with recurring phrases, and one
// session in eight mixes in Chinese, Japanese or Korean text. The same seed
// gives the same bytes.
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

// A Claude Code 2.1 session as real files hold it, one turn at a time: a
// file-history snapshot, the prompt, an attachment, a reply that runs two
// tools in parallel (a thinking chunk and a tool call streamed as two lines,
// the tool's result, a second tool call of the same reply with the usage
// repeated, its result, each with a hook progress record), the final answer
// and a turn-duration system record. The conversation chain runs through the
// attachment, progress and system records, as Claude Code writes it. Turn k
// of a seed is always the same bytes; its first line names the last record
// of turn k-1 as parent.
class ClaudeSessionWriter {
 public:
  ClaudeSessionWriter(uint64_t seed, std::string session_id);

  // The lines of turn `k` (each ending in "\n"); `text_bytes` sizes the
  // answer and the tool results.
  std::string Turn(int64_t k, size_t text_bytes) const;
  // The prompt line that turn `k` starts with, alone.
  std::string Prompt(int64_t k) const;
  // Messages a turn leaves in the index (the prompt, the first chunk merged
  // with the first call, the second call, the answer; the result lines only
  // fill their calls).
  static constexpr int64_t kMessagesPerTurn = 4;

 private:
  std::string Id(int64_t k, int line) const;
  uint64_t seed_;
  std::string session_id_;
};

// Writes a session of about `bytes` bytes at `path` with ClaudeSessionWriter
// and returns the number of turns written.
int64_t WriteClaudeSession(const std::string& path, uint64_t seed, int64_t bytes);

}  // namespace tarnwick::bench

#endif  // TARNWICK_BENCH_SYNC_HISTORY_GEN_H_
