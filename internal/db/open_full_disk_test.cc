// An index on a disk with no room left for its log files: opened for reading
// only, it answers reads from what it holds (the log's changes included),
// refuses writes as a full disk does without touching the files, and writes
// again once there is room.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/db/sessions/write_steps.h"
#include "internal/db/sql/pool.h"
#include "internal/db/sql/sqlite.h"
#include "internal/testutil/faults/fault_vfs.h"

namespace tarnwick::db {
namespace {

using testing::Ctx;
using testing::QueryInt;
using testing::ReadFile;
using testing::SideConn;
using testing::TempDir;
using Vfs = testutil::FaultVfs::Op;

Session SessionNamed(const std::string& id) {
  Session s;
  s.id = id;
  s.project = "proj";
  s.machine = "local";
  s.agent = "claude";
  s.first_message = "lantern " + id;
  s.message_count = 1;
  s.user_message_count = 1;
  return s;
}

std::vector<Message> MessageOf(const std::string& id) {
  Message m;
  m.session_id = id;
  m.ordinal = 0;
  m.role = "user";
  m.content = "lantern " + id;
  m.content_length = static_cast<int64_t>(m.content.size());
  m.timestamp = "2026-01-05T10:00:00Z";
  return {m};
}

// The ids of the listed sessions, newest first.
std::vector<std::string> Listed(DB& db) {
  std::vector<std::string> ids;
  auto page = db.ListSessions(Ctx(), SessionFilter{});
  EXPECT_TRUE(page.ok()) << page.status().message();
  if (page.ok()) {
    for (const Session& s : page->sessions) ids.push_back(s.id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

int64_t SearchHits(DB& db, const std::string& word) {
  SearchFilter f;
  f.query = word;
  f.limit = 10;
  auto page = db.Search(Ctx(), f);
  EXPECT_TRUE(page.ok()) << page.status().message();
  return page.ok() ? static_cast<int64_t>(page->results.size()) : -1;
}

// How the files beside the index stand when the disk fills.
enum class Left {
  kNothing,          // closed cleanly: the file alone
  kLogAndIndex,      // a crash: the log holds a change, its index beside it
  kLogWithoutIndex,  // the log holds a change, its index is gone
  kOlderVersion,     // closed cleanly, by a version that wrote an older data version
};

// Session "a" is in the file; session "b" is in the log where one is left
// (written by a connection that never copies its log back, the files copied
// while it was open, as a crash leaves them), else in the file too.
void MakeIndex(const std::string& dir, Left left, const std::string& path) {
  const std::string built = dir + "/built.db";
  {
    auto db = DB::Open(built);
    ASSERT_TRUE(db.ok()) << db.status().message();
    ASSERT_TRUE((*db)->WriteSessionWithMessages(SessionNamed("a"), MessageOf("a")).ok());
    if (left == Left::kNothing || left == Left::kOlderVersion) {
      ASSERT_TRUE((*db)->WriteSessionWithMessages(SessionNamed("b"), MessageOf("b")).ok());
    }
    ASSERT_TRUE((*db)->Close().ok());
  }
  namespace fs = std::filesystem;
  if (left == Left::kNothing || left == Left::kOlderVersion) {
    if (left == Left::kOlderVersion) {
      sql::Conn c = SideConn(built);
      testing::Exec(c, "PRAGMA user_version = 11");
    }
    fs::copy_file(built, path);
    return;
  }
  sql::Conn c = SideConn(built);
  testing::Exec(c, "PRAGMA wal_autocheckpoint = 0");
  auto tx = sql::Tx::Begin(c);
  ASSERT_TRUE(tx.ok()) << tx.status().message();
  ASSERT_TRUE(UpsertSessionStep(c, SessionNamed("b"), nullptr).ok());
  ASSERT_TRUE(WriteMessagesWithKeysStep(c, MessageOf("b"), nullptr).ok());
  ASSERT_TRUE(tx->Commit().ok());
  fs::copy_file(built, path);
  fs::copy_file(built + "-wal", path + "-wal");
  if (left == Left::kLogAndIndex) fs::copy_file(built + "-shm", path + "-shm");
}

TEST(FullDiskOpenTest, ReadsWhatTheFileHoldsAndWritesOnceThereIsRoom) {
  testutil::ScopedFaultVfs vfs;
  const struct {
    const char* name;
    Left left;
    bool readable;
    bool maps_index;  // the readers map the log's index (read-only)
  } cases[] = {
      {"closed cleanly", Left::kNothing, true, false},
      {"a crash left changes in the log, with its index", Left::kLogAndIndex, true, true},
      {"the log holds changes without its index", Left::kLogWithoutIndex, false, false},
      {"written by an older version", Left::kOlderVersion, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("sessions.db");
    MakeIndex(dir.path(), c.left, path);
    const std::string file_before = ReadFile(path);
    const std::string log_before = ReadFile(path + "-wal");

    // The disk is full from the start: no file can be made or grow.
    vfs->FailOn(Vfs::kCreate, "");
    vfs->FailOn(Vfs::kGrow, "");
    {
      // Without asking for reading only, the open says the disk is full.
      auto refused = DB::Open(path);
      ASSERT_FALSE(refused.ok());
      EXPECT_TRUE(sql::IsDiskFull(refused.status())) << refused.status().message();
      EXPECT_EQ(refused.status().message().rfind("disk full: the index could not be opened for writing: ", 0),
                0u)
          << refused.status().message();
    }
    auto opened = DB::Open(path, {.read_only_when_full = true});
    if (!c.readable) {
      ASSERT_FALSE(opened.ok());
      EXPECT_TRUE(sql::IsDiskFull(opened.status())) << opened.status().message();
      vfs->Clear();
      EXPECT_EQ(ReadFile(path), file_before);
      EXPECT_EQ(ReadFile(path + "-wal"), log_before);
      // Nothing was lost: with room the index opens as ever.
      auto later = DB::Open(path);
      ASSERT_TRUE(later.ok()) << later.status().message();
      EXPECT_EQ(Listed(**later), (std::vector<std::string>{"a", "b"}));
      continue;
    }
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    DB& db = **opened;
    ASSERT_TRUE(db.ReadingOnly());
    EXPECT_TRUE(sql::IsDiskFull(db.WriteRefusal()));

    // Reads answer, the change only the log holds among them.
    EXPECT_EQ(Listed(db), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(SearchHits(db, "lantern"), 2);
    auto stats = db.GetStats(Ctx(), false, false);
    ASSERT_TRUE(stats.ok()) << stats.status().message();
    EXPECT_EQ(stats->session_count, 2);
    EXPECT_TRUE(db.IndexVersion().ok());

    // Writes are refused as on a full disk, and touch nothing; so is the
    // reopen for writing while there is no room.
    base::Result<bool> star = db.StarSession("a");
    ASSERT_FALSE(star.ok());
    EXPECT_TRUE(sql::IsDiskFull(star.status())) << star.status().message();
    EXPECT_EQ(star.status().message().rfind(
                  "the index is open for reading only until there is room to write it (", 0),
              0u)
        << star.status().message();
    base::Status upsert = db.UpsertSession(SessionNamed("c"));
    EXPECT_TRUE(sql::IsDiskFull(upsert)) << upsert.message();
    base::Status reopen = db.ReopenForWriting();
    EXPECT_TRUE(sql::IsDiskFull(reopen)) << reopen.message();
    EXPECT_TRUE(db.ReadingOnly());
    EXPECT_EQ(ReadFile(path), file_before);
    EXPECT_EQ(ReadFile(path + "-wal"), log_before);

    // Room again: the handle writes, and keeps what the file and the log held.
    vfs->Clear();
    if (c.maps_index) {
      // A reader still holding a connection that mapped the index read-only
      // holds the reopen off (a connection that writes would share that
      // mapping) until it is done.
      base::Result<Lease> reader = db.AcquireReader(Ctx());
      ASSERT_TRUE(reader.ok()) << reader.status().message();
      EXPECT_EQ(QueryInt(reader->conn(), "SELECT COUNT(*) FROM sessions"), 2);
      base::Status held = db.ReopenForWriting();
      EXPECT_TRUE(sql::IsDiskFull(held)) << held.message();
      EXPECT_TRUE(db.ReadingOnly());
    }
    ASSERT_TRUE(db.ReopenForWriting().ok());
    EXPECT_FALSE(db.ReadingOnly());
    EXPECT_TRUE(db.WriteRefusal().ok());
    star = db.StarSession("a");
    ASSERT_TRUE(star.ok()) << star.status().message();
    ASSERT_TRUE(db.WriteSessionWithMessages(SessionNamed("c"), MessageOf("c")).ok());
    EXPECT_EQ(Listed(db), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(SearchHits(db, "lantern"), 3);
    ASSERT_TRUE(db.Close().ok());

    auto again = DB::Open(path);
    ASSERT_TRUE(again.ok()) << again.status().message();
    EXPECT_FALSE((*again)->ReadingOnly());
    EXPECT_EQ(Listed(**again), (std::vector<std::string>{"a", "b", "c"}));
    auto starred = (*again)->ListStarredSessionIDs(Ctx());
    ASSERT_TRUE(starred.ok());
    EXPECT_EQ(*starred, std::vector<std::string>{"a"});
    sql::Conn side = SideConn(path);
    EXPECT_EQ(testing::QueryText(side, "PRAGMA integrity_check"), "ok");
  }
}

}  // namespace
}  // namespace tarnwick::db
