// Edge cases of the analytics reports over small indexes made for each
// case, their empty answers, and their error texts.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/db/analytics/reports.h"
#include "internal/db/db_test_util.h"
#include "internal/db/records.h"

namespace tarnwick::db::testing {
namespace {

base::Context ReportsCtx() { return base::Context::Background(); }

// Add stores the session row and Write its messages, and the two are independent. The summary and
// heatmap tests need only the row, since those reports work from its message_count; tests about
// activity, autonomy or signals also write messages.
class AnalyticsReportsTest : public DBTest {
 protected:
  // A session started at `started` with `count` stored messages (none
  // written).
  Session Add(const std::string& id, const std::string& started, int64_t count,
              const std::string& project = "p", const std::string& ended = "") {
    Session s = MakeSession(id);
    s.project = project;
    s.started_at = started;
    // An empty `ended` stores no end at all, which is a different case from an end that does not
    // parse; the session shape test uses both.
    s.ended_at = ended.empty() ? std::nullopt : std::optional<std::string>(ended);
    // The count is stored as given and is not compared with the messages written later. The
    // activity test depends on that: one session claims 7 messages and has none.
    s.message_count = count;
    Upsert(s);
    return s;
  }

  // Each letter in `flags` sets one mark: T for tool use, K for thinking, S for a system message.
  // They can be combined in any order, and an unknown letter has no effect.
  static Message Msg(const std::string& session, int64_t ordinal, const std::string& role,
                     std::string flags = "", std::string content = "x") {
    Message m = MakeMessage(session, ordinal, content);
    m.role = role;
    // One fixed time for all messages, even in sessions that start on another day. The activity
    // test still expects its counts under the day the session started, so the message time must
    // not decide the bucket there.
    m.timestamp = "2024-03-05T10:00:00Z";
    m.has_tool_use = flags.find('T') != std::string::npos;
    m.has_thinking = flags.find('K') != std::string::npos;
    m.is_system = flags.find('S') != std::string::npos;
    return m;
  }

  // Hands over the full list of messages, since the call replaces what the session had. A failed
  // ASSERT here ends the helper alone.
  void Write(const std::string& session, std::vector<Message> messages) {
    base::Status st = db_->ReplaceSessionMessages(session, messages);
    ASSERT_TRUE(st.ok()) << st.message();
  }

