// The signals report: each session of the window judged by the session
// signals (outcome, tool health, context pressure, health score), then
// aggregated into distributions, averages, a daily trend and per-agent and
// per-project tables.
//
// What a session's messages and calls give is judged when the session is
// written (its analytics figures, session_facts.h); the report reads those
// figures 500 sessions at a time and adds what its `sessions` row and the
// clock decide (the outcome's recent-activity rule, the context pressure by
// the session's peak). ComputeSignalFigures is that judgement, also used by
// the rows-based path of the shared PostgreSQL store through
// BuildSignalRow.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "internal/db/analytics/analytics_build.h"
#include "internal/db/analytics/analytics_filter.h"
#include "internal/db/analytics/reports.h"
#include "internal/db/db.h"
#include "internal/db/sql/pool.h"
#include "internal/signals/signals.h"

namespace tarnwick::db {

namespace {

// Empty text and a zero parsed time both count as no instant, so undated messages and sessions
// without an end drop out of the latest-activity comparison.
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
  // Counts system messages too. BuildSignalRowFromFigures later takes the larger of this and the
  // count on the session row.
  ++shape->loaded;
  // Keeps the maximum and not the last one seen, so timestamps that run backwards do no harm. Text
  // that does not parse leaves the value as it was.
  if (auto t = ParseInstant(timestamp); t && (!shape->latest || t->After(*shape->latest))) shape->latest = t;
  // The first non-empty model wins, which is one reason the rows must arrive in ordinal order.
  if (shape->model.empty() && !model.empty()) shape->model = std::string(model);
  // A message that reported no context size gets an entry as well; the flag tells a reported zero
  // from no report.
  shape->context.push_back({ordinal, context_tokens, has_context_tokens});
  // System messages have counted for the total, the latest instant, the model and the context
  // sizes by now, but must not become the last role or the last assistant message. A session that
  // ends in a system note is thus judged by the message before it.
  if (is_system) return;
  if (role == "user" || role == "assistant") {
    // The comparison saves building a new string while the same role repeats. Roles other than
    // these two leave the last role unchanged.
    if (shape->last_role != role) shape->last_role = std::string(role);
  }
  // Records the key alone. The text that BuildSignalRow reads, last_assistant_content, is not
  // filled here, so a caller on that path must set it first.
  if (role == "assistant") shape->last_assistant_key = key;
}

// Returns the latest of the messages' instant, the session's end and its start, or nullopt when
// none of them is usable. A session with undated messages and no end falls back to its start.
static std::optional<timeutil::Time> maxSignalActivity(std::optional<timeutil::Time> latest,
                                                       const SignalSeed& seed) {
  for (const std::string* text : {&seed.ended_at, &seed.started_at}) {
    if (auto t = ParseInstant(*text); t && (!latest || t->After(*latest))) latest = t;
  }
  return latest;
}

// Walks back from the last call and stops at the first one that is no failure, so the calls must
// be in their stored order. For ok, fail, ok, fail, fail the streak is 2; for no calls it is 0.
static int64_t computeFinalFailureStreak(const std::vector<signals::ToolCallRow>& calls) {
  int64_t streak = 0;
  for (auto it = calls.rbegin(); it != calls.rend() && signals::IsFailure(*it); ++it) ++streak;
  return streak;
}

// Uses nothing but the messages and calls, neither the clock nor the session row, which is what
// allows the result to be stored and judged again later. Whether the last answer gives up is
// decided by the caller and passed in.
SignalFigures ComputeSignalFigures(const SignalShape& shape, const std::vector<signals::ToolCallRow>& calls,
                                   bool gives_up) {
  SignalFigures f;
  f.loaded = shape.loaded;
  // Stays empty when no message had a usable timestamp, so that the reader can tell this from an
  // instant of 0.
  if (shape.latest) f.latest_ns = shape.latest->UnixNanos();
  f.last_role = shape.last_role;
  f.gives_up = gives_up;
  f.model = shape.model;
  f.final_failure_streak = computeFinalFailureStreak(calls);
  std::vector<signals::ContextTokenRow> context;
  context.reserve(shape.context.size());
  for (const signals::ContextTokenRowWithOrdinal& m : shape.context) {
    context.push_back({m.context_tokens, m.has_context_tokens});
    // True as soon as one message reported a size. The health score then treats the session as
    // having context data even without a stored peak.
    f.any_context = f.any_context || m.has_context_tokens;
  }
  // The compactions depend on the context sizes alone.
  f.compactions = signals::ComputeContextPressure(context, 0, "").compaction_count;
  // Takes the shape's own entries and not the stripped list above, because a boundary is named by
  // its message ordinal and has to be matched with the ordinals of the calls.
  std::vector<int64_t> boundaries = signals::CompactionBoundaryOrdinals(shape.context);
  // Without a compaction there is nothing to be in the middle of, so the list of calls is not
  // built and the count keeps its default.
  if (!boundaries.empty()) {
    std::vector<signals::ToolCallOrdinal> ordinals;
    ordinals.reserve(calls.size());
    for (const signals::ToolCallRow& c : calls) ordinals.push_back({c.message_ordinal, c.tool_name});
    f.mid_task_compactions = signals::CountMidTaskCompactions(boundaries, ordinals);
  }
  signals::ToolHealthResult health = signals::ComputeToolHealth(calls);
  f.failures = health.failure_count;
  f.retries = health.retry_count;
  f.edit_churn = health.edit_churn_count;
  f.consecutive_failure_max = health.consecutive_failure_max;
  // Separates a session without calls from one whose calls all went well. It feeds has_tool_data
  // in the score and also decides the order of rows in GetAnalyticsSignals.
  f.has_calls = !calls.empty();
  return f;
}

// Adds what the session row and the clock decide to the stored figures. The outcome comes first
// because the health score takes it as input. The message count used is the larger of the row's
// and the loaded one: a row that says 5 with 3 messages loaded is judged as 5.
SignalRow BuildSignalRowFromFigures(const SignalSeed& seed, const SignalFigures& f, timeutil::Time now) {
  std::optional<timeutil::Time> latest;
  // Rebuilds the instant from its nanoseconds; maxSignalActivity then compares it with the
  // session's end and start.
  if (f.latest_ns) latest = timeutil::Time::FromUnixNanos(*f.latest_ns);
  signals::OutcomeInput outcome_in{
      .is_automated = seed.is_automated,
      .message_count = std::max(seed.message_count, f.loaded),
      .last_role = f.last_role,
      .final_failure_streak = f.final_failure_streak,
      .termination_status = seed.termination_status,
      .last_assistant_gives_up = f.gives_up,
      .last_activity = maxSignalActivity(latest, seed),
  };
  signals::OutcomeResult outcome = signals::ClassifyOutcome(outcome_in, now);
  // The pressure depends on the session's peak and the first model alone.
  std::optional<double> pressure =
      signals::ComputeContextPressure({}, seed.peak_context_tokens, f.model).pressure;
  signals::HealthResult score = signals::ComputeHealthScore({
      .outcome = outcome.outcome,
      .outcome_confidence = outcome.confidence,
      .has_tool_data = f.has_calls,
      .tool_failure_signals = f.failures,
      .tool_retries = f.retries,
      .edit_churn = f.edit_churn,
      .consecutive_failures = f.consecutive_failure_max,
      .has_context_data = seed.has_peak_context || pressure.has_value() || f.any_context,
      .compaction_count = f.compactions,
      .mid_task_compactions = f.mid_task_compactions,
      .context_pressure = pressure,
  });
  // Designated initializers must follow the order in which SignalRow declares its fields, so a new
  // field goes in at its declared place.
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
      .tool_failure_signal_count = f.failures,
      .tool_retry_count = f.retries,
      .edit_churn_count = f.edit_churn,
      .consecutive_failure_max = f.consecutive_failure_max,
      .compaction_count = f.compactions,
      .mid_task_compaction_count = f.mid_task_compactions,
      .context_pressure_max = pressure,
  };
}

