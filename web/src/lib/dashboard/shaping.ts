// The figures the dashboards' cards show, shaped from the routes' answers.

import type { ActivityResponse, AnalyticsSummary, HourOfWeekCell, ModelUsage, SignalsResponse, TokenEconomicsResponse, UsageSummary, VelocityOverview } from '../api/analytics';
import { dailyBurn, formatCost, formatCount, formatDecimal, formatPercent, formatShare, formatTokens } from '../format/money';
import { readableCommand } from '../transcript/shell';
import { peakDay, weekdayLabels } from './charts';

export interface Figure {
  label: string;
  value: string;
  detail?: string;
  /** A caveat shown as plainly as the value (e.g. models a cost leaves out). */
  note?: string;
  /** A series drawn as a sparkline under the value. */
  spark?: number[];
}

/** Sums of the activity series' message kinds. */
export function activityTotals(a: ActivityResponse | null): { user: number; assistant: number; tools: number; thinking: number } {
  const t = { user: 0, assistant: 0, tools: 0, thinking: 0 };
  for (const e of a?.series ?? []) {
    t.user += e.user_messages;
    t.assistant += e.assistant_messages;
    t.tools += e.tool_calls;
    t.thinking += e.thinking_messages;
  }
  return t;
}

/**
 * What the summary's concentration is: the share of all messages held by the
 * (up to) three projects with the most messages, which with one project is
 * the most active project's own share.
 */
function concentrationText(s: AnalyticsSummary): string {
  const top = Math.min(3, s.active_projects);
  const share = `${formatShare(s.concentration)} of messages`;
  return top > 1 ? `top ${top} projects: ${share}` : share;
}

/**
 * Where a page hides single-prompt sessions (the analytics filter's default),
 * the line beside its session total that says so: "19 of 48 sessions;
 * single-prompt sessions hidden".
 */
export function oneShotNote(shown: number, all: number): string {
  return `${formatCount(shown)} of ${formatCount(all)} sessions; single-prompt sessions hidden`;
}

/** What a figure with nothing to divide shows, in place of a 0 that reads as measured. */
export const noQuotient = '—';

/**
 * What the analytics filter counts, beside its session totals: it always
 * leaves out sub-agent and fork sessions (their spend is on Cost & Usage).
 */
export const analyticsScope = 'sub-agent and fork sessions not counted';

/** The caveat of a cost that leaves models out for want of a price; undefined when it leaves none out. */
export function unpricedNote(models: string[] | null | undefined): string | undefined {
  const n = models?.length ?? 0;
  if (n === 0) return undefined;
  return `${n} ${n === 1 ? 'model' : 'models'} unpriced`;
}

export function summaryFigures(s: AnalyticsSummary, activity: ActivityResponse | null): Figure[] {
  const out: Figure[] = [
    { label: 'Sessions', value: formatCount(s.total_sessions), detail: 'sub-agents and forks not counted' },
    { label: 'Messages', value: formatCount(s.total_messages) },
    { label: 'Active Projects', value: formatCount(s.active_projects) },
    { label: 'Active Days', value: formatCount(s.active_days) },
    { label: 'Avg Messages', value: s.total_sessions > 0 ? formatDecimal(s.avg_messages) : noQuotient, detail: 'per session' },
    { label: 'Median Messages', value: formatCount(s.median_messages), detail: 'per session' },
    { label: 'Most Active', value: s.most_active_project || '–', detail: s.most_active_project ? concentrationText(s) : undefined },
  ];
  if (activity) {
    const t = activityTotals(activity);
    out.push(
      { label: 'User', value: formatCount(t.user), detail: 'messages' },
      { label: 'Assistant', value: formatCount(t.assistant), detail: 'messages' },
      { label: 'Tool Calls', value: formatCount(t.tools) },
      { label: 'Thinking', value: formatCount(t.thinking), detail: 'messages' },
    );
  }
  return out;
}

const outcomes = ['completed', 'abandoned', 'errored', 'unknown'] as const;

