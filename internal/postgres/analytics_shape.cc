// The remote projects table, hour-of-week grid and session shape.
#include <fmt/format.h>

#include <array>

#include "internal/db/analytics/analytics_build.h"
#include "internal/postgres/analytics_frame.h"
#include "internal/postgres/reports.h"

namespace tarnwick::postgres {

namespace {

// Computes three reports from the remote sessions and their messages. The projects table and the
// session shape read one row per session, pass it through Keep and feed a builder that produces
// the result. The session shape then counts user messages and tool-using assistant messages for
// the kept sessions in chunks. The hour-of-week report reads one row per timed message instead and
// fills its own grid of days by hours.
constexpr int kDays = 7;
constexpr int kHours = 24;

// A session without rows in messages has no group and so adds nothing, while one with neither kind
// of message adds a pair of zeros.
base::Status queryAutonomyChunk(const base::Context& ctx, Pool& pool, std::span<const std::string> ids,
                                db::ShapeBuilder* shape) {
  PGArgs args;
  std::string in = InPlaceholders(ids, args);
  TW_ASSIGN_OR_RETURN(Rows rows,
                      QueryReport(ctx, pool,
                                  fmt::format("SELECT session_id, COUNT(*) FILTER (WHERE role = 'user'), "
                                              "COUNT(*) FILTER (WHERE role = 'assistant' AND has_tool_use) "
                                              "FROM messages WHERE session_id IN {} GROUP BY session_id",
                                              in),
                                  args, "querying autonomy"));
  for (int r = 0; r < rows.size(); ++r) shape->AddAutonomy(rows.Int(r, 1), rows.Int(r, 2));
  return base::Status::OK();
}

}  // namespace

base::Result<db::ProjectsAnalyticsResponse> GetAnalyticsProjects(Pool& pg, const base::Context& ctx,
                                                                 const db::AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(RemoteScope scope, RemoteScope::Open(ctx, pg, f, kPGSessionDate));
  TW_ASSIGN_OR_RETURN(Rows rows,
                      QueryReport(ctx, pg,
                                  fmt::format("SELECT id, project, {0}, message_count, agent FROM sessions "
                                              "WHERE {1} ORDER BY project, {2}",
                                              TimeCol(kPGSessionDate), scope.where(), kPGSessionDate),
                                  scope.args(), "querying analytics projects"));
  // Rows come sorted by project and then session start, and skipping rejected ones keeps that
  // order for the builder.
  db::ProjectsBuilder projects;
  for (int r = 0; r < rows.size(); ++r) {
    std::optional<std::string> date = scope.Keep(rows.Text(r, 0), rows, r, 2);
    if (!date) continue;
    projects.Add(rows.Text(r, 1), std::move(*date), rows.Int(r, 3), rows.Text(r, 4));
  }
  return projects.Finish();
}

base::Result<db::HourOfWeekResponse> GetAnalyticsHourOfWeek(Pool& pg, const base::Context& ctx,
                                                            const db::AnalyticsFilter& f) {
  // The grid is itself the days and hours: the weekday and hour filter is
  // not applied.
  TW_ASSIGN_OR_RETURN(RemoteScope scope,
                      RemoteScope::Open(ctx, pg, f, kPGJoinedSessionDate, /*use_time_filter=*/false));
  TW_ASSIGN_OR_RETURN(
      Rows rows,
      QueryReport(ctx, pg,
                  fmt::format("SELECT s.id, {}, {} FROM sessions s JOIN messages m "
                              "ON m.session_id = s.id WHERE {} AND m.timestamp IS NOT NULL",
                              TimeCol(kPGJoinedSessionDate), UTCSecondsText("m.timestamp"), scope.where()),
                  scope.args(), "querying hour-of-week"));
  std::array<int64_t, kDays * kHours> messages{};
  // Sets, because a session with ten messages in one cell counts once there; it counts again in
  // each other cell it wrote in.
  std::array<db::TextSet, kDays * kHours> sessions;
  timeutil::ZoneCursor zone(scope.zone());
  for (int r = 0; r < rows.size(); ++r) {
    // The window applies to the session's start, not the message's time, so a message written
    // after the last day still counts if its session began in time.
    if (!scope.InWindow(db::localDate(TimeTextOrEmpty(rows, r, 1), scope.zone()))) continue;
    timeutil::Time t = timeutil::ParseRFC3339(rows.Text(r, 2));
    if (t.IsZero()) continue;
    timeutil::CivilTime local = zone.Civil(t);
    // Weekday 1 becomes row 0 and weekday 0 becomes row 6; adding 6 instead of subtracting 1 keeps
    // the value from going negative. Weekday 3 at hour 14 gives (3 + 6) % 7 = 2 and cell 2 * 24 +
    // 14 = 62.
    size_t cell = static_cast<size_t>(((local.weekday + 6) % 7) * kHours + local.hour);
    ++messages[cell];
    sessions[cell].insert(rows.Text(r, 0));
  }
  db::HourOfWeekResponse out;
  out.cells.reserve(kDays * kHours);
  for (int d = 0; d < kDays; ++d) {
    for (int h = 0; h < kHours; ++h) {
      // This index has to match the one used while counting. All 168 cells are returned, empty
      // ones with zeros.
      size_t cell = static_cast<size_t>(d * kHours + h);
      out.cells.push_back({d, h, messages[cell], static_cast<int64_t>(sessions[cell].size())});
    }
  }
  return out;
}

base::Result<db::SessionShapeResponse> GetAnalyticsSessionShape(Pool& pg, const base::Context& ctx,
                                                                const db::AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(RemoteScope scope, RemoteScope::Open(ctx, pg, f, kPGSessionDate));
  TW_ASSIGN_OR_RETURN(
      Rows rows,
      QueryReport(
          ctx, pg,
          fmt::format("SELECT {}, EXTRACT(EPOCH FROM ended_at - started_at)::float8, message_count, id "
                      "FROM sessions WHERE {}",
                      TimeCol(kPGSessionDate), scope.where()),
          scope.args(), "querying session shape"));
  db::ShapeBuilder shape;
  std::vector<std::string> counted;
  for (int r = 0; r < rows.size(); ++r) {
    std::string id = rows.Text(r, 3);
    if (!scope.Keep(id, rows, r, 0)) continue;
    std::optional<double> minutes;
    // The difference is NULL when either time is missing, so a session dated by created_at has no
    // duration but still counts. The value arrives in seconds: 5400 becomes 90 minutes.
    if (!rows.IsNull(r, 1)) minutes = std::strtod(rows.Text(r, 1).c_str(), nullptr) / 60;
    shape.AddSession(rows.Int(r, 2), minutes);
    counted.push_back(std::move(id));
  }
  // No kept session means no chunk and no query, so InPlaceholders never gets an empty list.
  TW_RETURN_IF_ERROR(ForEachChunk(counted, [&](std::span<const std::string> chunk) {
    return queryAutonomyChunk(ctx, pg, chunk, &shape);
  }));
  return shape.Finish();
}

}  // namespace tarnwick::postgres
