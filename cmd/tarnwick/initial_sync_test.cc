#include "cmd/tarnwick/initial_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace tarnwick::cmd {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(ConsoleProgressTest, ProgressLine) {
  sync::Progress p;
  EXPECT_EQ(syncProgressLine(p), "");  // no sources: no line at all
  p.sessions_total = 3;
  p.sessions_done = 1;
  p.messages_indexed = 120;
  EXPECT_EQ(syncProgressLine(p), "\r  1/3 sessions (33%) \u00b7 120 messages");
  p.sessions_done = 2;
  EXPECT_EQ(syncProgressLine(p), "\r  2/3 sessions (67%) \u00b7 120 messages");
  p.sessions_total = 8;
  p.sessions_done = 1;  // 12.5 rounds to even
  EXPECT_EQ(syncProgressLine(p), "\r  1/8 sessions (12%) \u00b7 120 messages");
}

// A stream buffer that counts its flushes.
class FlushCountingBuf : public std::stringbuf {
 public:
  int flushes = 0;

 protected:
  int sync() override {
    ++flushes;
    return std::stringbuf::sync();
  }
};

// Every report is written, in order, but a quick run of them is not flushed
// one by one; the last one is flushed at once, and the summary after it.
TEST(ConsoleProgressTest, ReportsAreAllWrittenAndFlushedTogether) {
  FlushCountingBuf buf;
  std::ostream out(&buf);
  sync::Progress p;
  p.sessions_total = 1000;
  std::string want;
  for (int i = 1; i <= 1000; ++i) {
    p.sessions_done = i;
    printSyncProgress(p, out);
    want += syncProgressLine(p);
  }
  EXPECT_EQ(buf.str(), want);
  EXPECT_LT(buf.flushes, 500);
  const int after_last = buf.flushes;
  EXPECT_GE(after_last, 1);
  p.sessions_done = 1000;
  printSyncProgress(p, out);  // the last report again: flushed
  EXPECT_EQ(buf.flushes, after_last + 1);
  printSyncSummary(std::chrono::steady_clock::now(), sync::SyncStats{}, out, out);
  EXPECT_EQ(buf.flushes, after_last + 2);
}

TEST(ConsoleProgressTest, SummaryAndWarnings) {
  sync::SyncStats s;
  EXPECT_EQ(syncSummaryText(s, nanoseconds(0)), "\nSync complete: 0 sessions synced in 0s\n");
  s.synced = 12;
  s.failed = 2;
  s.orphaned_copied = 3;
  EXPECT_EQ(syncSummaryText(s, nanoseconds(1234567890)),
            "\nSync complete: 12 sessions synced, 3 archived sessions preserved, 2 failed in 1.235s\n");
  s.orphaned_copied = 0;
  EXPECT_EQ(syncSummaryText(s, milliseconds(850) + nanoseconds(400000)),
            "\nSync complete: 12 sessions synced, 2 failed in 850ms\n");
  EXPECT_EQ(elapsedText(std::chrono::seconds(120)), "2m0s");

  s.warnings = {"discover gemini: boom", "runtime quiesce failed: x"};
  std::ostringstream out, err;
  printSyncSummary(std::chrono::steady_clock::now(), s, out, err);
  EXPECT_THAT(out.str(), ::testing::StartsWith("\nSync complete: 12 sessions synced, 2 failed in "));
  EXPECT_EQ(err.str(), "warning: discover gemini: boom\nwarning: runtime quiesce failed: x\n");
}

}  // namespace
}  // namespace tarnwick::cmd