  // No time zone is given, so the filter's default applies; tests that care about local days set
  // one themselves.
  static AnalyticsFilter March() { return AnalyticsFilter{.from = "2024-03-01", .to = "2024-03-31"}; }
};

// Nothing is stored, so each answer shows what a report gives for a window without sessions. Lists
// come out as [] and figures as 0, except in the heatmap: it still lists the three days of the
// window, with levels 1 to 4, while output tokens give null entries and levels of 0.
TEST_F(AnalyticsReportsTest, EmptyWindowAnswers) {
  AnalyticsFilter f{.from = "2024-03-01", .to = "2024-03-03"};
  // The reports run while this table is being built, so all answers exist before the loop compares
  // the first one. The signals row compares with the aggregate of an empty list instead of a text
  // of its own, so it follows a change of that structure.
  struct {
    std::string name;
    base::Result<std::string> got;
    std::string want;
  } cases[] = {
      {"summary", [&] { return ToJson(*GetAnalyticsSummary(*db_, ReportsCtx(), f)); }(),
       R"({"total_sessions":0,"total_messages":0,"total_output_tokens":0,"token_reporting_sessions":0,)"
       R"("active_projects":0,"active_days":0,"avg_messages":0,"median_messages":0,"p90_messages":0,)"
       R"("most_active_project":"","concentration":0,"agents":{}})"},
      {"projects", ToJson(*GetAnalyticsProjects(*db_, ReportsCtx(), f)), R"({"projects":[]})"},
      {"session shape", ToJson(*GetAnalyticsSessionShape(*db_, ReportsCtx(), f)),
       R"({"count":0,"length_distribution":[],"duration_distribution":[],"autonomy_distribution":[]})"},
      {"activity", ToJson(*GetAnalyticsActivity(*db_, ReportsCtx(), f, "")),
       R"({"granularity":"day","series":[]})"},
      {"heatmap", ToJson(*GetAnalyticsHeatmap(*db_, ReportsCtx(), f, "")),
       R"({"metric":"messages","entries":[{"date":"2024-03-01","value":0,"level":0},)"
       R"({"date":"2024-03-02","value":0,"level":0},{"date":"2024-03-03","value":0,"level":0}],)"
       R"("levels":{"l1":1,"l2":2,"l3":3,"l4":4},"entries_from":"2024-03-01"})"},
      {"heatmap of sessions", ToJson(*GetAnalyticsHeatmap(*db_, ReportsCtx(), f, "sessions")),
       R"({"metric":"sessions","entries":[{"date":"2024-03-01","value":0,"level":0},)"
       R"({"date":"2024-03-02","value":0,"level":0},{"date":"2024-03-03","value":0,"level":0}],)"
       R"("levels":{"l1":1,"l2":2,"l3":3,"l4":4},"entries_from":"2024-03-01"})"},
      {"heatmap of output tokens", ToJson(*GetAnalyticsHeatmap(*db_, ReportsCtx(), f, "output_tokens")),
       R"({"metric":"output_tokens","entries":null,"levels":{"l1":0,"l2":0,"l3":0,"l4":0},)"
       R"("entries_from":"2024-03-01"})"},
      {"tools", ToJson(*GetAnalyticsTools(*db_, ReportsCtx(), f)),
       R"({"total_calls":0,"by_category":[],"by_agent":[],"trend":[]})"},
      {"skills", ToJson(*GetAnalyticsSkills(*db_, ReportsCtx(), f)),
       R"({"total_skill_calls":0,"distinct_skills":0,"by_skill":[],"trend":[]})"},
      {"signals", ToJson(*GetAnalyticsSignals(*db_, ReportsCtx(), f)), ToJson(AggregateSignals({}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got.ok());
    EXPECT_EQ(*c.got, c.want);
  }
  auto grid = GetAnalyticsHourOfWeek(*db_, ReportsCtx(), f);
  ASSERT_TRUE(grid.ok());
  // Seven days of 24 hours, present even when nothing was counted. Cells run day by day: cell 25
  // is day 1, hour 1.
  ASSERT_EQ(grid->cells.size(), 168u);
  for (size_t i = 0; i < grid->cells.size(); ++i) {
    EXPECT_EQ(grid->cells[i].day_of_week, static_cast<int64_t>(i / 24));
    EXPECT_EQ(grid->cells[i].hour, static_cast<int64_t>(i % 24));
    EXPECT_EQ(grid->cells[i].messages + grid->cells[i].sessions, 0);
  }
}

TEST_F(AnalyticsReportsTest, SummaryFigures) {
  struct {
    std::string name;
    std::vector<std::pair<std::string, int64_t>> sessions;  // project, messages
    // Rounded to one decimal: the messages 1, 2, 3 and 3 sum to 9, and 9 / 4 = 2.25 is expected as
    // 2.3.
    double avg;
    // For an even number of sessions the median is the mean of the middle two, cut to a whole
    // number: 1, 2, 3, 10 gives 2.5 and so 2, while 10, 10, 30, 50 gives 20. The p90 of ten
    // sessions is the largest value, 100 in the last row.
    int64_t median, p90;
    std::string most_active;
    // The share of the three largest projects in all messages: (50 + 30 + 10) / 100 = 0.9. With
    // three projects or fewer it is 1.
    double concentration;
  } cases[] = {
      {"1, 2, 3 and 10", {{"a", 1}, {"a", 2}, {"a", 3}, {"a", 10}}, 4, 2, 10, "a", 1},
      {"a single session", {{"a", 5}}, 5, 5, 5, "a", 1},
      {"nine over four rounds 2.25 up", {{"a", 1}, {"a", 2}, {"a", 3}, {"a", 3}}, 2.3, 2, 3, "a", 1},
      {"a tie goes to the smaller name", {{"beta", 10}, {"alpha", 10}}, 10, 10, 10, "alpha", 1},
      {"top three of 50, 30, 10, 10", {{"w", 50}, {"x", 30}, {"y", 10}, {"z", 10}}, 25, 20, 50, "w", 0.9},
      {"ten sessions",
       {{"a", 1}, {"a", 2}, {"a", 3}, {"a", 4}, {"a", 5}, {"a", 6}, {"a", 7}, {"a", 8}, {"a", 9}, {"a", 100}},
       14.5,
       5,
       100,
       "a",
       1},
  };
  int machine = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a machine of its own, and the filter below asks for that machine only. So the
    // rows can share one database without counting each other's sessions, and the ids, which start
    // with the machine, do not collide.
    std::string m = "m" + std::to_string(++machine);
    int n = 0;
    for (const auto& [project, count] : c.sessions) {
      Session s = MakeSession(m + "-" + std::to_string(++n));
      s.machine = m;
      s.project = project;
      s.started_at = "2024-03-05T10:00:00Z";
      // The figures come from this stored count; the test writes no messages.
      s.message_count = count;
      Upsert(s);
    }
    AnalyticsFilter f = March();
    f.machine = m;
    auto got = GetAnalyticsSummary(*db_, ReportsCtx(), f);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->total_sessions, static_cast<int64_t>(c.sessions.size()));
    EXPECT_EQ(got->avg_messages, c.avg);
    EXPECT_EQ(got->median_messages, c.median);
    EXPECT_EQ(got->p90_messages, c.p90);
    EXPECT_EQ(got->most_active_project, c.most_active);
    EXPECT_EQ(got->concentration, c.concentration);
  }
}

TEST_F(AnalyticsReportsTest, ActiveDaysAreLocalDays) {
  // Tokyo is nine hours ahead of UTC. 23:30 on March 1 becomes 08:30 on March 2, and 00:30 on
  // March 2 becomes 09:30 of the same day, so two days in UTC are one day there.
  Add("a", "2024-03-01T23:30:00Z", 3);
  Add("b", "2024-03-02T00:30:00Z", 3);
  AnalyticsFilter f = March();
  EXPECT_EQ(GetAnalyticsSummary(*db_, ReportsCtx(), f)->active_days, 2);
  f.timezone = "Asia/Tokyo";
  EXPECT_EQ(GetAnalyticsSummary(*db_, ReportsCtx(), f)->active_days, 1);
  auto projects = GetAnalyticsProjects(*db_, ReportsCtx(), f);
  ASSERT_EQ(projects->projects.size(), 1u);
  EXPECT_EQ(projects->projects[0].first_session, "2024-03-02");
  // All 6 messages fall on the single active day, so the daily figure is 6; spread over two days
  // it would be lower.
  EXPECT_EQ(projects->projects[0].daily_trend, 6);
}

TEST_F(AnalyticsReportsTest, SessionShapeBuckets) {
  // The rows sit on or just beside the bucket edges. An edge in minutes belongs to the upper
  // bucket: exactly 5 minutes is 5-15m, and exactly 2 hours is 2h+. The last row is half a second
  // short of an hour and stays in 30-60m.
  struct {
    int64_t messages;
    std::string started, ended;
  } sessions[] = {
      {5, "2024-03-05T10:00:00Z", "2024-03-05T10:05:00Z"},     // 1-5, exactly 5m: 5-15m
      {6, "2024-03-05T10:00:00Z", "2024-03-05T12:00:00Z"},     // 6-15, exactly 2h: 2h+
      {120, "2024-03-05T10:00:00Z", "2024-03-05T10:04:59Z"},   // 61-120, <5m
      {121, "2024-03-05T10:00:00Z", "2024-03-05T09:00:00Z"},   // 121+, ends before it starts
      {15, "2024-03-05T10:00:00Z", ""},                        // 6-15, no end
      {16, "2024-03-05T10:00:00Z", "whenever"},                // 16-30, end does not parse
      {30, "2024-03-05T10:00:00Z", "2024-03-05T10:59:59.5Z"},  // 16-30, 30-60m
  };
  int n = 0;
  // Ids follow the order of the rows, s1 to s7, and the messages below are attached by those
  // names.
  for (const auto& s : sessions) Add("s" + std::to_string(++n), s.started, s.messages, "p", s.ended);
  // Autonomy: 2 user messages (a third is a system message) and one
  // tool-using answer is 0.5; answers only are in no bucket.
  Write("s1", {Msg("s1", 0, "user"), Msg("s1", 1, "assistant", "T"), Msg("s1", 2, "user"),
               Msg("s1", 3, "user", "S"), Msg("s1", 4, "assistant")});
  // Without a user message there is no divisor, so this session must be missing from the autonomy
  // list.
  Write("s2", {Msg("s2", 0, "assistant", "T"), Msg("s2", 1, "assistant")});
  // Two tool-using answers to one user message give 2, the lower edge of the 2-5 bucket.
  Write("s3", {Msg("s3", 0, "user"), Msg("s3", 1, "assistant", "T"), Msg("s3", 2, "assistant", "T")});
  auto got = GetAnalyticsSessionShape(*db_, ReportsCtx(), March());
  ASSERT_TRUE(got.ok()) << got.status().message();
  // All seven sessions have a length, but only four have a usable duration: the end before the
  // start, the missing end and the unreadable one are left out. Buckets without a session are not
  // listed, which is why 61-120 follows 16-30. The "<" of the first duration label appears escaped
  // in the JSON text.
  EXPECT_EQ(ToJson(*got),
            R"({"count":7,"length_distribution":[{"label":"1-5","count":1},{"label":"6-15","count":2},)"
            R"({"label":"16-30","count":2},{"label":"61-120","count":1},{"label":"121+","count":1}],)"
            R"("duration_distribution":[{"label":"\u003c5m","count":1},{"label":"5-15m","count":1},)"
            R"({"label":"30-60m","count":1},{"label":"2h+","count":1}],)"
            R"("autonomy_distribution":[{"label":"0.5-1","count":1},{"label":"2-5","count":1}]})");
}

TEST_F(AnalyticsReportsTest, HeatmapRangeAndLevels) {
  // Day values 1..8, one day each, and a busy day before the year shown.
  for (int v = 1; v <= 8; ++v) {
    // The day and the message count are the same number, so a wrong entry shows at once which day
    // it came from. The "0" in the date allows for one-digit days only.
    Add("d" + std::to_string(v), "2024-12-0" + std::to_string(v) + "T12:00:00Z", v);
  }
  Add("old", "2023-06-01T12:00:00Z", 100);
  // The window covers two years, but the answer is expected to start at 2024-01-01. The year is a
  // leap year, hence 366 entries.
  AnalyticsFilter f{.from = "2023-01-01", .to = "2024-12-31"};
  auto got = GetAnalyticsHeatmap(*db_, ReportsCtx(), f, "");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->entries_from, "2024-01-01");
  ASSERT_TRUE(got->entries.has_value());
  ASSERT_EQ(got->entries->size(), 366u);
  EXPECT_EQ(got->entries->front().date, "2024-01-01");
  EXPECT_EQ(got->entries->back().date, "2024-12-31");
  // The levels come from the days shown. Had the 100 of the older session been counted, the values
  // would be 1 to 8 plus 100 and the upper levels could shift. The first level is the smallest
  // value, the others are the third, fifth and seventh of the eight.
  EXPECT_EQ(got->levels.l1, 1);
  EXPECT_EQ(got->levels.l2, 3);
  EXPECT_EQ(got->levels.l3, 5);
  EXPECT_EQ(got->levels.l4, 7);
  std::map<std::string, std::pair<int64_t, int64_t>> seen;
  // Days with value 0 are skipped, so the map below holds the eight busy days only.
  for (const HeatmapEntry& e : *got->entries) {
    if (e.value != 0) seen[e.date] = {e.value, e.level};
  }
  // A value equal to a threshold stays in the lower level: 3 equals l2 and is level 1, 5 equals l3
  // and is level 2, 7 equals l4 and is level 3. Only 8, above l4, reaches level 4.
  EXPECT_EQ(seen, (std::map<std::string, std::pair<int64_t, int64_t>>{{"2024-12-01", {1, 1}},
                                                                      {"2024-12-02", {2, 1}},
                                                                      {"2024-12-03", {3, 1}},
                                                                      {"2024-12-04", {4, 2}},
                                                                      {"2024-12-05", {5, 2}},
                                                                      {"2024-12-06", {6, 3}},
                                                                      {"2024-12-07", {7, 3}},
                                                                      {"2024-12-08", {8, 4}}}));
  // An unknown metric counts messages and is echoed.
  auto other = GetAnalyticsHeatmap(*db_, ReportsCtx(), f, "tokens");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->metric, "tokens");
  EXPECT_EQ(other->levels.l4, 7);
  // No session reports output tokens: no entries, levels 0.
  auto tokens = GetAnalyticsHeatmap(*db_, ReportsCtx(), f, "output_tokens");
  ASSERT_TRUE(tokens.ok());
  // The entries are absent here, not an empty list, which the JSON shows as null. The start date
  // is still filled in.
  EXPECT_FALSE(tokens->entries.has_value());
  EXPECT_EQ(tokens->levels.l1 + tokens->levels.l2 + tokens->levels.l3 + tokens->levels.l4, 0);
  EXPECT_EQ(tokens->entries_from, "2024-01-01");
}

