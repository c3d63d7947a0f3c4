// The remote analytics reports over small hand-written tables. Expected
// figures are worked out by hand from the rows each test writes.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json_writer.h"
#include "internal/db/records.h"
#include "internal/postgres/analytics_frame.h"
#include "internal/postgres/pg_test_util.h"
#include "internal/postgres/schema.h"
#include "internal/postgres/store.h"
#include "internal/reports/report_table.h"

namespace tarnwick::postgres {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One session row; times are RFC 3339 texts, "" for NULL.
struct Row {
  std::string id;
  // Left empty, the start is stored as NULL, and so is the creation time unless created is set.
  std::string started = "";
  // Written to the session's message_count column only. It is independent of the rows Msg adds, so
  // a test can tell which of the two a report reads.
  int messages = 1;
  std::string ended = "";
  std::string agent = "claude";
  std::string project = "p";
  // The default of 1 makes a session one-shot for the exclusion filter, which keeps counts above
  // 1.
  int user_messages = 1;
  bool automated = false;
  int output_tokens = -1;  // -1: none reported
  // Empty means the same as started; see Add.
  std::string created = "";
  std::string machine = "m1";
};

// Turns a text into an SQL literal. The text is put between the quotes as it stands, so test
// values must not contain a single quote.
std::string Lit(const std::string& t) { return t.empty() ? "NULL" : "'" + t + "'"; }

// Gives each test a store with the schema in place, helpers that write one session, message or
// call at a time, and short forms for the date filter and the summary report. Tests write their
// rows first and then run reports through store_.
class RemoteAnalyticsTest : public PGTest {
 protected:
  void SetUp() override {
    PGTest::SetUp();
    // A fatal failure or a skip in the base SetUp only leaves that function, so it has to be
    // checked here before a store is opened.
    if (HasFatalFailure() || IsSkipped()) return;
    auto s = Store::New(URL(), "tarnwick", true);
    ASSERT_TRUE(s.ok()) << s.status().message();
    store_ = std::move(s).value();
    ASSERT_TRUE(EnsureSchema(ctx_, store_->DB(), "tarnwick").ok());
  }
  void Add(const Row& r) {
    // A count of -1 becomes 0 tokens with the flag false, while a reported 0 becomes 0 with the
    // flag true. That flag is what separates "none reported" from "zero".
    Q(fmt::format(
        "INSERT INTO sessions (id, machine, project, agent, created_at, started_at, ended_at, "
        "message_count, user_message_count, is_automated, total_output_tokens, has_total_output_tokens) "
        "VALUES ('{}', '{}', '{}', '{}', {}, {}, {}, {}, {}, {}, {}, {}); SELECT 1",
        r.id, r.machine, r.project, r.agent, Lit(r.created.empty() ? r.started : r.created), Lit(r.started),
        Lit(r.ended), r.messages, r.user_messages, r.automated, std::max(r.output_tokens, 0),
        r.output_tokens >= 0));
  }
  // A message; `extra` sets further columns ("has_tool_use = TRUE").
  void Msg(const std::string& session, int ordinal, const std::string& role, const std::string& ts,
           const std::string& extra = "") {
    // The row is inserted with fixed content 'text', and extra is applied by a second statement to
    // that same row, so a caller names only the columns it cares about. The session's
    // message_count is not touched.
    Q(fmt::format(
        "INSERT INTO messages (session_id, ordinal, role, content, timestamp) VALUES "
        "('{}', {}, '{}', 'text', {}); {} SELECT 1",
        session, ordinal, role, Lit(ts),
        extra.empty() ? ""
                      : fmt::format("UPDATE messages SET {} WHERE session_id = '{}' AND ordinal = {};", extra,
                                    session, ordinal)));
  }
  void Call(const std::string& session, int ordinal, int index, const std::string& category,
            const std::string& skill = "") {
    // The category doubles as the tool name. Session, ordinal and index together identify the
    // call, and the ordinal ties it to a message written by Msg.
    Q(
        fmt::format("INSERT INTO tool_calls (session_id, tool_name, category, message_ordinal, call_index, "
                    "skill_name) VALUES ('{}', '{}', '{}', {}, {}, {}); SELECT 1",
                    session, category, category, ordinal, index, skill.empty() ? "NULL" : "'" + skill + "'"));
  }
  // Both days are inclusive, so equal dates ask for a single day. An empty zone is read as UTC.
  db::AnalyticsFilter Day(const std::string& from, const std::string& to, const std::string& tz = "") {
    return {.from = from, .to = to, .timezone = tz};
  }
  db::AnalyticsSummary Summary(const db::AnalyticsFilter& f) {
    // A function that returns a value cannot use ASSERT, so a failed report is recorded with
    // EXPECT and an empty summary is returned; the caller's own checks then still run.
    auto r = reports::Run(reports::kAnalyticsSummary, *store_, ctx_, f);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : db::AnalyticsSummary{};
  }

