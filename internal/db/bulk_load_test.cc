#include "internal/db/bulk_load.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/db/search_internal.h"
#include "internal/db/sessions/session_batch.h"
#include "internal/testutil/faults/fault_env.h"
#include "internal/testutil/faults/fault_vfs.h"

namespace tarnwick::db {
namespace {

namespace fs = std::filesystem;
using testing::DBTest;
using testing::QueryInt;
using testing::QueryText;

// The first column of every row `sql` gives, as text.
std::vector<std::string> FirstColumn(sql::Conn& c, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = c.PrepareUncached(sql);
  EXPECT_TRUE(stmt.ok()) << stmt.status().message();
  while (stmt.ok() && *stmt->Step()) out.push_back(stmt->Text(0));
  return out;
}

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
    for (const char* suffix : {"", "-wal", "-journal", "-bulkload"}) {
      if (fs::exists(path_ + suffix))
        fs::copy_file(path_ + suffix, copy + suffix, fs::copy_options::overwrite_existing);
    }
    return copy;
  }
  // The file's journal mode as its header records it: 1 for a rollback
  // journal, 2 for the write-ahead log (the read and write versions).
  static int HeaderMode(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char header[20] = {};
    in.read(header, sizeof header);
    return header[18] == header[19] ? header[18] : -1;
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
  ASSERT_TRUE(*BeginBulkLoad(*db_));
  EXPECT_FALSE(*BeginBulkLoad(*db_));  // once per handle
  EXPECT_EQ(QueryInt(side, "SELECT value FROM stats WHERE key = 'bulk_load_pending'"), 1);
  Write({"a", "b"});
  {
    // A reply with usage: the usage reports find it through their index,
    // which the load keeps up as it writes.
    std::vector<SessionBatchEntry> batch = Batch({"c"});
    batch[0].messages[1].model = "claude-sonnet-4-5";
    batch[0].messages[1].token_usage = R"({"input_tokens":100,"output_tokens":300})";
    for (const SessionBatchOutcome& out : WriteSessionBatch(*db_, batch))
      ASSERT_TRUE(out.status.ok()) << out.status.message();
  }
  EXPECT_TRUE(BulkLoading(*db_));
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"), indexes);
  ASSERT_TRUE(FinishBulkLoad(*db_).ok());
  EXPECT_FALSE(BulkLoading(*db_));
  EXPECT_FALSE(BulkLoadIncomplete(*db_));

  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM stats WHERE key = 'bulk_load_pending'"), 0);
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"), indexes);
  EXPECT_TRUE(
      side.ExecScript("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)").ok());
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'words'"), 9);
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'c'"), 3);
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM message_search_keys WHERE doc_size IS NOT NULL"), 9);
  EXPECT_EQ(QueryText(side,
                      "SELECT group_concat(session_id || ':' || ordinal) FROM messages INDEXED BY "
                      "idx_messages_usage_time WHERE timestamp >= '2026-01-01' AND token_usage != '' AND "
                      "model != '' AND model != '<synthetic>'"),
            "c:1");

  // The file is in its usual form: later writes index as they always do.
  ASSERT_TRUE(db_->InsertMessages({MakeMessage("a", 3, "afterwards")}).ok());
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'afterwards'"), 1);
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM message_search_keys"), 10);
}

// The lanes' indexes put together answer as the one table of a usual write
// does: the same matches, ranks and document sizes for words, phrases and
// prefixes, over batches spread across every lane, with totals large
// enough to take several bytes in the table's records; the lanes' files
// are gone afterwards.
TEST_F(BulkLoadTest, TheLanesTogetherAnswerAsOneTable) {
  const std::vector<std::string> words = {"error",  "build", "fails", "because", "cache",  "config",
                                          "branch", "merge", "test",  "deploy",  "router", "basket"};
  auto batches = [&] {
    std::vector<std::vector<SessionBatchEntry>> out;
    int n = 0;
    for (int b = 0; b < 8; ++b) {
      std::vector<SessionBatchEntry>& batch = out.emplace_back();
      for (int s = 0; s < 5; ++s) {
        SessionBatchEntry e;
        const std::string id = "s" + std::to_string(b) + "-" + std::to_string(s);
        e.session = MakeSession(id);
        for (int m = 0; m < 12; ++m, ++n) {
          std::string text;
          for (int w = 0; w < 40 + n % 23; ++w) text += words[(n * 7 + w * w) % words.size()] + " ";
          // Symbols joined to words in some, for the joins the lanes list.
          if (n % 3 == 0) text += "see build_output-of_the_whole_cluster:" + std::to_string(n % 7) + " (error.)";
          e.messages.push_back(MakeMessage(id, m, text));
        }
        batch.push_back(std::move(e));
      }
    }
    return out;
  };
  auto write_all = [&](DB& db) {
    for (std::vector<SessionBatchEntry>& batch : batches())
      for (const SessionBatchOutcome& out : WriteSessionBatch(db, batch))
        ASSERT_TRUE(out.status.ok()) << out.status.message();
  };
  ASSERT_TRUE(*BeginBulkLoad(*db_));
  write_all(*db_);
  // Put together, not made again from the rows (which would say so).
  std::vector<std::string> logged;
  base::SetLogOutputCallback([&](std::string_view line) { logged.emplace_back(line); });
  base::Status finished = FinishBulkLoad(*db_);
  base::SetLogOutputStderr();
  ASSERT_TRUE(finished.ok()) << finished.message();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("bulk load of " + path_ + " complete"), std::string::npos) << logged[0];
  const std::string usual_path = dir_.File("usual.db");
  {
    auto usual = DB::Open(usual_path);
    ASSERT_TRUE(usual.ok()) << usual.status().message();
    write_all(**usual);
  }
  for (int i = 0; i < BulkFtsBuilder::kMaxLanes; ++i)
    EXPECT_FALSE(fs::exists(path_ + "-bulkfts-" + std::to_string(i))) << i;

