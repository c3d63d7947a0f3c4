/*
 * Checks the timing and activity reports of single sessions through their HTTP routes. One test
 * fixes exact values for a small made session, one compares how several per-session routes answer
 * unknown, trashed and empty sessions, and one checks that the totals for parsed corpus sessions
 * agree with each other.
 */
#include <string>

#include "internal/server/api_test_fixture.h"

namespace tarnwick::server::testing {
namespace {

using nlohmann::json;

// The session has four messages and no tool calls, so the timing lists must be present but empty,
// and slowest_call must be left out altogether.
TEST_F(ApiTest, TimingAndActivityOfAFixedSession) {
  AddSession("fixed-1", 4);
  Reply t = Get("/api/v1/sessions/fixed-1/timing");
  ASSERT_EQ(t.status, 200) << t.body;
  json tj = t.json();
  EXPECT_EQ(tj["session_id"], "fixed-1");
  // One hour in milliseconds.
  EXPECT_EQ(tj["duration_ms"], 3600000);
  EXPECT_EQ(tj["is_running"], false);
  EXPECT_EQ(tj["tool_call_count"], 0);
  EXPECT_TRUE(tj["turns"].is_array() && tj["turns"].empty());
  EXPECT_TRUE(tj["by_category"].is_array() && tj["by_category"].empty());
  EXPECT_EQ(tj["timing_quality"], "unavailable");
  EXPECT_FALSE(tj.contains("slowest_call"));

  Reply a = Get("/api/v1/sessions/fixed-1/activity");
  ASSERT_EQ(a.status, 200) << a.body;
  json aj = a.json();
  EXPECT_EQ(aj["interval_seconds"], 60);
  EXPECT_EQ(aj["total_messages"], 4);
  // All four messages fall within the same minute, so one 60-second bucket holds them, two from
  // each side.
  ASSERT_EQ(aj["buckets"].size(), 1u);
  EXPECT_EQ(aj["buckets"][0]["start_time"], "2026-01-05T10:00:00Z");
  EXPECT_EQ(aj["buckets"][0]["end_time"], "2026-01-05T10:01:00Z");
  EXPECT_EQ(aj["buckets"][0]["user_count"], 2);
  EXPECT_EQ(aj["buckets"][0]["assistant_count"], 2);
  EXPECT_EQ(aj["buckets"][0]["first_ordinal"], 0);
}

// The routes about one session answer a session the index does not hold as
// its own route does, 404, where an empty answer would say it exists; one
// in the trash, and one with nothing to list, are answered 200.
TEST_F(ApiTest, RoutesAboutOneSessionAnswerAnUnknownOne404) {
  AddSession("plain", 2);
  AddSession("trashed", 2);
  // The trashed session stays in the index, and so has to be told apart from one that was never
  // there.
  ASSERT_TRUE(db_->SoftDeleteSession("trashed").ok());
  struct {
    const char* route;
    std::string empty;  // the answer for a session with nothing to list
  } cases[] = {
      {"/tool-calls", "{\"tool_calls\":[],\"count\":0}\n"},
      {"/children", "[]\n"},
      {"/pins", "{\"pins\":[]}\n"},
      {"/timing", ""},
      {"/activity", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    // A shortened id and one in another case must both miss, so ids match whole and by exact case.
    for (const char* id : {"nope", "plai", "PLAIN"}) {
      Reply missing = Get(std::string("/api/v1/sessions/") + id + c.route);
      EXPECT_EQ(missing.status, 404) << id;
      EXPECT_EQ(missing.body, "{\"error\":\"session not found\"}\n") << id;
    }
    for (const char* id : {"plain", "trashed"}) {
      Reply found = Get(std::string("/api/v1/sessions/") + id + c.route);
      EXPECT_EQ(found.status, 200) << id << ": " << found.body;
      // Timing and activity always carry fields of their own, so their rows name no body and only
      // the status is checked here.
      if (!c.empty.empty()) {
        EXPECT_EQ(found.body, c.empty) << id;
      }
    }
  }
  EXPECT_EQ(Get("/api/v1/sessions/trashed/timing").json()["session_id"], "trashed");
  // The messages of a trashed session are still counted.
  EXPECT_EQ(Get("/api/v1/sessions/trashed/activity").json()["total_messages"], 2);
}

// Counts the tool calls of each corpus session in several ways and expects the same number each
// time.
TEST_F(ApiTest, TimingOfCorpusSessionsAccountsForEveryCall) {
  std::vector<std::string> ids = FillFromCorpus();
  ASSERT_FALSE(ids.empty());
  int64_t all_calls = 0;
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    Reply t = Get("/api/v1/sessions/" + id + "/timing");
    ASSERT_EQ(t.status, 200) << t.body;
    json j = t.json();
    all_calls += j["tool_call_count"].get<int64_t>();
    // The tool-call list and the timing report come from separate routes and must agree on the
    // count.
    EXPECT_EQ(Get("/api/v1/sessions/" + id + "/tool-calls").json()["count"], j["tool_call_count"]);
    // Every call is exactly one of measured, estimated or unmeasured, so the three add up to the
    // total.
    EXPECT_EQ(j["measured_tool_call_count"].get<int64_t>() + j["estimated_tool_call_count"].get<int64_t>() +
                  j["unmeasured_tool_call_count"].get<int64_t>(),
              j["tool_call_count"].get<int64_t>());
    // Each call must also sit in one turn; one that was dropped or listed twice would change this
    // sum.
    int64_t in_turns = 0;
    for (const auto& turn : j["turns"]) in_turns += static_cast<int64_t>(turn["calls"].size());
    EXPECT_EQ(in_turns, j["tool_call_count"].get<int64_t>());
    Reply a = Get("/api/v1/sessions/" + id + "/activity");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_LE(a.json()["buckets"].size(), 51u);
  }
  // Without this the test would pass on a corpus with no calls, as all the sums above would be
  // zero.
  EXPECT_GT(all_calls, 10) << "the synced corpus sessions carry their tool calls";
}

}  // namespace
}  // namespace tarnwick::server::testing
