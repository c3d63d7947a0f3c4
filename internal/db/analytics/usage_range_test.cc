#include <gtest/gtest.h>

#include "internal/db/analytics/reports.h"
#include "internal/db/analytics/usage_keys.h"
#include "internal/db/analytics/usage_rows.h"
#include "internal/db/db_test_util.h"
#include "internal/db/records.h"
#include "internal/db/sql/pool.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;

constexpr char kSonnet[] = "claude-sonnet-4-5";
constexpr char kMillionEach[] = R"({"input_tokens":1000000,"output_tokens":1000000,)"
                                R"("cache_creation_input_tokens":1000000,"cache_read_input_tokens":1000000})";

class UsageRangeTest : public DBTest {
 protected:
  static Message Row(const std::string& sid, int64_t ord, const std::string& ts, const std::string& model,
                     const std::string& usage, const std::string& mid = "", const std::string& rid = "") {
    Message m = MakeMessage(sid, ord, "x");
    m.timestamp = ts;
    m.model = model;
    m.token_usage = usage;
    m.claude_message_id = mid;
    m.claude_request_id = rid;
    return m;
  }

  void SetUp() override {
    DBTest::SetUp();
    struct S {
      const char* id;
      const char* agent;
      const char* project;
      std::optional<std::string> started, display;
    };
    const S sessions[] = {
        {"a", "claude", "p1", "2024-03-01T10:00:00Z", "Alpha"},
        {"b", "codex", "p2", "2024-03-01T12:00:00Z", std::nullopt},
        {"c", "claude", "p1", std::nullopt, std::nullopt},  // no start at all
        {"d", "claude", "p2", "2024-03-02T00:00:00Z", std::nullopt},
        {"e", "claude", "p3", "2024-03-01T14:00:00Z", std::nullopt},  // only a copy of a's reply
        {"t", "claude", "p1", "2024-03-01T10:00:00Z", std::nullopt},  // trashed
    };
    for (const S& x : sessions) {
      Session s = MakeSession(x.id);
      s.agent = x.agent;
      s.project = x.project;
      s.started_at = x.started;
      s.display_name = x.display;
      Upsert(s);
    }
    ASSERT_TRUE(
        db_
            ->InsertMessages({
                Row("a", 0, "2024-03-01T11:00:00Z", kSonnet, kMillionEach, "X", "R"),
                Row("a", 1, "2024-03-01T11:00:01Z", "<synthetic>", kMillionEach),
                Row("a", 2, "2024-03-01T11:00:02Z", "", kMillionEach),
                // The same reply again in other sessions, later.
                Row("b", 0, "2024-03-01T13:00:00Z", kSonnet, kMillionEach, "X", "R"),
                Row("e", 0, "2024-03-01T14:00:00Z", kSonnet, kMillionEach, "X", "R"),
                Row("b", 1, "2024-03-01T20:30:00Z", "mystery", R"({"input_tokens":10,"output_tokens":5})"),
                Row("b", 2, "2024-03-01T21:00:00Z", "free-model", R"({"input_tokens":0})"),
                // No message time, no session start: no day holds it.
                Row("c", 0, "", kSonnet, R"({"input_tokens":7})"),
                // No message time: the session's start is its time.
                Row("d", 0, "", kSonnet, R"({"input_tokens":100,"output_tokens":10})"),
                Row("t", 0, "2024-03-01T11:00:00Z", kSonnet, kMillionEach),
            })
            .ok());
    ASSERT_TRUE(db_->SoftDeleteSession("t").ok());
    ASSERT_TRUE(db::UpsertModelPricing(*db_, {{kSonnet, 3, 15, 3.75, 0.3, ""}}).ok());
  }

  DailyUsageResult Daily(const UsageFilter& f) {
    auto r = GetDailyUsage(*db_, base::Context::Background(), f);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : DailyUsageResult{};
  }
};