/** Session Health's figures from the signals route. */
export function healthFigures(s: SignalsResponse): Figure[] {
  return [
    ...outcomes.map((o) => ({ label: o[0]!.toUpperCase() + o.slice(1), value: formatCount(s.outcome_distribution[o] ?? 0), detail: 'sessions' })),
    { label: 'Avg Health', value: s.avg_health_score === null ? '–' : formatDecimal(s.avg_health_score), detail: `${formatCount(s.scored_sessions)} scored` },
    // The failure rate is already a percentage of the sessions.
    {
      label: 'Tool Failures',
      value: formatCount(s.tool_health.total_failure_signals),
      detail: `${s.scored_sessions + s.unscored_sessions > 0 ? formatPercent(s.tool_health.failure_rate) : noQuotient} of sessions`,
    },
    { label: 'Retries', value: formatCount(s.tool_health.total_retries) },
    { label: 'Edit Churn', value: formatCount(s.tool_health.total_edit_churn) },
    { label: 'Longest Failure Streak', value: formatCount(s.tool_health.consecutive_failure_max) },
    { label: 'Compactions / Session', value: formatDecimal(s.context_health.avg_compaction_count, 2) },
    { label: 'Mid-task Compactions', value: formatCount(s.context_health.mid_task_compaction_count) },
    { label: 'High Context Pressure', value: formatCount(s.context_health.high_pressure_sessions), detail: 'sessions' },
  ];
}

export function velocityFigures(o: VelocityOverview): Figure[] {
  return [
    { label: 'Turn Cycle', value: `${formatDecimal(o.turn_cycle_sec.p50)}s`, detail: `p90 ${formatDecimal(o.turn_cycle_sec.p90)}s` },
    { label: 'First Response', value: `${formatDecimal(o.first_response_sec.p50)}s`, detail: `p90 ${formatDecimal(o.first_response_sec.p90)}s` },
    { label: 'Msgs / Active Min', value: formatDecimal(o.msgs_per_active_min, 2) },
    { label: 'Chars / Active Min', value: formatCount(o.chars_per_active_min) },
    { label: 'Tools / Active Min', value: formatDecimal(o.tool_calls_per_active_min, 2) },
  ];
}

/** The weekday-by-hour cells summed per weekday, Monday first. */
export function dayOfWeekTotals(cells: HourOfWeekCell[], metric: 'messages' | 'sessions'): { label: string; value: number }[] {
  const sums = Array<number>(7).fill(0);
  for (const c of cells) if (c.day_of_week >= 0 && c.day_of_week < 7) sums[c.day_of_week]! += c[metric];
  return sums.map((value, i) => ({ label: weekdayLabels[i]!, value }));
}

/** Prompt-cache reads as a share of everything read as prompt (uncached input plus cache reads). */
export function cacheReadShare(m: Pick<ModelUsage, 'input_tokens' | 'cache_read_tokens'>): number {
  const all = m.input_tokens + m.cache_read_tokens;
  return all > 0 ? m.cache_read_tokens / all : 0;
}

/** Output tokens per message; 0 without messages. */
export function outputPerMessage(m: Pick<ModelUsage, 'output_tokens' | 'messages'>): number {
  return m.messages > 0 ? m.output_tokens / m.messages : 0;
}

/** Days from `from` to `to`, both included; 0 for a reversed or unreadable range. */
export function daysInRange(from: string, to: string): number {
  const a = Date.parse(`${from}T00:00:00Z`);
  const b = Date.parse(`${to}T00:00:00Z`);
  if (!Number.isFinite(a) || !Number.isFinite(b) || b < a) return 0;
  return Math.round((b - a) / 86_400_000) + 1;
}

/**
 * Token Economics' figures. They cover the sessions the analytics filter
 * shows (no sub-agents or forks, single-prompt sessions as the filter has
 * them), and three of them are worked out differently from Cost & Usage's
 * (per calendar day, not per day with usage; the day of most output, not the
 * costliest; cache reads over all input, cache writes included). So none
 * takes a name of Cost & Usage's: "Daily Burn", "Peak Day" and "Cache Hit
 * Rate" each mean one figure, the one on that page.
 */
