/*
 * Runs ExtractZip and FindConversationsJSON against real archives and folders on disk. The fixture
 * points TMPDIR at a private folder, which lets ImportFolders list exactly what a test's
 * extractions left behind. Most tests write an archive with Zip, extract it, then check the error
 * text and that no import folder remains. The last test builds plain folder trees and needs no
 * archive.
 */
#include "internal/importer/archive.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/paths.h"
#include "internal/testutil/archive.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::importer {
namespace {

using testutil::ArchiveEntry;

// Uses lstat so that a link left on disk counts as existing even when its destination does not.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The tarnwick-import-* folders in the temporary folder.
std::vector<std::string> ImportFolders() {
  std::vector<std::string> out;
  // temp_directory_path() reads TMPDIR, so this sees the folder chosen in SetUp.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("tarnwick-import-", 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ExtractZipTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary folder, so the folders it leaves are
  // its own and no other test's.
  void SetUp() override { setenv("TMPDIR", tmp_.Mkdir("tmp").c_str(), 1); }
  void TearDown() override { unsetenv("TMPDIR"); }

  // The archive is written beside the "tmp" folder that TMPDIR names, not inside it, so it stays
  // apart from the extracted folders.
  std::string Zip(const std::string& name, const std::vector<ArchiveEntry>& entries) {
    const std::string path = tmp_.File(name);
    testutil::WriteArchive(path, entries);
    return path;
  }

  testutil::TempDir tmp_;
};

// Covers names that look odd but stay inside the folder: "export/../other/x.txt" resolves to
// "other/x.txt", and the absolute "/abs/inside.txt" is joined below the root instead of being
// refused.
TEST_F(ExtractZipTest, UnpacksNestedFoldersAndRemovesThemOnCleanup) {
  const std::string zip = Zip("export.zip", {{"export", "", ArchiveEntry::kDir},
                                             {"export/conversations.json", "[]"},
                                             {"export/dalle-generations/a.webp", "img"},
                                             {"./top.txt", "top"},
                                             {"export/../other/x.txt", "x"},
                                             {"/abs/inside.txt", "joined under the folder"}});
  auto folder = ExtractZip(zip);
  ASSERT_TRUE(folder.ok()) << folder.status().message();
  const std::string dir = (*folder)->path();
  EXPECT_EQ(base::BaseName(dir).rfind("tarnwick-import-", 0), 0u);
  EXPECT_EQ(testutil::ReadFile(dir + "/export/conversations.json"), "[]");
  EXPECT_EQ(testutil::ReadFile(dir + "/export/dalle-generations/a.webp"), "img");
  EXPECT_EQ(testutil::ReadFile(dir + "/top.txt"), "top");
  EXPECT_EQ(testutil::ReadFile(dir + "/other/x.txt"), "x");
  EXPECT_EQ(testutil::ReadFile(dir + "/abs/inside.txt"), "joined under the folder");
  struct stat st;
  // The archive has no entry for this folder; it was made as the parent of a.webp.
  ASSERT_EQ(::stat((dir + "/export/dalle-generations").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(umask(umask(0))));
  (*folder)->Remove();
  EXPECT_FALSE(Exists(dir));
}

// Each refusal must also undo what was already unpacked: in the "parent" case ok.txt comes before
// the bad entry. The deep path goes two folders down and three up, which ends one level above the
// root.
TEST_F(ExtractZipTest, RefusedArchivesLeaveNoFolder) {
  struct {
    const char* name;
    std::vector<ArchiveEntry> entries;
    // The start of the expected message, not the whole: the last case ends in "open " because a
    // path and a system error follow.
    std::string want;
  } cases[] = {
      {"parent",
       {{"ok.txt", "fine"}, {"../escaped.txt", "bad"}},
       "extracting ../escaped.txt: illegal path in zip: ../escaped.txt"},
      {"deep parent",
       {{"a/b/../../../escaped.txt", "bad"}},
       "extracting a/b/../../../escaped.txt: illegal path in zip: a/b/../../../escaped.txt"},
      {"the folder itself", {{"./", "", ArchiveEntry::kDir}}, "extracting ./: illegal path in zip: ./"},
      {"file over a folder",
       {{"d/", "", ArchiveEntry::kDir}, {"d/x", "x"}, {"d", "file"}},
       "extracting d: open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = ExtractZip(Zip(std::string(c.name) + ".zip", c.entries));
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.status().message().substr(0, c.want.size()), c.want) << folder.status().message();
    EXPECT_EQ(ImportFolders(), std::vector<std::string>{});
  }
  EXPECT_FALSE(Exists(tmp_.File("escaped.txt")));
  // An import folder lies directly in "tmp", so this is where "../escaped.txt" would have landed;
  // the line above checks one level higher.
  EXPECT_FALSE(Exists(tmp_.File("tmp/escaped.txt")));

  // Neither a file of the wrong type nor a missing one gets past opening the archive, which
  // happens before any folder is made.
  tmp_.Write("not.zip", "plain text, not an archive");
  auto folder = ExtractZip(tmp_.File("not.zip"));
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.status().message().rfind("opening zip " + tmp_.File("not.zip") + ": ", 0), 0u)
      << folder.status().message();
  folder = ExtractZip(tmp_.File("missing.zip"));
  EXPECT_EQ(folder.status().message().rfind("opening zip " + tmp_.File("missing.zip") + ": ", 0), 0u);
  EXPECT_EQ(ImportFolders(), std::vector<std::string>{});
}

// Links are refused by kind, wherever they point. In the second case the error names "up", the
// link itself, so extraction stops before reaching the file that would be written through it.
TEST_F(ExtractZipTest, AnArchiveHoldingALinkIsRefused) {
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"symlink out of the folder",
       {{"real.txt", "written first"}, {"passwd", "", ArchiveEntry::kSymlink, "/etc/passwd"}},
       "extracting passwd: link entry not allowed"},
      {"symlink to the parent, then a file through it",
       {{"up", "", ArchiveEntry::kSymlink, ".."}, {"up/escaped.txt", "through the link?"}},
       "extracting up: link entry not allowed"},
      // (Zip files cannot hold hard links; tar streams are never imported.)
      {"symlink in a folder",
       {{"export", "", ArchiveEntry::kDir},
        {"export/conversations.json", "", ArchiveEntry::kSymlink, "../../x"}},
       "extracting export/conversations.json: link entry not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = ExtractZip(Zip("links.zip", c.entries));
    ASSERT_FALSE(folder.ok());
    // Compared in full, unlike the prefixes above, since these messages carry no system error
    // text.
    EXPECT_EQ(folder.status().message(), c.error);
    EXPECT_EQ(ImportFolders(), std::vector<std::string>{});
    EXPECT_FALSE(Exists(tmp_.File("escaped.txt")));
  }
}

