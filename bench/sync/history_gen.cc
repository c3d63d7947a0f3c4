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

std::string Quoted(const std::string& s) { return s.empty() ? "null" : "\"" + s + "\""; }

}  // namespace

ClaudeSessionWriter::ClaudeSessionWriter(uint64_t seed, std::string session_id)
    : seed_(seed), session_id_(std::move(session_id)) {}

std::string ClaudeSessionWriter::Id(int64_t k, int line) const {
  std::mt19937_64 rng(seed_ ^
                      (static_cast<uint64_t>(k) * 131 + static_cast<uint64_t>(line)) * 0x9e3779b97f4a7c15ULL);
  return Uuid(rng);
}

std::string ClaudeSessionWriter::Prompt(int64_t k) const {
  std::mt19937_64 rng(seed_ + static_cast<uint64_t>(k) * 7919);
  const int64_t t = k * 60;
  return fmt::format(
             R"({{"parentUuid":{},"isSidechain":false,"userType":"external","cwd":"/home/dev/work/app","sessionId":"{}","version":"2.1.42","gitBranch":"main","type":"user","message":{{"role":"user","content":"{}"}},"uuid":"{}","timestamp":"{}","permissionMode":"default"}})",
             Quoted(k == 0 ? "" : Id(k - 1, 10)), session_id_, Words(rng, 80 + rng() % 400), Id(k, 1),
             Stamp(t)) +
         "\n";
}

std::string ClaudeSessionWriter::Turn(int64_t k, size_t text_bytes) const {
  std::mt19937_64 rng(seed_ + static_cast<uint64_t>(k) * 104729);
  const int64_t t = k * 60;
  const std::string prompt = Id(k, 1), attachment = Id(k, 2), thinking = Id(k, 3), call1 = Id(k, 4),
                    progress1 = Id(k, 5), result1 = Id(k, 6), call2 = Id(k, 7), result2 = Id(k, 8),
                    answer = Id(k, 9), system = Id(k, 10);
  const std::string msg = fmt::format("msg_01{:016x}", rng()), req = fmt::format("req_01{:016x}", rng());
  const std::string msg2 = fmt::format("msg_01{:016x}", rng()), req2 = fmt::format("req_01{:016x}", rng());
  const std::string tool1 = fmt::format("toolu_01{:016x}", rng()),
                    tool2 = fmt::format("toolu_01{:016x}", rng());
  const std::string common = fmt::format(
      R"("isSidechain":false,"userType":"external","cwd":"/home/dev/work/app","sessionId":"{}","version":"2.1.42","gitBranch":"main")",
      session_id_);
  const int64_t context = 20000 + static_cast<int64_t>(rng() % 100000);
  const int64_t output = 200 + static_cast<int64_t>(rng() % 3000);
  auto usage = [&](int64_t out) {
    return fmt::format(
        R"({{"input_tokens":6,"cache_creation_input_tokens":{},"cache_read_input_tokens":{},"output_tokens":{},"service_tier":"standard"}})",
        context % 5000, context, out);
  };
  std::string out;
  out += fmt::format(
      R"({{"type":"file-history-snapshot","messageId":"{}","snapshot":{{"messageId":"{}","trackedFileBackups":{{}},"timestamp":"{}"}},"isSnapshotUpdate":false}})",
      prompt, prompt, Stamp(t));
  out += '\n';
  out += Prompt(k);
  out += fmt::format(
      R"({{"parentUuid":"{}",{},"type":"attachment","attachment":{{"type":"hook_additional_context","content":["{}"],"hookName":"UserPromptSubmit"}},"uuid":"{}","timestamp":"{}"}})",
      prompt, common, Words(rng, 120), attachment, Stamp(t + 1));
  out += '\n';
  out += fmt::format(
      R"({{"parentUuid":"{}",{},"message":{{"model":"claude-opus-4-6","id":"{}","type":"message","role":"assistant","content":[{{"type":"thinking","thinking":"{}","signature":"EpYB"}}],"stop_reason":null,"stop_sequence":null,"usage":{}}},"requestId":"{}","type":"assistant","uuid":"{}","timestamp":"{}"}})",
      attachment, common, msg, Words(rng, 200 + rng() % 800), usage(9), req, thinking, Stamp(t + 3));
  out += '\n';
  auto call = [&](const std::string& uuid, const std::string& parent, const std::string& tool,
                  const char* name, const std::string& input, int64_t at) {
    return fmt::format(
               R"({{"parentUuid":"{}",{},"message":{{"model":"claude-opus-4-6","id":"{}","type":"message","role":"assistant","content":[{{"type":"tool_use","id":"{}","name":"{}","input":{}}}],"stop_reason":null,"stop_sequence":null,"usage":{}}},"requestId":"{}","type":"assistant","uuid":"{}","timestamp":"{}"}})",
               parent, common, msg, tool, name, input, usage(output), req, uuid, Stamp(at)) +
           "\n";
  };
  auto result = [&](const std::string& uuid, const std::string& parent, const std::string& tool, int64_t at) {
    return fmt::format(
               R"({{"parentUuid":"{}",{},"type":"user","message":{{"role":"user","content":[{{"tool_use_id":"{}","type":"tool_result","content":"{}"}}]}},"uuid":"{}","timestamp":"{}","toolUseResult":{{"stdout":"","stderr":"","interrupted":false}},"sourceToolAssistantUUID":"{}"}})",
               parent, common, tool, Words(rng, text_bytes / 2 + rng() % (text_bytes + 1)), uuid, Stamp(at),
               parent) +
           "\n";
  };
  out += call(call1, thinking, tool1, "Read", R"({"file_path":"/home/dev/work/app/src/main.cc"})", t + 4);
  out += fmt::format(
      R"({{"parentUuid":"{}",{},"type":"progress","data":{{"type":"hook_progress","hookEvent":"PreToolUse","hookName":"PreToolUse:Read","command":"check"}},"parentToolUseID":"{}","toolUseID":"{}","uuid":"{}","timestamp":"{}"}})",
      call1, common, tool1, tool1, progress1, Stamp(t + 4));
  out += '\n';
  out += result(result1, call1, tool1, t + 5);
  out += call(call2, result1, tool2, "Grep", R"({"pattern":"TODO","path":"/home/dev/work/app/src"})", t + 6);
  out += result(result2, call2, tool2, t + 7);
  out += fmt::format(
      R"({{"parentUuid":"{}",{},"message":{{"model":"claude-opus-4-6","id":"{}","type":"message","role":"assistant","content":[{{"type":"text","text":"{}"}}],"stop_reason":"end_turn","stop_sequence":null,"usage":{}}},"requestId":"{}","type":"assistant","uuid":"{}","timestamp":"{}"}})",
      result2, common, msg2, Words(rng, text_bytes), usage(output / 2), req2, answer, Stamp(t + 9));
  out += '\n';
  out += fmt::format(
      R"({{"parentUuid":"{}",{},"type":"system","subtype":"turn_duration","durationMs":{},"isMeta":false,"uuid":"{}","timestamp":"{}"}})",
      answer, common, 9000 + rng() % 60000, system, Stamp(t + 10));
  out += '\n';
  return out;
}

int64_t WriteClaudeSession(const std::string& path, uint64_t seed, int64_t bytes) {
  ClaudeSessionWriter writer(seed, fs::path(path).stem().string());
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(seed);
  int64_t written = 0, turns = 0;
  while (written < bytes) {
    std::string turn = writer.Turn(turns++, 400 + rng() % 6000);
    written += static_cast<int64_t>(turn.size());
    out << turn;
  }
  return turns;
}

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
