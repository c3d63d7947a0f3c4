/*
 * Checks how temporary files and folders are made, locked and swept. The fixture points TMPDIR at
 * a directory of its own, so Make and RemoveUnheldTemps work in the same place, away from the real
 * temporary folder. Abandoned temps are imitated by entries with the right name and mode but no
 * lock; live ones come from Make or are locked through a separate open. Each sweep's returned
 * paths are then checked against what is still on disk.
 */
#include "internal/unpack/unpack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/fd.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::unpack {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link is judged by its own presence and not by
  // its target's.
  return ::lstat(path.c_str(), &st) == 0;
}

// What a process killed in the middle of its work leaves: a file or folder
// of the temporary shape that nobody holds any more.
std::string LeftFile(const testutil::TempDir& dir, const std::string& name, mode_t mode = 0600) {
  const std::string path = dir.Write(name, "spooled bytes");
  // Sets the mode exactly, whatever the umask: the sweep skips an entry with any group or other
  // bit, so a left file must be 0600 to be taken.
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

class TempTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied before setenv runs, because changing the variable may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ASSERT_EQ(::setenv("TMPDIR", dir_.path().c_str(), 1), 0);
  }
  void TearDown() override {
    // Empty stands for a variable that was not set; TempFileDir treats the two alike.
    if (old_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
  }

  std::vector<std::string> Sweep(std::string_view prefix, std::string_view suffix, TempKind kind) {
    std::vector<std::string> got = RemoveUnheldTemps(dir_.path(), prefix, suffix, kind);
    // readdir gives names in no fixed order, so the paths are sorted before they are compared.
    std::sort(got.begin(), got.end());
    return got;
  }

  testutil::TempDir dir_;
  std::string old_tmpdir_;
};

TEST_F(TempTest, LiveTempsAreKeptAndLeftOnesRemoved) {
  auto live_file = TempFile::Make("claude-import-", ".zip");
  ASSERT_TRUE(live_file.ok()) << live_file.status().message();
  auto live_folder = TempFolder::Make("tarnwick-import-");
  ASSERT_TRUE(live_folder.ok()) << live_folder.status().message();
  const std::string file_path = (*live_file)->path();
  const std::string folder_path = (*live_folder)->path();
  EXPECT_EQ(file_path.rfind(dir_.path() + "/claude-import-", 0), 0u) << file_path;
  EXPECT_TRUE(file_path.ends_with(".zip")) << file_path;
  EXPECT_EQ(folder_path.rfind(dir_.path() + "/tarnwick-import-", 0), 0u) << folder_path;
  // The writing descriptor closed, as the upload's is before the import:
  // the lock stays.
  EXPECT_EQ((*live_file)->fd().Close(), 0);

  const std::string left_file = LeftFile(dir_, "claude-import-Ab3dE9.zip");
  const std::string left_folder = dir_.Mkdir("tarnwick-import-q1W2e3");
  // Without this the folder could keep group or other bits, and the sweep would leave it.
  ASSERT_EQ(::chmod(left_folder.c_str(), 0700), 0);
  dir_.Write("tarnwick-import-q1W2e3/inner/conversations.json", "[]");

  // The live file matches the same prefix and suffix. It stays because the sweep opens it anew,
  // and flock conflicts between separate opens even within one process.
  EXPECT_EQ(Sweep("claude-import-", ".zip", TempKind::kFile), std::vector<std::string>{left_file});
  EXPECT_EQ(Sweep("tarnwick-import-", "", TempKind::kFolder), std::vector<std::string>{left_folder});
  EXPECT_FALSE(Exists(left_file));
  EXPECT_FALSE(Exists(left_folder));
  EXPECT_TRUE(Exists(file_path));
  EXPECT_TRUE(Exists(folder_path));

  // Resets the unique_ptr inside the Result, which runs the destructor that removes the file.
  live_file->reset();
  live_folder->reset();
  EXPECT_FALSE(Exists(file_path));
  EXPECT_FALSE(Exists(folder_path));
}

