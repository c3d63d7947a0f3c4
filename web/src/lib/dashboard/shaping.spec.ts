import { describe, expect, test } from 'vitest';
import type { AnalyticsSummary, GovernanceResponse, SignalsResponse, TokenEconomicsResponse, UsageSummary } from '../api/analytics';
import { dispositionLabel, governanceFigures } from './governance';
import { nameParts } from './names';
import { healthFigures, oneShotNote, spendFigures, summaryFigures, tokenFigures, topCommandRows } from './shaping';

const byLabel = (figures: { label: string; value: string; detail?: string; note?: string }[]) => Object.fromEntries(figures.map((f) => [f.label, f]));

const stats = { avg: 0, median: 0, p95: 0, min: 0, max: 0, count: 0 };
function tokens(over: Partial<TokenEconomicsResponse>): TokenEconomicsResponse {
  return {
    context_utilization: [],
    avg_peak_context_pct: 0,
    total_output_tokens: 0,
    total_input_tokens: 0,
    avg_output_per_msg: 0,
    model_breakdown: [],
    output_trend: [],
    cache: { total_input_tokens: 0, total_cache_read_tokens: 0, total_cache_create_tokens: 0, cache_hit_rate: 0 },
    cost_by_model: [],
    total_estimated_cost: 0,
    tokens_per_minute: 0,
    tokens_per_minute_stats: stats,
    output_per_session_stats: stats,
    ...over,
  };
}

const summaryOf = (over: Partial<AnalyticsSummary>): AnalyticsSummary => ({
  total_sessions: 19,
  total_messages: 1000,
  total_output_tokens: 0,
  token_reporting_sessions: 0,
  active_projects: 5,
  active_days: 4,
  avg_messages: 52.6,
  median_messages: 40,
  p90_messages: 90,
  most_active_project: 'longproj',
  concentration: 0.996,
  agents: {},
  ...over,
});

describe('rates the server gives in percent are shown as they are', () => {
  test.each([
    { rate: 89.9, want: '89.9%' },
    { rate: 100, want: '100.0%' },
    { rate: 0, want: '0.0%' },
  ])('share of input read from cache $rate', ({ rate, want }) => {
    const t = tokens({ cache: { total_input_tokens: 1, total_cache_read_tokens: 9, total_cache_create_tokens: 0, cache_hit_rate: rate } });
    expect(byLabel(tokenFigures(t, '2026-01-01', '2026-01-31'))['Input from Cache']?.value).toBe(want);
  });

  test('nothing to divide: "—", not "0.0%" or "$0.00"', () => {
    const none = byLabel(tokenFigures(tokens({}), '2026-01-31', '2026-01-01'));
    expect(none['Input from Cache']?.value).toBe('—');
    expect(none['Cost per Calendar Day']?.value).toBe('—');
    const empty = byLabel(summaryFigures({ ...summaryOf({}), total_sessions: 0, avg_messages: 0 }, null));
    expect(empty['Avg Messages']?.value).toBe('—');
  });

  test('tool failures: 15.8 % of sessions', () => {
    const s = {
      total_sessions: 19,
      scored_sessions: 19,
      unscored_sessions: 0,
      avg_health_score: 70,
      outcome_distribution: {},
      tool_health: { total_failure_signals: 9, total_retries: 0, total_edit_churn: 0, consecutive_failure_max: 2, sessions_with_failures: 3, failure_rate: 15.8 },
      context_health: {
        avg_compaction_count: 0,
        sessions_with_compaction: 0,
        mid_task_compaction_count: 0,
        sessions_with_mid_task_compaction: 0,
        sessions_with_context_data: 0,
        avg_context_pressure: null,
        high_pressure_sessions: 0,
      },
    } satisfies SignalsResponse;
    expect(byLabel(healthFigures(s))['Tool Failures']).toMatchObject({ value: '9', detail: '15.8% of sessions' });
  });
});

