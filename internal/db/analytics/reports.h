// The reports of the local index: each a function over the handle's reader
// pool. A report leases one reader connection for its whole run (installing
// `ctx` on it, so that an ended context interrupts its statements) and, where
// it says so, reads the handle's price caches (pricing.h) and its report
// caches (ReportCaches in db_impl.h). They write nothing.
//
// Callers outside the package reach them through the report table
// (internal/reports/report_table.h), which also names each one's PostgreSQL
// twin; the tests of this package call them directly.
//
// Every function is thread-safe: any number of reports may run at once on
// one handle, up to the reader pool's size at a time (the rest wait for a
// connection, honouring `ctx`). Failures wrap their cause behind a
// lower-case context.
#ifndef TARNWICK_INTERNAL_DB_ANALYTICS_REPORTS_H_
#define TARNWICK_INTERNAL_DB_ANALYTICS_REPORTS_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/db/analytics_types.h"

namespace tarnwick::db {

class DB;

// ---- Analytics (analytics_*.cc) ----
base::Result<AnalyticsSummary> GetAnalyticsSummary(DB& handle, const base::Context& ctx,
                                                   const AnalyticsFilter& f);
// `granularity` "" is "day".
base::Result<ActivityResponse> GetAnalyticsActivity(DB& handle, const base::Context& ctx,
                                                    const AnalyticsFilter& f, std::string_view granularity);
// `metric` "" is "messages".
base::Result<HeatmapResponse> GetAnalyticsHeatmap(DB& handle, const base::Context& ctx,
                                                  const AnalyticsFilter& f, std::string_view metric);
base::Result<HourOfWeekResponse> GetAnalyticsHourOfWeek(DB& handle, const base::Context& ctx,
                                                        const AnalyticsFilter& f);
base::Result<ProjectsAnalyticsResponse> GetAnalyticsProjects(DB& handle, const base::Context& ctx,
                                                             const AnalyticsFilter& f);
base::Result<SessionShapeResponse> GetAnalyticsSessionShape(DB& handle, const base::Context& ctx,
                                                            const AnalyticsFilter& f);
base::Result<ToolsAnalyticsResponse> GetAnalyticsTools(DB& handle, const base::Context& ctx,
                                                       const AnalyticsFilter& f);
base::Result<SkillsAnalyticsResponse> GetAnalyticsSkills(DB& handle, const base::Context& ctx,
                                                         const AnalyticsFilter& f);
base::Result<SignalsAnalyticsResponse> GetAnalyticsSignals(DB& handle, const base::Context& ctx,
                                                           const AnalyticsFilter& f);
base::Result<VelocityResponse> GetAnalyticsVelocity(DB& handle, const base::Context& ctx,
                                                    const AnalyticsFilter& f);
// `metric` "duration" or "output_tokens"; anything else is "messages".
base::Result<TopSessionsResponse> GetAnalyticsTopSessions(DB& handle, const base::Context& ctx,
                                                          const AnalyticsFilter& f, std::string_view metric);
base::Result<InvestigationRatioResponse> GetAnalyticsInvestigationRatio(DB& handle, const base::Context& ctx,
                                                                        const AnalyticsFilter& f);
base::Result<BashPatternsResponse> GetAnalyticsBashPatterns(DB& handle, const base::Context& ctx,
                                                            const AnalyticsFilter& f);
// Reads a fresh price map.
base::Result<TokenEconomicsResponse> GetAnalyticsTokenEconomics(DB& handle, const base::Context& ctx,
                                                                const AnalyticsFilter& f);
base::Result<FileHotspotsResponse> GetAnalyticsFileHotspots(DB& handle, const base::Context& ctx,
                                                            const AnalyticsFilter& f);
base::Result<GovernanceResponse> GetAnalyticsGovernance(DB& handle, const base::Context& ctx,
                                                        const GovernanceFilter& f);
base::Result<SecurityGovernanceResponse> GetAnalyticsSecurityGovernance(DB& handle, const base::Context& ctx,
                                                                        const AnalyticsFilter& f);
base::Result<TrustGovernanceResponse> GetAnalyticsTrustGovernance(DB& handle, const base::Context& ctx,
                                                                  const AnalyticsFilter& f);

// ---- Usage of a range (usage_range.cc) ----
// Each reads a fresh price map, and the usage walk of the filter's rows from
// the report caches when a report at the same index version asked for the
// same rows (a page's range reports share one walk); the connection is
// leased only for a walk not kept.
base::Result<DailyUsageResult> GetDailyUsage(DB& handle, const base::Context& ctx, const UsageFilter& f);
// `limit` outside 1..100 is clamped (below 1: 20).
base::Result<std::vector<TopSessionEntry>> GetTopSessionsByCost(DB& handle, const base::Context& ctx,
                                                                const UsageFilter& f, int64_t limit);
base::Result<UsageSessionCounts> GetUsageSessionCounts(DB& handle, const base::Context& ctx,
                                                       const UsageFilter& f);

// ---- One session (usage_session.cc, session_activity.cc, session_timing.cc) ----
// Reads the cached price memo.
base::Result<std::optional<SessionUsage>> GetSessionUsage(DB& handle, const base::Context& ctx,
                                                          std::string_view session_id);
base::Result<std::optional<SessionActivityResponse>> GetSessionActivity(DB& handle, const base::Context& ctx,
                                                                        std::string_view session_id);
base::Result<std::optional<SessionTiming>> GetSessionTiming(DB& handle, const base::Context& ctx,
                                                            std::string_view session_id);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_ANALYTICS_REPORTS_H_
