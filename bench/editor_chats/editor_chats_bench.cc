// The editors' chat stores at scale.
//
// BM_ReplayPushLog / BM_ParsePushLog: a VS Code operation log of one initial
// line and N pushes of one request each (100,000 pushes make about 50 MB),
// replayed into its document, and parsed into a session. Linear replay shows
// as the same bytes_per_second at every N.
//
// BM_KiroColdSync: a cold sync of a generated Kiro IDE root of W workspaces,
// each with 50 workspace sessions, 2,000 execution logs and 5 chat files,
// beside the two scans every parse repeats: the execution-log index that each
// session document builds over its workspace's logs, and the sessions.json
// files that each chat file reads to find its workspace. The counters give
// the sync's seconds with and without the log folders, the share of the
// sync the log scans take, and each scan timed alone on one thread. W comes
// from TARNWICK_KIRO_BENCH_WORKSPACES (default 20).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/parser/kiro_ide/kiro_ide.h"
#include "internal/parser/vscode_copilot/chat_log.h"
#include "internal/parser/vscode_copilot/vscode_copilot.h"
#include "internal/sync/engine.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;

std::string TempRoot() {
  static const std::string root = [] {
    std::string tmpl = (fs::temp_directory_path() / "tarnwick-editor-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    static std::string keep = tmpl;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(keep, ec);
    });
    return tmpl;
  }();
  return root;
}

void Write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// One request of about 500 bytes: a prompt and a two-part answer.
std::string Request(int64_t i) {
  const std::string n = std::to_string(i);
  return R"({"requestId":"request_)" + n + R"(","message":{"text":"Question )" + n +
         R"(: why does the build fail on the second run of the release pipeline?","parts":[]},)" +
         R"("timestamp":)" + std::to_string(1760000000000 + i * 1000) +
         R"(,"modelId":"copilot/gpt-4.1","response":[{"value":"The cache key )" + n +
         R"( misses the lock file, so the second run restores a stale tree. "},)" +
         R"({"kind":"inlineReference","inlineReference":{"uri":"file:///src/ci.yml"}},)" +
         R"({"value":"Add the lock file's hash to the key and the build is reproducible again."}],)" +
         R"("result":{"timings":{"firstProgress":812,"totalElapsed":4120}},"followups":[]})";
}

const std::string& PushLog(int64_t pushes) {
  static std::map<int64_t, std::string> paths;
  std::string& path = paths[pushes];
  if (!path.empty()) return path;
  path = TempRoot() + "/push-" + std::to_string(pushes) + ".jsonl";
  std::ofstream out(path, std::ios::binary);
  out << R"({"kind":0,"v":{"version":3,"sessionId":"bench","creationDate":1760000000000,"requests":[]}})"
      << '\n';
  for (int64_t i = 0; i < pushes; ++i) out << R"({"kind":2,"k":["requests"],"v":[)" << Request(i) << "]}\n";
  return path;
}

void BM_ReplayPushLog(benchmark::State& state) {
  const std::string& path = PushLog(state.range(0));
  const int64_t size = static_cast<int64_t>(fs::file_size(path));
  for (auto _ : state) {
    auto doc = parser::reconstructJSONL(path);
    if (!doc.ok()) state.SkipWithError(doc.status().message().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["log_MB"] = static_cast<double>(size) / 1e6;
}
BENCHMARK(BM_ReplayPushLog)->Arg(12500)->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ParsePushLog(benchmark::State& state) {
  const std::string& path = PushLog(state.range(0));
  const int64_t size = static_cast<int64_t>(fs::file_size(path));
  for (auto _ : state) {
    auto parsed = parser::ParseVSCodeCopilotSession(path, "p", "m");
    if (!parsed.ok() || !*parsed || (*parsed)->messages.size() != 2 * static_cast<size_t>(state.range(0))) {
      state.SkipWithError("unexpected parse");
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_ParsePushLog)->Arg(12500)->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);

constexpr int kSessionsPerWorkspace = 50;
constexpr int kLogsPerWorkspace = 2000;
constexpr int kChatsPerWorkspace = 5;

struct KiroRoot {
  std::string root;
  std::vector<std::string> documents, chats;
};

const KiroRoot& GeneratedKiroRoot() {
  static const KiroRoot r = [] {
    const char* env = std::getenv("TARNWICK_KIRO_BENCH_WORKSPACES");
    const int workspaces = env != nullptr ? std::atoi(env) : 20;
    KiroRoot out;
    out.root = TempRoot() + "/kiro.kiroagent";
    const std::string pad(400, 'x');
    for (int w = 0; w < workspaces; ++w) {
      const std::string directory = "/home/me/projects/app-" + std::to_string(w);
      const std::string hash = base::Sha256Hex(directory).substr(0, 32);
      const fs::path sessions = fs::path(out.root) / "workspace-sessions" / ("ws-" + std::to_string(w));
      Write(sessions / "sessions.json",
            R"([{"sessionId":"s-0","title":"t","dateCreated":"0","workspaceDirectory":")" + directory +
                R"("}])");
      const fs::path logs = fs::path(out.root) / hash / "414d1636299d2b9e4ce7e17fb11f63e9";
      for (int l = 0; l < kLogsPerWorkspace; ++l) {
        const std::string id = "exec-" + std::to_string(w) + "-" + std::to_string(l);
        Write(logs / ("log-" + std::to_string(l)),
              R"({"executionId":")" + id +
                  R"(","actions":[{"actionId":"a","actionType":"say","output":{"message":"Turn )" +
                  std::to_string(l) + " " + pad + R"("}}]})");
      }
      for (int s = 0; s < kSessionsPerWorkspace; ++s) {
        const std::string id = "w" + std::to_string(w) + "-s" + std::to_string(s);
        std::string history;
        for (int t = 0; t < 2; ++t) {
          const int l = (s * 2 + t) % kLogsPerWorkspace;
          if (t > 0) history += ",";
          history += R"({"message":{"role":"user","content":"Please fix part )" + std::to_string(t) +
                     R"("}},{"message":{"role":"assistant","content":""},"executionId":"exec-)" +
                     std::to_string(w) + "-" + std::to_string(l) + R"("})";
        }
        const fs::path doc = sessions / (id + ".json");
        Write(doc, R"({"sessionId":")" + id + R"(","title":"Fix )" + id + R"(","workspaceDirectory":")" +
                       directory + R"(","history":[)" + history + "]}");
        out.documents.push_back(doc.string());
      }
      for (int c = 0; c < kChatsPerWorkspace; ++c) {
        const fs::path chat = fs::path(out.root) / hash / ("chat-" + std::to_string(c) + ".chat");
        Write(
            chat,
            R"({"chat":[{"role":"human","content":"Hello )" + std::to_string(c) +
                R"("},{"role":"bot","content":"Hi."}],"metadata":{"modelId":"m","startTime":1760000000000}})");
        out.chats.push_back(chat.string());
      }
    }
    return out;
  }();
  return r;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A cold sync of the root into a fresh index: (seconds, sessions, failed).
