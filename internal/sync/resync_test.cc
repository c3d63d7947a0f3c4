#include "internal/sync/resync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <set>

#include "internal/base/context.h"
#include "internal/cloudsync/manifest.h"
#include "internal/db/db.h"
#include "internal/db/ledger/insights.h"
#include "internal/db/migrate/carryover_fault.h"
#include "internal/db/migrate/index_tables.h"
#include "internal/db/pricing.h"
#include "internal/db/runs.h"
#include "internal/db/sessions/pushfeed.h"
#include "internal/db/sql/pool.h"
#include "internal/db/sql/sqlite.h"
#include "internal/db/tasks.h"
#include "internal/sync/engine.h"
#include "internal/sync/ops_test_util.h"
#include "internal/sync/sync_ops.h"
#include "internal/testutil/paths.h"
#include "internal/timeutil/time.h"

namespace tarnwick::sync {
namespace {

namespace fs = std::filesystem;

using opstest::ClaudeLines;
using opstest::LogCapture;
using opstest::QueryInt;
using opstest::Rows;
using opstest::TempDir;

const std::string kResyncCorpus = testutil::CorpusDir();

// Removes both test seams on every way out of a test.
struct FaultReset {
  ~FaultReset() {
    db::SetCarryOverFaultForTesting(nullptr);
    SetResyncFaultForTesting(nullptr);
  }
};

std::function<base::Status(std::string_view)> FailAt(std::string target) {
  return [target](std::string_view step) {
    return step == target ? base::Status::Error("injected " + target) : base::Status::OK();
  };
}

// A synced index over five Claude Code sessions carrying every kind of data
// only the index holds: a star (s1), a pin on a trashed session (s2), a
// rename (s3), a permanent deletion whose file still exists (s4), a session
// whose file is gone (s5), an insight, a task, a run and its archive record.
class ResyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() + "/claude";
    for (const char* s : {"s1", "s2", "s3", "s4", "s5"}) {
      tmp_.Write(std::string("claude/proj/") + s + ".jsonl", ClaudeLines(0, 4, s));
    }
    db_path_ = tmp_.path() + "/sessions.db";
    db_ = opstest::OpenDB(db_path_);
    engine_ = NewEngine(db_.get(), AgentDirs{{"claude", {root_}}}, "local", {});
    ASSERT_EQ(engine_->SyncAll(base::Context::Background(), nullptr).synced, 5);

    const std::string s1 = Id("s1"), s2 = Id("s2"), s3 = Id("s3"), s4 = Id("s4");
    ASSERT_TRUE(db_->StarSession(s1).ok());
    const int64_t mid =
        QueryInt(*db_, "SELECT id FROM messages WHERE session_id = '" + s2 + "' AND ordinal = 1");
    ASSERT_TRUE(db_->PinMessage(s2, mid, std::string("keep this")).ok());
    ASSERT_TRUE(db_->SoftDeleteSession(s2).ok());
    ASSERT_TRUE(db_->RenameSession(s3, std::string("My own name")).ok());
    ASSERT_TRUE(db_->DeleteSession(s4).ok());
    db::Insight insight;
    insight.type = "daily";
    insight.date_from = "2024-05-01";
    insight.date_to = "2024-05-01";
    insight.agent = "claude";
    insight.content = "an insight";
    ASSERT_TRUE(db::InsertInsight(*db_, insight).ok());
    ASSERT_TRUE(
        db_->Update([](db::sql::Tx& tx) -> base::Status {
             TW_RETURN_IF_ERROR(
                 tx.Exec("INSERT INTO tasks (kind, status, title) VALUES ('insight', 'done', 'a task')"));
             TW_RETURN_IF_ERROR(tx.Exec(
                 "INSERT INTO runs (id, kind, backend, status) VALUES ('r1', 'skill', 'local', 'done')"));
             return tx.Exec(
                 "INSERT INTO run_archives (run_id, payload_json, status) VALUES ('r1', '{}', 'pending')");
           })
            .ok());
    fs::remove(root_ + "/proj/s5.jsonl");
    before_ = UserData();
    ASSERT_EQ(before_.size(), 9u);
  }

  std::string Id(const std::string& stem) {
    auto rows = Rows(*db_, "SELECT id FROM sessions WHERE file_path LIKE '%/" + stem + ".jsonl'");
    EXPECT_EQ(rows.size(), 1u) << stem;
    return rows.empty() ? "" : rows[0];
  }

