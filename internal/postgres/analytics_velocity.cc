// The remote velocity report (turn cycles, first responses and rates per
// active minute) and the top-sessions list.
#include <fmt/format.h>

#include <algorithm>

#include "internal/db/analytics/analytics_build.h"
#include "internal/postgres/analytics_frame.h"
#include "internal/postgres/reports.h"

namespace tarnwick::postgres {

namespace {

constexpr size_t kTopSessions = 10;
// Caps the rows read for a ranking that SQL has already ordered and date-checked; at most
// kTopSessions of them are returned.
constexpr int64_t kTopRowLimit = 1000;

// One chunk's messages (role, time, length; never bodies), in ordinal order.
base::Status queryVelocityMsgs(const base::Context& ctx, Pool& pool, std::span<const std::string> ids,
                               const timeutil::Zone& zone, db::TextMap<std::vector<db::VelocityMsg>>* out) {
  PGArgs args;
  std::string in = InPlaceholders(ids, args);
  // The timestamp is converted to UTC before the literal Z is appended, so the text names the
  // right instant whatever the connection's time zone: 14:00 at +02:00 is written as
  // 12:00:00.000000Z. The ordering lets the loop below append rows and still leave each session's
  // list in ordinal order.
  TW_ASSIGN_OR_RETURN(
      Rows rows,
      QueryReport(
          ctx, pool,
          fmt::format("SELECT session_id, ordinal, role, "
                      "TO_CHAR(timestamp AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"'), "
                      "content_length FROM messages WHERE session_id IN {} ORDER BY session_id, ordinal",
                      in),
          args, "querying velocity messages"));
  for (int r = 0; r < rows.size(); ++r) {
    db::VelocityMsg m;
    const std::string role = rows.Text(r, 2);
    // A role other than these two leaves both flags false, but the message is still added to the
    // list.
    m.user = role == "user";
    m.assistant = role == "assistant";
    // The zone changes no instant; it is read there as every report does.
    m.valid = !rows.IsNull(r, 3) && db::localTime(rows.Text(r, 3), zone).has_value();
    // The time is assigned only for a row marked valid, so valid must be tested before time is
    // used. A message without a readable time is kept, with its role and length.
    if (m.valid) m.time = timeutil::ParseRFC3339(rows.Text(r, 3));
    m.content_length = rows.Int(r, 4);
    (*out)[rows.Text(r, 0)].push_back(m);
  }
  return base::Status::OK();
}

}  // namespace

// Works in three passes: pick the sessions, load their messages and tool call counts in chunks
// into maps keyed by session id, then hand each session to the builder in the order the first
// query returned it. Both maps may lack an id, which means the session has no such rows.
base::Result<db::VelocityResponse> GetAnalyticsVelocity(Pool& pg, const base::Context& ctx,
                                                        const db::AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(RemoteScope scope, RemoteScope::Open(ctx, pg, f, kPGSessionDate));
  TW_ASSIGN_OR_RETURN(Rows rows, QueryReport(ctx, pg,
                                             fmt::format("SELECT id, {}, agent, message_count FROM sessions "
                                                         "WHERE {}",
                                                         TimeCol(kPGSessionDate), scope.where()),
                                             scope.args(), "querying velocity sessions"));
  struct Kept {
    std::string agent;
    int64_t message_count = 0;
  };
  // ids and kept run in parallel: entry i of each describes the same session. A row must be added
  // to both or to neither, which is why the Keep check comes before either push.
  std::vector<std::string> ids;
  std::vector<Kept> kept;
  for (int r = 0; r < rows.size(); ++r) {
    std::string id = rows.Text(r, 0);
    if (!scope.Keep(id, rows, r, 1)) continue;
    ids.push_back(std::move(id));
    kept.push_back({rows.Text(r, 2), rows.Int(r, 3)});
  }
  // With no session left there is nothing to look up, and the default response is returned without
  // running the chunked queries or the builder.
  if (ids.empty()) return db::VelocityResponse{};
  db::TextMap<std::vector<db::VelocityMsg>> messages;
  TW_RETURN_IF_ERROR(ForEachChunk(ids, [&](std::span<const std::string> chunk) {
    return queryVelocityMsgs(ctx, pg, chunk, scope.zone(), &messages);
  }));
  db::TextMap<int64_t> tool_calls;
  // Counting in SQL keeps the individual calls from being transferred. The grouping gives one row
  // per session, so the loop can assign the count instead of adding to it.
  TW_RETURN_IF_ERROR(ForEachChunk(ids, [&](std::span<const std::string> chunk) -> base::Status {
    PGArgs args;
    std::string in = InPlaceholders(chunk, args);
    TW_ASSIGN_OR_RETURN(Rows calls, QueryReport(ctx, pg,
                                                fmt::format("SELECT session_id, COUNT(*) FROM tool_calls "
                                                            "WHERE session_id IN {} GROUP BY session_id",
                                                            in),
                                                args, "querying velocity tool_calls"));
    for (int r = 0; r < calls.size(); ++r) tool_calls[calls.Text(r, 0)] = calls.Int(r, 1);
    return base::Status::OK();
  }));
  db::VelocityBuilder velocity;
  // Stands in for the list of a session without messages, so that the session still reaches the
  // builder with its agent and message count.
  static const std::vector<db::VelocityMsg> kNone;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto msgs = messages.find(ids[i]);
    auto calls = tool_calls.find(ids[i]);
    velocity.AddSession(kept[i].agent, kept[i].message_count, msgs == messages.end() ? kNone : msgs->second,
                        calls == tool_calls.end() ? 0 : calls->second);
  }
  return velocity.Finish();
}

