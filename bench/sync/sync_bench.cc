// Full sync of a generated Claude Code + Codex history: a cold sync into a
// fresh index and a re-sync with nothing changed, each beside a parse-only
// pass (read every file, parse every line with simdjson) for scale.
//
// TARNWICK_SYNC_BENCH_SCALE sets the history's size (see history_gen.h);
// TARNWICK_SYNC_BENCH_DIR keeps the history in a directory of one's choice
// instead of a fresh temporary one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <simdjson.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "bench/sync/history_gen.h"
#include "internal/base/memory/allocator.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/parser/json/jsonl.h"
#include "internal/sync/engine.h"

namespace {

namespace fs = std::filesystem;
using tarnwick::bench::GeneratedHistory;

struct Fixture {
  std::string dir;
  GeneratedHistory history;
  std::vector<std::string> files;
  std::vector<int64_t> sizes;  // ascending
  double parse_only_seconds = 0;
};

double ParseOnlyPass(const std::vector<std::string>& files) {
  auto start = std::chrono::steady_clock::now();
  simdjson::dom::parser parser;
  int64_t elements = 0;
  for (const std::string& path : files) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    tarnwick::parser::LineReader reader(fd);
    std::string_view line;
    while (reader.Next(&line)) {
      simdjson::dom::element doc;
      if (parser.parse(line.data(), line.size()).get(doc) == simdjson::SUCCESS) ++elements;
    }
    ::close(fd);
  }
  benchmark::DoNotOptimize(elements);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Fixture& Shared() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    tarnwick::base::SetLogOutputDiscard();
    if (const char* keep = std::getenv("TARNWICK_SYNC_BENCH_DIR")) {
      fx->dir = keep;
      fs::create_directories(fx->dir);
    } else {
      std::string tmpl = (fs::temp_directory_path() / "tarnwick-sync-bench-XXXXXX").string();
      fx->dir = ::mkdtemp(tmpl.data());
    }
    if (!fs::exists(fx->dir + "/claude")) {
      fx->history = tarnwick::bench::GenerateHistory(fx->dir, tarnwick::bench::ShapeFromEnv());
    } else {
      fx->history.claude_root = fx->dir + "/claude";
      fx->history.codex_root = fx->dir + "/codex/sessions";
    }
    fx->history.files = 0;
    fx->history.bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(fx->dir)) {
      if (e.is_regular_file() && e.path().extension() == ".jsonl") {
        fx->files.push_back(e.path().string());
        fx->sizes.push_back(static_cast<int64_t>(e.file_size()));
        fx->history.bytes += static_cast<int64_t>(e.file_size());
        ++fx->history.files;
      }
    }
    std::sort(fx->sizes.begin(), fx->sizes.end());
    ParseOnlyPass(fx->files);  // warm the page cache
    fx->parse_only_seconds = ParseOnlyPass(fx->files);
    return fx;
  }();
  return *f;
}

tarnwick::sync::AgentDirs Dirs(const Fixture& f) {
  return {{"claude", {f.history.claude_root}}, {"codex", {f.history.codex_root}}};
}

// A line of /proc/self/status ("RssAnon", "RssFile") in MB; 0 when absent.
double StatusMB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  }
  return 0;
}

// A line of /proc/self/io ("rchar", "wchar") in MB; 0 when absent.
double IoMB(const std::string& key) {
  std::ifstream in("/proc/self/io");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / (1024.0 * 1024.0);
  }
  return 0;
}

