// A served file answered as it is read: whole, by ranges, and when it
// turns out shorter than it was.
#include "internal/server/local/served_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "internal/server/http/recorder.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::server {
namespace {

// Records the longest single write beside the reply.
class PieceRecorder : public ResponseRecorder {
 public:
  bool Write(std::string_view data) override {
    longest_ = std::max(longest_, data.size());
    return ResponseRecorder::Write(data);
  }
  size_t longest() const { return longest_; }

 private:
  size_t longest_ = 0;
};

std::string Bytes(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return out;
}

TEST(ServedFileContentTest, AFileGoesOutAPieceAtATime) {
  testutil::TempDir dir;
  const std::string bytes = Bytes(3 << 20);
  const std::string path = dir.Write("picture-with-a-long-name-0123456789abcdef.png", bytes);
  base::Result<ServedFile> file = OpenServedFile(path);
  ASSERT_TRUE(file.ok()) << file.status().message();
  constexpr size_t kPiece = 256 << 10;
  struct {
    const char* name;
    std::string range;
    int want_status;
    std::string want_body;  // for one range or none
  } cases[] = {
      {"whole", "", 200, bytes},
      {"one range across pieces", "bytes=100000-2100000", 206, bytes.substr(100000, 2000001)},
      {"the last bytes", "bytes=-10", 206, bytes.substr(bytes.size() - 10)},
      {"two ranges", "bytes=0-9,1000000-1999999", 206, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h;
    if (!c.range.empty()) h.Set("Range", c.range);
    auto req = Request::New("GET", "/x.png", h);
    ASSERT_TRUE(req.ok());
    PieceRecorder w;
    w.header().Set("Content-Type", "image/png");
    ServeContent(w, *req, "x.png", ServedFileContent(*file));
    EXPECT_EQ(w.status(), c.want_status);
    EXPECT_LE(w.longest(), kPiece);
    EXPECT_EQ(w.Header("Content-Length"), std::to_string(w.body().size()));
    if (!c.want_body.empty()) {
      EXPECT_TRUE(w.body() == c.want_body) << w.body().size();
      continue;
    }
    // Both parts, each after its head, in order.
    const size_t first = w.body().find(bytes.substr(0, 10));
    const size_t second = w.body().find(bytes.substr(1000000, 1000000));
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_NE(w.Header("Content-Type").find("multipart/byteranges"), std::string::npos);
  }
}

// A file cut short after it was opened leaves the reply short of the
// length it declared (which the connection then cuts), never padded or
// passed off as whole.
TEST(ServedFileContentTest, AFileThatShrankLeavesTheReplyShort) {
  testutil::TempDir dir;
  const std::string bytes = Bytes(1 << 20);
  const std::string path = dir.Write("shrinking-picture-0123456789abcdef0123.png", bytes);
  base::Result<ServedFile> file = OpenServedFile(path);
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(::truncate(path.c_str(), 300000), 0);
  auto req = Request::New("GET", "/x.png");
  ASSERT_TRUE(req.ok());
  PieceRecorder w;
  w.header().Set("Content-Type", "image/png");
  ServeContent(w, *req, "x.png", ServedFileContent(*file));
  EXPECT_EQ(w.Header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_LT(w.body().size(), bytes.size());
  EXPECT_TRUE(bytes.starts_with(w.body()));
}

}  // namespace
}  // namespace tarnwick::server
