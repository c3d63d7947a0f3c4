// Typed calls of the analytics and usage routes (the dashboards' data). Only
// the fields the pages read are typed; every call goes through the shared
// client and joins an identical request already in flight.

import { requestJson, type QueryParams } from './client';
import type { AnalyticsKind } from '../dashboard/filter';
import { flights } from '../dashboard/requests';

export interface Bucket {
  label: string;
  count: number;
}

export interface CategoryCount {
  category: string;
  count: number;
  pct?: number;
}

export interface AnalyticsSummary {
  total_sessions: number;
  total_messages: number;
  total_output_tokens: number;
  token_reporting_sessions: number;
  active_projects: number;
  active_days: number;
  avg_messages: number;
  median_messages: number;
  p90_messages: number;
  most_active_project: string;
  concentration: number;
  agents: Record<string, { sessions: number; messages: number }>;
}

export interface ActivityEntry {
  date: string;
  sessions: number;
  messages: number;
  user_messages: number;
  assistant_messages: number;
  tool_calls: number;
  thinking_messages: number;
  by_agent: Record<string, number>;
}

export interface ActivityResponse {
  granularity: string;
  series: ActivityEntry[];
}

export interface HeatmapEntry {
  date: string;
  value: number;
  level: number;
}

export interface HeatmapResponse {
  metric: string;
  entries: HeatmapEntry[] | null;
  levels: { l1: number; l2: number; l3: number; l4: number };
  entries_from: string;
}

export interface ProjectAnalytics {
  name: string;
  sessions: number;
  messages: number;
  first_session: string;
  last_session: string;
  avg_messages: number;
  median_messages: number;
  agents: Record<string, number>;
  daily_trend: number;
}

export interface ProjectsResponse {
  projects: ProjectAnalytics[];
}

export interface HourOfWeekCell {
  day_of_week: number;
  hour: number;
  messages: number;
  sessions: number;
}

export interface HourOfWeekResponse {
  cells: HourOfWeekCell[];
}

export interface SessionShapeResponse {
  count: number;
  length_distribution: Bucket[];
  duration_distribution: Bucket[];
  autonomy_distribution: Bucket[];
}

export interface Percentiles {
  p50: number;
  p90: number;
}

export interface VelocityOverview {
  turn_cycle_sec: Percentiles;
  first_response_sec: Percentiles;
  msgs_per_active_min: number;
  chars_per_active_min: number;
  tool_calls_per_active_min: number;
}

export interface VelocityResponse {
  overall: VelocityOverview;
  by_agent: { label: string; sessions: number; overview: VelocityOverview }[];
  by_complexity: { label: string; sessions: number; overview: VelocityOverview }[];
}

export interface ToolsResponse {
  total_calls: number;
  by_category: CategoryCount[];
  by_agent: { agent: string; total: number; categories: CategoryCount[] }[];
  trend: { date: string; by_category: Record<string, number> }[];
}

export interface SkillsResponse {
  total_skill_calls: number;
  distinct_skills: number;
  by_skill: { skill_name: string; call_count: number; session_count: number; last_used_at: string; pct: number }[];
}

export interface SignalsResponse {
  total_sessions: number;
  scored_sessions: number;
  unscored_sessions: number;
  avg_health_score: number | null;
  outcome_distribution: Record<string, number>;
  tool_health: {
    total_failure_signals: number;
    total_retries: number;
    total_edit_churn: number;
    consecutive_failure_max: number;
    sessions_with_failures: number;
    failure_rate: number;
  };
  context_health: {
    avg_compaction_count: number;
    sessions_with_compaction: number;
    mid_task_compaction_count: number;
    sessions_with_mid_task_compaction: number;
    sessions_with_context_data: number;
    avg_context_pressure: number | null;
    high_pressure_sessions: number;
  };
}

export interface InvestigationRatioResponse {
  investigation_calls: number;
  action_calls: number;
  ratio: number;
  status: string;
}

export interface BashPatternsResponse {
  total_bash_calls: number;
  by_category: CategoryCount[];
  top_commands: { command: string; count: number }[];
}

export interface DistributionStats {
  avg: number;
  median: number;
  p95: number;
  min: number;
  max: number;
  count: number;
}

export interface ModelUsage {
  model: string;
  sessions: number;
  messages: number;
  pct: number;
  output_tokens: number;
  input_tokens: number;
  cache_read_tokens: number;
  cache_create_tokens: number;
  tool_calls: number;
  avg_duration_min: number;
  avg_messages_per_session: number;
  autonomy_ratio: number;
}

export interface TokenEconomicsResponse {
  context_utilization: Bucket[];
  avg_peak_context_pct: number;
  total_output_tokens: number;
  total_input_tokens: number;
  avg_output_per_msg: number;
  model_breakdown: ModelUsage[];
  output_trend: { date: string; input_tokens: number; output_tokens: number; sessions: number }[];
  cache: { total_input_tokens: number; total_cache_read_tokens: number; total_cache_create_tokens: number; cache_hit_rate: number };
  cost_by_model: { model: string; input_cost: number; output_cost: number; cache_cost: number; total_cost: number }[];
  total_estimated_cost: number;
  /** Models whose tokens have no price, so that the cost leaves them out. */
  unpriced_models?: string[];
  /** Output tokens per local day of the sessions' start, ascending. */
  daily_output?: { date: string; output_tokens: number }[];
  tokens_per_minute: number;
  tokens_per_minute_stats: DistributionStats;
  output_per_session_stats: DistributionStats;
}