TEST_F(UsageRangeTest, DailyUsageCountsEachReplyOnceAndCutsLocalDays) {
  DailyUsageResult r = Daily({.timezone = "UTC", .breakdowns = true});
  ASSERT_EQ(r.daily.size(), 2u);
  const DailyUsageEntry& d1 = r.daily[0];
  EXPECT_EQ(d1.date, "2024-03-01");
  // One million of each kind at 3 / 15 / 3.75 / 0.3 per million: 22.05.
  EXPECT_EQ(d1.input_tokens, 1000010);
  EXPECT_EQ(d1.output_tokens, 1000005);
  EXPECT_EQ(d1.cache_creation_tokens, 1000000);
  EXPECT_EQ(d1.cache_read_tokens, 1000000);
  EXPECT_NEAR(d1.total_cost, 22.05, 1e-9);
  // Cost descending, then name; a model with zero counters is still listed.
  EXPECT_EQ(d1.models_used, (std::vector<std::string>{kSonnet, "free-model", "mystery"}));
  ASSERT_TRUE(d1.project_breakdowns && d1.agent_breakdowns);
  ASSERT_EQ(d1.project_breakdowns->size(), 2u);
  EXPECT_EQ((*d1.project_breakdowns)[0].name, "p1");
  EXPECT_EQ((*d1.project_breakdowns)[1].name, "p2");
  EXPECT_EQ((*d1.project_breakdowns)[1].input_tokens, 10);
  ASSERT_EQ(d1.agent_breakdowns->size(), 2u);
  EXPECT_EQ((*d1.agent_breakdowns)[0].name, "claude");
  EXPECT_EQ((*d1.agent_breakdowns)[1].name, "codex");

  const DailyUsageEntry& d2 = r.daily[1];
  EXPECT_EQ(d2.date, "2024-03-02");
  EXPECT_EQ(d2.input_tokens, 100);
  EXPECT_NEAR(d2.total_cost, (100 * 3 + 10 * 15) / 1e6, 1e-15);

  EXPECT_EQ(r.totals.input_tokens, 1000110);
  EXPECT_EQ(r.totals.output_tokens, 1000015);
  EXPECT_NEAR(r.totals.total_cost, 22.05045, 1e-9);
  // (3 - 0.3) + (3 - 3.75)
  EXPECT_NEAR(r.totals.cache_savings, 1.95, 1e-9);
  // free-model had no tokens, so only mystery is unpriced.
  EXPECT_EQ(r.totals.unpriced_models, std::vector<std::string>{"mystery"});
}

TEST_F(UsageRangeTest, DailyUsageInAnotherZone) {
  // 20:30Z and later are 2024-03-02 in Tokyo; the SQL window still fetches them.
  DailyUsageResult r = Daily({.from = "2024-03-01", .to = "2024-03-01", .timezone = "Asia/Tokyo"});
  ASSERT_EQ(r.daily.size(), 1u);
  EXPECT_EQ(r.daily[0].models_used, std::vector<std::string>{kSonnet});
  EXPECT_EQ(r.daily[0].input_tokens, 1000000);
  EXPECT_FALSE(r.daily[0].project_breakdowns.has_value());
  EXPECT_TRUE(r.totals.unpriced_models.empty());
}