  // Everything the sources cannot give back, one text per table.
  std::vector<std::string> UserData() {
    auto joined = [&](const std::string& sql) {
      std::string out;
      for (const std::string& r : Rows(*db_, sql)) out += r + ";";
      return out;
    };
    return {
        joined("SELECT id, display_name, deleted_at IS NOT NULL, message_count FROM sessions ORDER BY id"),
        joined("SELECT session_id FROM starred_sessions ORDER BY 1"),
        joined("SELECT p.session_id, p.ordinal, p.note, m.ordinal, m.content FROM pinned_messages p JOIN "
               "messages m "
               "ON m.id = p.message_id ORDER BY 1, 2"),
        joined("SELECT id FROM excluded_sessions ORDER BY 1"),
        joined("SELECT id, content FROM insights ORDER BY 1"),
        joined("SELECT title FROM tasks ORDER BY 1"),
        joined("SELECT id FROM runs ORDER BY 1"),
        joined("SELECT run_id, status FROM run_archives ORDER BY 1"),
        joined("SELECT session_id, COUNT(*) FROM messages GROUP BY session_id ORDER BY 1"),
    };
  }

  bool TempFilesGone() const {
    for (const char* suffix : {"-resync", "-resync-wal", "-resync-shm"}) {
      if (fs::exists(db_path_ + suffix)) return false;
    }
    return true;
  }

  // A quiescer that records its calls and checks, at release, that the
  // handle already answers queries again.
  void InstallQuiescer() {
    engine_->SetResyncQuiescer([this](const base::Context&) -> base::Result<std::function<void()>> {
      ++quiesced_;
      return std::function<void()>([this] {
        ++released_;
        released_open_ = released_open_ && QueryInt(*db_, "SELECT COUNT(*) FROM sessions") > 0;
      });
    });
  }

  LogCapture log_;
  FaultReset reset_;
  TempDir tmp_;
  std::string root_, db_path_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<Engine> engine_;
  std::vector<std::string> before_;
  int quiesced_ = 0, released_ = 0;
  bool released_open_ = true;
};

TEST_F(ResyncTest, SwapKeepsEverythingOnlyTheIndexHeld) {
  InstallQuiescer();
  // Leftovers of an interrupted attempt are cleared first.
  for (const char* suffix : {"-resync", "-resync-wal", "-resync-shm"}) {
    tmp_.Write(fs::path(db_path_ + suffix).filename().string(), "junk");
  }

  SyncStats stats = engine_->ResyncAll(base::Context::Background(), nullptr);
  EXPECT_FALSE(stats.aborted);
  EXPECT_TRUE(stats.warnings.empty()) << stats.warnings.front();
  EXPECT_EQ(stats.synced, 3);  // s4 stays excluded, s5 has no file
  EXPECT_EQ(stats.orphaned_copied, 1);
  EXPECT_EQ(UserData(), before_);
  EXPECT_EQ(Rows(*db_, "SELECT display_name FROM sessions WHERE id = '" + Id("s3") + "'"),
            std::vector<std::string>{"My own name"});
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM parser_display_names WHERE session_id = '" + Id("s3") + "'"),
            0);
  EXPECT_EQ(quiesced_, 1);
  EXPECT_EQ(released_, 1);
  EXPECT_TRUE(released_open_);
  EXPECT_TRUE(TempFilesGone());
  SyncStats last = engine_->LastSyncStats();
  EXPECT_EQ(last.orphaned_copied, 1);
  EXPECT_FALSE(last.aborted);
  EXPECT_EQ(last.synced, stats.synced);
  // The live handle writes to the new file.
  EXPECT_TRUE(db_->StarSession(Id("s3")).ok());
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM starred_sessions"), 2);
}

