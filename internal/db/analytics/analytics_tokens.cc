// The token economics report: context fill, tokens per model and week,
// prompt caching, cost at the stored prices and output speed. Each model
// response counts once (usage_keys.h), so a continued session that repeats
// its parent's replies adds nothing twice.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <unordered_map>

#include "internal/base/cores.h"
#include "internal/db/analytics/analytics_filter.h"
#include "internal/db/analytics/reports.h"
#include "internal/db/analytics/session_facts.h"
#include "internal/db/analytics/usage_keys.h"
#include "internal/db/analytics/usage_rows.h"
#include "internal/db/db.h"
#include "internal/db/pricing.h"
#include "internal/db/sql/pool.h"
#include "internal/timeutil/time.h"

namespace tarnwick::db {

namespace {

constexpr double kContextWindow = 200'000;
// Threads that decode the report's stored figures at most.
constexpr int kDecodeThreads = 4;
constexpr int64_t kMaxOutput = 2'000'000;

struct UtilRange {
  std::string_view label;
  double low, high;
};
constexpr std::array<UtilRange, 5> kUtilization = {{
    {"<25%", 0, 25},
    {"25-50%", 25, 50},
    {"50-75%", 50, 75},
    {"75-90%", 75, 90},
    {">90%", 90, 101},
}};

double Quotient(double a, double b) { return b == 0 ? 0 : a / b; }

struct TokSession {
  std::string id, date, week;
  int64_t user_messages = 0;
  std::optional<double> duration_min;
  std::optional<int64_t> total_output;
  int64_t message_output = 0;
  bool has_message_output = false;
  bool has_input_row = false;  // a counted response with input tokens
  bool has_output = false;     // an output figure, from its messages or its total
};

// A model met among the messages, with the sessions it answered in (each
// once: the rows come grouped by session).
struct ModelSeen {
  std::string name = {};
  int64_t messages = 0;
  std::vector<size_t> sessions = {};
  int64_t output = 0, input = 0, cache_read = 0, cache_creation = 0, tool_calls = 0;
  int64_t cache_creation_1h = 0;  // of cache_creation, the writes kept for one hour
};

// The index of a model's entry, made on first sight.
class ModelIndex {
 public:
  size_t Of(std::string_view name) {
    if (last_ < seen_.size() && seen_[last_].name == name) return last_;
    auto it = by_name_.find(name);
    if (it == by_name_.end()) {
      it = by_name_.emplace(std::string(name), seen_.size()).first;
      seen_.push_back(ModelSeen{.name = std::string(name)});
    }
    last_ = it->second;
    return last_;
  }
  std::vector<ModelSeen>& seen() { return seen_; }
  const std::map<std::string, size_t, std::less<>>& by_name() const { return by_name_; }

 private:
  std::vector<ModelSeen> seen_;
  std::map<std::string, size_t, std::less<>> by_name_;
  size_t last_ = SIZE_MAX;
};

// One counted message, kept small: a year holds a million of them. The
// counters fit 32 bits (each is clamped to 0..2,000,000).
struct MsgRow {
  uint32_t session = 0;  // index into the kept sessions
  uint32_t model = 0;    // index into the models met
  int32_t output = 0, input = 0, cache_read = 0, cache_creation = 0, cache_creation_1h = 0;
  bool has_input = false, has_output = false;
};

}  // namespace

DistributionStats computeDistribution(std::vector<double>& values) {
  DistributionStats d;
  if (values.empty()) return d;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  double sum = 0;
  for (double v : values) sum += v;
  auto at = [&](double q) {
    return values[std::min(n - 1, static_cast<size_t>(static_cast<double>(n) * q))];
  };
  d.avg = RoundTo1(sum / static_cast<double>(n));
  d.median = RoundTo1(at(0.5));
  d.p95 = RoundTo1(at(0.95));
  d.min = RoundTo1(values.front());
  d.max = RoundTo1(values.back());
  d.count = static_cast<int64_t>(n);
  return d;
}

namespace {

// The sessions of the report's window, with the peak context fill of each
// that has one (as a share of the context window, in per cent).
base::Status ReadTokenSessions(sql::Conn& conn, AnalyticsScope& scope, std::vector<TokSession>& sessions,
                               std::vector<double>& peaks) {
  std::vector<sql::Value> args = scope.args();
  return ForEachRow(
      conn,
      fmt::format(
          "SELECT id, {0}, COALESCE(started_at, ''), COALESCE(ended_at, ''), user_message_count, "
          "peak_context_tokens, has_peak_context_tokens, total_output_tokens, has_total_output_tokens "
          "FROM sessions WHERE {1}",
          kSessionDateExpr, scope.where().where),
      args, {"querying token sessions", "scanning token session", "iterating token sessions"},
      [&](sql::Stmt& stmt) {
        std::optional<std::string> date = scope.Keep(stmt.TextView(0), stmt.TextView(1));
        if (!date) return base::Status::OK();
        TokSession s;
        s.id = stmt.Text(0);
        s.week = bucketDate(*date, "week");
        s.date = *date;
        s.user_messages = stmt.Int(4);
        timeutil::Time start = timeutil::ParseRFC3339(stmt.TextView(2));
        timeutil::Time end = timeutil::ParseRFC3339(stmt.TextView(3));
        if (!start.IsZero() && !end.IsZero() && end.After(start))
          s.duration_min = static_cast<double>(end.Sub(start)) / 60e9;
        if (stmt.Int(6) != 0 && stmt.Int(5) > 0)
          peaks.push_back(std::min(100.0, static_cast<double>(stmt.Int(5)) / kContextWindow * 100));
        if (stmt.Int(8) != 0) s.total_output = stmt.Int(7);
        sessions.push_back(std::move(s));
        return base::Status::OK();
      });
}

// The messages of `sessions` into `counted` (one row per response),
// `messages` (every message) and `models`.
base::Status CountTokenMessages(sql::Conn& conn, const std::vector<TokSession>& sessions,
                                CountedResponses<MsgRow>& counted, int64_t& messages, ModelIndex& models) {
  // Session-id then ordinal order, so that the first copy of a response in
  // that order is the one kept when copies tie.
  std::vector<size_t> order(sessions.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sessions[a].id < sessions[b].id; });
  std::vector<std::string> ids;
  ids.reserve(order.size());
  for (size_t i : order) ids.push_back(sessions[i].id);
  TextMap<size_t> index;
  for (size_t i = 0; i < sessions.size(); ++i) index.emplace(sessions[i].id, i);

