/*
 * Checks the risk arithmetic against worked cases, then the stored results in a test database. The
 * table runs ComputeRiskScore alone and compares the total, grade, level and all four factors. The
 * database test scores one session through DB, then runs the backfill on a second connection and
 * reads the columns back there.
 */
#include "internal/db/risk.h"

#include <gtest/gtest.h>

#include "internal/db/db_test_util.h"

namespace tarnwick::db {
namespace {

TEST(RiskTest, ScoresGradesAndLevels) {
  struct Case {
    std::string name;
    RiskInput in;
    int64_t score;
    std::string grade, level;
    // Expected factor scores in output order: termination, context, network, command.
    std::vector<int64_t> factors;
  } cases[] = {
      {"clean", {.termination_status = "clean"}, 0, "A", "low", {0, 0, 0, 0}},
      {"truncated", {.termination_status = "truncated"}, 27, "B", "moderate", {90, 0, 0, 0}},
      {"truncated busy",
       {.termination_status = "truncated", .peak_context_tokens = 120000, .has_peak_context = true, .web_calls = 20,
        .bash_calls = 40},
       62, "D", "elevated", {90, 50, 50, 50}},
      {"pending",
       {.termination_status = "tool_call_pending", .peak_context_tokens = 200000, .has_peak_context = true,
        .web_calls = 5, .mcp_calls = 5, .bash_calls = 100},
       57, "C", "elevated", {60, 63, 33, 71}},
      {"peak without flag", {.peak_context_tokens = 500000}, 0, "A", "low", {0, 0, 0, 0}},
      {"one shell command rounds up", {.bash_calls = 1}, 1, "A", "low", {0, 0, 0, 2}},
  };
  // The pending case shows the rounding: 60, 63, 33 and 71 weigh in as 18 + 12.6 + 8.25 + 17.75 =
  // 56.6, stored as 57. A single shell command scores 2, which gives 0.5 and rounds up to 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RiskScore r = ComputeRiskScore(c.in);
    EXPECT_EQ(r.score, c.score);
    EXPECT_EQ(r.grade, c.grade);
    EXPECT_EQ(r.level, c.level);
    // This has to be an ASSERT, as the loop below indexes four factors.
    ASSERT_EQ(r.factors.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(r.factors[i].score, c.factors[i]);
  }
  EXPECT_EQ(ComputeRiskScore({}).factors[0].detail, "outcome unknown");
  EXPECT_EQ(RiskSaturation(60, 20), 75);
  // The exact value is about 0.4975, just under the half that would round up to 1.
  EXPECT_EQ(RiskSaturation(600, 120000), 0);
  EXPECT_EQ(RiskFactorsJson(ComputeRiskScore({.termination_status = "truncated"}).factors),
            R"([{"id":"termination","label":"Session outcome","score":90,"weight":0.3,"detail":"session truncated mid-stream"},)"
            R"({"id":"context","label":"Context pressure","score":0,"weight":0.2,"detail":"no context data"},)"
            R"({"id":"network","label":"External exposure","score":0,"weight":0.25,"detail":"0 web, 0 MCP calls"},)"
            R"({"id":"command","label":"Command surface","score":0,"weight":0.25,"detail":"0 shell commands"}])");
}

class RiskDBTest : public testing::DBTest {};

TEST_F(RiskDBTest, RecomputeAndBackfill) {
  Session s = MakeSession("a");
  s.termination_status = "truncated";
  Upsert(s);
  Upsert(MakeSession("b"));
  ASSERT_TRUE(db_->RecomputeSessionRisk("a").ok());
  sql::Conn side = Side();
  // Only the termination factor counts: 90 * 0.3 = 27.
  EXPECT_EQ(testing::QueryInt(side, "SELECT risk_score FROM sessions WHERE id = 'a'"), 27);
  base::Status missing = db_->RecomputeSessionRisk("nope");
  EXPECT_TRUE(missing.message().starts_with("loading session nope for risk: ")) << missing.message();

  // A nonzero marker would make the backfill return at once, so it is forced to 0 first.
  ASSERT_TRUE(side.Exec("INSERT OR REPLACE INTO stats (key, value) VALUES ('risk_score_backfill_v1', 0)").ok());
  ASSERT_TRUE(BackfillRiskScoresLocked(side).ok());
  // Session b has no outcome and no calls, so it scores 0, an A. The marker must then be back at
  // 1.
  EXPECT_EQ(testing::QueryText(side, "SELECT risk_grade FROM sessions WHERE id = 'b'").value_or(""), "A");
  EXPECT_EQ(testing::QueryInt(side, "SELECT value FROM stats WHERE key = 'risk_score_backfill_v1'"), 1);
}

}  // namespace
}  // namespace tarnwick::db