  // Null until SetUp has opened it.
  std::unique_ptr<Store> store_;
  base::Context ctx_ = base::Context::Background();
};

// Checks the condition text and the bound values side by side, since a placeholder number is only
// right if its value stands at that place in the list.
TEST(RemoteFrameTest, ConditionsInOrderWithNumberedArguments) {
  struct Case {
    const char* name;
    db::AnalyticsFilter f;
    std::string where;
    // The bound values as text in placeholder order: the first belongs to $1.
    std::vector<std::string> args;
  };
  // These conditions are present whatever the filter says, and they take no arguments.
  const std::string base =
      "message_count > 0 AND relationship_type NOT IN ('subagent', 'fork') AND deleted_at IS NULL";
  // The two dates come first and so take $1 and $2; the first optional condition starts at $3.
  const std::string dated = base + " AND d >= $1::timestamptz AND d <= $2::timestamptz";
  // The window is widened by 14 hours at each end. For 2024-05-01 the start 00:00:00 becomes
  // 10:00:00 on April 30th, and the end 23:59:59 becomes 13:59:59 on May 2nd. Excluding one-shot
  // sessions spares automated ones, unless those are excluded as well; then the plain count
  // condition is enough.
  const Case cases[] = {
      {"one day widened",
       {.from = "2024-05-01", .to = "2024-05-01"},
       dated,
       {"2024-04-30T10:00:00Z", "2024-05-02T13:59:59Z"}},
      {"unparsable dates pass unwidened",
       {.from = "2024-13-01", .to = "x"},
       dated,
       {"2024-13-01T00:00:00Z", "xT23:59:59Z"}},
      {"one agent",
       {.from = "2024-05-01", .to = "2024-05-01", .agent = "codex"},
       dated + " AND agent = $3",
       {"2024-04-30T10:00:00Z", "2024-05-02T13:59:59Z", "codex"}},
      {"two agents, empty part kept",
       {.from = "2024-05-01", .to = "2024-05-01", .agent = "codex,"},
       dated + " AND agent IN ($3,$4)",
       {"2024-04-30T10:00:00Z", "2024-05-02T13:59:59Z", "codex", ""}},
      {"every condition",
       {.from = "2024-05-01",
        .to = "2024-05-02",
        .machine = "m",
        .project = "p",
        .agent = "a,b",
        .min_user_messages = 2,
        .exclude_one_shot = true,
        .exclude_automated = true,
        .active_since = "2024-01-01T00:00:00Z"},
       dated + " AND machine = $3 AND project = $4 AND agent IN ($5,$6) AND user_message_count >= $7 AND "
               "user_message_count > 1 AND is_automated = FALSE AND "
               "COALESCE(ended_at, started_at, created_at) >= $8::timestamptz",
       {"2024-04-30T10:00:00Z", "2024-05-03T13:59:59Z", "m", "p", "a", "b", "2", "2024-01-01T00:00:00Z"}},
      {"one-shot only keeps automated sessions",
       {.from = "2024-05-01", .to = "2024-05-01", .exclude_one_shot = true},
       dated + " AND (user_message_count > 1 OR is_automated = TRUE)",
       {"2024-04-30T10:00:00Z", "2024-05-02T13:59:59Z"}},
  };
  for (const Case& c : cases) {
    // A fresh list per case, because the placeholder numbers go on from what the list already
    // holds.
    PGArgs args;
    EXPECT_EQ(BuildAnalyticsWhere("d", args, true, c.f), c.where) << c.name;
    std::vector<std::string> got;
    for (const Param& p : args.args()) got.push_back(p.text);
    EXPECT_EQ(got, c.args) << c.name;
  }
  // With the date conditions switched off, the filter's dates leave no trace in either the text or
  // the arguments.
  PGArgs none;
  EXPECT_EQ(BuildAnalyticsWhere("", none, false, {.from = "2024-05-01", .to = "2024-05-01"}), base);
  EXPECT_TRUE(none.args().empty());
  PGArgs in;
  // One argument is already bound, so the two ids must be numbered from $2 and not from $1.
  in.Add("x");
  const std::vector<std::string> ids = {"a", "b"};
  EXPECT_EQ(InPlaceholders(ids, in), "($2,$3)");
}

// Sessions near the date line: the widened window admits them, the exact
// local-date check decides.
TEST_F(RemoteAnalyticsTest, LocalDatesAtTheEdgesOfTheWindow) {
  // The message counts 3, 5, 7 and 11 differ so that a total shows which sessions were kept: 12
  // can only be 5 + 7. All three dated sessions lie inside the widened window, from 10:00 on April
  // 30th to 13:59:59 on May 2nd UTC, so the local-date check alone makes the difference.
  Add({.id = "kiritimati-edge", .started = "2024-04-30T10:00:00Z", .messages = 3});
  Add({.id = "tokyo-next-day", .started = "2024-05-01T20:00:00Z", .messages = 5});
  Add({.id = "utc-noon", .started = "2024-05-01T12:00:00Z", .messages = 7});
  // A missing date satisfies neither bound of the window, so the 11 must not show up in any zone.
  Add({.id = "no-start", .messages = 11});  // no start and no creation time
  struct Case {
    const char* tz;
    int64_t sessions, messages;
  };
  // In Los Angeles noon UTC is 05:00 and 20:00 UTC is 13:00, both on May 1st, while the session of
  // April 30th falls at 03:00 on that day.
  const Case cases[] = {
      {"Pacific/Kiritimati", 1, 3},  // 10:00Z is 00:00 on May 1st, noon already May 2nd
      {"Asia/Tokyo", 1, 7},          // 20:00Z is 05:00 on May 2nd
      {"", 2, 5 + 7},
      {"Not/AZone", 2, 5 + 7},  // unknown: UTC
      {"America/Los_Angeles", 2, 5 + 7},
  };
  for (const Case& c : cases) {
    db::AnalyticsSummary s = Summary(Day("2024-05-01", "2024-05-01", c.tz));
    EXPECT_EQ(s.total_sessions, c.sessions) << c.tz;
    EXPECT_EQ(s.total_messages, c.messages) << c.tz;
  }
}

// Berlin moves to summer time on 2024-03-31 at 01:00 UTC: the day is 23
// hours long there, from 2024-03-30T23:00:00Z to 2024-03-31T21:59:59Z.
TEST_F(RemoteAnalyticsTest, LocalDatesAcrossASummerTimeChange) {
  // The counts are powers of two, so each total names its sessions: 6 is 2 + 4, the first and the
  // last second of the local day. The two sessions one second outside would add 1 or 8.
  Add({.id = "before-midnight", .started = "2024-03-30T22:59:59Z", .messages = 1});
  Add({.id = "first-second", .started = "2024-03-30T23:00:00Z", .messages = 2});
  // 21:59:59 UTC is 23:59:59 at the summer offset of two hours. With the winter offset kept all
  // day, the next session would still count as March 31st.
  Add({.id = "last-second", .started = "2024-03-31T21:59:59Z", .messages = 4, .machine = "m2"});
  Add({.id = "next-day", .started = "2024-03-31T22:00:00Z", .messages = 8});
  db::AnalyticsSummary s = Summary(Day("2024-03-31", "2024-03-31", "Europe/Berlin"));
  EXPECT_EQ(s.total_sessions, 2);
  EXPECT_EQ(s.total_messages, 6);
  db::AnalyticsFilter f = Day("2024-03-31", "2024-03-31", "Europe/Berlin");
  // The machine filter works together with the zone: of the two sessions of that day only
  // last-second ran on m2.
  f.machine = "m2";
  EXPECT_EQ(Summary(f).total_messages, 4);
}

// Days are numbered from Monday as 0 to Sunday as 6. Both sessions start on Sunday in UTC but on
// Monday in Berlin, so a filter that worked in UTC would match Sunday and hour 23 instead.
TEST_F(RemoteAnalyticsTest, DayAndHourFiltersUseMessageTimesInTheZone) {
  Add({.id = "sunday-night", .started = "2024-06-02T23:00:00Z", .messages = 1});
  Msg("sunday-night", 0, "user", "2024-06-02T23:30:00Z");  // Monday 01:30 in Berlin
  Add({.id = "untimed", .started = "2024-06-02T23:00:00Z", .messages = 2});
  // This session would be Monday at 1 by its start. Its only message has no time, so it matches no
  // day or hour and is counted only when neither filter is set.
  Msg("untimed", 0, "user", "");
  struct Case {
    const char* name;
    std::optional<int64_t> day, hour;
    int64_t sessions;
  };
  const Case cases[] = {
      {"Monday", 0, std::nullopt, 1}, {"Sunday", 6, std::nullopt, 0},
      {"hour 1", std::nullopt, 1, 1}, {"hour 23", std::nullopt, 23, 0},
      {"Monday at 1", 0, 1, 1},       {"no filter", std::nullopt, std::nullopt, 2},
  };
  // The range of three days admits both sessions in each case, which leaves the day and hour
  // filters to decide.
  for (const Case& c : cases) {
    db::AnalyticsFilter f = Day("2024-06-01", "2024-06-03", "Europe/Berlin");
    f.day_of_week = c.day;
    f.hour = c.hour;
    EXPECT_EQ(Summary(f).total_sessions, c.sessions) << c.name;
  }
}

TEST_F(RemoteAnalyticsTest, SummaryFigures) {
  const db::AnalyticsFilter f = Day("2024-03-01", "2024-03-31");
  // Run before any row is written: averages and the concentration of nothing are 0, and agents is
  // an empty object rather than null.
  db::AnalyticsSummary empty = Summary(f);
  EXPECT_EQ(db::ToJson(empty),
            R"({"total_sessions":0,"total_messages":0,"total_output_tokens":0,"token_reporting_sessions":0,)"
            R"("active_projects":0,"active_days":0,"avg_messages":0,"median_messages":0,"p90_messages":0,)"
            R"("most_active_project":"","concentration":0,"agents":{}})");

  // Message counts of 1, 2, 3 and 10 make the mean 16 / 4 = 4.0 and set it apart from the median.
  // Sessions a and b share a date, so four sessions give three active days.
  Add({.id = "a", .started = "2024-03-01T10:00:00Z", .messages = 1, .project = "zeta", .output_tokens = 0});
  Add({.id = "b", .started = "2024-03-01T11:00:00Z", .messages = 2, .project = "alpha"});
  Add({.id = "c",
       .started = "2024-03-02T10:00:00Z",
       .messages = 3,
       .agent = "codex",
       .project = "zeta",
       .output_tokens = 40});
  Add({.id = "d", .started = "2024-03-05T10:00:00Z", .messages = 10, .project = "alpha"});
  db::AnalyticsSummary s = Summary(f);
  EXPECT_EQ(s.total_sessions, 4);
  EXPECT_EQ(s.total_messages, 16);
  EXPECT_EQ(s.avg_messages, 4.0);
  EXPECT_EQ(s.median_messages, 2);  // (2 + 3) / 2 truncated
  EXPECT_EQ(s.p90_messages, 10);
  EXPECT_EQ(s.active_days, 3);
  EXPECT_EQ(s.active_projects, 2);
  EXPECT_EQ(s.most_active_project, "alpha");  // 12 against 4
  // There are only two projects, so the leading three hold all the messages.
  EXPECT_EQ(s.concentration, 1.0);
  EXPECT_EQ(s.total_output_tokens, 40);
  EXPECT_EQ(s.token_reporting_sessions, 2);  // a reported 0 tokens
  // Indexing would add a missing agent with zero figures, so an absent agent shows up as a wrong
  // number here and not as a crash.
  EXPECT_EQ(s.agents["claude"].sessions, 3);
  EXPECT_EQ(s.agents["codex"].messages, 3);
}

TEST_F(RemoteAnalyticsTest, SummaryTiesAndConcentration) {
  // Totals 3, 2, 2, 1, 1: the top three hold 7 of 9.
  const std::pair<const char*, int> projects[] = {{"e", 1}, {"b", 2}, {"c", 2}, {"a", 3}, {"d", 1}};
  int n = 0;
  // The projects are written in mixed order, so the result cannot depend on the order of
  // insertion.
  for (auto [name, messages] : projects) {
    Add({.id = "s" + std::to_string(n++),
         .started = "2024-03-01T10:00:00Z",
         .messages = messages,
         .project = name});
  }
  db::AnalyticsSummary s = Summary(Day("2024-03-01", "2024-03-01"));
  // 7 / 9 = 0.7777..., rounded to three places.
  EXPECT_EQ(s.concentration, 0.778);
  EXPECT_EQ(s.most_active_project, "a");
  Add({.id = "tie", .started = "2024-03-01T10:00:00Z", .messages = 2, .project = "b"});   // b: 4 > a
  Add({.id = "tie2", .started = "2024-03-01T10:00:00Z", .messages = 1, .project = "a"});  // a: 4 = b
  // Both projects now hold 4 messages, and the tie goes to the name that sorts first.
  EXPECT_EQ(Summary(Day("2024-03-01", "2024-03-01")).most_active_project, "a");
}

// One session for each way a flag can act: a plain one-shot, an automated one-shot and a longer
// conversation that no flag removes.
TEST_F(RemoteAnalyticsTest, ExclusionFlags) {
  Add({.id = "one-shot", .started = "2024-03-01T10:00:00Z", .user_messages = 1});
  Add({.id = "automated-one-shot", .started = "2024-03-01T10:00:00Z", .user_messages = 1, .automated = true});
  Add({.id = "long", .started = "2024-03-01T10:00:00Z", .user_messages = 4});
  struct Case {
    bool one_shot, automated;
    int64_t sessions;
  };
  // With one-shots excluded, the automated session stays and the count is 2. With automated ones
  // excluded, the plain one-shot stays and the count is again 2. Only both flags together leave
  // the long session alone.
  for (const Case& c :
       {Case{false, false, 3}, Case{true, false, 2}, Case{false, true, 2}, Case{true, true, 1}}) {
    db::AnalyticsFilter f = Day("2024-03-01", "2024-03-01");
    f.exclude_one_shot = c.one_shot;
    f.exclude_automated = c.automated;
    EXPECT_EQ(Summary(f).total_sessions, c.sessions) << c.one_shot << c.automated;
  }
}

// Periods are filled from the message rows and not from message_count, and a session adds to the
// period of its own date. The dates are chosen around week and month borders: June 3rd and July
// 1st are Mondays, June 9th and 30th are Sundays.
TEST_F(RemoteAnalyticsTest, ActivityPeriodsRolesAndToolCalls) {
  Add({.id = "mon", .started = "2024-06-03T09:00:00Z", .messages = 3});
  Msg("mon", 0, "user", "2024-06-03T09:00:00Z");
  Msg("mon", 1, "assistant", "2024-06-03T09:01:00Z", "has_thinking = TRUE");
  // A system message still counts under its role, so this one is part of the three user messages
  // of the week.
  Msg("mon", 2, "user", "2024-06-03T09:02:00Z", "is_system = TRUE");
  Call("mon", 1, 0, "Read");
  Call("mon", 1, 1, "Edit");
  Add({.id = "sun", .started = "2024-06-09T09:00:00Z", .messages = 2, .agent = "codex"});
  Msg("sun", 0, "user", "2024-06-09T09:00:00Z");
  // The role "tool" is counted in messages but in neither role figure: 5 messages against 3 user
  // and 1 assistant.
  Msg("sun", 1, "tool", "2024-06-09T09:00:01Z");
  // Its message_count of 4 must not appear anywhere. The week of June 24th shows one session, no
  // messages and no agents.
  Add({.id = "bare", .started = "2024-06-30T09:00:00Z", .messages = 4});  // no message rows
  Add({.id = "july", .started = "2024-07-01T09:00:00Z", .messages = 1});
  Msg("july", 0, "assistant", "2024-07-01T09:00:00Z");

  const db::AnalyticsFilter f = Day("2024-06-01", "2024-07-31");
  auto week = reports::Run(reports::kAnalyticsActivity, *store_, ctx_, f, "week");
  ASSERT_TRUE(week.ok()) << week.status().message();
  // A week is named by its Monday, so Sunday June 9th belongs to June 3rd. The by_agent figures
  // are messages, 3 + 2 = 5. The weeks of June 10th and 17th had no session and are left out, not
  // filled with zeros.
  EXPECT_EQ(db::ToJson(*week),
            R"({"granularity":"week","series":[)"
            R"({"date":"2024-06-03","sessions":2,"messages":5,"user_messages":3,"assistant_messages":1,)"
            R"("tool_calls":2,"thinking_messages":1,"by_agent":{"claude":3,"codex":2}},)"
            R"({"date":"2024-06-24","sessions":1,"messages":0,"user_messages":0,"assistant_messages":0,)"
            R"("tool_calls":0,"thinking_messages":0,"by_agent":{}},)"
            R"({"date":"2024-07-01","sessions":1,"messages":1,"user_messages":0,"assistant_messages":1,)"
            R"("tool_calls":0,"thinking_messages":0,"by_agent":{"claude":1}}]})");
  auto month = reports::Run(reports::kAnalyticsActivity, *store_, ctx_, f, "month");
  ASSERT_TRUE(month.ok());
  ASSERT_EQ(month->series.size(), 2u);
  EXPECT_EQ(month->series[0].date, "2024-06-01");
  // June 3rd, 9th and 30th fall into one month, including the session without messages.
  EXPECT_EQ(month->series[0].sessions, 3);
  EXPECT_EQ(month->series[1].date, "2024-07-01");
  // An unknown granularity is returned as it was given, but the grouping falls back to days; the
  // four sessions lie on four dates.
  auto other = reports::Run(reports::kAnalyticsActivity, *store_, ctx_, f, "hourly");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->granularity, "hourly");
  EXPECT_EQ(other->series.size(), 4u);  // by day
  // An empty granularity is reported as "day", and an empty range gives an empty list, not null.
  auto none = reports::Run(reports::kAnalyticsActivity, *store_, ctx_, Day("2020-01-01", "2020-01-02"), "");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(db::ToJson(*none), R"({"granularity":"day","series":[]})");
}

