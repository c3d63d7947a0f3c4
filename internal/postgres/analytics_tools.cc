// The remote tools report (calls by category, agent and week of the
// session's start) and skills report (skill calls dated by their own time).
#include <fmt/format.h>

#include "internal/db/analytics/analytics_build.h"
#include "internal/postgres/analytics_frame.h"
#include "internal/postgres/reports.h"
#include "internal/postgres/timetext.h"

namespace tarnwick::postgres {

// Sessions are filtered first, then their tool calls are read by session id in chunks, and each
// call takes its agent and week from its session. The calls' own times play no part, so a session
// that runs past the end of a week counts whole in the week of its session date.
base::Result<db::ToolsAnalyticsResponse> GetAnalyticsTools(Pool& pg, const base::Context& ctx,
                                                           const db::AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(RemoteScope scope, RemoteScope::Open(ctx, pg, f, kPGSessionDate));
  TW_ASSIGN_OR_RETURN(Rows rows, QueryReport(ctx, pg,
                                             fmt::format("SELECT id, {}, agent FROM sessions WHERE {}",
                                                         TimeCol(kPGSessionDate), scope.where()),
                                             scope.args(), "querying tool sessions"));
  struct Kept {
    std::string week;
    std::string agent;
  };
  db::TextMap<Kept> kept;
  std::vector<std::string> ids;
  for (int r = 0; r < rows.size(); ++r) {
    std::string id = rows.Text(r, 0);
    std::optional<std::string> date = scope.Keep(id, rows, r, 1);
    if (!date) continue;
    // The map takes a copy of the id here; the push_back below moves the string away, so the two
    // steps cannot be swapped.
    kept.emplace(id, Kept{db::bucketDate(*date, "week"), rows.Text(r, 2)});
    ids.push_back(std::move(id));
  }
  db::ToolsBuilder tools;
  TW_RETURN_IF_ERROR(ForEachChunk(ids, [&](std::span<const std::string> chunk) -> base::Status {
    PGArgs args;
    // This fills args as well as returning the placeholder list, so it has to run before args is
    // passed to the query.
    std::string in = InPlaceholders(chunk, args);
    TW_ASSIGN_OR_RETURN(
        Rows calls,
        QueryReport(ctx, pg,
                    fmt::format("SELECT session_id, category FROM tool_calls WHERE session_id IN {}", in),
                    args, "querying tool_calls"));
    for (int r = 0; r < calls.size(); ++r) {
      auto it = kept.find(calls.Text(r, 0));
      if (it != kept.end()) tools.Add(it->second.agent, it->second.week, calls.Text(r, 1));
    }
    return base::Status::OK();
  }));
  return tools.Finish();
}

base::Result<db::SkillsAnalyticsResponse> GetAnalyticsSkills(Pool& pg, const base::Context& ctx,
                                                             const db::AnalyticsFilter& f) {
  timeutil::Zone zone = f.location();
  PGArgs args;
  // The session date range is left out because a skill call is dated by its own time: an old
  // session may hold a call inside the range. The bounds on the call time are added below.
  std::string where = BuildAnalyticsWhere("", args, /*with_dates=*/false, f);
  auto [lower, upper] = f.utcRange();
  const std::string lo = args.Add(lower), hi = args.Add(upper);
  // A call whose message is missing or has no timestamp falls back to the session's start, then to
  // its creation time. The LEFT JOIN keeps such calls in the result.
  constexpr std::string_view kCallTime = "COALESCE(m.timestamp, sessions.started_at, sessions.created_at)";
  constexpr std::string_view kSkill = "TRIM(COALESCE(tc.skill_name, ''))";
  // The call time is part of the grouping, so three calls of one skill in the same message come
  // back as one row with a count of 3, while calls at different times stay in separate rows and
  // can be dated one by one.
  TW_ASSIGN_OR_RETURN(
      Rows rows,
      QueryReport(
          ctx, pg,
          fmt::format("SELECT tc.session_id, {1}, sessions.agent, sessions.project, {2}, COUNT(*) "
                      "FROM tool_calls tc JOIN sessions ON sessions.id = tc.session_id "
                      "LEFT JOIN messages m ON m.session_id = tc.session_id "
                      "AND m.ordinal = tc.message_ordinal "
                      "WHERE {3} AND {1} != '' AND {0} >= {4}::timestamptz AND {0} <= {5}::timestamptz "
                      "GROUP BY tc.session_id, {1}, sessions.agent, sessions.project, {0}",
                      kCallTime, kSkill, TimeCol(kCallTime), where, lo, hi),
          args, "querying skill tool_calls"));
  std::vector<db::SkillAnalyticsRow> out;
  for (int r = 0; r < rows.size(); ++r) {
    std::string when = TimeTextOrEmpty(rows, r, 4);
    // A row whose time cannot be read as a local time is dropped only when a time filter is set;
    // otherwise the date check below decides.
    if (f.HasTimeFilter()) {
      std::optional<timeutil::CivilTime> t = db::localTime(when, zone);
      if (!t || !f.matchesTimeFilter(*t)) continue;
    }
    std::string date = db::localDate(when, zone);
    // The SQL bounds are instants, while the report's range is in local dates, so the date is
    // checked again in the filter's zone. Both ends are inclusive, and the comparison is on text.
    if (!(f.from <= date && date <= f.to)) continue;
    out.push_back({.session_id = rows.Text(r, 0),
                   .skill_name = rows.Text(r, 1),
                   .agent = rows.Text(r, 2),
                   .project = rows.Text(r, 3),
                   .date = std::move(date),
                   .last_used_at = std::move(when),
                   .count = rows.Int(r, 5)});
  }
  return db::BuildSkillsAnalytics(out);
}

}  // namespace tarnwick::postgres