export function tokenFigures(t: TokenEconomicsResponse, from: string, to: string): Figure[] {
  // The weekly trend is keyed by Mondays: the peak day comes from the days.
  const peak = peakDay(t.daily_output ?? [], (d) => d.output_tokens);
  const unpriced = t.unpriced_models ?? [];
  const days = daysInRange(from, to);
  const c = t.cache;
  const cacheable = c.total_cache_read_tokens + c.total_input_tokens + c.total_cache_create_tokens;
  return [
    {
      label: 'Total Cost',
      value: formatCost(t.total_estimated_cost),
      detail: unpriced.length > 0 ? `sessions shown; not in the total: ${unpriced.join(', ')}` : 'estimated cost of the sessions shown',
      note: unpricedNote(unpriced),
    },
    { label: 'Cost per Calendar Day', value: days > 0 ? formatCost(dailyBurn(t.total_estimated_cost, days)) : noQuotient, detail: 'total cost ÷ every day of the range' },
    { label: 'Top Output Day', value: peak ? peak.date : noQuotient, detail: peak ? `${formatTokens(peak.value)} output tokens, the most of any day` : 'most output tokens' },
    // Already a percentage.
    { label: 'Input from Cache', value: cacheable > 0 ? formatPercent(c.cache_hit_rate) : noQuotient, detail: 'cache reads ÷ (input + cache reads + writes)' },
    { label: 'Tokens / Min', value: formatTokens(t.tokens_per_minute_stats.median), detail: `p95 ${formatTokens(t.tokens_per_minute_stats.p95)}` },
    { label: 'Output / Session', value: formatTokens(t.output_per_session_stats.median), detail: `p95 ${formatTokens(t.output_per_session_stats.p95)}` },
  ];
}

/**
 * Cost & Usage's key figures: every reply in the range, sub-agents' and
 * single-prompt sessions' included. "Daily Burn" divides by the days of the
 * answer, which are the days with usage.
 */
export function spendFigures(u: UsageSummary): Figure[] {
  const t = u.totals;
  const unpriced = t.unpricedModels ?? [];
  const peak = peakDay(u.daily, (d) => d.totalCost);
  const c = u.cacheStats;
  const readable = c.cacheReadTokens + c.uncachedInputTokens;
  return [
    {
      label: 'API Cost',
      value: formatCost(t.totalCost),
      detail: unpriced.length > 0 ? `all API cost; not in the total: ${unpriced.join(', ')}` : 'all API cost, sub-agents included',
      note: unpricedNote(unpriced),
    },
    { label: 'Daily Burn', value: u.daily.length > 0 ? formatCost(dailyBurn(t.totalCost, u.daily.length)) : noQuotient, detail: 'per active day (days with usage)' },
    { label: 'Peak Day', value: peak ? formatCost(peak.value) : noQuotient, detail: peak ? `${peak.date}, the costliest day` : 'costliest day' },
    // A fraction of 1 here.
    {
      label: 'Cache Hit Rate',
      value: readable > 0 ? formatShare(c.hitRate) : noQuotient,
      detail: `cache reads ÷ (uncached input + cache reads): ${formatTokens(c.cacheReadTokens)} cache reads`,
    },
    { label: 'Sessions', value: formatCount(u.sessionCounts?.total ?? 0), detail: 'with usage, sub-agents included' },
    { label: 'Input Tokens', value: formatTokens(t.inputTokens + t.cacheReadTokens + t.cacheCreationTokens), detail: 'uncached, cache reads and writes' },
    { label: 'Output Tokens', value: formatTokens(t.outputTokens) },
  ];
}

/**
 * Top Commands' rows: each command as it was typed (`readableCommand`),
 * those that read the same (`ls` from one agent and `["bash","-lc","ls"]`
 * from another) counted as one, most first.
 */
export function topCommandRows(commands: { command: string; count: number }[]): { command: string; count: number }[] {
  const by = new Map<string, number>();
  for (const c of commands) {
    const text = readableCommand(c.command);
    by.set(text, (by.get(text) ?? 0) + c.count);
  }
  return [...by].map(([command, count]) => ({ command, count })).sort((a, b) => b.count - a.count);
}