TEST_F(AnalyticsReportsTest, ActivityCountsMessagesByKind) {
  // March 10, 2024 is a Sunday and March 11 a Monday, so neighbouring days fall into the weeks of
  // March 4 and March 11.
  Add("sun", "2024-03-10T12:00:00Z", 4, "p");
  Add("mon", "2024-03-11T12:00:00Z", 2, "p");
  Add("empty", "2024-03-11T13:00:00Z", 7, "p");  // no message stored
  // All four messages count towards the total, but the system message is not counted as a user
  // message and the tool message is neither user nor assistant. That leaves one of each.
  Write("sun", {Msg("sun", 0, "user"), Msg("sun", 1, "user", "S"), Msg("sun", 2, "assistant", "K"),
                Msg("sun", 3, "tool")});
  // The thinking mark is on a user message here and is counted all the same, so the thinking
  // figure does not depend on the role.
  Write("mon", {Msg("mon", 0, "user", "K"), Msg("mon", 1, "assistant")});
  struct {
    // The week row and the month row add up the same sessions: 4 and 2 messages make 6 for March.
    // "hour" is repeated in the answer, but its buckets are whole days.
    std::string granularity;
    std::string want;
  } cases[] = {
      {"week",
       R"({"granularity":"week","series":[)"
       R"({"date":"2024-03-04","sessions":1,"messages":4,"user_messages":1,"assistant_messages":1,"tool_calls":0,)"
       R"("thinking_messages":1,"by_agent":{"claude":4}},)"
       R"({"date":"2024-03-11","sessions":2,"messages":2,"user_messages":1,"assistant_messages":1,"tool_calls":0,)"
       R"("thinking_messages":1,"by_agent":{"claude":2}}]})"},
      {"month",
       R"({"granularity":"month","series":[)"
       R"({"date":"2024-03-01","sessions":3,"messages":6,"user_messages":2,"assistant_messages":2,"tool_calls":0,)"
       R"("thinking_messages":2,"by_agent":{"claude":6}}]})"},
      {"hour",
       R"({"granularity":"hour","series":[)"
       R"({"date":"2024-03-10","sessions":1,"messages":4,"user_messages":1,"assistant_messages":1,"tool_calls":0,)"
       R"("thinking_messages":1,"by_agent":{"claude":4}},)"
       R"({"date":"2024-03-11","sessions":2,"messages":2,"user_messages":1,"assistant_messages":1,"tool_calls":0,)"
       R"("thinking_messages":1,"by_agent":{"claude":2}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.granularity);
    auto got = GetAnalyticsActivity(*db_, ReportsCtx(), March(), c.granularity);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(ToJson(*got), c.want);
  }
}

TEST_F(AnalyticsReportsTest, SignalsOfSessionsWithoutRows) {
  struct {
    std::string termination;
    // When set, the session reports a peak of context tokens. That alone is enough to give it a
    // score, as the second row shows against the first.
    bool peak;
    std::string outcome, confidence;
    // Empty when there is nothing to judge the session by, which is not the same as a score of 0.
    // A truncated end costs 30 points and gives 70, while a pending tool call leaves 100.
    std::optional<int64_t> score;
  } cases[] = {
      {"", false, "unknown", "low", std::nullopt},
      {"", true, "unknown", "low", 100},
      {"truncated", false, "errored", "medium", 70},
      {"tool_call_pending", false, "unknown", "medium", 100},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.termination + (c.peak ? " with a peak" : ""));
    // A project per row, used as the filter below, keeps the rows apart and makes the counts of
    // one session exact.
    std::string project = "q" + std::to_string(++n);
    Session s = MakeSession(project);
    s.project = project;
    s.started_at = "2024-03-05T10:00:00Z";
    s.ended_at = "2024-03-05T11:00:00Z";
    // The row claims 7 messages but none are written, so the verdict must come from the session
    // row alone.
    s.message_count = 7;
    // Left unset for the empty text, so that the first two rows have no termination status rather
    // than an empty one.
    if (!c.termination.empty()) s.termination_status = c.termination;
    if (c.peak) {
      s.peak_context_tokens = 1000;
      s.has_peak_context_tokens = true;
    }
    Upsert(s);
    AnalyticsFilter f = March();
    f.project = project;
    auto got = GetAnalyticsSignals(*db_, ReportsCtx(), f);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->total_sessions, 1);
    EXPECT_EQ(got->outcome_distribution, (std::map<std::string, int64_t>{{c.outcome, 1}}));
    EXPECT_EQ(got->outcome_confidence_distribution, (std::map<std::string, int64_t>{{c.confidence, 1}}));
    // With one session the average is its own score, and it is missing when that session has none.
    EXPECT_EQ(got->avg_health_score,
              c.score ? std::optional<double>(static_cast<double>(*c.score)) : std::nullopt);
    ASSERT_EQ(got->trend.size(), 1u);
    ASSERT_EQ(got->by_project.size(), 1u);
  }
}

