// Inputs and results of the analytics, usage and timing reports of Store.
//
// These records are declared here so that Store can name every operation;
// the report code fills in the fields of each record as it lands. The ones
// whose content the index already serves are complete. Plain values: copy
// freely, and share between threads for reading.
#ifndef TARNWICK_INTERNAL_DB_ANALYTICS_TYPES_H_
#define TARNWICK_INTERNAL_DB_ANALYTICS_TYPES_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json_writer.h"
#include "internal/db/risk.h"
#include "internal/db/risky.h"
#include "internal/timeutil/zone.h"

namespace tarnwick::db {

// ---- The analytics filter ----

// The filter every analytics report takes. Plain value; the routes check its
// fields (dates, zone, ranges) before a report runs, and the reports still
// behave as documented when a caller does not.
struct AnalyticsFilter {
  std::string from = {};                    // first local day, "YYYY-MM-DD", inclusive
  std::string to = {};                      // last local day, inclusive
  std::string machine = {};                 // exact; "" means every machine
  std::string project = {};                 // exact; "" means every project
  std::string agent = {};                   // one agent or several separated by ","
  std::string timezone = {};                // IANA name; "" (or a name that does not load) means UTC
  std::optional<int64_t> day_of_week = {};  // 0 = Monday ... 6 = Sunday
  std::optional<int64_t> hour = {};         // 0-23, local
  int64_t min_user_messages = 0;            // applies when > 0
  bool exclude_one_shot = false;
  bool exclude_automated = false;
  std::string active_since = {};  // RFC 3339; "" means no condition

  // The filter's zone; UTC when `timezone` is empty or does not load.
  timeutil::Zone location() const;
  // True when a weekday or an hour is set.
  bool HasTimeFilter() const;
  // The window of the SQL date bounds: `from` at 00:00:00 less 14 hours and
  // `to` at 23:59:59 plus 14 hours, as RFC 3339 UTC texts without a
  // fraction, so that every zone's local days are inside; the unwidened texts
  // when a date does not parse. Compared with stored texts as text.
  std::pair<std::string, std::string> utcRange() const;
  // (The SQL condition of the filter is buildWhereWithDate in
  // analytics_filter.h.)
  // Whether local fields satisfy the weekday and hour (true when neither is set).
  bool matchesTimeFilter(const timeutil::CivilTime& t) const;
};

// Filters of reports built elsewhere.
// The governance report's filter: the analytics filter and three more
// conditions.
struct GovernanceFilter : AnalyticsFilter {
  bool only_automated = false;   // keep only machine-generated sessions
  std::string termination = {};  // keep only sessions with this stored status
  bool reveal = false;           // put the raw command and path into findings
};

// The filter of the usage reports over a date range. Each list field holds
// one name or several separated by "," (pieces are not trimmed).
struct UsageFilter {
  std::string from = {};  // first local day, "YYYY-MM-DD", inclusive; "" means no bound
  std::string to = {};    // last local day, inclusive; "" means no bound
  std::string agent = {};
  std::string project = {};
  std::string model = {};
  std::string exclude_project = {};
  std::string exclude_agent = {};
  std::string exclude_model = {};
  // IANA name; "" or a name that does not load means the machine's zone.
  std::string timezone = {};
  // GetDailyUsage adds per-day project and agent breakdowns.
  bool breakdowns = false;

