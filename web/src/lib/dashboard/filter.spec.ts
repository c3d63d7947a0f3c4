import { describe, expect, test } from 'vitest';
import {
  analyticsParams,
  costFilterFromParams,
  costFilterToParams,
  costParams,
  defaultAnalyticsFilter,
  matchingPreset,
  presetRange,
  type AnalyticsFilter,
  type AnalyticsKind,
} from './filter';

// Wednesday 16 December 2026, mid-morning local time.
const now = new Date(2026, 11, 16, 10, 30);
const base: AnalyticsFilter = { ...defaultAnalyticsFilter(now, 'Europe/Berlin') };

describe('analytics filter to request parameters', () => {
  test('the defaults: a year back to today, automated sessions excluded, nothing else', () => {
    expect(analyticsParams(base, 'summary')).toEqual({
      from: '2025-12-16',
      to: '2026-12-16',
      timezone: 'Europe/Berlin',
      project: '',
      agent: '',
      min_user_messages: undefined,
      include_one_shot: undefined,
      exclude_automated: 'true',
      active_since: undefined,
      dow: undefined,
      hour: undefined,
      granularity: undefined,
      metric: undefined,
    });
  });

  const selected = { ...base, selectedDate: '2026-11-03', dow: 2, hour: 14, project: 'tarnwick' };
  // [kind, from, to, dow, hour, project]
  const rows: [AnalyticsKind, string, string, number | undefined, number | undefined, string | undefined][] = [
    ['summary', '2026-11-03', '2026-11-03', 2, 14, 'tarnwick'],
    ['heatmap', '2025-12-16', '2026-12-16', 2, 14, 'tarnwick'],
    ['activity', '2025-12-16', '2026-12-16', 2, 14, 'tarnwick'],
    ['hour-of-week', '2026-11-03', '2026-11-03', undefined, undefined, 'tarnwick'],
    ['projects', '2026-11-03', '2026-11-03', 2, 14, undefined],
    ['token-economics', '2026-11-03', '2026-11-03', 2, 14, 'tarnwick'],
    ['governance', '2026-11-03', '2026-11-03', 2, 14, 'tarnwick'],
    ['file-hotspots', '2026-11-03', '2026-11-03', 2, 14, 'tarnwick'],
  ];
  test.each(rows)('%s: a selected date, weekday and hour where they apply', (kind, from, to, dow, hour, project) => {
    const p = analyticsParams(selected, kind);
    expect([p['from'], p['to'], p['dow'], p['hour'], p['project']]).toEqual([from, to, dow, hour, project]);
  });

  test('granularity goes to the activity chart only, the metric to the heat map only', () => {
    const f = { ...base, granularity: 'week' as const, metric: 'sessions' as const };
    expect(analyticsParams(f, 'activity')).toMatchObject({ granularity: 'week', metric: undefined });
    expect(analyticsParams(f, 'heatmap')).toMatchObject({ granularity: undefined, metric: 'sessions' });
    expect(analyticsParams(f, 'summary')).toMatchObject({ granularity: undefined, metric: undefined });
  });

  test('switches and the recently-active window', () => {
    const f = { ...base, minUserMessages: 3, includeOneShot: true, includeAutomated: true, recentlyActive: true, agent: 'claude,codex' };
    const at = Date.UTC(2026, 11, 16, 12, 0, 0);
    expect(analyticsParams(f, 'signals', at)).toMatchObject({
      min_user_messages: 3,
      include_one_shot: 'true',
      exclude_automated: undefined,
      active_since: '2026-12-15T12:00:00.000Z',
      agent: 'claude,codex',
    });
  });
});

describe('date range presets', () => {
  test.each([
    ['7d', '2026-12-09'],
    ['30d', '2026-11-16'],
    ['90d', '2026-09-17'],
    ['1y', '2025-12-16'],
  ] as const)('%s starts on %s', (p, from) => {
    expect(presetRange(p, undefined, now)).toEqual({ from, to: '2026-12-16' });
  });

  test('"All" starts at the earliest session, else a year back', () => {
    expect(presetRange('All', '2024-03-04T22:10:00Z', now).from).toBe('2024-03-04');
    expect(presetRange('All', undefined, now).from).toBe('2025-12-16');
    expect(presetRange('All', 'garbage', now).from).toBe('2025-12-16');
  });

  test('the preset matching the range is marked; a hand-picked range matches none', () => {
    expect(matchingPreset('2026-11-16', '2026-12-16', undefined, now)).toBe('30d');
    expect(matchingPreset('2024-03-04', '2026-12-16', '2024-03-04T01:00:00Z', now)).toBe('All');
    expect(matchingPreset('2026-11-15', '2026-12-16', undefined, now)).toBeNull();
  });
});

describe('cost filter and the page address', () => {
  const rows: [string, Record<string, string>, Partial<ReturnType<typeof costFilterFromParams>['filter']>, string][] = [
    ['defaults', {}, { from: '2026-11-16', to: '2026-12-16', excludeAgents: [] }, ''],
    ['range and section', { from: '2026-01-01', to: '2026-02-01', section: 'Cache' }, { from: '2026-01-01', to: '2026-02-01' }, 'Cache'],
    ['lists, empty items dropped', { exclude_agent: 'claude,,codex', exclude_model: 'gpt-5', exclude_project: 'a b' }, { excludeAgents: ['claude', 'codex'], excludeModels: ['gpt-5'], excludeProjects: ['a b'] }, ''],
    ['a malformed date falls back', { from: '2026-13', to: 'x' }, { from: '2026-11-16', to: '2026-12-16' }, ''],
    ['a reversed range falls back', { from: '2026-05-02', to: '2026-05-01' }, { from: '2026-11-16', to: '2026-12-16' }, ''],
  ];
  test.each(rows)('reads %s', (_name, params, want, section) => {
    const got = costFilterFromParams(params, now, 'UTC');
    expect(got.filter).toMatchObject(want);
    expect(got.section).toBe(section);
  });

  test('writes back what it read, and empty lists remove their parameter', () => {
    const params = { from: '2026-01-01', to: '2026-02-01', exclude_agent: 'claude,codex', section: 'Trend' };
    const { filter, section } = costFilterFromParams(params, now, 'UTC');
    expect(costFilterToParams(filter, section)).toEqual({ ...params, exclude_project: null, exclude_model: null });
  });

  test('the usage routes get the exclusions comma-joined', () => {
    const { filter } = costFilterFromParams({ exclude_agent: 'claude,codex' }, now, 'UTC');
    expect(costParams(filter)).toEqual({
      from: '2026-11-16',
      to: '2026-12-16',
      timezone: 'UTC',
      exclude_project: '',
      exclude_agent: 'claude,codex',
      exclude_model: '',
    });
  });
});
