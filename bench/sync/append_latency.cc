// Append-to-visible latency on a 50 MB Claude Code session: a turn (one
// user and one assistant line) is appended to the file, and the time is
// taken until the new messages can be read from the index.
//
//   BM_AppendSyncPaths    the changed-path sync alone (what a watcher batch
//                         costs once it is handed over);
//   BM_AppendThroughWatcher  the whole road: inotify, the 500 ms debounce of
//                         the serve runtime, the changed-path sync, a read.
//
// TARNWICK_APPEND_BENCH_MB sets the session's size (default 50).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/sync/engine.h"
#include "internal/sync/watcher.h"

namespace {

namespace fs = std::filesystem;
using tarnwick::sync::AgentDirs;

std::string Line(int i, const std::string& filler) {
  const std::string parent = i == 0 ? "null" : "\"u" + std::to_string(i - 1) + "\"";
  char ts[40];
  std::snprintf(ts, sizeof ts, "2024-05-%02dT%02d:%02d:%02dZ", 1 + (i / 86400) % 28, (i / 3600) % 24,
                (i / 60) % 60, i % 60);
  if (i % 2 == 0) {
    return R"({"type":"user","uuid":"u)" + std::to_string(i) + R"(","parentUuid":)" + parent +
           R"(,"sessionId":"big","cwd":"/work/app","timestamp":")" + ts +
           R"(","message":{"role":"user","content":"prompt )" + std::to_string(i) + " " + filler + "\"}}\n";
  }
  return R"({"type":"assistant","uuid":"u)" + std::to_string(i) + R"(","parentUuid":)" + parent +
         R"(,"sessionId":"big","timestamp":")" + ts +
         R"(","message":{"role":"assistant","model":"claude-test","stop_reason":"end_turn","content":[{"type":"text","text":"reply )" +
         std::to_string(i) + " " + filler + "\"}]}}\n";
}

struct Fixture {
  std::string dir, root, file;
  std::unique_ptr<tarnwick::db::DB> db;
  std::unique_ptr<tarnwick::sync::Engine> engine;
  std::string filler;
  int next_line = 0;
  int64_t bytes = 0;
  double cold_sync_s = 0;

  void AppendTurn() {
    std::ofstream out(file, std::ios::app | std::ios::binary);
    for (int k = 0; k < 2; ++k) out << Line(next_line++, filler);
  }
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
    fx->file = fx->root + "/-work-app/big.jsonl";
    for (int i = 0; i < 2000; ++i) fx->filler += static_cast<char>('a' + (i * 7) % 26);
    {
      std::ofstream out(fx->file, std::ios::binary);
      while (fx->bytes < mb * 1000 * 1000) {
        std::string line = Line(fx->next_line++, fx->filler);
        fx->bytes += static_cast<int64_t>(line.size());
        out << line;
      }
    }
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

void BM_AppendSyncPaths(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    const int64_t want = f.next_line + 2;
    f.AppendTurn();
    f.engine->SyncPaths({f.file});
    if (f.VisibleMessages() != want) {
      state.SkipWithError("appended messages not visible after SyncPaths");
      break;
    }
  }
  Report(state, f);
}
BENCHMARK(BM_AppendSyncPaths)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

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
    const int64_t want = f.next_line + 2;
    const auto start = std::chrono::steady_clock::now();
    f.AppendTurn();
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
