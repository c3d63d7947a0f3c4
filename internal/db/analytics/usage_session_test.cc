/*
 * Checks GetSessionUsage against a test database, and the choice of the counted copy in
 * CountedResponses on its own. The fixture stores five small sessions, each set up for a different
 * outcome: mixed prices, fully priced, zero counters, trashed and unpriced. No prices are stored
 * by the setup, so a test that expects a cost has to insert them before it reads the usage. The
 * expected totals follow from which copy of each response counts, so changing one row of the setup
 * can shift the figures of several tests.
 */
#include <gtest/gtest.h>

#include "internal/db/analytics/reports.h"
#include "internal/db/analytics/usage_keys.h"
#include "internal/db/db_test_util.h"
#include "internal/db/pricing.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;

class SessionUsageTest : public DBTest {
 protected:
  // Builds a message that carries usage. Leaving out `mid` gives a row that is never merged with
  // another, while leaving out only `rid` gives one keyed by its message id alone.
  static Message Row(const std::string& sid, int64_t ord, const std::string& model, const std::string& usage,
                     const std::string& mid = "", const std::string& rid = "") {
    Message m = MakeMessage(sid, ord, "x");
    m.model = model;
    m.token_usage = usage;
    m.claude_message_id = mid;
    m.claude_request_id = rid;
    return m;
  }
  // Records a failure and returns a default SessionUsage when there is no record, so the caller's
  // field checks still run without reading an empty optional.
  SessionUsage Get(const std::string& id) {
    auto u = GetSessionUsage(*db_, base::Context::Background(), id);
    EXPECT_TRUE(u.ok()) << u.status().message();
    EXPECT_TRUE(u.ok() && u->has_value()) << id;
    return u.ok() && u->has_value() ? **u : SessionUsage{};
  }

  void SetUp() override {
    DBTest::SetUp();
    for (const char* id : {"s1", "s2", "s3", "s4", "s5"}) {
      Session s = MakeSession(id);
      if (std::string(id) == "s3") {
        // The usage row of s3 has only zero counters, which leaves this stored total as its one
        // source of token data.
        s.total_output_tokens = 42;
        s.has_total_output_tokens = true;
      }
      Upsert(s);
    }
    const std::string sonnet = "claude-sonnet-4-5";
    ASSERT_TRUE(
        db_->InsertMessages({
                                Row("s1", 0, sonnet,
                                    R"({"input_tokens":100,"output_tokens":50,)"
                                    R"("cache_creation_input_tokens":10,"cache_read_input_tokens":1000})",
                                    "m1", "r1"),
                                Row("s1", 1, sonnet, R"({"input_tokens":999})", "m1", "r1"),  // a copy
                                Row("s1", 2, "zero-model", R"({"input_tokens":0})", "m2", "r2"),
                                // A later copy with more output replaces the zero one.
                                Row("s1", 3, sonnet, R"({"output_tokens":7})", "m2", "r2"),
                                Row("s1", 4, "mystery-model", R"({"input_tokens":5})"),
                                Row("s1", 5, "<synthetic>", R"({"input_tokens":5})"),
                                Row("s1", 6, "", R"({"input_tokens":5})"),
                                Row("s2", 0, sonnet, R"({"input_tokens":1000000})", "m1", "r1"),
                                Row("s3", 0, sonnet, R"({"input_tokens":0,"output_tokens":null})"),
                                Row("s4", 0, sonnet, R"({"input_tokens":5})"),
                                Row("s5", 0, "mystery-model", R"({"output_tokens":"12"})"),
                            })
            .ok());
    // Trashed after its message is inserted, so s4 has a usage row and yet must yield no record.
    ASSERT_TRUE(db_->SoftDeleteSession("s4").ok());
  }
};

// In s1 the copy with 999 input tokens has no output and loses to the first one with 50. What
// counts is input 100 + 5 = 105 and output 50 + 7 = 57, and with 10 cache writes and 1000 cache
// reads the total is 1172. "zero-model" is absent from the models because its row lost to the copy
// with output 7.
TEST_F(SessionUsageTest, EmptyPriceTableFillsTokensButNoCost) {
  SessionUsage u = Get("s1");
  EXPECT_EQ(u.input_tokens, 105);
  EXPECT_EQ(u.output_tokens, 57);
  EXPECT_EQ(u.cache_creation_input_tokens, 10);
  EXPECT_EQ(u.cache_read_input_tokens, 1000);
  EXPECT_EQ(u.total_tokens, 1172);
  EXPECT_EQ(u.cost_usd, 0);
  EXPECT_EQ(u.cost_status, "unavailable");
  EXPECT_FALSE(u.has_cost);
  EXPECT_EQ(u.models, (std::vector<std::string>{"claude-sonnet-4-5", "mystery-model"}));
  EXPECT_TRUE(u.unpriced_models.empty());
}