describe('one name, one figure', () => {
  // Cost & Usage: $9 over two days with usage; the dashboard: $3.10 of the
  // sessions shown over the 31 days of January.
  const usage: UsageSummary = {
    from: '2026-01-01',
    to: '2026-01-31',
    totals: { inputTokens: 1000, outputTokens: 500, cacheCreationTokens: 200, cacheReadTokens: 3000, totalCost: 9, cacheSavings: 1.2 },
    daily: [
      { date: '2026-01-01', inputTokens: 0, outputTokens: 0, cacheCreationTokens: 0, cacheReadTokens: 0, totalCost: 3, modelsUsed: [] },
      { date: '2026-01-02', inputTokens: 0, outputTokens: 0, cacheCreationTokens: 0, cacheReadTokens: 0, totalCost: 6, modelsUsed: [] },
    ],
    projectTotals: [],
    modelTotals: [],
    agentTotals: [],
    sessionCounts: { total: 2, byProject: {}, byAgent: {} },
    cacheStats: { cacheReadTokens: 3000, cacheCreationTokens: 200, uncachedInputTokens: 1000, outputTokens: 500, hitRate: 0.75, savingsVsUncached: 1.2 },
  };
  const economics = tokens({
    total_estimated_cost: 3.1,
    cache: { total_input_tokens: 1000, total_cache_read_tokens: 3000, total_cache_create_tokens: 1000, cache_hit_rate: 60 },
    daily_output: [{ date: '2026-01-05', output_tokens: 700 }],
  });

  test("the dashboard's token figures take no name of Cost & Usage's key figures", () => {
    const spend = new Set(spendFigures(usage).map((f) => f.label));
    for (const name of ['Daily Burn', 'Peak Day', 'Cache Hit Rate']) expect(spend.has(name)).toBe(true);
    const shared = tokenFigures(economics, '2026-01-01', '2026-01-31').filter((f) => spend.has(f.label));
    expect(shared.map((f) => f.label)).toEqual([]);
  });

  test('each name says its basis: per calendar day, the day of most output, reads over all input', () => {
    const f = byLabel(tokenFigures(economics, '2026-01-01', '2026-01-31'));
    expect(f['Cost per Calendar Day']).toMatchObject({ value: '$0.10', detail: 'total cost ÷ every day of the range' });
    expect(f['Top Output Day']).toMatchObject({ value: '2026-01-05', detail: '700 output tokens, the most of any day' });
    expect(f['Input from Cache']).toMatchObject({ value: '60.0%', detail: 'cache reads ÷ (input + cache reads + writes)' });
    const s = byLabel(spendFigures(usage));
    expect([s['Daily Burn']?.value, s['Peak Day']?.value, s['Cache Hit Rate']?.value]).toEqual(['$4.50', '$6.00', '75.0%']);
  });
});

describe('the peak day is a day', () => {
  test('taken from the daily output, not from the weekly trend (keyed by Mondays)', () => {
    const t = tokens({
      // The week of Monday 5 January holds the most output, spread over its days.
      output_trend: [
        { date: '2026-01-05', input_tokens: 0, output_tokens: 900, sessions: 3 },
        { date: '2026-01-12', input_tokens: 0, output_tokens: 700, sessions: 1 },
      ],
      daily_output: [
        { date: '2026-01-06', output_tokens: 300 },
        { date: '2026-01-07', output_tokens: 300 },
        { date: '2026-01-09', output_tokens: 300 },
        { date: '2026-01-14', output_tokens: 700 },
      ],
    });
    expect(byLabel(tokenFigures(t, '2026-01-01', '2026-01-31'))['Top Output Day']).toMatchObject({ value: '2026-01-14', detail: '700 output tokens, the most of any day' });
  });

  test('no output: no peak day', () => {
    expect(byLabel(tokenFigures(tokens({}), '2026-01-01', '2026-01-31'))['Top Output Day']?.value).toBe('—');
  });
});

describe('captions say what the figure is', () => {
  const summary = (over: Partial<AnalyticsSummary>): AnalyticsSummary => ({
    total_sessions: 19,
    total_messages: 1000,
    total_output_tokens: 0,
    token_reporting_sessions: 0,
    active_projects: 5,
    active_days: 4,
    avg_messages: 52.6,
    median_messages: 40,
    p90_messages: 90,
    most_active_project: 'longproj',
    concentration: 0.996,
    agents: {},
    ...over,
  });

  test.each([
    { projects: 5, want: 'top 3 projects: 99.6% of messages' },
    { projects: 2, want: 'top 2 projects: 99.6% of messages' },
    { projects: 1, want: '99.6% of messages' },
  ])('the most active of $projects projects', ({ projects, want }) => {
    expect(byLabel(summaryFigures(summary({ active_projects: projects }), null))['Most Active']?.detail).toBe(want);
  });

  test('the one-shot rule is said beside the total', () => {
    expect(oneShotNote(19, 48)).toBe('19 of 48 sessions; single-prompt sessions hidden');
    expect(oneShotNote(1234, 5678)).toBe('1,234 of 5,678 sessions; single-prompt sessions hidden');
  });

  test('a cost that leaves models out says so as plainly as the cost', () => {
    const t = tokens({ total_estimated_cost: 10.02, unpriced_models: ['claude-opus-4-7'] });
    expect(byLabel(tokenFigures(t, '2026-01-01', '2026-01-31'))['Total Cost']).toMatchObject({
      value: '$10.02',
      note: '1 model unpriced',
      detail: 'sessions shown; not in the total: claude-opus-4-7',
    });
    expect(byLabel(tokenFigures(tokens({ total_estimated_cost: 1 }), '2026-01-01', '2026-01-31'))['Total Cost']?.note).toBeUndefined();
  });

  test('governance: the agents whose sessions are all single-prompt are said to be hidden', () => {
    const g = {
      kpis: { sessions_governed: 19, distinct_agents: 2, automated_sessions: 0, automated_pct: 0, risky_command_count: 0, sensitive_access_count: 0 },
    } as GovernanceResponse;
    const all = summary({ total_sessions: 48, agents: { claude: { sessions: 30, messages: 1 }, codex: { sessions: 5, messages: 1 }, amp: { sessions: 2, messages: 1 }, gemini: { sessions: 11, messages: 1 } } });
    expect(byLabel(governanceFigures(g, null, all))['Agents Seen']).toMatchObject({ value: '2', detail: 'of 4 agents; single-prompt sessions hidden' });
    expect(byLabel(governanceFigures(g, null))['Agents Seen']?.detail).toBe('distinct agents that ran them');
  });
});