// Runs in every status and outbox rows in every state, written through the
// ledger itself, come out of the rebuilt index value for value: statuses
// (active ones stay active), fingerprints, results, errors, times, attempts
// and retry times.
TEST_F(ResyncTest, RunsAndOutboxRowsSurviveValueForValue) {
  auto admit = [&](const std::string& id, std::optional<std::string> session) {
    db::Run r;
    r.id = id;
    r.kind = "chat";
    r.backend = "cloud";
    r.status = "pending";
    r.title = "title " + id;
    r.project = "proj";
    r.skill_slug = "";
    r.params_json = R"({"message":"hi"})";
    r.request_fingerprint = "fp-" + id;
    r.agent_session_ref = session;
    auto got = db::RunLedger(*db_).AdmitRun(base::Context::Background(), r);
    ASSERT_TRUE(got.ok()) << got.status().message();
  };
  auto complete = [&](const std::string& id, const char* status, const char* archive) {
    ASSERT_TRUE(db::RunLedger(*db_).MarkRunStarted(id).ok());
    ASSERT_TRUE(db::RunLedger(*db_)
                    .CompleteRun(id, {status, R"({"answer":1})",
                                      status == std::string("failed") ? "boom" : "", archive})
                    .ok());
  };
  admit("pending", "S1");
  admit("running", "S2");
  ASSERT_TRUE(db::RunLedger(*db_).MarkRunStarted("running").ok());
  admit("completed-no-archive", "S3");
  complete("completed-no-archive", "completed", "");
  admit("aborted", "S4");
  complete("aborted", "aborted", "");
  admit("interrupted", "S5");
  complete("interrupted", "interrupted", "");
  const std::string archive = R"({"session_id":"S","user_text":"u","assistant_text":"a"})";
  for (const char* id : {"arch-pending", "arch-retrying", "arch-completed", "arch-failed"}) {
    admit(id, std::nullopt);
    complete(id, "completed", archive.c_str());
  }
  admit("failed", "S6");
  complete("failed", "failed", archive.c_str());
  ASSERT_TRUE(db::RunLedger(*db_)
                  .RecordRunArchiveFailure("arch-retrying", "timeout",
                                           timeutil::Time::FromUnix(1893456000, 123456789))
                  .ok());
  ASSERT_TRUE(db::RunLedger(*db_).MarkRunArchiveCompleted("arch-completed").ok());
  ASSERT_TRUE(db::RunLedger(*db_).MarkRunArchiveFailed("arch-failed", "gave up").ok());
  ASSERT_TRUE(db::RunLedger(*db_).SetRunTitle("pending", "").ok());

  auto runs = [&] {
    return Rows(
        *db_,
        "SELECT id, kind, backend, skill_slug, status, title, project, params_json, request_fingerprint, "
        "result_json, error, agent_session_ref, created_at, started_at, completed_at FROM runs ORDER BY id");
  };
  auto archives = [&] {
    return Rows(
        *db_,
        "SELECT run_id, payload_json, status, attempts, last_error, next_attempt_at, created_at, updated_at, "
        "completed_at FROM run_archives ORDER BY run_id");
  };
  const std::vector<std::string> runs_before = runs();
  const std::vector<std::string> archives_before = archives();
  ASSERT_EQ(runs_before.size(), 11u);  // with the fixture's r1
  ASSERT_EQ(archives_before.size(), 6u);
  EXPECT_EQ(Rows(*db_, "SELECT next_attempt_at FROM run_archives WHERE run_id = 'arch-retrying'"),
            std::vector<std::string>{"2030-01-01T00:00:00.123456789Z"});

  InstallQuiescer();
  SyncStats stats = engine_->ResyncAll(base::Context::Background(), nullptr);
  ASSERT_FALSE(stats.aborted);
  EXPECT_TRUE(stats.warnings.empty()) << stats.warnings.front();
  EXPECT_EQ(runs(), runs_before);
  EXPECT_EQ(archives(), archives_before);
  // The carried-over ledger still behaves as one: replays, busy sessions
  // and pending deliveries.
  db::Run replay;
  replay.id = "running";
  replay.kind = "chat";
  replay.backend = "cloud";
  replay.status = "pending";
  replay.request_fingerprint = "fp-running";
  auto again = db::RunLedger(*db_).AdmitRun(base::Context::Background(), replay);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->run.status, "running");
  auto due = db::RunLedger(*db_).ListPendingRunArchives(0);
  ASSERT_TRUE(due.ok());
  EXPECT_EQ(due->size(), 3u);  // r1, arch-pending and failed; arch-retrying waits until 2030
}

