// The summary and projects reports: totals, averages and percentiles of
// messages per session, and the per-project table. One row per session.
#include "internal/db/analytics/analytics_build.h"
#include "internal/db/analytics/reports.h"
#include "internal/db/db.h"
#include "internal/db/sql/pool.h"

namespace tarnwick::db {

// The query sorts by message_count, so the builder receives the counts in ascending order; rows
// the scope drops do not disturb that. Keep the ORDER BY when changing the query.
base::Result<AnalyticsSummary> GetAnalyticsSummary(DB& handle, const base::Context& ctx,
                                                   const AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(Lease lease, handle.Reader()->Acquire(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope, AnalyticsScope::Open(lease.conn(), f, kSessionDateExpr));

  SummaryBuilder summary;
  std::vector<sql::Value> args = scope.args();
  base::Status st = ForEachRow(
      lease.conn(),
      fmt::format(
          "SELECT id, {0}, message_count, agent, project, total_output_tokens, has_total_output_tokens "
          "FROM sessions WHERE {1} ORDER BY message_count ASC",
          kSessionDateExpr, scope.where().where),
      args, {"querying analytics summary", "scanning summary row", "iterating summary rows"},
      [&](sql::Stmt& stmt) {
        // The scope decides on the id and the start date; an empty result means the session is not
        // counted, and otherwise it is the date to file the session under.
        std::optional<std::string> date = scope.Keep(stmt.TextView(0), stmt.TextView(1));
        if (!date) return base::Status::OK();
        // The flag in column 6 goes along with the token count in column 5, so that a session that
        // reported no tokens can be told from one that reported 0.
        summary.Add(std::move(*date), stmt.Int(2), stmt.TextView(3), stmt.TextView(4), stmt.Int(6) != 0,
                    stmt.Int(5));
        return base::Status::OK();
      });
  if (!st.ok()) return st;
  return summary.Finish();
}

// The query sorts by project and then by the date expression, so a project's sessions reach the
// builder one after another, oldest first. The same expression is selected and sorted by.
base::Result<ProjectsAnalyticsResponse> GetAnalyticsProjects(DB& handle, const base::Context& ctx,
                                                             const AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(Lease lease, handle.Reader()->Acquire(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope, AnalyticsScope::Open(lease.conn(), f, kSessionDateExpr));

  ProjectsBuilder projects;
  std::vector<sql::Value> args = scope.args();
  base::Status st = ForEachRow(
      lease.conn(),
      fmt::format(
          "SELECT id, project, {0}, message_count, agent FROM sessions WHERE {1} ORDER BY project, {0}",
          kSessionDateExpr, scope.where().where),
      args, {"querying analytics projects", "scanning project row", "iterating project rows"},
      [&](sql::Stmt& stmt) {
        // The date is column 2 here, since the project is selected ahead of it; in the summary
        // query it is column 1.
        std::optional<std::string> date = scope.Keep(stmt.TextView(0), stmt.TextView(2));
        if (!date) return base::Status::OK();
        projects.Add(stmt.TextView(1), std::move(*date), stmt.Int(3), stmt.TextView(4));
        return base::Status::OK();
      });
  if (!st.ok()) return st;
  return projects.Finish();
}

}  // namespace tarnwick::db