  sql::Conn bulk = Side();
  sql::Conn usual = testing::SideConn(usual_path);
  EXPECT_TRUE(
      bulk.ExecScript("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)").ok());
  for (const char* q : {"error", "basket", "\"fails because\"", "b*", "ca*", "conf*", "merge NOT test"}) {
    SCOPED_TRACE(q);
    const std::string sql = fmt::format(
        "SELECT m.session_id || ':' || m.ordinal || ':' || printf('%.12f', f.rank) FROM messages_fts f "
        "JOIN messages m ON m.id = f.rowid WHERE messages_fts MATCH '{}' ORDER BY 1",
        std::string(q));
    const std::vector<std::string> got = FirstColumn(bulk, sql);
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(got, FirstColumn(usual, sql));
  }
  const std::string sizes =
      "SELECT s.id || ':' || k.ordinal || ':' || k.searchable || ':' || IFNULL(k.doc_size, '-') FROM "
      "message_search_keys k JOIN sessions s ON s.rowid = k.session_rowid ORDER BY 1";
  EXPECT_EQ(FirstColumn(bulk, sizes).size(), 480u);
  EXPECT_EQ(FirstColumn(bulk, sizes), FirstColumn(usual, sizes));
  // The totals behind every rank: 480 rows and their tokens.
  const std::string totals = "SELECT hex(block) FROM messages_fts_data WHERE id = 1";
  EXPECT_EQ(FirstColumn(bulk, totals), FirstColumn(usual, totals));
  EXPECT_EQ(FirstColumn(bulk, "SELECT k || '=' || v FROM messages_fts_config ORDER BY k"),
            FirstColumn(usual, "SELECT k || '=' || v FROM messages_fts_config ORDER BY k"));
  // The symbol joins the lanes listed are those the usual writes list, by
  // session and ordinal, and listed for every message.
  auto joins = [](sql::Conn& c) {
    std::map<int64_t, std::string> at;
    for (const std::string& row : FirstColumn(c, "SELECT id || '=' || session_id || ':' || ordinal FROM messages"))
      at[std::stoll(row.substr(0, row.find('=')))] = row.substr(row.find('=') + 1);
    std::set<std::string> out;
    EXPECT_TRUE(ForEachListedJoin(c, [&](uint16_t j, int64_t id) { out.insert(at[id] + "/" + std::to_string(j)); }).ok());
    return out;
  };
  EXPECT_GT(joins(bulk).size(), 480u);
  EXPECT_EQ(joins(bulk), joins(usual));
  EXPECT_EQ(QueryInt(bulk, "SELECT value FROM stats WHERE key = 'message_joins_through'"), 480);

