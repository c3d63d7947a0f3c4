#include "internal/parser/document.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/oserror.h"
#include "internal/parser/discovery_test_util.h"
#include "internal/parser/json/jsonl.h"

namespace tarnwick::parser {
namespace {

using testing::TempTree;

std::string Sized(int64_t n) { return std::string(static_cast<size_t>(n), 'x'); }

// Sizes around the bound: the bound itself is accepted, one byte more is
// refused, and the count reported never exceeds bound + 1 however large the
// file is.
TEST(DocumentTest, BoundIsInclusiveAndReadsAtMostOneByteMore) {
  TempTree tmp;
  constexpr int64_t kMax = 300000;  // more than one read chunk
  const struct {
    int64_t size;
    bool ok;
  } cases[] = {{0, true}, {1, true}, {kMax - 1, true}, {kMax, true}, {kMax + 1, false}, {3 * kMax, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = tmp.Write("doc.json", Sized(c.size));
    base::Result<std::string> got = ReadDocument(path, {.max_bytes = kMax});
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(got->size(), static_cast<size_t>(c.size));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), "skip " + path + ": file too large (read " +
                                            std::to_string(kMax + 1) + " bytes, max " + std::to_string(kMax) +
                                            ")");
    }
  }
}

// Only a regular file is read when links are not followed; a FIFO with no
// writer is refused instead of blocking the parse. Followed links and
// missing files give the open error.
TEST(DocumentTest, RefusesWhatIsNotARegularFile) {
  TempTree tmp;
  const std::string file = tmp.Write("a.json", "{}");
  const std::string link = tmp.Path("link.json");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  const std::string fifo = tmp.Path("fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = tmp.Path("dir.json");
  std::filesystem::create_directories(dir);

  EXPECT_EQ(ReadDocument(link).value(), "{}");
  base::Result<std::string> through_link = ReadDocument(link, {.no_follow = true});
  ASSERT_FALSE(through_link.ok());
  EXPECT_EQ(through_link.status().message().rfind("open " + link + ": ", 0), 0u);
  EXPECT_EQ(ReadDocument(fifo, {.no_follow = true}).status().message(),
            "skip " + fifo + ": not a regular file");
  EXPECT_EQ(ReadDocument(dir, {.no_follow = true}).status().message(),
            "skip " + dir + ": not a regular file");
  base::Result<std::string> missing = ReadDocument(tmp.Path("missing.json"));
  EXPECT_TRUE(base::IsNotExist(missing.status()));
  EXPECT_EQ(missing.status().message(), "open " + tmp.Path("missing.json") + ": no such file or directory");
}

// A document read inside a hash scope of its file gives the scope the file's
// hash; a refused (too large) read gives none.
TEST(DocumentTest, FeedsTheHashScopeOfItsFile) {
  TempTree tmp;
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "{\"n\":" + std::to_string(i) + "}\n";
  const std::string path = tmp.Write("doc.json", text);
  {
    ReadHashScope scope(path);
    ASSERT_TRUE(ReadDocument(path).ok());
    EXPECT_EQ(scope.Hex(), base::Sha256Hex(text));
  }
  {
    ReadHashScope scope(path);
    ASSERT_FALSE(ReadDocument(path, {.max_bytes = 10}).ok());
    EXPECT_EQ(scope.Hex(), std::nullopt);
  }
}

}  // namespace
}  // namespace tarnwick::parser
