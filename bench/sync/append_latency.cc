// Append-to-visible latency on a 50 MB Claude Code 2.1 session written as
// real files are (ClaudeSessionWriter: snapshots, attachments, progress and
// system records in the conversation chain, a reply streamed as several
// lines around parallel tool results): lines are appended to the file, and
// the time is taken until the new messages can be read from the index.
//
//   BM_AppendLineSyncPaths   one prompt line, then the changed-path sync
//                            alone (what a watcher batch costs once the
//                            debounce hands it over) and a read;
//   BM_AppendTurnSyncPaths   a whole turn (eleven lines, four messages);
//   BM_AppendThroughWatcher  a prompt line through the whole road: inotify,
//                            the 500 ms debounce of the serve runtime, the
//                            changed-path sync, a read.
// Each reports `full_parses`: how many of its syncs parsed the whole file
// instead of the appended bytes (0 is the goal).
//
// TARNWICK_APPEND_BENCH_MB sets the session's size (default 50).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "bench/sync/history_gen.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/db/sql/pool.h"
#include "internal/sync/engine.h"
#include "internal/sync/watcher.h"

namespace {

namespace fs = std::filesystem;
using tarnwick::sync::AgentDirs;

constexpr uint64_t kSeed = 50;

struct Fixture {
  std::string dir, root, file;
  std::unique_ptr<tarnwick::db::DB> db;
  std::unique_ptr<tarnwick::sync::Engine> engine;
  std::unique_ptr<tarnwick::bench::ClaudeSessionWriter> writer;
  int64_t next_turn = 0;
  int64_t bytes = 0;
  double cold_sync_s = 0;

  void Append(const std::string& lines) {
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << lines;
  }
  // A prompt line: one more message.
  void AppendPrompt() { Append(writer->Prompt(next_turn++)); }
  // A whole turn: kMessagesPerTurn more messages.
  void AppendTurn() { Append(writer->Turn(next_turn++, 2000)); }
  int64_t FullParses() const { return engine->LastPassMetrics().full_parses; }
  int64_t VisibleMessages() {
    auto lease = db->Reader()->Acquire();
    if (!lease.ok()) return -1;
    auto n = lease->conn().QueryInt("SELECT COUNT(*) FROM messages");
    return n.ok() ? n->value_or(0) : -1;
  }
};

Fixture& Shared() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    tarnwick::base::SetLogOutputDiscard();
    int64_t mb = 50;
    if (const char* env = std::getenv("TARNWICK_APPEND_BENCH_MB")) mb = std::max<int64_t>(1, std::atoll(env));
    std::string tmpl = (fs::temp_directory_path() / "tarnwick-append-bench-XXXXXX").string();
    fx->dir = ::mkdtemp(tmpl.data());
    fx->root = fx->dir + "/claude";
    fs::create_directories(fx->root + "/-work-app");
    fx->file = fx->root + "/-work-app/5e55e55e-0000-4000-8000-00000000a99e.jsonl";
    fx->next_turn = tarnwick::bench::WriteClaudeSession(fx->file, kSeed, mb * 1000 * 1000);
    fx->bytes = static_cast<int64_t>(fs::file_size(fx->file));
    fx->writer =
        std::make_unique<tarnwick::bench::ClaudeSessionWriter>(kSeed, fs::path(fx->file).stem().string());
    auto opened = tarnwick::db::DB::Open(fx->dir + "/sessions.db");
    if (!opened.ok()) {
      std::fprintf(stderr, "open index: %s\n", std::string(opened.status().message()).c_str());
      std::exit(1);
    }
    fx->db = std::move(*opened);
    fx->engine = tarnwick::sync::NewEngine(fx->db.get(), AgentDirs{{"claude", {fx->root}}}, "local", {});
    auto start = std::chrono::steady_clock::now();
    tarnwick::sync::SyncStats stats = fx->engine->SyncAll(tarnwick::base::Context::Background(), nullptr);
    fx->cold_sync_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (stats.synced != 1) {
      std::fprintf(stderr, "cold sync wrote %lld sessions\n", static_cast<long long>(stats.synced));
      std::exit(1);
    }
    return fx;
  }();
  return *f;
}

void Report(benchmark::State& state, Fixture& f) {
  state.counters["session_mb"] = static_cast<double>(f.bytes) / 1e6;
  state.counters["cold_sync_s"] = f.cold_sync_s;
  state.counters["messages"] = static_cast<double>(f.VisibleMessages());
}

// The median of `ms`.
double Median(std::vector<double> ms) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Appends with `append`, which adds `added` messages, and syncs the file.
void AppendAndSync(benchmark::State& state, void (Fixture::*append)(), int64_t added) {
  Fixture& f = Shared();
  int64_t full = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    const int64_t want = f.VisibleMessages() + added;
    const auto start = std::chrono::steady_clock::now();
    (f.*append)();
    f.engine->SyncPaths({f.file});
    const bool visible = f.VisibleMessages() == want;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    full += f.FullParses();
    if (!visible) {
      state.SkipWithError("appended messages not visible after SyncPaths");
      break;
    }
  }
  state.counters["p50_ms"] = Median(ms);
  state.counters["full_parses"] = static_cast<double>(full);
  Report(state, f);
}

void BM_AppendLineSyncPaths(benchmark::State& state) { AppendAndSync(state, &Fixture::AppendPrompt, 1); }
BENCHMARK(BM_AppendLineSyncPaths)->Unit(benchmark::kMillisecond)->Iterations(300)->UseRealTime();

void BM_AppendTurnSyncPaths(benchmark::State& state) {
  AppendAndSync(state, &Fixture::AppendTurn, tarnwick::bench::ClaudeSessionWriter::kMessagesPerTurn);
}
BENCHMARK(BM_AppendTurnSyncPaths)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_AppendThroughWatcher(benchmark::State& state) {
  Fixture& f = Shared();
  std::mutex mu;
  std::condition_variable cv;
  int batches = 0;
  auto watcher = tarnwick::sync::NewWatcher(
      std::chrono::milliseconds(500),
      [&](const std::vector<std::string>& paths) {
        f.engine->SyncPaths(paths);
        std::lock_guard<std::mutex> lock(mu);
        ++batches;
        cv.notify_all();
      },
      {});
  if (!watcher.ok()) {
    state.SkipWithError("no file watcher on this system");
    return;
  }
  (*watcher)->WatchRecursive(f.root);
  (*watcher)->Start();
  double worst = 0;
  for (auto _ : state) {
    const int64_t want = f.VisibleMessages() + 1;
    const auto start = std::chrono::steady_clock::now();
    f.AppendPrompt();
    std::unique_lock<std::mutex> lock(mu);
    const bool seen = cv.wait_for(lock, std::chrono::seconds(10), [&] { return f.VisibleMessages() == want; });
    lock.unlock();
    if (!seen) {
      state.SkipWithError("appended messages not visible within 10 s");
      break;
    }
    worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  (*watcher)->Stop();
  state.counters["worst_ms"] = worst * 1000;
  state.counters["batches"] = batches;
  Report(state, f);
}
BENCHMARK(BM_AppendThroughWatcher)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