// Rows without their own time, stored as '' or as NULL, fall on their
// session's start in a dated window too, and only there.
TEST_F(UsageRangeTest, DatedWindowPlacesRowsWithoutTimeOnTheSessionStart) {
  {
    sql::Conn side = Side();
    ASSERT_TRUE(
        side.Exec("INSERT INTO messages (session_id, ordinal, role, content, timestamp, model, token_usage) "
                  "VALUES ('d', 1, 'assistant', 'x', NULL, ?, '{\"input_tokens\":1000}')",
                  {kSonnet})
            .ok());
  }
  DailyUsageResult r = Daily({.from = "2024-03-02", .to = "2024-03-02", .timezone = "UTC"});
  ASSERT_EQ(r.daily.size(), 1u);
  EXPECT_EQ(r.daily[0].date, "2024-03-02");
  EXPECT_EQ(r.daily[0].input_tokens, 1100);
  EXPECT_EQ(r.daily[0].output_tokens, 10);

  // d started on the 2nd: the 1st holds a's reply and mystery's row only.
  r = Daily({.from = "2024-03-01", .to = "2024-03-01", .timezone = "UTC"});
  ASSERT_EQ(r.daily.size(), 1u);
  EXPECT_EQ(r.daily[0].input_tokens, 1000010);

  auto counts = GetUsageSessionCounts(*db_, base::Context::Background(),
                                      {.from = "2024-03-02", .to = "2024-03-02", .timezone = "UTC"});
  ASSERT_TRUE(counts.ok()) << counts.status().message();
  EXPECT_EQ(ToJson(*counts), R"({"total":1,"byProject":{"p2":1},"byAgent":{"claude":1}})");
}

TEST_F(UsageRangeTest, FilteredOutOriginalLeavesTheCopyCounted) {
  // a's row is not fetched, so b's copy is the first of the reply.
  DailyUsageResult r = Daily({.agent = "codex", .timezone = "UTC"});
  ASSERT_EQ(r.daily.size(), 1u);
  EXPECT_EQ(r.daily[0].input_tokens, 1000010);
  EXPECT_NEAR(r.totals.total_cost, 22.05, 1e-9);
}

TEST_F(UsageRangeTest, TopSessionsAndCounts) {
  auto top = GetTopSessionsByCost(*db_, base::Context::Background(), {.timezone = "UTC"}, 0);
  ASSERT_TRUE(top.ok()) << top.status().message();
  // e holds only a copy and c has no time: neither is listed.
  ASSERT_EQ(top->size(), 3u);
  EXPECT_EQ((*top)[0].session_id, "a");
  EXPECT_EQ((*top)[0].display_name, "Alpha");
  EXPECT_EQ((*top)[0].started_at, "2024-03-01T10:00:00Z");
  EXPECT_EQ((*top)[0].total_tokens, 4000000);
  EXPECT_NEAR((*top)[0].cost, 22.05, 1e-9);
  EXPECT_EQ((*top)[1].session_id, "d");
  EXPECT_EQ((*top)[2].session_id, "b");
  EXPECT_EQ((*top)[2].display_name, "b");
  EXPECT_EQ((*top)[2].total_tokens, 15);

  auto one = GetTopSessionsByCost(*db_, base::Context::Background(), {.timezone = "UTC"}, 1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 1u);

  auto counts = GetUsageSessionCounts(*db_, base::Context::Background(), {.timezone = "UTC"});
  ASSERT_TRUE(counts.ok()) << counts.status().message();
  EXPECT_EQ(ToJson(*counts), R"({"total":3,"byProject":{"p1":1,"p2":2},"byAgent":{"claude":2,"codex":1}})");
}