TEST_F(SessionUsageTest, StatusFollowsWhichRowsArePriced) {
  // Rates are in USD per million tokens, so the 1,000,000 input tokens of s2 cost exactly 3.0.
  // "mystery-model" is left without a price on purpose, which makes s1 partial and s5 unpriced.
  ASSERT_TRUE(db::UpsertModelPricing(*db_, {{"claude-sonnet-4-5", 3, 15, 3.75, 0.3, ""}}).ok());
  struct Case {
    std::string id, status;
    bool has_cost, has_token_data;
    double cost;
    int64_t total;
    std::vector<std::string> models, unpriced;
  };
  // The 12 tokens of s5 come from a count stored as the text "12", which is read as a number.
  const Case cases[] = {
      // (100*3 + 57*15 + 10*3.75 + 1000*0.3) / 1e6
      {"s1",
       "partial",
       false,
       true,
       0.0014925,
       1172,
       {"claude-sonnet-4-5", "mystery-model"},
       {"mystery-model"}},
      // The copy in s1 does not take this session's row away.
      {"s2", "priced", true, true, 3.0, 1000000, {"claude-sonnet-4-5"}, {}},
      // Only zero counters: no models, but the stored output total is data.
      {"s3", "unavailable", false, true, 0, 0, {}, {}},
      {"s5", "unpriced", false, true, 0, 12, {"mystery-model"}, {"mystery-model"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    SessionUsage u = Get(c.id);
    EXPECT_EQ(u.session_id, c.id);
    EXPECT_EQ(u.agent, "claude");
    EXPECT_EQ(u.project, "proj");
    EXPECT_EQ(u.cost_status, c.status);
    EXPECT_EQ(u.has_cost, c.has_cost);
    EXPECT_EQ(u.has_token_data, c.has_token_data);
    EXPECT_NEAR(u.cost_usd, c.cost, 1e-12);
    EXPECT_EQ(u.total_tokens, c.total);
    EXPECT_EQ(u.models, c.models);
    EXPECT_EQ(u.unpriced_models, c.unpriced);
  }
  // The stored total is passed through as it is, apart from output_tokens, which is summed from
  // the rows and is 0 here.
  EXPECT_EQ(Get("s3").total_output_tokens, 42);
}

// Both cases are an ok status with an empty optional, not an error: s4 is in the trash and
// "unknown" was never stored.
TEST_F(SessionUsageTest, MissingOrTrashedSessionHasNoRecord) {
  for (const char* id : {"s4", "unknown"}) {
    auto u = GetSessionUsage(*db_, base::Context::Background(), id);
    ASSERT_TRUE(u.ok()) << u.status().message();
    EXPECT_FALSE(u->has_value()) << id;
  }
}

// Streamed copies of one reply carry growing output counts: the largest
// counts, so the session agrees with its stored output total.
TEST_F(SessionUsageTest, StreamedCopiesCountTheirLargestFigure) {
  Upsert(MakeSession("st"));
  ASSERT_TRUE(
      db_->InsertMessages({
                              Row("st", 0, "m", R"({"input_tokens":3,"output_tokens":9})", "a", "r"),
                              Row("st", 1, "m", R"({"input_tokens":3,"output_tokens":258})", "a", "r"),
                              Row("st", 2, "m", R"({"input_tokens":3,"output_tokens":258})", "a", "r"),
                              // No request id: keyed by the message id alone.
                              Row("st", 3, "m", R"({"input_tokens":1,"output_tokens":4})", "b"),
                              Row("st", 4, "m", R"({"input_tokens":1,"output_tokens":6})", "b"),
                              // No message id: each row counts.
                              Row("st", 5, "m", R"({"output_tokens":1})", "", "r"),
                              Row("st", 6, "m", R"({"output_tokens":1})", "", "r"),
                          })
          .ok());
  SessionUsage u = Get("st");
  // One copy counts with all its counters, so input is 3 from "a" plus 1 from "b", not the sum
  // over the copies. The two rows without a message id add no input but one output token each.
  EXPECT_EQ(u.input_tokens, 4);
  EXPECT_EQ(u.output_tokens, 258 + 6 + 2);
}

TEST(CountedResponsesTest, KeysAndTheCountedCopy) {
  struct Offer {
    const char* mid;
    const char* rid;
    int64_t output;
  };
  // Joined without a separator, "m1" + "r1" and "m1r" + "1" would both read "m1r1" and wrongly
  // merge.
  const Offer offers[] = {
      {"m1", "r1", 5}, {"m1", "r1", 5},  // a tie keeps the first
      {"m1", "r2", 1},                   // another request
      {"m1r", "1", 1},                   // the separator keeps these apart
      {"m2", "", 2},   {"m2", "", 8},    // message id alone; the larger wins
      {"", "r1", 1},   {"", "r1", 1},    // no message id: never merged
  };
  CountedResponses<int> rows;
  for (int i = 0; i < static_cast<int>(std::size(offers)); ++i)
    rows.Add(offers[i].mid, offers[i].rid, offers[i].output, i);
  std::vector<int> kept;
  rows.ForEach([&](int i) { kept.push_back(i); });
  // Index 1 loses its tie with 0, and 5 replaces 4 by output 8 against 2. The last two share a
  // request id but have no message id, so both stay.
  EXPECT_EQ(kept, (std::vector<int>{0, 2, 3, 5, 6, 7}));
}

}  // namespace
}  // namespace tarnwick::db
