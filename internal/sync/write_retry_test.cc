// Writes that failed on a full disk are tried again until they land, without
// waiting for the file's next change.
#include "internal/sync/write_retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/db/bulk_load.h"
#include "internal/db/db.h"
#include "internal/db/sql/pool.h"
#include "internal/sync/engine.h"
#include "internal/sync/ops_test_util.h"
#include "internal/testutil/faults/fault_vfs.h"

namespace tarnwick::sync {
namespace {

using opstest::ClaudeLines;
using opstest::QueryInt;
using opstest::Rows;
using opstest::TempDir;
using Vfs = testutil::FaultVfs::Op;

bool SaysDiskFull(const SyncStats& stats) {
  for (const std::string& w : stats.warnings) {
    if (w.rfind("disk full: ", 0) == 0) return true;
  }
  return false;
}

// The retry loop of a server over `engine`, on a thread of its own, with
// each retry's outcome kept for the test to wait on.
class RetryLoop {
 public:
  explicit RetryLoop(Engine& engine) {
    WriteRetryOptions options;
    options.first = std::chrono::milliseconds(5);
    options.longest = std::chrono::milliseconds(40);
    options.after_retry = [this](const SyncStats& stats) {
      std::lock_guard lock(mu_);
      outcomes_.push_back(stats);
      cv_.notify_all();
    };
    thread_ = std::thread([this, &engine, options, ctx = ctx_.ctx] { RunWriteRetries(ctx, engine, options); });
  }
  ~RetryLoop() {
    ctx_.cancel();
    thread_.join();
  }

  // Waits for a retry after the `seen` first whose outcome passes `want`,
  // and returns it; fails the test if none comes in a long while (the loop
  // stopped retrying).
  SyncStats WaitFor(const std::function<bool(const SyncStats&)>& want) {
    std::unique_lock lock(mu_);
    size_t next = 0;
    for (;;) {
      for (; next < outcomes_.size(); ++next) {
        if (want(outcomes_[next])) return outcomes_[next];
      }
      if (!cv_.wait_for(lock, std::chrono::minutes(2), [&] { return outcomes_.size() > next; })) {
        ADD_FAILURE() << "no retry gave the outcome waited for; " << outcomes_.size() << " retries";
        return SyncStats{};
      }
    }
  }

