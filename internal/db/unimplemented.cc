// Store operations whose code lands with the session list, lookups,
// catalogue, search, trash, stars and pins, insights, the task ledger and the
// analytics reports. Each answers with an error naming itself until then.
#include "internal/db/db.h"

namespace tarnwick::db {

namespace {

base::Status NotImplemented(std::string_view operation) {
  return base::Errorf("{}: not implemented", operation);
}

}  // namespace

base::Result<int64_t> DB::InsertTask(const Task& /*task*/) { return NotImplemented("InsertTask"); }

base::Result<std::optional<Task>> DB::GetTask(const base::Context& /*ctx*/, int64_t /*id*/) {
  return NotImplemented("GetTask");
}

base::Result<std::vector<TaskListItem>> DB::ListTasks(const base::Context& /*ctx*/,
                                                      const TaskFilter& /*filter*/) {
  return NotImplemented("ListTasks");
}

base::Status DB::PatchTask(int64_t /*id*/, const TaskPatch& /*patch*/) { return NotImplemented("PatchTask"); }

base::Result<int64_t> DB::UpsertTaskByDedupeKey(const Task& /*task*/, const TaskPatch& /*patch*/) {
  return NotImplemented("UpsertTaskByDedupeKey");
}

base::Status DB::DeleteTask(int64_t /*id*/) { return NotImplemented("DeleteTask"); }

base::Result<SecurityGovernanceResponse> DB::GetAnalyticsSecurityGovernance(const base::Context& /*ctx*/,
                                                                            const AnalyticsFilter& /*f*/) {
  return NotImplemented("GetAnalyticsSecurityGovernance");
}

base::Result<TrustGovernanceResponse> DB::GetAnalyticsTrustGovernance(const base::Context& /*ctx*/,
                                                                      const AnalyticsFilter& /*f*/) {
  return NotImplemented("GetAnalyticsTrustGovernance");
}

// The two reports above have no fields yet; their JSON forms give the
// top-level keys with nothing in them until the reports land.
void WriteJson(base::JsonWriter& w, const SecurityGovernanceResponse& /*r*/) {
  w.BeginObject();
  for (const char* key : {"web_fetch_domains", "web_search_queries", "mcp_servers", "builtin_skills",
                          "web_activity_by_agent"}) {
    w.Key(key).BeginArray().EndArray();
  }
  w.KV("total_web_fetches", int64_t{0})
      .KV("total_web_searches", int64_t{0})
      .KV("total_mcp_calls", int64_t{0});
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const TrustGovernanceResponse& /*r*/) {
  w.BeginObject().KV("scored_sessions", int64_t{0}).KV("unscored_sessions", int64_t{0});
  w.KV("avg_risk_score", 0.0);
  for (const char* key : {"grade_distribution", "level_distribution", "factor_averages"}) {
    w.Key(key).BeginObject().EndObject();
  }
  w.Key("riskiest_sessions").BeginArray().EndArray();
  w.EndObject();
}

}  // namespace tarnwick::db