TEST_F(AnalyticsReportsTest, SignalsReadWhatTheJudgementNeeds) {
  // Result texts are judged on their first 4000 characters (not bytes);
  // the last assistant text skips system messages; a pressure of exactly
  // 0.8 is high without costing points.
  const std::string e_acute = "\xC3\xA9";
  std::string seen, unseen;
  // 3980 characters and the 11 of the marker make 3991, within the limit. In bytes the marker
  // starts only after 7960, so a cut at 4000 bytes would lose it. In the other text 4000
  // characters come first, and the marker lies wholly beyond the limit.
  for (int i = 0; i < 3980; ++i) seen += e_acute;
  for (int i = 0; i < 4000; ++i) unseen += e_acute;
  seen += "exit code 1";
  unseen += "exit code 1";
  struct {
    std::string name;
    std::string bash_result;
    std::string event;
    // When not empty, stored as a system message after the last answer. It speaks of giving up, so
    // the outcome would be at risk if it were read as the final answer in place of "Done.".
    std::string last_system_text;
    int64_t failures;
    std::string outcome;
  } cases[] = {
      {"marker inside 4000 characters", seen, "", "", 1, "completed"},
      {"marker past 4000 characters", unseen, "", "", 0, "completed"},
      {"an errored event with a clean text", "ok", "errored", "", 1, "completed"},
      {"a completed event does not clear the text", "command not found", "completed", "", 1, "completed"},
      {"a system answer after the last one", "ok", "", "I'm unable to go on", 0, "completed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "sig" + std::to_string(++n);
    Session s = MakeSession(id);
    s.project = id;
    s.started_at = "2024-03-05T10:00:00Z";
    s.ended_at = "2024-03-05T11:00:00Z";
    s.message_count = 4;
    // With the model named on the call below, 160000 tokens give the expected pressure of 0.8,
    // which means a window of 200000.
    s.peak_context_tokens = 160000;
    s.has_peak_context_tokens = true;
    Upsert(s);
    Message call = Msg(id, 1, "assistant", "T", "running");
    call.model = "claude-sonnet-4-5";
    ToolCall bash{.tool_name = "Bash",
                  .category = "Bash",
                  .input_json = R"({"command":"x"})",
                  .result_content = c.bash_result};
    // The event is added only when the row names a status. An errored event makes a failure out of
    // a harmless text, but a completed one does not excuse a bad text.
    if (!c.event.empty()) bash.result_events.push_back({.source = "tool_result", .status = c.event});
    call.tool_calls.push_back(bash);
    // A second call with a plain result, which must not add a failure in any row.
    ToolCall read{.tool_name = "Read", .category = "Read", .input_json = "{}", .result_content = "ok"};
    call.tool_calls.push_back(read);
    std::vector<Message> messages = {Msg(id, 0, "user"), call, Msg(id, 2, "assistant", "", "Done.")};
    if (!c.last_system_text.empty()) messages.push_back(Msg(id, 3, "assistant", "S", c.last_system_text));
    Write(id, messages);
    AnalyticsFilter f = March();
    f.project = id;
    auto got = GetAnalyticsSignals(*db_, ReportsCtx(), f);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->tool_health.total_failure_signals, c.failures);
    EXPECT_EQ(got->outcome_distribution, (std::map<std::string, int64_t>{{c.outcome, 1}}));
    EXPECT_EQ(got->context_health.high_pressure_sessions, 1);
    EXPECT_EQ(got->context_health.avg_context_pressure, 0.8);
    // Each failure costs 3 points, so one failure leaves 97 and none leaves 100. The pressure
    // takes nothing off.
    EXPECT_EQ(got->avg_health_score, 100.0 - 3 * static_cast<double>(c.failures));
  }
}

