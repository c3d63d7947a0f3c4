// An index open for reading only (no room to write it at its open) read by
// several threads at once while a connection that has room writes beside
// it, copying its log back now and then: every read answers, or says that
// the index changed under it and is read again; none fails otherwise, and
// once the writer is done every thread sees all it committed, also what
// only its log holds. Built and run under
// ThreadSanitizer too, which watches the handle replace its connections
// while other threads read through them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/db/sessions/write_steps.h"
#include "internal/db/sql/sqlite.h"
#include "internal/testutil/faults/fault_env.h"
#include "internal/testutil/faults/fault_vfs.h"
#include "internal/testutil/faults/full_disk.h"

namespace tarnwick::db {
namespace {

using testing::Ctx;
using testing::MessageOf;
using testing::SessionNamed;
using testing::TempDir;

// One read of each kind; "" when all answered, else what failed otherwise
// than with the index changed under it. `sessions` is what the list held.
std::string ReadAll(DB& db, size_t* sessions) {
  std::string failed;
  auto note = [&](const base::Status& st, const char* what) {
    if (!st.ok() && !IsIndexChanged(st)) failed += std::string(what) + ": " + st.message() + "; ";
  };
  auto page = db.ListSessions(Ctx(), SessionFilter{});
  note(page.status(), "list");
  if (page.ok()) *sessions = page->sessions.size();
  SearchFilter f;
  f.query = "lantern";
  f.limit = 500;
  note(db.Search(Ctx(), f).status(), "search");
  note(db.GetStats(Ctx(), false, false).status(), "stats");
  note(db.IndexVersion().status(), "version");
  return failed;
}

TEST(ReadingOnlyConcurrencyTest, ThreadsReadWhileAHandleWithRoomWritesBeside) {
  testutil::ScopedFaultVfs vfs;
  testutil::FaultEnv env;
  for (const testutil::NoRoom how : {testutil::NoRoom::kNoByteNorFile, testutil::NoRoom::kNoInode}) {
    SCOPED_TRACE(testutil::NoRoomName(how));
    TempDir dir;
    const std::string path = dir.File("sessions.db");
    {
      auto made = DB::Open(path);
      ASSERT_TRUE(made.ok()) << made.status().message();
      ASSERT_TRUE((*made)->WriteSessionWithMessages(SessionNamed("a"), MessageOf("a")).ok());
      ASSERT_TRUE((*made)->Close().ok());
    }
    testutil::Fill(*vfs, env, how);
    auto opened = DB::Open(path, {.read_only_when_full = true, .env = &env});
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    DB& reading = **opened;
    ASSERT_TRUE(reading.ReadingOnly());
    vfs->Clear();
    env.Clear();

    constexpr int kWritten = 44;  // the last four in the log alone
    std::atomic<bool> done{false};
    std::vector<std::string> failures(4);
    std::vector<size_t> last(4, 0);
    std::vector<std::thread> readers;
    for (size_t t = 0; t < failures.size(); ++t) {
      readers.emplace_back([&, t] {
        // Until the writer is done, and once more after.
        for (bool more = true; more;) {
          more = !done.load();
          failures[t] += ReadAll(reading, &last[t]);
        }
      });
    }
    // The writer: a connection that copies its log back only when told, so
    // that the last sessions are in its log alone when the readers look.
    // A failed step ends the writes, and the readers with them.
    sql::Conn writer = testing::SideConn(path);
    [&] {
      testing::Exec(writer, "PRAGMA wal_autocheckpoint = 0");
      for (int i = 0; i < kWritten; ++i) {
        const std::string id = "written-while-threads-read-the-reading-handle-" + std::to_string(i);
        auto tx = sql::Tx::Begin(writer);
        ASSERT_TRUE(tx.ok()) << tx.status().message();
        ASSERT_TRUE(UpsertSessionStep(writer, SessionNamed(id), nullptr).ok());
        ASSERT_TRUE(WriteMessagesWithKeysStep(writer, MessageOf(id), nullptr).ok());
        ASSERT_TRUE(tx->Commit().ok());
        if (i % 8 == 7) testing::Exec(writer, "PRAGMA wal_checkpoint(PASSIVE)");
      }
    }();
    done.store(true);
    for (std::thread& r : readers) r.join();
    ASSERT_TRUE(writer.Close().ok());
    for (size_t t = 0; t < failures.size(); ++t) {
      EXPECT_EQ(failures[t], "") << "reader " << t;
      EXPECT_EQ(last[t], static_cast<size_t>(kWritten + 1)) << "reader " << t;
    }
    EXPECT_TRUE(reading.ReadingOnly());
    ASSERT_TRUE(reading.Close().ok());
  }
}

}  // namespace
}  // namespace tarnwick::db