// Of a response's copies the one with the most output counts, wherever it
// lies in the walk; on a tie the first in walk order (row time) does. Each
// range report counts the same copy: its tokens on its day, its session
// among the top sessions and in the session counts.
TEST_F(UsageRangeTest, EveryReportCountsTheCopyWithTheMostOutput) {
  struct S {
    const char* id;
    const char* project;
    const char* started;
  };
  for (const S& x : {S{"f", "p1", "2024-03-05T09:00:00Z"}, S{"g", "p1", "2024-03-06T09:00:00Z"},
                     S{"h", "p2", "2024-03-05T09:00:00Z"}, S{"i", "p3", "2024-03-06T09:00:00Z"}}) {
    Session s = MakeSession(x.id);
    s.agent = "claude";
    s.project = x.project;
    s.started_at = x.started;
    Upsert(s);
  }
  ASSERT_TRUE(db_->InsertMessages({
                                      // Y: the later copy has more output and counts.
                                      Row("f", 0, "2024-03-05T10:00:00Z", kSonnet,
                                          R"({"input_tokens":100,"output_tokens":5})", "Y", "Q"),
                                      Row("g", 0, "2024-03-06T10:00:00Z", kSonnet,
                                          R"({"input_tokens":100,"output_tokens":50})", "Y", "Q"),
                                      // Z: equal output; the earlier copy counts.
                                      Row("h", 0, "2024-03-05T11:00:00Z", kSonnet,
                                          R"({"input_tokens":7,"output_tokens":3})", "Z", "Q"),
                                      Row("i", 0, "2024-03-06T11:00:00Z", kSonnet,
                                          R"({"input_tokens":9,"output_tokens":3})", "Z", "Q"),
                                  })
                  .ok());
  const UsageFilter f{.from = "2024-03-05", .to = "2024-03-06", .timezone = "UTC", .breakdowns = true};
  DailyUsageResult r = Daily(f);
  ASSERT_EQ(r.daily.size(), 2u);
  EXPECT_EQ(r.daily[0].date, "2024-03-05");
  EXPECT_EQ(r.daily[0].input_tokens, 7);
  EXPECT_EQ(r.daily[0].output_tokens, 3);
  ASSERT_TRUE(r.daily[0].project_breakdowns);
  ASSERT_EQ(r.daily[0].project_breakdowns->size(), 1u);
  EXPECT_EQ((*r.daily[0].project_breakdowns)[0].name, "p2");
  EXPECT_EQ(r.daily[1].date, "2024-03-06");
  EXPECT_EQ(r.daily[1].input_tokens, 100);
  EXPECT_EQ(r.daily[1].output_tokens, 50);
  ASSERT_TRUE(r.daily[1].project_breakdowns);
  ASSERT_EQ(r.daily[1].project_breakdowns->size(), 1u);
  EXPECT_EQ((*r.daily[1].project_breakdowns)[0].name, "p1");
  // 100 in and 50 out, and 7 in and 3 out, at 3 and 15 per million.
  EXPECT_NEAR(r.totals.total_cost, 0.00105 + 0.000066, 1e-12);

  auto top = GetTopSessionsByCost(*db_, base::Context::Background(), f, 0);
  ASSERT_TRUE(top.ok()) << top.status().message();
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].session_id, "g");
  EXPECT_EQ((*top)[0].total_tokens, 150);
  EXPECT_NEAR((*top)[0].cost, 0.00105, 1e-12);
  EXPECT_EQ((*top)[1].session_id, "h");
  EXPECT_EQ((*top)[1].total_tokens, 10);

  auto counts = GetUsageSessionCounts(*db_, base::Context::Background(), f);
  ASSERT_TRUE(counts.ok()) << counts.status().message();
  EXPECT_EQ(ToJson(*counts), R"({"total":2,"byProject":{"p1":1,"p2":1},"byAgent":{"claude":2}})");
}

// The reports of one filter share a walk of its rows while the index stays
// as it is; a write, the trash, or another filter walks again.
TEST_F(UsageRangeTest, ReportsShareAWalkUntilTheIndexChanges) {
  const UsageFilter f{.from = "2024-03-01", .to = "2024-03-02", .timezone = "UTC"};
  auto counts = [&](const UsageFilter& filter) {
    auto c = GetUsageSessionCounts(*db_, base::Context::Background(), filter);
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? c->total : -1;
  };
  EXPECT_EQ(Daily(f).daily.size(), 2u);
  EXPECT_EQ(counts(f), 3);
  // A new session with usage, written after the walk was kept.
  Session g = MakeSession("g");
  g.started_at = "2024-03-01T08:00:00Z";
  Upsert(g);
  ASSERT_TRUE(
      db_->InsertMessages({Row("g", 0, "2024-03-01T08:30:00Z", kSonnet, R"({"input_tokens":1})")}).ok());
  EXPECT_EQ(counts(f), 4);
  ASSERT_TRUE(db_->SoftDeleteSession("g").ok());
  EXPECT_EQ(counts(f), 3);
  // Another filter between two reports of the first: both stay right.
  UsageFilter codex = f;
  codex.agent = "codex";
  EXPECT_EQ(counts(codex), 1);
  EXPECT_EQ(counts(f), 3);
}

