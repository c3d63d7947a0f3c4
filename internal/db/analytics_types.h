// Inputs and results of the analytics, usage and timing reports of Store.
//
// These records are declared here so that Store can name every operation;
// the report code fills in the fields of each record as it lands. The ones
// whose content the index already serves are complete. Plain values.
#ifndef TARNWICK_INTERNAL_DB_ANALYTICS_TYPES_H_
#define TARNWICK_INTERNAL_DB_ANALYTICS_TYPES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::db {

// Filters parsed from requests by the analytics routes.
struct AnalyticsFilter {};
struct GovernanceFilter {};
struct UsageFilter {};

// Report results.
struct AnalyticsSummary {};
struct ActivityResponse {};
struct HeatmapResponse {};
struct HourOfWeekResponse {};
struct ProjectsAnalyticsResponse {};
struct SessionShapeResponse {};
struct ToolsAnalyticsResponse {};
struct SkillsAnalyticsResponse {};
struct SignalsAnalyticsResponse {};
struct VelocityResponse {};
struct TopSessionsResponse {};
struct InvestigationRatioResponse {};
struct BashPatternsResponse {};
struct TokenEconomicsResponse {};
struct FileHotspotsResponse {};
struct GovernanceResponse {};
struct SecurityGovernanceResponse {};
struct TrustGovernanceResponse {};
struct DailyUsageResult {};
struct UsageSessionCounts {};
struct SessionActivityResponse {};
struct SessionTiming {};

// One session of the top-sessions-by-cost list.
struct TopSessionEntry {
  std::string session_id = {};
  std::string display_name = {};
  std::string agent = {};
  std::string project = {};
  std::string started_at = {};
  int64_t total_tokens = 0;
  double cost = 0;
};

// Whether a session's cost is complete: "unavailable", "priced", "partial"
// or "unpriced".
using CostStatus = std::string;

// What one session consumed, and its cost.
struct SessionUsage {
  std::string session_id = {};
  std::string agent = {};
  std::string project = {};
  bool has_token_data = false;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t total_tokens = 0;
  int64_t total_output_tokens = 0;
  int64_t peak_context_tokens = 0;
  double cost_usd = 0;
  bool has_cost = false;
  CostStatus cost_status = {};
  std::vector<std::string> models = {};
  std::vector<std::string> unpriced_models = {};
};

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_ANALYTICS_TYPES_H_