// Only what has the exact shape of a temporary file of this user, made by
// mkstemp and held by nobody, is removed.
TEST_F(TempTest, EverythingElseStays) {
  const std::string target = dir_.Write("elsewhere/user-file.zip", "the user's");
  struct Entry {
    std::string name;
    std::function<void(const std::string& path)> make;
  };
  // Each entry breaks one condition of the sweep. From Rd0644 on, the middle part has six letters
  // or digits, so the name passes and a later check must refuse it: 0644 & 077 leaves 044, the
  // symbolic link fails to open under O_NOFOLLOW, and the FIFO and the folder are not regular
  // files.
  const std::vector<Entry> kept = {
      {"claude-import-Ab3dE.zip", [&](const std::string& p) { LeftFile(dir_, p); }},    // five characters
      {"claude-import-Ab3dE9x.zip", [&](const std::string& p) { LeftFile(dir_, p); }},  // seven
      {"claude-import-Ab-dE9.zip", [&](const std::string& p) { LeftFile(dir_, p); }},   // not mkstemp's
      {"claude-import-Ab3dE9.zip.part", [&](const std::string& p) { LeftFile(dir_, p); }},
      {"claude-export-Ab3dE9.zip", [&](const std::string& p) { LeftFile(dir_, p); }},
      {"claude-import-Rd0644.zip", [&](const std::string& p) { LeftFile(dir_, p, 0644); }},
      {"claude-import-Lnk2ed.zip",
       [&](const std::string& p) {
         // The second name raises the link count to 2, and the sweep takes only files with exactly
         // one.
         ASSERT_EQ(::link(LeftFile(dir_, p).c_str(), dir_.File("second-link").c_str()), 0);
       }},
      {"claude-import-SymLnk.zip", [&](const std::string& p) { dir_.Symlink(target, p); }},
      {"claude-import-AFifo0.zip",
       [&](const std::string& p) { ASSERT_EQ(::mkfifo(dir_.File(p).c_str(), 0600), 0); }},
      {"claude-import-Folder.zip", [&](const std::string& p) { ::chmod(dir_.Mkdir(p).c_str(), 0700); }},
  };
  for (const Entry& e : kept) e.make(e.name);
  // Held by another open file of a live process (a separate open is locked
  // against this one as another process's would be).
  const std::string held = LeftFile(dir_, "claude-import-Held00.zip");
  base::UniqueFd holder(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(holder.valid());
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  const std::string held_folder = dir_.Mkdir("tarnwick-import-Held00");
  ASSERT_EQ(::chmod(held_folder.c_str(), 0700), 0);
  base::UniqueFd folder_holder(::open(held_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(folder_holder.get(), LOCK_EX), 0);

  EXPECT_EQ(Sweep("claude-import-", ".zip", TempKind::kFile), std::vector<std::string>{});
  EXPECT_EQ(Sweep("tarnwick-import-", "", TempKind::kFolder), std::vector<std::string>{});
  for (const Entry& e : kept) {
    EXPECT_TRUE(Exists(dir_.File(e.name))) << e.name;
  }
  EXPECT_TRUE(Exists(held));
  EXPECT_TRUE(Exists(held_folder));
  // The symbolic link to this file matched the name pattern, so its content shows that the sweep
  // did not act through the link.
  EXPECT_EQ(testutil::ReadFile(target), "the user's");

  // Once the holder has gone, the next sweep takes them.
  holder.reset();
  // Closing the only descriptor of that open drops its flock. Nothing else about the entries
  // changes, so the next sweep shows that the lock alone had kept them.
  folder_holder.reset();
  EXPECT_EQ(Sweep("claude-import-", ".zip", TempKind::kFile), std::vector<std::string>{held});
  EXPECT_EQ(Sweep("tarnwick-import-", "", TempKind::kFolder), std::vector<std::string>{held_folder});
}

TEST_F(TempTest, AMissingTemporaryFolderIsAnError) {
  ASSERT_EQ(::setenv("TMPDIR", dir_.File("missing").c_str(), 1), 0);
  auto file = TempFile::Make("chatgpt-import-", ".zip");
  ASSERT_FALSE(file.ok());
  // TMPDIR is used without a check, so the failure comes from mkostemps. Only the start of the
  // message is compared, as the rest holds the template and the system's error text.
  EXPECT_EQ(file.status().message().rfind("mkstemp " + dir_.File("missing") + "/chatgpt-import-", 0), 0u)
      << file.status().message();
  // A sweep of a folder that can't be opened returns an empty list instead of an error.
  EXPECT_TRUE(RemoveUnheldTemps(dir_.File("missing"), "chatgpt-import-", ".zip", TempKind::kFile).empty());
}

}  // namespace
}  // namespace tarnwick::unpack
