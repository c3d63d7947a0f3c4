// A complete index on a disk that has no byte (or no inode) left when the
// program starts: the server opens it for reading and answers from it, says
// the disk is full, `projects` lists, and once there is room the server's
// retries write the index again, with what changed meanwhile, by
// themselves. A `tarnwick sync` that has room meanwhile writes the index
// beside the server, which goes on answering and shows what it wrote.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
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
#include "cmd/tarnwick/test_programs.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/db/sql/pool.h"
#include "internal/db/sql/sqlite.h"
#include "internal/server/http/recorder.h"
#include "internal/server/server.h"
#include "internal/server/sessions/engine_sync_service.h"
#include "internal/sync/engine.h"
#include "internal/sync/write_retry.h"
#include "internal/testutil/faults/fault_env.h"
#include "internal/testutil/faults/fault_vfs.h"
#include "internal/testutil/faults/full_disk.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::cmd {
namespace {

using testing::RunResult;
using testing::TempHome;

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

// Where the program itself finds Claude Code's records under HOME, and the
// folder of the project the sessions below belong to.
constexpr char kClaudeDir[] = ".claude/projects";
constexpr char kProjectDir[] = ".claude/projects/-Users-sam-code-atlas/";

// A test's home on a disk that fills: the fault layers (no rule yet), the
// log kept quiet, HOME and the data directory pointed at a fresh home that
// holds one Claude Code session, "sess-a" of project atlas saying "harbor",
// and the config of that data directory.
struct FullDiskHome {
  FullDiskHome() : data(home.DataDir()), env(home.path(), data), claude(home.File(kClaudeDir)) {
    home.Write(std::string(kProjectDir) + "sess-a.jsonl", SessionLines("atlas", "harbor"));
    cfg.data_dir = data;
    cfg.db_path = data + "/sessions.db";
  }

  // Makes the index of the home's sessions, while the disk has room.
  void Index() {
    std::ostringstream err;
    std::unique_ptr<db::DB> db = mustOpenDB(cfg, err);
    ASSERT_EQ(
        sync::NewEngine(db.get(), dirs(), "local", {})->SyncAll(base::Context::Background(), nullptr).synced,
        1);
    ASSERT_TRUE(db->Close().ok());
  }

  sync::AgentDirs dirs() const { return {{"claude", {claude}}}; }

