#include "internal/parser/json/jsonl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/log.h"
#include "internal/base/oserror.h"
#include "internal/base/regular_file.h"

namespace tarnwick::parser {
namespace {

struct Line {
  std::string text;
  int64_t offset;  // reader offset right after the line
  bool operator==(const Line&) const = default;
};

void PrintTo(const Line& l, std::ostream* os) {
  *os << "{"
      << (l.text.size() > 40 ? l.text.substr(0, 40) + "...(" + std::to_string(l.text.size()) + ")" : l.text)
      << ", " << l.offset << "}";
}

std::vector<Line> ReadAll(int fd, base::Status* err = nullptr, LongLines long_lines = LongLines::kSkip) {
  LineReader r(fd, long_lines);
  std::vector<Line> out;
  std::string_view line;
  while (r.Next(&line)) out.push_back({std::string(line), r.offset()});
  if (err != nullptr) *err = r.error();
  return out;
}

// What the reader must yield: lines split at '\n', one '\r' before it
// removed, a final line without '\n' kept, empty lines skipped.
std::vector<Line> Reference(const std::string& data) {
  std::vector<Line> out;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    size_t end = nl == std::string::npos ? data.size() : nl;
    std::string text = data.substr(start, end - start);
    if (nl != std::string::npos && !text.empty() && text.back() == '\r') text.pop_back();
    size_t next = nl == std::string::npos ? data.size() : nl + 1;
    if (!text.empty()) out.push_back({text, static_cast<int64_t>(next)});
    start = next;
  }
  return out;
}

class JsonlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tw-jsonl-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& data) {
    std::string path = dir_ + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
    return path;
  }

  std::vector<Line> ReadFile(const std::string& path, base::Status* err = nullptr) {
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    auto lines = ReadAll(fd, err);
    ::close(fd);
    return lines;
  }

  std::string dir_;
};

