import { describe, expect, test } from 'vitest';
import type { ActivityResponse, AnalyticsSummary, ToolsResponse, VelocityResponse } from '../api/analytics';
import { csvCell, csvFileName, csvText, dashboardSections } from './csv';

describe('CSV cells', () => {
  test.each([
    ['plain', 'plain'],
    ['=SUM(A1:A2)', "'=SUM(A1:A2)"],
    ['+1', "'+1"],
    ['-rf /', "'-rf /"],
    ['@cmd', "'@cmd"],
    ['\tx', "'\tx"],
    ['\nx', '"\'\nx"'],
    ['a,b', '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ['=a,"b"', '"\'=a,""b"""'],
    ['line\nbreak', '"line\nbreak"'],
    ['mid=dle', 'mid=dle'],
    [12, '12'],
    [-3, "'-3"],
  ] as const)('%j is written as %j', (cell, want) => {
    expect(csvCell(cell)).toBe(want);
  });
});

describe('the dashboard export', () => {
  const summary: AnalyticsSummary = {
    total_sessions: 12,
    total_messages: 340,
    total_output_tokens: 0,
    token_reporting_sessions: 0,
    active_projects: 3,
    active_days: 5,
    avg_messages: 28.333333,
    median_messages: 20,
    p90_messages: 61,
    most_active_project: '=evil,project',
    concentration: 0.41666,
    agents: {},
  };
  const activity: ActivityResponse = {
    granularity: 'day',
    series: [{ date: '2026-01-02', sessions: 2, messages: 30, user_messages: 10, assistant_messages: 15, tool_calls: 5, thinking_messages: 1, by_agent: {} }],
  };
  const tools: ToolsResponse = { total_calls: 8, by_category: [{ category: 'Read', count: 6, pct: 75 }], by_agent: [], trend: [] };
  const velocity: VelocityResponse = {
    overall: { turn_cycle_sec: { p50: 12.34, p90: 40 }, first_response_sec: { p50: 3, p90: 9.99 }, msgs_per_active_min: 1.5, chars_per_active_min: 210, tool_calls_per_active_min: 0.25 },
    by_agent: [],
    by_complexity: [],
  };

  test('sections in order, each a title, a header and rows, separated by a blank line', () => {
    const text = csvText(dashboardSections({ summary, activity, tools, velocity }));
    expect(text).toBe(
      [
        'Summary',
        'Metric,Value',
        'Sessions,12',
        'Messages,340',
        'Active Projects,3',
        'Active Days,5',
        'Avg Messages/Session,28.3',
        'Median Messages/Session,20',
        'P90 Messages/Session,61',
        `Most Active Project,"'=evil,project"`,
        'Concentration,41.7%',
        '',
        'Activity',
        'Date,Sessions,Messages,User Messages,Assistant Messages,Tool Calls,Thinking Messages',
        '2026-01-02,2,30,10,15,5,1',
        '',
        'Tool Usage',
        'Category,Count,Percentage',
        'Read,6,75%',
        '',
        'Velocity',
        'Metric,P50,P90',
        'Turn Cycle (sec),12.3,40',
        'First Response (sec),3,10',
        'Msgs / Active Min,1.5,',
        'Chars / Active Min,210,',
        'Tools / Active Min,0.25,',
      ].join('\n'),
    );
  });

  test('sections without loaded data are left out', () => {
    expect(dashboardSections({ summary: null, projects: { projects: [] } }).map((s) => s.title)).toEqual(['Projects']);
    expect(csvText([])).toBe('');
  });

  test('the file is named after the range', () => {
    expect(csvFileName('2026-01-01', '2026-03-31')).toBe('analytics-2026-01-01-to-2026-03-31.csv');
  });
});
