#include "internal/db/sql/checkpointer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/db/db_testing.h"
#include "internal/db/sql/pool.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;
using testing::QueryInt;
using testing::TempDir;

constexpr int kPage = 16384;  // the page size of a new index file
constexpr int kSoft = 16;
constexpr int kHard = 64;  // frames

CheckpointLimits SmallLimits(int soft_frames = kSoft) {
  return CheckpointLimits{.soft_frames = soft_frames, .hard_bytes = int64_t{kHard} * kPage};
}

constexpr std::string_view kTable = "CREATE TABLE IF NOT EXISTS ckpt_rows (id INTEGER PRIMARY KEY, body TEXT)";

// Size of the -wal file beside `db_path`; 0 when there is none.
int64_t WalBytes(const std::string& db_path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(db_path + "-wal", ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

// The size of a log holding `frames` frames of kPage-byte pages.
int64_t WalBytesFor(int frames) { return 32 + int64_t{frames} * (kPage + 24); }

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Each commit adds a few pages: four rows of nearly a page each.
base::Status InsertRows(sql::Conn& conn, int commit) {
  TW_ASSIGN_OR_RETURN(sql::Stmt stmt, conn.Prepare("INSERT INTO ckpt_rows (body) VALUES (?)"));
  for (int i = 0; i < 4; ++i) {
    std::string body(kPage - 1096, static_cast<char>('a' + (commit + i) % 26));
    TW_RETURN_IF_ERROR(stmt.BindAll({body}));
    TW_RETURN_IF_ERROR(stmt.Exec());
  }
  return base::Status::OK();
}

// Tracks the log across commits: the most frames it held, the most one
// transaction added, and the largest the file grew from its size at the
// start (opening the index writes its schema before a test sets limits).
struct WalWatch {
  explicit WalWatch(const std::string& db_path) : path(db_path), start_bytes(WalBytes(db_path)) {}

  void Note(int frames) {
    max_bytes = std::max(max_bytes, WalBytes(path));
    max_frames = std::max(max_frames, frames);
    // A log that restarted holds only the last transaction's frames.
    max_txn_frames = std::max(max_txn_frames, frames > prev_frames ? frames - prev_frames : frames);
    prev_frames = frames;
  }

  // The log never held more than `limit` frames plus two transactions':
  // the one that crossed the limit, and at most one more written while a
  // checkpoint that started before it was still running.
  void ExpectBounded(int limit) const {
    EXPECT_LE(max_frames, limit + 2 * max_txn_frames);
    EXPECT_LE(max_bytes, std::max(start_bytes, WalBytesFor(limit + 2 * max_txn_frames)))
        << "txn frames " << max_txn_frames;
  }

  std::string path;
  int64_t start_bytes;
  int64_t max_bytes = 0;
  int max_frames = 0;
  int max_txn_frames = 0;
  int prev_frames = 0;
};

TEST(CheckpointerTest, WriterConnectionKeepsItsLogBoundedWhateverTheCheckpointerDoes) {
  struct Case {
    const char* name;
    bool reachable;  // the checkpointer's connection can open the file
    bool stop;       // stopped before the writes
    bool want_background;
  };
  const Case cases[] = {
      {"running", true, false, true},
      {"connection cannot open", false, false, false},
      {"stopped", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("sessions.db");
    // A directory is no database file.
    auto ckpt = Checkpointer::Start(c.reachable ? path : dir.path(), SmallLimits());
    if (c.stop) ckpt->Stop();
    auto conn = sql::Conn::Open(path, sql::ConnOptions{.writer = true, .wal_hook = Checkpointer::Hook(ckpt)});
    ASSERT_TRUE(conn.ok()) << conn.status().message();
    ASSERT_TRUE(conn->Exec(kTable).ok());
    ASSERT_EQ(QueryInt(*conn, "PRAGMA page_size"), kPage);

    constexpr int kCommits = 300;
    WalWatch watch(path);
    for (int i = 0; i < kCommits; ++i) {
      auto tx = sql::Tx::Begin(*conn);
      ASSERT_TRUE(tx.ok());
      ASSERT_TRUE(InsertRows(tx->conn(), i).ok());
      ASSERT_TRUE(tx->Commit().ok());
      watch.Note(ckpt->stats().last_frames);
    }
    EXPECT_EQ(QueryInt(*conn, "SELECT COUNT(*) FROM ckpt_rows"), kCommits * 4);

    Checkpointer::Stats st = ckpt->stats();
    // The 1200 near-page rows are far more than the limits let the log hold.
    // Until the thread has found it cannot connect, commits wait for it at the
    // hard limit; a stopped one leaves the writer to checkpoint from the soft one.
    watch.ExpectBounded(c.stop ? kSoft : kHard);
    if (c.want_background) {
      EXPECT_GT(st.runs, 0);
      EXPECT_EQ(st.fallback_runs, 0);
    } else {
      EXPECT_GT(st.fallback_runs, 0);
    }
    EXPECT_EQ(st.connection_failed, !c.reachable);
    ckpt->Stop();
    ASSERT_TRUE(conn->Close().ok());
    EXPECT_EQ(WalBytes(path), 0) << "the last connection removes the log";
  }
}

// Disconnect lets go of the file, so that the writer may take it out of WAL
// mode (SQLite refuses while another connection has it open); once the file
// is back in WAL mode, the next signal reconnects and checkpoints again.
TEST(CheckpointerTest, DisconnectLetsTheFileLeaveWalModeAndTheNextRunReconnects) {
  TempDir dir;
  const std::string path = dir.File("sessions.db");
  auto ckpt = Checkpointer::Start(path, SmallLimits());
  auto conn = sql::Conn::Open(path, sql::ConnOptions{.writer = true, .wal_hook = Checkpointer::Hook(ckpt)});
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  ASSERT_TRUE(conn->Exec(kTable).ok());
  auto commits = [&](int from, int n) {
    for (int i = from; i < from + n; ++i) {
      auto tx = sql::Tx::Begin(*conn);
      ASSERT_TRUE(tx.ok());
      ASSERT_TRUE(InsertRows(tx->conn(), i).ok());
      ASSERT_TRUE(tx->Commit().ok());
    }
  };
  auto runs_reach = [&](int64_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ckpt->stats().runs < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ckpt->stats().runs >= n;
  };
  auto mode = [&](std::string_view set) {
    auto stmt = conn->PrepareUncached(fmt::format("PRAGMA journal_mode = {}", set));
    EXPECT_TRUE(stmt.ok());
    auto row = stmt->Step();
    if (!row.ok()) return "failed: " + row.status().message();
    return *row ? std::string(stmt->Text(0)) : std::string();
  };
  ASSERT_NO_FATAL_FAILURE(commits(0, 20));
  ASSERT_TRUE(runs_reach(1));
  EXPECT_NE(mode("DELETE"), "delete") << "the checkpointer's connection holds the file";
  ckpt->Disconnect();
  EXPECT_EQ(mode("DELETE"), "delete");
  ASSERT_NO_FATAL_FAILURE(commits(20, 20));
  EXPECT_EQ(mode("WAL"), "wal");
  const int64_t before = ckpt->stats().runs;
  ASSERT_NO_FATAL_FAILURE(commits(40, 20));
  EXPECT_TRUE(runs_reach(before + 1));
  EXPECT_FALSE(ckpt->stats().connection_failed);
  EXPECT_EQ(QueryInt(*conn, "SELECT COUNT(*) FROM ckpt_rows"), 60 * 4);
  ckpt->Disconnect();  // idle, or never started: returns at once
  ckpt->Stop();
  ckpt->Disconnect();
}

// Once commits stop, the log a burst left is emptied; a reader in a
// transaction makes each try give up at once (its queries go on), and the
// log is emptied after it ends. Later writes grow it again and the next idle
// period empties it again.
TEST(CheckpointerTest, AnIdleLogIsEmptiedWithoutHoldingUpReaders) {
  TempDir dir;
  const std::string path = dir.File("sessions.db");
  CheckpointLimits limits = SmallLimits();
  limits.idle_truncate_after = std::chrono::milliseconds(20);
  auto ckpt = Checkpointer::Start(path, limits);
  auto conn = sql::Conn::Open(path, sql::ConnOptions{.writer = true, .wal_hook = Checkpointer::Hook(ckpt)});
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  ASSERT_TRUE(conn->Exec(kTable).ok());
  auto commits = [&](int from, int n) {
    for (int i = from; i < from + n; ++i) {
      auto tx = sql::Tx::Begin(*conn);
      ASSERT_TRUE(tx.ok());
      ASSERT_TRUE(InsertRows(tx->conn(), i).ok());
      ASSERT_TRUE(tx->Commit().ok());
    }
  };
  auto wait_for = [&](const std::function<bool(const Checkpointer::Stats&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done(ckpt->stats()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done(ckpt->stats());
  };

  // The reader's snapshot, taken before the writes, keeps every try from
  // emptying the log, however long the writes take.
  auto reader = sql::Conn::Open(path, sql::ConnOptions{});
  ASSERT_TRUE(reader.ok()) << reader.status().message();
  ASSERT_TRUE(reader->Exec("BEGIN").ok());
  ASSERT_EQ(QueryInt(*reader, "SELECT COUNT(*) FROM ckpt_rows"), 0);
  ASSERT_NO_FATAL_FAILURE(commits(0, 40));
  ASSERT_TRUE(wait_for([](const Checkpointer::Stats& st) { return st.truncate_attempts >= 2; }));
  EXPECT_EQ(ckpt->stats().truncations, 0);
  EXPECT_GT(WalBytes(path), 0);
  EXPECT_EQ(QueryInt(*reader, "SELECT COUNT(*) FROM ckpt_rows"), 0);  // answered meanwhile
  ASSERT_TRUE(reader->Exec("COMMIT").ok());

  auto emptied = [&](int64_t truncations) {
    return wait_for(
        [&](const Checkpointer::Stats& st) { return st.truncations >= truncations && WalBytes(path) == 0; });
  };
  EXPECT_TRUE(emptied(1)) << WalBytes(path);
  EXPECT_EQ(QueryInt(*reader, "SELECT COUNT(*) FROM ckpt_rows"), 40 * 4);

  const int64_t before = ckpt->stats().truncations;
  ASSERT_NO_FATAL_FAILURE(commits(40, 40));
  EXPECT_TRUE(emptied(before + 1)) << WalBytes(path);
  EXPECT_EQ(QueryInt(*reader, "SELECT COUNT(*) FROM ckpt_rows"), 80 * 4);
  ckpt->Stop();
}

class CheckpointDBTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db_->Update([](sql::Tx& tx) { return tx.Exec(kTable); }).ok());
  }

  void Commit(int i) {
    base::Status st = db_->Update([i](sql::Tx& tx) { return InsertRows(tx.conn(), i); });
    ASSERT_TRUE(st.ok()) << st.message();
  }

  // The checkpointer runs on its own thread: its first run may end a
  // little after the commit that signalled it.
  Checkpointer::Stats WaitForRuns() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    Checkpointer::Stats st = DBTesting::CheckpointStats(*db_);
    while (st.runs == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      st = DBTesting::CheckpointStats(*db_);
    }
    return st;
  }

  int64_t Rows() {
    sql::Conn c = Side();
    return QueryInt(c, "SELECT COUNT(*) FROM ckpt_rows");
  }
};

TEST_F(CheckpointDBTest, SustainedCommitsKeepTheLogBoundedAndLoseNothing) {
  struct Case {
    const char* name;
    int soft_frames;
    bool want_waits;
  };
  const Case cases[] = {
      // The thread is signalled early and mostly keeps up.
      {"signalled before the hard limit", kSoft, false},
      // Every signal comes at the hard limit: the writer waits each time.
      {"signalled at the hard limit", kHard, true},
  };
  int64_t want_rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DBTesting::SetCheckpointLimits(*db_, SmallLimits(c.soft_frames));
    const int64_t runs_before = DBTesting::CheckpointStats(*db_).runs;
    WalWatch watch(path_);
    for (int i = 0; i < 300; ++i) {
      Commit(i);
      watch.Note(DBTesting::CheckpointStats(*db_).last_frames);
    }
    want_rows += 300 * 4;
    Checkpointer::Stats st = DBTesting::CheckpointStats(*db_);
    watch.ExpectBounded(kHard);
    EXPECT_GT(st.runs, runs_before);
    EXPECT_EQ(st.fallback_runs, 0);
    if (c.want_waits) {
      EXPECT_GT(st.writer_waits, 0);
    }
    EXPECT_EQ(Rows(), want_rows);
  }
}

