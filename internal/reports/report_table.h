// The report table: every report of the program, registered once.
//
// A report is a pair of functions with the same arguments and answer: the
// local index's (db/analytics/reports.h, a function over the handle's reader
// pool and caches) and its twin over the shared PostgreSQL schema
// (postgres/reports.h, a function over the store's pool). Where the shared
// schema cannot serve a report, the entry has no twin and names what the
// PostgreSQL store answers instead: the empty report, or kErrReadOnly for
// the priced usage reports (the schema holds no prices). The two halves are
// joined here, by the entry, rather than in either package, so that db never
// depends on postgres: a new report adds its function to each package and
// one entry below (and to ForEachReport).
//
// Callers (the server's routes, the MCP tools, the command line) ask a store
// for a report with Run(kEntry, store, ctx, args...), which picks the half
// that serves the store. A store that only forwards to another (the tests'
// testutil::ForwardingStore) derives from ReportHooks: it may answer chosen
// reports itself and passes the others on.
//
// The entries are constants; Run is as thread-safe as the store it is given
// (both halves are). ReportHooks: set every hook before the store is shared
// between threads; Run only reads them.
#ifndef TARNWICK_INTERNAL_REPORTS_REPORT_TABLE_H_
#define TARNWICK_INTERNAL_REPORTS_REPORT_TABLE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/db/analytics/reports.h"
#include "internal/db/analytics_types.h"
#include "internal/db/store.h"
#include "internal/postgres/reports.h"