// Goes through the same two steps as the stored-figures path, so equal messages and calls give an
// equal row on either path.
SignalRow BuildSignalRow(const SignalSeed& seed, const SignalShape& shape,
                         const std::vector<signals::ToolCallRow>& calls, timeutil::Time now) {
  return BuildSignalRowFromFigures(
      seed, ComputeSignalFigures(shape, calls, signals::HasGiveUpPattern(shape.last_assistant_content)), now);
}

namespace {

// Per-agent, per-project and per-date accumulators.
struct Group {
  // score_count is kept apart from count because a session may have no score; dividing score_sum
  // by count would pull the average down.
  int64_t count = 0, score_sum = 0, score_count = 0;
  int64_t completed = 0, errored = 0, abandoned = 0, unknown = 0;
  int64_t failure_signals = 0;

  // Raises exactly one of the four outcome counters per session, so together they always add up to
  // count.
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
      // Takes in an empty outcome and any name not listed above.
      ++unknown;
    }
  }
};

// No scored session gives no average rather than 0, which would read as the worst score. A sum of
// 250 over 3 sessions is 83.33 before rounding.
std::optional<double> AverageScore(int64_t sum, int64_t count) {
  if (count == 0) return std::nullopt;
  return RoundTo1(static_cast<double>(sum) / static_cast<double>(count));
}

