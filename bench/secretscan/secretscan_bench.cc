// Throughput of the secret scanner over a large generated session: what
// cloud sync pays per byte before an upload. The session is Claude-Code-like
// JSON Lines (prompts, assistant text with usage counts, tool calls with
// commands and file contents, tool results) with the words the rules key on
// ("token", "secret", "password", "key", "://", "sk-", providers' names,
// words that begin like a prefix) in ordinary, harmless use, and no
// credential, so every scan reads the whole input. Its size in MB
// comes from TARNWICK_BENCH_SECRETSCAN_MB (default 256). Throughput is
// reported as bytes_per_second, per scan on one thread.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_rng.h"
#include "internal/secretscan/scanner.h"

namespace {

using tarnwick::secretscan::NewScanner;
using tarnwick::secretscan::Scanner;

using tarnwick::bench::Rng;

const char* const kWords[] = {
    "the", "function", "returns", "error", "token", "when", "file", "secret", "is", "missing", "password",
    "check", "path", "before", "opening", "config", "handler", "request", "value", "api", "key",
    "https://example.com/docs", "sk-learn", "\\n", "\\\"quoted\\\"", "é",
    // Providers the rules know by name, and words
    // that begin like a rule's keyword or prefix.
    "sentry", "twilio", "heroku", "discord", "slack", "stripe", "datadog", "github", "gitlab", "telegram",
    "okta", "jira", "confluence", "linear", "notion", "vault", "kubernetes", "access", "author", "private",
    "public", "credentials", "tokenizer", "keyboard", "path", "patch", "skip", "SKU", "disk", "configure",
    "content", "message", "plain", "session", "master", "cookie", "\\\"sentry\\\": true", "key = value",
    "kind: Deployment"};

std::string Words(Rng& rng, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[rng.Below(sizeof kWords / sizeof kWords[0])];
  }
  return out;
}

std::string Line(Rng& rng, int i) {
  switch (i % 4) {
    case 0:
      return R"({"type":"user","uuid":"u)" + std::to_string(i) + R"(","message":{"role":"user","content":")" +
             Words(rng, 20 + rng.Below(60)) + "\"}}\n";
    case 1:
      return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")" +
             Words(rng, 40 + rng.Below(200)) +
             R"("}],"usage":{"input_tokens":1200,"cache_creation_input_tokens":0,"cache_read_input_tokens":48211,"output_tokens":512}}})"
             "\n";
    case 2:
      return i % 8 == 2
                 ? R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"grep -rn token src/ && psql postgres://localhost/db -c 'select 1'"}}]}})"
                   "\n"
                 : R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"npm install @sentry/node && SENTRY_ENVIRONMENT=production DISCORD_CHANNEL=releases npm test"}}]}})"
                   "\n";
    default:
      return R"({"type":"user","message":{"content":[{"type":"tool_result","content":")" +
             Words(rng, 100 + rng.Below(1500)) + "\"}]}}\n";
  }
}

std::string g_path;
int64_t g_size = 0;
const Scanner* g_scanner = nullptr;

void Setup() {
  if (!g_path.empty()) return;
  const char* mb_env = std::getenv("TARNWICK_BENCH_SECRETSCAN_MB");
  const int64_t want = (mb_env ? std::atoll(mb_env) : 256) << 20;
  g_path = (std::filesystem::temp_directory_path() / "tarnwick-bench-secretscan.jsonl").string();
  std::ofstream f(g_path, std::ios::binary | std::ios::trunc);
  Rng rng(7);
  for (int i = 0; g_size < want; ++i) {
    const std::string line = Line(rng, i);
    f << line;
    g_size += static_cast<int64_t>(line.size());
  }
  auto s = NewScanner();
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.status().message().c_str());
    std::exit(1);
  }
  g_scanner = std::move(s).value().release();
}

void BM_ScanFile(benchmark::State& state) {
  Setup();
  for (auto _ : state) {
    auto hit = g_scanner->ScanFile(g_path);
    if (!hit.ok()) {
      state.SkipWithError(("reading the session: " + hit.status().message()).c_str());
      return;
    }
    if (hit->has_value()) {
      // The rule and line say which harmless text a rule took for a secret.
      state.SkipWithError(("unexpected finding of " + (*hit)->rule_id + " on line " +
                           std::to_string((*hit)->line) + ": " +
                           tarnwick::secretscan::Redacted((*hit)->match))
                              .c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * g_size);
  state.counters["file_mb"] = static_cast<double>(g_size) / (1 << 20);
}
BENCHMARK(BM_ScanFile)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_path.empty()) std::filesystem::remove(g_path);
  return 0;
}
