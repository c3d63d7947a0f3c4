// The governance report: the sessions agents ran on this machine, the risky
// shell commands and sensitive files among their tool calls, the tools they
// used, how the sessions ended, and which agents and projects account for
// the findings.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/db/analytics/analytics_filter.h"
#include "internal/db/analytics/reports.h"
#include "internal/db/analytics/session_facts.h"
#include "internal/db/db.h"
#include "internal/db/risky.h"
#include "internal/db/sql/pool.h"

namespace tarnwick::db {

namespace {

// Limits the two lists of findings, each on its own, but not the counts: 60 risky commands give 50
// entries and a risky_command_count of 60.
constexpr size_t kMaxFindings = 50;

}  // namespace

// Works in two passes. The first selects the sessions and remembers the project and agent of each;
// the second reads their calls in chunks and uses that memory to attribute the findings. The
// totals and rankings are built last, from the maps both passes filled.
base::Result<GovernanceResponse> GetAnalyticsGovernance(DB& handle, const base::Context& ctx,
                                                        const GovernanceFilter& f) {
  TW_ASSIGN_OR_RETURN(Lease lease, handle.Reader()->Acquire(ctx));
  // Declared after the lease, so it is destroyed first, while the connection is still held.
  sql::ScopedContext scoped(lease.conn(), ctx);
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope, AnalyticsScope::Open(lease.conn(), f, kSessionDateExpr));
  // A copy, so the clauses added below leave the scope's own condition alone. Each added
  // placeholder goes at the end together with its argument, which keeps the two in step.
  SqlCondition where = scope.where();
  if (f.only_automated) where.where += " AND is_automated = 1";
  if (!f.termination.empty()) {
    where.where += " AND termination_status = ?";
    where.args.emplace_back(f.termination);
  }

  struct Governed {
    std::string project, agent;
  };
  std::vector<std::string> ids;
  TextMap<Governed> governed;
  std::map<std::string, int64_t> disposition;
  // `sessions` is filled by the first pass, the two finding counts by the second.
  struct Row {
    int64_t sessions = 0, risky = 0, sensitive = 0;
  };
  std::map<std::string, Row> by_agent, by_project;
  GovernanceResponse out;
  out.revealed = f.reveal;
  // Taken from the extended copy, since scope.args() would lack the termination argument. The
  // values borrow from `where`, which must stay unchanged until the query is done.
  std::vector<sql::Value> args = ArgValues(where.args);
  TW_RETURN_IF_ERROR(ForEachRow(
      lease.conn(),
      fmt::format(
          "SELECT id, {0}, project, agent, is_automated, COALESCE(NULLIF(termination_status, ''), 'unknown') "
          "FROM sessions WHERE {1}",
          kSessionDateExpr, where.where),
      args, {"querying governance sessions", "scanning governance session", "iterating governance sessions"},
      [&](sql::Stmt& stmt) {
        // The SQL window is wider than the local dates asked for, so rows outside them arrive
        // here. Returning OK skips such a row; an error would end the report.
        if (!scope.Keep(stmt.TextView(0), stmt.TextView(1))) return base::Status::OK();
        ids.push_back(stmt.Text(0));
        Governed g{stmt.Text(2), stmt.Text(3)};
        ++by_agent[g.agent].sessions;
        ++by_project[g.project].sessions;
        // An automated session counts as "automated" whatever its termination status, so each kept
        // session adds to exactly one disposition and these sum to sessions_governed.
        if (stmt.Int(4) != 0) {
          ++disposition["automated"];
          ++out.kpis.automated_sessions;
        } else {
          ++disposition[stmt.Text(5)];
        }
        // The move comes last because the counters above still read g.agent and g.project.
        governed.emplace(ids.back(), std::move(g));
        return base::Status::OK();
      }));
  out.kpis.sessions_governed = static_cast<int64_t>(ids.size());
  out.kpis.distinct_agents = static_cast<int64_t>(by_agent.size());
  // Also keeps the percentage below from dividing by zero.
  if (ids.empty()) return out;
  // Not rounded, unlike Percent(): 1 automated session of 3 gives 33.33..., not 33.3.
  out.kpis.automated_pct = static_cast<double>(out.kpis.automated_sessions) /
                           static_cast<double>(out.kpis.sessions_governed) * 100;