TEST_F(JsonlTest, LineReaderSplitsLines) {
  const std::string a64k(kLineReaderBufferSize, 'a');
  struct {
    const char* name;
    std::string data;
    std::vector<Line> want;
  } cases[] = {
      {"blank line skipped, CRLF removed", "a\n\n{\"x\":1}\r\n", {{"a", 2}, {"{\"x\":1}", 12}}},
      {"last line without terminator", "a\nlast", {{"a", 2}, {"last", 6}}},
      {"lone CR stays", "a\rb\n", {{"a\rb", 4}}},
      {"CR at end of input stays", "x\r", {{"x\r", 2}}},
      {"spaces are a line", "   \n", {{"   ", 4}}},
      {"only terminators", "\n\r\n\n", {}},
      {"empty input", "", {}},
      // A CR that ends a full buffer must still pair with the LF after it.
      {"CRLF across the buffer edge",
       a64k.substr(1) + "\r\nb\n",
       {{a64k.substr(1), static_cast<int64_t>(kLineReaderBufferSize + 1)},
        {"b", static_cast<int64_t>(kLineReaderBufferSize + 3)}}},
      {"line of one full buffer",
       a64k + "\nb",
       {{a64k, static_cast<int64_t>(kLineReaderBufferSize + 1)},
        {"b", static_cast<int64_t>(kLineReaderBufferSize + 2)}}},
      {"long last line without terminator",
       a64k + a64k,
       {{a64k + a64k, static_cast<int64_t>(2 * kLineReaderBufferSize)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status err;
    EXPECT_EQ(ReadFile(Write("lines", c.data), &err), c.want);
    EXPECT_TRUE(err.ok()) << err.message();
  }
}

// Lines of many sizes around the buffer size, delivered through a pipe in
// odd-sized chunks, so pieces and refills fall everywhere.
TEST_F(JsonlTest, LineReaderAgreesWithReferenceOverShortReads) {
  std::string data;
  const size_t sizes[] = {0,
                          1,
                          2,
                          100,
                          kLineReaderBufferSize - 2,
                          kLineReaderBufferSize - 1,
                          kLineReaderBufferSize,
                          kLineReaderBufferSize + 1,
                          3 * kLineReaderBufferSize + 7,
                          5};
  int n = 0;
  for (int round = 0; round < 3; ++round) {
    for (size_t size : sizes) {
      data.append(size, static_cast<char>('a' + n++ % 26));
      data.append(n % 3 == 0 ? "\r\n" : "\n");
    }
  }
  data.append("tail");
  const auto want = Reference(data);
  ASSERT_GT(want.size(), 20u);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    size_t pos = 0;
    size_t chunk = 1;
    while (pos < data.size()) {
      size_t len = std::min(chunk, data.size() - pos);
      ssize_t w = ::write(fds[1], data.data() + pos, len);
      if (w <= 0) break;
      pos += static_cast<size_t>(w);
      chunk = chunk * 7 % 9001 + 1;
    }
    ::close(fds[1]);
  });
  base::Status err;
  auto got = ReadAll(fds[0], &err);
  writer.join();
  ::close(fds[0]);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(got, want);
  EXPECT_EQ(ReadFile(Write("same", data)), want);
}

// Multi-megabyte lines of one regular file, a shorter one after a longer
// one and the last without a line feed: the buffer a long line leaves
// behind holds nothing of it for the next.
TEST_F(JsonlTest, LongLinesOfOneFileComeBackWhole) {
  std::string data;
  const size_t sizes[] = {(1 << 20) + 5, 3 << 20, 10, (2 << 20) - 1, 70000, (3 << 19) + 3};
  int n = 0;
  for (size_t size : sizes) {
    for (size_t i = 0; i < size; ++i) data.push_back(static_cast<char>('a' + (n + i / 4096) % 26));
    data.append(++n % 2 == 0 ? "\r\n" : "\n");
  }
  while (data.back() == '\n' || data.back() == '\r') data.pop_back();  // the last line ends with the file
  const auto want = Reference(data);
  ASSERT_EQ(want.size(), std::size(sizes));
  EXPECT_EQ(ReadFile(Write("long.jsonl", data)), want);
}

// One file holds a line of exactly the limit (kept, its CR not counted) and
// one of the limit plus one byte (skipped), each between valid lines. The
// file is written in large chunks so the test stays quick.
TEST_F(JsonlTest, LineLimitKeepsExactLengthAndSkipsOneMore) {
  const std::string path = dir_ + "/big.jsonl";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  int64_t size = 0;
  auto put = [&](std::string_view data) {
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    size += static_cast<int64_t>(data.size());
  };
  const std::string chunk(1 << 20, 'x');
  // A JSON string of n bytes: a quote, n - 2 letters, a quote.
  auto put_big = [&](size_t n) {
    put("\"");
    size_t left = n - 2;
    for (; left >= chunk.size(); left -= chunk.size()) put(chunk);
    put(std::string_view(chunk).substr(0, left));
    put("\"");
  };
  put("{}\n");
  put_big(kMaxLineLength);
  put("\r\n");
  const int64_t after_kept = size;
  put("[1]\n");
  const int64_t after_first_small = size;
  put_big(kMaxLineLength + 1);
  put("\n[2]\n");
  const int64_t after_second_small = size;
  put("{\"partly\":");
  ::close(fd);

  base::Status err;
  auto lines = ReadFile(path, &err);
  ASSERT_TRUE(err.ok());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], (Line{"{}", 3}));
  EXPECT_EQ(lines[1].text.size(), kMaxLineLength);
  EXPECT_EQ(lines[1].offset, after_kept);
  EXPECT_EQ(lines[2], (Line{"[1]", after_first_small}));
  EXPECT_EQ(lines[3], (Line{"[2]", after_second_small}));
  EXPECT_EQ(lines[4], (Line{"{\"partly\":", size}));

  std::vector<size_t> seen;
  int64_t consumed = -1;
  ASSERT_TRUE(ReadJSONLFrom(
                  path, 0, [&](std::string_view l) { seen.push_back(l.size()); }, &consumed)
                  .ok());
  EXPECT_EQ(seen, (std::vector<size_t>{2, kMaxLineLength, 3, 3}));
  // The skipped line between the valid ones is inside consumed; the partly
  // written record at the end is not.
  EXPECT_EQ(consumed, after_second_small);

  // A reader made to fail on long lines keeps the line of exactly the limit
  // and stops at the longer one: nothing after it is read.
  const int again = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(again, 0);
  lines = ReadAll(again, &err, LongLines::kFail);
  ::close(again);
  EXPECT_EQ(err.message(), "token too long");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].text.size(), kMaxLineLength);
  EXPECT_EQ(lines[2], (Line{"[1]", after_first_small}));
}

