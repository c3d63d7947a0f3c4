// The summary and projects reports: totals, averages and percentiles of
// messages per session, and the per-project table. One row per session.
#include <algorithm>
#include <map>
#include <set>

#include "internal/db/analytics_filter.h"
#include "internal/db/db.h"

namespace tarnwick::db {

base::Result<AnalyticsSummary> DB::GetAnalyticsSummary(const base::Context& ctx, const AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireReader(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope, AnalyticsScope::Open(lease.conn(), f, kSessionDateExpr));

  AnalyticsSummary out;
  std::set<std::string> days;
  std::map<std::string, int64_t> project_messages;
  std::vector<int64_t> counts;
  std::vector<sql::Value> args = scope.args();
  base::Status st = ForEachRow(
      lease.conn(),
      fmt::format(
          "SELECT id, {0}, message_count, agent, project, total_output_tokens, has_total_output_tokens "
          "FROM sessions WHERE {1} ORDER BY message_count ASC",
          kSessionDateExpr, scope.where().where),
      args, {"querying analytics summary", "scanning summary row", "iterating summary rows"},
      [&](sql::Stmt& stmt) {
        // This test comes before the first counter, so a rejected row touches no figure; returning
        // OK for it lets the scan go on.
        std::optional<std::string> date = scope.Keep(stmt.TextView(0), stmt.TextView(1));
        if (!date) return base::Status::OK();
        int64_t messages = stmt.Int(2);
        ++out.total_sessions;
        out.total_messages += messages;
        days.insert(std::move(*date));
        // The entry is created even when messages is 0, so a project with only empty sessions
        // still counts as active.
        project_messages[stmt.Text(4)] += messages;
        counts.push_back(messages);
        if (stmt.Int(6) != 0) {
          out.total_output_tokens += stmt.Int(5);
          ++out.token_reporting_sessions;
        }
        AgentSummary& agent = out.agents[stmt.Text(3)];
        ++agent.sessions;
        agent.messages += messages;
        return base::Status::OK();
      });
  if (!st.ok()) return st;
  // With no sessions the average would divide by zero and n - 1 below would wrap around, so the
  // zeroed result leaves here.
  if (out.total_sessions == 0) return out;

  out.active_projects = static_cast<int64_t>(project_messages.size());
  out.active_days = static_cast<int64_t>(days.size());
  out.avg_messages =
      RoundTo1(static_cast<double>(out.total_messages) / static_cast<double>(out.total_sessions));
  std::sort(counts.begin(), counts.end());
  size_t n = counts.size();
  out.median_messages = MedianOfSorted(counts);
  // The index is 0.9 * n rounded down: 20 sessions give index 18, the 19th smallest count, and a
  // single session gives index 0.
  out.p90_messages = counts[std::min(static_cast<size_t>(0.9 * static_cast<double>(n)), n - 1)];
  // The map runs in name order, so the first of equal totals is the smallest.
  int64_t best = -1;
  for (const auto& [name, messages] : project_messages) {
    // Starting from -1 lets a project win even if its total is 0.
    if (messages > best) {
      best = messages;
      out.most_active_project = name;
    }
  }
  if (out.total_messages > 0) {
    std::vector<int64_t> totals;
    for (const auto& [name, messages] : project_messages) totals.push_back(messages);
    std::sort(totals.begin(), totals.end(), std::greater<>());
    int64_t top = 0;
    // Share of the three largest projects: totals 50, 30, 10 and 10 give 90 / 100 = 0.9. With
    // three projects or fewer it is 1.
    for (size_t i = 0; i < std::min<size_t>(3, totals.size()); ++i) top += totals[i];
    out.concentration = RoundTo3(static_cast<double>(top) / static_cast<double>(out.total_messages));
  }
  return out;
}

base::Result<ProjectsAnalyticsResponse> DB::GetAnalyticsProjects(const base::Context& ctx,
                                                                 const AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireReader(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope, AnalyticsScope::Open(lease.conn(), f, kSessionDateExpr));

  struct Accumulator {
    ProjectAnalytics row;
    std::vector<int64_t> counts;
    std::set<std::string> days;
  };
  std::vector<Accumulator> projects;  // in order of first appearance
  // Maps a name to a position in projects, not a pointer, since the vector may reallocate as it
  // grows.
  TextMap<size_t> index;
  std::vector<sql::Value> args = scope.args();
  base::Status st = ForEachRow(
      lease.conn(),
      fmt::format(
          "SELECT id, project, {0}, message_count, agent FROM sessions WHERE {1} ORDER BY project, {0}",
          kSessionDateExpr, scope.where().where),
      args, {"querying analytics projects", "scanning project row", "iterating project rows"},
      [&](sql::Stmt& stmt) {
        std::optional<std::string> date = scope.Keep(stmt.TextView(0), stmt.TextView(2));
        if (!date) return base::Status::OK();
        std::string_view name = stmt.TextView(1);
        auto it = index.find(name);
        if (it == index.end()) {
          // The size is read before emplace_back, so it is the position of the element about to be
          // added.
          it = index.emplace(std::string(name), projects.size()).first;
          projects.emplace_back();
          projects.back().row.name = std::string(name);
        }
        Accumulator& acc = projects[it->second];
        int64_t messages = stmt.Int(3);
        ++acc.row.sessions;
        acc.row.messages += messages;
        acc.counts.push_back(messages);
        ++acc.row.agents[stmt.Text(4)];
        // Dates are compared as text. An empty first_session means none is set yet and needs its
        // own test; an empty last_session already sorts before any date.
        if (acc.row.first_session.empty() || *date < acc.row.first_session) acc.row.first_session = *date;
        if (*date > acc.row.last_session) acc.row.last_session = *date;
        // The move empties date, so it must stay after the comparisons above.
        acc.days.insert(std::move(*date));
        return base::Status::OK();
      });
  if (!st.ok()) return st;

  ProjectsAnalyticsResponse out;
  out.projects.reserve(projects.size());
  for (Accumulator& acc : projects) {
    // Rows arrive by project and date, not by count, so the median needs this sort.
    std::sort(acc.counts.begin(), acc.counts.end());
    // An accumulator exists only once a row was kept for it, so sessions is at least 1.
    acc.row.avg_messages =
        RoundTo1(static_cast<double>(acc.row.messages) / static_cast<double>(acc.row.sessions));
    acc.row.median_messages = MedianOfSorted(acc.counts);
    if (!acc.days.empty()) {
      // Messages per day with activity, idle days left out: 30 messages over 4 distinct days give
      // 7.5.
      acc.row.daily_trend =
          RoundTo1(static_cast<double>(acc.row.messages) / static_cast<double>(acc.days.size()));
    }
    out.projects.push_back(std::move(acc.row));
  }
  // Equal totals keep the name order the rows arrived in.
  std::stable_sort(
      out.projects.begin(), out.projects.end(),
      [](const ProjectAnalytics& a, const ProjectAnalytics& b) { return a.messages > b.messages; });
  return out;
}

}  // namespace tarnwick::db