// More sessions than one IN list holds: every chunk's tool calls count.
TEST_F(RemoteAnalyticsTest, ChunkedToolCallsOfManySessions) {
  // The rows are made in SQL to keep 1001 sessions quick to write. The starts are one second apart
  // and end at 09:16:41, so all of them share one date. Three calls are filed under Read and the
  // other 998 under Bash.
  Q("INSERT INTO sessions (id, machine, project, agent, started_at, message_count) "
    "SELECT 's' || i, 'm', 'p', CASE WHEN i % 2 = 0 THEN 'claude' ELSE 'codex' END, "
    "'2024-06-03T09:00:00Z'::timestamptz + i * interval '1 second', 1 FROM generate_series(1, 1001) i; "
    "INSERT INTO messages (session_id, ordinal, role, content, has_tool_use) "
    "SELECT 's' || i, 0, 'user', 'x', FALSE FROM generate_series(1, 1001) i; "
    "INSERT INTO tool_calls (session_id, tool_name, category, message_ordinal, call_index) "
    "SELECT 's' || i, 'Bash', CASE WHEN i <= 3 THEN 'Read' ELSE 'Bash' END, 0, 0 FROM generate_series(1, "
    "1001) i; "
    "SELECT 1");
  const db::AnalyticsFilter f = Day("2024-06-03", "2024-06-03");
  auto activity = reports::Run(reports::kAnalyticsActivity, *store_, ctx_, f, "");
  ASSERT_TRUE(activity.ok()) << activity.status().message();
  ASSERT_EQ(activity->series.size(), 1u);
  // Each session has exactly one call, so a list that was skipped or read twice would change this
  // total.
  EXPECT_EQ(activity->series[0].tool_calls, 1001);
  auto tools = reports::Run(reports::kAnalyticsTools, *store_, ctx_, f);
  ASSERT_TRUE(tools.ok()) << tools.status().message();
  EXPECT_EQ(tools->total_calls, 1001);
  ASSERT_EQ(tools->by_category.size(), 2u);
  EXPECT_EQ(tools->by_category[0].category, "Bash");
  // 998 / 1001 is 99.70 percent, and the remaining 3 / 1001 is 0.2997, rounded to 0.3.
  EXPECT_EQ(tools->by_category[0].pct, 99.7);  // 998 of 1001
  EXPECT_EQ(tools->by_category[1].pct, 0.3);
  auto shape = reports::Run(reports::kAnalyticsSessionShape, *store_, ctx_, f);
  ASSERT_TRUE(shape.ok()) << shape.status().message();
  EXPECT_EQ(shape->count, 1001);
  // Each session has one user message and no tool turn, a ratio of 0, so a single bucket must hold
  // them all.
  ASSERT_EQ(shape->autonomy_distribution.size(), 1u);
  EXPECT_EQ(shape->autonomy_distribution[0].count, 1001);
}

