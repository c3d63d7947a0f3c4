// The activity series (sessions, messages by kind and tool calls per day,
// week or month) and the calendar heatmap (one value and level per day).
#include <algorithm>
#include <map>

#include "internal/db/analytics/analytics_build.h"
#include "internal/db/analytics/reports.h"
#include "internal/db/analytics/session_facts.h"
#include "internal/db/db.h"
#include "internal/db/sql/pool.h"

namespace tarnwick::db {

// Turns the sessions that pass a filter into two per-date reports. Both functions lease a reader
// connection, open a scope on it and scan the sessions table, where scope.Keep either drops a row
// or gives the date it is charged to. The activity series then makes a second pass in chunks,
// reading each kept session's facts and summing them by date bucket. The heatmap needs just the
// one scan, which fills three daily maps for BuildHeatmap to turn into the answer.
base::Result<ActivityResponse> GetAnalyticsActivity(DB& handle, const base::Context& ctx,
                                                    const AnalyticsFilter& f, std::string_view granularity) {
  TW_ASSIGN_OR_RETURN(Lease lease, handle.Reader()->Acquire(ctx));
  // Declared after the lease, so it is destroyed first, while the connection is still held.
  sql::ScopedContext scoped(lease.conn(), ctx);
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope, AnalyticsScope::Open(lease.conn(), f, kSessionDateExpr));
  std::string gran = granularity.empty() ? "day" : std::string(granularity);

  struct Counted {
    std::string id, agent, key;
  };
  // The scan ends before any facts are read; this list carries id, agent and bucket over to the
  // second pass, in scan order.
  std::vector<Counted> counted;
  std::vector<sql::Value> args = scope.args();
  base::Status st = ForEachRow(
      lease.conn(),
      fmt::format("SELECT {0}, agent, id FROM sessions WHERE {1}", kSessionDateExpr, scope.where().where),
      args, {"querying analytics activity", "scanning activity row", "iterating activity rows"},
      [&](sql::Stmt& stmt) {
        std::string_view id = stmt.TextView(2);
        std::optional<std::string> date = scope.Keep(id, stmt.TextView(0));
        if (!date) return base::Status::OK();
        counted.push_back({std::string(id), stmt.Text(1), bucketDate(*date, gran)});
        return base::Status::OK();
      });
  if (!st.ok()) return st;

  // Each session's messages by kind and its calls, from its analytics
  // figures.
  std::map<std::string, ActivityEntry> entries;
  std::vector<std::string> ids;
  // The last chunk may be short: 1,200 sessions in chunks of 500 would be read as 500, 500 and
  // 200.
  for (size_t i = 0; i < counted.size(); i += kAnalyticsChunk) {
    const size_t n = std::min(kAnalyticsChunk, counted.size() - i);
    ids.clear();
    for (size_t j = 0; j < n; ++j) ids.push_back(counted[i + j].id);
    st = ForEachSessionFacts(lease.conn(), ids, FactsPart::kCore, [&](size_t j, const SessionFacts& facts) {
      // j is a position within this chunk's ids, so i + j leads back to the session in the whole
      // list.
      const Counted& c = counted[i + j];
      ActivityEntry& e = entries[c.key];
      e.date = c.key;
      ++e.sessions;
      // A session without messages still adds to sessions and tool_calls. Skipping the rest keeps
      // by_agent free of zero entries, which operator[] would otherwise create.
      if (facts.messages > 0) {
        e.messages += facts.messages;
        e.by_agent[c.agent] += facts.messages;
        e.user_messages += facts.user_messages;
        e.assistant_messages += facts.assistant_messages;
        e.thinking_messages += facts.thinking_messages;
      }
      e.tool_calls += facts.tool_calls;
    });
    if (!st.ok()) return base::Status::Wrap(st, "querying analytics activity");
  }
  ActivityResponse out;
  out.granularity = std::move(gran);
  out.series.reserve(entries.size());
  // The map hands the buckets over in ascending key order. A bucket no session fell into has no
  // entry, so gaps are not filled here.
  for (auto& [key, entry] : entries) out.series.push_back(std::move(entry));
  return out;
}

base::Result<HeatmapResponse> GetAnalyticsHeatmap(DB& handle, const base::Context& ctx,
                                                  const AnalyticsFilter& f, std::string_view metric) {
  TW_ASSIGN_OR_RETURN(Lease lease, handle.Reader()->Acquire(ctx));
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
                   // Without the flag the stored total is not a figure to count, so a date whose
                   // sessions all lack it gets no entry, rather than a zero.
                   if (stmt.Int(4) != 0) output_tokens[*date] += stmt.Int(3);
                   return base::Status::OK();
                 });
  if (!st.ok()) return st;
  return BuildHeatmap(metric, f.from, f.to, messages, sessions, output_tokens);
}

}  // namespace tarnwick::db
