// An index on a disk with no room left for its log files (no byte left, or
// no inode left to make them): opened for reading only, it answers reads
// from what it holds (the log's changes included), follows what a handle
// that has room writes beside it, refuses writes as a full disk does
// without touching the files, and writes again once there is room.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/db/sessions/write_steps.h"
#include "internal/db/sql/index_lock.h"
#include "internal/db/sql/pool.h"
#include "internal/db/sql/sqlite.h"
#include "internal/testutil/faults/fault_env.h"
#include "internal/testutil/faults/fault_vfs.h"
#include "internal/testutil/faults/full_disk.h"

namespace tarnwick::db {
namespace {

using testing::Ctx;
using testing::MessageOf;
using testing::QueryInt;
using testing::ReadFile;
using testing::SessionNamed;
using testing::SideConn;
using testing::TempDir;
using testing::WriteFile;
using Vfs = testutil::FaultVfs::Op;
using testutil::NoRoom;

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
  kNothing,           // closed cleanly: the file alone
  kEmptyLogAndIndex,  // what a writable open that met a full disk leaves: an empty log, an index of 3 bytes
  kEmptyLog,          // an empty log alone
  kLogAndIndex,       // a crash: the log holds a change, its index beside it
  kLogWithoutIndex,   // the log holds a change, its index is gone
  kOlderVersion,      // closed cleanly, by a version that wrote an older data version
};

// The room back, for SQLite's files and the handle's own.
void Room(testutil::ScopedFaultVfs& vfs, testutil::FaultEnv& env) {
  vfs->Clear();
  env.Clear();
}

int64_t SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Session "a" is in the file; session "b" is in the log where one holding
// changes is left (written by a connection that never copies its log back,
// the files copied while it was open, as a crash leaves them), else in the
// file too.
void MakeIndex(const std::string& dir, Left left, const std::string& path) {
  const std::string built = dir + "/built.db";
  const bool closed_cleanly = left != Left::kLogAndIndex && left != Left::kLogWithoutIndex;
  {
    auto db = DB::Open(built);
    ASSERT_TRUE(db.ok()) << db.status().message();
    ASSERT_TRUE((*db)->WriteSessionWithMessages(SessionNamed("a"), MessageOf("a")).ok());
    if (closed_cleanly) {
      ASSERT_TRUE((*db)->WriteSessionWithMessages(SessionNamed("b"), MessageOf("b")).ok());
    }
    ASSERT_TRUE((*db)->Close().ok());
  }
  namespace fs = std::filesystem;
  // The lock file an index that was in use has beside it (never removed).
  WriteFile(IndexLock::PathFor(path), "");
  if (left == Left::kNothing || left == Left::kOlderVersion) {
    if (left == Left::kOlderVersion) {
      sql::Conn c = SideConn(built);
      testing::Exec(c, "PRAGMA user_version = 11");
    }
    fs::copy_file(built, path);
    return;
  }
  if (left == Left::kEmptyLogAndIndex || left == Left::kEmptyLog) {
    fs::copy_file(built, path);
    WriteFile(path + "-wal", "");
    if (left == Left::kEmptyLogAndIndex) WriteFile(path + "-shm", std::string(3, '\0'));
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
  testutil::FaultEnv env;
  const struct {
    const char* name;
    Left left;
    NoRoom disk;
    bool readable;
    bool maps_index;  // the readers map the log's index (read-only), taking SQLite's locks
  } cases[] = {
      // The refused open leaves the empty log and the short index behind.
      {"closed cleanly, no byte left", Left::kNothing, NoRoom::kNoByte, true, true},
      {"closed cleanly, no file can be made", Left::kNothing, NoRoom::kNoByteNorFile, true, false},
      {"closed cleanly, no inode left", Left::kNothing, NoRoom::kNoInode, true, false},
      {"the empty log and the short index of a refused open", Left::kEmptyLogAndIndex, NoRoom::kNoByteNorFile,
       true, true},
      {"an empty log without its index", Left::kEmptyLog, NoRoom::kNoByteNorFile, true, false},
      {"a crash left changes in the log, with its index", Left::kLogAndIndex, NoRoom::kNoByteNorFile, true,
       true},
      {"the log holds changes without its index", Left::kLogWithoutIndex, NoRoom::kNoByteNorFile, false,
       false},
      {"written by an older version", Left::kOlderVersion, NoRoom::kNoByteNorFile, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("sessions.db");
    MakeIndex(dir.path(), c.left, path);
    const std::string file_before = ReadFile(path);
    const std::string log_before = ReadFile(path + "-wal");

    Fill(*vfs, env, c.disk);
    {
      // Without asking for reading only, the open says the disk is full.
      auto refused = DB::Open(path, {.env = &env});
      ASSERT_FALSE(refused.ok());
      EXPECT_TRUE(sql::IsDiskFull(refused.status())) << refused.status().message();
      EXPECT_EQ(refused.status().message().rfind("disk full: the index could not be opened for writing: ", 0),
                0u)
          << refused.status().message();
      if (c.disk == NoRoom::kNoInode) {
        EXPECT_NE(refused.status().message().find("no room for new files"), std::string::npos)
            << refused.status().message();
      }
    }
    if (c.disk == NoRoom::kNoByte) {
      // What SQLite leaves on a real full disk.
      EXPECT_EQ(SizeOf(path + "-wal"), 0);
      EXPECT_EQ(SizeOf(path + "-shm"), 3);
    }
    auto opened = DB::Open(path, {.read_only_when_full = true, .env = &env});
    if (!c.readable) {
      ASSERT_FALSE(opened.ok());
      EXPECT_TRUE(sql::IsDiskFull(opened.status())) << opened.status().message();
      Room(vfs, env);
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
    if (c.disk == NoRoom::kNoInode) {
      EXPECT_NE(star.status().message().find("(no room for new files on the disk: "), std::string::npos)
          << star.status().message();
    }
    base::Status upsert = db.UpsertSession(SessionNamed("c"));
    EXPECT_TRUE(sql::IsDiskFull(upsert)) << upsert.message();
    base::Status reopen = db.ReopenForWriting();
    EXPECT_TRUE(sql::IsDiskFull(reopen)) << reopen.message();
    EXPECT_TRUE(db.ReadingOnly());
    EXPECT_EQ(ReadFile(path), file_before);
    EXPECT_EQ(ReadFile(path + "-wal"), log_before);

    // Room again: the handle writes, and keeps what the file and the log held.
    Room(vfs, env);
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

// A handle that has room writes beside one that could only read at its open
// (another process, once some room was freed): every read of the reading
// handle answers, and sees what the other committed, whether the other stays
// open (its log beside the file) or writes, copies its log back and closes
// between two reads (only the file changed).
TEST(FullDiskOpenTest, AReadingHandleFollowsAHandleThatWritesBesideIt) {
  testutil::ScopedFaultVfs vfs;
  testutil::FaultEnv env;
  const std::string first = "written-beside-the-reading-handle-first-session";
  const std::string second = "written-beside-the-reading-handle-second-session";
  const struct {
    const char* name;
    NoRoom disk;
    bool writer_stays;  // reads between the writer's steps
  } cases[] = {
      {"no file can be made, the writer stays open", NoRoom::kNoByteNorFile, true},
      {"no file can be made, the writer comes and goes", NoRoom::kNoByteNorFile, false},
      {"no inode left, the writer stays open", NoRoom::kNoInode, true},
      {"no inode left, the writer comes and goes", NoRoom::kNoInode, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("sessions.db");
    MakeIndex(dir.path(), Left::kNothing, path);
    Fill(*vfs, env, c.disk);
    auto opened = DB::Open(path, {.read_only_when_full = true, .env = &env});
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    DB& reading = **opened;
    ASSERT_TRUE(reading.ReadingOnly());
    auto expect = [&](const std::vector<std::string>& ids) {
      EXPECT_EQ(Listed(reading), ids);
      EXPECT_EQ(SearchHits(reading, "lantern"), static_cast<int64_t>(ids.size()));
      auto stats = reading.GetStats(Ctx(), false, false);
      ASSERT_TRUE(stats.ok()) << stats.status().message();
      EXPECT_EQ(stats->session_count, static_cast<int64_t>(ids.size()));
    };
    expect({"a", "b"});
    base::Result<uint64_t> before = reading.IndexVersion();
    ASSERT_TRUE(before.ok()) << before.status().message();

    // Room for the other handle; this one was not asked to write again.
    Room(vfs, env);
    {
      auto writing = DB::Open(path);
      ASSERT_TRUE(writing.ok()) << writing.status().message();
      ASSERT_TRUE((*writing)->WriteSessionWithMessages(SessionNamed(first), MessageOf(first)).ok());
      if (c.writer_stays) expect({"a", "b", first});
      {
        sql::Conn side = SideConn(path);
        testing::Exec(side, "PRAGMA wal_checkpoint(TRUNCATE)");
      }
      if (c.writer_stays) expect({"a", "b", first});
      ASSERT_TRUE((*writing)->WriteSessionWithMessages(SessionNamed(second), MessageOf(second)).ok());
      if (c.writer_stays) expect({"a", "b", first, second});
      ASSERT_TRUE((*writing)->Close().ok());
    }
    expect({"a", "b", first, second});
    base::Result<uint64_t> after = reading.IndexVersion();
    ASSERT_TRUE(after.ok()) << after.status().message();
    EXPECT_NE(*after, *before);
    // Still a handle that reads only, until its own reopen for writing.
    EXPECT_TRUE(reading.ReadingOnly());
    EXPECT_TRUE(sql::IsDiskFull(reading.StarSession("a").status()));
    sql::Conn side = SideConn(path);
    EXPECT_EQ(testing::QueryText(side, "PRAGMA integrity_check"), "ok");
  }
}

// A read that meets a page it cannot read while the handle reads only (the
// file changed between the handle's look at it and the read) fails saying
// the index changed, and has the handle open its connections again at once:
// the next read answers from the file as it is then. The look for the
// full-text table that comes before a search takes such a failure for a
// table that is there.
TEST(FullDiskOpenTest, AReadThatMeetsADamagedPageWhileReadingOnlyReadsAgain) {
  testutil::ScopedFaultVfs vfs;
  const struct {
    const char* table;  // the table whose first page is damaged
    bool fts_look;      // HasFTS reads it, else the list of sessions
  } cases[] = {
      {"sessions", false},
      {"messages", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    TempDir dir;
    const std::string path = dir.File("sessions.db");
    MakeIndex(dir.path(), Left::kNothing, path);
    int64_t root = 0, page_size = 0;
    {
      sql::Conn side = SideConn(path);
      root = QueryInt(side, "SELECT rootpage FROM sqlite_master WHERE name = ?", {c.table});
      page_size = QueryInt(side, "PRAGMA page_size");
    }
    ASSERT_GT(root, 1);
    vfs->FailOn(Vfs::kCreate, "");
    vfs->FailOn(Vfs::kGrow, "");
    auto opened = DB::Open(path, {.read_only_when_full = true});
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    DB& db = **opened;
    ASSERT_TRUE(db.ReadingOnly());

    const std::string whole = ReadFile(path);
    const int64_t offset = (root - 1) * page_size;
    testutil::OverwriteKeepingTimes(path, offset, std::string(static_cast<size_t>(page_size), '\0'));
    const std::shared_ptr<Pool> before = db.Reader();
    if (c.fts_look) {
      EXPECT_TRUE(db.HasFTS());
    } else {
      auto page = db.ListSessions(Ctx(), SessionFilter{});
      ASSERT_FALSE(page.ok());
      EXPECT_TRUE(IsIndexChanged(page.status())) << page.status().message();
      EXPECT_NE(page.status().message().find(
                    "the index could not be read as it stood while it is open for reading only"),
                std::string::npos)
          << page.status().message();
    }

    testutil::OverwriteKeepingTimes(
        path, offset, whole.substr(static_cast<size_t>(offset), static_cast<size_t>(page_size)));
    EXPECT_NE(db.Reader().get(), before.get());
    EXPECT_EQ(Listed(db), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(SearchHits(db, "lantern"), 2);
    EXPECT_TRUE(db.ReadingOnly());
    vfs->Clear();
  }
}

}  // namespace
}  // namespace tarnwick::db
