// The velocity report: how long the agent takes to answer a turn and to
// give a session's first answer, and how many messages, characters and tool
// calls come per minute of active time; overall, per agent and per size.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "internal/db/analytics/analytics_build.h"
#include "internal/db/analytics/reports.h"
#include "internal/db/analytics/session_facts.h"
#include "internal/db/db.h"
#include "internal/db/sql/pool.h"
#include "internal/timeutil/time.h"

namespace tarnwick::db {

base::Result<VelocityResponse> GetAnalyticsVelocity(DB& handle, const base::Context& ctx,
                                                    const AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(Lease lease, handle.Reader()->Acquire(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope, AnalyticsScope::Open(lease.conn(), f, kSessionDateExpr));
  struct Kept {
    std::string id, agent;
    int64_t message_count = 0;
  };
  std::vector<Kept> kept;
  std::vector<sql::Value> args = scope.args();
  TW_RETURN_IF_ERROR(ForEachRow(
      lease.conn(),
      fmt::format("SELECT id, {0}, agent, message_count FROM sessions WHERE {1}", kSessionDateExpr,
                  scope.where().where),
      args, {"querying velocity sessions", "scanning velocity session", "iterating velocity sessions"},
      [&](sql::Stmt& stmt) {
        if (scope.Keep(stmt.TextView(0), stmt.TextView(1)))
          kept.push_back({stmt.Text(0), stmt.Text(2), stmt.Int(3)});
        return base::Status::OK();
      }));

  if (kept.empty()) return VelocityResponse{};
  // Each session's share (turn cycles, first response, active time and
  // characters of its messages) and its calls, from its analytics figures.
  VelocityBuilder velocity;
  std::vector<std::string> ids;
  for (size_t i = 0; i < kept.size(); i += kAnalyticsChunk) {
    const size_t n = std::min(kAnalyticsChunk, kept.size() - i);
    ids.clear();
    for (size_t j = 0; j < n; ++j) ids.push_back(kept[i + j].id);
    base::Status st = ForEachSessionFacts(
        lease.conn(), ids, FactsPart::kVelocity, [&](size_t j, const SessionFacts& facts) {
          const Kept& k = kept[i + j];
          velocity.AddSession(k.agent, k.message_count, facts.velocity, facts.tool_calls);
        });
    if (!st.ok()) return base::Status::Wrap(st, "querying velocity messages");
  }
  return velocity.Finish();
}

}  // namespace tarnwick::db
