// The analytics report routes: the shared filter, the seventeen reports that
// only parse it and ask the store, and the governance report with its reveal
// switch and cache.
#include "internal/server/analytics/analytics_routes.h"

#include <array>
#include <optional>
#include <string_view>

#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/db/store.h"
#include "internal/reports/report_table.h"
#include "internal/server/analytics/governance_cache.h"
#include "internal/server/http/params.h"
#include "internal/server/http/respond.h"
#include "internal/server/server.h"
#include "internal/timeutil/time.h"
#include "internal/timeutil/zone.h"

namespace tarnwick::server {

namespace {

constexpr int64_t kDefaultRangeDays = 30;

// Today's date in UTC as days since 1970-01-01.
int64_t TodayUTC() {
  int64_t sec = timeutil::Time::Now().Unix();
  return sec >= 0 ? sec / 86400 : (sec - 86399) / 86400;
}

// An optional small integer of the query: absent or empty leaves *out unset;
// a decimal integer (optional sign) in [lo, hi] sets it; anything else
// answers 400 with `error`.
bool ParseRangeParam(ResponseWriter& w, const Request& r, std::string_view name, int64_t lo, int64_t hi,
                     std::string_view error, std::optional<int64_t>* out) {
  std::string text = r.Query(name);
  if (text.empty()) return true;
  std::optional<int64_t> v = ParseDecimalInt(text);
  if (!v || *v < lo || *v > hi) {
    WriteError(w, 400, error);
    return false;
  }
  *out = v;
  return true;
}

// One of `allowed` (absent or empty gives `fallback`); anything else answers
// 400 with `error`.
template <size_t N>
bool ParseChoice(ResponseWriter& w, const Request& r, std::string_view name, std::string_view fallback,
                 const std::array<std::string_view, N>& allowed, std::string_view error, std::string* out) {
  std::string v = r.Query(name);
  if (v.empty()) v = fallback;
  for (std::string_view a : allowed) {
    if (v == a) {
      *out = std::move(v);
      return true;
    }
  }
  WriteError(w, 400, error);
  return false;
}

// Answers a report: 200 with its JSON; a context end as HandleContextError
// says; anything else logged as "<what> error: <cause>" and 500.
template <typename Report>
void AnswerReport(ResponseWriter& w, const base::Result<Report>& res, std::string_view what) {
  if (res.ok()) {
    WriteJSON(w, 200, [&](base::JsonWriter& j) { db::WriteJson(j, *res); });
    return;
  }
  if (HandleContextError(w, res.status())) return;
  base::Logf("{} error: {}", what, res.status().message());
  WriteError(w, 500, "internal server error");
}

constexpr char kAnalytics[] = "analytics";
constexpr char kAnalyticsSkills[] = "analytics skills";
constexpr char kAnalyticsSignals[] = "analytics signals";

// A report that takes the filter alone.
template <const auto& Entry, const char* What>
void FilterReport(Server& s, ResponseWriter& w, const Request& r) {
  db::AnalyticsFilter f;
  if (!parseAnalyticsFilter(w, r, &f)) return;
  AnswerReport(w, reports::Run(Entry, *s.store(), r.context(), f), What);
}

void handleAnalyticsActivity(Server& s, ResponseWriter& w, const Request& r) {
  db::AnalyticsFilter f;
  if (!parseAnalyticsFilter(w, r, &f)) return;
  std::string granularity;
  if (!ParseChoice(w, r, "granularity", "day", std::array<std::string_view, 3>{"day", "week", "month"},
                   "invalid granularity: must be day, week, or month", &granularity)) {
    return;
  }
  AnswerReport(w, reports::Run(reports::kAnalyticsActivity, *s.store(), r.context(), f, granularity),
               kAnalytics);
}

void handleAnalyticsHeatmap(Server& s, ResponseWriter& w, const Request& r) {
  db::AnalyticsFilter f;
  if (!parseAnalyticsFilter(w, r, &f)) return;
  std::string metric;
  if (!ParseChoice(w, r, "metric", "messages", std::array<std::string_view, 2>{"messages", "sessions"},
                   "invalid metric: must be messages or sessions", &metric)) {
    return;
  }
  AnswerReport(w, reports::Run(reports::kAnalyticsHeatmap, *s.store(), r.context(), f, metric), kAnalytics);
}

void handleAnalyticsTopSessions(Server& s, ResponseWriter& w, const Request& r) {
  db::AnalyticsFilter f;
  if (!parseAnalyticsFilter(w, r, &f)) return;
  std::string metric;
  if (!ParseChoice(w, r, "metric", "messages", std::array<std::string_view, 2>{"messages", "duration"},
                   "invalid metric: must be messages or duration", &metric)) {
    return;
  }
  AnswerReport(w, reports::Run(reports::kAnalyticsTopSessions, *s.store(), r.context(), f, metric),
               kAnalytics);
}

constexpr ReportRoute kRoutes[] = {
    {"/api/v1/analytics/summary", FilterReport<reports::kAnalyticsSummary, kAnalytics>},
    {"/api/v1/analytics/activity", handleAnalyticsActivity},
    {"/api/v1/analytics/heatmap", handleAnalyticsHeatmap},
    {"/api/v1/analytics/projects", FilterReport<reports::kAnalyticsProjects, kAnalytics>},
    {"/api/v1/analytics/hour-of-week", FilterReport<reports::kAnalyticsHourOfWeek, kAnalytics>},
    {"/api/v1/analytics/sessions", FilterReport<reports::kAnalyticsSessionShape, kAnalytics>},
    {"/api/v1/analytics/velocity", FilterReport<reports::kAnalyticsVelocity, kAnalytics>},
    {"/api/v1/analytics/tools", FilterReport<reports::kAnalyticsTools, kAnalytics>},
    {"/api/v1/analytics/skills", FilterReport<reports::kAnalyticsSkills, kAnalyticsSkills>},
    {"/api/v1/analytics/signals", FilterReport<reports::kAnalyticsSignals, kAnalyticsSignals>},
    {"/api/v1/analytics/top-sessions", handleAnalyticsTopSessions},
    {"/api/v1/analytics/investigation-ratio",
     FilterReport<reports::kAnalyticsInvestigationRatio, kAnalytics>},
    {"/api/v1/analytics/bash-patterns", FilterReport<reports::kAnalyticsBashPatterns, kAnalytics>},
    {"/api/v1/analytics/token-economics", FilterReport<reports::kAnalyticsTokenEconomics, kAnalytics>},
    {"/api/v1/analytics/file-hotspots", FilterReport<reports::kAnalyticsFileHotspots, kAnalytics>},
    {"/api/v1/analytics/security", FilterReport<reports::kAnalyticsSecurityGovernance, kAnalytics>},
    {"/api/v1/analytics/trust-governance", FilterReport<reports::kAnalyticsTrustGovernance, kAnalytics>},
    {"/api/v1/analytics/governance", handleAnalyticsGovernance, /*cached=*/false},
    {"/api/v1/usage/summary", handleUsageSummary},
    {"/api/v1/usage/top-sessions", handleUsageTopSessions},
};

}  // namespace

std::span<const ReportRoute> AnalyticsReportRoutes() { return kRoutes; }

std::pair<std::string, std::string> defaultDateRange(std::string from, std::string to) {
  if (to.empty()) to = timeutil::FormatDate(TodayUTC());
  if (!from.empty()) return {std::move(from), std::move(to)};
  std::optional<int64_t> end = timeutil::ParseDate(to);
  from = timeutil::FormatDate((end ? *end : TodayUTC()) - kDefaultRangeDays);
  return {std::move(from), std::move(to)};
}

// The time zone and the dates, shared by both filters: writes 400 and
// returns false on the first failing check.
static bool ParseZoneAndDates(ResponseWriter& w, const Request& r, std::string* timezone, std::string* from,
                              std::string* to) {
  std::string tz = r.Query("timezone");
  if (tz.empty()) tz = "UTC";
  if (!timeutil::Zone::Load(tz).ok()) {
    WriteError(w, 400, "invalid timezone: " + tz);
    return false;
  }
  auto [f, t] = defaultDateRange(r.Query("from"), r.Query("to"));
  if (!IsValidDate(f) || !IsValidDate(t)) {
    WriteError(w, 400, "invalid date format: use YYYY-MM-DD");
    return false;
  }
  if (f > t) {
    WriteError(w, 400, "from must not be after to");
    return false;
  }
  *timezone = std::move(tz);
  *from = std::move(f);
  *to = std::move(t);
  return true;
}

bool parseAnalyticsFilter(ResponseWriter& w, const Request& r, db::AnalyticsFilter* out) {
  db::AnalyticsFilter f;
  if (!ParseZoneAndDates(w, r, &f.timezone, &f.from, &f.to)) return false;
  if (!ParseRangeParam(w, r, "dow", 0, 6, "dow must be 0-6 (Mon=0, Sun=6)", &f.day_of_week)) return false;
  if (!ParseRangeParam(w, r, "hour", 0, 23, "hour must be 0-23", &f.hour)) return false;
  if (!ParseIntParam(w, r, "min_user_messages", &f.min_user_messages)) return false;
  f.active_since = r.Query("active_since");
  if (!f.active_since.empty() && !isValidTimestamp(f.active_since)) {
    WriteError(w, 400, "invalid active_since: use RFC3339 timestamp");
    return false;
  }
  f.exclude_one_shot = r.Query("include_one_shot") != "true";
  f.exclude_automated = r.Query("exclude_automated") == "true";
  f.machine = r.Query("machine");
  f.project = r.Query("project");
  f.agent = r.Query("agent");
  *out = std::move(f);
  return true;
}

bool parseUsageFilter(ResponseWriter& w, const Request& r, db::UsageFilter* out) {
  db::UsageFilter f;
  if (!ParseZoneAndDates(w, r, &f.timezone, &f.from, &f.to)) return false;
  f.agent = r.Query("agent");
  f.project = r.Query("project");
  f.model = r.Query("model");
  f.exclude_project = r.Query("exclude_project");
  f.exclude_agent = r.Query("exclude_agent");
  f.exclude_model = r.Query("exclude_model");
  f.breakdowns = true;
  *out = std::move(f);
  return true;
}

void handleAnalyticsGovernance(Server& s, ResponseWriter& w, const Request& r) {
  db::GovernanceFilter f;
  if (!parseAnalyticsFilter(w, r, &f)) return;
  std::string scope;
  if (!ParseChoice(w, r, "automated_scope", "all",
                   std::array<std::string_view, 3>{"all", "human", "automated"},
                   "automated_scope must be one of: human, all, automated", &scope)) {
    return;
  }
  f.exclude_automated = scope == "human";
  f.only_automated = scope == "automated";
  f.termination = r.Query("termination");
  if (r.Query("reveal") == "1") {
    // Full commands and paths stay on this machine; proxied callers are not
    // local (IsLocalhostRequest).
    if (!s.IsLocalhostRequest(r)) {
      WriteError(w, 403, "reveal is only available to loopback callers");
      return;
    }
    f.reveal = true;
  }
  db::Store* store = s.store();
  // Nothing older than a committed change is served; without a version
  // the cache keeps its entries for their time.
  (void)s.governance_cache().FollowIndex(s.options().index_version);
  auto res =
      s.governance_cache().Get(r.context(), GovernanceCacheKey(f), [store, &f](const base::Context& ctx) {
        return reports::Run(reports::kAnalyticsGovernance, *store, ctx, f);
      });
  AnswerReport(w, res, "governance analytics");
}

}  // namespace tarnwick::server
