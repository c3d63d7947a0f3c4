#include "internal/db/bulk_load.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/db/sessions/session_batch.h"

namespace tarnwick::db {
namespace {

namespace fs = std::filesystem;
using testing::DBTest;
using testing::QueryInt;

class BulkLoadTest : public DBTest {
 protected:
  std::vector<SessionBatchEntry> Batch(const std::vector<std::string>& ids) {
    std::vector<SessionBatchEntry> entries;
    for (const std::string& id : ids) {
      SessionBatchEntry e;
      e.session = MakeSession(id);
      for (int i = 0; i < 3; ++i)
        e.messages.push_back(MakeMessage(id, i, id + " words number " + std::to_string(i)));
      entries.push_back(std::move(e));
    }
    return entries;
  }
  void Write(const std::vector<std::string>& ids) {
    for (const SessionBatchOutcome& out : WriteSessionBatch(*db_, Batch(ids)))
      ASSERT_TRUE(out.status.ok()) << out.status.message();
  }
  // The index file as a crash at this instant would leave it (every
  // committed transaction, in the file or its log), copied beside it.
  std::string CopyAsCrashed() {
    const std::string copy = dir_.File("crashed.db");
    for (const char* suffix : {"", "-wal"}) {
      if (fs::exists(path_ + suffix))
        fs::copy_file(path_ + suffix, copy + suffix, fs::copy_options::overwrite_existing);
    }
    return copy;
  }
  static int64_t Sessions(const std::string& path) {
    sql::Conn c = testing::SideConn(path);
    return QueryInt(c, "SELECT COUNT(*) FROM sessions");
  }
};

// A load runs only on a file this handle made and nothing wrote to yet; it
// lasts across the batches and ends at FinishBulkLoad, leaving no marker,
// every index of the schema and a full-text index that matches the rows.
TEST_F(BulkLoadTest, LoadsAFreshFileAndCompletesIt) {
  sql::Conn side = Side();
  const int64_t indexes = QueryInt(side, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'");
  ASSERT_TRUE(*db_->BeginBulkLoad());
  EXPECT_FALSE(*db_->BeginBulkLoad());  // once per handle
  EXPECT_EQ(QueryInt(side, "SELECT value FROM stats WHERE key = 'bulk_load_pending'"), 1);
  Write({"a", "b"});
  Write({"c"});
  EXPECT_TRUE(db_->BulkLoading());
  ASSERT_TRUE(db_->FinishBulkLoad().ok());
  EXPECT_FALSE(db_->BulkLoading());
  EXPECT_FALSE(db_->BulkLoadIncomplete());

  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM stats WHERE key = 'bulk_load_pending'"), 0);
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"), indexes);
  EXPECT_TRUE(
      side.ExecScript("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)").ok());
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'words'"), 9);
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'c'"), 3);
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM message_search_keys WHERE doc_size IS NOT NULL"), 9);

  // The file is in its usual form: later writes index as they always do.
  ASSERT_TRUE(db_->InsertMessages({MakeMessage("a", 3, "afterwards")}).ok());
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'afterwards'"), 1);
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM message_search_keys"), 10);
}

// No load where the file was not made by this open, or already holds rows.
TEST_F(BulkLoadTest, NoLoadOnAFileThatWasThereOrHoldsRows) {
  Write({"a"});
  EXPECT_FALSE(*db_->BeginBulkLoad());
  db_.reset();
  fs::remove(path_);
  fs::remove(path_ + "-wal");
  fs::remove(path_ + "-shm");
  {
    auto made = DB::Open(path_);
    ASSERT_TRUE(made.ok()) << made.status().message();
  }
  auto reopened = DB::Open(path_);  // empty, but made by another open
  ASSERT_TRUE(reopened.ok()) << reopened.status().message();
  EXPECT_FALSE(*(*reopened)->BeginBulkLoad());
  sql::Conn side = testing::SideConn(path_);
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM stats WHERE key = 'bulk_load_pending'"), 0);
}

// A crash during a load leaves the marker: the next open builds the file
// again. A crash after it completed, or after a write of another kind
// ended it, leaves the file as any other write would.
TEST_F(BulkLoadTest, ACrashDuringTheLoadRebuildsTheFileAndNothingElse) {
  ASSERT_TRUE(*db_->BeginBulkLoad());
  Write({"a", "b"});
  const std::string during = CopyAsCrashed();
  EXPECT_EQ(Sessions(during), 2);  // the rows are there, their full-text index is not
  {
    auto opened = DB::Open(during);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
  }
  EXPECT_EQ(Sessions(during), 0);
  {
    sql::Conn c = testing::SideConn(during);
    EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM stats WHERE key = 'bulk_load_pending'"), 0);
  }

  // A write under the write token other than a batch ends the load first,
  // so that what it writes is never lost to a rebuild.
  ASSERT_TRUE(db_->StarSession("a").ok());
  EXPECT_FALSE(db_->BulkLoading());
  Write({"c"});
  const std::string after = CopyAsCrashed();
  {
    auto opened = DB::Open(after);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
  }
  sql::Conn c = testing::SideConn(after);
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM sessions"), 3);
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM starred_sessions WHERE session_id = 'a'"), 1);
  EXPECT_TRUE(
      c.ExecScript("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)").ok());
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'words'"), 9);
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM message_search_keys"), 9);
}

// A load that cannot be completed leaves its marker, so the next open
// builds the file again; until then every write fails rather than being
// acknowledged and lost to that rebuild.
TEST_F(BulkLoadTest, AFailedCompletionRefusesLaterWrites) {
  ASSERT_TRUE(*db_->BeginBulkLoad());
  Write({"a"});
  {
    // A table that takes a dropped index's name makes the index's build fail.
    sql::Conn side = Side();
    ASSERT_TRUE(side.ExecScript("CREATE TABLE idx_tool_calls_category (x)").ok());
  }
  base::Status finished = db_->FinishBulkLoad();
  EXPECT_FALSE(finished.ok());
  EXPECT_TRUE(db_->BulkLoadIncomplete());
  auto star = db_->StarSession("a");
  ASSERT_FALSE(star.ok());
  EXPECT_NE(star.status().message().find("could not be completed"), std::string::npos) << star.status().message();
  for (const SessionBatchOutcome& out : WriteSessionBatch(*db_, Batch({"b"}))) EXPECT_FALSE(out.status.ok());
  sql::Conn c = Side();
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM stats WHERE key = 'bulk_load_pending'"), 1);
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM starred_sessions"), 0);
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM sessions WHERE id = 'b'"), 0);
}

// A marker an open finds on a file that holds user data is the one case
// that rebuilds it; a file without the marker keeps everything.
TEST_F(BulkLoadTest, OnlyTheMarkerMakesAnOpenRebuild) {
  Write({"a"});
  ASSERT_TRUE(db_->StarSession("a").ok());
  db_.reset();
  struct Case {
    const char* name;
    const char* marker_sql;
    int64_t sessions_after;
  } cases[] = {
      {"no marker", "", 1},
      {"marker cleared", "INSERT INTO stats (key, value) VALUES ('bulk_load_pending', 0)", 1},
      {"marker set", "UPDATE stats SET value = 1 WHERE key = 'bulk_load_pending'", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (*tc.marker_sql != 0) {
      sql::Conn c = testing::SideConn(path_);
      testing::Exec(c, tc.marker_sql);
    }
    auto opened = DB::Open(path_);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    opened->reset();
    EXPECT_EQ(Sessions(path_), tc.sessions_after);
  }
}

}  // namespace
}  // namespace tarnwick::db
