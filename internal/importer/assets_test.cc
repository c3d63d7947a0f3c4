/*
 * Checks image-name parsing, the index built over an export tree and the copy into the assets
 * folder, using real files in temporary folders. A copy is judged by three things together: the
 * reference returned, the bytes on disk and the full list of names left in the folder. Tests that
 * touch files make their own TempDir, so nothing passes from one to the next. Inside the copy
 * tests the order matters, as a later copy relies on what an earlier one left behind.
 */
#include "internal/importer/assets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/crypto.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::importer {
namespace {

// With a hyphen before it this makes the 37-byte tail that extractAssetPrefix drops.
const std::string kUuid = "0123abcd-4567-89ef-0123-456789abcdef";  // 36 characters

// Sorted, since directory_iterator promises no order. Names that begin with a dot are listed too,
// so a leftover temporary file would show. A folder that cannot be opened gives an empty list, not
// a failure.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AssetsTest, PrefixesAndExtensions) {
  // The extension comes off before the tail is measured. The first name then has 45 bytes, the
  // 37th from the end is the hyphen, and the 8 bytes of "file-abc" remain. The "file_xyz" name has
  // 44 bytes but a "z" at that place, so it stays whole.
  struct {
    const char* name;
    const char* prefix;
    const char* ext;
  } cases[] = {
      {"file-abc-0123abcd-4567-89ef-0123-456789abcdef.PNG", "file-abc", ".PNG"},
      {"file-abc.png", "file-abc", ".png"},
      // 37 bytes exactly: nothing is dropped.
      {"-0123abcd-4567-89ef-0123-456789abcdef.png", "-0123abcd-4567-89ef-0123-456789abcdef", ".png"},
      {"x-0123abcd-4567-89ef-0123-456789abcdef.png", "x", ".png"},
      {"file_xyz0123abcd-4567-89ef-0123-456789abcdef", "file_xyz0123abcd-4567-89ef-0123-456789abcdef", ""},
      {"archive.tar.gz", "archive.tar", ".gz"},
      {".png", "", ".png"},
      {"noext", "noext", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractAssetPrefix(c.name), c.prefix);
    // Case is kept here; lowering it is left to CopyAsset.
    EXPECT_EQ(assetExtension(c.name), c.ext);
  }
  // The only dot belongs to the folder: looking back from the end, the separator is met first.
  EXPECT_EQ(assetExtension("dir.d/file"), "");
  EXPECT_EQ(assetExtension("dir.d\\file"), "");
}