TEST_F(ExtractZipTest, BoundsOnEntriesAndBytes) {
  ZipLimits limits;
  limits.max_entries = 3;
  // The byte bound is max(1000, ratio * archive size), so with ratio 1 and archives below 1000
  // bytes it is exactly 1000.
  limits.min_bytes = 1000;
  limits.ratio = 1;  // these archives are smaller than 1000 bytes
  auto folder = ExtractZip(Zip("many.zip", {{"1", "a"}, {"2", "b"}, {"3", "c"}}), limits);
  // Three entries with max_entries 3 pass, so the bound is inclusive; the fourth is the one
  // refused.
  ASSERT_TRUE(folder.ok()) << folder.status().message();
  folder = ExtractZip(Zip("more.zip", {{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}}), limits);
  EXPECT_EQ(folder.status().message(), "extracting 4: archive too large: more than 3 entries");
  // 1000 bytes pass; one more does not.
  limits.max_entries = 10;
  folder = ExtractZip(Zip("fits.zip", {{"a", std::string(600, 'a')}, {"b", std::string(400, 'b')}}), limits);
  ASSERT_TRUE(folder.ok()) << folder.status().message();
  // Dropping the pointer removes the unpacked folder, so whatever ImportFolders lists below can
  // only come from the refused archive.
  folder->reset();
  // 600 + 401 = 1001 bytes, one over the bound. The error names "b" because "a" alone still
  // fitted.
  folder = ExtractZip(Zip("over.zip", {{"a", std::string(600, 'a')}, {"b", std::string(401, 'b')}}), limits);
  EXPECT_EQ(folder.status().message(), "extracting b: archive too large: more than 1000 bytes unpacked");
  EXPECT_EQ(ImportFolders(), std::vector<std::string>{});
  // A large enough ratio of the archive's size lifts the bound.
  limits.ratio = 100;
  // The same archive now passes: a zip's end record alone takes 22 bytes, so 100 times the size is
  // at least 2200, above the 1001 bytes needed.
  folder = ExtractZip(tmp_.File("over.zip"), limits);
  EXPECT_TRUE(folder.ok()) << folder.status().message();
}

TEST_F(ExtractZipTest, ABombOfOneMebibyteStopsAtTheDefaultBound) {
  // About 1.07 GiB of zeros compress to about 1 MiB; the bound for an
  // archive that small is 1 GiB of unpacked bytes. The entry states its
  // size, so it is refused before anything is written.
  const std::string zip = Zip("bomb.zip", {{"zeros.bin", "", ArchiveEntry::kFile, "", 0644, 1100 << 20}});
  struct stat st;
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  // Makes sure the floor decides the bound: even 1200 KiB times the default ratio of 100 is about
  // 117 MiB, far less than 1 GiB.
  EXPECT_LT(st.st_size, 1200 << 10);
  auto folder = ExtractZip(zip);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.status().message(),
            "extracting zeros.bin: archive too large: more than 1073741824 bytes unpacked");
  EXPECT_EQ(ImportFolders(), std::vector<std::string>{});
}

// Covers the search order and its depth: the folder itself first, then its direct children, and
// nothing deeper.
TEST_F(ExtractZipTest, FindsTheConversationsFile) {
  const std::string top = tmp_.Mkdir("top");
  tmp_.Write("top/conversations.json", "[]");
  tmp_.Write("top/a/conversations.json", "[]");
  EXPECT_EQ(*FindConversationsJSON(top), top + "/conversations.json");

  const std::string nested = tmp_.Mkdir("nested");
  tmp_.Write("nested/b/conversations.json", "[]");
  tmp_.Write("nested/a/conversations.json", "[]");
  tmp_.Write("nested/0-plain-file", "x");
  tmp_.Write("nested/A/other.json", "[]");
  // In byte order the names are "0-plain-file", "A", "a", "b". The first two hold no
  // conversations.json, so "a" wins although "b" was written first.
  EXPECT_EQ(*FindConversationsJSON(nested), nested + "/a/conversations.json");

  const std::string deep = tmp_.Mkdir("deep");
  tmp_.Write("deep/x/y/conversations.json", "[]");
  EXPECT_EQ(FindConversationsJSON(deep).status().message(), "no conversations.json found in " + deep);
  // Brackets and a star in a folder name must be taken literally, not as a search pattern.
  const std::string pattern = tmp_.Mkdir("p[*]");
  tmp_.Write("p[*]/s/conversations.json", "[]");
  EXPECT_EQ(*FindConversationsJSON(pattern), pattern + "/s/conversations.json");
}

}  // namespace
}  // namespace tarnwick::importer
