// The pure shaping steps shared with the PostgreSQL store.
#include <gtest/gtest.h>

#include "internal/db/analytics_types.h"
#include "internal/db/records.h"

namespace tarnwick::db {
namespace {

// Checks AggregateSignals and BuildSkillsAnalytics on rows built in memory, with no database. This
// helper makes a signal row from the few fields the signal tests vary; the skills tests write
// their rows out directly. Empty reports are compared as whole JSON texts, filled ones field by
// field. The id is built before project is moved from, as initializers run in order, and it is not
// unique: two rows of "a" with score 90 are both "a90" and still count as two sessions.
SignalRow Row(std::string project, std::optional<int64_t> score, std::string outcome, int64_t failures = 0) {
  return SignalRow{.id = project + std::to_string(score.value_or(-1)),
                   .agent = "claude",
                   .project = std::move(project),
                   .date = "2024-03-01",
                   .health_score = score,
                   .health_grade = score ? "B" : "",
                   .outcome = std::move(outcome),
                   .outcome_confidence = "medium",
                   .tool_failure_signal_count = failures};
}

// With nothing to average, the averages of score and pressure are null, while rates and counts are
// 0. The rollup lists its three outcomes even at zero; the distributions stay empty.
TEST(AggregateSignalsTest, NoRowsGiveTheEmptyReport) {
  EXPECT_EQ(ToJson(AggregateSignals({})),
            R"({"total_sessions":0,"scored_sessions":0,"unscored_sessions":0,"grade_distribution":{},)"
            R"("avg_health_score":null,"outcome_distribution":{},)"
            R"("outcome_rollup":{"failure":0,"success":0,"unknown":0},"outcome_confidence_distribution":{},)"
            R"("tool_health":{"total_failure_signals":0,"total_retries":0,"total_edit_churn":0,)"
            R"("consecutive_failure_max":0,"sessions_with_failures":0,"failure_rate":0},)"
            R"("context_health":{"avg_compaction_count":0,"sessions_with_compaction":0,)"
            R"("mid_task_compaction_count":0,"sessions_with_mid_task_compaction":0,)"
            R"("sessions_with_context_data":0,"avg_context_pressure":null,"high_pressure_sessions":0},)"
            R"("trend":[],"by_agent":[],"by_project":[]})");
}

// EXPECT_EQ compares doubles exactly, so an unrounded figure would fail. The average 84.25 is an
// exact tie and must go up to 84.3, not to the even 84.2.
TEST(AggregateSignalsTest, RatesAndRounding) {
  // Scores 80, 85, 86, 86 average 84.25, written 84.3; one session of
  // three with failures is 33.3 %, two completed of three 66.7 %.
  std::vector<SignalRow> rows = {Row("p", 80, "completed", 2), Row("p", 85, "completed"), Row("p", 86, ""),
                                 Row("q", 86, "abandoned")};
  SignalsAnalyticsResponse r = AggregateSignals(rows);
  EXPECT_EQ(r.avg_health_score, 84.3);
  // One session of all four has failures; its two failure signals count once here.
  EXPECT_EQ(r.tool_health.failure_rate, 25);
  ASSERT_EQ(r.by_project.size(), 2u);
  EXPECT_EQ(r.by_project[0].name, "p");
  EXPECT_EQ(r.by_project[0].completed_rate, 66.7);
  // Two failure signals over the three sessions of p: 0.67, rounded to 0.7.
  EXPECT_EQ(r.by_project[0].avg_failure_signals, 0.7);
  EXPECT_EQ(r.by_project[0].avg_health_score, 83.7);  // 251 / 3 = 83.67
  // The row with an empty outcome is counted as "unknown", here and in the rollup, where
  // "abandoned" falls under "failure" and "completed" under "success".
  EXPECT_EQ(r.outcome_distribution,
            (std::map<std::string, int64_t>{{"abandoned", 1}, {"completed", 2}, {"unknown", 1}}));
  EXPECT_EQ(r.outcome_rollup,
            (std::map<std::string, int64_t>{{"failure", 1}, {"success", 2}, {"unknown", 1}}));
  ASSERT_EQ(r.trend.size(), 1u);
  EXPECT_EQ(r.trend[0].unknown, 1);

  std::vector<SignalRow> three = {Row("a", 90, "completed", 1), Row("a", 90, "completed"),
                                  Row("a", 90, "errored")};
  EXPECT_EQ(AggregateSignals(three).tool_health.failure_rate, 33.3);
}

// The averages have different divisors: pressure is averaged over the two rows that have a value,
// compactions over all three, the row with none included. A pressure of 0.8 already counts as
// high.
TEST(AggregateSignalsTest, PressureThresholdAndAverages) {
  std::vector<SignalRow> rows(3, Row("p", std::nullopt, "unknown"));
  rows[0].context_pressure_max = 0.8;
  rows[1].context_pressure_max = 0.1234;
  rows[0].compaction_count = 2;
  rows[2].compaction_count = 3;
  rows[2].mid_task_compaction_count = 2;
  rows[1].consecutive_failure_max = 4;
  SignalsAnalyticsResponse r = AggregateSignals(rows);
  EXPECT_EQ(r.context_health.high_pressure_sessions, 1);
  EXPECT_EQ(r.context_health.sessions_with_context_data, 2);
  EXPECT_EQ(r.context_health.avg_context_pressure, 0.462);  // 0.9234 / 2 = 0.4617
  EXPECT_EQ(r.context_health.avg_compaction_count, 1.7);    // 5 / 3
  EXPECT_EQ(r.context_health.sessions_with_compaction, 2);
  // Compactions are summed, so one session may add several; sessions_with_compaction above counts
  // sessions instead.
  EXPECT_EQ(r.context_health.mid_task_compaction_count, 2);
  EXPECT_EQ(r.tool_health.consecutive_failure_max, 4);
  EXPECT_EQ(r.avg_health_score, std::nullopt);
  EXPECT_EQ(r.unscored_sessions, 3);
  // Row leaves the grade empty when there is no score, and an empty grade must not appear as a
  // key.
  EXPECT_TRUE(r.grade_distribution.empty());
}

// The input order differs from both keys. zeta leads with two sessions although its name sorts
// last; alpha and beta tie at one and fall back to the name. Agents follow the same order: claude
// has three sessions, zz one.
TEST(AggregateSignalsTest, ProjectsByCountThenName) {
  std::vector<SignalRow> rows = {Row("zeta", 90, "completed"), Row("beta", 90, "completed"),
                                 Row("alpha", 90, "completed"), Row("zeta", 90, "completed")};
  rows[0].agent = "zz";
  SignalsAnalyticsResponse r = AggregateSignals(rows);
  std::vector<std::string> projects, agents;
  for (const auto& p : r.by_project) projects.push_back(p.name);
  for (const auto& a : r.by_agent) agents.push_back(a.name);
  EXPECT_EQ(projects, (std::vector<std::string>{"zeta", "alpha", "beta"}));
  EXPECT_EQ(agents, (std::vector<std::string>{"claude", "zz"}));
}

TEST(BuildSkillsAnalyticsTest, EmptyAndIgnoredRows) {
  EXPECT_EQ(ToJson(BuildSkillsAnalytics({})),
            R"({"total_skill_calls":0,"distinct_skills":0,"by_skill":[],"trend":[]})");
  // A name that is blank once trimmed, a zero count and a negative count each drop the row before
  // any total, so the -2 cannot lower total_skill_calls.
  std::vector<SkillAnalyticsRow> ignored = {
      {.skill_name = "   ", .count = 3}, {.skill_name = "x", .count = 0}, {.skill_name = "y", .count = -2}};
  EXPECT_EQ(ToJson(BuildSkillsAnalytics(ignored)),
            R"({"total_skill_calls":0,"distinct_skills":0,"by_skill":[],"trend":[]})");
}

// The four deploy rows differ in spaces and a tab around the name and must merge into one skill of
// 2 + 1 + 1 + 1 = 5 calls. Their empty agent, project, session id and date each leave a gap in one
// breakdown without taking the calls out of the total.
TEST(BuildSkillsAnalyticsTest, MergesTrimmedNamesAndOrdersBreakdowns) {
  std::vector<SkillAnalyticsRow> rows = {
      {"s1", " deploy ", "codex", "beta", "2024-03-10", "2024-03-10T09:00:00Z", 2},
      {"s1", "deploy", "claude", "alpha", "2024-03-11", "2024-03-11T09:00:00Z", 1},
      {"s1", "deploy\t", "claude", "", "2024-03-11", "2024-03-11T08:00:00Z", 1},
      {"", "deploy", "", "alpha", "", "", 1},
      {"s2", "lint", "codex", "beta", "2024-03-12", "2024-03-12T10:00:00+02:00", 5},
  };
  SkillsAnalyticsResponse r = BuildSkillsAnalytics(rows);
  EXPECT_EQ(r.total_skill_calls, 10);
  EXPECT_EQ(r.distinct_skills, 2);
  ASSERT_EQ(r.by_skill.size(), 2u);
  // 5 calls each: by name.
  const SkillUsage& deploy = r.by_skill[0];
  const SkillUsage& lint = r.by_skill[1];
  EXPECT_EQ(lint.skill_name, "lint");
  EXPECT_EQ(lint.pct, 50);
  EXPECT_EQ(deploy.call_count, 5);
  EXPECT_EQ(deploy.session_count, 1);  // three rows of s1; the empty id is no session
  // The agents add up to 4 of the 5 calls, since the row without an agent gets no entry of its
  // own.
  ASSERT_EQ(deploy.agent_breakdown.size(), 2u);
  EXPECT_EQ(deploy.agent_breakdown[0].agent, "claude");  // 2 each: by name
  EXPECT_EQ(deploy.agent_breakdown[0].count, 2);
  EXPECT_EQ(deploy.agent_breakdown[1].agent, "codex");
  ASSERT_EQ(deploy.project_breakdown.size(), 2u);
  EXPECT_EQ(deploy.project_breakdown[0].project, "alpha");
  EXPECT_EQ(deploy.project_breakdown[0].count, 2);
  // The 08:00 row comes after the 09:00 one in the input, so the latest time must win, not the
  // last row.
  EXPECT_EQ(deploy.last_used_at, "2024-03-11T09:00:00Z");
  EXPECT_EQ(deploy.pct, 50);
  ASSERT_EQ(r.trend.size(), 2u);
  // Weeks are named by their Monday: 2024-03-10 is a Sunday and belongs to the week of 2024-03-04,
  // while 2024-03-11 starts the next. The undated call is in neither, so deploy shows 2 + 2 here
  // against 5 in total.
  EXPECT_EQ(r.trend[0].date, "2024-03-04");
  EXPECT_EQ(r.trend[0].by_skill, (std::map<std::string, int64_t>{{"deploy", 2}}));
  EXPECT_EQ(r.trend[1].date, "2024-03-11");
  EXPECT_EQ(r.trend[1].by_skill, (std::map<std::string, int64_t>{{"deploy", 2}, {"lint", 5}}));
}

// The first two cases give the same pair in both orders, so the answer cannot depend on which row
// comes first. In byte order a space sorts before "T", so "2024-03-01 23:00:00" loses to the 09:00
// text of that day, while a later day wins at the day digit. An empty text never replaces a filled
// one.
TEST(BuildSkillsAnalyticsTest, LastUsedAtKeepsTheLatestStoredText) {
  struct {
    std::vector<std::string> times;
    std::string want;
  } cases[] = {
      // Instants compare as instants: 10:00+02:00 is 08:00Z.
      {{"2024-03-01T09:00:00Z", "2024-03-01T10:00:00+02:00"}, "2024-03-01T09:00:00Z"},
      {{"2024-03-01T10:00:00+02:00", "2024-03-01T09:00:00Z"}, "2024-03-01T09:00:00Z"},
      // An unparsable text against a parsable one: byte order.
      {{"2024-03-01T09:00:00Z", "2024-03-01 23:00:00"}, "2024-03-01T09:00:00Z"},
      {{"2024-03-02 01:00:00", "2024-03-01T09:00:00Z"}, "2024-03-02 01:00:00"},
      {{"", "2024-03-01T09:00:00Z", ""}, "2024-03-01T09:00:00Z"},
      {{"", ""}, ""},
  };
  for (const auto& c : cases) {
    std::vector<SkillAnalyticsRow> rows;
    // The count must be positive, or the row would be ignored and by_skill would be empty.
    for (const std::string& t : c.times) rows.push_back({.skill_name = "x", .last_used_at = t, .count = 1});
    SkillsAnalyticsResponse r = BuildSkillsAnalytics(rows);
    ASSERT_EQ(r.by_skill.size(), 1u);
    EXPECT_EQ(r.by_skill[0].last_used_at, c.want);
  }
}

}  // namespace
}  // namespace tarnwick::db