  // The put-together table keeps working as any other: later writes merge
  // into it and the search still agrees.
  ASSERT_TRUE(db_->InsertMessages({MakeMessage("s0-0", 12, "basket afterwards")}).ok());
  EXPECT_EQ(QueryInt(bulk, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'afterwards'"), 1);
  EXPECT_TRUE(bulk.ExecScript("INSERT INTO messages_fts(messages_fts) VALUES ('optimize')").ok());
  EXPECT_TRUE(
      bulk.ExecScript("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)").ok());
}

// A load writes its batches without a savepoint per session: a batch with
// a failing session is undone and written again with them, so that the bad
// session alone is rolled back, as in any other batch, and nothing of it
// reaches the full-text index the load builds.
TEST_F(BulkLoadTest, AFailedSessionIsUndoneAloneDuringALoad) {
  ASSERT_TRUE(*BeginBulkLoad(*db_));
  std::vector<SessionBatchEntry> entries = Batch({"a", "bad", "c"});
  entries[1].messages[2].ordinal = 1;  // a duplicate ordinal: the third insert fails
  entries[1].messages[2].content = "poison";
  std::vector<SessionBatchOutcome> out = WriteSessionBatch(*db_, entries);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[0].status.ok()) << out[0].status.message();
  EXPECT_EQ(out[0].messages_inserted, 3);
  EXPECT_FALSE(out[1].status.ok());
  EXPECT_EQ(out[1].step, SessionBatchStep::kMessages);
  EXPECT_EQ(out[1].messages_inserted, 0);
  EXPECT_TRUE(out[2].status.ok()) << out[2].status.message();
  Write({"d"});
  ASSERT_TRUE(FinishBulkLoad(*db_).ok());

  sql::Conn side = Side();
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM sessions WHERE id = 'bad'"), 0);
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM messages WHERE session_id = 'bad'"), 0);
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM messages"), 9);
  EXPECT_EQ(QueryInt(side, "SELECT value FROM stats WHERE key = 'message_count'"), 9);
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM message_search_keys"), 9);
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'words'"), 9);
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'poison OR bad'"), 0);
  EXPECT_TRUE(
      side.ExecScript("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)").ok());
}

// With no other connection on the file, the load writes without the log:
// the file leaves WAL mode for the load, with the marker file beside it, and
// is back in WAL mode, marker gone, once complete. A crash meanwhile (the
// file as it stands, with the marker file) makes the next open build the
// file again; with another connection open the load keeps the log.
TEST_F(BulkLoadTest, TheLoadWritesOutsideTheLogWhenNothingElseHasTheFile) {
  const std::string marker = path_ + "-bulkload";
  ASSERT_EQ(HeaderMode(path_), 2);
  ASSERT_TRUE(*BeginBulkLoad(*db_));
  Write({"a", "b"});
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(HeaderMode(path_), 1);
  const std::string during = CopyAsCrashed();
  {
    // A reader meanwhile leaves the file's mode alone.
    auto c = sql::Conn::Open(path_, sql::ConnOptions{.query_only = true});
    ASSERT_TRUE(c.ok()) << c.status().message();
    EXPECT_EQ(QueryInt(*c, "SELECT COUNT(*) FROM sessions"), 2);
  }
  EXPECT_EQ(HeaderMode(path_), 1);
  Write({"c"});
  ASSERT_TRUE(FinishBulkLoad(*db_).ok());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(HeaderMode(path_), 2);
  {
    sql::Conn c = Side();
    EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages"), 9);
    EXPECT_TRUE(
        c.ExecScript("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)").ok());
    EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'words'"), 9);
  }
  ASSERT_TRUE(db_->InsertMessages({MakeMessage("a", 3, "afterwards")}).ok());
  EXPECT_TRUE(fs::exists(path_ + "-wal"));

  // The crashed copy: built again, even with its stats row gone.
  {
    sql::Conn c = testing::SideConn(during);
    testing::Exec(c, "DELETE FROM stats WHERE key = 'bulk_load_pending'");
  }
  {
    auto opened = DB::Open(during);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
  }
  EXPECT_EQ(Sessions(during), 0);
  EXPECT_FALSE(fs::exists(during + "-bulkload"));

  // Another connection open at the start: the load keeps the log.
  StartAfresh();
  {
    sql::Conn side = Side();
    EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM sessions"), 0);
    ASSERT_TRUE(*BeginBulkLoad(*db_));
    Write({"a"});
    EXPECT_EQ(HeaderMode(path_), 2);
    ASSERT_TRUE(FinishBulkLoad(*db_).ok());
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM messages"), 3);
  }

  // A connection that opens the file to write during the load puts it back
  // in WAL mode; the load still completes it, full-text index and all.
  StartAfresh();
  ASSERT_TRUE(*BeginBulkLoad(*db_));
  Write({"a"});
  { sql::Conn side = Side(); }
  EXPECT_EQ(HeaderMode(path_), 2);
  Write({"b"});
  ASSERT_TRUE(FinishBulkLoad(*db_).ok());
  EXPECT_FALSE(fs::exists(marker));
  sql::Conn c = Side();
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'words'"), 6);
  EXPECT_TRUE(
      c.ExecScript("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)").ok());
}

// No load where the file was not made by this open, or already holds rows.
TEST_F(BulkLoadTest, NoLoadOnAFileThatWasThereOrHoldsRows) {
  Write({"a"});
  EXPECT_FALSE(*BeginBulkLoad(*db_));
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
  EXPECT_FALSE(*BeginBulkLoad(**reopened));
  sql::Conn side = testing::SideConn(path_);
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM stats WHERE key = 'bulk_load_pending'"), 0);
}

// A crash during a load leaves the marker: the next open builds the file
// again. A crash after it completed, or after a write of another kind
// ended it, leaves the file as any other write would.
TEST_F(BulkLoadTest, ACrashDuringTheLoadRebuildsTheFileAndNothingElse) {
  ASSERT_TRUE(*BeginBulkLoad(*db_));
  Write({"a", "b"});
  const std::string during = CopyAsCrashed();
  EXPECT_EQ(Sessions(during), 2);  // the rows are there, their full-text index is not
  // What the load's full-text lanes had written beside it goes too.
  const std::string lane_file = during + "-bulkfts-1";
  { std::ofstream(lane_file) << "partial"; }
  {
    auto opened = DB::Open(during);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
  }
  EXPECT_EQ(Sessions(during), 0);
  EXPECT_FALSE(fs::exists(lane_file));
  {
    sql::Conn c = testing::SideConn(during);
    EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM stats WHERE key = 'bulk_load_pending'"), 0);
  }

  // A write under the write token other than a batch ends the load first,
  // so that what it writes is never lost to a rebuild.
  ASSERT_TRUE(db_->StarSession("a").ok());
  EXPECT_FALSE(BulkLoading(*db_));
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
  ASSERT_TRUE(*BeginBulkLoad(*db_));
  Write({"a"});
  {
    // A trigger that refuses the marker's removal fails both the copy of
    // the full-text index and the completion that makes it from the rows.
    sql::Conn side = Side();
    ASSERT_TRUE(side.ExecScript("CREATE TRIGGER keep_marker BEFORE DELETE ON stats WHEN old.key = "
                                "'bulk_load_pending' BEGIN SELECT RAISE(ABORT, 'the marker stays'); END")
                    .ok());
  }
  base::Status finished = FinishBulkLoad(*db_);
  EXPECT_FALSE(finished.ok());
  EXPECT_TRUE(BulkLoadIncomplete(*db_));
  auto star = db_->StarSession("a");
  ASSERT_FALSE(star.ok());
  EXPECT_NE(star.status().message().find("could not be completed"), std::string::npos)
      << star.status().message();
  for (const SessionBatchOutcome& out : WriteSessionBatch(*db_, Batch({"b"}))) EXPECT_FALSE(out.status.ok());
  sql::Conn c = Side();
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM stats WHERE key = 'bulk_load_pending'"), 1);
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM starred_sessions"), 0);
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM sessions WHERE id = 'b'"), 0);
}

// A write that fails for lack of space during the load is rolled back by
// SQLite: the file keeps the batches before it. The load ends there and,
// with the completion from the stored rows failing too, is incomplete:
// reads answer with those rows, every write is refused with the cause in
// its chain (so that a caller can say the disk is full), and another
// handle's open waits rather than building the file again under this one.
// Once there is room, the index is completed from the rows it holds
// (nothing committed lost, its full text whole), writes are taken again,
// the waiting open goes on with the completed file, and later opens keep it.
TEST_F(BulkLoadTest, AFullDiskDuringTheLoadLeavesTheCommittedRowsToBeCompleted) {
  testutil::FaultVfs& vfs = testutil::FaultVfs::Install();
  StartAfresh();  // the index's connections go through the fault layer
  const std::string marker = path_ + "-bulkload";
  ASSERT_TRUE(*BeginBulkLoad(*db_));
  Write({"a"});
  ASSERT_TRUE(fs::exists(marker));
  ASSERT_EQ(HeaderMode(path_), 1);
  // No room for one more byte in any file of the disk.
  vfs.FailOn(testutil::FaultVfs::Op::kGrow, "");
  std::vector<SessionBatchEntry> large = Batch({"b", "c"});
  for (SessionBatchEntry& e : large)
    e.messages.push_back(MakeMessage(e.session.id, 3, std::string(200000, 'w')));
  for (const SessionBatchOutcome& out : WriteSessionBatch(*db_, large)) {
    ASSERT_FALSE(out.status.ok());
    EXPECT_TRUE(sql::IsDiskFull(out.status)) << out.status.message();
  }
  for (const SessionBatchOutcome& out : WriteSessionBatch(*db_, Batch({"d"}))) {
    ASSERT_FALSE(out.status.ok());
    EXPECT_TRUE(IsIndexIncomplete(out.status)) << out.status.message();
    EXPECT_TRUE(sql::IsDiskFull(out.status)) << out.status.message();
  }
  EXPECT_TRUE(BulkLoadIncomplete(*db_));
  EXPECT_FALSE(BulkLoading(*db_));
  auto star = db_->StarSession("a");
  ASSERT_FALSE(star.ok());
  EXPECT_TRUE(sql::IsDiskFull(star.status())) << star.status().message();
  EXPECT_TRUE(star.status().IsNoSpace()) << star.status().message();
  EXPECT_TRUE(IsIndexFailure(star.status()));
  EXPECT_TRUE(fs::exists(marker));
  {
    // A reader's connection, which writes nothing.
    auto c = sql::Conn::Open(path_, sql::ConnOptions{.query_only = true});
    ASSERT_TRUE(c.ok()) << c.status().message();
    EXPECT_EQ(QueryText(*c, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(QueryText(*c, "SELECT group_concat(id) FROM (SELECT id FROM sessions ORDER BY id)"), "a");
  }
  auto page = db_->ListSessions(base::Context::Background(), SessionFilter{});
  ASSERT_TRUE(page.ok()) << page.status().message();
  ASSERT_EQ(page->sessions.size(), 1u);
  EXPECT_EQ(page->sessions[0].id, "a");
  // The files as a crash now would leave them (opened once there is room).
  const std::string crashed = CopyAsCrashed();

  // Still no room: the completion fails and says why.
  base::Status again = CompleteIncompleteIndex(*db_);
  EXPECT_TRUE(IsIndexIncomplete(again)) << again.message();
  EXPECT_TRUE(sql::IsDiskFull(again)) << again.message();
  EXPECT_TRUE(BulkLoadIncomplete(*db_));

  std::promise<void> waits;
  auto other = std::async(std::launch::async, [&] {
    OpenOptions options;
    options.on_lock_wait = [&](std::string_view) { waits.set_value(); };
    return DB::Open(path_, options);
  });
  waits.get_future().wait();
  vfs.Clear();
  {
    // A crash while the load was incomplete leaves a file the next open
    // builds again.
    auto opened = DB::Open(crashed);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    EXPECT_EQ(Sessions(crashed), 0);
  }
  ASSERT_TRUE(CompleteIncompleteIndex(*db_).ok());
  EXPECT_FALSE(BulkLoadIncomplete(*db_));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(path_ + "-journal"));
  EXPECT_EQ(HeaderMode(path_), 2);
  EXPECT_TRUE(CompleteIncompleteIndex(*db_).ok());  // nothing left to do
  Write({"b", "c"});
  ASSERT_TRUE(db_->StarSession("a").ok());
  {
    sql::Conn c = Side();
    EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM sessions"), 3);
    EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM stats WHERE key = 'bulk_load_pending'"), 0);
    EXPECT_EQ(QueryText(c, "PRAGMA integrity_check"), "ok");
    EXPECT_TRUE(
        c.ExecScript("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)").ok());
    EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'words'"), 9);
    EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM message_search_keys WHERE doc_size IS NOT NULL"), 9);
  }
  base::Result<std::unique_ptr<DB>> waited = other.get();
  ASSERT_TRUE(waited.ok()) << waited.status().message();
  waited->reset();
  db_.reset();
  EXPECT_EQ(Sessions(path_), 3);
}

// A first sync whose disk fills at one phase of its load or another: a
// batch's pages or its journal, the lanes building their full-text indexes
// or merging them, the copy of the full text into the index (its pages and
// journal, written as it commits), the sync that makes the file durable.
// At no moment is the file damaged: the files as a crash at the instant of
// each failed write would leave them (the index with its journal) open
// whole, holding the sessions committed by then. Once the load has ended,
// the index answers the session list and the stats with what was
// committed; where it could not be completed, writes are refused and the
// index is completed once there is room, from the rows it holds, its full
// text whole; the next writes are taken, and the next open keeps it all.
TEST_F(BulkLoadTest, AFullDiskAtEachPhaseOfTheLoadNeverLeavesADamagedFile) {
  using Vfs = testutil::FaultVfs::Op;
  using Env = testutil::FaultEnv::Op;
  testutil::FaultVfs& vfs = testutil::FaultVfs::Install();
  struct VfsFault {
    Vfs op;
    std::string suffix;
  };
  struct EnvFault {
    Env op;
    std::string suffix;
    int err;
  };
  struct Case {
    const char* name;
    bool before_finish;  // the fault comes after the second batch, before the end
    std::vector<VfsFault> vfs;
    std::vector<EnvFault> env;
    std::vector<std::string> kept;  // the sessions the index holds after the load
    bool completed;                 // the load completed despite the fault
    bool disk_full;                 // the refusals say the disk is full
    int cache_pages = 0;            // the writer's page cache, when made small
  };
  // "" is every file of the disk; the index's pages and its log failing
  // alone let its journal take the pages first.
  const std::vector<VfsFault> disk = {{Vfs::kGrow, ""}};
  const std::vector<VfsFault> pages = {{Vfs::kGrow, "sessions.db"}, {Vfs::kGrow, "sessions.db-wal"}};
  const std::vector<std::string> first = {"a", "b"}, both = {"a", "b", "c", "d"};
  const std::vector<Case> cases = {
      {"a batch's journal", false, disk, {}, first, false, true},
      {"a batch's pages, written as it commits", false, pages, {}, first, false, true},
      {"a batch's pages, spilled from the page cache before it commits", false, pages, {}, first, false, true,
       16},
      {"the lanes' index builds", false, {}, {{Env::kWrite, "-bulkfts-0-runs", ENOSPC}}, both, true, false},
      {"the lanes' merge", true, {}, {{Env::kWrite, "-bulkfts-1-segment", ENOSPC}}, both, true, false},
      {"the copy's journal", true, disk, {}, both, false, true},
      {"the copy's pages, written as it commits", true, pages, {}, both, false, true},
      {"the sync of the completed file", true, {}, {{Env::kFsync, "sessions.db", EIO}}, both, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    db_.reset();
    for (const char* suffix : {"", "-wal", "-shm", "-journal", "-bulkload"}) fs::remove(path_ + suffix);
    testutil::FaultEnv env;
    {
      auto opened = DB::Open(path_, {.env = &env});
      ASSERT_TRUE(opened.ok()) << opened.status().message();
      db_ = std::move(opened).value();
    }
    if (tc.cache_pages > 0) {
      base::Status small = db_->Update([&](sql::Tx& tx) {
        return tx.conn().ExecScript(fmt::format("PRAGMA cache_size = {}", tc.cache_pages));
      });
      ASSERT_TRUE(small.ok()) << small.message();
    }
    ASSERT_TRUE(*BeginBulkLoad(*db_));
    Write(first);
    ASSERT_EQ(HeaderMode(path_), 1);
    // The files at each failed write, as a crash then would leave them.
    std::vector<std::string> snapshots;
    vfs.OnFault([&](const std::string&) {
      const std::string copy = dir_.File("at-fault-" + std::to_string(snapshots.size()) + ".db");
      for (const char* suffix : {"", "-journal", "-wal"}) {
        if (fs::exists(path_ + suffix))
          fs::copy_file(path_ + suffix, copy + suffix, fs::copy_options::overwrite_existing);
      }
      snapshots.push_back(copy);
    });
    auto arm = [&] {
      for (const VfsFault& f : tc.vfs) vfs.FailOn(f.op, f.suffix);
      for (const EnvFault& f : tc.env) env.FailOn(f.op, f.suffix, f.err);
    };
    std::vector<SessionBatchEntry> large = Batch({"c", "d"});
    for (SessionBatchEntry& e : large)
      e.messages.push_back(MakeMessage(e.session.id, 3, "words " + std::string(300000, 'w')));
    if (!tc.before_finish) arm();
    const int injected_before = vfs.injected();
    for (const SessionBatchOutcome& out : WriteSessionBatch(*db_, large))
      EXPECT_EQ(out.status.ok(), tc.before_finish || tc.completed) << out.status.message();
    if (tc.before_finish) arm();
    base::Status finished = FinishBulkLoad(*db_);
    EXPECT_EQ(finished.ok(), tc.completed) << finished.message();
    EXPECT_EQ(BulkLoadIncomplete(*db_), !tc.completed);
    EXPECT_GT(vfs.injected() - injected_before + env.injected(), 0);

    const std::string kept = fmt::format("{}", fmt::join(tc.kept, ","));
    auto listed = [&] {
      auto page = db_->ListSessions(base::Context::Background(), SessionFilter{});
      EXPECT_TRUE(page.ok()) << page.status().message();
      std::vector<std::string> ids;
      if (page.ok()) {
        for (const Session& s : page->sessions) ids.push_back(s.id);
      }
      std::sort(ids.begin(), ids.end());
      return fmt::format("{}", fmt::join(ids, ","));
    };
    auto counted = [&] {
      auto stats = db_->GetStats(base::Context::Background(), false, false);
      EXPECT_TRUE(stats.ok()) << stats.status().message();
      return stats.ok() ? stats->session_count : -1;
    };
    EXPECT_EQ(listed(), kept);
    EXPECT_EQ(counted(), static_cast<int64_t>(tc.kept.size()));
    {
      // A reader's connection, which writes nothing.
      auto c = sql::Conn::Open(path_, sql::ConnOptions{.query_only = true});
      ASSERT_TRUE(c.ok()) << c.status().message();
      EXPECT_EQ(QueryText(*c, "PRAGMA integrity_check"), "ok");
    }
    if (!tc.completed) {
      auto star = db_->StarSession("a");
      ASSERT_FALSE(star.ok());
      EXPECT_TRUE(IsIndexIncomplete(star.status())) << star.status().message();
      EXPECT_EQ(sql::IsDiskFull(star.status()), tc.disk_full) << star.status().message();
      EXPECT_EQ(star.status().IsNoSpace(), tc.disk_full) << star.status().message();  // its kind says so too
      EXPECT_FALSE(CompleteIncompleteIndex(*db_).ok());
    }

    // Room again.
    vfs.Clear();
    env.Clear();
    // Each snapshot opened as the next open would (rolling a transaction
    // back from its journal).
    EXPECT_EQ(snapshots.empty(), tc.vfs.empty());
    for (const std::string& snapshot : snapshots) {
      SCOPED_TRACE(snapshot);
      sql::Conn c = testing::SideConn(snapshot);
      EXPECT_EQ(QueryText(c, "PRAGMA integrity_check"), "ok");
      const int64_t n = QueryInt(c, "SELECT COUNT(*) FROM sessions");
      EXPECT_TRUE(n == 2 || n == static_cast<int64_t>(tc.kept.size())) << n;
    }
    base::Status completed = CompleteIncompleteIndex(*db_);
    ASSERT_TRUE(completed.ok()) << completed.message();
    EXPECT_FALSE(BulkLoadIncomplete(*db_));
    EXPECT_FALSE(fs::exists(path_ + "-bulkload"));
    EXPECT_FALSE(fs::exists(path_ + "-journal"));
    EXPECT_EQ(HeaderMode(path_), 2);
    EXPECT_EQ(listed(), kept);
    const int64_t messages = 3 * static_cast<int64_t>(tc.kept.size()) + (tc.kept.size() > 2 ? 2 : 0);
    {
      sql::Conn c = Side();
      EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM stats WHERE key = 'bulk_load_pending'"), 0);
      EXPECT_TRUE(
          c.ExecScript("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)").ok());
      EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'words'"), messages);
      EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM message_search_keys WHERE doc_size IS NOT NULL"), messages);
    }
    Write({"e"});
    ASSERT_TRUE(db_->StarSession("a").ok());
    db_.reset();
    {
      auto reopened = DB::Open(path_);
      ASSERT_TRUE(reopened.ok()) << reopened.status().message();
      db_ = std::move(reopened).value();
    }
    EXPECT_EQ(counted(), static_cast<int64_t>(tc.kept.size()) + 1);
  }
}

// The marker file's steps failing, as on a full or failing disk. A marker
// that cannot be made durable (not made, not synced, its folder not synced)
// leaves the load on the log, and the load completes; one that then stays
// is removed at the end like a durable one. A marker that cannot be removed
// at the end (or whose removal cannot be made durable) leaves the load
// incomplete, every later write refused. Whatever failed, the next open
// finds a usable index, and nothing a write acknowledged is lost: the
// completed file with every such write, or, while the marker stands, a file
// built afresh (an open that cannot remove the marker fails and says so).
TEST_F(BulkLoadTest, AMarkerThatCannotBeWrittenOrRemovedLosesNothing) {
  using Op = testutil::FaultEnv::Op;
  struct Fault {
    Op op;
    std::string suffix;
    int err;
    int from_nth;
  };
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    bool healed_before_finish;  // the faults are cleared before the load ends
    std::string finish_error;   // "" when the load completes
    std::string reopen_error;   // of an open through the failing disk; "" when it opens
    int64_t sessions_kept;      // after an open with the disk mended
  };
  const std::string dir = dir_.path();
  const std::string marker = path_ + "-bulkload";
  const std::vector<Case> cases = {
      {"marker not made", {{Op::kOpen, "-bulkload", ENOSPC, 1}}, false, "", "", 2},
      {"marker not synced", {{Op::kFsync, "-bulkload", EIO, 1}}, false, "", "", 2},
      {"marker's folder not synced", {{Op::kFsync, dir, EIO, 1}}, false, "", "", 2},
      {"marker neither synced nor removed, then the disk mends",
       {{Op::kFsync, "-bulkload", EIO, 1}, {Op::kRemove, "-bulkload", EIO, 1}},
       true,
       "",
       "",
       2},
      {"marker neither synced nor ever removed",
       {{Op::kFsync, "-bulkload", EIO, 1}, {Op::kRemove, "-bulkload", EIO, 1}},
       false,
       "removing " + marker + ": input/output error",
       "removing " + marker + ": Input/output error",
       0},
      {"marker not removed at the end",
       {{Op::kRemove, "-bulkload", EIO, 1}},
       false,
       "removing " + marker + ": input/output error",
       "removing " + marker + ": Input/output error",
       0},
      // The first sync of the folder is the marker's own.
      {"marker's removal not synced",
       {{Op::kFsync, dir, EIO, 2}},
       false,
       "syncing " + dir + ": input/output error",
       "",
       2},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StartAfresh();
    db_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path_ + suffix);
    testutil::FaultEnv env;
    for (const Fault& f : tc.faults) env.FailOn(f.op, f.suffix, f.err, f.from_nth);
    {
      auto opened = DB::Open(path_, {.env = &env});
      ASSERT_TRUE(opened.ok()) << opened.status().message();
      std::unique_ptr<DB> db = std::move(opened).value();
      ASSERT_TRUE(*BeginBulkLoad(*db));
      for (const SessionBatchOutcome& out : WriteSessionBatch(*db, Batch({"a", "b"})))
        ASSERT_TRUE(out.status.ok()) << out.status.message();
      if (tc.healed_before_finish) env.Clear();
      base::Status finished = FinishBulkLoad(*db);
      EXPECT_GT(env.injected(), 0);
      base::Result<bool> star = db->StarSession("a");
      if (tc.finish_error.empty()) {
        EXPECT_TRUE(finished.ok()) << finished.message();
        EXPECT_FALSE(BulkLoadIncomplete(*db));
        EXPECT_TRUE(star.ok()) << star.status().message();
      } else {
        EXPECT_THAT(finished.message(), ::testing::HasSubstr(tc.finish_error));
        EXPECT_TRUE(BulkLoadIncomplete(*db));
        ASSERT_FALSE(star.ok());
        EXPECT_TRUE(IsIndexIncomplete(star.status())) << star.status().message();
      }
    }
    {
      auto reopened = DB::Open(path_, {.env = &env});
      if (tc.reopen_error.empty()) {
        EXPECT_TRUE(reopened.ok()) << reopened.status().message();
      } else {
        ASSERT_FALSE(reopened.ok());
        EXPECT_EQ(reopened.status().message(), tc.reopen_error);
        EXPECT_TRUE(fs::exists(marker));
      }
    }
    auto mended = DB::Open(path_);
    ASSERT_TRUE(mended.ok()) << mended.status().message();
    EXPECT_FALSE(fs::exists(marker));
    for (int i = 0; i < BulkFtsBuilder::kMaxLanes; ++i)
      EXPECT_FALSE(fs::exists(path_ + "-bulkfts-" + std::to_string(i))) << i;
    sql::Conn c = Side();
    EXPECT_EQ(QueryText(c, "PRAGMA integrity_check"), "ok");
    EXPECT_TRUE(
        c.ExecScript("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)").ok());
    EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM sessions"), tc.sessions_kept);
    EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'words'"),
              3 * tc.sessions_kept);
    // Starred above exactly when the load completed.
    EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM starred_sessions WHERE session_id = 'a'"),
              tc.finish_error.empty() ? 1 : 0);
    // The index takes writes again.
    for (const SessionBatchOutcome& out : WriteSessionBatch(**mended, Batch({"c"})))
      EXPECT_TRUE(out.status.ok()) << out.status.message();
  }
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