// Each copy of the user's data, and each step of the swap before the
// rename, made to fail: the old index stays as it was, open, with the run
// runtime released once; nothing of the attempt is left behind.
TEST_F(ResyncTest, AnyFailedCopyKeepsTheOldIndex) {
  InstallQuiescer();
  struct Case {
    std::string step;
    bool in_db;  // the carry-over seam (else the resync's own)
    std::string warning;
  } cases[] = {
      {"excluded_sessions", true, "excluded sessions copy failed, aborting swap: "},
      {"deleted_at", true, "session metadata copy failed, aborting swap: "},
      {"display_name", true, "session metadata copy failed, aborting swap: "},
      {"starred_sessions", true, "session metadata copy failed, aborting swap: "},
      {"pinned_messages", true, "session metadata copy failed, aborting swap: "},
      {"orphaned_messages", true, "orphaned session copy failed, aborting swap: "},
      {"insights", true, "insights copy failed, aborting swap: "},
      {"tasks", true, "tasks copy failed, aborting swap: "},
      {"run_archives", true, "runs copy failed, aborting swap: "},
      {"model_pricing", true, "tables copy failed, aborting swap: "},
      {"sqlite_sequence", true, "tables copy failed, aborting swap: "},
      {"purge", false, "excluded sessions purge failed, aborting swap: "},
      {"close", false, "close before swap failed: "},
      {"rename", false, "resync swap failed: "},
  };
  int expected_releases = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    db::SetCarryOverFaultForTesting(c.in_db ? FailAt(c.step) : nullptr);
    SetResyncFaultForTesting(c.in_db ? nullptr : FailAt(c.step));
    SyncStats stats = engine_->ResyncAll(base::Context::Background(), nullptr);
    ++expected_releases;
    EXPECT_TRUE(stats.aborted);
    ASSERT_FALSE(stats.warnings.empty());
    // The warning names the step and carries the cause.
    EXPECT_TRUE(stats.warnings.back().starts_with(c.warning)) << stats.warnings.back();
    EXPECT_TRUE(stats.warnings.back().ends_with("injected " + c.step)) << stats.warnings.back();
    EXPECT_EQ(UserData(), before_);
    EXPECT_EQ(released_, expected_releases);
    EXPECT_TRUE(released_open_);
    EXPECT_TRUE(TempFilesGone());
    EXPECT_TRUE(engine_->LastSyncStats().aborted);
  }
  EXPECT_EQ(quiesced_, expected_releases);

  // With the faults gone the same index rebuilds completely.
  db::SetCarryOverFaultForTesting(nullptr);
  SetResyncFaultForTesting(nullptr);
  SyncStats stats = engine_->ResyncAll(base::Context::Background(), nullptr);
  EXPECT_FALSE(stats.aborted);
  EXPECT_EQ(UserData(), before_);
}

// A task patch that arrives while the live index is closed for the swap
// waits for the reopen and lands in the new file.
TEST_F(ResyncTest, TaskPatchDuringTheSwapReachesTheNewFile) {
  db::Task task;
  task.kind = "insight";
  task.status = "running";
  task.title = "generating";
  auto id = db::InsertTask(*db_, task);
  ASSERT_TRUE(id.ok()) << id.status().message();
  std::future<base::Status> patched;
  bool finished_while_closed = true;
  SetResyncFaultForTesting([&](std::string_view step) {
    if (step != "rename") return base::Status::OK();
    // The live handle is closed here; the new file is not yet in place.
    patched = std::async(std::launch::async, [&] {
      db::TaskPatch p;
      p.status = "succeeded";
      p.completed_at = {.set = true, .value = "2026-01-01T00:00:00Z"};
      return db::PatchTask(*db_, *id, p);
    });
    finished_while_closed = patched.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
    return base::Status::OK();
  });
  SyncStats stats = engine_->ResyncAll(base::Context::Background(), nullptr);
  SetResyncFaultForTesting(nullptr);
  EXPECT_FALSE(stats.aborted);
  ASSERT_TRUE(patched.valid());
  base::Status st = patched.get();
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_FALSE(finished_while_closed);
  EXPECT_EQ(Rows(*db_, "SELECT status || ' ' || completed_at FROM tasks WHERE id = " + std::to_string(*id)),
            std::vector<std::string>{"succeeded 2026-01-01T00:00:00Z"});
}

TEST_F(ResyncTest, FailedReopenKeepsTheRuntimePaused) {
  InstallQuiescer();
  SetResyncFaultForTesting(FailAt("reopen"));
  SyncStats stats = engine_->ResyncAll(base::Context::Background(), nullptr);
  EXPECT_TRUE(stats.aborted);
  EXPECT_EQ(stats.warnings.back(), "reopen after resync failed: injected reopen");
  EXPECT_EQ(quiesced_, 1);
  EXPECT_EQ(released_, 0);
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM sessions"), -1);  // the handle stays closed
  // The new file is in place and complete.
  ASSERT_TRUE(db_->Reopen().ok());
  EXPECT_EQ(UserData(), before_);
}

