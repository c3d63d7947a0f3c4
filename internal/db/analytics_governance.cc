// The governance report: the sessions agents ran on this machine, the risky
// shell commands and sensitive files among their tool calls, the tools they
// used, how the sessions ended, and which agents and projects account for
// the findings.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/db/analytics_filter.h"
#include "internal/db/db.h"
#include "internal/db/risky.h"

namespace tarnwick::db {

namespace {

// Builds the governance report from two reads on one leased connection. The session scan keeps the
// sessions in scope, records the project and agent of each, and counts them by agent, project and
// disposition. The tool-call pass then takes those sessions in chunks, marks calls in SQL as
// shell, file or other, and passes shell and file inputs to the classifiers. Findings reach the
// agent and project rows through the recorded sessions, so the session scan must finish first;
// totals and rankings come last.
constexpr size_t kMaxFindings = 50;
// Matched by exact name in SQL and marked as kind 1, which sends the input to categorizeBashRisk.
constexpr std::string_view kShellTools[] = {"Bash", "run_command", "shell", "execute_command",
                                            "run_terminal_cmd"};
// Marked as kind 2, which sends the path to classifySensitivePath. A tool in neither list counts
// only towards the tool surface.
constexpr std::string_view kFileTools[] = {"Read",      "Write",        "Edit",
                                           "MultiEdit", "NotebookEdit", "create_file"};

// A member of the tool input, else a second one when the first is absent or
// null, else ''. An input that is not JSON (a free-form tool's text) has
// neither, and never fails the statement.
std::string InputMember(std::string_view first, std::string_view second) {
  // Both names are written straight into the SQL as JSON paths, not bound, so pass only fixed
  // member names.
  return fmt::format(
      "CASE WHEN json_valid(input_json) THEN COALESCE(json_extract(input_json, '$.{}'), "
      "json_extract(input_json, '$.{}'), '') ELSE '' END",
      first, second);
}

std::string ToolList(std::span<const std::string_view> tools, std::vector<sql::Value>* args) {
  // The names are appended to args here, so the order of calls must follow the order of the lists
  // in the statement.
  for (std::string_view t : tools) args->emplace_back(t);
  return fmt::format("({})", sql::Placeholders(tools.size()));
}

}  // namespace

base::Result<GovernanceResponse> DB::GetAnalyticsGovernance(const base::Context& ctx,
                                                            const GovernanceFilter& f) {
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireReader(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope, AnalyticsScope::Open(lease.conn(), f, kSessionDateExpr));
  // A copy, so the extra conditions apply only to the session query. Both go at the end, which
  // keeps the arguments in placeholder order.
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
  struct Row {
    int64_t sessions = 0, risky = 0, sensitive = 0;
  };
  std::map<std::string, Row> by_agent, by_project;
  GovernanceResponse out;
  out.revealed = f.reveal;
  std::vector<sql::Value> args = ArgValues(where.args);
  TW_RETURN_IF_ERROR(ForEachRow(
      lease.conn(),
      fmt::format(
          "SELECT id, {0}, project, agent, is_automated, COALESCE(NULLIF(termination_status, ''), 'unknown') "
          "FROM sessions WHERE {1}",
          kSessionDateExpr, where.where),
      args, {"querying governance sessions", "scanning governance session", "iterating governance sessions"},
      [&](sql::Stmt& stmt) {
        // Tested before anything is counted, so a session outside the local dates adds to no
        // figure.
        if (!scope.Keep(stmt.TextView(0), stmt.TextView(1))) return base::Status::OK();
        ids.push_back(stmt.Text(0));
        Governed g{stmt.Text(2), stmt.Text(3)};
        ++by_agent[g.agent].sessions;
        ++by_project[g.project].sessions;
        // An automated session is filed under \"automated\" whatever its termination status. Each
        // session gets exactly one disposition, so these counts add up to sessions_governed.
        if (stmt.Int(4) != 0) {
          ++disposition["automated"];
          ++out.kpis.automated_sessions;
        } else {
          ++disposition[stmt.Text(5)];
        }
        // Moved only now, since the agent and project were used as keys above.
        governed.emplace(ids.back(), std::move(g));
        return base::Status::OK();
      }));
  out.kpis.sessions_governed = static_cast<int64_t>(ids.size());
  out.kpis.distinct_agents = static_cast<int64_t>(by_agent.size());
  // Without sessions there are no calls to read, and the percentage below would divide by 0.
  if (ids.empty()) return out;
  // On a scale of 0 to 100: 3 automated sessions out of 12 give 25.
  out.kpis.automated_pct = static_cast<double>(out.kpis.automated_sessions) /
                           static_cast<double>(out.kpis.sessions_governed) * 100;

  std::map<std::string, int64_t> risk_counts, sensitive_counts;
  // Every call adds to the tool surface: counted by category without making
  // a string per call, in name order at the end.
  TextMap<int64_t> surface_counts;
  // One pass over each chunk's calls through the session index, in the
  // order the three scans (risky commands, sensitive paths, tool surface)
  // would each read them: session id, then call id. Only shell and file
  // calls have their input read.
  std::vector<sql::Value> tool_args;
  // The shell names are bound first and the file names second, matching {0} and {1} in the text
  // below. Swapping the two calls would bind the names to the wrong kinds.
  const std::string shell_tools = ToolList(kShellTools, &tool_args);
  const std::string file_tools = ToolList(kFileTools, &tool_args);
  // A call without input gets kind 0 even if its tool is listed; it still counts in the tool
  // surface.
  const std::string calls_sql_tail = fmt::format(
      "CASE WHEN input_json IS NULL THEN 0 WHEN tool_name IN {0} THEN 1 WHEN tool_name IN {1} THEN 2 ELSE 0 "
      "END AS kind, "
      "COALESCE(NULLIF(category, ''), 'uncategorized') AS category FROM tool_calls WHERE session_id IN ",
      shell_tools, file_tools);
  for (size_t i = 0; i < ids.size(); i += kAnalyticsChunk) {
    std::span<const std::string> chunk(ids.data() + i, std::min(kAnalyticsChunk, ids.size() - i));
    // Starts from the 11 tool names and then adds this chunk's ids, because the IN list of
    // sessions comes last in the statement.
    std::vector<sql::Value> chunk_args = tool_args;
    std::string in = inPlaceholders(chunk, &chunk_args);
    // The inner query works out the kind so that the outer CASE can use it by name, and JSON is
    // extracted only for kinds 1 and 2.
    const std::string sql = fmt::format(
        "SELECT session_id, tool_name, kind, category, CASE kind WHEN 1 THEN {0} WHEN 2 THEN {1} ELSE '' END "
        "FROM (SELECT session_id, tool_name, input_json, {2}{3})",
        InputMember("command", "cmd"), InputMember("file_path", "path"), calls_sql_tail, in);
    TW_RETURN_IF_ERROR(ForEachRow(
        lease.conn(), sql, chunk_args,
        {"querying governance tool calls", "scanning governance tool call", ""}, [&](sql::Stmt& stmt) {
          {
            std::string_view category = stmt.TextView(3);
            auto counted = surface_counts.find(category);
            if (counted == surface_counts.end())
              counted = surface_counts.emplace(std::string(category), 0).first;
            ++counted->second;
          }
          const int64_t kind = stmt.Int(2);
          // Comes after the surface count, so calls of other tools have been counted by the time
          // they leave here.
          if (kind == 0) return base::Status::OK();
          auto it = governed.find(stmt.TextView(0));
          if (it == governed.end()) return base::Status::OK();
          const Governed& g = it->second;
          if (kind == 1) {
            std::string_view command = stmt.TextView(4);
            std::string category = categorizeBashRisk(command);
            // An empty category means that the command matched no risk, so nothing is recorded.
            if (category.empty()) return base::Status::OK();
            ++risk_counts[category];
            ++by_agent[g.agent].risky;
            ++by_project[g.project].risky;
            // The limit of 50 applies only to the listed findings. The counts above go on, so with
            // 70 risky commands the total says 70 and the list holds the first 50 read.
            if (out.risky_commands.size() < kMaxFindings) {
              RiskyCommandFinding finding{stmt.Text(0), g.project, g.agent, category,
                                          redactPreview(command, 140)};
              // The shortened, redacted preview is always filled in; the full command is added
              // only when the filter asks for it.
              if (f.reveal) finding.command = std::string(command);
              out.risky_commands.push_back(std::move(finding));
            }
            return base::Status::OK();
          }
          std::string_view path = stmt.TextView(4);
          std::string kind_name = classifySensitivePath(path);
          if (kind_name.empty()) return base::Status::OK();
          ++sensitive_counts[kind_name];
          ++by_agent[g.agent].sensitive;
          ++by_project[g.project].sensitive;
          if (out.sensitive_access.size() < kMaxFindings) {
            // The preview is made from the file name alone, so the directories appear only through
            // the full path that reveal adds.
            SensitiveAccessFinding finding{stmt.Text(0), g.project, g.agent,
                                           stmt.Text(1), kind_name, redactPreview(basenameOf(path), 80)};
            if (f.reveal) finding.path = std::string(path);
            out.sensitive_access.push_back(std::move(finding));
          }
          return base::Status::OK();
        }));
  }

  // Summed from the category counts, not from the lists, which stop at 50.
  for (const auto& [c, n] : risk_counts) out.kpis.risky_command_count += n;
  for (const auto& [k, n] : sensitive_counts) out.kpis.sensitive_access_count += n;
  out.risk_buckets = bucketsToRisk(risk_counts);
  out.sensitive_kinds = mapToCategoryCounts(sensitive_counts);
  // Copied into an ordered map so that the categories are passed on in name order.
  out.tool_surface =
      mapToCategoryCounts(std::map<std::string, int64_t>(surface_counts.begin(), surface_counts.end()));
  out.session_disposition = mapToCategoryCounts(disposition);
  for (const auto& [agent, r] : by_agent)
    out.agent_attribution.push_back({agent, r.sessions, r.risky, r.sensitive});
  // The rows come from a map in name order, and the stable sort keeps that order among agents with
  // equal sessions.
  std::stable_sort(
      out.agent_attribution.begin(), out.agent_attribution.end(),
      [](const AgentAttribution& a, const AgentAttribution& b) { return a.sessions > b.sessions; });
  for (const auto& [project, r] : by_project)
    out.project_summary.push_back({project, r.sessions, r.risky, r.sensitive});
  std::stable_sort(out.project_summary.begin(), out.project_summary.end(),
                   [](const ProjectGovernanceRow& a, const ProjectGovernanceRow& b) {
                     // Projects rank by findings of both kinds together: 3 risky commands and 1
                     // sensitive access make 4 and go ahead of 2 and 1, however many sessions each
                     // has. Equal findings are ordered by sessions, then by name through the
                     // stable sort.
                     const int64_t fa = a.risky_commands + a.sensitive_access;
                     const int64_t fb = b.risky_commands + b.sensitive_access;
                     if (fa != fb) return fa > fb;
                     return a.sessions > b.sessions;
                   });
  return out;
}

}  // namespace tarnwick::db