namespace tarnwick::reports {

// One entry of the table.
template <typename Answer, typename... Args>
struct Report {
  using Result = base::Result<Answer>;
  // Names the report in errors.
  std::string_view name;
  Result (*local)(db::DB&, const base::Context&, Args...);
  // Null when the shared schema does not serve the report; then
  // `not_served` is the PostgreSQL store's answer.
  Result (*remote)(postgres::Pool&, const base::Context&, Args...);
  Result (*not_served)();
};

// The answers of the reports the shared schema does not serve.
template <typename Answer>
base::Result<Answer> AnswerEmpty() {
  return Answer{};
}
template <typename Answer>
base::Result<Answer> RefuseReadOnly() {
  return db::kErrReadOnly;
}

// ---- The table ----
using AnalyticsReport = const db::AnalyticsFilter&;

inline constexpr Report<db::AnalyticsSummary, AnalyticsReport> kAnalyticsSummary{
    "analytics summary", &db::GetAnalyticsSummary, &postgres::GetAnalyticsSummary, nullptr};
inline constexpr Report<db::ActivityResponse, AnalyticsReport, std::string_view> kAnalyticsActivity{
    "analytics activity", &db::GetAnalyticsActivity, &postgres::GetAnalyticsActivity, nullptr};
inline constexpr Report<db::HeatmapResponse, AnalyticsReport, std::string_view> kAnalyticsHeatmap{
    "analytics heatmap", &db::GetAnalyticsHeatmap, &postgres::GetAnalyticsHeatmap, nullptr};
inline constexpr Report<db::HourOfWeekResponse, AnalyticsReport> kAnalyticsHourOfWeek{
    "analytics hour of week", &db::GetAnalyticsHourOfWeek, &postgres::GetAnalyticsHourOfWeek, nullptr};
inline constexpr Report<db::ProjectsAnalyticsResponse, AnalyticsReport> kAnalyticsProjects{
    "analytics projects", &db::GetAnalyticsProjects, &postgres::GetAnalyticsProjects, nullptr};
inline constexpr Report<db::SessionShapeResponse, AnalyticsReport> kAnalyticsSessionShape{
    "analytics session shape", &db::GetAnalyticsSessionShape, &postgres::GetAnalyticsSessionShape, nullptr};
inline constexpr Report<db::ToolsAnalyticsResponse, AnalyticsReport> kAnalyticsTools{
    "analytics tools", &db::GetAnalyticsTools, &postgres::GetAnalyticsTools, nullptr};
inline constexpr Report<db::SkillsAnalyticsResponse, AnalyticsReport> kAnalyticsSkills{
    "analytics skills", &db::GetAnalyticsSkills, &postgres::GetAnalyticsSkills, nullptr};
inline constexpr Report<db::SignalsAnalyticsResponse, AnalyticsReport> kAnalyticsSignals{
    "analytics signals", &db::GetAnalyticsSignals, &postgres::GetAnalyticsSignals, nullptr};
inline constexpr Report<db::VelocityResponse, AnalyticsReport> kAnalyticsVelocity{
    "analytics velocity", &db::GetAnalyticsVelocity, &postgres::GetAnalyticsVelocity, nullptr};
inline constexpr Report<db::TopSessionsResponse, AnalyticsReport, std::string_view> kAnalyticsTopSessions{
    "analytics top sessions", &db::GetAnalyticsTopSessions, &postgres::GetAnalyticsTopSessions, nullptr};
inline constexpr Report<db::InvestigationRatioResponse, AnalyticsReport> kAnalyticsInvestigationRatio{
    "analytics investigation ratio", &db::GetAnalyticsInvestigationRatio, nullptr,
    &AnswerEmpty<db::InvestigationRatioResponse>};
inline constexpr Report<db::BashPatternsResponse, AnalyticsReport> kAnalyticsBashPatterns{
    "analytics bash patterns", &db::GetAnalyticsBashPatterns, nullptr,
    &AnswerEmpty<db::BashPatternsResponse>};
inline constexpr Report<db::TokenEconomicsResponse, AnalyticsReport> kAnalyticsTokenEconomics{
    "analytics token economics", &db::GetAnalyticsTokenEconomics, nullptr,
    &AnswerEmpty<db::TokenEconomicsResponse>};
inline constexpr Report<db::FileHotspotsResponse, AnalyticsReport> kAnalyticsFileHotspots{
    "analytics file hotspots", &db::GetAnalyticsFileHotspots, nullptr,
    &AnswerEmpty<db::FileHotspotsResponse>};
inline constexpr Report<db::GovernanceResponse, const db::GovernanceFilter&> kAnalyticsGovernance{
    "analytics governance", &db::GetAnalyticsGovernance, nullptr, &AnswerEmpty<db::GovernanceResponse>};
inline constexpr Report<db::SecurityGovernanceResponse, AnalyticsReport> kAnalyticsSecurityGovernance{
    "analytics security governance", &db::GetAnalyticsSecurityGovernance, nullptr,
    &AnswerEmpty<db::SecurityGovernanceResponse>};
inline constexpr Report<db::TrustGovernanceResponse, AnalyticsReport> kAnalyticsTrustGovernance{
    "analytics trust governance", &db::GetAnalyticsTrustGovernance, nullptr,
    &AnswerEmpty<db::TrustGovernanceResponse>};
inline constexpr Report<db::DailyUsageResult, const db::UsageFilter&> kDailyUsage{
    "daily usage", &db::GetDailyUsage, nullptr, &RefuseReadOnly<db::DailyUsageResult>};
inline constexpr Report<std::vector<db::TopSessionEntry>, const db::UsageFilter&, int64_t> kTopSessionsByCost{
    "top sessions by cost", &db::GetTopSessionsByCost, nullptr,
    &RefuseReadOnly<std::vector<db::TopSessionEntry>>};
inline constexpr Report<db::UsageSessionCounts, const db::UsageFilter&> kUsageSessionCounts{
    "usage session counts", &db::GetUsageSessionCounts, nullptr, &RefuseReadOnly<db::UsageSessionCounts>};
inline constexpr Report<std::optional<db::SessionUsage>, std::string_view> kSessionUsage{
    "session usage", &db::GetSessionUsage, &postgres::GetSessionUsage, nullptr};
inline constexpr Report<std::optional<db::SessionActivityResponse>, std::string_view> kSessionActivity{
    "session activity", &db::GetSessionActivity, &postgres::GetSessionActivity, nullptr};
inline constexpr Report<std::optional<db::SessionTiming>, std::string_view> kSessionTiming{
    "session timing", &db::GetSessionTiming, &postgres::GetSessionTiming, nullptr};

// Calls fn(entry) for every entry above, in the order above.
template <typename Fn>
void ForEachReport(Fn&& fn) {
  fn(kAnalyticsSummary);
  fn(kAnalyticsActivity);
  fn(kAnalyticsHeatmap);
  fn(kAnalyticsHourOfWeek);
  fn(kAnalyticsProjects);
  fn(kAnalyticsSessionShape);
  fn(kAnalyticsTools);
  fn(kAnalyticsSkills);
  fn(kAnalyticsSignals);
  fn(kAnalyticsVelocity);
  fn(kAnalyticsTopSessions);
  fn(kAnalyticsInvestigationRatio);
  fn(kAnalyticsBashPatterns);
  fn(kAnalyticsTokenEconomics);
  fn(kAnalyticsFileHotspots);
  fn(kAnalyticsGovernance);
  fn(kAnalyticsSecurityGovernance);
  fn(kAnalyticsTrustGovernance);
  fn(kDailyUsage);
  fn(kTopSessionsByCost);
  fn(kUsageSessionCounts);
  fn(kSessionUsage);
  fn(kSessionActivity);
  fn(kSessionTiming);
}

// ---- Asking a store ----

// Implemented by a store that forwards to another: the hooks it has set
// answer their reports in place of the store it wraps.
class ReportHooks {
 public:
  template <typename Answer, typename... Args>
  using Hook = std::function<base::Result<Answer>(const base::Context&, Args...)>;