// A dated window takes its sessions' trash state and the agent and project
// terms from each session once, not from a join per row: the same rows as
// the undated reports, and a filtered-out original leaves its copy counted.
TEST_F(UsageRangeTest, DatedWindowAppliesSessionTermsAndTrash) {
  struct Case {
    UsageFilter f;
    std::vector<std::string> top;  // by cost
    std::string counts;
  };
  const Case cases[] = {
      // t is in the trash: its million tokens count nowhere.
      {{}, {"a", "d", "b"}, R"({"total":3,"byProject":{"p1":1,"p2":2},"byAgent":{"claude":2,"codex":1}})"},
      {{.agent = "codex"}, {"b"}, R"({"total":1,"byProject":{"p2":1},"byAgent":{"codex":1}})"},
      {{.exclude_agent = "codex"},
       {"a", "d"},
       R"({"total":2,"byProject":{"p1":1,"p2":1},"byAgent":{"claude":2}})"},
      {{.project = "p3"}, {"e"}, R"({"total":1,"byProject":{"p3":1},"byAgent":{"claude":1}})"},
      {{.exclude_project = "p1"},
       {"b", "d"},
       R"({"total":2,"byProject":{"p2":2},"byAgent":{"claude":1,"codex":1}})"},
      {{.agent = "claude,codex", .model = "mystery"},
       {"b"},
       R"({"total":1,"byProject":{"p2":1},"byAgent":{"codex":1}})"},
  };
  for (const Case& c : cases) {
    UsageFilter f = c.f;
    f.from = "2024-03-01";
    f.to = "2024-03-02";
    f.timezone = "UTC";
    SCOPED_TRACE(f.agent + "|" + f.exclude_agent + "|" + f.project + "|" + f.exclude_project + "|" + f.model);
    auto top = GetTopSessionsByCost(*db_, base::Context::Background(), f, 10);
    ASSERT_TRUE(top.ok()) << top.status().message();
    std::vector<std::string> ids;
    for (const TopSessionEntry& e : *top) ids.push_back(e.session_id);
    EXPECT_EQ(ids, c.top);
    auto counts = GetUsageSessionCounts(*db_, base::Context::Background(), f);
    ASSERT_TRUE(counts.ok()) << counts.status().message();
    EXPECT_EQ(ToJson(*counts), c.counts);
  }
  // The session's fields come with its first row.
  auto top = GetTopSessionsByCost(*db_, base::Context::Background(),
                                  {.from = "2024-03-01", .to = "2024-03-01", .timezone = "UTC"}, 1);
  ASSERT_TRUE(top.ok()) << top.status().message();
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ(ToJson((*top)[0]), R"({"sessionId":"a","displayName":"Alpha","agent":"claude","project":"p1",)"
                               R"("startedAt":"2024-03-01T10:00:00Z","totalTokens":4000000,"cost":22.05})");
}

TEST_F(UsageRangeTest, EmptyRangeWritesEmptyLists) {
  DailyUsageResult r = Daily({.from = "2030-01-01", .timezone = "UTC"});
  EXPECT_EQ(ToJson(r), R"({"daily":[],"totals":{"inputTokens":0,"outputTokens":0,"cacheCreationTokens":0,)"
                       R"("cacheReadTokens":0,"totalCost":0,"cacheSavings":0}})");
  auto top = GetTopSessionsByCost(*db_, base::Context::Background(), {.from = "2030-01-01"}, 5);
  ASSERT_TRUE(top.ok());
  EXPECT_TRUE(top->empty());
  auto counts = GetUsageSessionCounts(*db_, base::Context::Background(), {.from = "2030-01-01"});
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(ToJson(*counts), R"({"total":0,"byProject":{},"byAgent":{}})");
}

