import { beforeEach, describe, expect, test } from 'vitest';
import { defaultToggles, readToggles, usageTogglesKey, withGroupBy, writeToggles } from '../dashboard/toggles';
import { defaultFilter } from '../sessions/filter';
import { AnalyticsFilterState, type FollowedFields } from './analytics.svelte';
import { CostFilterState } from './cost.svelte';

const browser = (over: Partial<FollowedFields> = {}): FollowedFields => ({
  project: defaultFilter.project,
  agent: defaultFilter.agent,
  recentlyActive: defaultFilter.recentlyActive,
  minUserMessages: defaultFilter.minUserMessages,
  includeOneShot: defaultFilter.includeOneShot,
  includeAutomated: defaultFilter.includeAutomated,
  ...over,
});

describe('analytics filter state', () => {
  test('follows only the session-browser fields that changed', () => {
    const s = new AnalyticsFilterState();
    expect(s.follow(browser())).toBe(false); // the first call only remembers
    expect(s.filter.includeOneShot).toBe(false);
    expect(s.follow(browser({ project: 'web', minUserMessages: 3 }))).toBe(true);
    expect([s.filter.project, s.filter.minUserMessages, s.filter.includeOneShot]).toEqual(['web', 3, false]);
    expect(s.follow(browser({ project: 'web', minUserMessages: 3 }))).toBe(false);
    s.follow(browser({ project: 'web', minUserMessages: 3, includeOneShot: false, agent: 'codex' }));
    expect([s.filter.agent, s.filter.includeOneShot]).toEqual(['codex', false]);
  });

  test('heat-map day, cell, weekday and hour select and clear; a new range clears them', () => {
    const s = new AnalyticsFilterState();
    s.toggleDate('2026-05-01');
    expect(s.filter.selectedDate).toBe('2026-05-01');
    s.toggleDate('2026-05-01');
    expect(s.filter.selectedDate).toBe('');

    // [action, dow, hour] after each step
    const steps: [() => void, number | null, number | null][] = [
      [() => s.toggleCell(2, 9), 2, 9],
      [() => s.toggleCell(2, 9), null, null],
      [() => s.toggleWeekday(4), 4, null],
      [() => s.toggleHour(13), null, 13],
      [() => s.toggleHour(13), null, null],
      [() => s.toggleCell(0, 0), 0, 0],
      [() => s.toggleWeekday(0), 0, null],
      [() => s.toggleWeekday(0), null, null],
    ];
    for (const [act, dow, hour] of steps) {
      act();
      expect([s.filter.dow, s.filter.hour]).toEqual([dow, hour]);
    }

    s.toggleDate('2026-05-02');
    s.toggleCell(1, 1);
    expect(s.setRange('2026-01-01', '2026-02-01')).toBe(true);
    expect([s.filter.from, s.filter.to, s.filter.selectedDate, s.filter.dow, s.filter.hour]).toEqual(['2026-01-01', '2026-02-01', '', null, null]);
    expect(s.setRange('2026-03-01', '2026-02-01')).toBe(false);
    expect(s.filter.from).toBe('2026-01-01');
  });
});

describe('cost filter state', () => {
  test('a cleared check mark excludes; "Deselect all" of the agents sends every agent name', () => {
    const c = new CostFilterState();
    c.read({ from: '2026-01-01', to: '2026-01-31' });
    c.toggle('model', 'gpt-5');
    c.toggle('model', 'opus');
    c.toggle('model', 'gpt-5');
    expect(c.excluded('model')).toEqual(['opus']);
    c.setExcluded('agent', ['claude', 'codex', 'claude']);
    expect(c.params()['exclude_agent']).toBe('claude,codex');
    expect(c.addressParams()).toEqual({ from: '2026-01-01', to: '2026-01-31', exclude_project: null, exclude_agent: 'claude,codex', exclude_model: 'opus', section: null });
    c.setSection('Cache');
    expect(c.addressParams()['section']).toBe('Cache');
  });
});

describe('chart choices under usage-toggles', () => {
  beforeEach(() => localStorage.clear());

  test.each([
    ['missing', null],
    ['malformed', '{not json'],
    ['wrong values', JSON.stringify({ timeSeries: { groupBy: 'colour', view: 'pie' }, attribution: { view: 3 } })],
  ])('%s entries give the defaults', (_name, raw) => {
    if (raw !== null) localStorage.setItem(usageTogglesKey, raw);
    expect(readToggles()).toEqual(defaultToggles());
  });

  test('both charts share one grouping; a written choice reads back', () => {
    const t = withGroupBy({ ...defaultToggles(), attribution: { groupBy: 'project', view: 'list' } }, 'model');
    writeToggles(t);
    expect(JSON.parse(localStorage.getItem(usageTogglesKey)!)).toEqual({ timeSeries: { groupBy: 'model', view: 'stacked-area' }, attribution: { groupBy: 'model', view: 'list' } });
    expect(readToggles()).toEqual(t);
    localStorage.setItem(usageTogglesKey, JSON.stringify({ timeSeries: { groupBy: 'agent', view: 'line' }, attribution: { groupBy: 'project', view: 'treemap' } }));
    expect(readToggles().attribution.groupBy).toBe('agent');
  });
});