  struct QuietLog {
    QuietLog() { base::SetLogOutputDiscard(); }
    ~QuietLog() { base::SetLogOutputStderr(); }
  } quiet;
  testutil::ScopedFaultVfs vfs;
  testutil::FaultEnv files;
  TempHome home;
  const std::string data;
  ScopedDataDir env;
  const std::string claude;
  config::Config cfg;
};

// The server's start on a full disk, its answers, and its retries once
// there is room.
void ServerReadsSaysDiskFullAndCompletesTheIndex(testutil::NoRoom how) {
  FullDiskHome h;
  ASSERT_NO_FATAL_FAILURE(h.Index());
  const config::Config& cfg = h.cfg;

  // No room from the start.
  testutil::Fill(*h.vfs, h.files, how);
  // `projects` lists from the full disk. (Before the server's handle opens:
  // within one process, a handle that writes would share the read-only
  // mapping of the log's index that the server's handle makes. `projects`
  // makes its own files through the system's layer, which a test cannot
  // fill.)
  if (how != testutil::NoRoom::kNoInode) {
    std::ostringstream out, projects_err;
    EXPECT_EQ(RunProjects({"-json"}, out, projects_err), 0) << projects_err.str();
    EXPECT_EQ(out.str(), "[\n  {\n    \"name\": \"atlas\",\n    \"session_count\": 1\n  }\n]\n");
  }
  std::ostringstream err;
  std::unique_ptr<db::DB> db = mustOpenDB(cfg, err, h.files);
  ASSERT_TRUE(db->ReadingOnly());
  EXPECT_EQ(
      err.str().rfind(
          "warning: disk full: the index is open for reading only until there is room to write it (", 0),
      0u)
      << err.str();
  if (how == testutil::NoRoom::kNoInode) {
    EXPECT_NE(err.str().find("(no room for new files on the disk: "), std::string::npos) << err.str();
  }

  std::unique_ptr<sync::Engine> engine = sync::NewEngine(db.get(), h.dirs(), "local", {});
  const sync::SyncStats first = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_TRUE(db::sql::IsDiskFull(first.index_error)) << first.index_error.message();
  EXPECT_TRUE(SaysDiskFull(first)) << ::testing::PrintToString(first.warnings);
  EXPECT_TRUE(engine->HasFailedWrites());

  server::Options opts;
  opts.data_dir = h.data;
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

  // A session that arrives meanwhile waits with the rest.
  const std::string added =
      h.home.Write(std::string(kProjectDir) + "sess-b.jsonl", SessionLines("atlas", "beacon"));
  engine->SyncPaths({added});
  EXPECT_TRUE(SaysDiskFull(engine->LastSyncStats()))
      << ::testing::PrintToString(engine->LastSyncStats().warnings);

  auto loop = std::make_unique<RetryLoop>(*engine);
  const sync::SyncStats still = loop->WaitFor([](const sync::SyncStats& s) { return s.failed > 0; });
  EXPECT_TRUE(SaysDiskFull(still)) << ::testing::PrintToString(still.warnings);
  EXPECT_TRUE(db->ReadingOnly());

  // Room again: a retry opens the index for writing and writes what waits.
  h.vfs->Clear();
  h.files.Clear();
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

TEST(FullDiskStartTest, ServerReadsSaysDiskFullAndCompletesTheIndexOnceThereIsRoom) {
  for (const testutil::NoRoom how :
       {testutil::NoRoom::kNoByte, testutil::NoRoom::kNoByteNorFile, testutil::NoRoom::kNoInode}) {
    SCOPED_TRACE(testutil::NoRoomName(how));
    ServerReadsSaysDiskFullAndCompletesTheIndex(how);
  }
}

// The server opens the index on a full disk, for reading only; a `tarnwick
// sync` of another process that has room writes new sessions into it
// meanwhile, committing and copying its log back many times. Every answer of
// the server meanwhile is a page of the index as some commit left it (never
// "database disk image is malformed"; at worst 503, the index being read
// again), and once the sync is done the server shows every session it wrote.
void ServerFollowsASyncBesideIt(testutil::NoRoom how) {
  FullDiskHome h;
  ASSERT_NO_FATAL_FAILURE(h.Index());

  testutil::Fill(*h.vfs, h.files, how);
  std::ostringstream err;
  std::unique_ptr<db::DB> db = mustOpenDB(h.cfg, err, h.files);
  ASSERT_TRUE(db->ReadingOnly());
  server::Options opts;
  opts.data_dir = h.data;
  std::unique_ptr<server::Server> srv = server::Server::New(opts, db.get());
  EXPECT_EQ(SessionIDs(*srv), std::vector<std::string>{"sess-a"});

  constexpr int kAdded = 150;
  std::vector<std::string> want = {"sess-a"};
  for (int i = 0; i < kAdded; ++i) {
    const std::string id = fmt::format("written-by-a-second-process-beside-the-server-{:03}", i);
    h.home.Write(std::string(kProjectDir) + id + ".jsonl", SessionLines("atlas", "beacon"));
    want.push_back(id);
  }
  std::sort(want.begin(), want.end());

  // The other process sees a disk with room: the fault layers are this
  // process's alone.
  std::atomic<bool> done{false};
  RunResult synced;
  std::thread other([&] {
    synced = testing::RunBinary(testing::TarnwickBinary(), {"sync"}, h.home.path());
    done.store(true);
  });
  std::map<int, int> statuses;
  const char* const targets[] = {"/api/v1/sessions?include_one_shot=true", "/api/v1/search?q=beacon",
                                 "/api/v1/stats?include_one_shot=true"};
  while (!done.load()) {
    for (const char* target : targets) {
      Reply r = Call(*srv, "GET", target);
      ++statuses[r.status];
      if (r.status != 200) {
        EXPECT_EQ(r.status, 503) << target << ": " << r.json.dump();
        EXPECT_EQ(r.json.dump().find("malformed"), std::string::npos) << target << ": " << r.json.dump();
      }
    }
  }
  other.join();
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  EXPECT_GT(statuses[200], 0);
  // SQLite's own locks keep the other process's changes out of a read, where
  // the log files are there to take them in.
  if (how == testutil::NoRoom::kNoByte) {
    EXPECT_EQ(statuses[503], 0);
  }

  EXPECT_EQ(SessionIDs(*srv), want);
  Reply search = Call(*srv, "GET", "/api/v1/search?q=beacon&limit=500");
  ASSERT_EQ(search.status, 200) << search.json.dump();
  EXPECT_EQ(search.json["results"].size(), static_cast<size_t>(kAdded)) << search.json.dump();
  Reply stats = Call(*srv, "GET", "/api/v1/stats?include_one_shot=true");
  ASSERT_EQ(stats.status, 200) << stats.json.dump();
  EXPECT_EQ(stats.json["session_count"], kAdded + 1) << stats.json.dump();
  // Still reading only: its own writes wait for room.
  EXPECT_TRUE(db->ReadingOnly());
  EXPECT_EQ(Call(*srv, "PUT", "/api/v1/sessions/sess-a/star").status, 507);
  srv.reset();
  ASSERT_TRUE(db->Close().ok());
}

TEST(FullDiskStartTest, ServerFollowsASyncOfAnotherProcessThatHasRoom) {
  for (const testutil::NoRoom how :
       {testutil::NoRoom::kNoByte, testutil::NoRoom::kNoByteNorFile, testutil::NoRoom::kNoInode}) {
    SCOPED_TRACE(testutil::NoRoomName(how));
    ServerFollowsASyncBesideIt(how);
  }
}

// A read of the server that meets the index changed under it (a page that
// another process rewrote between the handle's look at the file and the
// read) answers 503 saying so, not 500 calling the file malformed; the next
// request reads the file afresh and answers from it.
TEST(FullDiskStartTest, AReadThatMeetsTheIndexChangedUnderItAnswers503) {
  FullDiskHome h;
  ASSERT_NO_FATAL_FAILURE(h.Index());
  const config::Config& cfg = h.cfg;
  int64_t root = 0, page_size = 0;
  {
    // The first page of the sessions table, which a list reads.
    auto db = db::DB::Open(cfg.db_path, {.hold_index_lock = false});
    ASSERT_TRUE(db.ok()) << db.status().message();
    auto lease = (*db)->Reader()->Acquire();
    ASSERT_TRUE(lease.ok()) << lease.status().message();
    auto first = lease->conn().QueryInt("SELECT rootpage FROM sqlite_master WHERE name = 'sessions'");
    auto size = lease->conn().QueryInt("PRAGMA page_size");
    ASSERT_TRUE(first.ok() && size.ok());
    root = first->value_or(0);
    page_size = size->value_or(0);
  }
  ASSERT_GT(root, 1);

  // No file can be made or grow: SQLite reads the file without its locks.
  testutil::Fill(*h.vfs, h.files, testutil::NoRoom::kNoByteNorFile);
  std::ostringstream err;
  std::unique_ptr<db::DB> db = mustOpenDB(cfg, err, h.files);
  ASSERT_TRUE(db->ReadingOnly());
  server::Options opts;
  opts.data_dir = h.data;
  std::unique_ptr<server::Server> srv = server::Server::New(opts, db.get());

  const std::string whole = testutil::ReadFile(cfg.db_path);
  const int64_t offset = (root - 1) * page_size;
  testutil::OverwriteKeepingTimes(cfg.db_path, offset, std::string(static_cast<size_t>(page_size), '\0'));
  Reply changed = Call(*srv, "GET", "/api/v1/sessions?include_one_shot=true");
  EXPECT_EQ(changed.status, 503) << changed.json.dump();
  EXPECT_EQ(changed.json["error"],
            "the index changed while it was read (another process writes it); it is read again: try again");
  testutil::OverwriteKeepingTimes(cfg.db_path, offset,
                                  whole.substr(static_cast<size_t>(offset), static_cast<size_t>(page_size)));
  EXPECT_EQ(SessionIDs(*srv), std::vector<std::string>{"sess-a"});
  srv.reset();
  ASSERT_TRUE(db->Close().ok());
}

}  // namespace
}  // namespace tarnwick::cmd