TEST_F(AnalyticsReportsTest, ToolsAndSkillsOrdering) {
  Add("t", "2024-03-05T10:00:00Z", 2);
  Message m = Msg("t", 1, "assistant", "T");
  // Edit and Read have one call each and arrive as Read, Edit. The expected order has Edit first,
  // so equal counts go by name and not by arrival.
  for (const char* category : {"Read", "Edit", "Bash", "Bash", "Bash"}) {
    m.tool_calls.push_back({.tool_name = category, .category = category});
  }
  // The blank name belongs to a call that counts for its category, but not as a skill. The tools
  // report therefore sees 5 calls of "Tool" among 10, and the skills report sees 4 calls.
  for (const char* skill : {"zeta", "alpha", "zeta", "alpha", "  "}) {
    m.tool_calls.push_back({.tool_name = "Skill", .category = "Tool", .skill_name = skill});
  }
  Write("t", {Msg("t", 0, "user"), m});
  auto tools = GetAnalyticsTools(*db_, ReportsCtx(), March());
  ASSERT_TRUE(tools.ok()) << tools.status().message();
  std::vector<std::string> order;
  for (const auto& c : tools->by_category) order.push_back(c.category + "=" + base::FormatJsonFloat(c.pct));
  EXPECT_EQ(order, (std::vector<std::string>{"Tool=50", "Bash=30", "Edit=10", "Read=10"}));
  auto skills = GetAnalyticsSkills(*db_, ReportsCtx(), March());
  ASSERT_TRUE(skills.ok()) << skills.status().message();
  EXPECT_EQ(skills->total_skill_calls, 4);
  ASSERT_EQ(skills->by_skill.size(), 2u);
  // Both skills have two calls and "zeta" was stored first, so "alpha" leads by name. Its two
  // calls lie in one session, which counts once.
  EXPECT_EQ(skills->by_skill[0].skill_name, "alpha");
  EXPECT_EQ(skills->by_skill[0].session_count, 1);
  EXPECT_EQ(skills->by_skill[1].skill_name, "zeta");
}

