// Discovery over a large generated home: a Claude Code tree of 5,000 project
// directories with 20 sessions each (every tenth session with two sub-agent
// runs), and a Codex tree of as many rollouts spread over day directories.
//
// Measured: the Claude Code and Codex discover functions on their own, the
// legacy provider's Discover (source references, de-duplication and the
// newest-first sort on top), and lookups of one session id. The tree is made
// once per run in a temporary directory and removed afterwards; its size
// comes from TARNWICK_BENCH_DISCOVERY_PROJECTS (default 5000) and
// TARNWICK_BENCH_DISCOVERY_SESSIONS (default 20). Throughput is reported as
// items_per_second (session files listed).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/base/context.h"
#include "internal/parser/discovery.h"
#include "internal/parser/provider.h"

namespace {

using tarnwick::parser::DiscoveredFile;

std::string g_claude_root;
std::string g_codex_root;
int64_t g_claude_files = 0;
int64_t g_codex_files = 0;
std::string g_last_session_id;  // a session in the last project (the worst case for a lookup)
std::string g_last_rollout_id;  // a rollout in the last day directory

bool Touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  static const char kLine[] = "{\"type\":\"user\"}\n";
  const bool ok = ::write(fd, kLine, sizeof kLine - 1) == static_cast<ssize_t>(sizeof kLine - 1);
  ::close(fd);
  return ok;
}

std::string Uuid(int64_t n) {
  const unsigned long long v = static_cast<unsigned long long>(n);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08llx-1111-2222-3333-%012llx", v & 0xffffffffULL,
                (v * 7919) & 0xffffffffffffULL);
  return buf;
}

bool Generate(const std::string& base, int projects, int sessions) {
  namespace fs = std::filesystem;
  g_claude_root = base + "/.claude/projects";
  g_codex_root = base + "/.codex/sessions";
  int64_t n = 0;
  for (int p = 0; p < projects; ++p) {
    const std::string dir = g_claude_root + "/-Users-dev-src-project-" + std::to_string(p);
    fs::create_directories(dir);
    for (int s = 0; s < sessions; ++s, ++n) {
      const std::string id = Uuid(n);
      if (!Touch(dir + "/" + id + ".jsonl")) return false;
      ++g_claude_files;
      if (n % 10 == 0) {
        const std::string sub = dir + "/" + id + "/subagents";
        fs::create_directories(sub);
        for (int a = 0; a < 2; ++a) {
          if (!Touch(sub + "/agent-a" + std::to_string(n) + "x" + std::to_string(a) + ".jsonl")) return false;
          ++g_claude_files;
        }
      }
      g_last_session_id = id;
    }
  }
  // Codex: the same number of rollouts, about 270 per day directory.
  const int64_t rollouts = static_cast<int64_t>(projects) * sessions;
  for (int64_t r = 0; r < rollouts; ++r) {
    const int64_t day = r / 270;
    char dir[64];
    std::snprintf(dir, sizeof dir, "/%04lld/%02lld/%02lld", static_cast<long long>(2024 + day / 336),
                  static_cast<long long>(1 + day / 28 % 12), static_cast<long long>(1 + day % 28));
    const std::string day_dir = g_codex_root + dir;
    if (r % 270 == 0) fs::create_directories(day_dir);
    const std::string id = Uuid(1000000000 + r);
    if (!Touch(day_dir + "/rollout-2025-01-02T03-04-05-" + id + ".jsonl")) return false;
    ++g_codex_files;
    g_last_rollout_id = id;
  }
  return true;
}

void BM_DiscoverClaudeProjects(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<DiscoveredFile> files = tarnwick::parser::DiscoverClaudeProjects(g_claude_root);
    if (static_cast<int64_t>(files.size()) != g_claude_files) {
      state.SkipWithError("unexpected number of Claude Code sessions");
      return;
    }
    benchmark::DoNotOptimize(files);
  }
  state.SetItemsProcessed(state.iterations() * g_claude_files);
}
BENCHMARK(BM_DiscoverClaudeProjects)->Unit(benchmark::kMillisecond);

void BM_DiscoverCodexSessions(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<DiscoveredFile> files = tarnwick::parser::DiscoverCodexSessions(g_codex_root);
    if (static_cast<int64_t>(files.size()) != g_codex_files) {
      state.SkipWithError("unexpected number of Codex rollouts");
      return;
    }
    benchmark::DoNotOptimize(files);
  }
  state.SetItemsProcessed(state.iterations() * g_codex_files);
}
BENCHMARK(BM_DiscoverCodexSessions)->Unit(benchmark::kMillisecond);

// What the sync engine pays at every full sync for Claude Code.
void BM_LegacyProviderDiscover(benchmark::State& state) {
  tarnwick::parser::ProviderConfig config;
  config.roots = {g_claude_root};
  auto provider = tarnwick::parser::newLegacyProviderFactory(tarnwick::parser::AgentByType("claude").first)
                      ->NewProvider(config);
  const tarnwick::base::Context ctx = tarnwick::base::Context::Background();
  for (auto _ : state) {
    auto sources = provider->Discover(ctx);
    if (!sources.ok() || static_cast<int64_t>(sources->size()) != g_claude_files) {
      state.SkipWithError("discovery failed");
      return;
    }
    benchmark::DoNotOptimize(sources);
  }
  state.SetItemsProcessed(state.iterations() * g_claude_files);
}
BENCHMARK(BM_LegacyProviderDiscover)->Unit(benchmark::kMillisecond);

// Lookups build candidate paths instead of running a discovery.
void BM_FindClaudeSourceFile(benchmark::State& state) {
  for (auto _ : state) {
    std::string path = tarnwick::parser::FindClaudeSourceFile(g_claude_root, g_last_session_id);
    if (path.empty()) {
      state.SkipWithError("session not found");
      return;
    }
    benchmark::DoNotOptimize(path);
  }
}
BENCHMARK(BM_FindClaudeSourceFile)->Unit(benchmark::kMillisecond);

void BM_FindCodexSourceFile(benchmark::State& state) {
  for (auto _ : state) {
    std::string path = tarnwick::parser::FindCodexSourceFile(g_codex_root, g_last_rollout_id);
    if (path.empty()) {
      state.SkipWithError("rollout not found");
      return;
    }
    benchmark::DoNotOptimize(path);
  }
}
BENCHMARK(BM_FindCodexSourceFile)->Unit(benchmark::kMillisecond);

int EnvInt(const char* name, int fallback) {
  const char* env = std::getenv(name);
  return env == nullptr ? fallback : std::max(1, std::atoi(env));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const int projects = EnvInt("TARNWICK_BENCH_DISCOVERY_PROJECTS", 5000);
  const int sessions = EnvInt("TARNWICK_BENCH_DISCOVERY_SESSIONS", 20);
  std::string tmpl = (std::filesystem::temp_directory_path() / "tw-bench-discovery-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "cannot create a temporary directory\n");
    return 1;
  }
  if (!Generate(tmpl, projects, sessions)) {
    std::fprintf(stderr, "cannot write the tree below %s\n", tmpl.c_str());
    std::filesystem::remove_all(tmpl);
    return 1;
  }
  std::fprintf(stderr, "tree: %s, %d projects x %d sessions: %lld Claude Code files, %lld Codex rollouts\n",
               tmpl.c_str(), projects, sessions, static_cast<long long>(g_claude_files),
               static_cast<long long>(g_codex_files));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(tmpl);
  return 0;
}