describe('Top Commands', () => {
  // Codex records a command as its argument vector; the pattern report
  // keeps the first 80 bytes of each command's text.
  test.each([
    { text: '["bash","-lc","ls"]', want: 'ls' },
    { text: `["bash","-lc","rg --files -g 'AGENTS.md'"]`, want: "rg --files -g 'AGENTS.md'" },
    { text: '["git","commit","-m","it\'s done"]', want: "git commit -m 'it'\\''s done'" },
    // Cut inside the command, and inside an escape.
    { text: '["bash","-lc","sed -n \'1,160p\' README.md && grep -n \\"the', want: 'sed -n \'1,160p\' README.md && grep -n "the' },
    { text: '["bash","-lc","echo \\', want: 'echo ' },
    { text: '["bash","-lc","make\\ntest"]', want: 'make' },
    // Plain commands, and text that only looks like a vector.
    { text: 'npm test', want: 'npm test' },
    { text: '[ -f x ] && echo y', want: '[ -f x ] && echo y' },
    { text: '["a", 1]', want: '["a", 1]' },
  ])('$text reads as $want', ({ text, want }) => {
    expect(topCommandRows([{ command: text, count: 1 }])).toEqual([{ command: want, count: 1 }]);
  });

  test('commands that read the same are counted as one, most first', () => {
    expect(
      topCommandRows([
        { command: 'git status', count: 5 },
        { command: 'ls', count: 3 },
        { command: '["bash","-lc","ls"]', count: 4 },
        { command: '["/bin/zsh","-c","git status"]', count: 1 },
      ]),
    ).toEqual([
      { command: 'ls', count: 7 },
      { command: 'git status', count: 6 },
    ]);
  });
});

test.each([
  { category: 'tool_call_pending', want: 'Ended with a pending tool call' },
  { category: 'awaiting_user', want: 'Awaiting user input' },
  { category: 'clean', want: 'Clean exit' },
  { category: 'truncated', want: 'Truncated mid-stream' },
  { category: 'automated', want: 'Automated' },
  { category: 'unknown', want: 'Outcome unknown' },
  { category: 'rate_limited', want: 'Rate limited' },
  { category: '', want: 'Outcome unknown' },
])('Session Disposition names $category "$want"', ({ category, want }) => {
  expect(dispositionLabel(category)).toBe(want);
});

test.each([
  { text: 'claude-opus-4-6', want: { head: ['claude-', 'opus-', '4-'], last: '6' } },
  { text: 'payments_service_worker', want: { head: ['payments_', 'service_'], last: 'worker' } },
  { text: 'nvidia/NVIDIA-Nemotron-3-Ultra-550B-A55B', want: { head: ['nvidia/', 'NVIDIA-', 'Nemotron-', '3-', 'Ultra-', '550B-'], last: 'A55B' } },
  { text: 'gpt-5.1-codex', want: { head: ['gpt-', '5.1-'], last: 'codex' } },
  { text: 'Claude', want: { head: [], last: 'Claude' } },
  { text: 'ends-with-', want: { head: ['ends-'], last: 'with-' } },
  { text: 'VS Code Copilot', want: null },
])('a table breaks $text only between its parts', ({ text, want }) => {
  const got = nameParts(text);
  expect(got).toEqual(want);
  if (got) expect([...got.head, got.last].join('')).toBe(text);
});