  // Each session's assistant messages with a model and its calls by the
  // model of their message, from its analytics figures; the chunks in
  // session-id order, as the rows have always been read.
  // The stored figures are decoded on a few threads, then taken in order.
  std::vector<SessionFacts> all_facts;
  if (base::Status st = ReadSessionFactsOf(conn, ids, FactsPart::kTokens,
                                           std::min(base::UsableCores(), kDecodeThreads), &all_facts);
      !st.ok()) {
    return base::Status::Wrap(st, "querying token messages");
  }
  {
    size_t rows = 0;
    for (const SessionFacts& facts : all_facts) rows += facts.tokens.rows.size();
    counted.Reserve(rows);
  }
  for (size_t i = 0; i < ids.size(); i += kAnalyticsChunk) {
    std::span<const std::string> chunk(ids.data() + i, std::min(kAnalyticsChunk, ids.size() - i));
    // The calls of other messages count where the model is known by the end
    // of the chunk's messages.
    std::vector<std::pair<std::string, int64_t>> other_calls;
    for (size_t j = 0; j < chunk.size(); ++j) {
      const SessionFacts& facts = all_facts[i + j];
      const size_t session = index.find(chunk[j])->second;
      const TokenFigures& t = facts.tokens;
      std::vector<uint32_t> global(t.models.size());
      for (size_t m = 0; m < t.models.size(); ++m)
        global[m] = static_cast<uint32_t>(models.Of(t.models[m]));
      for (const TokenFigureRow& row : t.rows) {
        MsgRow r;
        r.session = static_cast<uint32_t>(session);
        r.model = global[row.model];
        r.output = row.output;
        r.input = row.input;
        r.cache_read = row.cache_read;
        r.cache_creation = row.cache_creation;
        r.cache_creation_1h = row.cache_creation_1h;
        r.has_input = row.has_input;
        r.has_output = row.has_output;
        // Every message counts as a message; its tokens count once per response.
        ++messages;
        ModelSeen& m = models.seen()[r.model];
        ++m.messages;
        if (m.sessions.empty() || m.sessions.back() != r.session) m.sessions.push_back(r.session);
        counted.AddKeyed(row.key, r.output, r);
      }
      for (size_t m = 0; m < t.models.size(); ++m)
        models.seen()[global[m]].tool_calls += t.assistant_calls[m];
      other_calls.insert(other_calls.end(), t.other_calls.begin(), t.other_calls.end());
    }
    for (const auto& [model, n] : other_calls) {
      // A model no assistant message of the window has counts nothing.
      auto found = models.by_name().find(model);
      if (found != models.by_name().end()) models.seen()[found->second].tool_calls += n;
    }
  }
  return base::Status::OK();
}

// The counted responses summed by session (`session_input`), by model
// (`counted_model` marks the models with a counted response) and for the
// prompt cache.
void SumTokenResponses(CountedResponses<MsgRow>& counted, std::vector<TokSession>& sessions,
                       ModelIndex& models, std::vector<int64_t>& session_input,
                       std::vector<bool>& counted_model, TokenEconomicsResponse& out) {
  counted.Resolve(std::min(base::UsableCores(), kDecodeThreads));
  counted.ForEach([&](const MsgRow& r) {
    TokSession& s = sessions[r.session];
    if (r.has_input) {
      session_input[r.session] += r.input;
      s.has_input_row = true;
    }
    if (r.has_output) {
      s.message_output += r.output;
      s.has_message_output = true;
    }
    ModelSeen& m = models.seen()[r.model];
    counted_model[r.model] = true;
    m.output += r.output;
    m.input += r.input;
    m.cache_read += r.cache_read;
    m.cache_creation += r.cache_creation;
    m.cache_creation_1h += r.cache_creation_1h;
    out.cache.total_input_tokens += r.input;
    out.cache.total_cache_read_tokens += r.cache_read;
    out.cache.total_cache_create_tokens += r.cache_creation;
  });
  out.total_input_tokens = out.cache.total_input_tokens;
}

// The sessions of one week: those with input or output figures.
struct TokenWeek {
  int64_t input = 0, output = 0;
  int64_t sessions = 0, input_sessions = 0, output_sessions = 0;
};

// Each session's output (from its messages, else its total) summed by week
// and by day, with the output speed and the spread of output per session.
void SumTokenOutputs(const std::vector<TokSession>& sessions, const std::vector<int64_t>& session_input,
                     int64_t messages, std::map<std::string, TokenWeek>& weeks,
                     std::map<std::string, int64_t>& days, TokenEconomicsResponse& out) {
  std::vector<double> outputs, rates;
  double total_duration = 0;
  for (size_t i = 0; i < sessions.size(); ++i) {
    const TokSession& s = sessions[i];
    if (s.duration_min) total_duration += *s.duration_min;
    std::optional<int64_t> output;
    if (s.has_message_output) {
      output = s.message_output;
    } else if (s.total_output) {
      output = *s.total_output;
    }
    if (s.has_input_row || output) {
      TokenWeek& w = weeks[s.week];
      ++w.sessions;
      if (s.has_input_row) {
        w.input += session_input[i];
        ++w.input_sessions;
      }
      if (output) {
        w.output += *output;
        ++w.output_sessions;
      }
    }
    if (!output) continue;
    days[s.date] += *output;
    out.total_output_tokens += *output;
    if (*output > 0) {
      outputs.push_back(static_cast<double>(*output));
      if (s.duration_min && *s.duration_min >= 1)
        rates.push_back(static_cast<double>(*output) / *s.duration_min);
    }
  }
  out.tokens_per_minute = RoundTo1(Quotient(static_cast<double>(out.total_output_tokens), total_duration));
  out.avg_output_per_msg =
      RoundTo1(Quotient(static_cast<double>(out.total_output_tokens), static_cast<double>(messages)));

  out.tokens_per_minute_stats = computeDistribution(rates);
  out.output_per_session_stats = computeDistribution(outputs);
}

// One entry per model, the most messages first.
void TokenModelBreakdown(ModelIndex& models, const std::vector<TokSession>& sessions,
                         const std::vector<bool>& counted_model, int64_t messages,
                         TokenEconomicsResponse& out) {
  for (const auto& [model, index_of] : models.by_name()) {
    ModelSeen& a = models.seen()[index_of];
    ModelUsage u;
    u.model = model;
    u.messages = a.messages;
    // Ascending session order, as the sums below have always been taken.
    std::sort(a.sessions.begin(), a.sessions.end());
    u.sessions = static_cast<int64_t>(a.sessions.size());
    u.pct = Percent(a.messages, messages);
    u.output_tokens = a.output;
    u.input_tokens = a.input;
    u.cache_read_tokens = a.cache_read;
    u.cache_create_tokens = a.cache_creation;
    // Calls count for the models with a counted response.
    const int64_t tool_calls = counted_model[index_of] ? a.tool_calls : 0;
    u.tool_calls = tool_calls;
    double duration = 0;
    int64_t with_duration = 0, user_messages = 0;
    for (size_t i : a.sessions) {
      user_messages += sessions[i].user_messages;
      if (sessions[i].duration_min) {
        duration += *sessions[i].duration_min;
        ++with_duration;
      }
    }
    u.avg_duration_min = RoundTo1(Quotient(duration, static_cast<double>(with_duration)));
    u.avg_messages_per_session =
        RoundTo1(Quotient(static_cast<double>(a.messages), static_cast<double>(u.sessions)));
    u.autonomy_ratio =
        RoundTo1(Quotient(static_cast<double>(tool_calls), static_cast<double>(user_messages)));
    out.model_breakdown.push_back(std::move(u));
  }
  std::stable_sort(out.model_breakdown.begin(), out.model_breakdown.end(),
                   [](const ModelUsage& a, const ModelUsage& b) { return a.messages > b.messages; });
}

// The cost of each priced model, the dearest first, and the models with
// tokens but no price.
void TokenModelCosts(ModelIndex& models, const base::Result<std::shared_ptr<const PricingMap>>& prices,
                     TokenEconomicsResponse& out) {
  double total = 0;
  for (const auto& [model, index_of] : models.by_name()) {
    const ModelSeen& a = models.seen()[index_of];
    PriceLookup p = prices.ok() ? LookupOK(**prices, model) : PriceLookup{};
    if (!p.found) {
      if (a.input + a.output + a.cache_read + a.cache_creation > 0) out.unpriced_models.push_back(model);
      continue;
    }
    if (!(p.rates.input > 0 || p.rates.output > 0)) continue;
    const double input = static_cast<double>(a.input) / 1e6 * p.rates.input;
    const double output = static_cast<double>(a.output) / 1e6 * p.rates.output;
    const double cache = CacheWriteCost(a.cache_creation, a.cache_creation_1h, p.rates) +
                         static_cast<double>(a.cache_read) / 1e6 * p.rates.cache_read;
    ModelCost c{model, RoundTo2(input), RoundTo2(output), RoundTo2(cache), RoundTo2(input + output + cache)};
    total += c.total_cost;
    out.cost_by_model.push_back(std::move(c));
  }
  out.total_estimated_cost = RoundTo2(total);
  std::stable_sort(out.cost_by_model.begin(), out.cost_by_model.end(),
                   [](const ModelCost& a, const ModelCost& b) { return a.total_cost > b.total_cost; });
}

// The output trend: one entry per week, in date order.
void TokenTrend(const std::map<std::string, TokenWeek>& weeks, TokenEconomicsResponse& out) {
  for (const auto& [date, w] : weeks) {
    TokenTrendEntry t;
    t.date = date;
    t.input_tokens = w.input;
    t.output_tokens = w.output;
    t.sessions = w.sessions;
    t.input_sessions = w.input_sessions;
    t.output_sessions = w.output_sessions;
    t.avg_input_per_session =
        RoundTo1(Quotient(static_cast<double>(w.input), static_cast<double>(t.input_sessions)));
    t.avg_per_session =
        RoundTo1(Quotient(static_cast<double>(w.output), static_cast<double>(t.output_sessions)));
    out.output_trend.push_back(std::move(t));
  }
}

}  // namespace