TEST_F(RemoteAnalyticsTest, HeatmapLevels) {
  // Four close values and one outlier: the levels follow the spread of the values and not their
  // share of the largest, otherwise 1 to 4 would all sit far below 10.
  const int values[] = {1, 2, 3, 4, 10};
  for (int i = 0; i < 5; ++i) {
    Add({.id = "h" + std::to_string(i),
         .started = fmt::format("2024-05-0{}T12:00:00Z", i + 1),
         .messages = values[i]});
  }
  // May 6th has no session. The heatmap lists that day with value 0 and level 0, unlike the
  // activity series, which leaves empty periods out.
  auto h = reports::Run(reports::kAnalyticsHeatmap, *store_, ctx_, Day("2024-05-01", "2024-05-06"), "");
  ASSERT_TRUE(h.ok()) << h.status().message();
  // A value equal to a bound stays below it: 2 equals l2 and gets level 1, 3 equals l3 and gets
  // level 2, 4 equals l4 and gets level 3. Only 10 lies above l4 and reaches level 4.
  EXPECT_EQ(db::ToJson(*h),
            R"({"metric":"messages","entries":[{"date":"2024-05-01","value":1,"level":1},)"
            R"({"date":"2024-05-02","value":2,"level":1},{"date":"2024-05-03","value":3,"level":2},)"
            R"({"date":"2024-05-04","value":4,"level":3},{"date":"2024-05-05","value":10,"level":4},)"
            R"({"date":"2024-05-06","value":0,"level":0}],"levels":{"l1":1,"l2":2,"l3":3,"l4":4},)"
            R"("entries_from":"2024-05-01"})");
  // No session here reported tokens. The entries are then null, which differs from a list of days
  // with zero values.
  auto tokens = reports::Run(reports::kAnalyticsHeatmap, *store_, ctx_, Day("2024-05-01", "2024-05-06"),
                             "output_tokens");
  ASSERT_TRUE(tokens.ok());
  EXPECT_EQ(db::ToJson(*tokens),
            R"({"metric":"output_tokens","entries":null,"levels":{"l1":0,"l2":0,"l3":0,"l4":0},)"
            R"("entries_from":"2024-05-01"})");
  // The range of two years is cut to its last 366 days. As 2024 is a leap year, these run from
  // January 1st to December 31st.
  auto year =
      reports::Run(reports::kAnalyticsHeatmap, *store_, ctx_, Day("2023-01-01", "2024-12-31"), "sessions");
  ASSERT_TRUE(year.ok());
  EXPECT_EQ(year->entries_from, "2024-01-01");
  // A missing list would make the size check below read an empty optional, so it ends the test
  // first.
  ASSERT_TRUE(year->entries.has_value());
  EXPECT_EQ(year->entries->size(), 366u);
}