// Needs a count above 0. That holds because AggregateSignals creates a group and adds a session to
// it in the same statement.
double AverageFailures(const Group& g) {
  return RoundTo1(static_cast<double>(g.failure_signals) / static_cast<double>(g.count));
}

// The score is averaged over the scored sessions, while the completed rate and the failures are
// taken over all sessions of the group. With 4 sessions of which 3 have a score, the divisors are
// 3 and 4.
void fillSignalGroupAverages(const Group& g, SignalsGroupRow* row) {
  row->session_count = g.count;
  row->avg_health_score = AverageScore(g.score_sum, g.score_count);
  row->completed_rate = Percent(g.completed, g.count);
  row->avg_failure_signals = AverageFailures(g);
}

// The map hands out its dates in text order, which is the order of time for dates written year
// first. A date without sessions gets no bucket.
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
    // The row goes in with its name first and is then filled in place through back(), so no
    // pointer into the vector outlives the next push_back.
    out.push_back({.name = agent});
    fillSignalGroupAverages(g, &out.back());
  }
  return out;
}

std::vector<SignalsGroupRow> buildSignalProjectRows(const std::map<std::string, Group>& by_project) {
  // The agent builder only copies the map's key into the name, so it serves projects as well and
  // leaves them in name order.
  std::vector<SignalsGroupRow> out = buildSignalAgentRows(by_project);
  // The sort must be stable: projects with equal counts then keep their name order. Counts of
  // alpha 2, beta 2 and gamma 3 come out as gamma, alpha, beta.
  std::stable_sort(out.begin(), out.end(), [](const SignalsGroupRow& a, const SignalsGroupRow& b) {
    return a.session_count > b.session_count;
  });
  return out;
}

}  // namespace

// Sums everything in one pass over the rows and divides afterwards, when the totals are final.
SignalsAnalyticsResponse AggregateSignals(const std::vector<SignalRow>& rows) {
  SignalsAnalyticsResponse out;
  // The three keys are set up front so that they appear even at 0. The other distributions hold
  // only the values that occurred.
  out.outcome_rollup = {{"success", 0}, {"failure", 0}, {"unknown", 0}};
  // Also protects the divisions by total_sessions below, which from here on is at least 1.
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
    // The conditional makes a temporary string in both cases; binding it to a const reference
    // keeps it alive to the end of this iteration.
    const std::string& outcome = r.outcome.empty() ? std::string("unknown") : r.outcome;
    ++out.outcome_distribution[outcome];
    if (outcome == "completed") {
      ++out.outcome_rollup["success"];
    } else if (outcome == "errored" || outcome == "abandoned") {
      // Errored and abandoned sessions share one rollup entry but stay apart in
      // outcome_distribution.
      ++out.outcome_rollup["failure"];
    } else {
      ++out.outcome_rollup["unknown"];
    }
    if (!r.outcome_confidence.empty()) ++out.outcome_confidence_distribution[r.outcome_confidence];

    SignalsToolHealth& th = out.tool_health;
    th.total_failure_signals += r.tool_failure_signal_count;
    th.total_retries += r.tool_retry_count;
    th.total_edit_churn += r.edit_churn_count;
    // The largest streak of any one session, not a sum: streaks of 2, 5 and 3 give 5.
    th.consecutive_failure_max = std::max(th.consecutive_failure_max, r.consecutive_failure_max);
    if (r.tool_failure_signal_count > 0) ++th.sessions_with_failures;

    SignalsContextHealth& ch = out.context_health;
    // Summed in a local because only its average is reported, whereas the mid-task count is
    // reported as a total.
    compactions += r.compaction_count;
    if (r.compaction_count > 0) ++ch.sessions_with_compaction;
    ch.mid_task_compaction_count += r.mid_task_compaction_count;
    if (r.mid_task_compaction_count > 0) ++ch.sessions_with_mid_task_compaction;
    // A session without a pressure is left out of the sum and the divisor, so it does not count as
    // 0.
    if (r.context_pressure_max) {
      ++ch.sessions_with_context_data;
      pressure_sum += *r.context_pressure_max;
      // The bound is inclusive: a pressure of exactly 0.8 counts as high.
      if (*r.context_pressure_max >= 0.8) ++ch.high_pressure_sessions;
    }
    // operator[] creates an empty group the first time a name is seen. An empty name is a group of
    // its own.
    by_agent[r.agent].Add(r);
    by_project[r.project].Add(r);
    by_date[r.date].Add(r);
  }
  out.avg_health_score = AverageScore(score_sum, out.scored_sessions);
  // The share of sessions with at least one failure, not failures per call: one session with ten
  // failures weighs as much as one with a single failure.
  out.tool_health.failure_rate = Percent(out.tool_health.sessions_with_failures, out.total_sessions);
  // Divides by all sessions, including those without a compaction or any context data.
  out.context_health.avg_compaction_count =
      RoundTo1(static_cast<double>(compactions) / static_cast<double>(out.total_sessions));
  // Without a session that has a pressure there is nothing to divide by, and the average keeps its
  // default.
  if (out.context_health.sessions_with_context_data > 0) {
    out.context_health.avg_context_pressure =
        RoundTo3(pressure_sum / static_cast<double>(out.context_health.sessions_with_context_data));
  }
  out.trend = buildSignalTrend(by_date);
  out.by_agent = buildSignalAgentRows(by_agent);
  out.by_project = buildSignalProjectRows(by_project);
  return out;
}

