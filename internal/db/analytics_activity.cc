// The activity series (sessions, messages by kind and tool calls per day,
// week or month) and the calendar heatmap (one value and level per day).
#include <algorithm>
#include <map>

#include "internal/db/analytics_build.h"
#include "internal/db/db.h"

namespace tarnwick::db {

namespace {

// Builds two date-keyed reports from session rows, each read through a leased reader connection
// and an AnalyticsScope that supplies the SQL condition and then decides, row by row, which
// sessions stay and on which local date. The activity series takes two passes: the session scan
// fills the entries and records the bucket of each kept session, and the tool-call pass looks
// sessions up in that record, so it must run second. The heatmap makes one pass into three
// per-date maps and leaves the metric and the levels to BuildHeatmap.
base::Status mergeActivityToolCalls(sql::Conn& conn, std::span<const std::string> ids,
                                    const TextMap<std::string>& bucket_of,
                                    std::map<std::string, ActivityEntry>* entries) {
  std::vector<sql::Value> args;
  // Appends the ids to args while it writes the placeholder list, so both stay in the same order.
  std::string in = inPlaceholders(ids, &args);
  return ForEachRow(
      conn,
      fmt::format("SELECT session_id, COUNT(*) FROM tool_calls WHERE session_id IN {} GROUP BY session_id",
                  in),
      args, {"querying activity tool_calls", "scanning activity tool_call", ""}, [&](sql::Stmt& stmt) {
        auto it = bucket_of.find(stmt.TextView(0));
        // The session scan has already created the entry for this bucket, so the index operator
        // adds to it and never makes a new date.
        if (it != bucket_of.end()) (*entries)[it->second].tool_calls += stmt.Int(1);
        return base::Status::OK();
      });
}

}  // namespace

base::Result<ActivityResponse> DB::GetAnalyticsActivity(const base::Context& ctx, const AnalyticsFilter& f,
                                                        std::string_view granularity) {
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireReader(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope, AnalyticsScope::Open(lease.conn(), f, kJoinedSessionDateExpr));
  std::string gran = granularity.empty() ? "day" : std::string(granularity);

  std::map<std::string, ActivityEntry> entries;
  TextMap<std::string> bucket_of;  // session -> bucket key
  // Owns the ids of the kept sessions, because the view from the statement belongs to the current
  // row; the contiguous vector is also what the chunks below are cut from.
  std::vector<std::string> counted;
  std::vector<sql::Value> args = scope.args();
  // One row per session with its messages counted by kind: the same sums as
  // grouping the joined rows by session, role, thinking and system flag,
  // without sorting every message row. A session without messages has
  // counts of 0.
  base::Status st = ForEachRow(
      lease.conn(),
      fmt::format("SELECT {0}, s.agent, s.id, COUNT(m.id), "
                  "SUM(CASE WHEN m.role = 'user' AND m.is_system = 0 THEN 1 ELSE 0 END), "
                  "SUM(CASE WHEN m.role = 'assistant' THEN 1 ELSE 0 END), "
                  "SUM(CASE WHEN m.has_thinking != 0 THEN 1 ELSE 0 END) "
                  "FROM sessions s LEFT JOIN messages m ON m.session_id = s.id WHERE {1} GROUP BY s.id",
                  kJoinedSessionDateExpr, scope.where().where),
      args, {"querying analytics activity", "scanning activity row", "iterating activity rows"},
      [&](sql::Stmt& stmt) {
        std::string_view id = stmt.TextView(2);
        std::optional<std::string> date = scope.Keep(id, stmt.TextView(0));
        // The SQL window is wider than the requested dates, so a row can match the query and still
        // be dropped here by its local date.
        if (!date) return base::Status::OK();
        std::string key = bucketDate(*date, gran);
        counted.emplace_back(id);
        ActivityEntry& e = entries[key];
        e.date = key;
        ++e.sessions;
        int64_t messages = stmt.Int(3);
        // Without this guard a session that has no messages would put its agent into by_agent with
        // a count of 0. It still counts as a session above.
        if (messages > 0) {
          e.messages += messages;
          e.by_agent[stmt.Text(1)] += messages;
          e.user_messages += stmt.Int(4);
          e.assistant_messages += stmt.Int(5);
          e.thinking_messages += stmt.Int(6);
        }
        // The key is moved only now, after the entry lookup and e.date have used it.
        bucket_of.emplace(counted.back(), std::move(key));
        return base::Status::OK();
      });
  if (!st.ok()) return st;
  // Chunks keep the number of bound ids in one statement at kAnalyticsChunk or less; the last
  // chunk takes what remains.
  for (size_t i = 0; i < counted.size(); i += kAnalyticsChunk) {
    std::span<const std::string> chunk(counted.data() + i, std::min(kAnalyticsChunk, counted.size() - i));
    TW_RETURN_IF_ERROR(mergeActivityToolCalls(lease.conn(), chunk, bucket_of, &entries));
  }
  ActivityResponse out;
  out.granularity = std::move(gran);
  out.series.reserve(entries.size());
  // The map runs in key order, which for YYYY-MM-DD keys is date order. A bucket without sessions
  // has no entry, so the series can have gaps.
  for (auto& [key, entry] : entries) out.series.push_back(std::move(entry));
  return out;
}

base::Result<HeatmapResponse> DB::GetAnalyticsHeatmap(const base::Context& ctx, const AnalyticsFilter& f,
                                                      std::string_view metric) {
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireReader(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope, AnalyticsScope::Open(lease.conn(), f, kSessionDateExpr));
  DateValues messages, sessions, output_tokens;
  std::vector<sql::Value> args = scope.args();
  base::Status st =
      ForEachRow(lease.conn(),
                 fmt::format("SELECT id, {0}, message_count, total_output_tokens, has_total_output_tokens "
                             "FROM sessions WHERE {1}",
                             kSessionDateExpr, scope.where().where),
                 args, {"querying analytics heatmap", "scanning heatmap row", "iterating heatmap rows"},
                 [&](sql::Stmt& stmt) {
                   std::optional<std::string> date = scope.Keep(stmt.TextView(0), stmt.TextView(1));
                   if (!date) return base::Status::OK();
                   messages[*date] += stmt.Int(2);
                   sessions[*date] += 1;
                   // Sessions that report no output tokens add no key, so an empty map means that
                   // none reported, which BuildHeatmap treats differently from a total of 0.
                   if (stmt.Int(4) != 0) output_tokens[*date] += stmt.Int(3);
                   return base::Status::OK();
                 });
  if (!st.ok()) return st;
  return BuildHeatmap(metric, f.from, f.to, messages, sessions, output_tokens);
}

}  // namespace tarnwick::db
