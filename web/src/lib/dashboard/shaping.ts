// The figures the dashboards' cards show, shaped from the routes' answers.

import type { ActivityResponse, AnalyticsSummary, HourOfWeekCell, ModelUsage, TokenEconomicsResponse, UsageSummary, VelocityOverview } from '../api/analytics';
import { dailyBurn, formatCost, formatCount, formatDecimal, formatShare, formatTokens } from '../format/money';
import { peakDay, weekdayLabels } from './charts';

export interface Figure {
  label: string;
  value: string;
  detail?: string;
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

export function summaryFigures(s: AnalyticsSummary, activity: ActivityResponse | null): Figure[] {
  const out: Figure[] = [
    { label: 'Sessions', value: formatCount(s.total_sessions) },
    { label: 'Messages', value: formatCount(s.total_messages) },
    { label: 'Active Projects', value: formatCount(s.active_projects) },
    { label: 'Active Days', value: formatCount(s.active_days) },
    { label: 'Avg Messages', value: formatDecimal(s.avg_messages), detail: 'per session' },
    { label: 'Median Messages', value: formatCount(s.median_messages), detail: 'per session' },
    { label: 'Most Active', value: s.most_active_project || '–', detail: s.most_active_project ? `${formatShare(s.concentration)} of sessions` : undefined },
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

export function tokenFigures(t: TokenEconomicsResponse, from: string, to: string): Figure[] {
  const peak = peakDay(t.output_trend, (d) => d.output_tokens);
  return [
    { label: 'Total Cost', value: formatCost(t.total_estimated_cost), detail: 'estimated' },
    { label: 'Daily Burn', value: formatCost(dailyBurn(t.total_estimated_cost, daysInRange(from, to))) },
    { label: 'Peak Day', value: peak ? peak.date : '–', detail: peak ? `${formatTokens(peak.value)} output tokens` : undefined },
    { label: 'Cache Hit Rate', value: formatShare(t.cache.cache_hit_rate) },
    { label: 'Tokens / Min', value: formatTokens(t.tokens_per_minute_stats.median), detail: `p95 ${formatTokens(t.tokens_per_minute_stats.p95)}` },
    { label: 'Output / Session', value: formatTokens(t.output_per_session_stats.median), detail: `p95 ${formatTokens(t.output_per_session_stats.p95)}` },
  ];
}

/** Cost & Usage's key figures. "Daily Burn" divides by the days of the answer. */
export function spendFigures(u: UsageSummary): Figure[] {
  const t = u.totals;
  const unpriced = t.unpricedModels?.length ?? 0;
  const peak = peakDay(u.daily, (d) => d.totalCost);
  return [
    {
      label: 'API Cost',
      value: formatCost(t.totalCost),
      detail: unpriced > 0 ? `${unpriced} unpriced ${unpriced === 1 ? 'model' : 'models'}` : 'estimated provider cost',
    },
    { label: 'Daily Burn', value: formatCost(dailyBurn(t.totalCost, u.daily.length)) },
    { label: 'Peak Day', value: peak ? formatCost(peak.value) : '$0.00', detail: peak?.date },
    { label: 'Cache Hit Rate', value: formatShare(u.cacheStats.hitRate), detail: `${formatTokens(u.cacheStats.cacheReadTokens)} cache reads` },
    { label: 'Input Tokens', value: formatTokens(t.inputTokens + t.cacheReadTokens + t.cacheCreationTokens), detail: 'uncached, cache reads and writes' },
    { label: 'Output Tokens', value: formatTokens(t.outputTokens) },
  ];
}
