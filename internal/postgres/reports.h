// The reports the shared PostgreSQL schema serves: the twins of the local
// index's reports (db/analytics/reports.h), each a function over the
// store's pool, answering with the same records and figures from the same
// builders (db/analytics/analytics_build.h) over the frame of
// analytics_frame.h. The schema holds no prices, so a session's usage
// carries tokens only. The reports it cannot serve, and what it answers for
// them, are named by the report table (internal/reports/report_table.h),
// through which callers reach these.
//
// Stateless and thread-safe: the pool is the only state they touch. A
// session in its machine's trash is unknown to every report.
#ifndef TARNWICK_INTERNAL_POSTGRES_REPORTS_H_
#define TARNWICK_INTERNAL_POSTGRES_REPORTS_H_

#include <optional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/db/analytics_types.h"
#include "internal/postgres/pool.h"

namespace tarnwick::postgres {

// ---- Analytics (analytics_*.cc) ----
base::Result<db::AnalyticsSummary> GetAnalyticsSummary(Pool& pg, const base::Context& ctx,
                                                       const db::AnalyticsFilter& f);
base::Result<db::ActivityResponse> GetAnalyticsActivity(Pool& pg, const base::Context& ctx,
                                                        const db::AnalyticsFilter& f,
                                                        std::string_view granularity);
base::Result<db::HeatmapResponse> GetAnalyticsHeatmap(Pool& pg, const base::Context& ctx,
                                                      const db::AnalyticsFilter& f, std::string_view metric);
base::Result<db::HourOfWeekResponse> GetAnalyticsHourOfWeek(Pool& pg, const base::Context& ctx,
                                                            const db::AnalyticsFilter& f);
base::Result<db::ProjectsAnalyticsResponse> GetAnalyticsProjects(Pool& pg, const base::Context& ctx,
                                                                 const db::AnalyticsFilter& f);
base::Result<db::SessionShapeResponse> GetAnalyticsSessionShape(Pool& pg, const base::Context& ctx,
                                                                const db::AnalyticsFilter& f);
base::Result<db::ToolsAnalyticsResponse> GetAnalyticsTools(Pool& pg, const base::Context& ctx,
                                                           const db::AnalyticsFilter& f);
base::Result<db::SkillsAnalyticsResponse> GetAnalyticsSkills(Pool& pg, const base::Context& ctx,
                                                             const db::AnalyticsFilter& f);
base::Result<db::SignalsAnalyticsResponse> GetAnalyticsSignals(Pool& pg, const base::Context& ctx,
                                                               const db::AnalyticsFilter& f);
base::Result<db::VelocityResponse> GetAnalyticsVelocity(Pool& pg, const base::Context& ctx,
                                                        const db::AnalyticsFilter& f);
base::Result<db::TopSessionsResponse> GetAnalyticsTopSessions(Pool& pg, const base::Context& ctx,
                                                              const db::AnalyticsFilter& f,
                                                              std::string_view metric);

// ---- One session (session_reports.cc) ----
base::Result<std::optional<db::SessionUsage>> GetSessionUsage(Pool& pg, const base::Context& ctx,
                                                              std::string_view session_id);
base::Result<std::optional<db::SessionActivityResponse>> GetSessionActivity(Pool& pg,
                                                                            const base::Context& ctx,
                                                                            std::string_view session_id);
base::Result<std::optional<db::SessionTiming>> GetSessionTiming(Pool& pg, const base::Context& ctx,
                                                                std::string_view session_id);

}  // namespace tarnwick::postgres

#endif  // TARNWICK_INTERNAL_POSTGRES_REPORTS_H_