// A lane's failure (here a message id given twice) ends the load: later
// batches, however large, are dropped without waiting for room, and Finish
// reports the failure. The second lane is still indexing its part of the
// first batch when the first lane fails, and takes its bytes off the count
// afterwards: the count must not go below zero and keep a later batch
// waiting for room that no lane will ever free.
TEST(BulkFtsBuilderTest, ALaneFailureNeverLeavesABatchWaiting) {
  testutil::TempDir dir;
  auto builder = BulkFtsBuilder::Start(dir.File("index.db"), base::DefaultEnv(), 2);
  ASSERT_TRUE(builder.ok()) << builder.status().message();
  auto doc = [](int64_t id, std::string text) {
    BulkFtsDoc d;
    d.id = id;
    d.session_rowid = 1;
    d.ordinal = id;
    d.text = std::move(text);
    return d;
  };
  std::string words;
  while (words.size() < (6u << 20)) words += "alpha beta gamma delta epsilon zeta eta theta ";
  std::vector<BulkFtsDoc> first;
  // The first lane's part: a document, the same id again (refused at once),
  // and text it never reaches, as large as the second lane's part.
  first.push_back(doc(1, "first"));
  first.push_back(doc(1, "again"));
  first.push_back(doc(1, std::string(words.size(), '.')));
  first.push_back(doc(2, words));  // the second lane's part
  (*builder)->Add(std::move(first));
  // Let the second lane finish its part after the first lane's failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 3; ++i) {
    std::vector<BulkFtsDoc> big;
    big.push_back(doc(10 + i, std::string(BulkFtsBuilder::kQueuedBytes + (8 << 20), 'x')));
    (*builder)->Add(std::move(big));
  }
  base::Status finished = (*builder)->Finish();
  EXPECT_FALSE(finished.ok());
  EXPECT_NE(finished.message().find("comes after"), std::string::npos) << finished.message();
}

