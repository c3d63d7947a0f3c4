/*
 * Checks the token economics report against a database: sessions, messages and prices are stored
 * first, then GetAnalyticsTokenEconomics reads them back over a date window. One case compares the
 * whole report as JSON, so a change to a figure, a field name or the order of entries fails it.
 * Another follows which models end up with a cost, which are named as unpriced and which appear in
 * neither list. The distribution helper is tested on its own, without stored data.
 */
#include <gtest/gtest.h>

#include "internal/db/analytics/reports.h"
#include "internal/db/db_test_util.h"
#include "internal/db/pricing.h"
#include "internal/db/records.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;

TEST(DistributionTest, SortsAndPicks) {
  // The call sorts the vector in place. A percentile reads index n * q cut to a whole number: 4 *
  // 0.5 = 2 gives the upper middle value 3, not 2.5, and 4 * 0.95 = 3.8 gives index 3, the value
  // 4.
  std::vector<double> v = {4, 1, 3, 2};
  DistributionStats d = computeDistribution(v);
  EXPECT_EQ(d.avg, 2.5);
  EXPECT_EQ(d.median, 3);
  EXPECT_EQ(d.p95, 4);
  EXPECT_EQ(d.min, 1);
  EXPECT_EQ(d.max, 4);
  EXPECT_EQ(d.count, 4);
  // An empty list returns early, before the division by its size and the reads of its first and
  // last value.
  std::vector<double> none;
  EXPECT_EQ(computeDistribution(none).count, 0);
}

class TokenEconomicsTest : public DBTest {};

TEST_F(TokenEconomicsTest, FiguresOfAHandCountedIndex) {
  struct S {
    const char* id;
    const char* started;
    std::optional<std::string> ended;
    int64_t users, peak;
    std::optional<int64_t> total_output;
  };
  // Both peaks sit on the lower edge of a range, which belongs to that range: 50000 of 200000
  // lands in 25-50% and 180000 in >90%. The stored total of t1 (999) must not show up, because
  // output found in messages takes precedence.
  const S sessions[] = {
      {"t1", "2026-01-05T10:00:00Z", "2026-01-05T10:30:00Z", 2, 50000, 999},   // 25 %, 30 min
      {"t2", "2026-01-06T10:00:00Z", "2026-01-06T10:00:30Z", 1, 180000, 500},  // 90 %, half a minute
      {"t3", "2026-01-07T10:00:00Z", std::nullopt, 1, 0, std::nullopt},
  };
  for (const S& x : sessions) {
    Session s = MakeSession(x.id);
    s.started_at = x.started;
    s.ended_at = x.ended;
    s.user_message_count = x.users;
    s.peak_context_tokens = x.peak;
    // For t3 the flag stays false, so it is left out of the average peak: (25 + 90) / 2 = 57.5.
    s.has_peak_context_tokens = x.peak > 0;
    // Without a total t3 has no output figure at all, rather than a zero, which keeps it out of
    // the week's session count and the daily list.
    if (x.total_output) {
      s.total_output_tokens = *x.total_output;
      s.has_total_output_tokens = true;
    }
    Upsert(s);
  }
  auto reply = [](int64_t ord, int64_t output) {
    Message m = MakeMessage("t1", ord, "x");
    m.model = "claude-sonnet-4-5";
    m.token_usage = R"({"input_tokens":1234567,"output_tokens":)" + std::to_string(output) +
                    R"(,"cache_read_input_tokens":3000,"cache_creation_input_tokens":1000})";
    // Both copies carry the same pair of ids and so form one response. Counted twice, the input
    // would read 2469134; the message count still becomes 2.
    m.claude_message_id = "A";
    m.claude_request_id = "R";
    return m;
  };
  // A streamed reply: the partial first copy (100 output tokens) does not count.
  Message first = reply(1, 100);
  // The call sits on the copy whose tokens are dropped, yet it counts: 1 call over 2 user messages
  // gives the autonomy ratio 0.5.
  first.tool_calls.push_back({.tool_name = "Bash", .category = "Bash"});
  Message gpt = MakeMessage("t2", 1, "x");
  // With no token usage on this message, t2 falls back on its stored total of 500. The message
  // still counts in the divisor: 800 / 3 = 266.7.
  gpt.model = "gpt-x";
  ASSERT_TRUE(db_->InsertMessages({first, reply(3, 300), gpt}).ok());
  // Rates are per million tokens. Costs are worked out for models met in messages, so cache-only
  // appears nowhere in the report.
  ASSERT_TRUE(db::UpsertModelPricing(
                  *db_, {{"claude-sonnet-4-5", 3, 15, 3.75, 0.3, ""}, {"cache-only", 0, 0, 0, 0.3, ""}})
                  .ok());

  // The overall speed is 800 / 30.5 = 26.2, but the speed spread skips sessions shorter than a
  // minute, leaving t1's 300 / 30 = 10. The median of 300 and 500 is index 1, so 500.
  auto r = GetAnalyticsTokenEconomics(*db_, base::Context::Background(),
                                      {.from = "2026-01-01", .to = "2026-01-31", .timezone = "UTC"});
  ASSERT_TRUE(r.ok()) << r.status().message();
  // Output: t1's counted reply (300) and t2's stored total (500) over 30.5
  // minutes and 3 assistant messages. Input cost 1234567 / 1e6 * 3 = 3.70;
  // total 3.703701 + 0.0045 + 0.00465 = 3.71. Cache hit 3000 / 1238567.
  EXPECT_EQ(
      ToJson(*r),
      R"({"context_utilization":[{"label":"\u003c25%","count":0},{"label":"25-50%","count":1},)"
      R"({"label":"50-75%","count":0},{"label":"75-90%","count":0},{"label":"\u003e90%","count":1}],)"
      R"("avg_peak_context_pct":57.5,"total_output_tokens":800,"total_input_tokens":1234567,)"
      R"("avg_output_per_msg":266.7,"model_breakdown":[)"
      R"({"model":"claude-sonnet-4-5","sessions":1,"messages":2,"pct":66.7,"output_tokens":300,)"
      R"("input_tokens":1234567,"cache_read_tokens":3000,"cache_create_tokens":1000,"tool_calls":1,)"
      R"("avg_duration_min":30,"avg_messages_per_session":2,"autonomy_ratio":0.5},)"
      R"({"model":"gpt-x","sessions":1,"messages":1,"pct":33.3,"output_tokens":0,"input_tokens":0,)"
      R"("cache_read_tokens":0,"cache_create_tokens":0,"tool_calls":0,"avg_duration_min":0.5,)"
      R"("avg_messages_per_session":1,"autonomy_ratio":0}],)"
      R"("output_trend":[{"date":"2026-01-05","input_tokens":1234567,"output_tokens":800,"sessions":2,)"
      R"("input_sessions":1,"output_sessions":2,"avg_input_per_session":1234567,"avg_per_session":400}],)"
      R"("cache":{"total_input_tokens":1234567,"total_cache_read_tokens":3000,"total_cache_create_tokens":1000,)"
      R"("cache_hit_rate":0.2},"cost_by_model":[{"model":"claude-sonnet-4-5","input_cost":3.7,)"
      R"("output_cost":0,"cache_cost":0,"total_cost":3.71}],"total_estimated_cost":3.71,)"
      R"("tokens_per_minute":26.2,"tokens_per_minute_stats":{"avg":10,"median":10,"p95":10,"min":10,"max":10,)"
      R"("count":1},"output_per_session_stats":{"avg":400,"median":500,"p95":500,"min":300,"max":500,"count":2},)"
      // gpt-x has no tokens, so no price is missing; each session's output
      // lands on its own start day (t3 has none).
      R"("unpriced_models":[],"daily_output":[{"date":"2026-01-05","output_tokens":300},)"
      R"({"date":"2026-01-06","output_tokens":500}]})");

  auto none = GetAnalyticsTokenEconomics(*db_, base::Context::Background(),
                                         {.from = "2027-01-01", .to = "2027-01-01"});
  ASSERT_TRUE(none.ok());
  // With no session in the window the report returns before the ranges are filled in, so the list
  // is empty instead of holding five zero counts.
  EXPECT_TRUE(none->context_utilization.empty());
  EXPECT_EQ(none->output_per_session_stats.count, 0);
}