TEST_F(AnalyticsReportsTest, FailuresCarryTheReportsTexts) {
  Add("s", "2024-03-05T10:00:00Z", 2);
  Write("s", {Msg("s", 0, "user"), Msg("s", 1, "assistant")});
  // With an hour in the filter, the projects report first collects the ids of the matching
  // sessions. The "weekday set" row fails in that step and so gets a different text from the plain
  // "projects" row.
  AnalyticsFilter hour = March();
  hour.hour = 10;
  struct {
    std::string name;
    // The table that is out of the way while the report runs. Its name must also appear in the
    // message, which ties the failure to this table and not to some other fault.
    std::string drop;
    // A function and not a finished status, because the report has to run inside the loop, between
    // hiding the table and bringing it back.
    std::function<base::Status()> run;
    std::string want_prefix;
    // A report's first statement may be compiled against the schema the
    // connection last saw; SQLite then finds the table missing when the
    // statement first steps, which the report names as a failure while
    // iterating.
    std::string or_prefix = {};
    // The sessions' analytics figures are removed first, so that the report
    // reads the sessions' rows instead.
    bool without_figures = false;
  } cases[] = {
      {"summary", "sessions", [&] { return GetAnalyticsSummary(*db_, ReportsCtx(), March()).status(); },
       "querying analytics summary: ", "iterating summary rows: "},
      {"projects", "sessions", [&] { return GetAnalyticsProjects(*db_, ReportsCtx(), March()).status(); },
       "querying analytics projects: ", "iterating project rows: "},
      {"weekday set", "sessions", [&] { return GetAnalyticsProjects(*db_, ReportsCtx(), hour).status(); },
       "querying filtered session IDs: ", "iterating filtered session IDs: "},
      {"hour of week", "session_facts",
       [&] { return GetAnalyticsHourOfWeek(*db_, ReportsCtx(), March()).status(); },
       "querying hour-of-week: ", "iterating hour-of-week rows: "},
      {"hour of week from the rows", "messages",
       [&] { return GetAnalyticsHourOfWeek(*db_, ReportsCtx(), March()).status(); },
       "querying hour-of-week: ", "", true},
      {"session shape", "sessions",
       [&] { return GetAnalyticsSessionShape(*db_, ReportsCtx(), March()).status(); },
       "querying session shape: ", "iterating session shape rows: "},
      {"autonomy", "session_facts",
       [&] { return GetAnalyticsSessionShape(*db_, ReportsCtx(), March()).status(); }, "querying autonomy: "},
      {"autonomy from the rows", "messages",
       [&] { return GetAnalyticsSessionShape(*db_, ReportsCtx(), March()).status(); },
       "querying autonomy: ", "", true},
      {"activity", "session_facts",
       [&] { return GetAnalyticsActivity(*db_, ReportsCtx(), March(), "day").status(); },
       "querying analytics activity: ", "iterating activity rows: "},
      {"activity tool calls from the rows", "tool_calls",
       [&] { return GetAnalyticsActivity(*db_, ReportsCtx(), March(), "day").status(); },
       "querying analytics activity: ", "", true},
      {"heatmap", "sessions", [&] { return GetAnalyticsHeatmap(*db_, ReportsCtx(), March(), "").status(); },
       "querying analytics heatmap: ", "iterating heatmap rows: "},
      {"tool sessions", "sessions", [&] { return GetAnalyticsTools(*db_, ReportsCtx(), March()).status(); },
       "querying tool sessions: ", "iterating tool sessions: "},
      {"tool calls", "session_facts", [&] { return GetAnalyticsTools(*db_, ReportsCtx(), March()).status(); },
       "querying tool_calls: "},
      {"tool calls from the rows", "tool_calls",
       [&] { return GetAnalyticsTools(*db_, ReportsCtx(), March()).status(); }, "querying tool_calls: ", "",
       true},
      {"skills", "tool_calls", [&] { return GetAnalyticsSkills(*db_, ReportsCtx(), March()).status(); },
       "querying skill tool_calls: ", "iterating skill tool_calls: "},
      {"signal sessions", "sessions",
       [&] { return GetAnalyticsSignals(*db_, ReportsCtx(), March()).status(); },
       "querying signal sessions: ", "iterating signal sessions: "},
      {"signal figures", "session_facts",
       [&] { return GetAnalyticsSignals(*db_, ReportsCtx(), March()).status(); },
       "querying signal messages: "},
      {"signal messages from the rows", "messages",
       [&] { return GetAnalyticsSignals(*db_, ReportsCtx(), March()).status(); },
       "querying signal messages: ", "", true},
      {"signal tool calls from the rows", "tool_result_events",
       [&] { return GetAnalyticsSignals(*db_, ReportsCtx(), March()).status(); },
       "querying signal messages: ", "", true},
      {"velocity", "session_facts",
       [&] { return GetAnalyticsVelocity(*db_, ReportsCtx(), March()).status(); },
       "querying velocity messages: "},
      {"token economics from the rows", "messages",
       [&] { return GetAnalyticsTokenEconomics(*db_, ReportsCtx(), March()).status(); },
       "querying token messages: ", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A second connection, opened anew for each row, changes the schema, so the report meets the
    // change on a connection that did not make it.
    sql::Conn side = Side();
    if (c.without_figures) {
      // This is not undone afterwards. Later rows that hide session_facts fail because the table
      // is missing, whatever it held before.
      ASSERT_TRUE(side.ExecScript("DELETE FROM session_facts").ok());
    }
    ASSERT_TRUE(side.ExecScript("PRAGMA foreign_keys = OFF; BEGIN; ALTER TABLE " + c.drop +
                                " RENAME TO hidden; COMMIT;")
                    .ok());
    base::Status st = c.run();
    // The table gets its name back before the status is examined. Otherwise a failed check on one
    // report would end the test with the table still hidden.
    ASSERT_TRUE(side.ExecScript("BEGIN; ALTER TABLE hidden RENAME TO " + c.drop + "; COMMIT;").ok());
    ASSERT_FALSE(st.ok());
    // The second prefix is tried only when the row gives one, because each text starts with the
    // empty string and the check would then pass for any message.
    bool named = st.message().starts_with(c.want_prefix) ||
                 (!c.or_prefix.empty() && st.message().starts_with(c.or_prefix));
    EXPECT_TRUE(named) << st.message();
    EXPECT_NE(st.message().find("no such table: " + c.drop), std::string::npos) << st.message();
  }
}

TEST_F(AnalyticsReportsTest, CancelledRequestEndsWithItsError) {
  Add("s", "2024-03-05T10:00:00Z", 2);
  auto [ctx, cancel] = base::WithCancel(ReportsCtx());
  // Cancelled before the report starts, so the result does not depend on timing.
  cancel();
  auto got = GetAnalyticsSignals(*db_, ctx, March());
  ASSERT_FALSE(got.ok());
  // Checks the kind of error and prints the text only on failure, so a change of wording does not
  // break the test.
  EXPECT_TRUE(got.status().Is(base::kErrCanceled)) << got.status().message();
}

}  // namespace
}  // namespace tarnwick::db::testing
