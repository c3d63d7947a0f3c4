/*
 * Pins the filter pipeline at two levels. The table-driven tests call the helpers directly and
 * compare exact results: SQL text with its arguments, UTC bounds, local dates, zones, buckets and
 * placeholder lists, with no database involved. The fixture tests at the end write sessions and
 * messages to a test database and run whole reports over them, so the condition, the set of
 * allowed sessions and the local date cut are checked working together.
 */
#include "internal/db/analytics/analytics_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/db/analytics/reports.h"
#include "internal/db/db_test_util.h"

namespace tarnwick::db {
namespace {

// The condition starts with these clauses in each case below, even without date bounds. They hold
// no placeholder, so the first argument belongs to whatever clause follows them.
constexpr std::string_view kBase =
    "message_count > 0 AND relationship_type NOT IN ('subagent', 'fork') AND deleted_at IS NULL";

// Flattens the arguments to texts that compare in one go. Integers get the prefix "int:", so a
// minimum bound as the number 3 shows as "int:3" and stays distinct from the text "3".
std::vector<std::string> ArgTexts(const SqlCondition& c) {
  std::vector<std::string> out;
  for (const SqlArg& a : c.args) {
    out.push_back(std::holds_alternative<int64_t>(a) ? "int:" + std::to_string(std::get<int64_t>(a))
                                                     : std::get<std::string>(a));
  }
  return out;
}

// Compares the clauses and the arguments in order, because SQLite fills plain ? placeholders by
// position: a clause moved without its argument would be given another clause's value.
TEST(AnalyticsFilterTest, WhereConditionInOrder) {
  const std::string d = "COALESCE(NULLIF(started_at, ''), created_at)";
  const std::string dated = std::string(kBase) + " AND " + d + " >= ? AND " + d + " <= ?";
  // March widened by 14 hours at each end: 2024-03-01T00:00:00Z less 14 hours is 10:00 on 29
  // February, as 2024 is a leap year, and 2024-03-31T23:59:59Z plus 14 hours is 13:59:59 on 1
  // April.
  const std::vector<std::string> march = {"2024-02-29T10:00:00Z", "2024-04-01T13:59:59Z"};
  // Takes both lists by value, so appending leaves `march` unchanged for the cases that follow.
  auto plus = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The agent text is split at commas with nothing trimmed or dropped, so "a,,b," gives four
  // arguments, two of them empty. exclude_one_shot alone still lets automated sessions through;
  // with exclude_automated as well that exception goes, leaving user_message_count > 1. Texts that
  // are no calendar date, such as 2024-02-30, get the time suffixes without any shift.
  struct {
    std::string name;
    AnalyticsFilter f;
    bool with_date;
    std::string want_sql;
    std::vector<std::string> want_args;
  } cases[] = {
      {"dates only", {.from = "2024-03-01", .to = "2024-03-31"}, true, dated, march},
      {"no date bounds", {.from = "2024-03-01", .to = "2024-03-31"}, false, std::string(kBase), {}},
      {"one agent",
       {.from = "2024-03-01", .to = "2024-03-31", .agent = "claude"},
       true,
       dated + " AND agent = ?",
       plus(march, {"claude"})},
      {"two agents",
       {.from = "2024-03-01", .to = "2024-03-31", .agent = "claude,codex"},
       true,
       dated + " AND agent IN (?,?)",
       plus(march, {"claude", "codex"})},
      {"pieces keep their blanks",
       {.from = "2024-03-01", .to = "2024-03-31", .agent = "claude, codex"},
       true,
       dated + " AND agent IN (?,?)",
       plus(march, {"claude", " codex"})},
      {"empty pieces are kept",
       {.from = "2024-03-01", .to = "2024-03-31", .agent = "a,,b,"},
       true,
       dated + " AND agent IN (?,?,?,?)",
       plus(march, {"a", "", "b", ""})},
      {"minimum of 0 adds nothing",
       {.from = "2024-03-01", .to = "2024-03-31", .min_user_messages = 0},
       true,
       dated,
       march},
      {"negative minimum adds nothing",
       {.from = "2024-03-01", .to = "2024-03-31", .min_user_messages = -2},
       true,
       dated,
       march},
      {"minimum of 3",
       {.from = "2024-03-01", .to = "2024-03-31", .min_user_messages = 3},
       true,
       dated + " AND user_message_count >= ?",
       plus(march, {"int:3"})},
      {"one-shot only",
       {.from = "2024-03-01", .to = "2024-03-31", .exclude_one_shot = true},
       true,
       dated + " AND (user_message_count > 1 OR is_automated = 1)",
       march},
      {"automated only",
       {.from = "2024-03-01", .to = "2024-03-31", .exclude_automated = true},
       true,
       dated + " AND is_automated = 0",
       march},
      {"both",
       {.from = "2024-03-01", .to = "2024-03-31", .exclude_one_shot = true, .exclude_automated = true},
       true,
       dated + " AND user_message_count > 1 AND is_automated = 0",
       march},
      {"everything, in order",
       {.from = "2024-03-01",
        .to = "2024-03-31",
        .machine = "laptop",
        .project = "alpha",
        .agent = "claude",
        .min_user_messages = 2,
        .exclude_one_shot = true,
        .active_since = "2024-03-20T00:00:00Z"},
       true,
       dated + " AND machine = ? AND project = ? AND agent = ? AND user_message_count >= ? AND "
               "(user_message_count > 1 OR is_automated = 1) AND "
               "COALESCE(NULLIF(ended_at, ''), NULLIF(started_at, ''), created_at) >= ?",
       plus(march, {"laptop", "alpha", "claude", "int:2", "2024-03-20T00:00:00Z"})},
      {"dates that do not parse are used as they are",
       {.from = "soon", .to = "2024-02-30"},
       true,
       dated,
       {"soonT00:00:00Z", "2024-02-30T23:59:59Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SqlCondition got = buildWhereWithDate(c.f, d, c.with_date);
    EXPECT_EQ(got.where, c.want_sql);
    EXPECT_EQ(ArgTexts(got), c.want_args);
  }
}

// UTC+14 is the largest offset in use, so the widened window still holds sessions at the edge of a
// local day: 2024-03-02 there begins at 10:00Z on 1 March, exactly the lower bound. With an empty
// `from` neither end is shifted, and the valid `to` stays at 23:59:59 on its own day.
TEST(AnalyticsFilterTest, UtcRangeWidensBy14Hours) {
  struct {
    std::string from, to, lo, hi;
  } cases[] = {
      {"2024-03-01", "2024-03-31", "2024-02-29T10:00:00Z", "2024-04-01T13:59:59Z"},
      {"2024-03-02", "2024-03-02", "2024-03-01T10:00:00Z", "2024-03-03T13:59:59Z"},
      {"2023-12-31", "2023-12-31", "2023-12-30T10:00:00Z", "2024-01-01T13:59:59Z"},
      {"", "2024-03-31", "T00:00:00Z", "2024-03-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + ".." + c.to);
    AnalyticsFilter f{.from = c.from, .to = c.to};
    EXPECT_EQ(f.utcRange(), std::make_pair(c.lo, c.hi));
  }
}

// A text that parses is moved to the zone before its date is taken: 20:30Z is 05:30 the next day
// in Tokyo, and 01:30+09:00 is 16:30Z the day before. A text that does not parse ignores the zone,
// so the one with a space in place of the T keeps 2024-03-01 even for Tokyo.
TEST(AnalyticsFilterTest, LocalDatesAndTimes) {
  struct {
    std::string ts, zone, date;
    std::optional<int> hour;
  } cases[] = {
      {"2024-03-01T20:30:00Z", "Asia/Tokyo", "2024-03-02", 5},
      {"2024-03-01T20:30:00Z", "UTC", "2024-03-01", 20},
      {"2024-03-02T03:00:00Z", "America/New_York", "2024-03-01", 22},
      {"2024-03-01T20:30:00.123456789Z", "Asia/Tokyo", "2024-03-02", 5},
      {"2024-03-02T01:30:00+09:00", "UTC", "2024-03-01", 16},
      {"2024-03-01 20:30:00", "Asia/Tokyo", "2024-03-01", std::nullopt},
      {"2024-03-01", "Asia/Tokyo", "2024-03-01", std::nullopt},
      {"yesterday afternoon", "UTC", "yesterday ", std::nullopt},
      {"2024-03", "UTC", "", std::nullopt},
      {"", "UTC", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ts + " in " + c.zone);
    auto zone = timeutil::Zone::Load(c.zone);
    ASSERT_TRUE(zone.ok());
    EXPECT_EQ(localDate(c.ts, *zone), c.date);
    auto t = localTime(c.ts, *zone);
    // Stops the test when the two disagree on whether the text parses; otherwise the hour below
    // could be read from an empty optional.
    ASSERT_EQ(t.has_value(), c.hour.has_value());
    if (t) {
      EXPECT_EQ(t->hour, *c.hour);
    }
  }
}

// An unknown name gives UTC and no error. Case matters: "asia/tokyo" falls back too.
TEST(AnalyticsFilterTest, ZoneFallsBackToUTC) {
  for (std::string name : {"", "UTC", "Mars/Olympus_Mons", "asia/tokyo"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(AnalyticsFilter{.timezone = name}.location().IsUTC());
  }
  // The counterpart: a name that loads is kept, so answering UTC for everything would fail here.
  EXPECT_EQ(AnalyticsFilter{.timezone = "Asia/Tokyo"}.location().name(), "Asia/Tokyo");
}

// 2024-03-10 is a Sunday, the last day of its week, so it goes back six days to 2024-03-04, while
// Monday 2024-03-11 stays. A week may cross the year: Wednesday 2025-01-01 belongs to 2024-12-30.
// An unknown granularity such as "year" acts like "day".
TEST(AnalyticsFilterTest, Buckets) {
  struct {
    std::string date, granularity, want;
  } cases[] = {
      {"2024-03-10", "week", "2024-03-04"},  {"2024-03-11", "week", "2024-03-11"},
      {"2024-03-10", "month", "2024-03-01"}, {"2024-03-10", "day", "2024-03-10"},
      {"2024-03-10", "", "2024-03-10"},      {"2024-03-10", "year", "2024-03-10"},
      {"2024-01-03", "week", "2024-01-01"},  {"2025-01-01", "week", "2024-12-30"},
      {"2024-02-29", "month", "2024-02-01"}, {"2024-13-40", "week", "2024-13-40"},
      {"not a date", "month", "not a date"}, {"", "week", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date + " by " + c.granularity);
    EXPECT_EQ(bucketDate(c.date, c.granularity), c.want);
  }
}

TEST(AnalyticsFilterTest, PlaceholdersAndTimeFilter) {
  // Must outlive `args`, whose values borrow these strings.
  std::vector<std::string> ids = {"a", "b", "c"};
  std::vector<sql::Value> args;
  EXPECT_EQ(inPlaceholders(ids, &args), "(?,?,?)");
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0].text(), "a");
  EXPECT_EQ(args[2].text(), "c");
  EXPECT_EQ(inPlaceholders({}, &args), "(NULL)");
  // The three values of the first call are still there, and the empty list added nothing to bind.
  EXPECT_EQ(args.size(), 3u);

  auto utc = timeutil::Zone::UTC();
  // The two times lie about half an hour apart across midnight, so both the weekday and the hour
  // differ between them.
  timeutil::CivilTime monday_0030 = *localTime("2024-03-11T00:30:00Z", utc);
  timeutil::CivilTime sunday_2359 = *localTime("2024-03-10T23:59:59Z", utc);
  // Weekdays run from Monday as 0 to Sunday as 6. A part left unset matches any time, and two set
  // parts must both hold: {0, 23} rejects the Monday time for its hour and the Sunday time for its
  // weekday.
  struct {
    std::optional<int64_t> dow, hour;
    bool monday, sunday;
  } cases[] = {
      {std::nullopt, std::nullopt, true, true},
      {0, std::nullopt, true, false},
      {6, std::nullopt, false, true},
      {std::nullopt, 0, true, false},
      {std::nullopt, 23, false, true},
      {0, 0, true, false},
      {0, 23, false, false},
  };
  for (const auto& c : cases) {
    AnalyticsFilter f{.day_of_week = c.dow, .hour = c.hour};
    // Monday and midnight are both 0, so a part counts as set by having a value, not by being
    // non-zero.
    EXPECT_EQ(f.HasTimeFilter(), c.dow.has_value() || c.hour.has_value());
    EXPECT_EQ(f.matchesTimeFilter(monday_0030), c.monday);
    EXPECT_EQ(f.matchesTimeFilter(sunday_2359), c.sunday);
  }
}

class AnalyticsScopeTest : public testing::DBTest {};

TEST_F(AnalyticsScopeTest, WeekdayIsTheFiltersZoneAndNoMatchIsEmpty) {
  // Sunday 20:00 in UTC is Monday 05:00 in Tokyo.
  Session s = MakeSession("late-sunday");
  s.started_at = "2024-03-10T20:00:00Z";
  Upsert(s);
  Message m = MakeMessage("late-sunday", 0, "hi");
  m.timestamp = "2024-03-10T20:00:00Z";
  // A message without a time has no local weekday, so it must not admit the session in the two
  // cases that expect 0.
  Message undated = MakeMessage("late-sunday", 1, "no time");
  undated.timestamp = "";
  ASSERT_TRUE(db_->InsertMessages({m, undated}).ok());
  struct {
    std::string zone;
    int64_t dow;
    int64_t want;
  } cases[] = {{"UTC", 0, 0}, {"Asia/Tokyo", 0, 1}, {"UTC", 6, 1}, {"Asia/Tokyo", 6, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone + " " + std::to_string(c.dow));
    // The two-day window holds the session's local date in both zones, 10 March in UTC and 11
    // March in Tokyo, so the weekday alone decides the result.
    AnalyticsFilter f{.from = "2024-03-10", .to = "2024-03-11", .timezone = c.zone, .day_of_week = c.dow};
    auto summary = GetAnalyticsSummary(*db_, base::Context::Background(), f);
    ASSERT_TRUE(summary.ok()) << summary.status().message();
    EXPECT_EQ(summary->total_sessions, c.want);
    // When nothing matches, the allowed set exists but is empty, which differs from no set at all;
    // the report must still succeed, with 0 calls.
    auto tools = GetAnalyticsTools(*db_, base::Context::Background(), f);
    ASSERT_TRUE(tools.ok());
    EXPECT_EQ(tools->total_calls, 0);
  }
}

// Covers both ways a start can be absent: the empty text, which NULLIF turns into NULL, and NULL
// itself. COALESCE then takes created_at for either.
TEST_F(AnalyticsScopeTest, SessionWithoutStartIsDatedByCreation) {
  Session s = MakeSession("no-start");
  s.started_at = "";
  Upsert(s);
  Session t = MakeSession("null-start");
  t.started_at = std::nullopt;
  Upsert(t);
  sql::Conn side = Side();
  // Runs after both upserts and has no WHERE, so both sessions get the same creation time, inside
  // the one-day window below.
  ASSERT_TRUE(side.Exec("UPDATE sessions SET created_at = '2024-03-05T12:00:00.000Z'").ok());
  AnalyticsFilter f{.from = "2024-03-05", .to = "2024-03-05"};
  auto summary = GetAnalyticsSummary(*db_, base::Context::Background(), f);
  ASSERT_TRUE(summary.ok()) << summary.status().message();
  EXPECT_EQ(summary->total_sessions, 2);
  EXPECT_EQ(summary->active_days, 1);
}

}  // namespace
}  // namespace tarnwick::db
