// Asking a store for a report: the local index answers through any number
// of forwarding stores, a hook answers in place of the store it wraps (the
// nearest first), and a store that serves no reports says so. The
// PostgreSQL half is asked through the same entry by the postgres tests.
#include "internal/reports/report_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/db/db_test_util.h"
#include "internal/testutil/forwarding_store.h"

namespace tarnwick::reports {
namespace {

const base::Context kBg = base::Context::Background();

// Two sessions of project "p" in March 2024, of 3 and 5 messages.
class ReportTableTest : public db::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    const struct {
      const char* id;
      const char* started;
      int64_t messages;
    } sessions[] = {{"a", "2024-03-05T10:00:00Z", 3}, {"b", "2024-03-06T10:00:00Z", 5}};
    for (const auto& c : sessions) {
      db::Session s = MakeSession(c.id);
      s.project = "p";
      s.started_at = c.started;
      s.ended_at = std::nullopt;
      s.message_count = c.messages;
      Upsert(s);
    }
  }
  static db::AnalyticsFilter March() { return db::AnalyticsFilter{.from = "2024-03-01", .to = "2024-03-31"}; }
};

TEST_F(ReportTableTest, TheIndexAnswersThroughForwardingStores) {
  testutil::ForwardingStore once(db_.get());
  testutil::ForwardingStore twice(&once);
  const struct {
    const char* name;
    db::Store* store;
  } cases[] = {{"the index", db_.get()}, {"one wrapper", &once}, {"two wrappers", &twice}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto summary = reports::Run(kAnalyticsSummary, *c.store, kBg, March());
    ASSERT_TRUE(summary.ok()) << summary.status().message();
    EXPECT_EQ(summary->total_sessions, 2);
    EXPECT_EQ(summary->total_messages, 8);
    EXPECT_EQ(summary->active_days, 2);
    auto projects = reports::Run(kAnalyticsProjects, *c.store, kBg, March());
    ASSERT_TRUE(projects.ok()) << projects.status().message();
    ASSERT_EQ(projects->projects.size(), 1u);
    EXPECT_EQ(projects->projects[0].name, "p");
    EXPECT_EQ(projects->projects[0].sessions, 2);
    // A per-session report with its string argument.
    auto timing = reports::Run(kSessionTiming, *c.store, kBg, "b");
    ASSERT_TRUE(timing.ok()) << timing.status().message();
    ASSERT_TRUE(timing->has_value());
    EXPECT_EQ((*timing)->session_id, "b");
  }
}

TEST_F(ReportTableTest, TheNearestHookAnswersAndOtherReportsPassOn) {
  testutil::ForwardingStore inner(db_.get());
  testutil::ForwardingStore outer(&inner);
  std::vector<std::string> asked;
  inner.SetReportHook(kAnalyticsSummary, [&](const base::Context&, const db::AnalyticsFilter& f) {
    asked.push_back("inner " + f.from);
    return base::Result<db::AnalyticsSummary>(db::AnalyticsSummary{.total_sessions = 7});
  });

  auto through = reports::Run(kAnalyticsSummary, outer, kBg, March());
  ASSERT_TRUE(through.ok()) << through.status().message();
  EXPECT_EQ(through->total_sessions, 7);
  EXPECT_EQ(asked, std::vector<std::string>{"inner 2024-03-01"});

  outer.SetReportHook(kAnalyticsSummary, [&](const base::Context&, const db::AnalyticsFilter&) {
    asked.push_back("outer");
    return base::Result<db::AnalyticsSummary>(base::Status::Error("refused by the test"));
  });
  auto refused = reports::Run(kAnalyticsSummary, outer, kBg, March());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "refused by the test");
  EXPECT_EQ(reports::Run(kAnalyticsSummary, inner, kBg, March())->total_sessions, 7);
  EXPECT_EQ(asked, (std::vector<std::string>{"inner 2024-03-01", "outer", "inner 2024-03-01"}));

  // A report without a hook reaches the index past both.
  auto projects = reports::Run(kAnalyticsProjects, outer, kBg, March());
  ASSERT_TRUE(projects.ok()) << projects.status().message();
  ASSERT_EQ(projects->projects.size(), 1u);
  EXPECT_EQ(projects->projects[0].sessions, 2);
}

TEST(ReportTableBackendTest, AStoreOfNeitherKindServesNoReports) {
  testutil::ForwardingStore orphan(nullptr);
  auto usage = reports::Run(kDailyUsage, orphan, kBg, db::UsageFilter{});
  ASSERT_FALSE(usage.ok());
  EXPECT_EQ(usage.status().message(), "daily usage: the store serves no reports");
}

}  // namespace
}  // namespace tarnwick::reports