TEST(AssetsTest, IndexesTheExportAndTheRootWins) {
  testutil::TempDir tmp;
  const std::string root = tmp.Mkdir("export");
  // Has the same id as the root's .PNG file below, because identifier and extension are not part
  // of the id. The root is indexed later and replaces this entry.
  const std::string dalle_same = tmp.Write("export/dalle-generations/file-same-" + kUuid + ".webp", "d");
  tmp.Write("export/dalle-generations/gen-1.png", "g");
  tmp.Mkdir("export/dalle-generations/sub");
  const std::string user_b = tmp.Write("export/user-b/file-u.png", "b");
  // Written after user-b's file, yet user-b's wins: folders are taken in byte order of their
  // names, whatever the order of creation.
  tmp.Write("export/user-a/file-u.png", "a");
  // The name fits "user-*" but this is no folder, and at the root it lacks the "file-" or "file_"
  // start.
  tmp.Write("export/user-file", "not a folder");
  const std::string root_same = tmp.Write("export/file-same-" + kUuid + ".PNG", "r");
  const std::string root_underscore = tmp.Write("export/file_under.jpg", "u");
  tmp.Write("export/other.png", "not indexed: neither file- nor file_");
  tmp.Write("export/.png", "empty prefix");
  AssetIndex index = BuildAssetIndex(root);
  // Copied into a plain map because entries() has the comparator std::less<>, which makes it a
  // different type that has no == with the expected map.
  std::map<std::string, std::string> got(index.entries().begin(), index.entries().end());
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"file-same", root_same},
                                                     {"gen-1", root + "/dalle-generations/gen-1.png"},
                                                     {"file-u", user_b},
                                                     {"file_under", root_underscore}}));
  (void)dalle_same;
  struct {
    const char* pointer;
    std::optional<std::string> want;
  } cases[] = {
      {"file-service://file-same", root_same},
      {"sediment://file_under", root_underscore},
      {"file-service://", std::nullopt},
      {"https://file-same", std::nullopt},
      {"file-same", std::nullopt},
      {"sediment://file-unknown", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(index.Resolve(c.pointer), c.want) << c.pointer;
  EXPECT_TRUE(BuildAssetIndex(tmp.File("missing")).entries().empty());
}

TEST(AssetsTest, CopiesUnderTheContentHashOnce) {
  testutil::TempDir tmp;
  const std::string src = tmp.Write("export/file-x-" + kUuid + ".PNG", "picture bytes");
  const std::string assets = tmp.File("data/assets");
  // Only the content and the lower-cased extension make the name; the source's own name plays no
  // part.
  const std::string name = base::Sha256Hex("picture bytes") + ".png";
  auto ref = CopyAsset(src, assets);
  ASSERT_TRUE(ref.ok()) << ref.status().message();
  EXPECT_EQ(*ref, "asset://" + name);
  EXPECT_EQ(testutil::ReadFile(assets + "/" + name), "picture bytes");
  struct stat st;
  ASSERT_EQ(::stat(assets.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(umask(umask(0))));
  // Present already: not written again.
  tmp.Write("data/assets/" + name, "kept as it is");
  ref = CopyAsset(src, assets);
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(*ref, "asset://" + name);
  // These bytes do not hash to the name they sit under. That they survive shows the second copy
  // looks only at whether the name exists.
  EXPECT_EQ(testutil::ReadFile(assets + "/" + name), "kept as it is");
  EXPECT_EQ(Names(assets), std::vector<std::string>{name});
}

TEST(AssetsTest, RefusalsAndFailures) {
  testutil::TempDir tmp;
  const std::string assets = tmp.File("assets");
  // The cases fail at successive stages: the extension, the open, the read. A folder named
  // "dir.jpeg" passes the first two, as POSIX lets a folder be opened for reading, and fails when
  // its content is read for the hash.
  struct {
    std::string source;
    std::string want;
  } cases[] = {
      {tmp.Write("drawing.svg", "<svg/>"), "unsupported asset type: .svg"},
      {tmp.Write("noext", "x"), "unsupported asset type: "},
      {tmp.File("missing.gif"), "reading asset: open " + tmp.File("missing.gif") + ": "},
      {tmp.Mkdir("dir.jpeg"), "hashing asset: read " + tmp.File("dir.jpeg") + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto ref = CopyAsset(c.source, assets);
    ASSERT_FALSE(ref.ok());
    // Only the start is compared, which leaves the system's own error text open.
    EXPECT_EQ(ref.status().message().substr(0, c.want.size()), c.want) << ref.status().message();
  }
  tmp.Write("blocked", "a file where the assets folder should be");
  auto ref = CopyAsset(tmp.Write("a.webp", "w"), tmp.File("blocked"));
  EXPECT_EQ(ref.status().message().rfind("creating assets dir: mkdir ", 0), 0u) << ref.status().message();
}

TEST(AssetsTest, InterruptedCopyLeavesNoFileUnderTheFinalName) {
  testutil::TempDir tmp;
  const std::string content(200 * 1024, 'p');  // several write calls
  const std::string src = tmp.Write("file-big.png", content);
  const std::string assets = tmp.Mkdir("assets");
  int calls = 0;
  // The first write really happens, so the temporary file already holds data when the second one
  // fails.
  auto ref = copyAssetWith(src, assets, [&](int fd, std::string_view data, const std::string& path) {
    if (++calls == 2) return base::Status::Error("write " + path + ": no space left on device");
    return base::Status(::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size())
                            ? base::Status()
                            : base::Status::Error("short write"));
  });
  ASSERT_FALSE(ref.ok());
  EXPECT_EQ(ref.status().message().rfind("copying asset: write " + assets + "/.", 0), 0u)
      << ref.status().message();
  // An empty list means the temporary file was removed as well.
  EXPECT_EQ(Names(assets), std::vector<std::string>{});
  // The next import copies it whole.
  ref = CopyAsset(src, assets);
  ASSERT_TRUE(ref.ok()) << ref.status().message();
  // Had the failed run left a file under this name, the retry would have returned early and kept
  // the partial content.
  const std::string name = base::Sha256Hex(content) + ".png";
  EXPECT_EQ(Names(assets), std::vector<std::string>{name});
  EXPECT_EQ(testutil::ReadFile(assets + "/" + name), content);
}

}  // namespace
}  // namespace tarnwick::importer