  virtual ~ReportHooks() = default;

  // The store that answers the reports without a hook.
  virtual db::Store* ReportTarget() = 0;

  // From now on `hook` answers `report` (replacing an earlier hook).
  template <typename Answer, typename... Args>
  void SetReportHook(const Report<Answer, Args...>& report,
                     std::type_identity_t<Hook<Answer, Args...>> hook) {
    hooks_[&report] = std::make_shared<Hook<Answer, Args...>>(std::move(hook));
  }
  // The hook of `report`, or null.
  template <typename Answer, typename... Args>
  const Hook<Answer, Args...>* FindReportHook(const Report<Answer, Args...>& report) const {
    auto it = hooks_.find(&report);
    return it == hooks_.end() ? nullptr : static_cast<const Hook<Answer, Args...>*>(it->second.get());
  }

 private:
  // Keyed by the entry (each has one address in the program).
  std::map<const void*, std::shared_ptr<const void>> hooks_;
};

// What serves the reports of a store: the local index or the PostgreSQL
// store's pool; both null for a store of neither kind.
struct ReportBackend {
  db::DB* local = nullptr;
  postgres::Pool* remote = nullptr;
};
ReportBackend BackendOf(db::Store& store);

// The error of a report asked of a store that serves none.
base::Status NoReportBackend(std::string_view report);

// Runs `report` over `store`: a forwarding store's hook for it, else the
// local index's function for the index, the twin (or the answer named for
// a report it does not serve) for the PostgreSQL store.
template <typename Answer, typename... Args>
base::Result<Answer> Run(const Report<Answer, Args...>& report, db::Store& store, const base::Context& ctx,
                         std::type_identity_t<Args>... args) {
  db::Store* target = &store;
  while (auto* hooks = dynamic_cast<ReportHooks*>(target)) {
    if (const auto* hook = hooks->FindReportHook(report)) return (*hook)(ctx, args...);
    target = hooks->ReportTarget();
    if (target == nullptr) return NoReportBackend(report.name);
  }
  ReportBackend backend = BackendOf(*target);
  if (backend.local != nullptr) return report.local(*backend.local, ctx, args...);
  if (backend.remote != nullptr) {
    if (report.remote == nullptr) return report.not_served();
    return report.remote(*backend.remote, ctx, args...);
  }
  return NoReportBackend(report.name);
}

}  // namespace tarnwick::reports

#endif  // TARNWICK_INTERNAL_REPORTS_REPORT_TABLE_H_
