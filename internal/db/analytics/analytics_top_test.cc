/*
 * Checks the top-sessions report against a real test database: each test stores sessions, runs
 * GetAnalyticsTopSessions through the fixture's Top and compares the ids in rank order. One test
 * shows that the hour filter is applied before the ten places are filled, the other covers the
 * ranking of each metric, the fallback for an unknown one and the exact JSON. Sessions must be
 * stored before the messages that belong to them.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/db/analytics/reports.h"
#include "internal/db/db_test_util.h"
#include "internal/db/records.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;

class TopSessionsTest : public DBTest {
 protected:
  // EXPECT is used because ASSERT cannot return from a function with a result. A failed report
  // yields an empty response, so the caller's comparison of ids fails as well.
  TopSessionsResponse Top(const AnalyticsFilter& f, std::string_view metric) {
    auto r = GetAnalyticsTopSessions(*db_, base::Context::Background(), f, metric);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : TopSessionsResponse{};
  }
  static std::vector<std::string> Ids(const TopSessionsResponse& r) {
    std::vector<std::string> out;
    for (const TopSession& s : r.sessions) out.push_back(s.id);
    return out;
  }
  // The zone is fixed to UTC so that local dates and hours equal those written in the timestamps.
  static AnalyticsFilter January() { return {.from = "2026-01-01", .to = "2026-01-31", .timezone = "UTC"}; }
};

// The 200 sessions with the most messages all talk at 03:00; the ten best
// of those that talk at 15:00 rank below them.
TEST_F(TopSessionsTest, HourFilterLooksPastTheFirstRows) {
  std::vector<Message> messages;
  for (int i = 0; i < 250; ++i) {
    // Zero-padded ids and falling counts give one strict ranking without ties: s000 has 1000
    // messages, s200 has 800 and s249 has 751.
    Session s = MakeSession(fmt::format("s{:03}", i));
    s.message_count = 1000 - i;
    Upsert(s);
    Message m = MakeMessage(s.id, 0, "hi");
    m.timestamp = i < 200 ? "2026-01-02T03:00:00Z" : "2026-01-02T15:00:00Z";
    messages.push_back(m);
  }
  ASSERT_TRUE(db_->InsertMessages(messages).ok());
  AnalyticsFilter f = January();
  f.hour = 15;
  // The 200 higher-ranked sessions all fail the hour check, so a query cut off at ten rows would
  // return nothing here.
  EXPECT_EQ(Ids(Top(f, "messages")), (std::vector<std::string>{"s200", "s201", "s202", "s203", "s204", "s205",
                                                               "s206", "s207", "s208", "s209"}));
  f.hour = 3;
  // An empty metric ranks by messages, so the largest session of the 03:00 group leads.
  EXPECT_EQ(Ids(Top(f, "")).front(), "s000");
}

TEST_F(TopSessionsTest, MetricsOrderAndDurations) {
  struct S {
    const char* id;
    int64_t messages;
    std::optional<std::string> ended;
    std::optional<int64_t> output;
  };
  // Every session starts at 2026-01-02T03:04:05Z.
  const S sessions[] = {
      {"a", 5, "2026-01-02T04:34:20Z", 10},    // 90.25 min
      {"b", 5, "2026-01-02T03:04:07.4Z", 30},  // 0.04 min
      {"c", 9, std::nullopt, std::nullopt},    // no end, no output total
      {"d", 2, "2026-01-02T03:34:05Z", 20},    // 30 min
  };
  for (const S& x : sessions) {
    Session s = MakeSession(x.id);
    s.message_count = x.messages;
    s.ended_at = x.ended;
    // Session d has no first message, which the JSON check below expects as null. The std::string
    // makes this a comparison of text and not of pointers.
    s.first_message = x.id == std::string("d") ? std::nullopt : std::optional<std::string>("hello there");
    // Session c is stored without the output-total flag, so the output_tokens ranking leaves it
    // out.
    if (x.output) {
      s.total_output_tokens = *x.output;
      s.has_total_output_tokens = true;
    }
    Upsert(s);
  }
  // used is the metric the response must name, which differs from the requested one when that is
  // unknown.
  struct Case {
    std::string metric, used;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"messages", "messages", {"c", "a", "b", "d"}},  // equal counts by id
      {"bogus", "messages", {"c", "a", "b", "d"}},
      {"duration", "duration", {"a", "d", "b"}},
      {"output_tokens", "output_tokens", {"b", "d", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metric);
    TopSessionsResponse r = Top(January(), c.metric);
    EXPECT_EQ(r.metric, c.used);
    EXPECT_EQ(Ids(r), c.ids);
  }
  TopSessionsResponse r = Top(January(), "duration");
  // Durations are rounded to one decimal: 90.25 becomes 90.3, and b's 2.4 seconds, 0.04 minutes,
  // become 0. Session c is absent because it has no end.
  EXPECT_EQ(
      ToJson(r),
      R"({"metric":"duration","sessions":[)"
      R"({"id":"a","project":"proj","first_message":"hello there","message_count":5,"output_tokens":10,"duration_min":90.3},)"
      R"({"id":"d","project":"proj","first_message":null,"message_count":2,"output_tokens":20,"duration_min":30},)"
      R"({"id":"b","project":"proj","first_message":"hello there","message_count":5,"output_tokens":30,"duration_min":0}]})");
  // A range without sessions still names its metric and gives an empty array, not null.
  EXPECT_EQ(ToJson(Top({.from = "2027-01-01", .to = "2027-01-31"}, "output_tokens")),
            R"({"metric":"output_tokens","sessions":[]})");
}

}  // namespace
}  // namespace tarnwick::db
