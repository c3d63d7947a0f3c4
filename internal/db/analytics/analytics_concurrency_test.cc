// Reports in different time zones at once, as concurrent dashboard requests
// make them: each thread's answers must equal the ones a single thread gets.
// Built and run under ThreadSanitizer too (scripts/test), which also watches
// the zone database being loaded by several threads at once.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/analytics/analytics_test_fixture.h"
#include "internal/db/analytics/reports.h"
#include "internal/db/db_test_util.h"
#include "internal/db/records.h"

namespace tarnwick::db::testing {
namespace {

// Zones no other test of this binary loads first, so that their first use
// happens on the worker threads.
const std::vector<std::string> kZones = {"Australia/Lord_Howe",
                                         "Asia/Kathmandu",
                                         "America/St_Johns",
                                         "Pacific/Chatham",
                                         "Europe/Dublin",
                                         "UTC",
                                         "Local"};

std::string RunAll(DB& db, const std::string& zone) {
  AnalyticsFilter f{.from = "2024-03-01", .to = "2024-03-31", .timezone = zone, .exclude_one_shot = true};
  base::Context ctx = base::Context::Background();
  std::string out;
  auto add = [&](const auto& result) {
    if (!result.ok()) {
      out += "error: " + result.status().message() + "\n";
      return;
    }
    out += ToJson(*result) + "\n";
  };
  add(GetAnalyticsSummary(db, ctx, f));
  add(GetAnalyticsProjects(db, ctx, f));
  add(GetAnalyticsHourOfWeek(db, ctx, f));
  add(GetAnalyticsSessionShape(db, ctx, f));
  add(GetAnalyticsActivity(db, ctx, f, "week"));
  add(GetAnalyticsHeatmap(db, ctx, f, "messages"));
  add(GetAnalyticsSignals(db, ctx, f));
  add(GetAnalyticsTools(db, ctx, f));
  add(GetAnalyticsSkills(db, ctx, f));
  f.hour = 9;
  add(GetAnalyticsSummary(db, ctx, f));
  return out;
}

class AnalyticsConcurrencyTest : public DBTest {};

TEST_F(AnalyticsConcurrencyTest, ReportsInManyZonesAtOnce) {
  WriteAnalyticsFixture(*db_);
  constexpr int kThreads = 8;
  constexpr int kRounds = 3;
  std::vector<std::map<std::string, std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (size_t z = 0; z < kZones.size(); ++z) {
          const std::string& zone = kZones[(z + static_cast<size_t>(t)) % kZones.size()];
          std::string answer = RunAll(*db_, zone);
          auto [it, fresh] = got[t].emplace(zone, answer);
          if (!fresh && it->second != answer) it->second = "changed between rounds";
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();

  for (const std::string& zone : kZones) {
    SCOPED_TRACE(zone);
    std::string want = RunAll(*db_, zone);
    EXPECT_EQ(want.find("error:"), std::string::npos) << want;
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t][zone], want) << "thread " << t;
  }
  // The zones do differ: Lord Howe (UTC+11) moves s01 to 2 March.
  EXPECT_NE(RunAll(*db_, "Australia/Lord_Howe"), RunAll(*db_, "UTC"));
}

}  // namespace
}  // namespace tarnwick::db::testing
