// The hour-of-week grid (messages and sessions per local weekday and hour)
// and the session shape (sessions per length, duration and autonomy bucket).
#include <array>
#include <map>

#include "internal/db/analytics/analytics_build.h"
#include "internal/db/analytics/reports.h"
#include "internal/db/analytics/session_facts.h"
#include "internal/db/db.h"
#include "internal/db/sql/pool.h"

namespace tarnwick::db {

namespace {

// A cell's index is day * kHours + hour, so the grid has 7 * 24 = 168 cells, numbered 0 to 167.
// The counting loop and the output loop must use the same formula.
constexpr int kDays = 7;
constexpr int kHours = 24;

// The parsed instant of a stored start or end, when it parses.
std::optional<timeutil::Time> Instant(const sql::Stmt& stmt, int col) {
  // NULL, empty text and a parse that yields the zero time all come back as nullopt, so the caller
  // has one test for "no usable instant".
  if (stmt.IsNull(col)) return std::nullopt;
  std::string_view text = stmt.TextView(col);
  if (text.empty()) return std::nullopt;
  timeutil::Time t = timeutil::ParseRFC3339(text);
  if (t.IsZero()) return std::nullopt;
  return t;
}

}  // namespace

// Works in two passes: the session rows give the ids whose local start date is in the window, then
// the sessions' figures give the message times. The window is tested on the session's start alone,
// so a message sent after the window's last day still counts when its session began inside it.
base::Result<HourOfWeekResponse> GetAnalyticsHourOfWeek(DB& handle, const base::Context& ctx,
                                                        const AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(Lease lease, handle.Reader()->Acquire(ctx));
  // Locals are destroyed in reverse order, so this ends while the lease still holds the
  // connection. Keep it declared after the lease.
  sql::ScopedContext scoped(lease.conn(), ctx);
  // The grid shows every weekday and hour: the weekday/hour filter is not
  // applied here.
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope,
                      AnalyticsScope::Open(lease.conn(), f, kSessionDateExpr,
                                           /*with_date=*/true, /*use_time_filter=*/false));
  std::vector<std::string> ids;
  std::vector<sql::Value> args = scope.args();
  base::Status st =
      ForEachRow(lease.conn(),
                 fmt::format("SELECT id, {0} FROM sessions WHERE {1}", kSessionDateExpr, scope.where().where),
                 args, {"querying hour-of-week", "scanning hour-of-week row", "iterating hour-of-week rows"},
                 [&](sql::Stmt& stmt) {
                   // The SQL condition can let through sessions whose local date lies outside the
                   // window, so the date is worked out again in the scope's zone and tested here.
                   if (scope.InWindow(localDate(stmt.TextView(1), scope.zone()))) ids.push_back(stmt.Text(0));
                   return base::Status::OK();
                 });
  if (!st.ok()) return st;