// A dated window is served by the partial index of usage rows: the rows
// with their own time by its range, the undated ones by their empty or
// missing time; no statement step reads every message, nor every message
// of the window's sessions.
TEST_F(UsageRangeTest, DatedWindowReadsNoWholeTable) {
  std::string query;
  std::vector<std::string> args;
  BuildUsageRowQuery(UsageFilter{.from = "2024-03-01", .to = "2024-03-30", .timezone = "UTC"},
                     "m.model, m.token_usage", &query, &args);
  sql::Conn side = Side();
  auto stmt = side.Prepare("EXPLAIN QUERY PLAN " + query);
  ASSERT_TRUE(stmt.ok()) << stmt.status().message();
  std::vector<sql::Value> values(args.begin(), args.end());
  ASSERT_TRUE(stmt->BindAll(values).ok());
  std::string plan;
  for (;;) {
    auto row = stmt->Step();
    ASSERT_TRUE(row.ok()) << row.status().message();
    if (!*row) break;
    plan += stmt->Text(3) + "\n";
  }
  EXPECT_NE(plan.find("idx_messages_usage_time (timestamp>? AND timestamp<?)"), std::string::npos) << plan;
  EXPECT_NE(plan.find("idx_messages_usage_time (timestamp=?)"), std::string::npos) << plan;
  for (std::string_view whole :
       {"SCAN m\n", "SCAN m USING", "SCAN messages\n", "SCAN um\n", "SCAN us\n", "idx_messages_session_"})
    EXPECT_EQ(plan.find(whole), std::string::npos) << plan;
}

TEST(UsageJsonTest, DayEntryOmitsWhatItLacks) {
  DailyUsageResult r;
  DailyUsageEntry e;
  e.date = "2024-03-01";
  e.models_used = {"m"};
  e.model_breakdowns = {{"m", 1, 2, 3, 4, 0.5}};
  e.total_cost = 0.5;
  e.agent_breakdowns = std::vector<UsageBreakdown>{{"claude", 1, 2, 3, 4, 0.5}};
  r.daily.push_back(e);
  r.totals.unpriced_models = {"x"};
  EXPECT_EQ(
      ToJson(r),
      R"({"daily":[{"date":"2024-03-01","inputTokens":0,"outputTokens":0,"cacheCreationTokens":0,)"
      R"("cacheReadTokens":0,"totalCost":0.5,"modelsUsed":["m"],"modelBreakdowns":[{"modelName":"m",)"
      R"("inputTokens":1,"outputTokens":2,"cacheCreationTokens":3,"cacheReadTokens":4,"cost":0.5}],)"
      R"("agentBreakdowns":[{"agent":"claude","inputTokens":1,"outputTokens":2,"cacheCreationTokens":3,)"
      R"("cacheReadTokens":4,"cost":0.5}]}],"totals":{"inputTokens":0,"outputTokens":0,)"
      R"("cacheCreationTokens":0,"cacheReadTokens":0,"totalCost":0,"cacheSavings":0,"unpricedModels":["x"]}})");
  TopSessionEntry t{"s", "S", "claude", "p", "", 7, 1.25};
  EXPECT_EQ(ToJson(t), R"({"sessionId":"s","displayName":"S","agent":"claude","project":"p","startedAt":"",)"
                       R"("totalTokens":7,"cost":1.25})");
}