TEST_F(CheckpointDBTest, ReaderOnAnOldSnapshotDelaysButNeverBlocksTheWriter) {
  DBTesting::SetCheckpointLimits(*db_, SmallLimits());
  auto reader = db_->Reader()->Acquire();
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(reader->conn().Exec("BEGIN").ok());
  ASSERT_EQ(QueryInt(reader->conn(), "SELECT COUNT(*) FROM ckpt_rows"), 0);  // the snapshot is taken

  constexpr int kCommits = 100;
  auto writes = std::async(std::launch::async, [&] {
    for (int i = 0; i < kCommits; ++i) Commit(i);
  });
  bool finished = writes.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(finished) << "the writer is stuck behind the reader";
  Checkpointer::Stats held = DBTesting::CheckpointStats(*db_);
  // The snapshot kept the frames after it in the log, past the hard limit.
  EXPECT_GT(held.last_frames, kHard);
  EXPECT_GT(held.writer_waits, 0);
  EXPECT_EQ(QueryInt(reader->conn(), "SELECT COUNT(*) FROM ckpt_rows"), 0);  // still the old snapshot
  ASSERT_TRUE(reader->conn().Exec("COMMIT").ok());
  writes.wait();
  reader = Lease();

  // With the snapshot gone the next checkpoint copies everything and the
  // log starts over.
  WalWatch watch(path_);
  for (int i = 0; i < 20; ++i) {
    Commit(i);
    watch.Note(DBTesting::CheckpointStats(*db_).last_frames);
  }
  EXPECT_LT(DBTesting::CheckpointStats(*db_).last_frames, held.last_frames);
  EXPECT_LE(DBTesting::CheckpointStats(*db_).last_frames, kHard + 2 * watch.max_txn_frames);
  EXPECT_EQ(Rows(), (kCommits + 20) * 4);
}