base::Result<TokenEconomicsResponse> GetAnalyticsTokenEconomics(DB& handle, const base::Context& ctx,
                                                                const AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(Lease lease, handle.Reader()->Acquire(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope, AnalyticsScope::Open(lease.conn(), f, kSessionDateExpr));
  std::vector<TokSession> sessions;
  std::vector<double> peaks;
  TW_RETURN_IF_ERROR(ReadTokenSessions(lease.conn(), scope, sessions, peaks));

  TokenEconomicsResponse out;
  if (sessions.empty()) return out;
  for (const UtilRange& r : kUtilization) {
    int64_t n = 0;
    for (double p : peaks) n += p >= r.low && p < r.high ? 1 : 0;
    out.context_utilization.push_back({std::string(r.label), n});
  }
  if (!peaks.empty()) {
    double sum = 0;
    for (double p : peaks) sum += p;
    out.avg_peak_context_pct = RoundTo1(sum / static_cast<double>(peaks.size()));
  }

  CountedResponses<MsgRow> counted;
  int64_t messages = 0;
  ModelIndex models;
  TW_RETURN_IF_ERROR(CountTokenMessages(lease.conn(), sessions, counted, messages, models));

  std::vector<int64_t> session_input(sessions.size(), 0);
  std::vector<bool> counted_model(models.seen().size(), false);
  SumTokenResponses(counted, sessions, models, session_input, counted_model, out);

  // Each session falls into one week: the week's sessions are those with
  // input or output figures.
  std::map<std::string, TokenWeek> weeks;
  std::map<std::string, int64_t> days;
  SumTokenOutputs(sessions, session_input, messages, weeks, days, out);

  TokenModelBreakdown(models, sessions, counted_model, messages, out);

  // Prices are best effort: without them no model has a cost, and every
  // model with tokens is named as unpriced.
  auto prices = LoadPricingMap(handle);
  TokenModelCosts(models, prices, out);

  for (const auto& [date, output] : days) out.daily_output.push_back({date, output});

  const int64_t read = out.cache.total_cache_read_tokens;
  const int64_t denominator = read + out.cache.total_input_tokens + out.cache.total_cache_create_tokens;
  out.cache.cache_hit_rate = Percent(read, denominator);
  TokenTrend(weeks, out);
  return out;
}

}  // namespace tarnwick::db