TEST(UsageFilterSqlTest, ClausesAndBounds) {
  struct Case {
    UsageFilter f;
    std::string sql;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{}, "", {}},
      {{.model = "claude-opus-4,claude-sonnet-4"},
       " AND m.model IN (?,?)",
       {"claude-opus-4", "claude-sonnet-4"}},
      {{.exclude_agent = "codex"}, " AND s.agent != ?", {"codex"}},
      // Pieces are not trimmed; an empty piece stays.
      {{.agent = "a, b,", .exclude_project = "x"},
       " AND s.agent IN (?,?,?) AND s.project != ?",
       {"a", " b", "", "x"}},
      {{.agent = "a",
        .project = "p",
        .model = "m",
        .exclude_project = "q",
        .exclude_agent = "b",
        .exclude_model = "n"},
       " AND s.agent = ? AND s.project = ? AND m.model = ? AND s.project != ? AND s.agent != ? AND m.model "
       "!= ?",
       {"a", "p", "m", "q", "b", "n"}},
  };
  for (const Case& c : cases) {
    std::string sql;
    std::vector<std::string> args;
    appendUsageFilterClauses(c.f, &sql, &args);
    EXPECT_EQ(sql, c.sql);
    EXPECT_EQ(args, c.args);
  }
  EXPECT_EQ(paddedUTCBound("2024-03-01T00:00:00Z", -14), "2024-02-29T10:00:00Z");
  EXPECT_EQ(paddedUTCBound("2024-12-31T23:59:59Z", 14), "2025-01-01T13:59:59Z");
  EXPECT_EQ(paddedUTCBound("not-a-dateT00:00:00Z", -14), "not-a-dateT00:00:00Z");
}

