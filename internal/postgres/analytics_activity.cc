// The remote activity series (sessions, messages by role and thinking flag,
// tool calls per day, week or month) and the calendar heatmap.
#include <fmt/format.h>

#include <map>

#include "internal/db/analytics/analytics_build.h"
#include "internal/postgres/analytics_frame.h"
#include "internal/postgres/reports.h"

namespace tarnwick::postgres {

namespace {

// Builds two reports keyed by the local date on which a session started. Both open a RemoteScope,
// run one statement over the sessions and pass rows through Keep before counting them. The
// activity series folds per-session message groups into one entry per period, then adds tool calls
// in a second, chunked pass that finds each session's period in a map filled by the first. The
// heatmap needs one row per session and hands its per-date sums to BuildHeatmap.
base::Status mergeActivityToolCalls(const base::Context& ctx, Pool& pool, std::span<const std::string> ids,
                                    const db::TextMap<std::string>& period_of,
                                    std::map<std::string, db::ActivityEntry>* entries) {
  PGArgs args;
  std::string in = InPlaceholders(ids, args);
  TW_ASSIGN_OR_RETURN(
      Rows rows, QueryReport(ctx, pool,
                             fmt::format("SELECT session_id, COUNT(*) FROM tool_calls WHERE session_id IN {} "
                                         "GROUP BY session_id",
                                         in),
                             args, "querying activity tool_calls"));
  for (int r = 0; r < rows.size(); ++r) {
    auto it = period_of.find(rows.Text(r, 0));
    if (it != period_of.end()) (*entries)[it->second].tool_calls += rows.Int(r, 1);
  }
  return base::Status::OK();
}

}  // namespace

// Messages and tool calls count in the period in which their session started, whatever their own
// time: a session begun on Monday and continued on Tuesday adds everything to Monday's daily
// entry.
base::Result<db::ActivityResponse> GetAnalyticsActivity(Pool& pg, const base::Context& ctx,
                                                        const db::AnalyticsFilter& f,
                                                        std::string_view granularity) {
  std::string gran = granularity.empty() ? "day" : std::string(granularity);
  TW_ASSIGN_OR_RETURN(RemoteScope scope, RemoteScope::Open(ctx, pg, f, kPGJoinedSessionDate));
  // A session without messages gives one group with a NULL role.
  TW_ASSIGN_OR_RETURN(
      Rows rows, QueryReport(ctx, pg,
                             fmt::format("SELECT {0}, s.agent, s.id, m.role, m.has_thinking, COUNT(*) "
                                         "FROM sessions s LEFT JOIN messages m ON m.session_id = s.id "
                                         "WHERE {1} GROUP BY s.id, {2}, s.agent, m.role, m.has_thinking",
                                         TimeCol(kPGJoinedSessionDate), scope.where(), kPGJoinedSessionDate),
                             scope.args(), "querying analytics activity"));
  std::map<std::string, db::ActivityEntry> entries;
  // Holds the admitted sessions only. It tells the loop which sessions are already counted and
  // gives the tool call pass its periods.
  db::TextMap<std::string> period_of;
  std::vector<std::string> counted;
  for (int r = 0; r < rows.size(); ++r) {
    std::string id = rows.Text(r, 2);
    auto known = period_of.find(id);
    std::string period;
    // A session gives one row per role and thinking flag, so only its first row may raise the
    // session count. With rows of 3 user, 4 assistant and 2 thinking assistant messages, sessions
    // grows by 1 and messages by 9.
    if (known != period_of.end()) {
      period = known->second;
    } else {
      std::optional<std::string> date = scope.Keep(id, rows, r, 0);
      if (!date) continue;
      period = db::bucketDate(*date, gran);
      db::ActivityEntry& e = entries[period];
      e.date = period;
      ++e.sessions;
      counted.push_back(id);
      period_of.emplace(std::move(id), period);
    }
    // COUNT(*) is 1 for the joined row without a message, so going on would add a message that
    // does not exist. The session itself is already counted.
    if (rows.IsNull(r, 3)) continue;
    db::ActivityEntry& e = entries[period];
    const int64_t n = rows.Int(r, 5);
    const std::string role = rows.Text(r, 3);
    e.messages += n;
    e.by_agent[rows.Text(r, 1)] += n;
    if (role == "user") e.user_messages += n;
    if (role == "assistant") e.assistant_messages += n;
    if (rows.Bool(r, 4)) e.thinking_messages += n;
  }
  TW_RETURN_IF_ERROR(ForEachChunk(counted, [&](std::span<const std::string> chunk) {
    return mergeActivityToolCalls(ctx, pg, chunk, period_of, &entries);
  }));
  db::ActivityResponse out;
  out.granularity = std::move(gran);
  out.series.reserve(entries.size());
  // The map is ordered by period text, so the series is too; a period without a kept session has
  // no entry.
  for (auto& [period, entry] : entries) out.series.push_back(std::move(entry));
  return out;
}

base::Result<db::HeatmapResponse> GetAnalyticsHeatmap(Pool& pg, const base::Context& ctx,
                                                      const db::AnalyticsFilter& f, std::string_view metric) {
  TW_ASSIGN_OR_RETURN(RemoteScope scope, RemoteScope::Open(ctx, pg, f, kPGSessionDate));
  TW_ASSIGN_OR_RETURN(
      Rows rows,
      QueryReport(ctx, pg,
                  fmt::format("SELECT id, {}, message_count, total_output_tokens, has_total_output_tokens "
                              "FROM sessions WHERE {}",
                              TimeCol(kPGSessionDate), scope.where()),
                  scope.args(), "querying analytics heatmap"));
  db::DateValues messages, sessions, output_tokens;
  for (int r = 0; r < rows.size(); ++r) {
    std::optional<std::string> date = scope.Keep(rows.Text(r, 0), rows, r, 1);
    if (!date) continue;
    messages[*date] += rows.Int(r, 2);
    sessions[*date] += 1;
    // A date on which no kept session has the flag gets no key here, which differs from a sum of
    // zero.
    if (rows.Bool(r, 4)) output_tokens[*date] += rows.Int(r, 3);
  }
  return db::BuildHeatmap(metric, f.from, f.to, messages, sessions, output_tokens);
}

}  // namespace tarnwick::postgres
