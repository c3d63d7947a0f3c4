// Full parse of a large Claude Code session file: throughput and memory.
//
// The input is generated in a temporary directory: prompts, assistant replies
// streamed as several chunks of one message id (thinking, text, tool calls
// with usage), tool results of varied size with a multi-megabyte output every
// 25th turn, progress and snapshot lines. Its size in MB comes from
// TARNWICK_BENCH_CLAUDE_MB (default 40).
//
// Reported counters:
//   bytes_per_second  file bytes parsed per second
//   peak_heap_MB      the most heap held at once during one parse
//   kept_MB           heap still held by the returned results
//   payload_MB        the text and raw JSON bytes the messages carry
//   overhead_MB       peak_heap_MB - kept_MB: what the parse needs beyond
//                     what it keeps: the buffers of the longest line (the
//                     line itself, its parsed index and decoded strings), not
//                     a share of the file
//   max_line_MB       the longest line of the file
// Heap figures come from a counting operator new/delete in this binary.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "bench/bench_rng.h"
#include "internal/parser/claude/claude.h"

// ---- Counting allocator ----

namespace {
std::atomic<int64_t> g_heap{0};
std::atomic<int64_t> g_peak{0};

void Count(void* p) {
  if (p == nullptr) return;
  int64_t now = g_heap.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void Uncount(void* p) {
  if (p != nullptr) g_heap.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
}
void* Allocate(size_t n, size_t align) {
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                              : std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  Count(p);
  return p;
}
void Release(void* p) {
  Uncount(p);
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return Allocate(n, 0); }
void* operator new[](size_t n) { return Allocate(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return Allocate(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) { return Allocate(n, static_cast<size_t>(a)); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Release(p); }

namespace {

using tarnwick::parser::ParseResult;

using tarnwick::bench::Rng;

const char* const kWords[] = {"the",       "function", "returns", "error",  "when",   "file",
                              "is",        "missing",  "check",   "path",   "before", "open",
                              "test",      "passes",   "update",  "config", "é",      "→",
                              "\\\"q\\\"", "<tag>",    "a\\nb",   "tab\\t", "value",  "handler"};

// Words already escaped for a JSON string.
std::string Words(Rng& rng, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(' ');
    out.append(kWords[rng.Below(std::size(kWords))]);
  }
  return out;
}

// A big tool output: a listing of lines, already escaped.
std::string Listing(Rng& rng, size_t bytes) {
  std::string out;
  out.reserve(bytes + 64);
  while (out.size() < bytes) {
    out += "src/pkg/module_";
    out += std::to_string(rng.Below(100000));
    out += ".go:";
    out += std::to_string(rng.Below(5000));
    out += ": ";
    out += Words(rng, 6);
    out += "\\n";
  }
  return out;
}

std::string Ts(int64_t i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2025-12-20T%02d:%02d:%02d.%03dZ", static_cast<int>(i / 3600 % 24),
                static_cast<int>(i / 60 % 60), static_cast<int>(i % 60), static_cast<int>(i * 7 % 1000));
  return buf;
}

struct Generated {
  std::string path;
  int64_t size = 0;
  int64_t max_line = 0;
};

Generated Generate(const std::string& dir, int64_t target_bytes) {
  Generated g;
  g.path = dir + "/6f1c2a8e-3b7d-4e21-9a0c-5d4f8e7b1a23.jsonl";
  std::ofstream out(g.path, std::ios::binary | std::ios::trunc);
  Rng rng(7);
  int64_t n = 0;  // line counter, also the clock
  std::string prev = "";
  auto envelope = [&](const char* type, const std::string& uuid) {
    std::string s = "{\"parentUuid\":" + (prev.empty() ? std::string("null") : "\"" + prev + "\"") +
                    ",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/Users/dev/shop\","
                    "\"sessionId\":\"6f1c2a8e-3b7d-4e21-9a0c-5d4f8e7b1a23\",\"version\":\"2.0.69\","
                    "\"gitBranch\":\"main\",\"type\":\"" +
                    type + "\",\"uuid\":\"" + uuid + "\",\"timestamp\":\"" + Ts(n) + "\"";
    prev = uuid;
    return s;
  };
  auto emit = [&](const std::string& line) {
    out << line << '\n';
    g.size += static_cast<int64_t>(line.size()) + 1;
    g.max_line = std::max<int64_t>(g.max_line, static_cast<int64_t>(line.size()));
    ++n;
  };
  for (int64_t turn = 0; g.size < target_bytes; ++turn) {
    std::string t = std::to_string(turn);
    emit(envelope("user", "u-" + t) + ",\"message\":{\"role\":\"user\",\"content\":\"" +
         Words(rng, 10 + rng.Below(60)) + "\"}}");
    std::string msg = "msg_" + t;
    std::string usage = ",\"usage\":{\"input_tokens\":" + std::to_string(rng.Below(5000)) +
                        ",\"cache_creation_input_tokens\":" + std::to_string(rng.Below(20000)) +
                        ",\"cache_read_input_tokens\":" + std::to_string(rng.Below(90000)) +
                        ",\"output_tokens\":" + std::to_string(rng.Below(900)) + "}";
    auto chunk = [&](const std::string& uuid, const std::string& block, const char* stop) {
      emit(envelope("assistant", uuid) + ",\"requestId\":\"req_" + t +
           "\",\"message\":{\"model\":\"claude-sonnet-4-5\",\"id\":\"" + msg +
           "\",\"type\":\"message\",\"role\":\"assistant\",\"content\":[" + block +
           "],\"stop_reason\":" + stop + usage + "}}");
    };
    chunk("a-" + t + "-1",
          "{\"type\":\"thinking\",\"thinking\":\"" + Words(rng, 40) + "\",\"signature\":\"c2ln\"}", "null");
    chunk("a-" + t + "-2", "{\"type\":\"text\",\"text\":\"" + Words(rng, 20 + rng.Below(200)) + "\"}",
          "null");
    chunk("a-" + t + "-3",
          "{\"type\":\"tool_use\",\"id\":\"toolu_" + t +
              "\",\"name\":\"Bash\",\"input\":{\"command\":\"go test ./" + Words(rng, 2) +
              "\",\"description\":\"" + Words(rng, 6) + "\"}}",
          "\"tool_use\"");
    emit("{\"type\":\"progress\",\"data\":{\"type\":\"bash_progress\",\"output\":\"" + Words(rng, 20) +
         "\"},\"parentToolUseID\":\"toolu_" + t + "\",\"timestamp\":\"" + Ts(n) + "\"}");
    size_t out_bytes = turn % 25 == 24 ? (2 + rng.Below(3)) * 1024 * 1024 : 200 + rng.Below(20000);
    std::string output = Listing(rng, out_bytes);
    emit(envelope("user", "r-" + t) +
         ",\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"toolu_" + t +
         "\",\"type\":\"tool_result\",\"content\":\"" + output +
         "\",\"is_error\":false}]},\"toolUseResult\":{\"stdout\":\"" + output.substr(0, 4096) +
         "\",\"stderr\":\"\",\"interrupted\":false}}");
    if (turn % 10 == 0) {
      emit("{\"type\":\"file-history-snapshot\",\"messageId\":\"m" + t + "\",\"snapshot\":{\"timestamp\":\"" +
           Ts(n) + "\",\"trackedFileBackups\":{}}}");
    }
  }
  return g;
}

int64_t KeptEstimateBytes(const std::vector<ParseResult>& results) {
  int64_t n = 0;
  for (const ParseResult& r : results) {
    for (const auto& m : r.messages) {
      n += static_cast<int64_t>(m.content.size() + m.thinking_text.size() + m.token_usage.size());
      for (const auto& tr : m.tool_results) n += static_cast<int64_t>(tr.content_raw.size());
      for (const auto& c : m.tool_calls) n += static_cast<int64_t>(c.input_json.size());
    }
  }
  return n;
}

void BM_ClaudeFullParse(benchmark::State& state) {
  const char* env = std::getenv("TARNWICK_BENCH_CLAUDE_MB");
  int64_t mb = env != nullptr ? std::atoll(env) : 40;
  std::string dir = (std::filesystem::temp_directory_path() / "tw-claude-bench").string();
  std::filesystem::create_directories(dir);
  static Generated g = Generate(dir, mb * 1024 * 1024);

  // One measured parse for the memory figures.
  int64_t heap_before = g_heap.load();
  g_peak.store(heap_before);
  int64_t kept = 0, payload = 0;
  {
    auto r = tarnwick::parser::ParseClaudeSession(g.path, "shop", "bench");
    if (!r.ok()) {
      state.SkipWithError(r.status().message().c_str());
      return;
    }
    kept = g_heap.load() - heap_before;
    payload = KeptEstimateBytes(*r);
  }
  int64_t peak = g_peak.load() - heap_before;

  for (auto _ : state) {
    auto r = tarnwick::parser::ParseClaudeSession(g.path, "shop", "bench");
    benchmark::DoNotOptimize(r);
  }
  constexpr double kMB = 1024.0 * 1024.0;
  state.SetBytesProcessed(state.iterations() * g.size);
  state.counters["file_MB"] = static_cast<double>(g.size) / kMB;
  state.counters["max_line_MB"] = static_cast<double>(g.max_line) / kMB;
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / kMB;
  state.counters["kept_MB"] = static_cast<double>(kept) / kMB;
  state.counters["payload_MB"] = static_cast<double>(payload) / kMB;
  state.counters["overhead_MB"] = static_cast<double>(peak - kept) / kMB;
}
BENCHMARK(BM_ClaudeFullParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
