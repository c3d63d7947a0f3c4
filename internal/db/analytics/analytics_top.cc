// The top-sessions report: the ten sessions with the most messages, the
// longest duration or the most output tokens under the analytics filter.
#include <fmt/format.h>

#include "internal/db/analytics/analytics_filter.h"
#include "internal/db/analytics/reports.h"
#include "internal/db/db.h"
#include "internal/db/sql/pool.h"
#include "internal/timeutil/time.h"

namespace tarnwick::db {

namespace {

constexpr size_t kTopSessions = 10;

// Minutes from start to end with one decimal; 0 when either does not parse.
double DurationMinutes(std::string_view started, std::string_view ended) {
  timeutil::Time a = timeutil::ParseRFC3339(started);
  timeutil::Time b = timeutil::ParseRFC3339(ended);
  if (a.IsZero() || b.IsZero()) return 0;
  const int64_t ns = b.Sub(a);
  const double minutes =
      static_cast<double>(ns / 60'000'000'000LL) + static_cast<double>(ns % 60'000'000'000LL) / 60e9;
  return RoundTo1(minutes);
}

}  // namespace

base::Result<TopSessionsResponse> GetAnalyticsTopSessions(DB& handle, const base::Context& ctx,
                                                          const AnalyticsFilter& f, std::string_view metric) {
  TopSessionsResponse out;
  out.metric = metric == "duration" || metric == "output_tokens" ? std::string(metric) : "messages";
  TW_ASSIGN_OR_RETURN(Lease lease, handle.Reader()->Acquire(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope, AnalyticsScope::Open(lease.conn(), f, kSessionDateExpr));
  std::string condition = scope.where().where;
  std::string order;
  if (out.metric == "duration") {
    condition += " AND started_at IS NOT NULL AND ended_at IS NOT NULL";
    order = "(julianday(ended_at) - julianday(started_at)) * 1440 DESC, id";
  } else if (out.metric == "output_tokens") {
    condition += " AND has_total_output_tokens = TRUE";
    order = "total_output_tokens DESC, id";
  } else {
    order = "message_count DESC, id";
  }
  // No LIMIT: the local-date and weekday/hour checks run on the rows, so the
  // walk stops once ten rows passed them.
  auto stmt = lease.conn().Prepare(
      fmt::format("SELECT id, {}, project, first_message, message_count, total_output_tokens, "
                  "COALESCE(started_at, ''), COALESCE(ended_at, '') FROM sessions WHERE {} ORDER BY {}",
                  kSessionDateExpr, condition, order));
  std::vector<sql::Value> args = scope.args();
  base::Status st = stmt.ok() ? stmt->BindAll(args) : stmt.status();
  if (!st.ok()) return base::Status::Wrap(st, "querying top sessions");
  while (out.sessions.size() < kTopSessions) {
    auto row = stmt->Step();
    if (!row.ok()) return base::Status::Wrap(row.status(), "iterating top sessions");
    if (!*row) break;
    if (!scope.Keep(stmt->TextView(0), stmt->TextView(1))) continue;
    TopSession s;
    s.id = stmt->Text(0);
    s.project = stmt->Text(2);
    s.first_message = stmt->OptText(3);
    s.message_count = stmt->Int(4);
    s.output_tokens = stmt->Int(5);
    s.duration_min = DurationMinutes(stmt->TextView(6), stmt->TextView(7));
    out.sessions.push_back(std::move(s));
  }
  return out;
}

}  // namespace tarnwick::db