TEST_F(ResyncTest, RefusedRebuildAndFailedQuiesceLeaveTheIndexAlone) {
  // Every agent directory gone: no file source, while the index holds some.
  engine_->SetAgentDirs(AgentDirs{{"claude", {tmp_.path() + "/missing"}}});
  InstallQuiescer();
  SyncStats stats = engine_->ResyncAll(base::Context::Background(), nullptr);
  EXPECT_TRUE(stats.aborted);
  EXPECT_EQ(stats.warnings.back(), "resync aborted: 0 synced, 0 failed");
  EXPECT_EQ(log_.Matching("resync: aborting swap, 0 synced / 0 failed / 0 total").size(), 1u);
  EXPECT_EQ(quiesced_, 0);
  EXPECT_EQ(UserData(), before_);
  EXPECT_TRUE(TempFilesGone());

  engine_->SetAgentDirs(AgentDirs{{"claude", {root_}}});
  engine_->SetResyncQuiescer([](const base::Context&) -> base::Result<std::function<void()>> {
    return base::Status::Error("runs still active");
  });
  stats = engine_->ResyncAll(base::Context::Background(), nullptr);
  EXPECT_TRUE(stats.aborted);
  EXPECT_EQ(stats.warnings.back(), "runtime quiesce failed: runs still active");
  EXPECT_EQ(UserData(), before_);
  EXPECT_TRUE(TempFilesGone());

  // A cancelled rebuild is refused as well.
  engine_->SetResyncQuiescer(nullptr);
  base::WithCancelResult cancelled = base::WithCancel(base::Context::Background());
  cancelled.cancel();
  stats = engine_->ResyncAll(cancelled.ctx, nullptr);
  EXPECT_TRUE(stats.aborted);
  EXPECT_EQ(UserData(), before_);
}

// Another handle on the index (another serve, a `tarnwick sync`, a prune)
// would keep writing into the old file after the swap and lose it all: the
// resync refuses, saying who has the index open, and changes nothing. A
// handle that only reads does not stand in its way.
TEST_F(ResyncTest, AnotherHandleOnTheIndexRefusesTheResync) {
  InstallQuiescer();
  std::unique_ptr<db::DB> other = opstest::OpenDB(db_path_);
  SyncStats stats = engine_->ResyncAll(base::Context::Background(), nullptr);
  EXPECT_TRUE(stats.aborted);
  ASSERT_EQ(stats.warnings.size(), 1u);
  const std::string pid = std::to_string(::getpid());
  EXPECT_THAT(
      stats.warnings[0],
      ::testing::StartsWith("resync refused: the index is open in another process (pid " + pid + ": "));
  EXPECT_THAT(stats.warnings[0],
              ::testing::EndsWith("); run the full resync from that process, or again once it has ended"));
  EXPECT_EQ(log_.Matching("resync: refused: the index is open in another process").size(), 1u);
  EXPECT_EQ(quiesced_, 0);
  EXPECT_EQ(UserData(), before_);
  EXPECT_TRUE(TempFilesGone());
  EXPECT_TRUE(engine_->LastSyncStats().aborted);

  // What the other handle writes is in the index, and stays there.
  ASSERT_TRUE(other->StarSession(Id("s3")).ok());
  ASSERT_TRUE(other->Close().ok());
  base::Result<std::unique_ptr<db::DB>> reader = db::DB::Open(db_path_, {.hold_index_lock = false});
  ASSERT_TRUE(reader.ok()) << reader.status().message();
  stats = engine_->ResyncAll(base::Context::Background(), nullptr);
  EXPECT_FALSE(stats.aborted) << (stats.warnings.empty() ? "" : stats.warnings.front());
  EXPECT_EQ(quiesced_, 1);
  EXPECT_EQ(Rows(*db_, "SELECT session_id FROM starred_sessions ORDER BY 1"),
            (std::vector<std::string>{std::min(Id("s1"), Id("s3")), std::max(Id("s1"), Id("s3"))}));
}

