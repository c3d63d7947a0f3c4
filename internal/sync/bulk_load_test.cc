// The first sync into a new index file writes as a bulk load; a sync into a
// file that was there writes the usual way. Both must give the same index.
#include "internal/db/bulk_load.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/db/db_testing.h"
#include "internal/db/sql/pool.h"
#include "internal/sync/engine.h"
#include "internal/sync/ops_test_util.h"
#include "internal/testutil/faults/fault_env.h"
#include "internal/testutil/paths.h"

namespace tarnwick::sync {
namespace {

using opstest::ClaudeLines;
using opstest::Rows;
using opstest::TempDir;

const std::string kBulkCorpus = testutil::CorpusDir();

// What the search reads besides the rows: the full-text matches and their
// ranks, the search keys, the runs of Chinese, Japanese and Korean text,
// each named by session and ordinal (ids depend on the order of the writes),
// and the schema the file ends with.
std::vector<std::string> SearchContent(db::DB& d) {
  std::vector<std::string> out = opstest::IndexRows(d);
  auto add = [&](const std::string& sql) {
    std::vector<std::string> rows = Rows(d, sql);
    out.push_back(sql + " -> " + std::to_string(rows.size()) + " rows");
    out.insert(out.end(), rows.begin(), rows.end());
  };
  for (const char* query : {"the", "prompt", "reply", "error", "\"fails because\"", "hel*", "修好了控制器"}) {
    add(std::string("SELECT m.session_id, m.ordinal, printf('%.9f', bm25(messages_fts)) FROM messages_fts f "
                    "JOIN messages m ON m.id = f.rowid WHERE messages_fts MATCH '") +
        query + "' ORDER BY 1, 2");
  }
  add("SELECT m.session_id, m.ordinal, s.id, k.ordinal, k.searchable, hex(k.doc_size) FROM "
      "message_search_keys "
      "k JOIN messages m ON m.id = k.message_id JOIN sessions s ON s.rowid = k.session_rowid ORDER BY 1, 2");
  add("SELECT COUNT(*) FROM messages WHERE id NOT IN (SELECT message_id FROM message_search_keys)");
  add("SELECT m.session_id, m.ordinal, r.runs FROM message_cjk_runs r JOIN messages m ON m.id = r.message_id "
      "ORDER BY 1, 2");
  add("SELECT COUNT(*) FROM messages_fts_docsize");
  add("SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY 1, 2");
  add("SELECT key, value FROM stats WHERE key NOT LIKE '%_at' ORDER BY key");
  return out;
}

TEST(BulkLoadSyncTest, AFreshFileGetsTheIndexOfTheUsualWrites) {
  TempDir fixture;
  // Prompts the search hides (the agent's own command lines), text in Chinese
  // and plain English, and enough sessions for several batches (the load is
  // seen running between them).
  for (int i = 0; i < 150; ++i)
    fixture.Write("claude/proj/p" + std::to_string(i) + ".jsonl", ClaudeLines(0, 6, "hello"));
  fixture.Write("claude/proj/cmd.jsonl", ClaudeLines(0, 4, "<command-name>/clear</command-name>"));
  fixture.Write("claude/proj/zh.jsonl", ClaudeLines(0, 4, "修好了控制器"));
  struct Case {
    const char* name;
    AgentDirs dirs;
    bool several_batches;
  } cases[] = {
      {"fixture", AgentDirs{{"claude", {fixture.path() + "/claude"}}}, true},
      {"corpus",
       AgentDirs{{"claude",
                  {kBulkCorpus + "/claude-code", kBulkCorpus + "/claude-code/claude-code-log/real_projects"}},
                 {"codex",
                  {kBulkCorpus + "/codex/codemie/sessions", kBulkCorpus + "/codex/openai-codex",
                   kBulkCorpus + "/codex/simonw-claude-code-transcripts"}}},
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir plain_dir, bulk_dir;
    // A file made by an earlier open: written the usual way.
    opstest::OpenDB(plain_dir.path() + "/sessions.db").reset();
    std::unique_ptr<db::DB> plain = opstest::OpenDB(plain_dir.path() + "/sessions.db");
    std::unique_ptr<db::DB> bulk = opstest::OpenDB(bulk_dir.path() + "/sessions.db");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(bulk, nullptr);

    auto plain_engine = NewEngine(plain.get(), tc.dirs, "local", {});
    bool plain_loading = false;
    SyncStats want = plain_engine->SyncAll(base::Context::Background(), [&](Progress) {
      plain_loading = plain_loading || db::BulkLoading(*plain);
    });
    auto bulk_engine = NewEngine(bulk.get(), tc.dirs, "local", {});
    bool bulk_loading = false;
    SyncStats got = bulk_engine->SyncAll(base::Context::Background(), [&](Progress) {
      bulk_loading = bulk_loading || db::BulkLoading(*bulk);
    });
    EXPECT_FALSE(plain_loading);
    if (tc.several_batches) {
      EXPECT_TRUE(bulk_loading);
    }
    EXPECT_FALSE(db::BulkLoading(*bulk));
    EXPECT_FALSE(db::BulkLoadIncomplete(*bulk));
    ASSERT_GT(want.synced, 40);
    EXPECT_EQ(got.synced, want.synced);
    EXPECT_EQ(got.failed, want.failed);
    EXPECT_EQ(got.warnings, want.warnings);

    EXPECT_EQ(Rows(*bulk, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(Rows(*bulk, "SELECT COUNT(*) FROM stats WHERE key = 'bulk_load_pending'"),
              std::vector<std::string>{"0"});
    base::Status checked = bulk->Update([](db::sql::Tx& tx) {
      return tx.conn().ExecScript(
          "INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)");
    });
    EXPECT_TRUE(checked.ok()) << checked.message();
    const std::vector<std::string> a = SearchContent(*plain), b = SearchContent(*bulk);
    ASSERT_GT(a.size(), 200u);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "row " << i;
  }
}

// A first sync that runs out of space says so (its index error, a warning
// that starts "disk full:") and leaves nothing half-done behind: once there
// is room again, the next sync of the same engine (as the server's next
// sync) ends with the index a sync with room from the start gives.
TEST(BulkLoadSyncTest, AFirstSyncOnAFullDiskIsReportedAndTheNextSyncRecovers) {
  TempDir fixture;
  for (int i = 0; i < 150; ++i)
    fixture.Write("claude/proj/p" + std::to_string(i) + ".jsonl", ClaudeLines(0, 6, "hello"));
  const AgentDirs dirs{{"claude", {fixture.path() + "/claude"}}};
  TempDir want_dir, full_dir;
  std::unique_ptr<db::DB> want_db = opstest::OpenDB(want_dir.path() + "/sessions.db");
  std::unique_ptr<db::DB> full = opstest::OpenDB(full_dir.path() + "/sessions.db");
  ASSERT_NE(want_db, nullptr);
  ASSERT_NE(full, nullptr);
  SyncStats want = NewEngine(want_db.get(), dirs, "local", {})->SyncAll(base::Context::Background(), nullptr);
  ASSERT_TRUE(want.index_error.ok()) << want.index_error.message();
  ASSERT_EQ(want.failed, 0);

  auto engine = NewEngine(full.get(), dirs, "local", {});
  bool limited = false;
  SyncStats first = engine->SyncAll(base::Context::Background(), [&](Progress) {
    // The disk fills once the load has written its first batch (the load
    // begins with it, and each batch is written before its progress call).
    if (!limited && db::BulkLoading(*full)) {
      db::DBTesting::LimitPages(*full, 1);
      limited = true;
    }
  });
  ASSERT_TRUE(limited);
  ASSERT_FALSE(first.index_error.ok());
  EXPECT_TRUE(db::sql::IsDiskFull(first.index_error)) << first.index_error.message();
  EXPECT_GT(first.failed, 0);
  bool said = false;
  for (const std::string& w : first.warnings) said = said || w.rfind("disk full: ", 0) == 0;
  EXPECT_TRUE(said) << ::testing::PrintToString(first.warnings);

  db::DBTesting::LimitPages(*full, 0);
  SyncStats second = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_TRUE(second.index_error.ok()) << second.index_error.message();
  EXPECT_EQ(second.failed, 0);
  EXPECT_TRUE(second.warnings.empty()) << ::testing::PrintToString(second.warnings);
  EXPECT_FALSE(db::BulkLoadIncomplete(*full));
  EXPECT_EQ(Rows(*full, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(opstest::IndexRows(*full), opstest::IndexRows(*want_db));
  EXPECT_TRUE(full->StarSession(Rows(*full, "SELECT id FROM sessions ORDER BY id LIMIT 1")[0]).ok());
}

// A first sync whose full-text lanes cannot write their runs or their
// segments' pages (no room, an I/O error, or the file not made) says why in
// the log and still ends with the whole index: the load makes the full-text
// index from the stored rows instead, or writes the usual way. A later
// lane's segment may fail after the copy took the pages of the lanes before
// it into the index: those are undone with the rest. Nothing of the lanes is left beside the index, the index
// opens again, and a following sync with the disk mended leaves what a
// sync without a fault gives.
TEST(BulkLoadSyncTest, LanesThatCannotWriteTheirRunsStillLeaveTheWholeIndex) {
  using Op = testutil::FaultEnv::Op;
  TempDir fixture;
  for (int i = 0; i < 150; ++i)
    fixture.Write("claude/proj/p" + std::to_string(i) + ".jsonl", ClaudeLines(0, 6, "hello"));
  const AgentDirs dirs{{"claude", {fixture.path() + "/claude"}}};
  struct Case {
    const char* name;
    Op op;
    std::string file;
    int err;
    std::string said;
  } cases[] = {
      {"no room", Op::kWrite, "-bulkfts-0-runs", ENOSPC, "writing a full-text run: no space left on device"},
      {"an I/O error", Op::kWrite, "-bulkfts-0-runs", EIO, "writing a full-text run: input/output error"},
      {"the runs file not made", Op::kOpen, "-bulkfts-0-runs", EACCES, "-bulkfts-0-runs: permission denied"},
      {"no room for a segment", Op::kWrite, "-bulkfts-0-segment", ENOSPC,
       "writing a lane's full-text segment: no space left on device"},
      {"a later lane's segment", Op::kWrite, "-bulkfts-1-segment", EIO,
       "writing a lane's full-text segment: input/output error"},
      {"the segment file not made", Op::kOpen, "-bulkfts-0-segment", EACCES,
       "-bulkfts-0-segment: permission denied"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir want_dir, dir;
    std::unique_ptr<db::DB> want_db = opstest::OpenDB(want_dir.path() + "/sessions.db");
    ASSERT_NE(want_db, nullptr);
    SyncStats want =
        NewEngine(want_db.get(), dirs, "local", {})->SyncAll(base::Context::Background(), nullptr);
    ASSERT_TRUE(want.index_error.ok()) << want.index_error.message();
    ASSERT_GT(want.synced, 40);
    const std::vector<std::string> want_content = SearchContent(*want_db);

    const std::string path = dir.path() + "/sessions.db";
    testutil::FaultEnv env;
    env.FailOn(tc.op, tc.file, tc.err);
    auto opened = db::DB::Open(path, {.env = &env});
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    std::unique_ptr<db::DB> d = std::move(opened).value();
    auto engine = NewEngine(d.get(), dirs, "local", {});
    std::string log;
    base::SetLogOutputCallback([&](std::string_view line) { log += line; });
    SyncStats first = engine->SyncAll(base::Context::Background(), nullptr);
    base::SetLogOutputStderr();
    EXPECT_GT(env.injected(), 0);
    EXPECT_NE(log.find(tc.said), std::string::npos) << log;
    EXPECT_TRUE(first.index_error.ok()) << first.index_error.message();
    EXPECT_EQ(first.synced, want.synced);
    EXPECT_EQ(first.failed, want.failed);
    EXPECT_FALSE(db::BulkLoading(*d));
    EXPECT_FALSE(db::BulkLoadIncomplete(*d));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "sessions.db" || name == "sessions.db-wal" || name == "sessions.db-shm" ||
                  name == "sessions.db.lock")
          << name;
    }
    base::Status checked = d->Update([](db::sql::Tx& tx) {
      return tx.conn().ExecScript(
          "INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)");
    });
    EXPECT_TRUE(checked.ok()) << checked.message();
    EXPECT_EQ(SearchContent(*d), want_content);

    env.Clear();
    SyncStats second = engine->SyncAll(base::Context::Background(), nullptr);
    EXPECT_TRUE(second.index_error.ok()) << second.index_error.message();
    EXPECT_EQ(second.failed, 0);
    EXPECT_EQ(SearchContent(*d), want_content);
    engine.reset();
    d.reset();
    std::unique_ptr<db::DB> again = opstest::OpenDB(path);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(SearchContent(*again), want_content);
  }
}

}  // namespace
}  // namespace tarnwick::sync