 private:
  base::WithCancelResult ctx_ = base::WithCancel(base::Context::Background());
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SyncStats> outcomes_;  // guarded by mu_
  std::thread thread_;
};

// Lines written while the disk is full (a new session, or lines appended to
// a stored one; synced by the watcher's sync of the changed file, or by a
// full sync) are refused and say so; the file does not change again.
// Retries go on failing while the disk is full; once there is room one
// writes every line, and nothing waits any more.
TEST(WriteRetryTest, AWriteThatFailedOnAFullDiskLandsOnceThereIsRoom) {
  testutil::FaultVfs& vfs = testutil::FaultVfs::Install();
  struct Case {
    const char* name;
    bool changed_path;  // the watcher's sync of the file, else a full sync
    bool append;        // lines appended to the stored session, else a new one
    int64_t sessions;   // stored once the lines have landed
  } cases[] = {
      {"a new session, the watcher's sync of the file", true, false, 2},
      {"a new session, a full sync", false, false, 2},
      {"an append, the watcher's sync of the file", true, true, 1},
      {"an append, a full sync", false, true, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir tmp;
    const std::string root = tmp.path() + "/claude";
    tmp.Write("claude/proj/sess-a.jsonl", ClaudeLines(0, 4));
    std::unique_ptr<db::DB> d = opstest::OpenDB(tmp.path() + "/sessions.db");
    ASSERT_NE(d, nullptr);
    auto engine = NewEngine(d.get(), AgentDirs{{"claude", {root}}}, "local", {});
    ASSERT_EQ(engine->SyncAll(base::Context::Background(), nullptr).synced, 1);
    ASSERT_FALSE(engine->HasFailedWrites());

    // Six lines, larger than any room left in the index's files.
    const std::string big = std::string(400000, 'w') + " added";
    const std::string added = tc.append
                                  ? tmp.Write("claude/proj/sess-a.jsonl", ClaudeLines(4, 10, big), true)
                                  : tmp.Write("claude/proj/sess-b.jsonl", ClaudeLines(0, 6, big));
    vfs.FailOn(Vfs::kGrow, "");
    if (tc.changed_path) {
      engine->SyncPaths({added});
    } else {
      (void)engine->SyncAll(base::Context::Background(), nullptr);
    }
    const SyncStats refused = engine->LastSyncStats();
    EXPECT_EQ(refused.failed, 1);
    EXPECT_TRUE(db::sql::IsDiskFull(refused.index_error)) << refused.index_error.message();
    EXPECT_TRUE(SaysDiskFull(refused)) << ::testing::PrintToString(refused.warnings);
    EXPECT_EQ(QueryInt(*d, "SELECT COUNT(*) FROM sessions"), 1);
    EXPECT_EQ(QueryInt(*d, "SELECT COUNT(*) FROM messages"), 4);
    ASSERT_TRUE(engine->HasFailedWrites());

    RetryLoop loop(*engine);
    const SyncStats still = loop.WaitFor([](const SyncStats& s) { return s.failed > 0; });
    EXPECT_TRUE(SaysDiskFull(still)) << ::testing::PrintToString(still.warnings);
    EXPECT_TRUE(engine->HasFailedWrites());
    EXPECT_EQ(QueryInt(*d, "SELECT COUNT(*) FROM messages"), 4);

    vfs.Clear();
    const SyncStats landed = loop.WaitFor([](const SyncStats& s) { return s.synced > 0; });
    EXPECT_EQ(landed.synced, 1);
    EXPECT_EQ(landed.failed, 0);
    EXPECT_TRUE(landed.warnings.empty()) << ::testing::PrintToString(landed.warnings);
    EXPECT_FALSE(engine->HasFailedWrites());
    EXPECT_FALSE(SaysDiskFull(engine->LastSyncStats()));
    EXPECT_EQ(QueryInt(*d, "SELECT COUNT(*) FROM sessions"), tc.sessions);
    // The six lines written, each holding its word, beside the four before.
    EXPECT_EQ(QueryInt(*d, "SELECT COUNT(*) FROM messages WHERE content LIKE '%added%'"), 6);
    EXPECT_EQ(QueryInt(*d, "SELECT COUNT(*) FROM messages"), 10);
    EXPECT_EQ(Rows(*d, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }
}

// A first sync that fills the disk leaves an index the server reads (what
// the load had committed, whole) and a status that says the disk is full;
// the retries go on from there once there is room, with no sync asked for,
// and end with the index a sync with room from the start gives.
TEST(WriteRetryTest, AFirstSyncThatFilledTheDiskCarriesOnOnceThereIsRoom) {
  testutil::FaultVfs& vfs = testutil::FaultVfs::Install();
  TempDir fixture;
  for (int i = 0; i < 150; ++i)
    fixture.Write("claude/proj/p" + std::to_string(i) + ".jsonl", ClaudeLines(0, 6, "hello"));
  const AgentDirs dirs{{"claude", {fixture.path() + "/claude"}}};
  TempDir want_dir, full_dir;
  std::unique_ptr<db::DB> want_db = opstest::OpenDB(want_dir.path() + "/sessions.db");
  ASSERT_NE(want_db, nullptr);
  ASSERT_EQ(NewEngine(want_db.get(), dirs, "local", {})->SyncAll(base::Context::Background(), nullptr).failed, 0);
  const std::vector<std::string> want = opstest::IndexRows(*want_db);
  want_db.reset();

  std::unique_ptr<db::DB> d = opstest::OpenDB(full_dir.path() + "/sessions.db");
  ASSERT_NE(d, nullptr);
  auto engine = NewEngine(d.get(), dirs, "local", {});
  bool filled = false;
  const SyncStats first = engine->SyncAll(base::Context::Background(), [&](Progress) {
    // The disk fills once the load has written its first batch: the index,
    // its journals and its log cannot grow. The shared-memory index, which
    // the file's return to WAL mode after the failed load maps anew, can:
    // on a real disk that room is there again once the failed load's
    // rollback journal is gone.
    if (!filled && db::BulkLoading(*d)) {
      for (const char* file : {".db", "-journal", "-wal"}) vfs.FailOn(Vfs::kGrow, file);
      filled = true;
    }
  });
  ASSERT_TRUE(filled);
  EXPECT_GT(first.failed, 0);
  EXPECT_TRUE(SaysDiskFull(engine->LastSyncStats())) << ::testing::PrintToString(first.warnings);
  ASSERT_TRUE(db::BulkLoadIncomplete(*d));
  ASSERT_TRUE(engine->HasFailedWrites());
  // What was committed is there, whole, and read.
  EXPECT_EQ(Rows(*d, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  const int64_t committed = QueryInt(*d, "SELECT COUNT(*) FROM sessions");
  EXPECT_GT(committed, 0);
  EXPECT_LT(committed, 150);
  auto page = d->ListSessions(base::Context::Background(), db::SessionFilter{});
  ASSERT_TRUE(page.ok()) << page.status().message();
  auto stats = d->GetStats(base::Context::Background(), false, false);
  ASSERT_TRUE(stats.ok()) << stats.status().message();
  EXPECT_EQ(stats->session_count, committed);

  RetryLoop loop(*engine);
  const SyncStats still = loop.WaitFor([](const SyncStats& s) { return s.failed > 0; });
  EXPECT_TRUE(SaysDiskFull(still)) << ::testing::PrintToString(still.warnings);
  EXPECT_TRUE(db::BulkLoadIncomplete(*d));

  vfs.Clear();
  const SyncStats carried = loop.WaitFor([](const SyncStats& s) { return s.failed == 0; });
  EXPECT_TRUE(carried.index_error.ok()) << carried.index_error.message();
  EXPECT_TRUE(carried.warnings.empty()) << ::testing::PrintToString(carried.warnings);
  EXPECT_FALSE(db::BulkLoadIncomplete(*d));
  EXPECT_FALSE(engine->HasFailedWrites());
  EXPECT_EQ(Rows(*d, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(opstest::IndexRows(*d), want);
  EXPECT_TRUE(d->StarSession(Rows(*d, "SELECT id FROM sessions ORDER BY id LIMIT 1")[0]).ok());
}

}  // namespace
}  // namespace tarnwick::sync