// A handle opened while the resync runs waits for it to end and then opens
// the new file, so what it writes is not lost with the old one.
TEST_F(ResyncTest, AHandleOpenedDuringTheResyncWritesToTheNewFile) {
  std::future<std::unique_ptr<db::DB>> opening;
  std::string waited_for;
  bool opened_during_the_resync = true;
  auto progress = [&](Progress) {
    if (opening.valid()) return;
    opening = std::async(std::launch::async, [&]() -> std::unique_ptr<db::DB> {
      db::OpenOptions options;
      options.on_lock_wait = [&](std::string_view holders) { waited_for = std::string(holders); };
      base::Result<std::unique_ptr<db::DB>> d = db::DB::Open(db_path_, options);
      return d.ok() ? std::move(d).value() : nullptr;
    });
    opened_during_the_resync = opening.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
  };
  SyncStats stats = engine_->ResyncAll(base::Context::Background(), progress);
  EXPECT_FALSE(stats.aborted);
  ASSERT_TRUE(opening.valid());
  std::unique_ptr<db::DB> late = opening.get();
  ASSERT_NE(late, nullptr);
  EXPECT_FALSE(opened_during_the_resync);
  EXPECT_THAT(waited_for, ::testing::StartsWith("pid " + std::to_string(::getpid()) + ": "));
  ASSERT_TRUE(late->StarSession(Id("s3")).ok());
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM starred_sessions WHERE session_id = '" + Id("s3") + "'"), 1);
}

// A start beside a live resync (another server on the data directory)
// removes none of that resync's files: its sweep waits for the index lock
// until the resync has swapped its file in. A start after a resync that was
// killed removes everything that resync left, and only that.
TEST_F(ResyncTest, ResyncLeftoversAreRemovedOnlyWhenNoResyncIsLive) {
  std::future<bool> sweep;
  std::vector<std::string> temps_while_syncing;
  bool swept_during_the_resync = true;
  auto progress = [&](Progress) {
    if (sweep.valid()) return;
    for (const auto& e : fs::directory_iterator(tmp_.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("sessions.db-resync")) temps_while_syncing.push_back(name);
    }
    sweep = std::async(std::launch::async, [&] {
      base::Result<std::unique_ptr<db::DB>> d = db::DB::Open(db_path_);
      if (!d.ok()) return false;
      RemoveResyncLeftovers(**d);
      return true;
    });
    swept_during_the_resync = sweep.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
  };
  SyncStats stats = engine_->ResyncAll(base::Context::Background(), progress);
  EXPECT_FALSE(stats.aborted) << (stats.warnings.empty() ? "" : stats.warnings.back());
  ASSERT_TRUE(sweep.valid());
  EXPECT_TRUE(sweep.get());
  EXPECT_FALSE(swept_during_the_resync);
  EXPECT_THAT(temps_while_syncing, ::testing::Contains("sessions.db-resync"));
  EXPECT_EQ(UserData(), before_);

  // What a resync killed in its first sync leaves, beside files that are
  // not its own.
  std::vector<std::string> left = {"-resync",         "-resync-wal",      "-resync-shm",
                                   "-resync-journal", "-resync-bulkload", "-resync-bulkfts-3-runs"};
  for (int lane = 0; lane < 8; ++lane) left.push_back("-resync-bulkfts-" + std::to_string(lane));
  const std::vector<std::string> kept = {"-resync.bak", "-bulkfts-0", "-resync-notes"};
  for (const auto& suffix : left) tmp_.Write("sessions.db" + suffix, "left by a killed resync");
  for (const auto& suffix : kept) tmp_.Write("sessions.db" + suffix, "not the resync's");
  RemoveResyncLeftovers(*db_);
  for (const auto& suffix : left) EXPECT_FALSE(fs::exists(db_path_ + suffix)) << suffix;
  for (const auto& suffix : kept) EXPECT_TRUE(fs::exists(db_path_ + suffix)) << suffix;
  EXPECT_EQ(UserData(), before_);
}

// The tables of a freshly made index, those of the schema and the one cloud
// sync keeps beside them, are exactly those the resync has a rule for.
TEST(IndexTablesTest, EveryTableOfTheIndexIsListed) {
  TempDir tmp;
  std::unique_ptr<db::DB> d = opstest::OpenDB(tmp.path() + "/sessions.db");
  ASSERT_NE(d, nullptr);
  cloudsync::Manifest manifest(d.get());
  ASSERT_TRUE(manifest.Init(base::Context::Background()).ok());
  std::set<std::string> listed;
  for (const db::IndexTable& t : db::IndexTables()) EXPECT_TRUE(listed.insert(std::string(t.name)).second);
  const std::vector<std::string> tables = Rows(*d, "SELECT name FROM sqlite_master WHERE type = 'table'");
  EXPECT_EQ(std::set<std::string>(tables.begin(), tables.end()), listed);
}