// The cost names the models it could not price; a free model (rates of 0)
// and a model without tokens are not among them.
TEST_F(TokenEconomicsTest, CostNamesTheModelsItLeavesOut) {
  Session s = MakeSession("u1");
  s.started_at = "2026-02-02T10:00:00Z";
  s.user_message_count = 2;
  Upsert(s);
  struct {
    const char* model;
    const char* usage;
  } replies[] = {
      {"claude-sonnet-4-5", R"({"input_tokens":1000000,"output_tokens":1000000})"},
      {"mystery-model", R"({"input_tokens":10,"output_tokens":5})"},
      {"zeta-model", R"({"cache_read_input_tokens":7})"},
      {"big-pickle", R"({"input_tokens":50,"output_tokens":20})"},
      {"silent-model", R"({"input_tokens":0,"output_tokens":0})"},
  };
  std::vector<Message> messages;
  int64_t ord = 1;  // odd ordinals are the assistant's
  for (const auto& r : replies) {
    Message m = MakeMessage("u1", ord, "x");
    ord += 2;
    m.model = r.model;
    m.token_usage = r.usage;
    messages.push_back(std::move(m));
  }
  ASSERT_TRUE(db_->InsertMessages(messages).ok());
  // A stored price of 0 still counts as found, so big-pickle gets neither a cost entry nor a place
  // among the unpriced.
  ASSERT_TRUE(db::UpsertModelPricing(
                  *db_, {{"claude-sonnet-4-5", 3, 15, 3.75, 0.3, ""}, {"big-pickle", 0, 0, 0, 0, ""}})
                  .ok());
  auto r = GetAnalyticsTokenEconomics(*db_, base::Context::Background(),
                                      {.from = "2026-02-01", .to = "2026-02-28", .timezone = "UTC"});
  ASSERT_TRUE(r.ok()) << r.status().message();
  // The names come in alphabetical order, from a sorted map. Cache reads alone are enough to be
  // listed, as the 7 of zeta-model show.
  EXPECT_EQ(r->unpriced_models, (std::vector<std::string>{"mystery-model", "zeta-model"}));
  // 1M input at 3 and 1M output at 15.
  EXPECT_EQ(r->total_estimated_cost, 18);
  // Stops the test here on a wrong size, before element 0 is read.
  ASSERT_EQ(r->cost_by_model.size(), 1u);
  EXPECT_EQ(r->cost_by_model[0].model, "claude-sonnet-4-5");
}

}  // namespace
}  // namespace tarnwick::db
