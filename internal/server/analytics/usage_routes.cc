// The usage summary and top-session routes (camel-case keys): the daily
// usage with its per-project, per-model and per-agent totals, cache figures
// and the comparison with the period just before.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/db/store.h"
#include "internal/reports/report_table.h"
#include "internal/server/analytics/analytics_routes.h"
#include "internal/server/http/respond.h"
#include "internal/server/server.h"
#include "internal/timeutil/zone.h"

namespace tarnwick::server {

namespace {

constexpr int64_t kDefaultTopSessions = 20;
constexpr int64_t kMaxTopSessions = 100;

// The sums of one project, model or agent over the range.
struct UsageTotal {
  std::string name;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_tokens = 0;
  int64_t cache_read_tokens = 0;
  double cost = 0;
};

struct Comparison {
  std::string prior_from;
  std::string prior_to;
  double prior_total_cost = 0;
  double delta_pct = 0;
};

// Sums the breakdown rows that `rows` picks from each day by name, highest
// cost first, then by name in byte order.
template <typename Rows>
std::vector<UsageTotal> foldTotals(const std::vector<db::DailyUsageEntry>& daily, Rows rows) {
  std::map<std::string, UsageTotal> by_name;
  for (const db::DailyUsageEntry& day : daily) {
    const std::vector<db::UsageBreakdown>* list = rows(day);
    if (list == nullptr) continue;
    for (const db::UsageBreakdown& b : *list) {
      UsageTotal& t = by_name[b.name];
      t.name = b.name;
      t.input_tokens += b.input_tokens;
      t.output_tokens += b.output_tokens;
      t.cache_creation_tokens += b.cache_creation_tokens;
      t.cache_read_tokens += b.cache_read_tokens;
      t.cost += b.cost;
    }
  }
  std::vector<UsageTotal> out;
  out.reserve(by_name.size());
  for (auto& [name, t] : by_name) out.push_back(std::move(t));
  std::stable_sort(out.begin(), out.end(), [](const UsageTotal& a, const UsageTotal& b) {
    if (a.cost != b.cost) return a.cost > b.cost;
    return a.name < b.name;
  });
  return out;
}

void WriteTotals(base::JsonWriter& j, std::string_view key, std::string_view name_key,
                 const std::vector<UsageTotal>& totals) {
  j.Key(key).BeginArray();
  for (const UsageTotal& t : totals) {
    j.BeginObject()
        .KV(name_key, t.name)
        .KV("inputTokens", t.input_tokens)
        .KV("outputTokens", t.output_tokens)
        .KV("cacheCreationTokens", t.cache_creation_tokens)
        .KV("cacheReadTokens", t.cache_read_tokens)
        .KV("cost", t.cost)
        .EndObject();
  }
  j.EndArray();
}

// Answers a failed store call: nothing for a cancelled request, 504 after
// the deadline, 501 over the read-only store, else logged and 500.
void UsageFailed(ResponseWriter& w, const base::Status& st, std::string_view what) {
  if (HandleContextError(w, st)) return;
  if (HandleReadOnly(w, st)) return;
  if (HandleDiskFull(w, what, st)) return;
  base::Logf("{} error: {}", what, st.message());
  WriteError(w, 500, "internal server error");
}

// The previous period: as many dates as f's range, ending the day before
// f.from; nothing when a date does not parse or its usage query fails.
std::optional<Comparison> computeComparison(Server& s, const Request& r, double current_cost,
                                            const db::UsageFilter& f) {
  std::optional<int64_t> from = timeutil::ParseDate(f.from);
  std::optional<int64_t> to = timeutil::ParseDate(f.to);
  if (!from || !to) return std::nullopt;
  int64_t n = *to - *from;
  db::UsageFilter prior = f;
  prior.to = timeutil::FormatDate(*from - 1);
  prior.from = timeutil::FormatDate(*from - 1 - n);
  prior.breakdowns = false;
  auto res = reports::Run(reports::kDailyUsage, *s.store(), r.context(), prior);
  if (!res.ok()) {
    base::Logf("usage comparison error: {}", res.status().message());
    return std::nullopt;
  }
  Comparison c;
  c.prior_from = prior.from;
  c.prior_to = prior.to;
  c.prior_total_cost = res->totals.total_cost;
  if (c.prior_total_cost > 0) c.delta_pct = (current_cost - c.prior_total_cost) / c.prior_total_cost;
  return c;
}

}  // namespace

void handleUsageSummary(Server& s, ResponseWriter& w, const Request& r) {
  db::UsageFilter f;
  if (!parseUsageFilter(w, r, &f)) return;
  auto daily = reports::Run(reports::kDailyUsage, *s.store(), r.context(), f);
  if (!daily.ok()) return UsageFailed(w, daily.status(), "usage summary");
  db::UsageFilter plain = f;
  plain.breakdowns = false;
  auto counts = reports::Run(reports::kUsageSessionCounts, *s.store(), r.context(), plain);
  if (!counts.ok()) return UsageFailed(w, counts.status(), "usage session counts");

  const db::UsageTotals& totals = daily->totals;
  // Cache creation is a write into the cache, not a read that it saved.
  int64_t readable = totals.cache_read_tokens + totals.input_tokens;
  double hit_rate =
      readable > 0 ? static_cast<double>(totals.cache_read_tokens) / static_cast<double>(readable) : 0;
  std::optional<Comparison> comparison = computeComparison(s, r, totals.total_cost, f);
  const std::vector<db::DailyUsageEntry>& days = daily->daily;
  auto projects = foldTotals(days, [](const db::DailyUsageEntry& d) {
    return d.project_breakdowns ? &*d.project_breakdowns : nullptr;
  });
  auto models = foldTotals(days, [](const db::DailyUsageEntry& d) { return &d.model_breakdowns; });
  auto agents = foldTotals(
      days, [](const db::DailyUsageEntry& d) { return d.agent_breakdowns ? &*d.agent_breakdowns : nullptr; });

  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject().KV("from", f.from).KV("to", f.to);
    j.Key("totals");
    db::WriteJson(j, totals);
    j.Key("daily").BeginArray();
    for (const db::DailyUsageEntry& d : days) db::WriteJson(j, d);
    j.EndArray();
    WriteTotals(j, "projectTotals", "project", projects);
    WriteTotals(j, "modelTotals", "model", models);
    WriteTotals(j, "agentTotals", "agent", agents);
    j.Key("sessionCounts");
    db::WriteJson(j, *counts);
    j.Key("cacheStats")
        .BeginObject()
        .KV("cacheReadTokens", totals.cache_read_tokens)
        .KV("cacheCreationTokens", totals.cache_creation_tokens)
        .KV("uncachedInputTokens", totals.input_tokens)
        .KV("outputTokens", totals.output_tokens)
        .KV("hitRate", hit_rate)
        .KV("savingsVsUncached", totals.cache_savings)
        .EndObject();
    if (comparison) {
      j.Key("comparison")
          .BeginObject()
          .KV("priorFrom", comparison->prior_from)
          .KV("priorTo", comparison->prior_to)
          .KV("priorTotalCost", comparison->prior_total_cost)
          .KV("deltaPct", comparison->delta_pct)
          .EndObject();
    }
    j.EndObject();
  });
}

void handleUsageTopSessions(Server& s, ResponseWriter& w, const Request& r) {
  db::UsageFilter f;
  if (!parseUsageFilter(w, r, &f)) return;
  f.breakdowns = false;
  int64_t limit = 0;
  if (!ParseIntParam(w, r, "limit", &limit)) return;
  if (limit <= 0) limit = kDefaultTopSessions;
  if (limit > kMaxTopSessions) limit = kMaxTopSessions;
  auto res = reports::Run(reports::kTopSessionsByCost, *s.store(), r.context(), f, limit);
  if (!res.ok()) return UsageFailed(w, res.status(), "usage top sessions");
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginArray();
    for (const db::TopSessionEntry& e : *res) db::WriteJson(j, e);
    j.EndArray();
  });
}

}  // namespace tarnwick::server