// The lanes' segments copied into the index as their merges write them:
// segments of megabytes (more than the copy reads at a time) with doclists
// long enough to have doclist indexes, and a lane between two others that
// indexes no token at all, so that the last lane's segment takes the id
// after the first's. Put together, the index answers as one FTS5 table
// filled the usual way with the same rows: the same matches and ranks for
// words, phrases and prefixes, the same document sizes and totals.
TEST(BulkFtsBuilderTest, SegmentsCopiedAsTheyAreWrittenAnswerAsOneTable) {
  testutil::TempDir dir;
  const std::string path = dir.File("index.db");
  {
    auto made = DB::Open(path);
    ASSERT_TRUE(made.ok()) << made.status().message();
  }
  auto builder = BulkFtsBuilder::Start(path, base::DefaultEnv(), 3);
  ASSERT_TRUE(builder.ok()) << builder.status().message();
  auto usual = sql::Conn::Open("", sql::ConnOptions{.scratch = true});
  ASSERT_TRUE(usual.ok()) << usual.status().message();
  ASSERT_TRUE(usual
                  ->ExecScript("CREATE VIRTUAL TABLE t USING fts5(content, tokenize='porter unicode61', "
                               "prefix='1 2')")
                  .ok());
  auto insert = usual->PrepareUncached("INSERT INTO t (rowid, content) VALUES (?, ?)");
  ASSERT_TRUE(insert.ok()) << insert.status().message();
  ASSERT_TRUE(usual->ExecScript("BEGIN").ok());
  // Each batch: three groups of documents of one length, so that the first
  // lane takes the first group, the second the second (punctuation only)
  // and the third the last.
  constexpr size_t kLength = 240;
  constexpr int kPerGroup = 100;
  int64_t id = 0;
  for (int b = 0; b < 100; ++b) {
    std::vector<BulkFtsDoc> docs;
    for (int g = 0; g < 3; ++g) {
      for (int i = 0; i < kPerGroup; ++i) {
        BulkFtsDoc d;
        d.id = ++id;
        d.session_rowid = 1 + b;
        d.ordinal = g * kPerGroup + i;
        if (g == 1) {
          d.text = std::string(kLength, '.');
        } else {
          d.text = "alpha";
          for (int w = 0; d.text.size() + 8 < kLength; ++w) {
            const int64_t n = (id * 7919 + w * w * 31) % 5000;
            d.text += fmt::format(" {}{}{}", static_cast<char>('b' + n % 24),
                                  static_cast<char>('a' + n / 24 % 26), n / 624);
          }
          d.text.resize(kLength, ' ');
        }
        ASSERT_TRUE(insert->BindAll({d.id, d.text}).ok());
        ASSERT_TRUE(insert->Exec().ok());
        docs.push_back(std::move(d));
      }
    }
    (*builder)->Add(std::move(docs));
  }
  ASSERT_TRUE(usual->ExecScript("COMMIT").ok());
  (*builder)->EndInput();
  sql::Conn& conn = (*builder)->conn();
  ASSERT_TRUE(conn.Exec("ATTACH DATABASE ? AS bulk_index", {sql::ReadWriteFileURI(path)}).ok());
  // As the load's copy does: the keys name messages this file does not hold.
  ASSERT_TRUE(conn.ExecScript("PRAGMA foreign_keys = OFF").ok());
  {
    auto tx = sql::Tx::Begin(conn);
    ASSERT_TRUE(tx.ok()) << tx.status().message();
    base::Status written = (*builder)->WriteInto("bulk_index");
    ASSERT_TRUE(written.ok()) << written.message();
    ASSERT_TRUE(tx->Commit().ok());
  }
  ASSERT_TRUE(conn.ExecScript("DETACH DATABASE bulk_index").ok());

  sql::Conn bulk = testing::SideConn(path);
  // The first and the last lane's segments, the second lane none.
  EXPECT_EQ(
      FirstColumn(bulk, "SELECT DISTINCT id >> 37 FROM messages_fts_data WHERE id >= 1 << 37 ORDER BY 1"),
      (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(FirstColumn(bulk, "SELECT id FROM messages_fts_data WHERE id & (1 << 36) LIMIT 1").empty());
  EXPECT_GT(QueryInt(bulk, "SELECT SUM(length(block)) FROM messages_fts_data"), int64_t{2} << 20);
  for (const char* q : {"alpha", "ba0", "\"alpha ca1\"", "a*", "al*", "b*", "ca*", "alpha NOT da2", "zz"}) {
    SCOPED_TRACE(q);
    const std::string match = fmt::format("MATCH '{}' ORDER BY rowid", std::string(q));
    const std::vector<std::string> got = FirstColumn(
        bulk, "SELECT rowid || ':' || printf('%.12f', rank) FROM messages_fts WHERE messages_fts " + match);
    EXPECT_EQ(got,
              FirstColumn(*usual, "SELECT rowid || ':' || printf('%.12f', rank) FROM t WHERE t " + match));
    if (std::string_view(q) != "zz") {
      EXPECT_FALSE(got.empty());
    }
  }
  EXPECT_EQ(FirstColumn(bulk, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'alpha'"),
            std::vector<std::string>{"20000"});
  EXPECT_EQ(FirstColumn(bulk, "SELECT id || ':' || hex(sz) FROM messages_fts_docsize ORDER BY id"),
            FirstColumn(*usual, "SELECT id || ':' || hex(sz) FROM t_docsize ORDER BY id"));
  EXPECT_EQ(FirstColumn(bulk, "SELECT hex(block) FROM messages_fts_data WHERE id = 1"),
            FirstColumn(*usual, "SELECT hex(block) FROM t_data WHERE id = 1"));
  EXPECT_EQ(QueryInt(bulk, "SELECT COUNT(*) FROM message_search_keys"), 30000);
}

}  // namespace
}  // namespace tarnwick::db
