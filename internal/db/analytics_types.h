// Inputs and results of the analytics, usage and timing reports of Store.
//
// These records are declared here so that Store can name every operation;
// the report code fills in the fields of each record as it lands. The ones
// whose content the index already serves are complete. Plain values.
#ifndef TARNWICK_INTERNAL_DB_ANALYTICS_TYPES_H_
#define TARNWICK_INTERNAL_DB_ANALYTICS_TYPES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_writer.h"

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

// One slice of time of a session's activity strip.
struct SessionActivityBucket {
  std::string start_time = {};  // RFC 3339 UTC, whole seconds
  std::string end_time = {};
  int64_t user_count = 0;
  int64_t assistant_count = 0;
  std::optional<int64_t> first_ordinal = {};  // null for an empty slice
};

// How many user and assistant messages fell into each slice of a session.
struct SessionActivityResponse {
  std::vector<SessionActivityBucket> buckets = {};
  int64_t interval_seconds = 0;
  int64_t total_messages = 0;
};

void WriteSessionActivity(base::JsonWriter& w, const SessionActivityResponse& r);

// The width of an activity slice for a session spanning `span` seconds.
int64_t SnapInterval(int64_t span);

// One tool call as the timing builder reads it.
struct TimingToolRow {
  std::string message_id = {};
  std::string tool_use_id = {};
  std::string tool_name = {};
  std::string category = {};
  std::string started_at = {};
  std::string ended_at = {};
  std::string subagent_session_id = {};
  std::string input_json = {};
  std::string next_message_at = {};
  int64_t ordinal = 0;
  int64_t result_count = 0;
  int64_t missing_result_timestamp_count = 0;
};

// Where a call's end came from: "result_event", "next_message",
// "session_end", "running" or "unavailable".
using TimingSource = std::string;

struct ToolTiming {
  int64_t ordinal = 0;
  std::string tool_use_id = {};
  std::string tool_name = {};
  std::string category = {};
  std::string started_at = {};
  std::string ended_at = {};
  std::optional<int64_t> duration_ms = {};
  int64_t result_count = 0;
  std::string subagent_session_id = {};
  TimingSource timing_source = {};
  std::string input_preview = {};
  bool is_parallel = false;
};

struct TurnTiming {
  int64_t ordinal = 0;
  std::string message_id = {};
  std::string started_at = {};
  std::string ended_at = {};
  std::optional<int64_t> duration_ms = {};
  std::string primary_category = {};
  std::vector<ToolTiming> calls = {};
  TimingSource timing_source = {};
};

struct CategoryTiming {
  std::string category = {};
  int64_t call_count = 0;
  int64_t measured_call_count = 0;
  int64_t estimated_call_count = 0;
  int64_t duration_ms = 0;
  int64_t estimated_duration_ms = 0;
};

// Where the time of one session's tool calls went. The four lists are
// absent (JSON null) only for a session that does not exist.
struct SessionTiming {
  std::string session_id = {};
  std::string started_at = {};
  std::string ended_at = {};
  bool is_running = false;
  int64_t duration_ms = 0;
  int64_t message_count = 0;
  int64_t turn_count = 0;
  int64_t tool_call_count = 0;
  int64_t measured_tool_call_count = 0;
  int64_t estimated_tool_call_count = 0;
  int64_t unmeasured_tool_call_count = 0;
  int64_t tool_duration_ms = 0;
  int64_t estimated_tool_duration_ms = 0;
  std::optional<std::vector<ToolTiming>> slowest_tool_calls = {};
  std::optional<std::vector<ToolTiming>> slowest_estimated_calls = {};
  std::optional<ToolTiming> slowest_call = {};
  std::optional<std::vector<CategoryTiming>> by_category = {};
  std::optional<std::vector<TurnTiming>> turns = {};
  int64_t subagent_count = 0;
  int64_t missing_timestamp_count = 0;
  std::string timing_quality = {};
};

void WriteSessionTiming(base::JsonWriter& w, const SessionTiming& t);

// Computes the timing of a session from its tool-call rows (ordinal
// ascending, then call order). Shared by every store so they agree.
SessionTiming BuildSessionTiming(const std::string& session_id, const std::string& started_at,
                                 bool has_started_at, const std::string& ended_at, bool has_ended_at,
                                 int64_t message_count, const std::vector<TimingToolRow>& rows);

// A short description of a call's input (command, file, pattern...).
std::string makeInputPreview(std::string_view category, std::string_view tool_name,
                             std::string_view input_json);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_ANALYTICS_TYPES_H_
