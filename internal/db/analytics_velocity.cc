// The velocity report: how long the agent takes to answer a turn and to
// give a session's first answer, and how many messages, characters and tool
// calls come per minute of active time; overall, per agent and per size.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "internal/db/analytics_build.h"
#include "internal/db/db.h"
#include "internal/timeutil/time.h"

namespace tarnwick::db {

// Works in two passes on one leased reader connection. The first collects the sessions that pass
// both the scope's SQL condition and its Keep check; the second fetches their messages and
// tool-call counts, a chunk of ids at a time, into maps keyed by session id. The builder is fed
// only once both maps are complete, in the order the sessions were read. A failed query ends the
// call with its error, so no partial report is returned.
base::Result<VelocityResponse> DB::GetAnalyticsVelocity(const base::Context& ctx, const AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireReader(ctx));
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
  std::vector<std::string> ids;
  ids.reserve(kept.size());
  for (const Kept& k : kept) ids.push_back(k.id);
  TextMap<std::vector<VelocityMsg>> messages;
  TextMap<int64_t> tool_calls;
  // Bounds the placeholders of each statement: with a chunk size of c, 2c + 1 ids make chunks of
  // c, c and 1. Both queries bind the same chunk_args.
  for (size_t i = 0; i < ids.size(); i += kAnalyticsChunk) {
    std::span<const std::string> chunk(ids.data() + i, std::min(kAnalyticsChunk, ids.size() - i));
    std::vector<sql::Value> chunk_args;
    std::string in = inPlaceholders(chunk, &chunk_args);
    // Rows are appended as they arrive, so the ordering by ordinal is what puts each session's
    // vector in conversation order.
    TW_RETURN_IF_ERROR(ForEachRow(
        lease.conn(),
        fmt::format("SELECT session_id, role, timestamp, content_length FROM messages WHERE session_id IN {} "
                    "ORDER BY session_id, ordinal",
                    in),
        chunk_args, {"querying velocity messages", "scanning velocity msg", ""}, [&](sql::Stmt& stmt) {
          VelocityMsg m;
          std::string_view role = stmt.TextView(1);
          m.user = role == "user";
          m.assistant = role == "assistant";
          m.time = timeutil::ParseRFC3339(stmt.TextView(2));
          // A message whose time comes out zero is still kept, with its role and length, but
          // marked invalid for the builder.
          m.valid = !m.time.IsZero();
          m.content_length = stmt.Int(3);
          messages[std::string(stmt.TextView(0))].push_back(m);
          return base::Status::OK();
        }));
    TW_RETURN_IF_ERROR(ForEachRow(
        lease.conn(),
        fmt::format("SELECT session_id, COUNT(*) FROM tool_calls WHERE session_id IN {} GROUP BY session_id",
                    in),
        chunk_args, {"querying velocity tool_calls", "scanning velocity tool_call", ""},
        [&](sql::Stmt& stmt) {
          tool_calls[std::string(stmt.TextView(0))] = stmt.Int(1);
          return base::Status::OK();
        }));
  }

  VelocityBuilder velocity;
  for (const Kept& k : kept) {
    auto it = messages.find(k.id);
    // A session without message rows adds nothing to the report, whatever its message_count says.
    if (it == messages.end()) continue;
    auto calls = tool_calls.find(k.id);
    // The grouped count gives no row for a session without tool calls, hence the 0.
    velocity.AddSession(k.agent, k.message_count, it->second, calls == tool_calls.end() ? 0 : calls->second);
  }
  return velocity.Finish();
}

}  // namespace tarnwick::db