TEST_F(CheckpointDBTest, ClosingStopsTheThreadAndReopenStartsAFreshOne) {
  DBTesting::SetCheckpointLimits(*db_, SmallLimits());
  // The thread starts with the first checkpoint the log needs, not with the
  // index: an index opened, read and closed starts none.
  const int idle_threads = ThreadCount();
  for (int i = 0; i < 30; ++i) Commit(i);
  EXPECT_GT(WaitForRuns().runs, 0);
  EXPECT_EQ(ThreadCount(), idle_threads + 1);

  ASSERT_TRUE(db_->CloseConnections().ok());
  EXPECT_EQ(ThreadCount(), idle_threads);
  EXPECT_EQ(WalBytes(path_), 0) << "the last connection removes the log";

  ASSERT_TRUE(db_->Reopen().ok());
  EXPECT_EQ(ThreadCount(), idle_threads);
  EXPECT_EQ(DBTesting::CheckpointStats(*db_).runs, 0);  // a new checkpointer, with the limits set before
  for (int i = 0; i < 30; ++i) Commit(i);
  Checkpointer::Stats st = WaitForRuns();
  EXPECT_GT(st.runs, 0);
  EXPECT_EQ(st.fallback_runs, 0);
  EXPECT_FALSE(st.connection_failed);
  EXPECT_EQ(ThreadCount(), idle_threads + 1);

  // A Reopen without closing first retires the running pools: their
  // checkpointer stops too, and the new one takes over.
  ASSERT_TRUE(db_->Reopen().ok());
  EXPECT_EQ(ThreadCount(), idle_threads);
  for (int i = 0; i < 30; ++i) Commit(i);
  EXPECT_GT(WaitForRuns().runs, 0);
  EXPECT_EQ(ThreadCount(), idle_threads + 1);

  ASSERT_TRUE(db_->Close().ok());
  EXPECT_EQ(ThreadCount(), idle_threads);
  EXPECT_EQ(WalBytes(path_), 0);
  EXPECT_FALSE(db_->Update([](sql::Tx&) { return base::Status::OK(); }).ok());
  EXPECT_EQ(Rows(), 90 * 4);
}

}  // namespace
}  // namespace tarnwick::db