// Every table the index alone holds and no step of its own carries comes
// out of the resync row for row: the cloud-sync manifest, model prices, the
// PostgreSQL push's queue and state, a table this edition does not know,
// and the id counters (an id freed before the resync is not used again).
TEST_F(ResyncTest, EveryOtherTableOnlyTheIndexHoldsComesThroughRowForRow) {
  db::ModelPricing price;
  price.model_pattern = "claude-sonnet-4";
  price.input_per_mtok = 3;
  price.output_per_mtok = 15;
  price.cache_creation_per_mtok = 3.75;
  price.cache_read_per_mtok = 0.3;
  ASSERT_TRUE(db::UpsertModelPricing(*db_, {price}).ok());
  ASSERT_TRUE(db::SetPricingMeta(*db_, "_meta_version", "2026-01-02T03:04:05Z").ok());
  ASSERT_TRUE(db::SetSyncState(*db_, "last_push_at", "2026-01-02T03:04:05.5Z").ok());
  cloudsync::Manifest manifest(db_.get());
  ASSERT_TRUE(manifest.Init(base::Context::Background()).ok());
  for (const char* f : {"a.jsonl", "b.jsonl", "c.jsonl"}) {
    cloudsync::Entry e;
    e.file_path = root_ + "/proj/" + f;
    e.sha256 = std::string(64, f[0]);
    e.size = 10;
    e.agent_type = "claude";
    e.bucket_key = std::string("raw/o/u/claude/") + f;
    ASSERT_TRUE(manifest.Upsert(base::Context::Background(), e).ok());
  }
  ASSERT_TRUE(
      manifest
          .MarkUploaded(base::Context::Background(), root_ + "/proj/a.jsonl", std::string(64, 'a'), "etag-a")
          .ok());
  ASSERT_TRUE(manifest
                  .MarkFailed(base::Context::Background(), root_ + "/proj/b.jsonl", std::string(64, 'b'),
                              "presign: 503")
                  .ok());
  ASSERT_TRUE(db_->Update([](db::sql::Tx& tx) -> base::Status {
                   TW_RETURN_IF_ERROR(
                       tx.Exec("CREATE TABLE notes_of_a_later_edition (k TEXT PRIMARY KEY, v TEXT)"));
                   TW_RETURN_IF_ERROR(tx.Exec("CREATE INDEX idx_notes_v ON notes_of_a_later_edition(v)"));
                   TW_RETURN_IF_ERROR(tx.Exec("CREATE VIRTUAL TABLE later_search USING fts5(body)"));
                   return tx.Exec("INSERT INTO notes_of_a_later_edition VALUES ('k1', 'v1'), ('k2', NULL)");
                 })
                  .ok());
  // The highest insight and task go: their ids must stay used.
  db::Insight insight;
  insight.type = "daily";
  insight.date_from = insight.date_to = "2024-05-02";
  insight.agent = "claude";
  insight.content = "the last one";
  base::Result<int64_t> last_insight = db::InsertInsight(*db_, insight);
  ASSERT_TRUE(last_insight.ok());
  ASSERT_TRUE(db::DeleteInsight(*db_, *last_insight).ok());
  db::Task task;
  task.kind = "permissions_scan";
  task.status = "succeeded";
  task.title = "scan";
  base::Result<int64_t> last_task = db::InsertTask(*db_, task);
  ASSERT_TRUE(last_task.ok());
  ASSERT_TRUE(db::DeleteTask(*db_, *last_task).ok());

  std::vector<std::string> tables = {"notes_of_a_later_edition"};
  for (const db::IndexTable& t : db::IndexTables()) {
    if (t.fate == db::TableFate::kCarriedWhole || t.fate == db::TableFate::kIdCounters)
      tables.emplace_back(t.name);
  }
  auto dump = [&] {
    std::vector<std::string> out;
    for (const std::string& t : tables) {
      for (const std::string& row : Rows(*db_, "SELECT * FROM " + t + " ORDER BY 1, 2"))
        out.push_back(t + ": " + row);
    }
    out.push_back(
        "idx_notes_v: " +
        std::to_string(QueryInt(*db_, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_notes_v'")));
    return out;
  };
  const std::vector<std::string> before = dump();
  for (const char* table : {"model_pricing", "pg_deletion_queue", "pg_sync_state", "cloudsync_manifest",
                            "sqlite_sequence", "notes_of_a_later_edition"}) {
    EXPECT_TRUE(std::any_of(before.begin(), before.end(),
                            [&](const std::string& r) { return r.starts_with(std::string(table) + ": "); }))
        << table << " has rows to carry";
  }

  SyncStats stats = engine_->ResyncAll(base::Context::Background(), nullptr);
  ASSERT_FALSE(stats.aborted) << (stats.warnings.empty() ? "" : stats.warnings.front());
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(UserData(), before_);
  EXPECT_EQ(
      log_.Matching("resync: carrying table notes_of_a_later_edition that this edition does not know").size(),
      1u);
  // A virtual table cannot be made again from its text alone: neither it
  // nor its shadow tables come along.
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'later_search%'"), 0);
  EXPECT_TRUE(log_.Matching("later_search").empty());

  base::Result<int64_t> next_insight = db::InsertInsight(*db_, insight);
  ASSERT_TRUE(next_insight.ok());
  EXPECT_EQ(*next_insight, *last_insight + 1);
  base::Result<int64_t> next_task = db::InsertTask(*db_, task);
  ASSERT_TRUE(next_task.ok());
  EXPECT_EQ(*next_task, *last_task + 1);
  auto recent = manifest.Recent(base::Context::Background(), 10);
  ASSERT_TRUE(recent.ok()) << recent.status().message();
  EXPECT_EQ(recent->size(), 3u);
}

// The indexed content, without the row ids and creation stamps that differ
// between two builds.
std::vector<std::string> IndexContent(db::DB& d) {
  auto columns = [&](const std::string& table, const std::set<std::string>& skip, const std::string& prefix) {
    std::string out;
    for (const std::string& c : Rows(d, "SELECT name FROM pragma_table_info('" + table + "')")) {
      if (skip.count(c)) continue;
      if (!out.empty()) out += ", ";
      out += prefix + c;
    }
    return out;
  };
  std::vector<std::string> out;
  auto add = [&](const std::string& sql) {
    std::vector<std::string> rows = Rows(d, sql);
    out.push_back(sql + " -> " + std::to_string(rows.size()) + " rows");
    out.insert(out.end(), rows.begin(), rows.end());
  };
  add("SELECT " + columns("sessions", {"created_at"}, "") + " FROM sessions ORDER BY id");
  add("SELECT " + columns("messages", {"id"}, "") + " FROM messages ORDER BY session_id, ordinal");
  add("SELECT m.ordinal, " + columns("tool_calls", {"id", "message_id"}, "tc.") +
      " FROM tool_calls tc JOIN messages m ON m.id = tc.message_id ORDER BY tc.session_id, m.ordinal, "
      "tc.tool_use_id, "
      "tc.input_json");
  add("SELECT " + columns("tool_result_events", {"id"}, "") +
      " FROM tool_result_events ORDER BY session_id, tool_call_message_ordinal, call_index, event_index");
  add("SELECT session_id, display_name FROM parser_display_names ORDER BY 1");
  add("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'the'");
  // The analytics figures the reports read, made again by the rebuild.
  add("SELECT session_id, version, usage_first, usage_last, usage_timeless, hex(core), hex(calls), hex(times), "
      "hex(velocity), hex(tokens), hex(usage) FROM session_facts ORDER BY session_id");
  return out;
}

TEST(CorpusResyncTest, ResyncGivesTheIndexOfAFreshFullSync) {
  LogCapture log;
  const AgentDirs dirs{
      {"claude",
       {kResyncCorpus + "/claude-code", kResyncCorpus + "/claude-code/claude-code-log/real_projects"}},
      {"codex",
       {kResyncCorpus + "/codex/codemie/sessions", kResyncCorpus + "/codex/openai-codex",
        kResyncCorpus + "/codex/simonw-claude-code-transcripts"}},
  };
  TempDir fresh_dir, resync_dir;
  auto fresh = opstest::OpenDB(fresh_dir.path() + "/sessions.db");
  auto fresh_engine = NewEngine(fresh.get(), dirs, "local", {});
  SyncStats want = fresh_engine->SyncAll(base::Context::Background(), nullptr);
  ASSERT_GT(want.synced, 50);

  auto rebuilt = opstest::OpenDB(resync_dir.path() + "/sessions.db");
  auto engine = NewEngine(rebuilt.get(), dirs, "local", {});
  ASSERT_EQ(engine->SyncAll(base::Context::Background(), nullptr).synced, want.synced);
  SyncStats got = engine->ResyncAll(base::Context::Background(), nullptr);
  EXPECT_FALSE(got.aborted) << (got.warnings.empty() ? "" : got.warnings.back());
  EXPECT_EQ(got.synced, want.synced);
  EXPECT_EQ(got.orphaned_copied, 0);

  const std::vector<std::string> a = IndexContent(*fresh), b = IndexContent(*rebuilt);
  ASSERT_GT(a.size(), 1000u);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "row " << i;
}

}  // namespace
}  // namespace tarnwick::sync
