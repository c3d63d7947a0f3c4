// The signals report: each session of the window judged by the session
// signals (outcome, tool health, context pressure, health score), then
// aggregated into distributions, averages, a daily trend and per-agent and
// per-project tables.
//
// Sessions are loaded and judged 500 at a time, and only their judgements
// are kept, so that a year of tool calls (inputs and result prefixes) is
// never in memory at once; message rows are folded into a few facts per
// session as they arrive. Of the message texts only each session's last
// assistant answer is read; of the result texts only the first 4000
// characters of shell, edit and write calls, the only ones whose text can
// make a call fail. Calls are placed by the ordinals of their messages
// (learned from the message rows, so the calls need no join) and numbered
// within a message in the order of their ids.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "internal/db/analytics_build.h"
#include "internal/db/analytics_filter.h"
#include "internal/db/db.h"
#include "internal/signals/signals.h"

namespace tarnwick::db {

namespace {

// A loaded call before it is numbered within its message.
struct LoadedCall {
  // Both ids exist only for ordering: numberCalls sorts by them and uses message_id to see where a
  // new message begins. They are dropped once the row has its call_index.
  int64_t message_id = 0;
  int64_t call_id = 0;
  signals::ToolCallRow row = {};
};

std::optional<timeutil::Time> ParseInstant(std::string_view text) {
  if (text.empty()) return std::nullopt;
  timeutil::Time t = timeutil::ParseRFC3339(text);
  if (t.IsZero()) return std::nullopt;
  return t;
}

}  // namespace

// Adds one message row (in ordinal order) to the session's shape.
void AddSignalMessage(SignalShape* shape, int64_t key, int64_t ordinal, std::string_view role,
                      std::string_view timestamp, int64_t context_tokens, bool has_context_tokens,
                      std::string_view model, bool is_system) {
  // System messages count too. BuildSignalRow later takes the larger of this number and the stored
  // message count.
  ++shape->loaded;
  // Keeps the latest instant rather than the last one read, so timestamps that run against the
  // ordinals do no harm. Text that does not parse is passed over.
  if (auto t = ParseInstant(timestamp); t && (!shape->latest || t->After(*shape->latest))) shape->latest = t;
  // The first model named in the session stays, even if later messages name another one.
  if (shape->model.empty() && !model.empty()) shape->model = std::string(model);
  // Recorded before the system check below, because token counts of system messages belong to the
  // context history as well. Only the last role and the last answer leave them out.
  shape->context.push_back({ordinal, context_tokens, has_context_tokens});
  if (is_system) return;
  if (role == "user" || role == "assistant") {
    // The comparison spares a new string when the role repeats. Roles other than these two leave
    // last_role as it was.
    if (shape->last_role != role) shape->last_role = std::string(role);
  }
  // Overwritten by each later assistant message, so rows must arrive in ordinal order for the
  // final value to be the last answer. hydrateLastAssistantContent uses this key to fetch the
  // text.
  if (role == "assistant") shape->last_assistant_key = key;
}

// Lets the session's own end and start raise the latest message time, never lower it. A last
// message at 10:05 and an end at 10:07 give 10:07. If nothing parses, the result stays empty.
static std::optional<timeutil::Time> maxSignalActivity(std::optional<timeutil::Time> latest,
                                                       const SignalSeed& seed) {
  for (const std::string* text : {&seed.ended_at, &seed.started_at}) {
    if (auto t = ParseInstant(*text); t && (!latest || t->After(*latest))) latest = t;
  }
  return latest;
}

// Counts failures backwards from the last call and stops at the first call that did not fail.
// Success, failure, failure gives 2; failure, success gives 0; no calls give 0. The calls must
// already be in the order numberCalls produces.
static int64_t computeFinalFailureStreak(const std::vector<signals::ToolCallRow>& calls) {
  int64_t streak = 0;
  for (auto it = calls.rbegin(); it != calls.rend() && signals::IsFailure(*it); ++it) ++streak;
  return streak;
}

// Judges one session from data already loaded, without touching the database. The outcome comes
// first because the health score takes it as input, along with tool health and context pressure.
// An empty list of calls is valid: it makes has_tool_data false, so the score can tell "no calls"
// from "no failures".
SignalRow BuildSignalRow(const SignalSeed& seed, const SignalShape& shape,
                         const std::vector<signals::ToolCallRow>& calls, timeutil::Time now) {
  signals::OutcomeInput outcome_in{
      .is_automated = seed.is_automated,
      .message_count = std::max(seed.message_count, shape.loaded),
      .last_role = shape.last_role,
      .final_failure_streak = computeFinalFailureStreak(calls),
      .termination_status = seed.termination_status,
      .last_assistant_content = shape.last_assistant_content,
      .last_activity = maxSignalActivity(shape.latest, seed),
  };
  signals::OutcomeResult outcome = signals::ClassifyOutcome(outcome_in, now);

  // The pressure computation takes rows without ordinals, while the compaction boundaries below
  // need them, hence this reduced copy in the same order.
  std::vector<signals::ContextTokenRow> context;
  context.reserve(shape.context.size());
  // A single message with a token count is enough for the score to treat context data as present,
  // even when the session has no stored peak and the pressure has no value.
  bool any_context = false;
  for (const signals::ContextTokenRowWithOrdinal& m : shape.context) {
    context.push_back({m.context_tokens, m.has_context_tokens});
    any_context = any_context || m.has_context_tokens;
  }
  signals::ContextPressureResult pressure =
      signals::ComputeContextPressure(context, seed.peak_context_tokens, shape.model);
  std::vector<int64_t> boundaries = signals::CompactionBoundaryOrdinals(shape.context);
  // Stays 0 without compactions, which also saves building the list of call ordinals. Otherwise
  // boundaries and calls are compared on the same scale, the ordinals of messages.
  int64_t mid_task = 0;
  if (!boundaries.empty()) {
    std::vector<signals::ToolCallOrdinal> ordinals;
    ordinals.reserve(calls.size());
    for (const signals::ToolCallRow& c : calls) ordinals.push_back({c.message_ordinal, c.tool_name});
    mid_task = signals::CountMidTaskCompactions(boundaries, ordinals);
  }
  signals::ToolHealthResult health = signals::ComputeToolHealth(calls);

  signals::HealthResult score = signals::ComputeHealthScore({
      .outcome = outcome.outcome,
      .outcome_confidence = outcome.confidence,
      .has_tool_data = !calls.empty(),
      .tool_failure_signals = health.failure_count,
      .tool_retries = health.retry_count,
      .edit_churn = health.edit_churn_count,
      .consecutive_failures = health.consecutive_failure_max,
      .has_context_data = seed.has_peak_context || pressure.pressure.has_value() || any_context,
      .compaction_count = pressure.compaction_count,
      .mid_task_compactions = mid_task,
      .context_pressure = pressure.pressure,
  });
  return SignalRow{
      .id = seed.id,
      .agent = seed.agent,
      .project = seed.project,
      .date = seed.date,
      .is_automated = seed.is_automated,
      .health_score = score.score,
      .health_grade = score.grade,
      .outcome = outcome.outcome,
      .outcome_confidence = outcome.confidence,
      .tool_failure_signal_count = health.failure_count,
      .tool_retry_count = health.retry_count,
      .edit_churn_count = health.edit_churn_count,
      .consecutive_failure_max = health.consecutive_failure_max,
      .compaction_count = pressure.compaction_count,
      .mid_task_compaction_count = mid_task,
      .context_pressure_max = pressure.pressure,
  };
}

namespace {

// Message id -> ordinal, for the messages of one chunk.
using MessageIndex = std::unordered_map<int64_t, int64_t>;

// The messages of one chunk of sessions, folded into each session's shape;
// `ordinals` learns every message's ordinal for the tool calls.
base::Status signalMessages(sql::Conn& conn, std::span<const std::string> ids, TextMap<SignalShape>* shapes,
                            MessageIndex* ordinals) {
  std::vector<sql::Value> args;
  std::string in = inPlaceholders(ids, &args);
  // Points into the map so that the rows of one session share one lookup. A new entry is inserted
  // only where this pointer is replaced at once, so an insertion cannot leave it dangling.
  SignalShape* current = nullptr;
  std::string current_id;
  return ForEachRow(
      conn,
      fmt::format("SELECT session_id, id, ordinal, role, COALESCE(timestamp, ''), context_tokens, "
                  "has_context_tokens, model, is_system FROM messages WHERE session_id IN {} "
                  "ORDER BY session_id, ordinal",
                  in),
      args, {"querying signal messages", "scanning signal message", ""}, [&](sql::Stmt& stmt) {
        std::string_view id = stmt.TextView(0);
        // Relies on the query's order: session_id keeps a session's rows together, and ordinal
        // gives AddSignalMessage the sequence it needs. A session without messages never gets an
        // entry in the map.
        if (current == nullptr || id != current_id) {
          current_id = std::string(id);
          current = &(*shapes)[current_id];
        }
        int64_t message_id = stmt.Int(1), ordinal = stmt.Int(2);
        // Stored for system messages too, since any message found here may be the one that a tool
        // call refers to.
        ordinals->emplace(message_id, ordinal);
        AddSignalMessage(current, message_id, ordinal, stmt.TextView(3), stmt.TextView(4), stmt.Int(5),
                         stmt.Int(6) != 0, stmt.TextView(7), stmt.Int(8) != 0);
        return base::Status::OK();
      });
}

// Reads the one message text per session the outcome needs: that of its
// last non-system assistant message (the highest ordinal among them), found
// by the id its row gave.
base::Status hydrateLastAssistantContent(sql::Conn& conn, TextMap<SignalShape>* shapes) {
  // Prepared once and bound again for each session, so the SQL is not parsed anew for every
  // lookup.
  auto stmt = conn.Prepare("SELECT content FROM messages WHERE id = ?");
  if (!stmt.ok()) return base::Status::Wrap(stmt.status(), "querying last assistant content");
  for (auto& entry : *shapes) {
    SignalShape& shape = entry.second;
    // Without an assistant message there is nothing to look up, and the content keeps its initial
    // value. The same holds when the id finds no row.
    if (!shape.last_assistant_key) continue;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this has
    // to come before BindAll.
    stmt->Reset();
    base::Status st = stmt->BindAll({*shape.last_assistant_key});
    if (!st.ok()) return base::Status::Wrap(st, "querying last assistant content");
    base::Result<bool> row = stmt->Step();
    if (!row.ok()) return row.status();
    if (*row) shape.last_assistant_content = stmt->Text(0);
  }
  return base::Status::OK();
}

// Numbers a session's calls within their messages (in id order) and marks
// those with a failing result event.
template <typename FailedSet>
std::vector<signals::ToolCallRow> numberCalls(std::string_view session_id, std::vector<LoadedCall>* loaded,
                                              const FailedSet& failed) {
  // The message id stands between ordinal and call id so that two messages with the same ordinal
  // do not mix their calls, which would restart the numbering in the middle of a message.
  std::sort(loaded->begin(), loaded->end(), [](const LoadedCall& a, const LoadedCall& b) {
    return std::tie(a.row.message_ordinal, a.message_id, a.call_id) <
           std::tie(b.row.message_ordinal, b.message_id, b.call_id);
  });
  std::vector<signals::ToolCallRow> calls;
  calls.reserve(loaded->size());
  for (size_t i = 0; i < loaded->size(); ++i) {
    LoadedCall& c = (*loaded)[i];
    // Reading the previous element is fine although its row has been moved out, because message_id
    // lies outside that row.
    bool same_message = i > 0 && (*loaded)[i - 1].message_id == c.message_id;
    // Counts on from the call before it, or restarts at 0 for a new message. Calls of messages 7,
    // 7, 9 are numbered 0, 1, 0. These numbers must match the call_index of the result events, or
    // the lookup below misses.
    c.row.call_index = same_message ? calls.back().call_index + 1 : 0;
    // The set's transparent comparison accepts a tuple holding a string_view, so no id string is
    // built per call. The emptiness check skips the lookups when the chunk has no failing events.
    if (!failed.empty() &&
        failed.contains(std::make_tuple(session_id, c.row.message_ordinal, c.row.call_index))) {
      // A cancelled event is in the set as well and gets the same status, so later steps see one
      // kind of failure.
      c.row.event_status = "errored";
    }
    calls.push_back(std::move(c.row));
  }
  // Empties the caller's buffer but usually keeps its storage, ready for the next session's calls.
  loaded->clear();
  return calls;
}

// The tool calls of one chunk of sessions, handed to `judge` one session at
// a time (in session order, with the failure status of their result
// events), so that only one session's calls are held. A call is placed by
// the ordinal of its message; calls whose message is missing are left out.
// Sessions without calls are not handed over.
template <typename JudgeFn>
base::Status signalToolCalls(sql::Conn& conn, std::span<const std::string> ids, const MessageIndex& ordinals,
                             JudgeFn&& judge) {
  std::vector<sql::Value> args;
  std::string in = inPlaceholders(ids, &args);
  // Events that mark a failure, by (session, message ordinal, call index).
  std::set<std::tuple<std::string, int64_t, int64_t>, std::less<>> failed;
  // The failing events are read in full before the calls, because sessions are judged while the
  // call query is still running and each needs its events by then.
  TW_RETURN_IF_ERROR(ForEachRow(
      conn,
      fmt::format("SELECT session_id, tool_call_message_ordinal, call_index FROM tool_result_events "
                  "WHERE session_id IN {} AND status IN ('errored', 'cancelled')",
                  in),
      args, {"querying signal tool calls", "scanning signal tool call", ""}, [&](sql::Stmt& stmt) {
        failed.emplace(stmt.Text(0), stmt.Int(1), stmt.Int(2));
        return base::Status::OK();
      }));
  std::string current_id;
  std::vector<LoadedCall> loaded;
  // The session index serves the order: calls of a session come together.
  TW_RETURN_IF_ERROR(ForEachRow(
      conn,
      fmt::format(
          "SELECT session_id, message_id, id, tool_name, category, COALESCE(input_json, ''), "
          "CASE WHEN category IN ('Bash', 'Edit', 'Write') THEN substr(COALESCE(result_content, ''), 1, "
          "4000) ELSE '' END FROM tool_calls WHERE session_id IN {} ORDER BY session_id",
          in),
      args, {"querying signal tool calls", "scanning signal tool call", ""}, [&](sql::Stmt& stmt) {
        auto ordinal = ordinals.find(stmt.Int(1));
        // Skipped before the id comparison, so a session whose calls all lack a message never
        // becomes current. It is not handed to judge, and the caller treats it as a session
        // without calls.
        if (ordinal == ordinals.end()) return base::Status::OK();
        std::string_view id = stmt.TextView(0);
        if (id != current_id) {
          // A change of id means that the previous session is complete. It is judged before
          // current_id is overwritten, and numberCalls empties the buffer for the new one. On the
          // first row the buffer is empty and nothing is handed over.
          if (!loaded.empty()) judge(current_id, numberCalls(current_id, &loaded, failed));
          current_id = std::string(id);
        }
        loaded.push_back({.message_id = stmt.Int(1),
                          .call_id = stmt.Int(2),
                          .row = {.tool_name = stmt.Text(3),
                                  .category = stmt.Text(4),
                                  .input_json = stmt.Text(5),
                                  .result_content = stmt.Text(6),
                                  .message_ordinal = ordinal->second}});
        return base::Status::OK();
      }));
  // No change of id follows the last session, so it has to be handed over here.
  if (!loaded.empty()) judge(current_id, numberCalls(current_id, &loaded, failed));
  return base::Status::OK();
}

// Per-agent, per-project and per-date accumulators.
struct Group {
  // score_count is kept apart from count because sessions without a health score still count as
  // sessions but must not pull the average score down.
  int64_t count = 0, score_sum = 0, score_count = 0;
  int64_t completed = 0, errored = 0, abandoned = 0, unknown = 0;
  int64_t failure_signals = 0;