namespace {

// Orders by duration (stable, then id) when asked, keeps ten, rounds the
// durations; the sort uses the unrounded ones.
std::vector<db::TopSession> RankTopSessions(std::vector<db::TopSession> rows, bool by_duration) {
  if (by_duration && rows.size() > 1) {
    // Equal durations are ordered by id, which makes the ranking repeatable. Comparing before
    // rounding matters: 12.34 and 12.31 minutes both show as 12.3, yet the longer session still
    // comes first.
    std::stable_sort(rows.begin(), rows.end(), [](const db::TopSession& a, const db::TopSession& b) {
      if (a.duration_min != b.duration_min) return a.duration_min > b.duration_min;
      return a.id < b.id;
    });
  }
  // The cut must follow the sort, since for the duration metric the caller passes every session it
  // kept, in message count order.
  if (rows.size() > kTopSessions) rows.resize(kTopSessions);
  for (db::TopSession& s : rows) s.duration_min = db::RoundTo1(s.duration_min);
  return rows;
}

}  // namespace

// SQL ranks by messages or output tokens, and the loop stops once enough sessions pass the scope's
// check. Duration takes another path: all matching sessions are read, and RankTopSessions sorts
// them afterwards.
base::Result<db::TopSessionsResponse> GetAnalyticsTopSessions(Pool& pg, const base::Context& ctx,
                                                              const db::AnalyticsFilter& f,
                                                              std::string_view metric) {
  db::TopSessionsResponse out;
  // An unknown or empty metric falls back to messages, and the response carries the metric
  // actually used. The branches below test out.metric, so they follow the same choice.
  out.metric = metric == "duration" || metric == "output_tokens" ? std::string(metric) : "messages";
  const bool by_duration = out.metric == "duration";
  TW_ASSIGN_OR_RETURN(RemoteScope scope, RemoteScope::Open(ctx, pg, f, kPGSessionDate));
  // Copies, because further conditions and their bound values are added for this query alone.
  PGArgs args = scope.args();
  std::string condition = scope.where();
  std::string order = "message_count DESC, id ASC";
  if (by_duration) {
    condition += " AND started_at IS NOT NULL AND ended_at IS NOT NULL";
  } else if (out.metric == "output_tokens") {
    condition += " AND has_total_output_tokens = TRUE";
    order = "total_output_tokens DESC, id ASC";
  }
  // The limit may only cut rows that passed the exact local-date check:
  // made in SQL when PostgreSQL knows the zone, else the rows are read
  // whole (as with a weekday or hour filter).
  std::string limit;
  // The duration metric gets no limit because its SQL order is by message count: a long session
  // with few messages could fall beyond the cut.
  if (!by_duration && !scope.HasAdmittedSet()) {
    // A zone PostgreSQL does not know fails this probe (the zone view
    // itself is slow to read).
    base::Result<Rows> known = pg.Query(ctx, "SELECT TIMESTAMPTZ '2000-01-01 00:00:00Z' AT TIME ZONE $1",
                                        {Param::Text(scope.zone().name())});
    // If the probe fails for whatever reason, the query runs without the extra date conditions and
    // without a limit. The result is still right, as Keep checks every row read, but more rows may
    // be transferred.
    if (known.ok()) {
      // One bound zone name serves both conditions, as the placeholder text is reused. The local
      // dates are compared as YYYY-MM-DD text, whose alphabetical order is also date order.
      std::string tz = args.Add(scope.zone().name());
      condition += fmt::format(" AND TO_CHAR({0} AT TIME ZONE {1}, 'YYYY-MM-DD') >= {2}", kPGSessionDate, tz,
                               args.Add(f.from));
      condition += fmt::format(" AND TO_CHAR({0} AT TIME ZONE {1}, 'YYYY-MM-DD') <= {2}", kPGSessionDate, tz,
                               args.Add(f.to));
      limit = fmt::format(" LIMIT {}", kTopRowLimit);
    }
  }
  TW_ASSIGN_OR_RETURN(
      Rows rows,
      QueryReport(ctx, pg,
                  fmt::format("SELECT id, {}, project, first_message, message_count, total_output_tokens, "
                              "EXTRACT(EPOCH FROM ended_at - started_at)::float8 FROM sessions WHERE {} "
                              "ORDER BY {}{}",
                              TimeCol(kPGSessionDate), condition, order, limit),
                  args, "querying top sessions"));
  std::vector<db::TopSession> kept;
  for (int r = 0; r < rows.size(); ++r) {
    std::string id = rows.Text(r, 0);
    // Rejected rows do not count towards the ten, so reading goes on past them.
    if (!scope.Keep(id, rows, r, 1)) continue;
    if (by_duration && rows.IsNull(r, 6)) continue;
    db::TopSession s;
    s.id = std::move(id);
    s.project = rows.Text(r, 2);
    if (!rows.IsNull(r, 3)) s.first_message = rows.Text(r, 3);
    s.message_count = rows.Int(r, 4);
    s.output_tokens = rows.Int(r, 5);
    // PostgreSQL gives the span in seconds and the report uses minutes: 5430 seconds become 90.5.
    // Under the other metrics a session lacking a start or end time stays in the list with a
    // duration of 0.
    s.duration_min = rows.IsNull(r, 6) ? 0 : std::strtod(rows.Text(r, 6).c_str(), nullptr) / 60;
    kept.push_back(std::move(s));
    // Without the duration sort, the SQL order is the ranking.
    if (!by_duration && kept.size() == kTopSessions) break;
  }
  out.sessions = RankTopSessions(std::move(kept), by_duration);
  return out;
}

}  // namespace tarnwick::postgres
