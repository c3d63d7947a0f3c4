// A complete index on a disk that has no byte left when the program starts:
// the server opens it for reading and answers from it, says the disk is
// full, `projects` lists, and once there is room the server's retries write
// the index again, with what changed meanwhile, by themselves.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tarnwick/oneshot_test_util.h"
#include "cmd/tarnwick/projects_cmd.h"
#include "cmd/tarnwick/serve.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/db/sql/sqlite.h"
#include "internal/server/http/recorder.h"
#include "internal/server/server.h"
#include "internal/server/sessions/engine_sync_service.h"
#include "internal/sync/engine.h"
#include "internal/sync/write_retry.h"
#include "internal/testutil/faults/fault_vfs.h"

namespace tarnwick::cmd {
namespace {

using testing::TempHome;
using Vfs = testutil::FaultVfs::Op;

// A Claude Code session of one prompt and one reply, run in /Users/sam/code/<project>.
std::string SessionLines(const std::string& project, const std::string& word) {
  return R"({"type":"user","uuid":"u0","parentUuid":null,"sessionId":"s","cwd":"/Users/sam/code/)" + project +
         R"(","timestamp":"2026-01-05T10:00:00Z","message":{"role":"user","content":")" + word +
         R"( prompt"}})"
         "\n"
         R"({"type":"assistant","uuid":"u1","parentUuid":"u0","sessionId":"s","timestamp":"2026-01-05T10:00:05Z","message":{"role":"assistant","model":"claude-test","stop_reason":"end_turn","content":[{"type":"text","text":")" +
         word +
         R"( reply"}]}})"
         "\n";
}

// HOME and the data directory point at the test's for the scope's life.
class ScopedDataDir {
 public:
  ScopedDataDir(const std::string& home, const std::string& data) {
    if (const char* old = std::getenv("HOME")) home_ = old;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TARNWICK_DATA_DIR", data.c_str(), 1);
  }
  ~ScopedDataDir() {
    ::unsetenv("TARNWICK_DATA_DIR");
    ::setenv("HOME", home_.c_str(), 1);
  }

 private:
  std::string home_;
};

// The server's retry loop, with each retry's outcome kept to wait on.
class RetryLoop {
 public:
  explicit RetryLoop(sync::Engine& engine) {
    sync::WriteRetryOptions options;
    options.first = std::chrono::milliseconds(5);
    options.longest = std::chrono::milliseconds(40);
    options.after_retry = [this](const sync::SyncStats& stats) {
      std::lock_guard lock(mu_);
      outcomes_.push_back(stats);
      cv_.notify_all();
    };
    thread_ = std::thread(
        [this, &engine, options, ctx = ctx_.ctx] { sync::RunWriteRetries(ctx, engine, options); });
  }
  ~RetryLoop() {
    ctx_.cancel();
    thread_.join();
  }

  // Waits for the first retry whose outcome passes `want`; fails the test
  // when none comes in a long while (the loop stopped retrying).
  template <typename F>
  sync::SyncStats WaitFor(F want) {
    std::unique_lock lock(mu_);
    for (size_t next = 0;; ++next) {
      if (!cv_.wait_for(lock, std::chrono::minutes(2), [&] { return outcomes_.size() > next; })) {
        ADD_FAILURE() << "no retry gave the outcome waited for; " << outcomes_.size() << " retries";
        return sync::SyncStats{};
      }
      if (want(outcomes_[next])) return outcomes_[next];
    }
  }

 private:
  base::WithCancelResult ctx_ = base::WithCancel(base::Context::Background());
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<sync::SyncStats> outcomes_;  // guarded by mu_
  std::thread thread_;
};

struct Reply {
  int status = 0;
  nlohmann::json json;
};

Reply Call(server::Server& srv, const std::string& method, const std::string& target) {
  server::Headers headers;
  headers.Set("Host", "127.0.0.1:3815");
  if (method != "GET") headers.Set("Origin", "http://127.0.0.1:3815");
  auto req = server::Request::New(method, target, std::move(headers));
  EXPECT_TRUE(req.ok());
  server::ResponseRecorder rec;
  srv.Handler()(rec, *req);
  return Reply{rec.status(), nlohmann::json::parse(rec.body(), nullptr, /*allow_exceptions=*/false)};
}

