#include "bench/sync/history_gen.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace tarnwick::bench {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWords[] = {"the",    "index",   "parser", "session", "build",  "test",
                                  "fails",  "because", "cache",  "file",    "writes", "thread",
                                  "commit", "retry",   "value",  "error",   "check",  "return",
                                  "struct", "vector",  "lock",   "queue",   "path",   "read"};

std::string Words(std::mt19937_64& rng, size_t bytes) {
  std::string out;
  out.reserve(bytes + 16);
  while (out.size() < bytes) {
    out += kWords[rng() % std::size(kWords)];
    out += (rng() % 13 == 0) ? "\\n" : " ";
  }
  return out;
}

std::string Uuid(std::mt19937_64& rng) {
  uint64_t a = rng(), b = rng();
  return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff, b >> 52,
                     b & 0xffffffffffffULL);
}

std::string Stamp(int64_t second) {
  return fmt::format("2026-01-{:02d}T{:02d}:{:02d}:{:02d}.000Z", 1 + (second / 86400) % 28,
                     (second / 3600) % 24, (second / 60) % 60, second % 60);
}

// Target size of one file, drawn from the quantiles of real histories: the
// logarithm of the size is interpolated linearly between these points of the
// distribution (median 100 KB, 90th percentile 650 KB, 99th 5 MB).
size_t FileSize(std::mt19937_64& rng) {
  struct Knot {
    double quantile;
    double bytes;
  };
  static constexpr Knot kKnots[] = {
      {0.0, 2.0 * 1024},         {0.5, 100.0 * 1024},      {0.9, 650.0 * 1024},
      {0.99, 5.0 * 1024 * 1024}, {1.0, 8.0 * 1024 * 1024},
  };
  // 53 random bits: the same sizes from the same seed on every platform.
  const double u = static_cast<double>(rng() >> 11) / static_cast<double>(uint64_t{1} << 53);
  for (size_t i = 1; i < std::size(kKnots); ++i) {
    if (u <= kKnots[i].quantile) {
      const Knot& a = kKnots[i - 1];
      const Knot& b = kKnots[i];
      const double t = (u - a.quantile) / (b.quantile - a.quantile);
      return static_cast<size_t>(std::exp(std::log(a.bytes) + t * (std::log(b.bytes) - std::log(a.bytes))));
    }
  }
  return static_cast<size_t>(kKnots[std::size(kKnots) - 1].bytes);
}

void WriteClaude(const std::string& path, std::mt19937_64& rng, size_t target, size_t big_line) {
  std::ofstream out(path, std::ios::binary);
  std::string parent;
  int64_t t = static_cast<int64_t>(rng() % 2000000);
  size_t written = 0;
  for (int turn = 0; written < target; ++turn) {
    std::string u = Uuid(rng), a = Uuid(rng), r = Uuid(rng), tool = "toolu_" + std::to_string(rng());
    std::string user = fmt::format(
        R"({{"parentUuid":{},"isSidechain":false,"cwd":"/home/dev/work/app","gitBranch":"main","sessionId":"s","version":"2.0.1","type":"user","message":{{"role":"user","content":"{}"}},"uuid":"{}","timestamp":"{}"}})",
        parent.empty() ? "null" : "\"" + parent + "\"", Words(rng, 80 + rng() % 400), u, Stamp(t++));
    size_t text = (big_line > 0 && turn % 7 == 3) ? big_line : 200 + rng() % 3000;
    std::string assistant = fmt::format(
        R"({{"parentUuid":"{}","isSidechain":false,"cwd":"/home/dev/work/app","sessionId":"s","type":"assistant","message":{{"id":"msg_{}","model":"claude-sonnet-4-5","role":"assistant","content":[{{"type":"text","text":"{}"}},{{"type":"tool_use","id":"{}","name":"Bash","input":{{"command":"ls -la src"}}}}],"stop_reason":"tool_use","usage":{{"input_tokens":{},"cache_read_input_tokens":{},"output_tokens":{}}}}},"requestId":"req_{}","uuid":"{}","timestamp":"{}"}})",
        u, rng() % 1000000, Words(rng, text), tool, rng() % 5000, rng() % 90000, rng() % 4000,
        rng() % 1000000, a, Stamp(t++));
    std::string result = fmt::format(
        R"({{"parentUuid":"{}","isSidechain":false,"cwd":"/home/dev/work/app","sessionId":"s","type":"user","message":{{"role":"user","content":[{{"tool_use_id":"{}","type":"tool_result","content":"{}"}}]}},"uuid":"{}","timestamp":"{}"}})",
        a, tool, Words(rng, 100 + rng() % 4000), r, Stamp(t++));
    parent = r;
    out << user << '\n' << assistant << '\n' << result << '\n';
    written += user.size() + assistant.size() + result.size() + 3;
  }
}

