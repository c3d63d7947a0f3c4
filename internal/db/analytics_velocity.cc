// The velocity report: how long the agent takes to answer a turn and to
// give a session's first answer, and how many messages, characters and tool
// calls come per minute of active time; overall, per agent and per size.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "internal/db/analytics_filter.h"
#include "internal/db/db.h"
#include "internal/timeutil/time.h"

namespace tarnwick::db {

namespace {

constexpr double kMaxTurnCycleSec = 1800;
constexpr double kMaxActiveGapSec = 300;
constexpr std::array<std::string_view, 3> kSizeClasses = {"1-15", "16-60", "61+"};

size_t SizeClass(int64_t message_count) { return message_count <= 15 ? 0 : message_count <= 60 ? 1 : 2; }

struct VelocityMsg {
  bool user = false;
  bool assistant = false;
  bool valid = false;
  timeutil::Time time;
  int64_t content_length = 0;
};

struct Accumulator {
  std::vector<double> turn_cycles, first_responses;
  int64_t messages = 0, chars = 0, tool_calls = 0, sessions = 0;
  double active_min = 0;

  VelocityOverview Overview() {
    auto percentiles = [](std::vector<double>& v) {
      Percentiles p;
      if (v.empty()) return p;
      std::sort(v.begin(), v.end());
      auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
      };
      p.p50 = RoundTo1(at(0.5));
      p.p90 = RoundTo1(at(0.9));
      return p;
    };
    VelocityOverview o;
    o.turn_cycle_sec = percentiles(turn_cycles);
    o.first_response_sec = percentiles(first_responses);
    if (active_min > 0) {
      o.msgs_per_active_min = RoundTo1(static_cast<double>(messages) / active_min);
      o.chars_per_active_min = RoundTo1(static_cast<double>(chars) / active_min);
      o.tool_calls_per_active_min = RoundTo1(static_cast<double>(tool_calls) / active_min);
    }
    return o;
  }
};

double Seconds(timeutil::Time later, timeutil::Time earlier) {
  return static_cast<double>(later.Sub(earlier)) / 1e9;
}

}  // namespace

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

  VelocityResponse out;
  if (kept.empty()) return out;
  std::vector<std::string> ids;
  ids.reserve(kept.size());
  for (const Kept& k : kept) ids.push_back(k.id);
  TextMap<std::vector<VelocityMsg>> messages;
  TextMap<int64_t> tool_calls;
  for (size_t i = 0; i < ids.size(); i += kAnalyticsChunk) {
    std::span<const std::string> chunk(ids.data() + i, std::min(kAnalyticsChunk, ids.size() - i));
    std::vector<sql::Value> chunk_args;
    std::string in = inPlaceholders(chunk, &chunk_args);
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

  Accumulator overall;
  std::map<std::string, Accumulator> by_agent;
  std::array<std::optional<Accumulator>, kSizeClasses.size()> by_size;
  for (const Kept& k : kept) {
    auto it = messages.find(k.id);
    if (it == messages.end() || it->second.size() < 2) continue;
    const std::vector<VelocityMsg>& msgs = it->second;
    std::optional<Accumulator>& size = by_size[SizeClass(k.message_count)];
    if (!size) size.emplace();
    Accumulator* groups[] = {&overall, &by_agent[k.agent], &*size};
    for (Accumulator* g : groups) ++g->sessions;

    double active_sec = 0;
    int64_t chars = 0;
    for (size_t i = 0; i < msgs.size(); ++i) {
      if (msgs[i].assistant) chars += msgs[i].content_length;
      if (i == 0) continue;
      const VelocityMsg& prev = msgs[i - 1];
      const VelocityMsg& cur = msgs[i];
      if (!prev.valid || !cur.valid) continue;
      const double gap = Seconds(cur.time, prev.time);
      if (gap > 0) active_sec += std::min(gap, kMaxActiveGapSec);
      if (prev.user && cur.assistant && gap > 0 && gap <= kMaxTurnCycleSec) {
        for (Accumulator* g : groups) g->turn_cycles.push_back(gap);
      }
    }
    auto first_user =
        std::find_if(msgs.begin(), msgs.end(), [](const VelocityMsg& m) { return m.user && m.valid; });
    if (first_user != msgs.end()) {
      auto answer = std::find_if(first_user + 1, msgs.end(),
                                 [](const VelocityMsg& m) { return m.assistant && m.valid; });
      if (answer != msgs.end()) {
        const double sec = std::max(0.0, Seconds(answer->time, first_user->time));
        for (Accumulator* g : groups) g->first_responses.push_back(sec);
      }
    }
    const double active_min = active_sec / 60;
    if (active_min > 0) {
      auto calls = tool_calls.find(k.id);
      for (Accumulator* g : groups) {
        g->messages += static_cast<int64_t>(msgs.size());
        g->chars += chars;
        g->tool_calls += calls == tool_calls.end() ? 0 : calls->second;
        g->active_min += active_min;
      }
    }
  }
  out.overall = overall.Overview();
  for (auto& [agent, acc] : by_agent) out.by_agent.push_back({agent, acc.sessions, acc.Overview()});
  for (size_t i = 0; i < by_size.size(); ++i) {
    if (by_size[i])
      out.by_complexity.push_back(
          {std::string(kSizeClasses[i]), by_size[i]->sessions, by_size[i]->Overview()});
  }
  return out;
}

}  // namespace tarnwick::db