  void Add(const SignalRow& r) {
    ++count;
    failure_signals += r.tool_failure_signal_count;
    if (r.health_score) {
      score_sum += *r.health_score;
      ++score_count;
    }
    if (r.outcome == "completed") {
      ++completed;
    } else if (r.outcome == "errored") {
      ++errored;
    } else if (r.outcome == "abandoned") {
      ++abandoned;
    } else {
      // Takes an empty outcome and any other value, so the four outcome counters add up to count.
      // AggregateSignals treats an empty outcome the same way.
      ++unknown;
    }
  }
};

// No scored session gives an empty value instead of 0, which would look like a real and very bad
// score.
std::optional<double> AverageScore(int64_t sum, int64_t count) {
  if (count == 0) return std::nullopt;
  return RoundTo1(static_cast<double>(sum) / static_cast<double>(count));
}

// Needs a count of at least 1. Groups come into being in AggregateSignals together with their
// first Add, so an empty one does not reach this division.
double AverageFailures(const Group& g) {
  return RoundTo1(static_cast<double>(g.failure_signals) / static_cast<double>(g.count));
}

void fillSignalGroupAverages(const Group& g, SignalsGroupRow* row) {
  row->session_count = g.count;
  row->avg_health_score = AverageScore(g.score_sum, g.score_count);
  row->completed_rate = Percent(g.completed, g.count);
  row->avg_failure_signals = AverageFailures(g);
}

// The trend follows the map's key order, and dates without sessions are left out rather than
// filled with zeros.
std::vector<SignalsTrendBucket> buildSignalTrend(const std::map<std::string, Group>& by_date) {
  std::vector<SignalsTrendBucket> out;
  for (const auto& [date, g] : by_date) {
    out.push_back({.date = date,
                   .session_count = g.count,
                   .avg_health_score = AverageScore(g.score_sum, g.score_count),
                   .completed = g.completed,
                   .errored = g.errored,
                   .abandoned = g.abandoned,
                   .unknown = g.unknown,
                   .avg_failure_signals = AverageFailures(g)});
  }
  return out;
}

std::vector<SignalsGroupRow> buildSignalAgentRows(const std::map<std::string, Group>& by_agent) {
  std::vector<SignalsGroupRow> out;
  for (const auto& [agent, g] : by_agent) {
    out.push_back({.name = agent});
    fillSignalGroupAverages(g, &out.back());
  }
  return out;
}

// Builds the rows as for agents, in name order, then sorts by session count. The stable sort
// leaves projects of equal size in name order.
std::vector<SignalsGroupRow> buildSignalProjectRows(const std::map<std::string, Group>& by_project) {
  std::vector<SignalsGroupRow> out = buildSignalAgentRows(by_project);
  std::stable_sort(out.begin(), out.end(), [](const SignalsGroupRow& a, const SignalsGroupRow& b) {
    return a.session_count > b.session_count;
  });
  return out;
}

}  // namespace

SignalsAnalyticsResponse AggregateSignals(const std::vector<SignalRow>& rows) {
  SignalsAnalyticsResponse out;
  // Set before the early return, so the three keys are present even when there are no sessions or
  // a group stays at zero.
  out.outcome_rollup = {{"success", 0}, {"failure", 0}, {"unknown", 0}};
  // Besides saving work, this keeps the total at 1 or more for the averages below.
  if (rows.empty()) return out;
  std::map<std::string, Group> by_agent, by_project, by_date;
  int64_t score_sum = 0, compactions = 0;
  double pressure_sum = 0;
  for (const SignalRow& r : rows) {
    ++out.total_sessions;
    if (r.health_score) {
      ++out.scored_sessions;
      score_sum += *r.health_score;
    } else {
      ++out.unscored_sessions;
    }
    if (!r.health_grade.empty()) ++out.grade_distribution[r.health_grade];
    // The conditional yields a temporary string, and binding it to the const reference keeps it
    // alive to the end of the iteration.
    const std::string& outcome = r.outcome.empty() ? std::string("unknown") : r.outcome;
    ++out.outcome_distribution[outcome];
    if (outcome == "completed") {
      ++out.outcome_rollup["success"];
    } else if (outcome == "errored" || outcome == "abandoned") {
      ++out.outcome_rollup["failure"];
    } else {
      ++out.outcome_rollup["unknown"];
    }
    if (!r.outcome_confidence.empty()) ++out.outcome_confidence_distribution[r.outcome_confidence];

    SignalsToolHealth& th = out.tool_health;
    th.total_failure_signals += r.tool_failure_signal_count;
    th.total_retries += r.tool_retry_count;
    th.total_edit_churn += r.edit_churn_count;
    // A maximum over the sessions, unlike the sums around it: streaks of 2, 5 and 3 report 5.
    th.consecutive_failure_max = std::max(th.consecutive_failure_max, r.consecutive_failure_max);
    if (r.tool_failure_signal_count > 0) ++th.sessions_with_failures;

    SignalsContextHealth& ch = out.context_health;
    compactions += r.compaction_count;
    if (r.compaction_count > 0) ++ch.sessions_with_compaction;
    ch.mid_task_compaction_count += r.mid_task_compaction_count;
    if (r.mid_task_compaction_count > 0) ++ch.sessions_with_mid_task_compaction;
    // An unknown pressure is left out of both the sum and the divisor, so it does not count as 0.
    // A pressure of exactly 0.8 already counts as high.
    if (r.context_pressure_max) {
      ++ch.sessions_with_context_data;
      pressure_sum += *r.context_pressure_max;
      if (*r.context_pressure_max >= 0.8) ++ch.high_pressure_sessions;
    }
    by_agent[r.agent].Add(r);
    by_project[r.project].Add(r);
    by_date[r.date].Add(r);
  }
  // Divides by the scored sessions only. Scores 80 and 90 beside one unscored session average 85.
  out.avg_health_score = AverageScore(score_sum, out.scored_sessions);
  // The share of sessions with at least one failure signal, not of failed calls. Two such sessions
  // out of eight give 25, however many failures each had.
  out.tool_health.failure_rate = Percent(out.tool_health.sessions_with_failures, out.total_sessions);
  out.context_health.avg_compaction_count =
      RoundTo1(static_cast<double>(compactions) / static_cast<double>(out.total_sessions));
  // The average pressure is left at its initial value when no session had context data, which also
  // avoids dividing by zero.
  if (out.context_health.sessions_with_context_data > 0) {
    out.context_health.avg_context_pressure =
        RoundTo3(pressure_sum / static_cast<double>(out.context_health.sessions_with_context_data));
  }
  out.trend = buildSignalTrend(by_date);
  out.by_agent = buildSignalAgentRows(by_agent);
  out.by_project = buildSignalProjectRows(by_project);
  return out;
}

base::Result<SignalsAnalyticsResponse> DB::GetAnalyticsSignals(const base::Context& ctx,
                                                               const AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireReader(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope, AnalyticsScope::Open(lease.conn(), f, kSessionDateExpr));
  // Filled completely before the chunks start and not changed afterwards, so the pointers into it
  // that each chunk keeps stay valid.
  std::vector<SignalSeed> seeds;
  std::vector<sql::Value> args = scope.args();
  base::Status st = ForEachRow(
      lease.conn(),
      fmt::format("SELECT id, agent, project, {0}, is_automated, message_count, COALESCE(started_at, ''), "
                  "COALESCE(ended_at, ''), COALESCE(termination_status, ''), peak_context_tokens, "
                  "has_peak_context_tokens FROM sessions WHERE {1}",
                  kSessionDateExpr, scope.where().where),
      args, {"querying signal sessions", "scanning signal session", "iterating signal sessions"},
      [&](sql::Stmt& stmt) {
        std::optional<std::string> date = scope.Keep(stmt.TextView(0), stmt.TextView(3));
        if (!date) return base::Status::OK();
        seeds.push_back({.id = stmt.Text(0),
                         .agent = stmt.Text(1),
                         .project = stmt.Text(2),
                         .date = std::move(*date),
                         .is_automated = stmt.Int(4) != 0,
                         .message_count = stmt.Int(5),
                         .started_at = stmt.Text(6),
                         .ended_at = stmt.Text(7),
                         .termination_status = stmt.Text(8),
                         .peak_context_tokens = stmt.Int(9),
                         .has_peak_context = stmt.Int(10) != 0});
        return base::Status::OK();
      });
  if (!st.ok()) return st;

  // Taken once, so that all sessions are judged against the same moment however long the chunks
  // take.
  timeutil::Time now = timeutil::Time::Now();
  std::vector<SignalRow> rows;
  rows.reserve(seeds.size());
  std::vector<std::string> ids;
  for (size_t i = 0; i < seeds.size(); i += kAnalyticsChunk) {
    size_t n = std::min(kAnalyticsChunk, seeds.size() - i);
    ids.clear();
    for (size_t j = 0; j < n; ++j) ids.push_back(seeds[i + j].id);
    // Shapes and ordinals live for one iteration, so their memory is released before the next
    // chunk is read.
    TextMap<SignalShape> shapes;
    MessageIndex ordinals;
    // The order of the three steps is fixed: this one finds the key of the last answer, the next
    // fetches its text, and the tool calls then need the ordinals learned here.
    TW_RETURN_IF_ERROR(signalMessages(lease.conn(), ids, &shapes, &ordinals));
    TW_RETURN_IF_ERROR(hydrateLastAssistantContent(lease.conn(), &shapes));
    // The sessions of the chunk not yet judged. Judging removes an entry, and what remains after
    // the tool calls are the sessions without any.
    TextMap<const SignalSeed*> chunk;
    for (size_t j = 0; j < n; ++j) chunk.emplace(seeds[i + j].id, &seeds[i + j]);
    // Stands in for sessions without message rows. It is static so that shape_of can return a
    // reference to it in place of a map entry.
    static const SignalShape kNoMessages;
    auto shape_of = [&](std::string_view id) -> const SignalShape& {
      auto it = shapes.find(id);
      return it == shapes.end() ? kNoMessages : it->second;
    };
    TW_RETURN_IF_ERROR(
        signalToolCalls(lease.conn(), ids, ordinals,
                        [&](std::string_view id, const std::vector<signals::ToolCallRow>& calls) {
                          auto seed = chunk.find(id);
                          if (seed == chunk.end()) return;
                          rows.push_back(BuildSignalRow(*seed->second, shape_of(id), calls, now));
                          // Removed only after the row is built, since the seed pointer is read
                          // through this entry. The removal is what keeps the loop below from
                          // adding the session a second time.
                          chunk.erase(seed);
                        }));
    // The sessions that made no call.
    for (size_t j = 0; j < n; ++j) {
      if (!chunk.contains(seeds[i + j].id)) continue;
      // These rows follow the ones with calls, so rows is not in seed order. The aggregation does
      // not depend on that, as it sums, takes maxima and groups by key.
      rows.push_back(BuildSignalRow(seeds[i + j], shape_of(seeds[i + j].id), {}, now));
    }
  }
  return AggregateSignals(rows);
}

}  // namespace tarnwick::db