TEST_F(RemoteAnalyticsTest, ProjectsAndHourOfWeek) {
  // Starts on June 2nd in UTC but at 01:00 on June 3rd in Berlin. The two project reports below
  // differ through this session alone.
  Add({.id = "p1", .started = "2024-06-02T23:00:00Z", .messages = 4, .project = "web"});
  Add({.id = "p2", .started = "2024-06-03T08:00:00Z", .messages = 5, .agent = "codex", .project = "web"});
  Add({.id = "p3", .started = "2024-06-03T09:00:00Z", .messages = 10, .project = "web"});
  Add({.id = "q1", .started = "2024-06-03T09:00:00Z", .messages = 2, .project = "cli"});
  Msg("p1", 0, "user", "2024-06-02T23:30:00Z");  // Monday 01:30 in Berlin
  Msg("p1", 1, "assistant", "2024-06-02T23:40:00Z");
  // Has no time, so the grid cannot place it and leaves it out.
  Msg("p1", 2, "user", "");
  Msg("q1", 0, "user", "2024-06-03T23:30:00Z");  // Tuesday 01:30, after the session's day
  db::AnalyticsFilter f = Day("2024-06-03", "2024-06-03", "Europe/Berlin");
  auto projects = reports::Run(reports::kAnalyticsProjects, *store_, ctx_, f);
  ASSERT_TRUE(projects.ok()) << projects.status().message();
  ASSERT_EQ(projects->projects.size(), 2u);
  const db::ProjectAnalytics& web = projects->projects[0];
  EXPECT_EQ(web.name, "web");
  EXPECT_EQ(web.sessions, 3);
  EXPECT_EQ(web.messages, 19);
  // 19 / 3 = 6.33, rounded to one place; the median of 4, 5 and 10 is 5.
  EXPECT_EQ(web.avg_messages, 6.3);
  EXPECT_EQ(web.median_messages, 5);
  EXPECT_EQ(web.daily_trend, 19.0);  // one local date in Berlin
  EXPECT_EQ(web.agents, (std::map<std::string, int64_t>{{"claude", 2}, {"codex", 1}}));
  EXPECT_EQ(web.first_session, "2024-06-03");
  // In UTC the same three sessions need a range from June 2nd and lie on two dates, so the trend
  // halves from 19 to 19 / 2 = 9.5.
  f.timezone = "";
  f.from = "2024-06-02";
  projects = reports::Run(reports::kAnalyticsProjects, *store_, ctx_, f);
  ASSERT_TRUE(projects.ok());
  EXPECT_EQ(projects->projects[0].daily_trend, 9.5);  // two UTC dates
  EXPECT_EQ(projects->projects[0].first_session, "2024-06-02");

  f = Day("2024-06-03", "2024-06-03", "Europe/Berlin");
  // The grid is expected to be the same with hour 5 set, although no message falls in that hour:
  // this report shows all hours whatever the hour filter says.
  for (std::optional<int64_t> hour : {std::optional<int64_t>{}, std::optional<int64_t>{5}}) {
    f.hour = hour;
    auto grid = reports::Run(reports::kAnalyticsHourOfWeek, *store_, ctx_, f);
    ASSERT_TRUE(grid.ok()) << grid.status().message();
    // Seven days of 24 hours, empty cells included, so a cell's index is day * 24 + hour.
    ASSERT_EQ(grid->cells.size(), 168u);
    EXPECT_EQ(grid->cells.front().day_of_week, 0);
    EXPECT_EQ(grid->cells.back().day_of_week, 6);
    EXPECT_EQ(grid->cells.back().hour, 23);
    int64_t messages = 0;
    for (const db::HourOfWeekCell& c : grid->cells) messages += c.messages;
    // Two timed messages of p1 and one of q1. The message counts given to the sessions play no
    // part.
    EXPECT_EQ(messages, 3);
    EXPECT_EQ(grid->cells[1].messages, 2);  // Monday 01:00
    // Both messages in this cell belong to p1, so the session is counted once.
    EXPECT_EQ(grid->cells[1].sessions, 1);
    EXPECT_EQ(grid->cells[24 + 1].messages, 1);  // Tuesday 01:00, counted by the session's start
  }
}