// The range reports read their rows from the sessions' usage figures; the
// walk over them gives the rows, days and session numbers of the walk over
// the messages, in the same order, with the figures stored or not, whether
// the rows were read for the filter or for the whole index, on one
// connection or split in ranges of one session across three, each range
// merged in slices; and it marks the copy of each response that
// CountedResponses counts over those rows.
TEST_F(UsageRangeTest, TheFiguresWalkGivesTheRowsOfTheMessages) {
  // Rows of a time that does not parse, of an unparsable start, and a
  // session whose rows come before and after another's.
  Session odd = MakeSession("odd");
  odd.started_at = "2024-03-01T09:00:00+09:00";
  Upsert(odd);
  ASSERT_TRUE(db_->InsertMessages(
                     {Row("odd", 0, "2024-03-01 11:00", kSonnet, R"({"output_tokens":3})", "Y", "R"),
                      Row("odd", 1, "", "mystery", R"({"input_tokens":2})"),
                      Row("odd", 2, "2024-03-01T11:00:00Z", kSonnet, R"({"output_tokens":4})", "Y", "R")})
                  .ok());
  const UsageFilter filters[] = {
      {.timezone = "UTC"},
      {.from = "2024-03-01", .to = "2024-03-01", .timezone = "UTC"},
      {.from = "2024-03-01", .to = "2024-03-02", .timezone = "Asia/Tokyo"},
      {.from = "2024-03-01", .timezone = "America/New_York"},
      {.to = "2024-03-01", .agent = "claude", .model = "claude-sonnet-4-5,mystery", .timezone = "UTC"},
      {.from = "2024-02-01", .to = "2024-04-01", .exclude_project = "p2", .exclude_model = "mystery"},
  };
  enum class Read { kMessages, kForTheFilter, kWhole, kForTheFilterSplit, kWholeSplit };
  auto walk = [&](const UsageFilter& f, Read read) {
    std::vector<std::string> out;
    std::vector<UsageSession> sessions;
    auto lease = db_->Reader()->Acquire(base::Context::Background());
    EXPECT_TRUE(lease.ok());
    const UsageReportErrors errors = {"q", "s", "i"};
    auto line = [&](std::string_view model, const UsageCounters& c, const std::optional<ResponseKey>& key,
                    const std::string& day, uint32_t session) {
      out.push_back(fmt::format("{} {} {} {}/{}/{}/{} {}", day, sessions[session].id, model, c.input,
                                c.output, c.cache_creation, c.cache_read,
                                key ? std::to_string(key->hi) : "-"));
    };
    base::Status st;
    if (read != Read::kMessages) {
      base::Result<UsageWalk> w = base::Status::Error("not walked");
      if (read == Read::kForTheFilter) {
        w = WalkUsageFacts(lease->conn(), f, errors);
      } else if (read == Read::kWhole) {
        if (auto rows = ReadUsageRowSet(lease->conn(), nullptr, false, errors); rows.ok()) {
          EXPECT_TRUE(IsWholeUsageRowSet(**rows));
          w = WalkUsageRowSet(*rows, f);
        } else {
          w = rows.status();
        }
      } else {
        // Every connection reads in a transaction of its own, with nothing
        // written in between: one snapshot.
        std::vector<Lease> sides;
        for (int i = 0; i < 2; ++i) {
          auto side = db_->Reader()->Acquire(base::Context::Background());
          EXPECT_TRUE(side.ok());
          if (side.ok()) sides.push_back(std::move(*side));
        }
        std::vector<sql::Tx> txs;
        std::vector<sql::Conn*> side_conns;
        for (sql::Conn* c : {&lease->conn(), &sides[0].conn(), &sides[1].conn()}) {
          auto tx = sql::Tx::BeginRead(*c);
          EXPECT_TRUE(tx.ok());
          if (tx.ok()) txs.push_back(std::move(*tx));
          if (c != &lease->conn()) side_conns.push_back(c);
        }
        const UsageReadSplit split{.threads = 3, .sessions = 1, .rows = 1};
        const bool whole = read == Read::kWholeSplit;
        if (auto rows =
                ReadUsageRowSet(lease->conn(), whole ? nullptr : &f, false, errors, side_conns, split);
            rows.ok()) {
          EXPECT_EQ(IsWholeUsageRowSet(**rows), whole);
          w = WalkUsageRowSet(*rows, f);
        } else {
          w = rows.status();
        }
      }
      st = w.status();
      if (w.ok()) {
        sessions = w->sessions;
        CountedResponses<uint32_t> reference;
        for (uint32_t i = 0; i < w->rows.size(); ++i) {
          const UsageWalk::Row& r = w->rows[i];
          line(w->models[r.model], w->counters(r), w->key(r), w->days[r.day], r.session);
          reference.AddKeyed(w->key(r), w->counters(r).output, i);
        }
        std::vector<bool> counted(w->rows.size(), false);
        reference.ForEach([&](uint32_t i) { counted[i] = true; });
        for (uint32_t i = 0; i < w->rows.size(); ++i)
          EXPECT_EQ(w->rows[i].counted, counted[i])
              << "row " << i << ": " << out[out.size() - w->rows.size() + i];
      }
    } else {
      st = WalkUsageRows(lease->conn(), f, "m.model, m.token_usage, m.claude_message_id, m.claude_request_id",
                         errors, &sessions, [&](sql::Stmt& stmt, const std::string& day, uint32_t session) {
                           line(stmt.TextView(2), UsageTokenCountersWithPresence(stmt.TextView(3)),
                                ResponseKeyOf(stmt.TextView(4), stmt.TextView(5)), day, session);
                           return base::Status::OK();
                         });
    }
    EXPECT_TRUE(st.ok()) << st.message();
    std::string order;
    for (const UsageSession& s : sessions) order += s.id + " ";
    out.push_back("sessions " + order);
    return out;
  };
  for (bool stored : {false, true}) {
    if (stored) {
      for (const char* id : {"a", "b", "c", "d", "e", "t", "odd"})
        ASSERT_TRUE(db_->RefreshSessionFacts(id).ok());
    }
    for (const UsageFilter& f : filters) {
      SCOPED_TRACE(::testing::Message()
                   << (stored ? "stored " : "from the rows ") << f.from << ".." << f.to << " " << f.timezone);
      std::vector<std::string> rows = walk(f, Read::kMessages);
      EXPECT_GT(rows.size(), 1u);
      for (Read read : {Read::kForTheFilter, Read::kWhole, Read::kForTheFilterSplit, Read::kWholeSplit})
        EXPECT_EQ(walk(f, read), rows) << static_cast<int>(read);
    }
  }
}

}  // namespace
}  // namespace tarnwick::db