  // Each message of the kept sessions by its own local time, from the
  // sessions' analytics figures; a cell counts a session once.
  std::array<int64_t, kDays * kHours> messages{};
  std::array<int64_t, kDays * kHours> sessions{};
  // Holds, per cell, the running index of the session last counted there. SIZE_MAX equals no index
  // in use, so the first message to reach a cell counts its session.
  std::array<size_t, kDays * kHours> last_session;
  last_session.fill(SIZE_MAX);
  timeutil::ZoneCursor zone(scope.zone());
  for (size_t i = 0; i < ids.size(); i += kAnalyticsChunk) {
    // The last chunk may be shorter: 1100 ids in chunks of 500 are read as 500, 500 and 100.
    std::span<const std::string> chunk(ids.data() + i, std::min(kAnalyticsChunk, ids.size() - i));
    st =
        ForEachSessionFacts(lease.conn(), chunk, FactsPart::kTimes, [&](size_t j, const SessionFacts& facts) {
          for (int64_t sec : facts.message_seconds) {
            timeutil::CivilTime local = zone.Civil(timeutil::Time::FromUnix(sec));
            // Turns the weekday so that number 1 becomes day 0 and number 0 becomes day 6. Weekday
            // 3 at hour 14 gives (3 + 6) % 7 = 2, then 2 * 24 + 14 = cell 62.
            size_t cell = static_cast<size_t>(((local.weekday + 6) % 7) * kHours + local.hour);
            ++messages[cell];
            // j restarts at 0 in every chunk, so i + j identifies the session over the whole run;
            // j alone would confuse the first sessions of two chunks. One remembered index per
            // cell is enough because a session's messages are handled together.
            if (last_session[cell] != i + j) {
              last_session[cell] = i + j;
              ++sessions[cell];
            }
          }
        });
    if (!st.ok()) return base::Status::Wrap(st, "querying hour-of-week");
  }
  HourOfWeekResponse out;
  out.cells.reserve(kDays * kHours);
  // Emits empty cells too, by day and then hour, so the answer has 168 entries whatever the data.
  for (int d = 0; d < kDays; ++d) {
    for (int h = 0; h < kHours; ++h) {
      size_t cell = static_cast<size_t>(d * kHours + h);
      out.cells.push_back({d, h, messages[cell], sessions[cell]});
    }
  }
  return out;
}

// Feeds the builder in two passes: the session rows give length and duration, then the figures of
// the same sessions give autonomy. Finish must come after both.
base::Result<SessionShapeResponse> GetAnalyticsSessionShape(DB& handle, const base::Context& ctx,
                                                            const AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(Lease lease, handle.Reader()->Acquire(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope, AnalyticsScope::Open(lease.conn(), f, kSessionDateExpr));
  ShapeBuilder shape;
  std::vector<std::string> counted;
  std::vector<sql::Value> args = scope.args();
  base::Status st = ForEachRow(
      lease.conn(),
      fmt::format("SELECT {0}, started_at, ended_at, message_count, id FROM sessions WHERE {1}",
                  kSessionDateExpr, scope.where().where),
      args, {"querying session shape", "scanning session shape row", "iterating session shape rows"},
      [&](sql::Stmt& stmt) {
        if (!scope.Keep(stmt.TextView(4), stmt.TextView(0))) return base::Status::OK();
        // Remembered so that the second pass covers exactly the sessions the first one kept.
        counted.push_back(stmt.Text(4));
        // Stays empty when the start or the end is missing or does not parse; the session is still
        // added by its message count.
        std::optional<double> minutes;
        std::optional<timeutil::Time> start = Instant(stmt, 1), end = Instant(stmt, 2);
        if (start && end) {
          // Whole minutes plus the rest as a fraction of a minute.
          constexpr int64_t kMinute = 60LL * 1000000000;
          int64_t ns = end->Sub(*start);
          // Splitting first keeps the whole minutes exact in the double. For 90 seconds, 90e9 /
          // 60e9 gives 1 and the rest 30e9 / 6e10 gives 0.5, so 1.5 minutes.
          minutes = static_cast<double>(ns / kMinute) + static_cast<double>(ns % kMinute) / 6e10;
        }
        shape.AddSession(stmt.Int(3), minutes);
        return base::Status::OK();
      });
  if (!st.ok()) return st;
  for (size_t i = 0; i < counted.size(); i += kAnalyticsChunk) {
    std::span<const std::string> chunk(counted.data() + i, std::min(kAnalyticsChunk, counted.size() - i));
    st = ForEachSessionFacts(lease.conn(), chunk, FactsPart::kCore, [&](size_t, const SessionFacts& facts) {
      // A session without messages is in no autonomy bucket.
      if (facts.messages > 0) shape.AddAutonomy(facts.user_messages, facts.tool_using_assistant);
    });
    if (!st.ok()) return base::Status::Wrap(st, "querying autonomy");
  }
  return shape.Finish();
}

}  // namespace tarnwick::db