void WriteCodex(const std::string& path, const std::string& id, std::mt19937_64& rng, size_t target,
                size_t big_line) {
  std::ofstream out(path, std::ios::binary);
  int64_t t = static_cast<int64_t>(rng() % 2000000);
  std::string meta = fmt::format(
      R"({{"timestamp":"{}","type":"session_meta","payload":{{"id":"{}","timestamp":"{}","cwd":"/home/dev/work/api","originator":"codex_cli_rs","cli_version":"0.77.0"}}}})",
      Stamp(t), id, Stamp(t));
  out << meta << '\n';
  size_t written = meta.size() + 1;
  for (int turn = 0; written < target; ++turn) {
    std::string call = "call_" + std::to_string(rng());
    size_t text = (big_line > 0 && turn % 7 == 3) ? big_line : 200 + rng() % 3000;
    std::string lines[] = {
        fmt::format(
            R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"{}"}}]}}}})",
            Stamp(t++), Words(rng, 80 + rng() % 400)),
        fmt::format(
            R"({{"timestamp":"{}","type":"turn_context","payload":{{"cwd":"/home/dev/work/api","model":"gpt-5-codex"}}}})",
            Stamp(t)),
        fmt::format(
            R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"message","role":"assistant","content":[{{"type":"output_text","text":"{}"}}]}}}})",
            Stamp(t++), Words(rng, text)),
        fmt::format(
            R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"function_call","name":"shell","arguments":"{{\"command\":[\"ls\"]}}","call_id":"{}"}}}})",
            Stamp(t++), call),
        fmt::format(
            R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"function_call_output","call_id":"{}","output":"{}"}}}})",
            Stamp(t++), call, Words(rng, 100 + rng() % 4000)),
    };
    for (const std::string& line : lines) {
      out << line << '\n';
      written += line.size() + 1;
    }
  }
}

}  // namespace

HistoryShape ShapeFromEnv() {
  double scale = 0.1;
  if (const char* env = std::getenv("TARNWICK_SYNC_BENCH_SCALE")) scale = std::atof(env);
  if (scale <= 0) scale = 0.1;
  HistoryShape shape;
  if (const char* env = std::getenv("TARNWICK_SYNC_BENCH_SEED")) shape.seed = std::strtoull(env, nullptr, 10);
  shape.huge_files = std::max(1, static_cast<int>(3 * scale));
  const int total = std::max(3, static_cast<int>(3000 * scale));
  shape.claude_files = (total - shape.huge_files) * 2 / 3;
  shape.codex_files = total - shape.huge_files - shape.claude_files;
  shape.huge_scale = std::min(1.0, scale);
  return shape;
}

GeneratedHistory GenerateHistory(const std::string& dir, const HistoryShape& shape) {
  std::mt19937_64 rng(shape.seed);
  GeneratedHistory out;
  out.claude_root = dir + "/claude";
  out.codex_root = dir + "/codex/sessions";
  for (int i = 0; i < shape.claude_files + shape.huge_files; ++i) {
    const bool huge = i >= shape.claude_files;
    std::string project = fmt::format("{}/-home-dev-work-project{}", out.claude_root, i % 40);
    fs::create_directories(project);
    size_t target =
        huge ? static_cast<size_t>((50 + rng() % 41) * 1024 * 1024 * shape.huge_scale) : FileSize(rng);
    size_t big_line = huge ? static_cast<size_t>((2 + rng() % 3) * 1024 * 1024) : 0;
    std::string path = project + "/" + Uuid(rng) + ".jsonl";
    WriteClaude(path, rng, target, big_line);
    out.bytes += static_cast<int64_t>(fs::file_size(path));
    ++out.files;
  }
  for (int i = 0; i < shape.codex_files; ++i) {
    std::string day = fmt::format("{}/2026/01/{:02d}", out.codex_root, 1 + i % 28);
    fs::create_directories(day);
    std::string id = Uuid(rng);
    std::string path = fmt::format("{}/rollout-2026-01-{:02d}T10-00-00-{}.jsonl", day, 1 + i % 28, id);
    WriteCodex(path, id, rng, FileSize(rng), 0);
    out.bytes += static_cast<int64_t>(fs::file_size(path));
    ++out.files;
  }
  return out;
}

}  // namespace tarnwick::bench