  // The zone that cuts the days.
  timeutil::Zone location() const;
};

// ---- Summary and projects ----

struct AgentSummary {
  int64_t sessions = 0;
  int64_t messages = 0;
};

struct AnalyticsSummary {
  int64_t total_sessions = 0;
  int64_t total_messages = 0;
  int64_t total_output_tokens = 0;
  int64_t token_reporting_sessions = 0;
  int64_t active_projects = 0;
  int64_t active_days = 0;
  double avg_messages = 0;
  int64_t median_messages = 0;
  int64_t p90_messages = 0;
  std::string most_active_project = {};
  double concentration = 0;
  std::map<std::string, AgentSummary> agents = {};
};

struct ProjectAnalytics {
  std::string name = {};
  int64_t sessions = 0;
  int64_t messages = 0;
  std::string first_session = {};
  std::string last_session = {};
  double avg_messages = 0;
  int64_t median_messages = 0;
  std::map<std::string, int64_t> agents = {};
  double daily_trend = 0;
};

struct ProjectsAnalyticsResponse {
  std::vector<ProjectAnalytics> projects = {};
};

// ---- Hour of week and session shape ----

struct HourOfWeekCell {
  int64_t day_of_week = 0;  // 0 = Monday
  int64_t hour = 0;
  int64_t messages = 0;
  int64_t sessions = 0;
};

struct HourOfWeekResponse {
  std::vector<HourOfWeekCell> cells = {};  // 168 from a report
};

struct DistributionBucket {
  std::string label = {};
  int64_t count = 0;
};

struct SessionShapeResponse {
  int64_t count = 0;
  std::vector<DistributionBucket> length_distribution = {};
  std::vector<DistributionBucket> duration_distribution = {};
  std::vector<DistributionBucket> autonomy_distribution = {};
};

// ---- Activity and heatmap ----

struct ActivityEntry {
  std::string date = {};
  int64_t sessions = 0;
  int64_t messages = 0;
  int64_t user_messages = 0;
  int64_t assistant_messages = 0;
  int64_t tool_calls = 0;
  int64_t thinking_messages = 0;
  std::map<std::string, int64_t> by_agent = {};
};

struct ActivityResponse {
  std::string granularity = {};
  std::vector<ActivityEntry> series = {};
};

struct HeatmapEntry {
  std::string date = {};
  int64_t value = 0;
  int64_t level = 0;
};

struct HeatmapLevels {
  int64_t l1 = 0;
  int64_t l2 = 0;
  int64_t l3 = 0;
  int64_t l4 = 0;
};

struct HeatmapResponse {
  std::string metric = {};
  std::optional<std::vector<HeatmapEntry>> entries = {};  // JSON null when absent
  HeatmapLevels levels = {};
  std::string entries_from = {};
};

// ---- Tools and skills ----

struct ToolCategoryCount {
  std::string category = {};
  int64_t count = 0;
  double pct = 0;
};

struct ToolAgentBreakdown {
  std::string agent = {};
  int64_t total = 0;
  std::vector<ToolCategoryCount> categories = {};
};

struct ToolTrendEntry {
  std::string date = {};  // the week's Monday
  std::map<std::string, int64_t> by_category = {};
};

struct ToolsAnalyticsResponse {
  int64_t total_calls = 0;
  std::vector<ToolCategoryCount> by_category = {};
  std::vector<ToolAgentBreakdown> by_agent = {};
  std::vector<ToolTrendEntry> trend = {};
};

// One group of skill calls, the input of BuildSkillsAnalytics. No JSON form.
struct SkillAnalyticsRow {
  std::string session_id = {};
  std::string skill_name = {};
  std::string agent = {};
  std::string project = {};
  std::string date = {};          // local "YYYY-MM-DD"
  std::string last_used_at = {};  // the call's time text as stored
  int64_t count = 0;
};

struct SkillAgentBreakdown {
  std::string agent = {};
  int64_t count = 0;
};

struct SkillProjectBreakdown {
  std::string project = {};
  int64_t count = 0;
};

struct SkillUsage {
  std::string skill_name = {};
  int64_t call_count = 0;
  int64_t session_count = 0;
  std::vector<SkillAgentBreakdown> agent_breakdown = {};
  std::vector<SkillProjectBreakdown> project_breakdown = {};
  std::string last_used_at = {};
  double pct = 0;
};

struct SkillTrendEntry {
  std::string date = {};  // the week's Monday
  std::map<std::string, int64_t> by_skill = {};
};

struct SkillsAnalyticsResponse {
  int64_t total_skill_calls = 0;
  int64_t distinct_skills = 0;
  std::vector<SkillUsage> by_skill = {};
  std::vector<SkillTrendEntry> trend = {};
};

// Shapes skill-call rows (any order) into the report; rows with a blank name
// or a count of 0 or less are ignored. Pure; shared by every store.
SkillsAnalyticsResponse BuildSkillsAnalytics(const std::vector<SkillAnalyticsRow>& rows);

// ---- Signals ----

// The judgement of one session, the input of AggregateSignals. No JSON form.
struct SignalRow {
  std::string id = {};
  std::string agent = {};
  std::string project = {};
  std::string date = {};  // local start date
  bool is_automated = false;
  std::optional<int64_t> health_score = {};
  std::string health_grade = {};
  std::string outcome = {};
  std::string outcome_confidence = {};
  int64_t tool_failure_signal_count = 0;
  int64_t tool_retry_count = 0;
  int64_t edit_churn_count = 0;
  int64_t consecutive_failure_max = 0;
  int64_t compaction_count = 0;
  int64_t mid_task_compaction_count = 0;
  std::optional<double> context_pressure_max = {};
};

struct SignalsToolHealth {
  int64_t total_failure_signals = 0;
  int64_t total_retries = 0;
  int64_t total_edit_churn = 0;
  int64_t consecutive_failure_max = 0;
  int64_t sessions_with_failures = 0;
  double failure_rate = 0;
};

struct SignalsContextHealth {
  double avg_compaction_count = 0;
  int64_t sessions_with_compaction = 0;
  int64_t mid_task_compaction_count = 0;
  int64_t sessions_with_mid_task_compaction = 0;
  int64_t sessions_with_context_data = 0;
  std::optional<double> avg_context_pressure = {};
  int64_t high_pressure_sessions = 0;
};

struct SignalsTrendBucket {
  std::string date = {};
  int64_t session_count = 0;
  std::optional<double> avg_health_score = {};
  int64_t completed = 0;
  int64_t errored = 0;
  int64_t abandoned = 0;
  int64_t unknown = 0;
  double avg_failure_signals = 0;
};

// A row of the per-agent or per-project table; `name` is written as "agent"
// or "project".
struct SignalsGroupRow {
  std::string name = {};
  int64_t session_count = 0;
  std::optional<double> avg_health_score = {};
  double completed_rate = 0;
  double avg_failure_signals = 0;
};

struct SignalsAnalyticsResponse {
  int64_t total_sessions = 0;
  int64_t scored_sessions = 0;
  int64_t unscored_sessions = 0;
  std::map<std::string, int64_t> grade_distribution = {};
  std::optional<double> avg_health_score = {};
  std::map<std::string, int64_t> outcome_distribution = {};
  // Always "failure", "success" and "unknown".
  std::map<std::string, int64_t> outcome_rollup = {};
  std::map<std::string, int64_t> outcome_confidence_distribution = {};
  SignalsToolHealth tool_health = {};
  SignalsContextHealth context_health = {};
  std::vector<SignalsTrendBucket> trend = {};
  std::vector<SignalsGroupRow> by_agent = {};
  std::vector<SignalsGroupRow> by_project = {};
};

// Aggregates per-session judgements (any order) into the report. Pure;
// shared by every store.
SignalsAnalyticsResponse AggregateSignals(const std::vector<SignalRow>& rows);

// ---- Reports built elsewhere ----

// The 50th and 90th percentile of a set of samples, one decimal.
struct Percentiles {
  double p50 = 0;
  double p90 = 0;
};

struct VelocityOverview {
  Percentiles turn_cycle_sec = {};
  Percentiles first_response_sec = {};
  double msgs_per_active_min = 0;
  double chars_per_active_min = 0;
  double tool_calls_per_active_min = 0;
};

struct VelocityBreakdown {
  std::string label = {};  // agent, or size class "1-15", "16-60", "61+"
  int64_t sessions = 0;
  VelocityOverview overview = {};
};

// How fast work moves: answer times and rates per active minute.
struct VelocityResponse {
  VelocityOverview overall = {};
  std::vector<VelocityBreakdown> by_agent = {};
  std::vector<VelocityBreakdown> by_complexity = {};
};

// One session of the top-sessions report.
struct TopSession {
  std::string id = {};
  std::string project = {};
  std::optional<std::string> first_message = {};  // null when not stored
  int64_t message_count = 0;
  int64_t output_tokens = 0;
  double duration_min = 0;  // one decimal; 0 when an end is missing
};

// The ten sessions with the most messages, the longest duration or the most
// output tokens.
struct TopSessionsResponse {
  std::string metric = {};  // "messages", "duration" or "output_tokens"
  std::vector<TopSession> sessions = {};
};

// A tool category's share of the counted calls.
struct ToolNameCount {
  std::string tool_name = {};
  int64_t count = 0;
  double pct = 0;
};

struct RatioTrendEntry {
  std::string date = {};  // the Monday of the week
  int64_t investigation_calls = 0;
  int64_t action_calls = 0;
  double ratio = 0;
};

// How often agents look at code (Read, Grep, Glob) against how often they
// change it (Edit, Write).
struct InvestigationRatioResponse {
  int64_t investigation_calls = 0;
  int64_t action_calls = 0;
  double ratio = 0;
  std::string status = {};  // "low", "optimal", "high"; "" with no session
  std::vector<ToolNameCount> by_tool = {};
  std::vector<RatioTrendEntry> trend = {};
};

struct BashCategoryCount {
  std::string category = {};
  int64_t count = 0;
  double pct = 0;
};

struct BashTrendEntry {
  std::string date = {};
  std::map<std::string, int64_t> by_category = {};
};

struct CommandCount {
  std::string command = {};
  int64_t count = 0;
};

// The kinds of the shell commands agents ran, their weekly trend and the
// most frequent commands.
struct BashPatternsResponse {
  int64_t total_bash_calls = 0;
  std::vector<BashCategoryCount> by_category = {};
  std::vector<BashTrendEntry> trend = {};
  std::vector<CommandCount> top_commands = {};
};

// The kind of a shell command: "git", "test", "build", "lint", "file_ops",
// "package", "exec" or "other", by its first line.
std::string_view categorizeBash(std::string_view command);
// The first line of a command, trimmed, its credentials masked
// (maskCredentials), cut to at most 80 bytes at a character boundary.
std::string normalizeCommand(std::string_view command);

struct UtilizationBucket {
  std::string label = {};
  int64_t count = 0;
};

struct ModelUsage {
  std::string model = {};
  int64_t sessions = 0;
  int64_t messages = 0;
  double pct = 0;
  int64_t output_tokens = 0;
  int64_t input_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_create_tokens = 0;
  int64_t tool_calls = 0;
  double avg_duration_min = 0;
  double avg_messages_per_session = 0;
  double autonomy_ratio = 0;
};

struct TokenTrendEntry {
  std::string date = {};
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t sessions = 0;
  int64_t input_sessions = 0;
  int64_t output_sessions = 0;
  double avg_input_per_session = 0;
  double avg_per_session = 0;
};

struct CacheMetrics {
  int64_t total_input_tokens = 0;
  int64_t total_cache_read_tokens = 0;
  int64_t total_cache_create_tokens = 0;
  double cache_hit_rate = 0;
};

struct ModelCost {
  std::string model = {};
  double input_cost = 0;
  double output_cost = 0;
  double cache_cost = 0;
  double total_cost = 0;
};

struct DistributionStats {
  double avg = 0;
  double median = 0;
  double p95 = 0;
  double min = 0;
  double max = 0;
  int64_t count = 0;
};

// Output tokens of the sessions that started on one local day.
struct DailyOutput {
  std::string date = {};
  int64_t output_tokens = 0;
};

// How full the context windows ran, the tokens produced and consumed per
// model and week, caching, cost and output speed.
struct TokenEconomicsResponse {
  std::vector<UtilizationBucket> context_utilization = {};
  double avg_peak_context_pct = 0;
  int64_t total_output_tokens = 0;
  int64_t total_input_tokens = 0;
  double avg_output_per_msg = 0;
  std::vector<ModelUsage> model_breakdown = {};
  std::vector<TokenTrendEntry> output_trend = {};
  CacheMetrics cache = {};
  std::vector<ModelCost> cost_by_model = {};
  double total_estimated_cost = 0;
  double tokens_per_minute = 0;
  DistributionStats tokens_per_minute_stats = {};
  DistributionStats output_per_session_stats = {};
  // The models with tokens and no price, which the cost leaves out, in
  // ascending order; empty when every model is priced.
  std::vector<std::string> unpriced_models = {};
  // The sessions' output per local start day, ascending: the days behind
  // the weekly trend (a page's peak day is one of these).
  std::vector<DailyOutput> daily_output = {};
};

// avg, median, p95, min and max (one decimal) and the count of `values`,
// which it sorts.
DistributionStats computeDistribution(std::vector<double>& values);

// One file of the hotspots report.
struct FileHotspot {
  std::string file_path = {};
  std::string short_name = {};  // after the last "/"
  int64_t read_count = 0;
  int64_t edit_count = 0;           // Edit and Write calls
  std::string classification = {};  // "read_only", "write_heavy" or "balanced"
};

// The files read and changed most, and those read again and again but never
// changed.
struct FileHotspotsResponse {
  std::vector<FileHotspot> top_files = {};             // at most 20
  std::vector<FileHotspot> read_only_candidates = {};  // at most 5
  int64_t total_files_read = 0;
  int64_t total_files_edited = 0;
};

struct GovernanceKPIs {
  int64_t sessions_governed = 0;
  int64_t distinct_agents = 0;
  int64_t automated_sessions = 0;
  double automated_pct = 0;
  int64_t risky_command_count = 0;
  int64_t sensitive_access_count = 0;
};

struct RiskyCommandFinding {
  std::string session_id = {};
  std::string project = {};
  std::string agent = {};
  std::string category = {};
  std::string preview = {};
  std::optional<std::string> command = {};  // only when revealed
};

struct SensitiveAccessFinding {
  std::string session_id = {};
  std::string project = {};
  std::string agent = {};
  std::string tool = {};
  std::string kind = {};
  std::string preview = {};
  std::optional<std::string> path = {};  // only when revealed
};

struct AgentAttribution {
  std::string agent = {};
  int64_t sessions = 0;
  int64_t risky_commands = 0;
  int64_t sensitive_access = 0;
};

struct ProjectGovernanceRow {
  std::string project = {};
  int64_t sessions = 0;
  int64_t risky_commands = 0;
  int64_t sensitive_access = 0;
};

// What agents did on this machine: risky commands, sensitive files, tools,
// how sessions ended, and who accounts for the findings.
struct GovernanceResponse {
  GovernanceKPIs kpis = {};
  std::vector<RiskBucket> risk_buckets = {};
  std::vector<RiskyCommandFinding> risky_commands = {};  // at most 50
  std::vector<CategoryCount> sensitive_kinds = {};
  std::vector<SensitiveAccessFinding> sensitive_access = {};  // at most 50
  std::vector<CategoryCount> tool_surface = {};
  std::vector<CategoryCount> session_disposition = {};
  std::vector<AgentAttribution> agent_attribution = {};
  std::vector<ProjectGovernanceRow> project_summary = {};
  bool revealed = false;
};
struct DomainCount {
  std::string domain = {};
  int64_t count = 0;
};

struct SearchQuery {
  std::string query = {};  // at most 100 bytes, cut at a character boundary
  int64_t count = 0;
};

struct MCPServer {
  std::string name = {};
  int64_t call_count = 0;
  std::vector<std::string> tools = {};  // distinct, ascending
};

struct SkillCount {
  std::string name = {};
  int64_t count = 0;
};

struct AgentWebActivity {
  std::string agent = {};
  int64_t fetches = 0;
  int64_t searches = 0;
};

// The agents' reach outside the machine: web fetches and searches, MCP
// servers and skills.
struct SecurityGovernanceResponse {
  std::vector<DomainCount> web_fetch_domains = {};   // at most 20
  std::vector<SearchQuery> web_search_queries = {};  // at most 15
  std::vector<MCPServer> mcp_servers = {};
  std::vector<SkillCount> builtin_skills = {};
  std::vector<AgentWebActivity> web_activity_by_agent = {};
  int64_t total_web_fetches = 0;
  int64_t total_web_searches = 0;
  int64_t total_mcp_calls = 0;
};

struct GradeCount {
  std::string grade = {};
  int64_t count = 0;
};

struct LevelCount {
  std::string level = {};
  int64_t count = 0;
};

struct RiskFactorAverage {
  std::string id = {};
  std::string label = {};
  double avg_score = 0;
  double weight = 0;
};

struct RiskySession {
  std::string id = {};
  std::string project = {};
  std::string agent = {};
  int64_t score = 0;
  std::string grade = {};
  std::string started_at = {};
  std::optional<RiskFactor> top_factor = {};  // omitted when the session has no factors
  std::vector<RiskFactor> factors = {};       // omitted when empty
};

// The stored session risk scores, summarised.
struct TrustGovernanceResponse {
  int64_t scored_sessions = 0;
  int64_t unscored_sessions = 0;
  double avg_risk_score = 0;
  std::vector<GradeCount> grade_distribution = {};
  std::vector<LevelCount> level_distribution = {};
  std::vector<RiskFactorAverage> factor_averages = {};  // in first-met order
  std::vector<RiskySession> riskiest_sessions = {};     // at most 10
};

// Tokens and cost of one model, project or agent on one day.
struct UsageBreakdown {
  std::string name = {};  // model name, project or agent
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_tokens = 0;
  int64_t cache_read_tokens = 0;
  double cost = 0;
};

// One local day of the usage report.
struct DailyUsageEntry {
  std::string date = {};
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_tokens = 0;
  int64_t cache_read_tokens = 0;
  double total_cost = 0;
  std::vector<std::string> models_used = {};  // by cost descending, then name
  std::vector<UsageBreakdown> model_breakdowns = {};
  // Only when the filter asked for breakdowns.
  std::optional<std::vector<UsageBreakdown>> project_breakdowns = {};
  std::optional<std::vector<UsageBreakdown>> agent_breakdowns = {};
};

struct UsageTotals {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_tokens = 0;
  int64_t cache_read_tokens = 0;
  double total_cost = 0;
  double cache_savings = 0;
  std::vector<std::string> unpriced_models = {};  // sorted; omitted from JSON when empty
};

struct DailyUsageResult {
  std::vector<DailyUsageEntry> daily = {};
  UsageTotals totals = {};
};

// How many sessions have usage in the range, per project and per agent.
struct UsageSessionCounts {
  int64_t total = 0;
  std::map<std::string, int64_t> by_project = {};
  std::map<std::string, int64_t> by_agent = {};
};

// The JSON forms of the reports above: each writes one object at the
// writer's current position. Objects built from maps list their keys in byte
// order; empty lists are [].
void WriteJson(base::JsonWriter& w, const AnalyticsSummary& r);
void WriteJson(base::JsonWriter& w, const ProjectsAnalyticsResponse& r);
void WriteJson(base::JsonWriter& w, const HourOfWeekResponse& r);
void WriteJson(base::JsonWriter& w, const SessionShapeResponse& r);
void WriteJson(base::JsonWriter& w, const ActivityResponse& r);
void WriteJson(base::JsonWriter& w, const HeatmapResponse& r);
void WriteJson(base::JsonWriter& w, const ToolsAnalyticsResponse& r);
void WriteJson(base::JsonWriter& w, const SkillsAnalyticsResponse& r);
void WriteJson(base::JsonWriter& w, const SignalsAnalyticsResponse& r);
void WriteJson(base::JsonWriter& w, const TopSessionsResponse& r);
void WriteJson(base::JsonWriter& w, const VelocityResponse& r);
void WriteJson(base::JsonWriter& w, const InvestigationRatioResponse& r);
void WriteJson(base::JsonWriter& w, const BashPatternsResponse& r);
void WriteJson(base::JsonWriter& w, const TokenEconomicsResponse& r);
void WriteJson(base::JsonWriter& w, const GovernanceResponse& r);
void WriteJson(base::JsonWriter& w, const FileHotspotsResponse& r);
void WriteJson(base::JsonWriter& w, const SecurityGovernanceResponse& r);
void WriteJson(base::JsonWriter& w, const TrustGovernanceResponse& r);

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

void WriteJson(base::JsonWriter& w, const DailyUsageResult& r);
// The members of DailyUsageResult on their own, for replies that list them
// among other keys.
void WriteJson(base::JsonWriter& w, const DailyUsageEntry& e);
void WriteJson(base::JsonWriter& w, const UsageTotals& t);
void WriteJson(base::JsonWriter& w, const UsageSessionCounts& r);
void WriteJson(base::JsonWriter& w, const TopSessionEntry& e);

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
