/*
 * Drives Status with a fake clock and chosen zones, then compares its snapshots and their JSON
 * with exact values. The cases cover an untouched status, a pass with each kind of event, the
 * event limit and the change of day. Times come out exact because the tests move the clock by
 * hand.
 */
#include "internal/cloudsync/status.h"

#include <gtest/gtest.h>

#include "internal/cloudsync/cloudsync_test_util.h"

namespace tarnwick::cloudsync {
namespace {

using testing::FakeClock;

TEST(StatusTest, EmptySnapshotJSON) {
  FakeClock clock;
  Status s(clock.fn(), timeutil::Zone::UTC());
  // Nothing has been recorded, so last_run_duration and last_error are missing, while both times
  // and the empty recent_events array are still written.
  EXPECT_EQ(SnapshotJSON(s.Snap()),
            R"({"enabled":false,"running":false,"last_run_at":"0001-01-01T00:00:00Z",)"
            R"("next_run_at":"0001-01-01T00:00:00Z","pending":0,"failed":0,"uploaded_today":0,)"
            R"("blocked_today":0,"recent_events":[]})");
}

TEST(StatusTest, EventsCountersAndJSON) {
  FakeClock clock;  // 2025-12-16T16:00:00Z
  auto zone = timeutil::Zone::Load("Europe/Berlin");
  ASSERT_TRUE(zone.ok());
  Status s(clock.fn(), *zone);
  s.SetEnabled(true);
  s.BeginRun();
  s.RecordUploaded("claude", "/a.jsonl", "raw/o/u/claude/a/a.jsonl");
  s.RecordBlocked("claude", "/k.jsonl", "private-key", 4);
  s.RecordBlocked("gemini", "/gone.json", "file-vanished", 0);
  s.RecordFailed("codex", "/c.jsonl", "presign: cloudsync: server unavailable");
  // A failed file shows as the last error at once, while the pass is still running.
  EXPECT_EQ(s.Snap().last_error, "presign: cloudsync: server unavailable");
  // Moves the clock 350 ms past the events, so last_run_at alone carries the fraction .35 in the
  // JSON.
  clock.ns->fetch_add(350000000);
  s.EndRun(350000000, base::Status());
  Snapshot snap = s.Snap();
  EXPECT_EQ(snap.last_error, "") << "a pass without its own error empties the last error";
  EXPECT_EQ(snap.uploaded_today, 1);
  EXPECT_EQ(snap.blocked_today, 2);
  // Comparing the whole string pins the key order, the newest-first events and the omitted empty
  // keys. Berlin is one hour ahead in December, so 16:00Z reads 17:00+01:00.
  EXPECT_EQ(SnapshotJSON(snap),
            R"({"enabled":true,"running":false,"last_run_at":"2025-12-16T17:00:00.35+01:00",)"
            R"("last_run_duration":"350ms","next_run_at":"0001-01-01T00:00:00Z","pending":0,"failed":0,)"
            R"("uploaded_today":1,"blocked_today":2,"recent_events":[)"
            R"({"kind":"failed","at":"2025-12-16T17:00:00+01:00","agent_type":"codex","path":"/c.jsonl",)"
            R"("message":"presign: cloudsync: server unavailable"},)"
            R"({"kind":"blocked","at":"2025-12-16T17:00:00+01:00","agent_type":"gemini","path":"/gone.json",)"
            R"("rule":"file-vanished"},)"
            R"({"kind":"blocked","at":"2025-12-16T17:00:00+01:00","agent_type":"claude","path":"/k.jsonl",)"
            R"("rule":"private-key","line":4},)"
            R"({"kind":"uploaded","at":"2025-12-16T17:00:00+01:00","agent_type":"claude","path":"/a.jsonl",)"
            R"("bucket_key":"raw/o/u/claude/a/a.jsonl"}]})");
  s.EndRun(60LL * 1000000000, base::Status::Error("cloudsync: walk: stat /x: permission denied"));
  snap = s.Snap();
  EXPECT_EQ(snap.last_error, "cloudsync: walk: stat /x: permission denied");
  EXPECT_NE(SnapshotJSON(snap).find(R"("last_run_duration":"1m0s")"), std::string::npos);
}

TEST(StatusTest, KeepsTheNewestFifty) {
  Status s(FakeClock().fn(), timeutil::Zone::UTC());
  // One more than the default limit of 50: /f0 falls out and /f50 leads, while the counter, which
  // has no such limit, reaches 51.
  for (int i = 0; i < 51; ++i) s.RecordUploaded("claude", "/f" + std::to_string(i), "k");
  Snapshot snap = s.Snap();
  ASSERT_EQ(snap.recent_events.size(), 50u);
  EXPECT_EQ(snap.recent_events.front().path, "/f50");
  EXPECT_EQ(snap.recent_events.back().path, "/f1");
  EXPECT_EQ(snap.uploaded_today, 51);
}

// The day's counters start again at local midnight, on the first write
// after it; a snapshot alone does not roll the day over.
TEST(StatusTest, CountersRollOverAtLocalMidnight) {
  FakeClock clock;
  *clock.ns = timeutil::ParseRFC3339("2026-12-16T22:50:00Z").UnixNanos();  // 23:50 in Berlin
  auto zone = timeutil::Zone::Load("Europe/Berlin");
  ASSERT_TRUE(zone.ok());
  Status s(clock.fn(), *zone);
  s.RecordUploaded("claude", "/a", "k");
  s.RecordBlocked("claude", "/b", "jwt", 1);
  clock.Advance(20 * 60);  // 00:10 the next local day
  EXPECT_EQ(s.Snap().uploaded_today, 1);
  EXPECT_EQ(s.Snap().blocked_today, 1);
  // BeginRun checks the day itself, so the counts drop to 0 before any file is recorded.
  s.BeginRun();
  EXPECT_EQ(s.Snap().uploaded_today, 0);
  EXPECT_EQ(s.Snap().blocked_today, 0);
  s.RecordUploaded("claude", "/c", "k");
  // 00:11 has the same midnight as 00:10, so the next upload adds to the count.
  clock.Advance(60);
  s.RecordUploaded("claude", "/d", "k");
  EXPECT_EQ(s.Snap().uploaded_today, 2) << "same day: counted on";
}

}  // namespace
}  // namespace tarnwick::cloudsync