export interface FileHotspot {
  file_path: string;
  short_name: string;
  read_count: number;
  edit_count: number;
  classification: string;
}

export interface FileHotspotsResponse {
  top_files: FileHotspot[];
  read_only_candidates: FileHotspot[];
  total_files_read: number;
  total_files_edited: number;
}

export interface GovernanceResponse {
  kpis: {
    sessions_governed: number;
    distinct_agents: number;
    automated_sessions: number;
    automated_pct: number;
    risky_command_count: number;
    sensitive_access_count: number;
  };
  risk_buckets: CategoryCount[];
  risky_commands: { session_id: string; project: string; agent: string; category: string; preview: string; command?: string }[];
  sensitive_kinds: CategoryCount[];
  sensitive_access: { session_id: string; project: string; agent: string; tool: string; kind: string; preview: string; path?: string }[];
  tool_surface: CategoryCount[];
  session_disposition: CategoryCount[];
  agent_attribution: { agent: string; sessions: number; risky_commands: number; sensitive_access: number }[];
  project_summary: { project: string; sessions: number; risky_commands: number; sensitive_access: number }[];
  revealed: boolean;
}

export interface SecurityResponse {
  web_fetch_domains: { domain: string; count: number }[];
  web_search_queries: { query: string; count: number }[];
  mcp_servers: { name: string; call_count: number; tools: string[] }[];
  builtin_skills: { name: string; count: number }[];
  web_activity_by_agent: { agent: string; fetches: number; searches: number }[];
  total_web_fetches: number;
  total_web_searches: number;
  total_mcp_calls: number;
}

export interface RiskFactor {
  id: string;
  label: string;
  score: number;
  weight: number;
  detail: string;
}

export interface TrustResponse {
  scored_sessions: number;
  unscored_sessions: number;
  avg_risk_score: number;
  grade_distribution: { grade: string; count: number }[];
  level_distribution: { level: string; count: number }[];
  factor_averages: { id: string; label: string; avg_score: number; weight: number }[];
  riskiest_sessions: { id: string; project: string; agent: string; score: number; grade: string; started_at: string; top_factor?: RiskFactor }[];
}

/** The answer type of each analytics route. */
export interface AnalyticsAnswers {
  summary: AnalyticsSummary;
  activity: ActivityResponse;
  heatmap: HeatmapResponse;
  projects: ProjectsResponse;
  'hour-of-week': HourOfWeekResponse;
  sessions: SessionShapeResponse;
  velocity: VelocityResponse;
  tools: ToolsResponse;
  skills: SkillsResponse;
  signals: SignalsResponse;
  'investigation-ratio': InvestigationRatioResponse;
  'bash-patterns': BashPatternsResponse;
  'token-economics': TokenEconomicsResponse;
  'file-hotspots': FileHotspotsResponse;
  security: SecurityResponse;
  governance: GovernanceResponse;
  'trust-governance': TrustResponse;
}

/** `GET /analytics/<kind>` with the given parameters. */
export function getAnalytics<K extends AnalyticsKind>(kind: K, params: QueryParams): Promise<AnalyticsAnswers[K]> {
  return flights.run(kind, params, () => requestJson<AnalyticsAnswers[K]>(`/analytics/${kind}`, { params }));
}

// ---- Usage ----------------------------------------------------------------------

export interface UsageCounters {
  inputTokens: number;
  outputTokens: number;
  cacheCreationTokens: number;
  cacheReadTokens: number;
}

export interface UsageBreakdown extends UsageCounters {
  cost: number;
}

export interface UsageDay extends UsageCounters {
  date: string;
  totalCost: number;
  modelsUsed: string[];
  modelBreakdowns?: (UsageBreakdown & { modelName: string })[];
  projectBreakdowns?: (UsageBreakdown & { project: string })[];
  agentBreakdowns?: (UsageBreakdown & { agent: string })[];
}

export interface UsageSummary {
  from: string;
  to: string;
  totals: UsageCounters & { totalCost: number; cacheSavings: number; unpricedModels?: string[] };
  daily: UsageDay[];
  projectTotals: (UsageBreakdown & { project: string })[];
  modelTotals: (UsageBreakdown & { model: string })[];
  agentTotals: (UsageBreakdown & { agent: string })[];
  sessionCounts: { total: number; byProject: Record<string, number>; byAgent: Record<string, number> };
  cacheStats: {
    cacheReadTokens: number;
    cacheCreationTokens: number;
    uncachedInputTokens: number;
    outputTokens: number;
    hitRate: number;
    savingsVsUncached: number;
  };
  comparison?: { priorFrom: string; priorTo: string; priorTotalCost: number; deltaPct: number };
}

export interface UsageTopSession {
  sessionId: string;
  displayName: string;
  agent: string;
  project: string;
  startedAt: string;
  totalTokens: number;
  cost: number;
}

export function getUsageSummary(params: QueryParams): Promise<UsageSummary> {
  return flights.run('usage/summary', params, () => requestJson<UsageSummary>('/usage/summary', { params }));
}

export async function getUsageTopSessions(params: QueryParams): Promise<UsageTopSession[]> {
  const r = await flights.run('usage/top-sessions', params, () =>
    requestJson<UsageTopSession[] | null>('/usage/top-sessions', { params }),
  );
  return r ?? [];
}