// Each session sits on or next to the border of a bucket. Length comes from message_count,
// duration from start and end, and autonomy from tool turns per user message, read from the
// message rows.
TEST_F(RemoteAnalyticsTest, SessionShapeBuckets) {
  struct S {
    const char* id;
    // Need not agree with the rows written: "five" has a count of 5 but 3 + 6 = 9 rows.
    int messages;
    const char* ended;  // after a 10:00:00 start
    int users, tool_turns;
  };
  // "two-hours" lasts exactly 120 minutes and falls into "2h+"; its ratio of 1 / 4 joins the 0 of
  // "longer" below 0.5.
  const S sessions[] = {
      {"five", 5, "2024-05-01T10:04:59Z", 3, 6},    // <5m, ratio 2
      {"six", 6, "2024-05-01T10:05:00Z", 2, 1},     // 5-15m, 0.5
      {"long", 120, "2024-05-01T10:59:59Z", 0, 1},  // 30-60m, no users
      {"longer", 121, "", 1, 0},                    // no end
      {"two-hours", 3, "2024-05-01T12:00:00Z", 4, 1},
  };
  for (const S& s : sessions) {
    Add({.id = s.id, .started = "2024-05-01T10:00:00Z", .messages = s.messages, .ended = s.ended});
    // Runs on through both loops, so that no two messages of a session share an ordinal.
    int ordinal = 0;
    for (int i = 0; i < s.users; ++i) Msg(s.id, ordinal++, "user", "");
    for (int i = 0; i < s.tool_turns; ++i) Msg(s.id, ordinal++, "assistant", "", "has_tool_use = TRUE");
  }
  auto shape = reports::Run(reports::kAnalyticsSessionShape, *store_, ctx_, Day("2024-05-01", "2024-05-01"));
  ASSERT_TRUE(shape.ok()) << shape.status().message();
  EXPECT_EQ(db::ToJson(*shape),
            R"({"count":5,"length_distribution":[{"label":"1-5","count":2},{"label":"6-15","count":1},)"
            R"({"label":"61-120","count":1},{"label":"121+","count":1}],"duration_distribution":[)"
            R"({"label":"\u003c5m","count":1},{"label":"5-15m","count":1},{"label":"30-60m","count":1},)"
            R"({"label":"2h+","count":1}],"autonomy_distribution":[{"label":"\u003c0.5","count":2},)"
            R"({"label":"0.5-1","count":1},{"label":"2-5","count":1}]})");
}