// Reads the session rows first, then their stored figures chunk by chunk, and joins the two by
// position into one row per kept session.
base::Result<SignalsAnalyticsResponse> GetAnalyticsSignals(DB& handle, const base::Context& ctx,
                                                           const AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(Lease lease, handle.Reader()->Acquire(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope, AnalyticsScope::Open(lease.conn(), f, kSessionDateExpr));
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
        // Yields the session's date when the scope keeps it and nothing otherwise; that date
        // becomes the key of the trend.
        std::optional<std::string> date = scope.Keep(stmt.TextView(0), stmt.TextView(3));
        if (!date) return base::Status::OK();
        // The column numbers follow the SELECT list above, so a column added in its middle shifts
        // those after it.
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

  // Taken once, so that the recent-activity rule measures all sessions of the report against the
  // same instant.
  timeutil::Time now = timeutil::Time::Now();
  std::vector<SignalRow> rows;
  rows.reserve(seeds.size());
  std::vector<std::string> ids;
  std::vector<SignalFigures> figures;
  std::vector<size_t> order;
  for (size_t i = 0; i < seeds.size(); i += kAnalyticsChunk) {
    size_t n = std::min(kAnalyticsChunk, seeds.size() - i);
    ids.clear();
    for (size_t j = 0; j < n; ++j) ids.push_back(seeds[i + j].id);
    // Resets all entries to their defaults, so a session for which no figures arrive does not
    // inherit those of the previous chunk.
    figures.assign(n, SignalFigures{});
    st = ForEachSessionFacts(lease.conn(), ids, FactsPart::kCore,
                             [&](size_t j, const SessionFacts& f) { figures[j] = f.signals; });
    if (!st.ok()) return base::Status::Wrap(st, "querying signal messages");
    // The chunk's sessions with calls by id, then those without in row
    // order: the order in which their rows have always been summed.
    order.clear();
    // The order matters for the context pressure, which AggregateSignals adds up as a double:
    // another order can change its last bits. The other totals are integers.
    for (size_t j = 0; j < n; ++j) {
      if (figures[j].has_calls) order.push_back(j);
    }
    // Sorts positions by the ids they point to. With ids c, a, b, of which c and a have calls, the
    // order becomes 1, 0, 2.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ids[a] < ids[b]; });
    for (size_t j = 0; j < n; ++j) {
      if (!figures[j].has_calls) order.push_back(j);
    }
    // figures is indexed within the chunk and seeds over the whole run, hence j for the one and i
    // + j for the other.
    for (size_t j : order) rows.push_back(BuildSignalRowFromFigures(seeds[i + j], figures[j], now));
  }
  return AggregateSignals(rows);
}

}  // namespace tarnwick::db
