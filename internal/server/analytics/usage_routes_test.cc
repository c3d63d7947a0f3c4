// The usage summary over a store with fixed daily entries: the folds, the
// cache figures, the previous period, and its failure.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/testutil/forwarding_store.h"
#include "internal/server/api_test_fixture.h"

namespace tarnwick::server::testing {
namespace {

// Arguments run input, output, cache creation, cache read, cost: Row("opus", 100, 10, 5, 300, 2.0)
// has 300 cache read tokens and costs 2.0. The four counts share one type, so swapped arguments
// still compile and show up only as wrong sums.
db::UsageBreakdown Row(std::string name, int64_t in, int64_t out, int64_t cc, int64_t cr, double cost) {
  return db::UsageBreakdown{.name = std::move(name),
                            .input_tokens = in,
                            .output_tokens = out,
                            .cache_creation_tokens = cc,
                            .cache_read_tokens = cr,
                            .cost = cost};
}

// Two days of usage for the range asked first; the previous period gets
// `prior_cost`, or fails with `prior_error`.
class FixedUsageStore : public testutil::ForwardingStore {
 public:
  explicit FixedUsageStore(db::Store* inner) : ForwardingStore(inner) {
    // The hooks capture `this`, so the daily and session-count reports are answered from this
    // object's fields; it must outlive the server that asks.
    SetReportHook(reports::kDailyUsage,
                  [this](const base::Context&, const db::UsageFilter& f) { return DailyUsage(f); });
    SetReportHook(reports::kUsageSessionCounts,
                  [this](const base::Context&, const db::UsageFilter&) { return SessionCounts(); });
  }

  // Tells the two periods apart by call order, not by dates: the first filter since asked_ was
  // cleared gets the fixed days, a later one the previous period. The tests therefore rely on the
  // route asking for the requested range first.
  base::Result<db::DailyUsageResult> DailyUsage(const db::UsageFilter& f) {
    std::lock_guard<std::mutex> lock(mu_);
    asked_.push_back(f);
    // The current filter is already in the list, so a size above 1 means the second call or later.
    if (asked_.size() > 1) {
      if (!prior_error_.ok()) return prior_error_;
      db::DailyUsageResult prior;
      prior.totals.total_cost = prior_cost_;
      return prior;
    }
    // Only the first call is emptied; the previous period still answers with prior_cost_.
    if (empty_) return db::DailyUsageResult{};
    db::DailyUsageResult r;
    db::DailyUsageEntry d1;
    d1.date = "2024-03-01";
    // haiku appears on both days, 0.25 + 0.5 = 0.75, and ends up behind sonnet's 1.0 although it
    // is seen earlier, so the expected order can only come from sorting after the fold.
    d1.model_breakdowns = {Row("opus", 100, 10, 5, 300, 2.0), Row("haiku", 50, 5, 0, 0, 0.25)};
    d1.project_breakdowns = std::vector{Row("zeta", 100, 10, 5, 300, 1.0), Row("alpha", 50, 5, 0, 0, 1.0)};
    d1.agent_breakdowns = std::vector{Row("claude", 150, 15, 5, 300, 2.25)};
    db::DailyUsageEntry d2;
    d2.date = "2024-03-02";
    d2.model_breakdowns = {Row("haiku", 10, 1, 0, 0, 0.5), Row("sonnet", 20, 2, 1, 40, 1.0)};
    d2.project_breakdowns = std::vector{Row("alpha", 30, 3, 1, 40, 1.5)};
    d2.agent_breakdowns = std::vector{Row("codex", 10, 1, 0, 0, 0.5), Row("claude", 20, 2, 1, 40, 1.0)};
    r.daily = {d1, d2};
    // Set by hand to match the model rows: input 100 + 50 + 10 + 20 = 180, cache reads 300 + 40 =
    // 340, cost 2.0 + 0.25 + 0.5 + 1.0 = 3.75. A changed row needs these changed too.
    r.totals.input_tokens = 180;
    r.totals.output_tokens = 18;
    r.totals.cache_creation_tokens = 6;
    r.totals.cache_read_tokens = 340;
    r.totals.total_cost = 3.75;
    r.totals.cache_savings = 1.5;
    return r;
  }
  base::Result<db::UsageSessionCounts> SessionCounts() {
    db::UsageSessionCounts c;
    c.total = 3;
    c.by_project = {{"alpha", 2}, {"zeta", 1}};
    c.by_agent = {{"claude", 2}, {"codex", 1}};
    return c;
  }

