// The remote analytics frame (see analytics_frame.h) and the summary, the
// first report built on it.
#include "internal/postgres/analytics_frame.h"

#include <fmt/format.h>

#include "internal/db/analytics/analytics_build.h"
#include "internal/db/automated.h"
#include "internal/postgres/reports.h"
#include "internal/postgres/timetext.h"

namespace tarnwick::postgres {

// Turns an analytics filter into SQL conditions with bound values, then checks returned rows
// exactly. RemoteScope::Open builds the condition text and its arguments together, since the
// placeholders in the text number the values in the order they were added. When a weekday or hour
// is set it can also run FilteredSessionIDs, which reads message times with a separate argument
// list. The summary shows the rest of the path: it puts where() and args() in its statement, runs
// QueryReport and asks Keep about each row.
std::string BuildAnalyticsWhere(std::string_view date_expr, PGArgs& args, bool with_dates,
                                const db::AnalyticsFilter& f) {
  // The names carry no table alias, so the text serves both sessions alone and sessions s; only
  // date_expr differs. These parts are unconditional, so the result is never empty and can follow
  // WHERE directly.
  std::vector<std::string> parts = {"message_count > 0", "relationship_type NOT IN ('subagent', 'fork')",
                                    "deleted_at IS NULL"};
  if (with_dates) {
    auto [lo, hi] = f.utcRange();
    parts.push_back(fmt::format("{} >= {}::timestamptz", date_expr, args.Add(lo)));
    parts.push_back(fmt::format("{} <= {}::timestamptz", date_expr, args.Add(hi)));
  }
  if (!f.machine.empty()) parts.push_back("machine = " + args.Add(f.machine));
  if (!f.project.empty()) parts.push_back("project = " + args.Add(f.project));
  if (!f.agent.empty()) {
    std::vector<std::string> holders;
    size_t start = 0;
    for (;;) {
      // The agent filter is a comma-separated list, bound piece by piece without trimming. With
      // dates set and no machine or project, "a,b" gives agent IN ($3,$4), because the two bounds
      // took $1 and $2.
      size_t comma = f.agent.find(',', start);
      holders.push_back(args.Add(std::string_view(f.agent).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    parts.push_back(holders.size() == 1 ? "agent = " + holders[0]
                                        : fmt::format("agent IN ({})", fmt::join(holders, ",")));
  }
  if (f.min_user_messages > 0) parts.push_back("user_message_count >= " + args.AddInt(f.min_user_messages));
  std::string automated =
      db::OneShotAutomatedFilter(f.exclude_one_shot, f.exclude_automated, "TRUE", "FALSE");
  if (!automated.empty()) parts.push_back(std::move(automated));
  if (!f.active_since.empty()) {
    parts.push_back(fmt::format("COALESCE(ended_at, started_at, created_at) >= {}::timestamptz",
                                args.Add(f.active_since)));
  }
  return fmt::format("{}", fmt::join(parts, " AND "));
}

std::string InPlaceholders(std::span<const std::string> ids, PGArgs& args) {
  std::string out = "(";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += args.Add(ids[i]);
  }
  out += ')';
  return out;
}

// The Z is literal text, true only because AT TIME ZONE 'UTC' has already shifted the instant.
std::string UTCSecondsText(std::string_view expr) {
  return fmt::format("TO_CHAR({} AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')", expr);
}

base::Result<Rows> QueryReport(const base::Context& ctx, Pool& pool, std::string_view sql, const PGArgs& args,
                               std::string_view query) {
  base::Result<Rows> rows = pool.Query(ctx, sql, args.args());
  if (!rows.ok()) return base::Status::Wrap(rows.status(), query);
  return rows;
}

base::Result<db::TextSet> FilteredSessionIDs(const base::Context& ctx, Pool& pool,
                                             const db::AnalyticsFilter& f) {
  timeutil::ZoneCursor zone(f.location());
  PGArgs args;
  std::string where = BuildAnalyticsWhere(kPGJoinedSessionDate, args, true, f);
  TW_ASSIGN_OR_RETURN(
      Rows rows,
      QueryReport(ctx, pool,
                  fmt::format("SELECT s.id, {} FROM sessions s JOIN messages m ON m.session_id = s.id "
                              "WHERE {} AND m.timestamp IS NOT NULL",
                              UTCSecondsText("m.timestamp"), where),
                  args, "querying filtered session IDs"));
  db::TextSet ids;
  std::string last_matched;
  for (int r = 0; r < rows.size(); ++r) {
    std::string id = rows.Text(r, 0);
    // One matching message admits a session. The rows have no set order, so last_matched only
    // saves a lookup when a session's rows are adjacent; the set decides.
    if (id == last_matched || ids.contains(id)) continue;
    timeutil::Time t = timeutil::ParseRFC3339(rows.Text(r, 1));
    if (t.IsZero()) continue;
    if (f.matchesTimeFilter(zone.Civil(t))) {
      last_matched = id;
      ids.insert(std::move(id));
    }
  }
  return ids;
}

base::Result<RemoteScope> RemoteScope::Open(const base::Context& ctx, Pool& pool,
                                            const db::AnalyticsFilter& f, std::string_view date_expr,
                                            bool use_time_filter) {
  RemoteScope scope;
  scope.from_ = f.from;
  scope.to_ = f.to;
  scope.zone_ = f.location();
  scope.where_ = BuildAnalyticsWhere(date_expr, scope.args_, true, f);
  // An unset admitted_ lets every session pass, while an empty set lets none pass, so a time
  // filter without matches keeps no rows.
  if (use_time_filter && f.HasTimeFilter()) {
    TW_ASSIGN_OR_RETURN(db::TextSet ids, FilteredSessionIDs(ctx, pool, f));
    scope.admitted_ = std::move(ids);
  }
  return scope;
}

// The SQL window is wider than the filter's days, so the local date decides. With From 2024-03-01,
// a start at 2024-02-29T23:30:00Z is kept in a zone two hours ahead of UTC, where it is already
// 01:30 on March 1, and dropped in UTC.
std::optional<std::string> RemoteScope::Keep(std::string_view id, const Rows& rows, int row, int col) const {
  std::string date = db::localDate(TimeTextOrEmpty(rows, row, col), zone_);
  if (!InWindow(date) || !Admitted(id)) return std::nullopt;
  return date;
}

base::Result<db::AnalyticsSummary> GetAnalyticsSummary(Pool& pg, const base::Context& ctx,
                                                       const db::AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(RemoteScope scope, RemoteScope::Open(ctx, pg, f, kPGSessionDate));
  TW_ASSIGN_OR_RETURN(
      Rows rows,
      QueryReport(ctx, pg,
                  fmt::format("SELECT id, {}, message_count, agent, project, total_output_tokens, "
                              "has_total_output_tokens FROM sessions WHERE {} ORDER BY message_count ASC",
                              TimeCol(kPGSessionDate), scope.where()),
                  scope.args(), "querying analytics summary"));
  db::SummaryBuilder summary;
  for (int r = 0; r < rows.size(); ++r) {
    std::string id = rows.Text(r, 0);
    std::optional<std::string> date = scope.Keep(id, rows, r, 1);
    if (!date) continue;
    // The flag in column 6 goes before the count in column 5. Rows arrive by ascending
    // message_count, and skipping some keeps that order for the builder.
    summary.Add(std::move(*date), rows.Int(r, 2), rows.Text(r, 3), rows.Text(r, 4), rows.Bool(r, 6),
                rows.Int(r, 5));
  }
  return summary.Finish();
}

}  // namespace tarnwick::postgres
