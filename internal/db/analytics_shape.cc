// The hour-of-week grid (messages and sessions per local weekday and hour)
// and the session shape (sessions per length, duration and autonomy bucket).
#include <array>
#include <map>

#include "internal/db/analytics_build.h"
#include "internal/db/db.h"

namespace tarnwick::db {

namespace {

constexpr int kDays = 7;
constexpr int kHours = 24;

// The parsed instant of a stored start or end, when it parses.
std::optional<timeutil::Time> Instant(const sql::Stmt& stmt, int col) {
  // Null, empty and unparsable text all end as nullopt, so callers have a single "no instant" case
  // to handle. A zero time is taken as the sign of a failed parse.
  if (stmt.IsNull(col)) return std::nullopt;
  std::string_view text = stmt.TextView(col);
  if (text.empty()) return std::nullopt;
  timeutil::Time t = timeutil::ParseRFC3339(text);
  if (t.IsZero()) return std::nullopt;
  return t;
}

// Adds one pair per session: its non-system user messages and its assistant messages with tool
// use. GROUP BY returns no row for a session without messages, so such a session adds nothing to
// the autonomy buckets.
base::Status queryAutonomyChunk(sql::Conn& conn, std::span<const std::string> ids, ShapeBuilder* shape) {
  std::vector<sql::Value> args;
  std::string in = inPlaceholders(ids, &args);
  return ForEachRow(
      conn,
      fmt::format("SELECT session_id, SUM(CASE WHEN role = 'user' AND is_system = 0 THEN 1 ELSE 0 END), "
                  "SUM(CASE WHEN role = 'assistant' AND has_tool_use = 1 THEN 1 ELSE 0 END) "
                  "FROM messages WHERE session_id IN {} GROUP BY session_id",
                  in),
      args, {"querying autonomy", "scanning autonomy row", ""}, [&](sql::Stmt& stmt) {
        shape->AddAutonomy(stmt.Int(1), stmt.Int(2));
        return base::Status::OK();
      });
}

}  // namespace

base::Result<HourOfWeekResponse> DB::GetAnalyticsHourOfWeek(const base::Context& ctx,
                                                            const AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireReader(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  // The grid shows every weekday and hour: the weekday/hour filter is not
  // applied here.
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope,
                      AnalyticsScope::Open(lease.conn(), f, kJoinedSessionDateExpr,
                                           /*with_date=*/true, /*use_time_filter=*/false));
  // Both arrays are flat, with the cell at day * 24 + hour. The writing and the reading loop below
  // must use the same formula.
  std::array<int64_t, kDays * kHours> messages{};
  // A set of ids per cell makes the session count distinct: ten messages of one session within the
  // same hour add 10 to messages but 1 to sessions. A session active in several cells counts once
  // in each.
  std::array<TextSet, kDays * kHours> sessions;
  timeutil::ZoneCursor zone(scope.zone());
  // Rows of one session usually arrive together; its date check is kept.
  std::string last_id;
  bool last_kept = false;
  std::vector<sql::Value> args = scope.args();
  base::Status st = ForEachRow(
      lease.conn(),
      fmt::format("SELECT s.id, {0}, m.timestamp FROM sessions s JOIN messages m ON m.session_id = s.id "
                  "WHERE {1} AND m.timestamp != ''",
                  kJoinedSessionDateExpr, scope.where().where),
      args, {"querying hour-of-week", "scanning hour-of-week row", "iterating hour-of-week rows"},
      [&](sql::Stmt& stmt) {
        std::string_view id = stmt.TextView(0);
        // The date check runs again only when the id changes. Should rows of two sessions
        // interleave, the result stays the same and only the saving is lost.
        if (id != last_id) {
          last_id = std::string(id);
          last_kept = scope.InWindow(localDate(stmt.TextView(1), scope.zone()));
        }
        if (!last_kept) return base::Status::OK();
        timeutil::Time t = timeutil::ParseRFC3339(stmt.TextView(2));
        // A message whose timestamp does not parse has no cell, so it counts neither as a message
        // nor towards its session.
        if (t.IsZero()) return base::Status::OK();
        timeutil::CivilTime local = zone.Civil(t);
        // The shift turns weekday 1 into row 0 and weekday 0 into row 6. Weekday 3 at hour 14
        // gives row 2 and cell 2 * 24 + 14 = 62.
        size_t cell = static_cast<size_t>(((local.weekday + 6) % 7) * kHours + local.hour);
        ++messages[cell];
        sessions[cell].insert(last_id);
        return base::Status::OK();
      });
  if (!st.ok()) return st;
  HourOfWeekResponse out;
  out.cells.reserve(kDays * kHours);
  // Walks the full grid, so the answer has 168 cells in day and hour order, including those with
  // zero counts.
  for (int d = 0; d < kDays; ++d) {
    for (int h = 0; h < kHours; ++h) {
      size_t cell = static_cast<size_t>(d * kHours + h);
      out.cells.push_back({d, h, messages[cell], static_cast<int64_t>(sessions[cell].size())});
    }
  }
  return out;
}

base::Result<SessionShapeResponse> DB::GetAnalyticsSessionShape(const base::Context& ctx,
                                                                const AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireReader(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope, AnalyticsScope::Open(lease.conn(), f, kSessionDateExpr));
  ShapeBuilder shape;
  // The ids that passed the filter. The second pass reads messages for just these, so both passes
  // describe the same sessions.
  std::vector<std::string> counted;
  std::vector<sql::Value> args = scope.args();
  base::Status st = ForEachRow(
      lease.conn(),
      fmt::format("SELECT {0}, started_at, ended_at, message_count, id FROM sessions WHERE {1}",
                  kSessionDateExpr, scope.where().where),
      args, {"querying session shape", "scanning session shape row", "iterating session shape rows"},
      [&](sql::Stmt& stmt) {
        if (!scope.Keep(stmt.TextView(4), stmt.TextView(0))) return base::Status::OK();
        counted.push_back(stmt.Text(4));
        // Stays empty unless both ends parse. The session is still added with its message count,
        // and the builder is told that the duration is unknown.
        std::optional<double> minutes;
        std::optional<timeutil::Time> start = Instant(stmt, 1), end = Instant(stmt, 2);
        if (start && end) {
          // Whole minutes plus the rest as a fraction of a minute.
          constexpr int64_t kMinute = 60LL * 1000000000;
          int64_t ns = end->Sub(*start);
          // 90 seconds are 90e9 ns: the quotient gives 1, the remainder 30e9 / 6e10 gives 0.5,
          // together 1.5 minutes.
          minutes = static_cast<double>(ns / kMinute) + static_cast<double>(ns % kMinute) / 6e10;
        }
        shape.AddSession(stmt.Int(3), minutes);
        return base::Status::OK();
      });
  if (!st.ok()) return st;
  // Autonomy is read after the session query has finished, in chunks that bound the number of
  // placeholders per statement. Finish must wait until the last chunk has been added.
  for (size_t i = 0; i < counted.size(); i += kAnalyticsChunk) {
    std::span<const std::string> chunk(counted.data() + i, std::min(kAnalyticsChunk, counted.size() - i));
    TW_RETURN_IF_ERROR(queryAutonomyChunk(lease.conn(), chunk, &shape));
  }
  return shape.Finish();
}

}  // namespace tarnwick::db