  // Held while DailyUsage records a filter and picks its answer. The tests touch the fields below
  // without it, before a request starts or after it has returned.
  std::mutex mu_;
  // Filters in call order: index 0 is the requested range, index 1 the previous period.
  std::vector<db::UsageFilter> asked_;
  double prior_cost_ = 3.0;
  base::Status prior_error_;
  bool empty_ = false;
};

class UsageSummaryTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The base SetUp has to run first, as it opens the db_ wrapped here. store_ must be set before
    // the first request, because server() builds the server once and keeps it.
    fixed_ = std::make_unique<FixedUsageStore>(db_.get());
    store_ = fixed_.get();
  }
  nlohmann::json Summary(const std::string& query) {
    // Without this a second Summary in one test would have its main range answered as a previous
    // period.
    fixed_->asked_.clear();
    Reply rep = Get("/api/v1/usage/summary?" + query);
    EXPECT_EQ(rep.status, 200) << rep.body;
    return rep.json();
  }
  std::unique_ptr<FixedUsageStore> fixed_;
};

TEST_F(UsageSummaryTest, FoldsCacheFiguresAndComparison) {
  nlohmann::json j = Summary("from=2024-03-01&to=2024-03-31");
  EXPECT_EQ(j["from"], "2024-03-01");
  EXPECT_EQ(j["to"], "2024-03-31");
  // Cost first, equal costs by name: alpha 1.0 + 1.5, zeta 1.0.
  EXPECT_EQ(j["projectTotals"], nlohmann::json::parse(R"([
    {"project":"alpha","inputTokens":80,"outputTokens":8,"cacheCreationTokens":1,"cacheReadTokens":40,"cost":2.5},
    {"project":"zeta","inputTokens":100,"outputTokens":10,"cacheCreationTokens":5,"cacheReadTokens":300,"cost":1}])"));
  EXPECT_EQ(j["modelTotals"], nlohmann::json::parse(R"([
    {"model":"opus","inputTokens":100,"outputTokens":10,"cacheCreationTokens":5,"cacheReadTokens":300,"cost":2},
    {"model":"sonnet","inputTokens":20,"outputTokens":2,"cacheCreationTokens":1,"cacheReadTokens":40,"cost":1},
    {"model":"haiku","inputTokens":60,"outputTokens":6,"cacheCreationTokens":0,"cacheReadTokens":0,"cost":0.75}])"));
  EXPECT_EQ(j["agentTotals"], nlohmann::json::parse(R"([
    {"agent":"claude","inputTokens":170,"outputTokens":17,"cacheCreationTokens":6,"cacheReadTokens":340,"cost":3.25},
    {"agent":"codex","inputTokens":10,"outputTokens":1,"cacheCreationTokens":0,"cacheReadTokens":0,"cost":0.5}])"));
  // 340 / (340 + 180); cache creation does not count.
  EXPECT_EQ(j["cacheStats"], nlohmann::json::parse(R"({"cacheReadTokens":340,"cacheCreationTokens":6,
    "uncachedInputTokens":180,"outputTokens":18,"hitRate":0.6538461538461539,"savingsVsUncached":1.5})"));
  EXPECT_EQ(j["sessionCounts"], nlohmann::json::parse(R"({"total":3,"byProject":{"alpha":2,"zeta":1},
    "byAgent":{"claude":2,"codex":1}})"));
  // (3.75 - 3) / 3.
  EXPECT_EQ(j["comparison"], nlohmann::json::parse(R"({"priorFrom":"2024-01-30","priorTo":"2024-02-29",
    "priorTotalCost":3,"deltaPct":0.25})"));
  EXPECT_EQ(j["daily"].size(), 2u);
  EXPECT_EQ(j["totals"]["totalCost"], 3.75);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The ten are the keys checked above: from, to, three totals lists, cacheStats, sessionCounts,
  // comparison, daily and totals. A new key in the answer fails here.
  EXPECT_EQ(keys.size(), 10u);
}

