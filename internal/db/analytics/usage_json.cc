// The JSON forms of the usage reports: camel-case keys, [] for empty lists,
// and the members the reports leave out when they have nothing.
#include "internal/db/analytics_types.h"

namespace tarnwick::db {

namespace {

// Adds its four members to the object the caller has open and neither begins nor ends one, so the
// counters sit flat beside the caller's own members, such as date or totalCost.
void WriteCounters(base::JsonWriter& w, int64_t input, int64_t output, int64_t cache_creation,
                   int64_t cache_read) {
  w.KV("inputTokens", input)
      .KV("outputTokens", output)
      .KV("cacheCreationTokens", cache_creation)
      .KV("cacheReadTokens", cache_read);
}

// Entries keep the order of the list, which GetDailyUsage has sorted by cost descending, then
// name. The name_key varies by caller: modelName for models, but plain project and agent for the
// other two.
void WriteBreakdowns(base::JsonWriter& w, std::string_view key, std::string_view name_key,
                     const std::vector<UsageBreakdown>& list) {
  w.Key(key).BeginArray();
  for (const UsageBreakdown& b : list) {
    w.BeginObject().KV(name_key, b.name);
    WriteCounters(w, b.input_tokens, b.output_tokens, b.cache_creation_tokens, b.cache_read_tokens);
    w.KV("cost", b.cost).EndObject();
  }
  w.EndArray();
}

void WriteNames(base::JsonWriter& w, std::string_view key, const std::vector<std::string>& names) {
  w.Key(key).BeginArray();
  for (const std::string& n : names) w.String(n);
  w.EndArray();
}

// The map iterates in name order, so equal counts always give the same text; an empty map gives
// {}.
void WriteCounts(base::JsonWriter& w, std::string_view key, const std::map<std::string, int64_t>& counts) {
  w.Key(key).BeginObject();
  for (const auto& [name, n] : counts) w.KV(name, n);
  w.EndObject();
}

}  // namespace

void WriteJson(base::JsonWriter& w, const DailyUsageEntry& e) {
  w.BeginObject().KV("date", e.date);
  WriteCounters(w, e.input_tokens, e.output_tokens, e.cache_creation_tokens, e.cache_read_tokens);
  w.KV("totalCost", e.total_cost);
  WriteNames(w, "modelsUsed", e.models_used);
  if (!e.model_breakdowns.empty()) WriteBreakdowns(w, "modelBreakdowns", "modelName", e.model_breakdowns);
  // The pointer-like test comes before the dereference: GetDailyUsage sets these two lists only
  // when the filter asks for breakdowns. Unset and empty lists both leave the member out.
  if (e.project_breakdowns && !e.project_breakdowns->empty())
    WriteBreakdowns(w, "projectBreakdowns", "project", *e.project_breakdowns);
  if (e.agent_breakdowns && !e.agent_breakdowns->empty())
    WriteBreakdowns(w, "agentBreakdowns", "agent", *e.agent_breakdowns);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const UsageTotals& t) {
  w.BeginObject();
  WriteCounters(w, t.input_tokens, t.output_tokens, t.cache_creation_tokens, t.cache_read_tokens);
  w.KV("totalCost", t.total_cost).KV("cacheSavings", t.cache_savings);
  if (!t.unpriced_models.empty()) WriteNames(w, "unpricedModels", t.unpriced_models);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const DailyUsageResult& r) {
  w.BeginObject().Key("daily").BeginArray();
  for (const DailyUsageEntry& e : r.daily) WriteJson(w, e);
  // The key is left waiting for its value, which the next call supplies as a whole object; nothing
  // may be written between them.
  w.EndArray().Key("totals");
  WriteJson(w, r.totals);
  w.EndObject();
}

// GetUsageSessionCounts adds each session once to the total and once to each map, so either map
// sums to the total: two sessions in p and one in q give total 3 and byProject {"p":2,"q":1}.
void WriteJson(base::JsonWriter& w, const UsageSessionCounts& r) {
  w.BeginObject().KV("total", r.total);
  WriteCounts(w, "byProject", r.by_project);
  WriteCounts(w, "byAgent", r.by_agent);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const TopSessionEntry& e) {
  w.BeginObject()
      .KV("sessionId", e.session_id)
      .KV("displayName", e.display_name)
      .KV("agent", e.agent)
      .KV("project", e.project)
      .KV("startedAt", e.started_at)
      .KV("totalTokens", e.total_tokens)
      .KV("cost", e.cost)
      .EndObject();
}

}  // namespace tarnwick::db
