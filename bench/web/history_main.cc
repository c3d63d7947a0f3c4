// Writes the sync benchmark's generated history below a directory, for the
// dashboard benchmark (dashboard.mjs): prints the two agent roots as JSON.
// The shape follows TARNWICK_SYNC_BENCH_SCALE and TARNWICK_SYNC_BENCH_SEED.
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "bench/sync/history_gen.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_web_history <empty directory>\n");
    return 2;
  }
  tarnwick::bench::GeneratedHistory h =
      tarnwick::bench::GenerateHistory(argv[1], tarnwick::bench::ShapeFromEnv());
  fmt::print("{{\"claude_root\":\"{}\",\"codex_root\":\"{}\",\"files\":{},\"bytes\":{}}}\n", h.claude_root,
             h.codex_root, h.files, h.bytes);
  return 0;
}