  std::map<std::string, int64_t> risk_counts, sensitive_counts;
  std::map<std::string, int64_t> surface_counts;
  // Each session's calls from its analytics figures: every call adds to the
  // tool surface; its risky shell commands and sensitive file accesses are
  // findings, listed in the order of the chunk's calls (session id, then
  // call id) up to kMaxFindings of each.
  std::vector<size_t> order;
  // 1200 sessions make chunks of 500, 500 and 200. Each chunk is a view into `ids`, which must not
  // grow during the loop.
  for (size_t i = 0; i < ids.size(); i += kAnalyticsChunk) {
    std::span<const std::string> chunk(ids.data() + i, std::min(kAnalyticsChunk, ids.size() - i));
    std::vector<CallFigures> calls(chunk.size());
    // Figures are stored by their position j in the chunk, so the order in which sessions are
    // delivered does not matter.
    base::Status st =
        ForEachSessionFacts(lease.conn(), chunk, FactsPart::kCalls,
                            [&](size_t j, SessionFacts& facts) { calls[j] = std::move(facts.calls); });
    if (!st.ok()) return base::Status::Wrap(st, "querying governance tool calls");
    order.resize(chunk.size());
    for (size_t j = 0; j < order.size(); ++j) order[j] = j;
    // Sorts positions rather than the ids, so calls[j] still belongs to chunk[j]: for the chunk
    // {"s3", "s1"} the order becomes {1, 0}. Only the chunk is sorted; the chunks follow the order
    // of the session query.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return chunk[a] < chunk[b]; });
    for (size_t j : order) {
      const std::string& id = chunk[j];
      // The lookup cannot miss, as the first pass entered each id in both `ids` and `governed`.
      const Governed& g = governed.find(id)->second;
      for (const auto& [category, n] : calls[j].categories) {
        // Calls without a category are added to any stored under the name "uncategorized".
        surface_counts[category.empty() ? std::string("uncategorized") : category] += n;
      }
      for (const CallFigures::Risky& r : calls[j].risky) {
        // Counted before the limit is checked, so findings left off the list still reach the
        // totals and the attribution.
        ++risk_counts[r.category];
        ++by_agent[g.agent].risky;
        ++by_project[g.project].risky;
        if (out.risky_commands.size() < kMaxFindings) {
          RiskyCommandFinding finding{id, g.project, g.agent, r.category, redactPreview(r.command, 140)};
          // The full command is returned only on request; otherwise the finding carries just the
          // redacted preview.
          if (f.reveal) finding.command = r.command;
          out.risky_commands.push_back(std::move(finding));
        }
      }
      for (const CallFigures::Sensitive& x : calls[j].sensitive) {
        ++sensitive_counts[x.kind];
        ++by_agent[g.agent].sensitive;
        ++by_project[g.project].sensitive;
        if (out.sensitive_access.size() < kMaxFindings) {
          SensitiveAccessFinding finding{id,     g.project, g.agent,
                                         x.tool, x.kind,    redactPreview(basenameOf(x.path), 80)};
          // Without `reveal` the finding shows only a preview made from basenameOf(x.path), not
          // the path itself.
          if (f.reveal) finding.path = x.path;
          out.sensitive_access.push_back(std::move(finding));
        }
      }
    }
  }

  for (const auto& [c, n] : risk_counts) out.kpis.risky_command_count += n;
  for (const auto& [k, n] : sensitive_counts) out.kpis.sensitive_access_count += n;
  out.risk_buckets = bucketsToRisk(risk_counts);
  out.sensitive_kinds = mapToCategoryCounts(sensitive_counts);
  out.tool_surface = mapToCategoryCounts(surface_counts);
  out.session_disposition = mapToCategoryCounts(disposition);
  for (const auto& [agent, r] : by_agent)
    out.agent_attribution.push_back({agent, r.sessions, r.risky, r.sensitive});
  // The map yields agents in ascending name order and a stable sort keeps it for ties: with 3
  // sessions each, "claude" stays ahead of "codex".
  std::stable_sort(
      out.agent_attribution.begin(), out.agent_attribution.end(),
      [](const AgentAttribution& a, const AgentAttribution& b) { return a.sessions > b.sessions; });
  for (const auto& [project, r] : by_project)
    out.project_summary.push_back({project, r.sessions, r.risky, r.sensitive});
  // Projects rank by findings first: 2 risky commands and 1 sensitive access make 3 and beat a
  // project with 2 findings, however many sessions that one has. Sessions break a tie, then the
  // name order of the map.
  std::stable_sort(out.project_summary.begin(), out.project_summary.end(),
                   [](const ProjectGovernanceRow& a, const ProjectGovernanceRow& b) {
                     const int64_t fa = a.risky_commands + a.sensitive_access;
                     const int64_t fb = b.risky_commands + b.sensitive_access;
                     if (fa != fb) return fa > fb;
                     return a.sessions > b.sessions;
                   });
  return out;
}

}  // namespace tarnwick::db