struct SyncRun {
  double seconds = 0;
  int64_t synced = 0, failed = 0;
};

SyncRun ColdSync(const std::string& root, const std::string& db_path) {
  SyncRun run;
  auto opened = db::DB::Open(db_path);
  if (!opened.ok()) {
    run.failed = -1;
    return run;
  }
  std::unique_ptr<db::DB> d = std::move(*opened);
  const auto start = std::chrono::steady_clock::now();
  auto engine = sync::NewEngine(d.get(), {{"kiro-ide", {root}}}, "local", {});
  const sync::SyncStats stats = engine->SyncAll(base::Context::Background(), nullptr);
  run.seconds = Seconds(start);
  run.synced = stats.synced;
  run.failed = stats.failed;
  engine.reset();
  d.reset();
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path + suffix, ec);
  return run;
}

// The cold sync as it is, and again with every execution-log folder moved
// aside (each session document then finds no folder to index): the
// difference is what the log scans cost the sync. The scans are also timed
// alone on one thread.
void BM_KiroColdSync(benchmark::State& state) {
  base::SetLogOutputDiscard();
  const KiroRoot& kiro = GeneratedKiroRoot();
  SyncRun with, without;
  double index_s = 0, sessions_json_s = 0;
  for (auto _ : state) {
    with = ColdSync(kiro.root, TempRoot() + "/kiro-with.db");
    state.PauseTiming();
    std::vector<fs::path> moved;
    for (const auto& e : fs::directory_iterator(kiro.root)) {
      const fs::path logs = e.path() / "414d1636299d2b9e4ce7e17fb11f63e9";
      if (!fs::is_directory(logs)) continue;
      fs::rename(logs, e.path() / ".logs-aside");
      moved.push_back(e.path());
    }
    without = ColdSync(kiro.root, TempRoot() + "/kiro-without.db");
    for (const fs::path& p : moved) fs::rename(p / ".logs-aside", p / "414d1636299d2b9e4ce7e17fb11f63e9");

    auto start = std::chrono::steady_clock::now();
    size_t indexed = 0;
    for (const std::string& doc : kiro.documents) {
      auto index = parser::kiroIDEBuildExecIndex(parser::kiroIDEExecLogDir(doc));
      indexed += index ? index->size() : 0;
    }
    index_s = Seconds(start);
    benchmark::DoNotOptimize(indexed);
    start = std::chrono::steady_clock::now();
    size_t found = 0;
    for (const std::string& chat : kiro.chats)
      found += parser::kiroIDEProjectAndCwdFromPath(chat).cwd.empty() ? 0 : 1;
    sessions_json_s = Seconds(start);
    if (found != kiro.chats.size()) state.SkipWithError("chat files without their workspace");
    state.ResumeTiming();
  }
  if (with.failed != 0 || without.failed != 0) state.SkipWithError("failed sessions");
  state.counters["sessions"] = static_cast<double>(with.synced);
  state.counters["sync_s"] = with.seconds;
  state.counters["sync_without_logs_s"] = without.seconds;
  state.counters["log_scan_share"] = with.seconds > 0 ? 1 - without.seconds / with.seconds : 0;
  state.counters["serial_log_index_s"] = index_s;
  state.counters["serial_sessions_json_s"] = sessions_json_s;
}
BENCHMARK(BM_KiroColdSync)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
