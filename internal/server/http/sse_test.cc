/*
 * Checks how SSEStream opens, frames, refuses and fails by running it against two fake writers.
 * One is a recorder whose headers, body and deadline calls can be read back; the other cannot
 * flush or fails its writes. Return values are compared with what reached the writer, and a log
 * capture shows the reason when a send is refused or fails.
 */
#include "internal/server/http/sse.h"

#include <gtest/gtest.h>

#include "internal/server/http/recorder.h"
#include "internal/server/http/test_client.h"

namespace tarnwick::server {
namespace {

// A writer that cannot stream, or whose writes fail.
class LimitedWriter : public ResponseWriter {
 public:
  explicit LimitedWriter(bool can_flush, bool writes_fail)
      : can_flush_(can_flush), writes_fail_(writes_fail) {}
  Headers& header() override { return header_; }
  void WriteHeader(int status) override { status_ = status; }
  bool Write(std::string_view) override { return !writes_fail_; }
  bool CanFlush() const override { return can_flush_; }
  // With writes_fail set, the flush made while opening fails too, yet the last test expects New to
  // succeed: the failure surfaces at the first Send.
  bool Flush() override { return can_flush_ && !writes_fail_; }
  base::Status LastWriteError() const override { return base::Errorf("broken pipe"); }

  Headers header_;
  // Stays 0 until WriteHeader is called, so a 0 after New proves that no status was sent.
  int status_ = 0;

 private:
  bool can_flush_;
  bool writes_fail_;
};

TEST(SSEStreamTest, StartsTheStreamWithItsHeaders) {
  ResponseRecorder w;
  auto stream = SSEStream::New(w);
  ASSERT_TRUE(stream.ok());
  EXPECT_TRUE(w.flushed());
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(w.Header("Connection"), "keep-alive");
  EXPECT_EQ(w.body(), "");
}

TEST(SSEStreamTest, RefusesAWriterThatCannotFlush) {
  LimitedWriter w(/*can_flush=*/false, /*writes_fail=*/false);
  auto stream = SSEStream::New(w);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.status().message(), "streaming not supported");
  EXPECT_TRUE(w.header_.empty());
  EXPECT_EQ(w.status_, 0);
}

TEST(SSEStreamTest, FramesEventsAndRefusesBadOnes) {
  testing::LogCapture log;
  struct {
    std::optional<int64_t> id;
    const char* event;
    const char* data;
    bool ok;
    const char* frame;   // written when ok
    const char* logged;  // logged when refused
  } cases[] = {
      {std::nullopt, "progress", "42", true, "event: progress\ndata: 42\n\n", ""},
      {7, "progress", "42", true, "id: 7\nevent: progress\ndata: 42\n\n", ""},
      {0, "run", "{}", true, "id: 0\nevent: run\ndata: {}\n\n", ""},
      {-1, "run", "{}", false, "", "SSE rejected negative event ID -1"},
      {std::nullopt, "", "x", false, "", "SSE rejected invalid event name \"\""},
      {std::nullopt, "a\nb", "x", false, "", "SSE rejected invalid event name \"a\\nb\""},
      {3, "a\rb", "x", false, "", "SSE rejected invalid event name \"a\\rb\""},
  };
  // A fresh recorder for each case starts the body and the deadline count from nothing. The log
  // capture is shared, which works because the expected refusal texts all differ.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    ResponseRecorder w;
    auto stream = SSEStream::New(w);
    ASSERT_TRUE(stream.ok());
    // The optional keeps id 0 apart from no id: 0 must still produce an "id: 0" line.
    bool ok = c.id ? stream->SendWithID(*c.id, c.event, c.data) : stream->Send(c.event, c.data);
    EXPECT_EQ(ok, c.ok);
    // Refused cases expect "", so this also proves that no part of a frame was written.
    EXPECT_EQ(w.body(), c.frame);
    if (!c.ok) {
      EXPECT_NE(log.Find(c.logged), "") << c.logged;
    } else {
      // A deadline for the event, then none again.
      EXPECT_EQ(w.deadline_calls(), 2);
    }
  }
}

TEST(SSEStreamTest, SendsCompactJsonAndReportsValuesThatCannotBeEncoded) {
  testing::LogCapture log;
  ResponseRecorder w;
  auto stream = SSEStream::New(w);
  ASSERT_TRUE(stream.ok());
  EXPECT_TRUE(stream->SendJSON(
      "done", [](base::JsonWriter& j) { j.BeginObject().KV("t", "<b>").KV("n", 2).EndObject(); }));
  EXPECT_EQ(w.body(), "event: done\ndata: {\"t\":\"\\u003cb\\u003e\",\"n\":2}\n\n");
  EXPECT_FALSE(stream->SendJSON("bad", [](base::JsonWriter& j) { j.Raw("{oops"); }));
  // The body still holds just the first frame: the bad value was refused before its event line
  // went out.
  EXPECT_EQ(w.body(), "event: done\ndata: {\"t\":\"\\u003cb\\u003e\",\"n\":2}\n\n");
  EXPECT_NE(log.Find("SSE marshal error for \"bad\": "), "");
}

TEST(SSEStreamTest, AFailedWriteIsLoggedAndReported) {
  testing::LogCapture log;
  LimitedWriter w(/*can_flush=*/true, /*writes_fail=*/true);
  auto stream = SSEStream::New(w);
  ASSERT_TRUE(stream.ok());
  EXPECT_FALSE(stream->Send("progress", "1"));
  // "broken pipe" comes from LimitedWriter::LastWriteError, so the log must carry the writer's own
  // reason.
  EXPECT_NE(log.Find("SSE write error for \"progress\": broken pipe"), "");
}

}  // namespace
}  // namespace tarnwick::server