TEST_F(JsonlTest, ReadJSONLFromCountsToLastValidLine) {
  struct {
    const char* name;
    std::string data;
    int64_t start;
    std::vector<std::string> want;
    int64_t consumed;
  } cases[] = {
      {"mixed", "a\n\n{\"x\":1}\r\n", 0, {"{\"x\":1}"}, 12},
      {"complete last line without LF", "{\"a\":1}\n{\"b\":2}", 0, {"{\"a\":1}", "{\"b\":2}"}, 15},
      {"partly written last line", "{\"a\":1}\n{\"b\":", 0, {"{\"a\":1}"}, 8},
      {"invalid lines after the last valid one", "{}\nnot json\n[\n", 0, {"{}"}, 3},
      {"spaces only", "   \n{}\n", 0, {"{}"}, 7},
      {"any JSON value", "1\n\"s\"\ntrue\nnull\n", 0, {"1", "\"s\"", "true", "null"}, 16},
      {"from an offset", "{\"a\":1}\n{\"b\":2}\n", 8, {"{\"b\":2}"}, 8},
      {"start at the end", "{}\n", 3, {}, 0},
      {"start past the end", "{}\n", 100, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write("r.jsonl", c.data);
    std::vector<std::string> got;
    int64_t consumed = -1;
    base::Status st = ReadJSONLFrom(
        path, c.start, [&](std::string_view l) { got.emplace_back(l); }, &consumed);
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(consumed, c.consumed);
  }
}

TEST_F(JsonlTest, ReadJSONLFromErrors) {
  int64_t consumed = -1;
  auto ignore = [](std::string_view) {};

  std::string missing = dir_ + "/missing.jsonl";
  base::Status st = ReadJSONLFrom(missing, 0, ignore, &consumed);
  EXPECT_EQ(st.message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(base::IsNotExist(st));
  EXPECT_EQ(consumed, 0);

  std::string path = Write("s.jsonl", "{}\n");
  st = ReadJSONLFrom(path, -1, ignore, &consumed);
  EXPECT_EQ(st.message(), "seek " + path + " to -1: invalid argument");

  // Anything but a regular file is refused at the open, before any read:
  // a directory, and a FIFO, whose open would wait for a writer.
  const std::string fifo = dir_ + "/fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& odd : {dir_, fifo}) {
    SCOPED_TRACE(odd);
    consumed = -1;
    st = ReadJSONLFrom(odd, 0, ignore, &consumed);
    EXPECT_EQ(st.message(), "open " + odd + ": not a regular file");
    EXPECT_TRUE(st.Is(base::ErrNotRegularFile()));
    EXPECT_EQ(consumed, 0);
  }
}

// A file that an agent keeps appending to while it is read: the reader
// takes what the file held when the reader was made, plus the slack, and
// ends at the last whole line within that, as if the file ended there.
TEST_F(JsonlTest, LineReaderEndsAtWhatTheGrowingFileHeldPlusTheSlack) {
  const std::string head = "{\"a\":1}\n{\"b\":2}\n";
  const std::string path = Write("growing.jsonl", head);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  LineReader reader(fd);
  // Written after the reader was made: lines of 4001 bytes (so that the
  // budget ends inside one), three times the slack.
  const std::string line = std::string(4000, 'x') + "\n";
  {
    const int out = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(out, 0);
    for (int64_t n = 0; n < 3 * base::kReadSlack; n += static_cast<int64_t>(line.size())) {
      ASSERT_EQ(::write(out, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    ::close(out);
  }
  const int64_t budget = static_cast<int64_t>(head.size()) + base::kReadSlack;
  std::string_view got;
  int64_t lines = 0;
  while (reader.Next(&got)) {
    ++lines;
    if (lines > 2) {
      ASSERT_EQ(got.size(), line.size() - 1) << "no cut line is handed out";
    }
  }
  EXPECT_TRUE(reader.error().ok()) << reader.error().message();
  // Every whole line within the budget, and not one byte past it.
  const int64_t whole = (budget - static_cast<int64_t>(head.size())) / static_cast<int64_t>(line.size());
  EXPECT_EQ(lines, 2 + whole);
  EXPECT_EQ(reader.offset(), static_cast<int64_t>(head.size()) + whole * static_cast<int64_t>(line.size()));
  ::close(fd);
}

TEST_F(JsonlTest, OpenNoFollowRefusesFinalSymlink) {
  std::string target = Write("target.jsonl", "{}\n");
  std::string link = dir_ + "/link.jsonl";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0700), 0);
  Write("real/inner.jsonl", "[]\n");
  ASSERT_EQ(symlink((dir_ + "/real").c_str(), (dir_ + "/dirlink").c_str()), 0);

  auto fd = OpenNoFollow(target);
  ASSERT_TRUE(fd.ok());
  EXPECT_EQ(ReadAll(*fd), (std::vector<Line>{{"{}", 3}}));
  ::close(*fd);

  auto refused = OpenNoFollow(link);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(base::ErrnoOf(refused.status()), ELOOP);
  EXPECT_EQ(refused.status().message(), "open " + link + ": too many levels of symbolic links");

  // Only the last element is checked; a linked directory on the way is fine.
  auto through = OpenNoFollow(dir_ + "/dirlink/inner.jsonl");
  ASSERT_TRUE(through.ok());
  ::close(*through);

  EXPECT_TRUE(base::IsNotExist(OpenNoFollow(dir_ + "/nope").status()));
}

// The hash of a file read through a LineReader inside the scope equals the
// hash of its bytes; readers of other files, later readers of the same file
// and readers that stop early do not produce one.
TEST_F(JsonlTest, ReadHashScopeHashesWhatTheReaderRead) {
  std::string big;
  for (int i = 0; i < 5000; ++i)
    big += "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(40, 'x') + "\"}\n";
  big += std::string(3 * kLineReaderBufferSize, 'y');  // a last line over several buffers, no line feed
  const std::string path = Write("a.jsonl", big);
  const std::string other = Write("b.jsonl", "{}\n");
  const std::string want = base::Sha256Hex(big);

  {
    ReadHashScope scope(path);
    EXPECT_EQ(ReadFile(other).size(), 1u);  // another file first: not claimed
    EXPECT_EQ(ReadFile(path), Reference(big));
    EXPECT_EQ(ReadFile(path).size(), Reference(big).size());  // a second reader adds nothing
    EXPECT_EQ(scope.Hex(), want);
    EXPECT_EQ(scope.bytes(), static_cast<int64_t>(big.size()));
    EXPECT_EQ(scope.Hex(), std::nullopt);  // offered once
  }
  {
    ReadHashScope scope(path);
    int fd = ::open(path.c_str(), O_RDONLY);
    {
      LineReader r(fd);
      std::string_view line;
      ASSERT_TRUE(r.Next(&line));  // stops after one line
    }
    ::close(fd);
    EXPECT_EQ(scope.Hex(), std::nullopt);
  }
  {
    ReadHashScope scope(path);
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_EQ(::lseek(fd, 10, SEEK_SET), 10);  // not from the start
    ReadAll(fd);
    ::close(fd);
    EXPECT_EQ(scope.Hex(), std::nullopt);
  }
  {
    ReadHashScope scope(dir_ + "/missing.jsonl");
    ReadFile(path);
    EXPECT_EQ(scope.Hex(), std::nullopt);
  }
  ReadHashScope outer(other);
  {
    ReadHashScope inner(path);
    ReadFile(path);
    EXPECT_EQ(inner.Hex(), want);
  }
  ReadFile(other);  // the outer scope is active again
  EXPECT_EQ(outer.Hex(), base::Sha256Hex("{}\n"));
}

// The hash of the first bytes up to a size is offered for the size the
// reader read and for the end of the last line feed it read (a file whose
// last line is still being written is stored up to there); for any other
// size the caller hashes the file itself.
TEST_F(JsonlTest, ReadHashScopeHashesTheFirstBytesUpToALineEnd) {
  std::string lines;
  for (int i = 0; i < 5000; ++i)
    lines += "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(40, 'x') + "\"}\n";
  const std::string tail(3 * kLineReaderBufferSize, 'y');  // over several buffers, no line feed
  const std::string path = Write("a.jsonl", lines + tail);
  struct {
    const char* name;
    size_t size;
    std::optional<std::string> want;
  } cases[] = {
      {"all it read", lines.size() + tail.size(), base::Sha256Hex(lines + tail)},
      {"up to the last line feed", lines.size(), base::Sha256Hex(lines)},
      {"up to an earlier line feed", lines.find('\n') + 1, std::nullopt},
      {"past the last line feed", lines.size() + 1, std::nullopt},
      {"more than it read", lines.size() + tail.size() + 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadHashScope scope(path);
    ReadFile(path);
    EXPECT_EQ(scope.HexOf(static_cast<int64_t>(c.size)), c.want);
    EXPECT_EQ(scope.HexOf(static_cast<int64_t>(c.size)), std::nullopt);  // offered once
  }
}

TEST(ParseTimestampTest, Layouts) {
  const timeutil::Time ten = timeutil::ParseRFC3339("2024-05-01T10:00:00Z");
  ASSERT_FALSE(ten.IsZero());
  const int64_t s = 1000000000;
  constexpr int64_t kZero = INT64_MIN;
  struct {
    std::string in;
    int64_t want;  // nanoseconds after 2024-05-01T10:00:00Z; kZero when unparseable
  } cases[] = {
      {"2024-05-01T10:00:00Z", 0},
      {"2024-05-01T10:00:00.123456789+02:00", -2 * 3600 * s + 123456789},
      {"2024-05-01T10:00:00.5Z", s / 2},
      {"2024-05-01T10:00:00.123Z", 123000000},
      {"2024-05-01T10:00:00.123-01:30", 90 * 60 * s + 123000000},
      {"2024-05-01T10:00:00+00:00", 0},
      {"2024-05-01T10:00:00-07:00", 7 * 3600 * s},
      {"2024-05-01 10:00:00", 0},
      {"2024-05-01 10:00:00.25", s / 4},  // a fraction may follow the seconds in every shape
      {"2024-05-01T10:00:00", kZero},     // "T" form without a zone
      {"2024/05/01", kZero},
      {" 2024-05-01T10:00:00Z", kZero},  // nothing is trimmed
      {"2024-05-01T10:00:00Z\n", kZero},
      {"2024-05-01 10:00:00Z", kZero},  // the space form has no zone
      {"2024-05-01", kZero},
      {"1714557600", kZero},
      {"", kZero},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    timeutil::Time got = ParseTimestamp(c.in);
    if (c.want == kZero) {
      EXPECT_TRUE(got.IsZero());
    } else {
      EXPECT_EQ(got.Sub(ten), c.want);
    }
  }
}

TEST(LogParseErrorTest, QuotesAndCutsText) {
  std::vector<std::string> lines;
  base::SetLogOutputCallback([&](std::string_view l) { lines.emplace_back(l); });
  LogParseError("bad\ttime");
  LogParseError(std::string(250, 'z'));
  base::SetLogOutputStderr();
  ASSERT_EQ(lines.size(), 2u);
  // "YYYY/MM/DD HH:MM:SS " comes first.
  EXPECT_EQ(lines[0].substr(20), "unparseable timestamp \"bad\\ttime\": no matching layout\n");
  EXPECT_EQ(lines[1].substr(20),
            "unparseable timestamp \"" + std::string(100, 'z') + "...\": no matching layout\n");
}

TEST(VirtualSourcePathTest, SplitsAtLastHash) {
  struct {
    std::string in;
    bool ok;
    std::string db, id;
  } cases[] = {
      {"/data/opencode.db#ses_1", true, "/data/opencode.db", "ses_1"},
      {"C:\\data\\opencode.db#ses_1", true, "C:\\data\\opencode.db", "ses_1"},
      {"a#b#c", true, "a#b", "c"},
      {"#x", false, "", ""},
      {"db#", false, "", ""},
      {"no-hash", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    VirtualSourcePath v{"stale", "stale"};
    EXPECT_EQ(ParseVirtualSourcePath(c.in, &v), c.ok);
    EXPECT_EQ(v.db_path, c.db);
    EXPECT_EQ(v.session_id, c.id);
  }
}

TEST(VirtualSourcePathTest, ForBaseComparesLastElementExactly) {
  struct {
    std::string in, base;
    bool ok;
  } cases[] = {
      {"/home/u/.local/share/opencode/opencode.db#ses_1", "opencode.db", true},
      {"/home/u/opencode.db#ses_1", "OpenCode.db", false},  // case differs
      {"/home/u/warp.sqlite#ses_1", "opencode.db", false},
      {"opencode.db#x", "opencode.db", true},
      {"/a/opencode.db#", "opencode.db", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    VirtualSourcePath v;
    EXPECT_EQ(ParseVirtualSourcePathForBase(c.in, c.base, &v), c.ok);
    EXPECT_EQ(v.session_id.empty(), !c.ok);
  }
}

}  // namespace
}  // namespace tarnwick::parser
