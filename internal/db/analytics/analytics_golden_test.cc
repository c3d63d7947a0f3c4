// Each analytics report over the fixture of analytics_test_fixture.h,
// written as JSON, against a golden file worked out by hand from that table.
//
// The filters: all of March 2024 in UTC; 2024-03-02 alone in Asia/Tokyo;
// March in UTC with the hour 22 (the sessions s08 and s11 have messages
// then; s10's skill call is dated 22:00 by its session's start); March in
// America/New_York for the reports that place messages and sessions on
// local days; and March in a zone that does not load, which must answer
// exactly as UTC does.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "internal/db/analytics/analytics_test_fixture.h"
#include "internal/db/analytics/reports.h"
#include "internal/db/db_test_util.h"
#include "internal/db/records.h"

namespace tarnwick::db::testing {
namespace {

using Report = std::function<base::Result<std::string>(DB&, const AnalyticsFilter&)>;

template <typename T>
base::Result<std::string> AsJson(base::Result<T> r) {
  if (!r.ok()) return r.status();
  return ToJson(*r);
}

const std::map<std::string, Report>& Reports() {
  static const auto* reports = new std::map<std::string, Report>{
      {"summary", [](DB& db, const AnalyticsFilter& f) { return AsJson(GetAnalyticsSummary(db, Ctx(), f)); }},
      {"projects",
       [](DB& db, const AnalyticsFilter& f) { return AsJson(GetAnalyticsProjects(db, Ctx(), f)); }},
      {"hour_of_week",
       [](DB& db, const AnalyticsFilter& f) { return AsJson(GetAnalyticsHourOfWeek(db, Ctx(), f)); }},
      {"session_shape",
       [](DB& db, const AnalyticsFilter& f) { return AsJson(GetAnalyticsSessionShape(db, Ctx(), f)); }},
      {"activity_day",
       [](DB& db, const AnalyticsFilter& f) { return AsJson(GetAnalyticsActivity(db, Ctx(), f, "day")); }},
      {"activity_week",
       [](DB& db, const AnalyticsFilter& f) { return AsJson(GetAnalyticsActivity(db, Ctx(), f, "week")); }},
      {"activity_month",
       [](DB& db, const AnalyticsFilter& f) { return AsJson(GetAnalyticsActivity(db, Ctx(), f, "month")); }},
      {"heatmap_messages",
       [](DB& db, const AnalyticsFilter& f) {
         return AsJson(GetAnalyticsHeatmap(db, Ctx(), f, "messages"));
       }},
      {"heatmap_sessions",
       [](DB& db, const AnalyticsFilter& f) {
         return AsJson(GetAnalyticsHeatmap(db, Ctx(), f, "sessions"));
       }},
      {"heatmap_output_tokens",
       [](DB& db, const AnalyticsFilter& f) {
         return AsJson(GetAnalyticsHeatmap(db, Ctx(), f, "output_tokens"));
       }},
      {"signals", [](DB& db, const AnalyticsFilter& f) { return AsJson(GetAnalyticsSignals(db, Ctx(), f)); }},
      {"tools", [](DB& db, const AnalyticsFilter& f) { return AsJson(GetAnalyticsTools(db, Ctx(), f)); }},
      {"skills", [](DB& db, const AnalyticsFilter& f) { return AsJson(GetAnalyticsSkills(db, Ctx(), f)); }},
  };
  return *reports;
}

AnalyticsFilter March(std::string zone) {
  return AnalyticsFilter{
      .from = "2024-03-01", .to = "2024-03-31", .timezone = std::move(zone), .exclude_one_shot = true};
}

AnalyticsFilter Filter(const std::string& name) {
  if (name == "utc") return March("UTC");
  if (name == "nowhere") return March("Mars/Olympus_Mons");
  if (name == "nyc") return March("America/New_York");
  if (name == "tokyo") {
    return AnalyticsFilter{
        .from = "2024-03-02", .to = "2024-03-02", .timezone = "Asia/Tokyo", .exclude_one_shot = true};
  }
  AnalyticsFilter f = March("UTC");
  f.hour = 22;
  return f;
}

class AnalyticsGoldenTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    WriteAnalyticsFixture(*db_);
  }
};

TEST_F(AnalyticsGoldenTest, ReportsMatchTheHandWorkedFiles) {
  struct {
    std::string report;
    std::string filter;
    std::string golden;  // "" means <report>_<filter>.json
  } cases[] = {
      {"summary", "utc", ""},
      {"projects", "utc", ""},
      {"hour_of_week", "utc", ""},
      {"session_shape", "utc", ""},
      {"activity_day", "utc", ""},
      {"activity_week", "utc", ""},
      {"activity_month", "utc", ""},
      {"heatmap_messages", "utc", ""},
      {"heatmap_sessions", "utc", ""},
      {"heatmap_output_tokens", "utc", ""},
      {"signals", "utc", ""},
      {"tools", "utc", ""},
      {"skills", "utc", ""},
      {"summary", "tokyo", ""},
      {"projects", "tokyo", ""},
      {"hour_of_week", "tokyo", ""},
      {"session_shape", "tokyo", ""},
      {"activity_day", "tokyo", ""},
      {"heatmap_messages", "tokyo", ""},
      {"signals", "tokyo", ""},
      {"tools", "tokyo", ""},
      {"skills", "tokyo", ""},
      {"summary", "hour", ""},
      {"projects", "hour", ""},
      // The grid shows every hour: the hour filter leaves it as it is.
      {"hour_of_week", "hour", "hour_of_week_utc.json"},
      {"session_shape", "hour", ""},
      {"activity_day", "hour", ""},
      {"heatmap_messages", "hour", ""},
      {"signals", "hour", ""},
      {"tools", "hour", ""},
      {"skills", "hour", ""},
      {"hour_of_week", "nyc", ""},
      {"activity_day", "nyc", ""},
  };
  for (const auto& c : cases) {
    std::string golden = c.golden.empty() ? c.report + "_" + c.filter + ".json" : c.golden;
    SCOPED_TRACE(c.report + " / " + c.filter + " vs " + golden);
    base::Result<std::string> got = Reports().at(c.report)(*db_, Filter(c.filter));
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(Canonical(*got), Canonical(ReadGolden(golden)));
  }
}

TEST_F(AnalyticsGoldenTest, AZoneThatDoesNotLoadAnswersAsUTC) {
  for (const auto& [name, report] : Reports()) {
    SCOPED_TRACE(name);
    base::Result<std::string> got = report(*db_, Filter("nowhere"));
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(Canonical(*got), Canonical(ReadGolden(name + "_utc.json")));
  }
}

}  // namespace
}  // namespace tarnwick::db::testing
