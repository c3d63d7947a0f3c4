/*
 * Checks the scanner's framing, its size bounds and its behaviour after a handler error. The first
 * two tests go through a helper that feeds a stream in pieces of a chosen size, finishes it and
 * records the events. The last drives a scanner directly, because it has to call it again after
 * the failure.
 */
#include "internal/runs/sse_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tarnwick::runs {
namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

// Feeds `stream` in pieces of `piece` bytes (0: whole) and collects the events.
base::Status Scan(const std::string& stream, size_t piece, Events* out, size_t max_event = 1u << 20) {
  SSEScanner scanner(
      [out](std::string_view name, std::string_view data) {
        out->emplace_back(std::string(name), std::string(data));
        return base::Status();
      },
      max_event);
  // Piece 0 becomes the full length, so the loop runs once; an empty stream feeds nothing and goes
  // straight to Finish.
  const size_t step = piece == 0 ? std::max<size_t>(stream.size(), 1) : piece;
  for (size_t i = 0; i < stream.size(); i += step) {
    TW_RETURN_IF_ERROR(scanner.Feed(std::string_view(stream).substr(i, step)));
  }
  return scanner.Finish();
}

TEST(SSEScanner, Framing) {
  struct Case {
    const char* what;
    std::string stream;
    Events want;
  };
  const std::vector<Case> cases = {
      {"named event", "event: a\ndata: {\"x\":1}\n\n", {{"a", "{\"x\":1}"}}},
      {"no name is message", "data: 1\n\n", {{"message", "1"}}},
      {"data: and data: joined", "data: a\ndata:b\n\n", {{"message", "a\nb"}}},
      {"one space dropped, the second kept", "data:  x\n\n", {{"message", " x"}}},
      {"name without data dispatches nothing and is cleared", "event: a\n\ndata: 1\n\n", {{"message", "1"}}},
      {"pending event at end of input", "event: e\ndata: 2", {{"e", "2"}}},
      {"pending event after a last line end", "event: e\ndata: 2\n", {{"e", "2"}}},
      {"CRLF lines", "event: e\r\ndata: 3\r\n\r\n", {{"e", "3"}}},
      {"comments, ids and retries ignored", ": hi\nid: 4\nretry: 5\nfoo\ndata: 6\n\n", {{"message", "6"}}},
      {"name trimmed", "event:   spaced \t\ndata: 7\n\n", {{"spaced", "7"}}},
      {"empty data line", "data:\n\n", {{"message", ""}}},
      {"name cleared after dispatch", "event: a\ndata: 1\n\ndata: 2\n\n", {{"a", "1"}, {"message", "2"}}},
      {"a lone CR stays in the data", "data: a\rb\n\n", {{"message", "a\rb"}}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    // Pieces of one byte put each "\r" and its "\n" in different chunks, and cut prefixes such as
    // "data:" apart; the events must not depend on where the cuts fall.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
      Events got;
      ASSERT_TRUE(Scan(c.stream, piece, &got).ok()) << c.what;
      EXPECT_EQ(got, c.want) << c.what << " (pieces of " << piece << ")";
    }
  }
}

TEST(SSEScanner, Bounds) {
  Events got;
  // A line may hold 4 MiB with its line end; one byte more stops the reading.
  const std::string fits = "data: " + std::string(SSEScanner::kMaxLineBytes - 7, 'x') + "\n\n";
  // The first line is 6 + (4194304 - 7) + 1 bytes, exactly the bound. The event bound is raised as
  // well, so that only the line bound is under test.
  ASSERT_TRUE(Scan(fits, 1 << 20, &got, SSEScanner::kMaxLineBytes).ok());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second.size(), SSEScanner::kMaxLineBytes - 7);
  got.clear();
  // One more "x" puts the line end just past the fourth 1 MiB piece. The scanner then holds
  // 4194304 bytes without a line end and fails before it sees one.
  const std::string too_long = "data: " + std::string(SSEScanner::kMaxLineBytes - 6, 'x') + "\n\n";
  base::Status st = Scan(too_long, 1 << 20, &got, SSEScanner::kMaxLineBytes);
  EXPECT_EQ(st.message(), "event stream line longer than 4194304 bytes");
  EXPECT_TRUE(got.empty());

  // One event's joined data: ten bytes pass, eleven do not.
  got.clear();
  EXPECT_TRUE(Scan("data: 1234\ndata: 56789\n\n", 0, &got, 10).ok());
  EXPECT_EQ(got, (Events{{"message", "1234\n56789"}}));
  got.clear();
  // 5 + 1 + 5 = 11 bytes: the "\n" between the data lines is what breaks the bound of ten.
  st = Scan("data: 12345\ndata: 67890\n\n", 0, &got, 10);
  EXPECT_EQ(st.message(), "event stream event data longer than 10 bytes");
  EXPECT_TRUE(got.empty());
}

TEST(SSEScanner, HandlerErrorStopsReading) {
  int calls = 0;
  SSEScanner scanner(
      [&](std::string_view, std::string_view) {
        ++calls;
        return base::Status::Error("stop here");
      },
      1024);
  // Both events arrive in one chunk, so the second shows that the rest of a chunk is dropped once
  // the handler fails.
  base::Status st = scanner.Feed("data: 1\n\ndata: 2\n\n");
  EXPECT_EQ(st.message(), "stop here");
  // The stored error comes back without the new bytes being read, which is why the handler's count
  // stays at one.
  EXPECT_EQ(scanner.Feed("data: 3\n\n").message(), "stop here");
  EXPECT_EQ(scanner.Finish().message(), "stop here");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tarnwick::runs
