/*
 * Turns the way a session ended, its token peak and its tool use into a stored risk score.
 * RecomputeSessionRiskOn reads the inputs from sessions and tool_calls, passes them through
 * ComputeRiskScore and RiskFactorsJson, and updates the session row. DB::RecomputeSessionRisk does
 * this for one id after taking the write token and the writer connection, and
 * BackfillRiskScoresLocked does it for each session that has no score yet. The scoring functions
 * touch no database, so they can be tested alone.
 */
#include "internal/db/risk.h"

#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/db/db_impl.h"

namespace tarnwick::db {

// Adding half the divisor before the integer division does the rounding. With x = 10 and k = 20
// this is (1000 + 15) / 30 = 33. At x == k the result is 50, and growth flattens from there
// towards 100. k must not be negative, so that the divisor stays above zero.
int64_t RiskSaturation(int64_t x, int64_t k) {
  if (x <= 0) return 0;
  return (100 * x + (x + k) / 2) / (x + k);
}

std::string_view RiskLevelOf(int64_t score) {
  return score <= 24 ? "low" : score <= 49 ? "moderate" : score <= 74 ? "elevated" : "high";
}

RiskScore ComputeRiskScore(const RiskInput& in) {
  RiskScore out;
  // The score starts at 0, so a clean exit and an unknown outcome weigh the same and differ only
  // in their detail text.
  RiskFactor term{.id = "termination", .label = "Session outcome", .weight = 0.3};
  const std::string& t = in.termination_status;
  if (t == "truncated") {
    term.score = 90;
    term.detail = "session truncated mid-stream";
  } else if (t == "tool_call_pending") {
    term.score = 60;
    term.detail = "ended with a pending tool call";
  } else if (t == "awaiting_user") {
    term.score = 20;
    term.detail = "left awaiting user input";
  } else if (t == "clean") {
    term.detail = "clean exit";
  } else {
    term.detail = "outcome unknown";
  }
  RiskFactor ctx{.id = "context", .label = "Context pressure", .weight = 0.2};
  // The flag decides, not the number: a peak without it scores 0, since the count may not have
  // been reported.
  if (in.has_peak_context) {
    ctx.score = RiskSaturation(in.peak_context_tokens, 120000);
    ctx.detail = fmt::format("peak {} context tokens", in.peak_context_tokens);
  } else {
    ctx.detail = "no context data";
  }
  RiskFactor net{.id = "network",
                 .label = "External exposure",
                 .score = RiskSaturation(in.web_calls + in.mcp_calls, 20),
                 .weight = 0.25,
                 .detail = fmt::format("{} web, {} MCP calls", in.web_calls, in.mcp_calls)};
  RiskFactor cmd{.id = "command",
                 .label = "Command surface",
                 .score = RiskSaturation(in.bash_calls, 40),
                 .weight = 0.25,
                 .detail = fmt::format("{} shell commands", in.bash_calls)};
  // The order is visible outside: it is the order of the stored JSON array.
  out.factors = {term, ctx, net, cmd};
  // The weights add up to 1, which keeps the sum within 0 to 100 like the factors; a changed
  // weight needs a matching change elsewhere. Factors 90, 50, 50, 50 give 27 + 10 + 12.5 + 12.5 =
  // 62.
  double sum = 0;
  for (const RiskFactor& f : out.factors) sum += static_cast<double>(f.score) * f.weight;
  out.score = std::clamp<int64_t>(static_cast<int64_t>(sum + 0.5), 0, 100);
  int64_t s = out.score;
  // Grades and levels cut the scale at different points, so neither follows from the other: 22 is
  // a B but still "low", and 57 is a C and already "elevated".
  out.grade = s <= 19 ? "A" : s <= 39 ? "B" : s <= 59 ? "C" : s <= 79 ? "D" : "F";
  out.level = RiskLevelOf(s);
  return out;
}

std::string RiskFactorsJson(const std::vector<RiskFactor>& factors) {
  base::JsonWriter w;
  w.BeginArray();
  for (const RiskFactor& f : factors) {
    w.BeginObject();
    w.KV("id", f.id);
    w.KV("label", f.label);
    w.KV("score", f.score);
    w.KV("weight", f.weight);
    w.KV("detail", f.detail);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

base::Status RecomputeSessionRiskOn(sql::Conn& conn, std::string_view id) {
  RiskInput in;
  {
    auto stmt = conn.Prepare(
        "SELECT termination_status, peak_context_tokens, has_peak_context_tokens FROM sessions WHERE id = ?");
    base::Status st = stmt.ok() ? stmt->BindAll({id}) : stmt.status();
    auto row = st.ok() ? stmt->Step() : base::Result<bool>(st);
    // Step reports a missing row as success with false. It is turned into an error here, so an
    // unknown id fails before anything is computed or written.
    if (row.ok() && !*row) row = base::Status::Error("no rows in result set");
    if (!row.ok()) return base::Wrapf(row.status(), "loading session {} for risk", id);
    in.termination_status = stmt->Text(0);
    in.peak_context_tokens = stmt->Int(1);
    in.has_peak_context = stmt->Int(2) != 0;
  }
  {
    // An aggregate without GROUP BY yields a row even for a session with no calls, where SUM is
    // NULL, hence the COALESCE to 0. The three sums are independent, so one call can count in more
    // than one of them; a colon in skill_name is what counts as an MCP call.
    auto stmt = conn.Prepare(
        "SELECT COALESCE(SUM(CASE WHEN tool_name IN (?, ?, ?, ?, ?, ?) THEN 1 ELSE 0 END), 0), "
        "COALESCE(SUM(CASE WHEN skill_name LIKE '%:%' THEN 1 ELSE 0 END), 0), "
        "COALESCE(SUM(CASE WHEN category = 'Bash' THEN 1 ELSE 0 END), 0) FROM tool_calls WHERE session_id = "
        "?");
    base::Status st = stmt.ok() ? stmt->BindAll({"WebFetch", "WebSearch", "web_fetch", "web_search",
                                                 "read_web_page", "zencoder-rag-mcp__web_search", id})
                                : stmt.status();
    auto row = st.ok() ? stmt->Step() : base::Result<bool>(st);
    if (!row.ok()) return base::Wrapf(row.status(), "aggregating tool calls for {}", id);
    if (*row) {
      in.web_calls = stmt->Int(0);
      in.mcp_calls = stmt->Int(1);
      in.bash_calls = stmt->Int(2);
    }
  }
  RiskScore score = ComputeRiskScore(in);
  std::string json = RiskFactorsJson(score.factors);
  // The level is not stored; RiskLevelOf gives it again from the score.
  base::Status st =
      conn.Exec("UPDATE sessions SET risk_score = ?, risk_grade = ?, risk_factors = ? WHERE id = ?",
                {score.score, score.grade, json, id});
  if (!st.ok()) return base::Wrapf(st, "storing risk for {}", id);
  return base::Status::OK();
}

base::Status BackfillRiskScoresLocked(sql::Conn& conn) {
  auto marker =
      conn.QueryInt("SELECT COUNT(*) FROM stats WHERE key = 'risk_score_backfill_v1' AND value != 0");
  if (!marker.ok()) return base::Status::Wrap(marker.status(), "probing risk backfill marker");
  // A marker row with value 0 counts as not done, so resetting the value is enough to let the
  // backfill run again.
  if (marker->value_or(0) > 0) return base::Status::OK();
  // Ids are gathered before any scoring because each rescore changes risk_score, the very column
  // this query filters on, and SQLite leaves it undefined whether a running SELECT sees such
  // changes.
  std::vector<std::string> ids;
  {
    auto stmt = conn.Prepare("SELECT id FROM sessions WHERE risk_score IS NULL");
    if (!stmt.ok()) return base::Status::Wrap(stmt.status(), "querying risk backfill candidates");
    // Only an error on the first step is reported as a failed query; later ones pass through
    // unchanged.
    bool first = true;
    for (;;) {
      auto row = stmt->Step();
      if (!row.ok()) {
        return first ? base::Status::Wrap(row.status(), "querying risk backfill candidates") : row.status();
      }
      first = false;
      if (!*row) break;
      std::string id;
      base::Status st = stmt->RequiredText(0, &id);
      if (!st.ok()) return base::Status::Wrap(st, "scanning risk candidate");
      ids.push_back(std::move(id));
    }
  }
  // The first failure ends the run before the marker is written, so a later call tries again and
  // picks up the sessions whose score is still NULL.
  for (const std::string& id : ids) TW_RETURN_IF_ERROR(RecomputeSessionRiskOn(conn, id));
  if (!ids.empty()) base::Logf("migration: scored {} sessions for risk", ids.size());
  return conn.Exec(
      "INSERT INTO stats (key, value) VALUES ('risk_score_backfill_v1', 1) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
}

base::Status DB::RecomputeSessionRisk(std::string_view id) {
  // The token comes before the writer and, as locals are destroyed in reverse order, is released
  // after it. Both are held until the update has finished.
  TokenGuard token(impl_->token);
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
  return RecomputeSessionRiskOn(lease.conn(), id);
}

}  // namespace tarnwick::db