TEST_F(UsageSummaryTest, PreviousPeriodHasAsManyDatesAndEndsTheDayBefore) {
  // Both ends of a range count. March 2024 has 31 dates, so the previous period takes 29 days of
  // February and 2 of January, from the 30th; in 2023 February gives 28, so it starts on January
  // 29.
  const struct {
    std::string query, prior_from, prior_to;
  } cases[] = {
      {"from=2024-03-01&to=2024-03-31", "2024-01-30", "2024-02-29"},
      {"from=2024-03-15&to=2024-03-15", "2024-03-14", "2024-03-14"},
      {"from=2023-03-01&to=2023-03-31", "2023-01-29", "2023-02-28"},
      // Over the spring clock change of a zone the days are still whole.
      {"from=2024-04-01&to=2024-04-07&timezone=Europe/Berlin", "2024-03-25", "2024-03-31"},
      {"from=2025-01-01&to=2025-01-10", "2024-12-22", "2024-12-31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    nlohmann::json j = Summary(c.query);
    EXPECT_EQ(j["comparison"]["priorFrom"], c.prior_from);
    EXPECT_EQ(j["comparison"]["priorTo"], c.prior_to);
    // Guards the indexing below, and shows that one request asks the store exactly twice.
    ASSERT_EQ(fixed_->asked_.size(), 2u);
    EXPECT_EQ(fixed_->asked_[1].from, c.prior_from);
    EXPECT_EQ(fixed_->asked_[1].to, c.prior_to);
    // The comparison uses only the total cost of the previous period, so the filter does not ask
    // for breakdowns.
    EXPECT_FALSE(fixed_->asked_[1].breakdowns);
  }
}

TEST_F(UsageSummaryTest, AFreePreviousPeriodGivesZeroDelta) {
  // The ratio would be 3.75 / 0 here, which has no finite value; the route answers 0 instead.
  fixed_->prior_cost_ = 0;
  nlohmann::json j = Summary("from=2024-03-01&to=2024-03-31");
  EXPECT_EQ(j["comparison"]["priorTotalCost"], 0);
  EXPECT_EQ(j["comparison"]["deltaPct"], 0);
}

TEST_F(UsageSummaryTest, AFailingPreviousPeriodLeavesTheComparisonOut) {
  // Only the second call fails. Summary still expects status 200, so the error must not spoil the
  // figures of the requested range.
  fixed_->prior_error_ = base::Errorf("disk on fire");
  nlohmann::json j = Summary("from=2024-03-01&to=2024-03-31");
  EXPECT_FALSE(j.contains("comparison"));
  EXPECT_EQ(j["totals"]["totalCost"], 3.75);
}

TEST_F(UsageSummaryTest, NoUsageGivesEmptyListsAndAComparison) {
  fixed_->empty_ = true;
  fixed_->prior_cost_ = 0;
  nlohmann::json j = Summary("from=2024-03-01&to=2024-03-31");
  for (const char* key : {"daily", "projectTotals", "modelTotals", "agentTotals"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(j[key], nlohmann::json::array());
  }
  // With no tokens the rate would be 0 / (0 + 0), and the answer has to be a plain 0.
  EXPECT_EQ(j["cacheStats"]["hitRate"], 0);
  // A previous period that was read and cost nothing is still compared; only one that fails drops
  // the key.
  EXPECT_TRUE(j.contains("comparison"));
}

}  // namespace
}  // namespace tarnwick::server::testing