std::vector<std::string> SessionIDs(server::Server& srv) {
  Reply r = Call(srv, "GET", "/api/v1/sessions?include_one_shot=true");
  EXPECT_EQ(r.status, 200);
  std::vector<std::string> ids;
  if (r.json.contains("sessions")) {
    for (const auto& s : r.json["sessions"]) ids.push_back(s["id"].get<std::string>());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool SaysDiskFull(const sync::SyncStats& stats) {
  for (const std::string& w : stats.warnings) {
    if (w.rfind("disk full: ", 0) == 0) return true;
  }
  return false;
}

TEST(FullDiskStartTest, ServerReadsSaysDiskFullAndCompletesTheIndexOnceThereIsRoom) {
  testutil::ScopedFaultVfs vfs;
  struct QuietLog {
    QuietLog() { base::SetLogOutputDiscard(); }
    ~QuietLog() { base::SetLogOutputStderr(); }
  } quiet;
  TempHome home;
  const std::string data = home.DataDir();
  ScopedDataDir env(home.path(), data);
  const std::string claude = home.File("claude");
  home.Write("claude/-work-atlas/sess-a.jsonl", SessionLines("atlas", "harbor"));
  config::Config cfg;
  cfg.data_dir = data;
  cfg.db_path = data + "/sessions.db";
  const sync::AgentDirs dirs{{"claude", {claude}}};
  {
    std::ostringstream err;
    std::unique_ptr<db::DB> db = mustOpenDB(cfg, err);
    ASSERT_EQ(
        sync::NewEngine(db.get(), dirs, "local", {})->SyncAll(base::Context::Background(), nullptr).synced,
        1);
    ASSERT_TRUE(db->Close().ok());
  }

  // No byte left: no file can be made or grow, from the start.
  vfs->FailOn(Vfs::kCreate, "");
  vfs->FailOn(Vfs::kGrow, "");
  std::ostringstream err;
  std::unique_ptr<db::DB> db = mustOpenDB(cfg, err);
  ASSERT_TRUE(db->ReadingOnly());
  EXPECT_EQ(
      err.str().rfind(
          "warning: disk full: the index is open for reading only until there is room to write it (", 0),
      0u)
      << err.str();

  std::unique_ptr<sync::Engine> engine = sync::NewEngine(db.get(), dirs, "local", {});
  const sync::SyncStats first = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_TRUE(db::sql::IsDiskFull(first.index_error)) << first.index_error.message();
  EXPECT_TRUE(SaysDiskFull(first)) << ::testing::PrintToString(first.warnings);
  EXPECT_TRUE(engine->HasFailedWrites());

  server::Options opts;
  opts.data_dir = data;
  std::unique_ptr<server::Server> srv = server::Server::New(opts, db.get());
  srv->SetSyncService(server::NewEngineSyncService(engine.get()));
  // Reads answer from the index; its status says the disk is full; a change
  // is refused as every write on a full disk is.
  EXPECT_EQ(SessionIDs(*srv), std::vector<std::string>{"sess-a"});
  Reply search = Call(*srv, "GET", "/api/v1/search?q=harbor");
  EXPECT_EQ(search.status, 200);
  EXPECT_EQ(search.json["results"].size(), 1u) << search.json.dump();
  Reply status = Call(*srv, "GET", "/api/v1/sync/status");
  ASSERT_EQ(status.status, 200);
  ASSERT_EQ(status.json["stats"]["warnings"].size(), 1u) << status.json.dump();
  EXPECT_EQ(status.json["stats"]["warnings"][0].get<std::string>().rfind(
                "disk full: the index could not be written: ", 0),
            0u)
      << status.json.dump();
  Reply star = Call(*srv, "PUT", "/api/v1/sessions/sess-a/star");
  EXPECT_EQ(star.status, 507);
  EXPECT_EQ(star.json["error"], "disk full: the change could not be saved; free some space and try again");

  // `projects` lists from the same full disk.
  {
    std::ostringstream out, projects_err;
    EXPECT_EQ(RunProjects({"-json"}, out, projects_err), 0) << projects_err.str();
    EXPECT_EQ(out.str(), "[\n  {\n    \"name\": \"atlas\",\n    \"session_count\": 1\n  }\n]\n");
  }

  // A session that arrives meanwhile waits with the rest.
  const std::string added = home.Write("claude/-work-atlas/sess-b.jsonl", SessionLines("atlas", "beacon"));
  engine->SyncPaths({added});
  EXPECT_TRUE(SaysDiskFull(engine->LastSyncStats()))
      << ::testing::PrintToString(engine->LastSyncStats().warnings);

  auto loop = std::make_unique<RetryLoop>(*engine);
  const sync::SyncStats still = loop->WaitFor([](const sync::SyncStats& s) { return s.failed > 0; });
  EXPECT_TRUE(SaysDiskFull(still)) << ::testing::PrintToString(still.warnings);
  EXPECT_TRUE(db->ReadingOnly());

  // Room again: a retry opens the index for writing and writes what waits.
  vfs->Clear();
  const sync::SyncStats landed = loop->WaitFor([](const sync::SyncStats& s) { return s.synced > 0; });
  EXPECT_EQ(landed.synced, 1);
  EXPECT_EQ(landed.failed, 0);
  EXPECT_TRUE(landed.warnings.empty()) << ::testing::PrintToString(landed.warnings);
  EXPECT_FALSE(db->ReadingOnly());
  EXPECT_FALSE(engine->HasFailedWrites());
  EXPECT_EQ(SessionIDs(*srv), (std::vector<std::string>{"sess-a", "sess-b"}));
  status = Call(*srv, "GET", "/api/v1/sync/status");
  EXPECT_FALSE(status.json["stats"].contains("warnings")) << status.json.dump();
  EXPECT_EQ(Call(*srv, "PUT", "/api/v1/sessions/sess-a/star").status, 204);
  loop.reset();
  srv.reset();
  engine.reset();
  ASSERT_TRUE(db->Close().ok());
}

}  // namespace
}  // namespace tarnwick::cmd
