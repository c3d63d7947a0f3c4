// The analytics and usage routes over a store that records what it was
// asked: the filters' defaults, checks and their order, each route's extra
// parameter, the governance route's scope and reveal rules.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/server/analytics/governance_cache.h"
#include "internal/server/api_test_fixture.h"
#include "internal/server/sessions/session_routes.h"
#include "internal/testutil/forwarding_store.h"

namespace tarnwick::server::testing {
namespace {

// "YYYY-MM-DD" of today in UTC, less `back` days, from the C++ calendar.
std::string UTCDate(int back = 0) {
  using namespace std::chrono;
  year_month_day d{floor<days>(system_clock::now()) - days(back)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return buf;
}

// Records the filter and extra parameter of the last report asked for and
// answers with empty records.
class RecordingStore : public testutil::ForwardingStore {
 public:
  explicit RecordingStore(db::Store* inner) : ForwardingStore(inner) {
    SetReportHook(
        reports::kAnalyticsSummary,
        [this](const base::Context&, const db::AnalyticsFilter& f) -> base::Result<db::AnalyticsSummary> {
          Record(f, "");
          return db::AnalyticsSummary{};
        });
    SetReportHook(reports::kAnalyticsActivity,
                  [this](const base::Context&, const db::AnalyticsFilter& f,
                         std::string_view granularity) -> base::Result<db::ActivityResponse> {
                    Record(f, granularity);
                    return db::ActivityResponse{};
                  });
    SetReportHook(reports::kAnalyticsHeatmap,
                  [this](const base::Context&, const db::AnalyticsFilter& f,
                         std::string_view metric) -> base::Result<db::HeatmapResponse> {
                    Record(f, metric);
                    return db::HeatmapResponse{};
                  });
    SetReportHook(reports::kAnalyticsTopSessions,
                  [this](const base::Context&, const db::AnalyticsFilter& f,
                         std::string_view metric) -> base::Result<db::TopSessionsResponse> {
                    Record(f, metric);
                    return db::TopSessionsResponse{};
                  });
    SetReportHook(
        reports::kAnalyticsGovernance,
        [this](const base::Context&, const db::GovernanceFilter& f) -> base::Result<db::GovernanceResponse> {
          std::lock_guard<std::mutex> lock(mu_);
          ++calls_;
          governance_ = f;
          return db::GovernanceResponse{};
        });
    SetReportHook(
        reports::kDailyUsage,
        [this](const base::Context&, const db::UsageFilter& f) -> base::Result<db::DailyUsageResult> {
          std::lock_guard<std::mutex> lock(mu_);
          ++calls_;
          usage_.push_back(f);
          return db::DailyUsageResult{};
        });
    SetReportHook(
        reports::kUsageSessionCounts,
        [this](const base::Context&, const db::UsageFilter& f) -> base::Result<db::UsageSessionCounts> {
          std::lock_guard<std::mutex> lock(mu_);
          ++calls_;
          usage_.push_back(f);
          return db::UsageSessionCounts{};
        });
    SetReportHook(reports::kTopSessionsByCost,
                  [this](const base::Context&, const db::UsageFilter& f,
                         int64_t limit) -> base::Result<std::vector<db::TopSessionEntry>> {
                    std::lock_guard<std::mutex> lock(mu_);
                    ++calls_;
                    usage_.push_back(f);
                    limit_ = limit;
                    return std::vector<db::TopSessionEntry>{};
                  });
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_ = 0;
    filter_.reset();
    governance_.reset();
    usage_.clear();
    param_.clear();
    limit_ = 0;
  }

  int calls_ = 0;
  std::optional<db::AnalyticsFilter> filter_;
  std::optional<db::GovernanceFilter> governance_;
  std::vector<db::UsageFilter> usage_;
  std::string param_;
  int64_t limit_ = 0;

 private:
  void Record(const db::AnalyticsFilter& f, std::string_view param) {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_;
    filter_ = f;
    param_ = std::string(param);
  }
  std::mutex mu_;
};

class AnalyticsRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    recorder_ = std::make_unique<RecordingStore>(db_.get());
    store_ = recorder_.get();
  }
  // The "error" of a 400 reply, or "" after a 200.
  std::string ErrorOf(const std::string& target) {
    recorder_->Reset();
    Reply rep = Get(target);
    if (rep.status == 200) return "";
    EXPECT_EQ(rep.status, 400) << target << ": " << rep.body;
    EXPECT_EQ(recorder_->calls_, 0) << target << ": the store was asked before the checks passed";
    return rep.json().value("error", "");
  }
  std::unique_ptr<RecordingStore> recorder_;
};

TEST_F(AnalyticsRoutesTest, FilterDefaultsAndValues) {
  struct Want {
    std::string from, to, timezone = "UTC";
    std::optional<int64_t> dow = {}, hour = {};
    int64_t min_user_messages = 0;
    bool exclude_one_shot = true, exclude_automated = false;
    std::string active_since = {}, machine = {}, project = {}, agent = {};
  };
  const std::string today = UTCDate(), month_ago = UTCDate(30);
  const struct {
    std::string query;
    Want want;
  } cases[] = {
      {"", {.from = month_ago, .to = today}},
      {"to=2024-03-31", {.from = "2024-03-01", .to = "2024-03-31"}},
      {"to=2024-03-01", {.from = "2024-01-31", .to = "2024-03-01"}},  // calendar days, across a leap February
      {"from=2024-01-01", {.from = "2024-01-01", .to = today}},
      {"from=2024-05-05&to=2024-05-05", {.from = "2024-05-05", .to = "2024-05-05"}},
      {"from=1999-01-01&to=2024-12-31", {.from = "1999-01-01", .to = "2024-12-31"}},
      {"from=2300-01-01&to=2300-12-31", {.from = "2300-01-01", .to = "2300-12-31"}},
      {"to=2024-01-15", {.from = "2023-12-16", .to = "2024-01-15"}},
      {"timezone=", {.from = month_ago, .to = today}},
      // The zone does not move the default dates.
      {"timezone=Pacific/Kiritimati", {.from = month_ago, .to = today, .timezone = "Pacific/Kiritimati"}},
      {"timezone=America/Los_Angeles", {.from = month_ago, .to = today, .timezone = "America/Los_Angeles"}},
      {"timezone=Local", {.from = month_ago, .to = today, .timezone = "Local"}},
      {"dow=%2B3", {.from = month_ago, .to = today, .dow = 3}},
      {"dow=0&hour=0", {.from = month_ago, .to = today, .dow = 0, .hour = 0}},
      {"dow=6&hour=23", {.from = month_ago, .to = today, .dow = 6, .hour = 23}},
      {"dow=&hour=", {.from = month_ago, .to = today}},
      {"dow=1&dow=9", {.from = month_ago, .to = today, .dow = 1}},
      {"min_user_messages=-2", {.from = month_ago, .to = today, .min_user_messages = -2}},
      {"min_user_messages=5", {.from = month_ago, .to = today, .min_user_messages = 5}},
      {"active_since=2024-05-01T10:00:00Z",
       {.from = month_ago, .to = today, .active_since = "2024-05-01T10:00:00Z"}},
      {"active_since=2024-05-01T10:00:00.123%2B02:00",
       {.from = month_ago, .to = today, .active_since = "2024-05-01T10:00:00.123+02:00"}},
      {"include_one_shot=true", {.from = month_ago, .to = today, .exclude_one_shot = false}},
      {"include_one_shot=TRUE", {.from = month_ago, .to = today}},
      {"include_one_shot=1", {.from = month_ago, .to = today}},
      {"exclude_automated=true", {.from = month_ago, .to = today, .exclude_automated = true}},
      {"exclude_automated=True", {.from = month_ago, .to = today}},
      {"machine=laptop&project=my%20app&agent=claude,codex",
       {.from = month_ago, .to = today, .machine = "laptop", .project = "my app", .agent = "claude,codex"}},
      {"project=&project=second", {.from = month_ago, .to = today}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_EQ(ErrorOf("/api/v1/analytics/summary?" + c.query), "");
    ASSERT_TRUE(recorder_->filter_.has_value());
    const db::AnalyticsFilter& f = *recorder_->filter_;
    EXPECT_EQ(f.from, c.want.from);
    EXPECT_EQ(f.to, c.want.to);
    EXPECT_EQ(f.timezone, c.want.timezone);
    EXPECT_EQ(f.day_of_week, c.want.dow);
    EXPECT_EQ(f.hour, c.want.hour);
    EXPECT_EQ(f.min_user_messages, c.want.min_user_messages);
    EXPECT_EQ(f.exclude_one_shot, c.want.exclude_one_shot);
    EXPECT_EQ(f.exclude_automated, c.want.exclude_automated);
    EXPECT_EQ(f.active_since, c.want.active_since);
    EXPECT_EQ(f.machine, c.want.machine);
    EXPECT_EQ(f.project, c.want.project);
    EXPECT_EQ(f.agent, c.want.agent);
  }
}

TEST_F(AnalyticsRoutesTest, FilterRejectionsInCheckOrder) {
  const std::string kDate = "invalid date format: use YYYY-MM-DD";
  const struct {
    std::string query, error;
  } cases[] = {
      {"timezone=Mars/Base", "invalid timezone: Mars/Base"},
      {"timezone=utc", "invalid timezone: utc"},
      {"from=2024-02-30&to=2024-03-01", kDate},
      {"from=2024-2-5&to=2024-03-01", kDate},
      {"to=2024-13-01", kDate},
      {"to=yesterday", kDate},
      {"from=20240101&to=2024-03-01", kDate},
      {"from=2024-03-10&to=2024-03-01", "from must not be after to"},
      {"from=2999-01-01", "from must not be after to"},
      {"dow=7", "dow must be 0-6 (Mon=0, Sun=6)"},
      {"dow=-1", "dow must be 0-6 (Mon=0, Sun=6)"},
      {"dow=x", "dow must be 0-6 (Mon=0, Sun=6)"},
      {"dow=9&dow=1", "dow must be 0-6 (Mon=0, Sun=6)"},
      {"hour=24", "hour must be 0-23"},
      {"hour=1.5", "hour must be 0-23"},
      {"min_user_messages=abc", "invalid min_user_messages parameter"},
      {"min_user_messages=1e3", "invalid min_user_messages parameter"},
      {"active_since=2024-05-01", "invalid active_since: use RFC3339 timestamp"},
      {"active_since=2024-05-01 10:00:00Z", "invalid active_since: use RFC3339 timestamp"},
      // The first failing check wins.
      {"timezone=Mars/Base&from=bad&dow=9", "invalid timezone: Mars/Base"},
      {"from=bad&dow=9&hour=99", kDate},
      {"from=2024-03-10&to=2024-03-01&dow=9", "from must not be after to"},
      {"dow=9&hour=99", "dow must be 0-6 (Mon=0, Sun=6)"},
      {"hour=99&min_user_messages=x", "hour must be 0-23"},
      {"min_user_messages=x&active_since=bad", "invalid min_user_messages parameter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ErrorOf("/api/v1/analytics/summary?" + c.query), c.error);
  }
}

TEST_F(AnalyticsRoutesTest, ExtraParametersOfActivityHeatmapAndTopSessions) {
  const std::string kGranularity = "invalid granularity: must be day, week, or month";
  const std::string kHeatmap = "invalid metric: must be messages or sessions";
  const std::string kTop = "invalid metric: must be messages or duration";
  const struct {
    std::string target, error, passed;
  } cases[] = {
      {"/api/v1/analytics/activity", "", "day"},
      {"/api/v1/analytics/activity?granularity=", "", "day"},
      {"/api/v1/analytics/activity?granularity=week", "", "week"},
      {"/api/v1/analytics/activity?granularity=month", "", "month"},
      {"/api/v1/analytics/activity?granularity=year", kGranularity, ""},
      {"/api/v1/analytics/activity?granularity=Day", kGranularity, ""},
      {"/api/v1/analytics/heatmap", "", "messages"},
      {"/api/v1/analytics/heatmap?metric=sessions", "", "sessions"},
      {"/api/v1/analytics/heatmap?metric=output_tokens", kHeatmap, ""},
      {"/api/v1/analytics/heatmap?metric=duration", kHeatmap, ""},
      {"/api/v1/analytics/top-sessions", "", "messages"},
      {"/api/v1/analytics/top-sessions?metric=duration", "", "duration"},
      {"/api/v1/analytics/top-sessions?metric=output_tokens", kTop, ""},
      {"/api/v1/analytics/top-sessions?metric=sessions", kTop, ""},
      // The filter is checked first.
      {"/api/v1/analytics/activity?from=bad&granularity=year", "invalid date format: use YYYY-MM-DD", ""},
      {"/api/v1/analytics/heatmap?metric=output_tokens&hour=25", "hour must be 0-23", ""},
      {"/api/v1/analytics/top-sessions?timezone=Nowhere&metric=x", "invalid timezone: Nowhere", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(ErrorOf(c.target), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(recorder_->param_, c.passed);
    }
  }
}

TEST_F(AnalyticsRoutesTest, GovernanceScopeTerminationAndReveal) {
  const std::string kScope = "automated_scope must be one of: human, all, automated";
  const struct {
    std::string query, error;
    bool exclude_automated = false, only_automated = false, reveal = false;
    std::string termination = {};
  } cases[] = {
      {"", ""},
      {"exclude_automated=true", ""},  // the scope decides on this route
      {"automated_scope=all&exclude_automated=true", ""},
      {"automated_scope=human", "", true},
      {"automated_scope=automated", "", false, true},
      {"automated_scope=Human", kScope},
      {"automated_scope=bots", kScope},
      {"from=bad&automated_scope=bots", "invalid date format: use YYYY-MM-DD"},
      {"termination=clean", "", false, false, false, "clean"},
      {"reveal=1", "", false, false, true},
      {"reveal=true", ""},
      {"reveal=0", ""},
      {"reveal=2&reveal=1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    server().governance_cache().Clear();
    ASSERT_EQ(ErrorOf("/api/v1/analytics/governance?" + c.query), c.error);
    if (!c.error.empty()) continue;
    ASSERT_TRUE(recorder_->governance_.has_value());
    const db::GovernanceFilter& f = *recorder_->governance_;
    EXPECT_EQ(f.exclude_automated, c.exclude_automated);
    EXPECT_EQ(f.only_automated, c.only_automated);
    EXPECT_EQ(f.reveal, c.reveal);
    EXPECT_EQ(f.termination, c.termination);
  }
}

TEST_F(AnalyticsRoutesTest, GovernanceAnswersRepeatsFromTheCacheUntilTheIndexChanges) {
  const std::string target = "/api/v1/analytics/governance?from=2024-01-01&to=2024-01-31";
  ASSERT_EQ(Get(target).status, 200);
  ASSERT_EQ(Get(target).status, 200);
  EXPECT_EQ(recorder_->calls_, 1);
  // Revealed and redacted reports are kept apart.
  ASSERT_EQ(Get(target + "&reveal=1").status, 200);
  EXPECT_EQ(recorder_->calls_, 2);
  ClearIndexCaches(server());
  ASSERT_EQ(Get(target).status, 200);
  EXPECT_EQ(recorder_->calls_, 3);
}

// A request to `target` from `remote`, with `headers`.
Reply Send(Server& s, const std::string& target, const std::string& remote, Headers headers) {
  headers.Set("Host", "127.0.0.1:3815");
  auto req = Request::New("GET", target, std::move(headers), "", remote);
  EXPECT_TRUE(req.ok());
  ResponseRecorder rec;
  s.Handler()(rec, *req);
  return Reply{rec.status(), rec.body(), rec.Header("Content-Type")};
}

TEST_F(AnalyticsRoutesTest, RevealIsRefusedToRemoteCallersInTokenMode) {
  opts_.remote_access = true;
  opts_.auth_token = "secret-token-0123456789";
  Headers auth;
  auth.Set("Authorization", "Bearer secret-token-0123456789");
  Reply remote = Send(server(), "/api/v1/analytics/governance?reveal=1", "192.168.1.20:5000", auth);
  EXPECT_EQ(remote.status, 403);
  EXPECT_EQ(remote.json().value("error", ""), "reveal is only available to loopback callers");
  EXPECT_EQ(recorder_->calls_, 0);
  // Without reveal the remote caller gets the redacted report.
  Reply redacted = Send(server(), "/api/v1/analytics/governance", "192.168.1.20:5000", auth);
  EXPECT_EQ(redacted.status, 200);
  ASSERT_TRUE(recorder_->governance_.has_value());
  EXPECT_FALSE(recorder_->governance_->reveal);
  // A loopback caller with the token may reveal.
  Reply local = Send(server(), "/api/v1/analytics/governance?reveal=1", "127.0.0.1:5000", auth);
  EXPECT_EQ(local.status, 200);
  EXPECT_TRUE(recorder_->governance_->reveal);
}

TEST_F(AnalyticsRoutesTest, RevealIsRefusedToProxiedCallers) {
  opts_.proxy_mode = "caddy";
  opts_.public_url = "https://tarnwick.example";
  opts_.public_origins = {"https://tarnwick.example"};
  opts_.remote_access = true;
  opts_.auth_token = "secret-token-0123456789";
  Headers h;
  h.Set("Authorization", "Bearer secret-token-0123456789");
  h.Set("X-Forwarded-For", "203.0.113.7");
  Reply proxied = Send(server(), "/api/v1/analytics/governance?reveal=1", "127.0.0.1:5000", h);
  EXPECT_EQ(proxied.status, 403);
  EXPECT_EQ(proxied.json().value("error", ""), "reveal is only available to loopback callers");
  EXPECT_EQ(recorder_->calls_, 0);
}

TEST_F(AnalyticsRoutesTest, UsageFilterLimitAndBreakdowns) {
  const std::string today = UTCDate(), month_ago = UTCDate(30);
  const struct {
    std::string target, error;
    int64_t limit = 0;
  } cases[] = {
      {"/api/v1/usage/top-sessions", "", 20},
      {"/api/v1/usage/top-sessions?limit=", "", 20},
      {"/api/v1/usage/top-sessions?limit=0", "", 20},
      {"/api/v1/usage/top-sessions?limit=-5", "", 20},
      {"/api/v1/usage/top-sessions?limit=1", "", 1},
      {"/api/v1/usage/top-sessions?limit=100", "", 100},
      {"/api/v1/usage/top-sessions?limit=101", "", 100},
      {"/api/v1/usage/top-sessions?limit=1000", "", 100},
      {"/api/v1/usage/top-sessions?limit=abc", "invalid limit parameter"},
      {"/api/v1/usage/top-sessions?timezone=Mars/Base&limit=abc", "invalid timezone: Mars/Base"},
      {"/api/v1/usage/top-sessions?from=2024-03-02&to=2024-03-01&limit=abc", "from must not be after to"},
      {"/api/v1/usage/summary?to=2024-02-30", "invalid date format: use YYYY-MM-DD"},
      {"/api/v1/usage/summary?timezone=Nowhere/City", "invalid timezone: Nowhere/City"},
      // No weekday, hour or size filters here: they are not even read.
      {"/api/v1/usage/top-sessions?dow=99&hour=x&min_user_messages=y", "", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(ErrorOf(c.target), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(recorder_->limit_, c.limit);
      ASSERT_EQ(recorder_->usage_.size(), 1u);
      EXPECT_EQ(recorder_->usage_[0].from, month_ago);
      EXPECT_EQ(recorder_->usage_[0].to, today);
      EXPECT_EQ(recorder_->usage_[0].timezone, "UTC");
      EXPECT_FALSE(recorder_->usage_[0].breakdowns);
    }
  }

  ASSERT_EQ(ErrorOf("/api/v1/usage/summary?from=2024-03-01&to=2024-03-31&timezone=Europe/Paris&agent=claude&"
                    "project=a,b&model=opus&exclude_project=c&exclude_agent=codex&exclude_model=haiku"),
            "");
  // Daily (with breakdowns), session counts, then the previous period.
  ASSERT_EQ(recorder_->usage_.size(), 3u);
  const bool breakdowns[] = {true, false, false};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const db::UsageFilter& f = recorder_->usage_[i];
    EXPECT_EQ(f.breakdowns, breakdowns[i]);
    EXPECT_EQ(f.timezone, "Europe/Paris");
    EXPECT_EQ(f.agent, "claude");
    EXPECT_EQ(f.project, "a,b");
    EXPECT_EQ(f.model, "opus");
    EXPECT_EQ(f.exclude_project, "c");
    EXPECT_EQ(f.exclude_agent, "codex");
    EXPECT_EQ(f.exclude_model, "haiku");
  }
  EXPECT_EQ(recorder_->usage_[1].from, "2024-03-01");
  EXPECT_EQ(recorder_->usage_[2].from, "2024-01-30");
  EXPECT_EQ(recorder_->usage_[2].to, "2024-02-29");
}

}  // namespace
}  // namespace tarnwick::server::testing