// The two reports place a call differently: tools by the start of its session, skills by the time
// of its message. The session "before" starts a day too early, yet its message lies inside the
// range, so it is missing from the first report and present in the second.
TEST_F(RemoteAnalyticsTest, ToolsBySessionStartAndSkillsByCallTime) {
  Add({.id = "in", .started = "2024-05-06T10:00:00Z", .messages = 3});
  Msg("in", 0, "assistant", "2024-05-06T10:00:00Z");
  Msg("in", 1, "assistant", "");  // skill call without a time: the session's start
  Call("in", 0, 0, "Read");
  Call("in", 0, 1, "Edit");
  // The blanks around the name are trimmed, so this call and the one in the other session count as
  // the same skill.
  Call("in", 1, 0, "Skill", "  review ");
  Add({.id = "before", .started = "2024-05-05T23:00:00Z", .messages = 2, .agent = "codex"});
  Msg("before", 0, "assistant", "2024-05-06T01:00:00Z");  // inside the range, the session is not
  Call("before", 0, 0, "Read");
  Call("before", 0, 1, "Skill", "review");
  // Nothing is left of this name after trimming, so the call is not a skill use.
  Call("before", 0, 2, "Skill", "   ");
  const db::AnalyticsFilter f = Day("2024-05-06", "2024-05-12");
  auto tools = reports::Run(reports::kAnalyticsTools, *store_, ctx_, f);
  ASSERT_TRUE(tools.ok()) << tools.status().message();
  // Only the three calls of "in" count, each a third: 33.3 percent. Categories with equal counts
  // are listed by name.
  EXPECT_EQ(
      db::ToJson(*tools),
      R"({"total_calls":3,"by_category":[{"category":"Edit","count":1,"pct":33.3},)"
      R"({"category":"Read","count":1,"pct":33.3},{"category":"Skill","count":1,"pct":33.3}],)"
      R"("by_agent":[{"agent":"claude","total":3,"categories":[{"category":"Edit","count":1,"pct":33.3},)"
      R"({"category":"Read","count":1,"pct":33.3},{"category":"Skill","count":1,"pct":33.3}]}],)"
      R"("trend":[{"date":"2024-05-06","by_category":{"Edit":1,"Read":1,"Skill":1}}]})");
  auto skills = reports::Run(reports::kAnalyticsSkills, *store_, ctx_, f);
  ASSERT_TRUE(skills.ok()) << skills.status().message();
  // One use in each session. The later of the two is the untimed call, placed at its session's
  // start at 10:00, after the 01:00 of the other.
  EXPECT_EQ(skills->total_skill_calls, 2);
  ASSERT_EQ(skills->by_skill.size(), 1u);
  EXPECT_EQ(skills->by_skill[0].skill_name, "review");
  EXPECT_EQ(skills->by_skill[0].session_count, 2);
  EXPECT_EQ(skills->by_skill[0].last_used_at, "2024-05-06T10:00:00Z");
  auto none = reports::Run(reports::kAnalyticsTools, *store_, ctx_, Day("2020-01-01", "2020-01-01"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(db::ToJson(*none), R"({"total_calls":0,"by_category":[],"by_agent":[],"trend":[]})");
}

// The session "v" has gaps of 10, 400 and 20 seconds. Pauses are cut to 300 seconds, so its active
// time is 10 + 300 + 20 = 330 seconds.
TEST_F(RemoteAnalyticsTest, VelocityCyclesGapsAndLabels) {
  Add({.id = "v", .started = "2024-05-01T10:00:00Z", .messages = 61});
  Msg("v", 0, "user", "2024-05-01T10:00:00Z");
  Msg("v", 1, "assistant", "2024-05-01T10:00:10Z", "content_length = 100");  // cycle 10, gap 10
  Msg("v", 2, "user", "2024-05-01T10:06:50Z");                               // gap 400 -> 300
  Msg("v", 3, "assistant", "2024-05-01T10:07:10Z", "content_length = 65");   // cycle 20, gap 20
  Call("v", 1, 0, "Read");
  Add({.id = "single", .started = "2024-05-01T10:00:00Z", .messages = 1, .agent = "codex"});
  Msg("single", 0, "user", "2024-05-01T10:00:00Z");
  // None of its messages has a time, so it adds nothing to the rates, yet it is counted as a
  // session of its agent.
  Add({.id = "untimed", .started = "2024-05-01T10:00:00Z", .messages = 15, .agent = "codex"});
  Msg("untimed", 0, "user", "");
  Msg("untimed", 1, "assistant", "");
  auto v = reports::Run(reports::kAnalyticsVelocity, *store_, ctx_, Day("2024-05-01", "2024-05-01"));
  ASSERT_TRUE(v.ok()) << v.status().message();
  // 330 s active: 5.5 minutes; 4 messages, 165 characters and 1 call.
  const db::VelocityOverview& o = v->overall;
  // Of the two cycles, 10 and 20 seconds, the median is the upper one and not their mean.
  EXPECT_EQ(o.turn_cycle_sec.p50, 20);
  EXPECT_EQ(o.turn_cycle_sec.p90, 20);
  EXPECT_EQ(o.first_response_sec.p50, 10);
  EXPECT_EQ(o.first_response_sec.p90, 10);
  // 4 / 5.5 = 0.727, 165 / 5.5 = 30 and 1 / 5.5 = 0.18, with one decimal kept where needed.
  EXPECT_EQ(o.msgs_per_active_min, 0.7);
  EXPECT_EQ(o.chars_per_active_min, 30);
  EXPECT_EQ(o.tool_calls_per_active_min, 0.2);
  ASSERT_EQ(v->by_agent.size(), 2u);
  EXPECT_EQ(v->by_agent[1].label, "codex");
  EXPECT_EQ(v->by_agent[1].sessions, 1);  // the single-message session counts nowhere
  ASSERT_EQ(v->by_complexity.size(), 2u);
  // The label follows message_count, here 15 and 61, just inside their groups, and not the few
  // rows written for each session.
  EXPECT_EQ(v->by_complexity[0].label, "1-15");
  EXPECT_EQ(v->by_complexity[1].label, "61+");
  auto none = reports::Run(reports::kAnalyticsVelocity, *store_, ctx_, Day("2020-01-01", "2020-01-01"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->by_agent.empty());
  EXPECT_TRUE(none->by_complexity.empty());
}

TEST_F(RemoteAnalyticsTest, SignalsReadStoredFailuresAndCompactions) {
  Add({.id = "s", .started = "2024-05-01T10:00:00Z", .messages = 3});
  // The context falls from 1000 to 650 tokens between messages 0 and 2. Message 1 reports none and
  // must not hide the drop, which is counted as a compaction.
  Msg("s", 0, "user", "2024-05-01T10:00:00Z", "context_tokens = 1000, has_context_tokens = TRUE");
  Msg("s", 1, "assistant", "2024-05-01T10:00:05Z", "has_tool_use = TRUE");
  Msg("s", 2, "assistant", "2024-05-01T10:00:09Z", "context_tokens = 650, has_context_tokens = TRUE");
  Call("s", 1, 0, "Bash");
  // Session, message ordinal 1 and call index 0 match the Bash call above. The call has no result
  // text, so only this event marks it as failed.
  Q("INSERT INTO tool_result_events (session_id, tool_call_message_ordinal, call_index, source, status, "
    "content) "
    "VALUES ('s', 1, 0, 'x', 'cancelled', ''); SELECT 1");
  auto r = reports::Run(reports::kAnalyticsSignals, *store_, ctx_, Day("2024-05-01", "2024-05-01"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->total_sessions, 1);
  EXPECT_EQ(r->tool_health.total_failure_signals, 1);  // the cancelled call
  EXPECT_EQ(r->context_health.sessions_with_compaction, 1);
  auto empty = reports::Run(reports::kAnalyticsSignals, *store_, ctx_, Day("2020-01-01", "2020-01-01"));
  ASSERT_TRUE(empty.ok());
  // Compared with the aggregate of an empty list, so the test holds whatever fields that report
  // has.
  EXPECT_EQ(db::ToJson(*empty), db::ToJson(db::AggregateSignals({})));
}

TEST_F(RemoteAnalyticsTest, TopSessionsByMetric) {
  // 42 minutes 2.4 seconds is 42.04 minutes, shown as 42.0; the next session, with 3.6 seconds, is
  // 42.06 and shown as 42.1. The fractions of a second are therefore stored and a42 is the longer
  // one.
  Add({.id = "b42", .started = "2024-05-01T10:00:00Z", .messages = 5, .ended = "2024-05-01T10:42:02.4Z"});
  Add({.id = "a42", .started = "2024-05-01T10:00:00Z", .messages = 5, .ended = "2024-05-01T10:42:03.6Z"});
  Add({.id = "z30",
       .started = "2024-05-01T10:00:00Z",
       .messages = 9,
       .ended = "2024-05-01T10:30:00Z",
       .output_tokens = 7});
  Add({.id = "y30", .started = "2024-05-01T10:00:00Z", .messages = 1, .ended = "2024-05-01T10:30:00Z"});
  // Without an end it has no duration and is left out of that ranking, but it leads the ranking by
  // messages.
  Add({.id = "open", .started = "2024-05-01T10:00:00Z", .messages = 50});
  auto duration = reports::Run(reports::kAnalyticsTopSessions, *store_, ctx_, Day("2024-05-01", "2024-05-01"),
                               "duration");
  ASSERT_TRUE(duration.ok()) << duration.status().message();
  std::vector<std::pair<std::string, double>> got;
  for (const db::TopSession& s : duration->sessions) got.emplace_back(s.id, s.duration_min);
  // y30 and z30 last equally long and are ordered by id, although z30 has more messages.
  EXPECT_THAT(
      got,
      ElementsAre(std::pair<std::string, double>{"a42", 42.1}, std::pair<std::string, double>{"b42", 42.0},
                  std::pair<std::string, double>{"y30", 30.0}, std::pair<std::string, double>{"z30", 30.0}));
  // An empty or unknown metric falls back to messages, and the report names the metric really
  // used.
  for (const char* metric : {"", "tokens", "messages"}) {
    auto m =
        reports::Run(reports::kAnalyticsTopSessions, *store_, ctx_, Day("2024-05-01", "2024-05-01"), metric);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->metric, "messages");
    ASSERT_EQ(m->sessions.size(), 5u);
    EXPECT_EQ(m->sessions[0].id, "open");
    EXPECT_EQ(m->sessions[0].duration_min, 0);
    EXPECT_EQ(m->sessions[1].id, "z30");
    EXPECT_EQ(m->sessions[2].id, "a42");  // equal counts by id
  }
  auto tokens = reports::Run(reports::kAnalyticsTopSessions, *store_, ctx_, Day("2024-05-01", "2024-05-01"),
                             "output_tokens");
  ASSERT_TRUE(tokens.ok());
  // Only z30 reported tokens; the others are left out rather than listed with 0.
  ASSERT_EQ(tokens->sessions.size(), 1u);
  EXPECT_EQ(tokens->sessions[0].id, "z30");
}

// Sessions of the day before, each larger than every qualifying one, fill
// the widened window: the qualifying sessions are still listed.
TEST_F(RemoteAnalyticsTest, TopSessionsAreNotCrowdedOutByTheWidenedWindow) {
  // Noon on April 30th lies after the widened start of 10:00 UTC, so all 1200 sessions pass the
  // SQL window, but their date is April 30th both in UTC and in Tokyo. With counts from 1001 up,
  // they would fill any short list cut before the date check.
  Q("INSERT INTO sessions (id, machine, project, agent, started_at, message_count) "
    "SELECT 'big' || i, 'm', 'p', 'claude', '2024-04-30T12:00:00Z', 1000 + i FROM generate_series(1, 1200) "
    "i; "
    "SELECT 1");
  for (int i = 0; i < 12; ++i) {
    // Counts from 10 to 21, two sessions more than the list shows, so the cut at ten is tested as
    // well.
    Add({.id = fmt::format("day{:02}", i), .started = "2024-05-01T12:00:00Z", .messages = 10 + i});
  }
  for (const char* tz : {"", "Asia/Tokyo", "Not/AZone"}) {
    auto top = reports::Run(reports::kAnalyticsTopSessions, *store_, ctx_,
                            Day("2024-05-01", "2024-05-01", tz), "messages");
    ASSERT_TRUE(top.ok()) << top.status().message();
    ASSERT_EQ(top->sessions.size(), 10u) << tz;
    EXPECT_EQ(top->sessions[0].id, "day11") << tz;
    // The tenth place goes to the count of 12; day01 and day00 drop out.
    EXPECT_EQ(top->sessions[9].id, "day02") << tz;
  }
}

// The reports' session window is a range over the start index, not a scan
// of every session.
TEST_F(RemoteAnalyticsTest, WindowIsAnIndexRange) {
  // 20000 starts ten minutes apart span about 139 days. The widened window of one day is 52 hours,
  // some 312 rows, few enough for an index to pay off. ANALYZE gives the planner the figures to
  // see that.
  Q("INSERT INTO sessions (id, machine, project, agent, started_at, message_count) "
    "SELECT 's' || i, 'm', 'p', 'claude', '2023-01-01T00:00:00Z'::timestamptz + i * interval '10 minutes', 3 "
    "FROM generate_series(1, 20000) i; ANALYZE sessions; SELECT 1");
  PGArgs args;
  // The condition comes from the same builder the reports use, so the plan tested is that of their
  // window.
  std::string where =
      BuildAnalyticsWhere(kPGSessionDate, args, true, Day("2023-02-01", "2023-02-01", "Asia/Tokyo"));
  // EXPLAIN only plans the query, but the placeholders in the condition still need their
  // arguments.
  auto plan =
      store_->DB().Query(ctx_, "EXPLAIN SELECT id, message_count FROM sessions WHERE " + where, args.args());
  ASSERT_TRUE(plan.ok()) << plan.status().message();
  std::string text;
  // The plan comes back as one row per line. Joining them lets the checks look through the whole
  // plan and print it when they fail.
  for (int r = 0; r < plan->size(); ++r) text += plan->Text(r, 0) + "\n";
  EXPECT_THAT(text, HasSubstr("idx_sessions_analytics_start")) << text;
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Seq Scan"))) << text;
}

// A reader of the JSON can rely on lists being present: they are written as [] and not as null
// when no session matches.
TEST_F(RemoteAnalyticsTest, EmptyReportsSerialiseEmptyLists) {
  auto shape = reports::Run(reports::kAnalyticsSessionShape, *store_, ctx_, Day("2024-01-01", "2024-01-01"));
  ASSERT_TRUE(shape.ok());
  EXPECT_EQ(db::ToJson(*shape),
            R"({"count":0,"length_distribution":[],"duration_distribution":[],"autonomy_distribution":[]})");
  auto projects = reports::Run(reports::kAnalyticsProjects, *store_, ctx_, Day("2024-01-01", "2024-01-01"));
  ASSERT_TRUE(projects.ok());
  EXPECT_EQ(db::ToJson(*projects), R"({"projects":[]})");
  auto top = reports::Run(reports::kAnalyticsTopSessions, *store_, ctx_, Day("2024-01-01", "2024-01-01"), "");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(db::ToJson(*top), R"({"metric":"messages","sessions":[]})");
}

TEST_F(RemoteAnalyticsTest, FailuresReturnNoReport) {
  // Renaming the table makes each later query on it fail with 42P01, the PostgreSQL code for an
  // undefined table, while sessions and messages can still be read.
  Q("ALTER TABLE tool_calls RENAME TO tool_calls_gone; SELECT 1");
  // Gives the reports a session to work on; with none, a report could end before it ever reads the
  // tool calls.
  Add({.id = "x", .started = "2024-05-01T10:00:00Z"});
  const db::AnalyticsFilter f = Day("2024-05-01", "2024-05-01");
  auto tools = reports::Run(reports::kAnalyticsTools, *store_, ctx_, f);
  ASSERT_FALSE(tools.ok());
  // The text before the colon is the label of the failing query, and the server's message follows
  // it. The code must also survive in the status itself, where SqlStateOf finds it.
  EXPECT_THAT(tools.status().message(), HasSubstr("querying tool_calls: "));
  EXPECT_THAT(tools.status().message(), HasSubstr("42P01"));
  EXPECT_EQ(SqlStateOf(tools.status()), "42P01");
  auto activity = reports::Run(reports::kAnalyticsActivity, *store_, ctx_, f, "");
  ASSERT_FALSE(activity.ok());
  // The messages table is still there, so the activity report gets as far as its tool call query
  // and names that one.
  EXPECT_THAT(activity.status().message(), HasSubstr("querying activity tool_calls: "));
  // Now message times cannot be read either. The hour filter needs them, so the summary fails
  // while it selects its sessions and returns no figures.
  Q("ALTER TABLE messages RENAME TO messages_gone; SELECT 1");
  db::AnalyticsFilter by_hour = f;
  by_hour.hour = 3;
  auto summary = reports::Run(reports::kAnalyticsSummary, *store_, ctx_, by_hour);
  ASSERT_FALSE(summary.ok());
  EXPECT_TRUE(summary.status().message().starts_with("querying filtered session IDs: "))
      << summary.status().message();
}

}  // namespace
}  // namespace tarnwick::postgres