double ThreadCpuSeconds() {
  struct timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// This thread's CPU time in the kernel (system calls, page faults).
double ThreadSysSeconds() {
  struct rusage ru;
  ::getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
}

double PeakRssMB() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

double SizeQuantileKB(const Fixture& f, double q) {
  if (f.sizes.empty()) return 0;
  size_t i = std::min(f.sizes.size() - 1, static_cast<size_t>(q * static_cast<double>(f.sizes.size())));
  return static_cast<double>(f.sizes[i]) / 1024.0;
}

// `parse_only` is a parse-only pass over the same files run right before the
// measured pass, under the same machine load.
void Report(benchmark::State& state, const Fixture& f, const tarnwick::sync::PassMetrics& m, double seconds,
            int64_t sessions, double parse_only) {
  const double mb = static_cast<double>(f.history.bytes) / (1024.0 * 1024.0);
  state.counters["files"] = static_cast<double>(f.history.files);
  state.counters["source_MB"] = mb;
  state.counters["size_p50_KB"] = SizeQuantileKB(f, 0.5);
  state.counters["size_p90_KB"] = SizeQuantileKB(f, 0.9);
  state.counters["size_p99_KB"] = SizeQuantileKB(f, 0.99);
  state.counters["size_max_KB"] = SizeQuantileKB(f, 1.0);
  state.counters["MB_per_s"] = mb / seconds;
  state.counters["sessions_per_s"] = static_cast<double>(sessions) / seconds;
  state.counters["peak_rss_MB"] = PeakRssMB();
  state.counters["discovery_s"] = m.discovery_ns / 1e9;
  state.counters["parse_cpu_s"] = m.parse_ns / 1e9;
  state.counters["hash_cpu_s"] = m.hash_ns / 1e9;
  state.counters["prepare_cpu_s"] = m.prepare_ns / 1e9;
  state.counters["write_s"] = m.write_ns / 1e9;
  state.counters["wait_s"] = m.wait_ns / 1e9;
  state.counters["parse_only_s"] = parse_only;
  state.counters["parse_only_MB_per_s"] = mb / parse_only;
  state.counters["ratio_to_parse_only"] = seconds / parse_only;
}

void BM_ColdSync(benchmark::State& state) {
  Fixture& f = Shared();
  tarnwick::sync::PassMetrics metrics;
  double seconds = 0;
  double parse_only = f.parse_only_seconds;
  int64_t sessions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string db_dir = f.dir + "/index-cold";
    fs::remove_all(db_dir);
    fs::create_directories(db_dir);
    auto d = std::move(*tarnwick::db::DB::Open(db_dir + "/sessions.db"));
    auto engine = tarnwick::sync::NewEngine(d.get(), Dirs(f), "local", {});
    parse_only = ParseOnlyPass(f.files);
    const double written_before = IoMB("wchar");
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    const double cpu_before = ThreadCpuSeconds();
    const double sys_before = ThreadSysSeconds();
    tarnwick::sync::SyncStats stats = engine->SyncAll(tarnwick::base::Context::Background(), nullptr);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The syncing thread does every index write: its CPU time against its
    // wall time shows how much of the sync it spent off the CPU.
    state.counters["sync_thread_cpu_s"] = ThreadCpuSeconds() - cpu_before;
    state.counters["sync_thread_sys_s"] = ThreadSysSeconds() - sys_before;
    state.PauseTiming();
    // Bytes the sync wrote through system calls (write-ahead log frames and
    // checkpoints), against the index's size.
    state.counters["io_written_MB"] = IoMB("wchar") - written_before;
    std::error_code size_ec;
    state.counters["index_MB"] =
        static_cast<double>(fs::file_size(db_dir + "/sessions.db", size_ec)) / (1024.0 * 1024.0);
    if (stats.failed != 0) state.SkipWithError("sync reported failures");
    sessions = stats.synced;
    metrics = engine->LastPassMetrics();
    // Resident memory right after the sync: anonymous (heap) and file-backed
    // (the index's memory-mapped pages), to tell the peak's parts apart.
    state.counters["rss_anon_end_MB"] = StatusMB("RssAnon");
    state.counters["rss_file_end_MB"] = StatusMB("RssFile");
    state.ResumeTiming();
  }
  Report(state, f, metrics, seconds, sessions, parse_only);
}
BENCHMARK(BM_ColdSync)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_NoChangeResync(benchmark::State& state) {
  Fixture& f = Shared();
  std::string db_dir = f.dir + "/index-warm";
  fs::remove_all(db_dir);
  fs::create_directories(db_dir);
  auto d = std::move(*tarnwick::db::DB::Open(db_dir + "/sessions.db"));
  auto engine = tarnwick::sync::NewEngine(d.get(), Dirs(f), "local", {});
  (void)engine->SyncAll(tarnwick::base::Context::Background(), nullptr);
  double seconds = 0;
  double parse_only = f.parse_only_seconds;
  int64_t skipped = 0;
  for (auto _ : state) {
    state.PauseTiming();
    parse_only = ParseOnlyPass(f.files);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    tarnwick::sync::SyncStats stats = engine->SyncAll(tarnwick::base::Context::Background(), nullptr);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    skipped = stats.skipped;
    if (stats.synced != 0) state.SkipWithError("a no-change re-sync wrote sessions");
  }
  Report(state, f, engine->LastPassMetrics(), seconds, skipped, parse_only);
  state.counters["files_parsed"] = static_cast<double>(engine->LastPassMetrics().full_parses);
}
BENCHMARK(BM_NoChangeResync)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ParseOnly(benchmark::State& state) {
  Fixture& f = Shared();
  double seconds = 0;
  for (auto _ : state) seconds = ParseOnlyPass(f.files);
  state.counters["MB_per_s"] = static_cast<double>(f.history.bytes) / (1024.0 * 1024.0) / seconds;
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

// The program's own allocator settings, so that the peak memory measured
// here is the one users see.
int main(int argc, char** argv) {
  tarnwick::base::TuneAllocator();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
