#include "internal/db/sql/index_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "internal/db/db.h"
#include "internal/db/db_test_util.h"

namespace tarnwick::db {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

std::unique_ptr<DB> MustOpen(const std::string& path, const OpenOptions& options = {}) {
  base::Result<std::unique_ptr<DB>> db = DB::Open(path, options);
  EXPECT_TRUE(db.ok()) << db.status().message();
  return db.ok() ? std::move(db).value() : nullptr;
}

const std::string& OwnPid() {
  static const std::string pid = std::to_string(::getpid());
  return pid;
}

// A handle takes the index for itself only while no other handle has it
// open; a handle that only reads is no obstacle, and a closed one is none.
TEST(IndexLockTest, ExclusiveUseOnlyWithoutOtherHandles) {
  TempDir dir;
  const std::string path = dir.File("sessions.db");
  std::unique_ptr<DB> a = MustOpen(path);
  std::unique_ptr<DB> b = MustOpen(path);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(std::filesystem::exists(path + ".lock"));

  base::Status refused = a->BeginExclusiveUse();
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.message(), StartsWith("the index is open in another process (pid " + OwnPid() + ": "));
  // Both handles still hold the index: the refusal gave nothing up.
  EXPECT_FALSE(b->BeginExclusiveUse().ok());

  std::unique_ptr<DB> reader = MustOpen(path, {.hold_index_lock = false});
  ASSERT_TRUE(b->Close().ok());
  ASSERT_TRUE(a->BeginExclusiveUse().ok());
  a->EndExclusiveUse();
  // Back to a shared hold: a new handle opens at once and excludes again.
  std::unique_ptr<DB> c = MustOpen(path);
  EXPECT_FALSE(a->BeginExclusiveUse().ok());
  ASSERT_TRUE(c->Close().ok());

  // The reader stood in nobody's way, but a still does in its.
  EXPECT_FALSE(reader->BeginExclusiveUse().ok());
  ASSERT_TRUE(a->Close().ok());
  EXPECT_TRUE(reader->BeginExclusiveUse().ok());
}

TEST(IndexLockTest, AHandleWithoutAHoldTakesOneForItsExclusiveUse) {
  TempDir dir;
  const std::string path = dir.File("sessions.db");
  std::unique_ptr<DB> reader = MustOpen(path, {.hold_index_lock = false});
  ASSERT_TRUE(reader->BeginExclusiveUse().ok());
  std::unique_ptr<DB> other;
  std::future<void> opened = std::async(std::launch::async, [&] { other = MustOpen(path); });
  EXPECT_EQ(opened.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  reader->EndExclusiveUse();
  opened.get();
  ASSERT_NE(other, nullptr);
  // The exclusive hold is gone with its use: the reader holds nothing.
  EXPECT_TRUE(other->BeginExclusiveUse().ok());
}

// While one handle has the index to itself, an open waits (saying for
// whom) and goes on once the exclusive use ends.
TEST(IndexLockTest, OpenWaitsForAnExclusiveUse) {
  TempDir dir;
  const std::string path = dir.File("sessions.db");
  std::unique_ptr<DB> owner = MustOpen(path);
  ASSERT_TRUE(owner->BeginExclusiveUse().ok());
  std::string waited_for;
  std::unique_ptr<DB> late;
  std::future<void> opened = std::async(std::launch::async, [&] {
    OpenOptions options;
    options.on_lock_wait = [&](std::string_view holders) { waited_for = std::string(holders); };
    late = MustOpen(path, options);
  });
  EXPECT_EQ(opened.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  owner->EndExclusiveUse();
  opened.get();
  ASSERT_NE(late, nullptr);
  EXPECT_THAT(waited_for, StartsWith("pid " + OwnPid() + ": "));
  Session s;
  s.id = "written-after-the-wait";
  s.project = "p";
  EXPECT_TRUE(late->UpsertSession(s).ok());
}

TEST(IndexLockTest, DescribesEveryOtherHolder) {
  TempDir dir;
  const std::string path = dir.File("sessions.db");
  base::Result<IndexLock> mine = IndexLock::Shared(path);
  ASSERT_TRUE(mine.ok()) << mine.status().message();
  base::Result<IndexLock> theirs = IndexLock::Shared(path);
  ASSERT_TRUE(theirs.ok());
  base::Status refused = mine->TryExclusive(path);
  ASSERT_FALSE(refused.ok());
  // One entry: this process through the other descriptor.
  EXPECT_EQ(refused.message().find(';'), std::string::npos) << refused.message();
  EXPECT_THAT(refused.message(), HasSubstr("pid " + OwnPid() + ": "));
  theirs->Release();
  EXPECT_TRUE(mine->TryExclusive(path).ok());

  // No holder to be seen: said as such.
  EXPECT_EQ(IndexLock::DescribeHolders(dir.File("none.db"), -1), "another process");
}

TEST(IndexLockTest, UnusableLockFileFailsTheOpen) {
  TempDir dir;
  const std::string path = dir.File("sessions.db");
  std::filesystem::create_directory(path + ".lock");
  base::Result<std::unique_ptr<DB>> db = DB::Open(path);
  ASSERT_FALSE(db.ok());
  EXPECT_THAT(db.status().message(), StartsWith("opening index lock " + path + ".lock: "));
}

}  // namespace
}  // namespace tarnwick::db
