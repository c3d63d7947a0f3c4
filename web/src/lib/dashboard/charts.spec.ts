import { describe, expect, test } from 'vitest';
import type { UsageDay, UsageSummary } from '../api/analytics';
import {
  axisRoom,
  calendarCells,
  chartCharPx,
  costSeries,
  donutArcs,
  drawWidth,
  edgeAnchor,
  fillTimeGaps,
  hourMatrix,
  labelEvery,
  lastYear,
  linear,
  niceMax,
  groupRest,
  peakDay,
  shade,
  spacedTimeTicks,
  stack,
  timeTicks,
  treemap,
  yTicks,
} from './charts';
import { riskFactors } from './governance';
import { cacheReadShare, dayOfWeekTotals, daysInRange, outputPerMessage, spendFigures } from './shaping';

describe('scales', () => {
  test('linear maps the domain onto the range; a flat domain maps to the start', () => {
    const y = linear(0, 10, 100, 0);
    expect([y(0), y(5), y(10)]).toEqual([100, 50, 0]);
    expect(linear(3, 3, 7, 9)(3)).toBe(7);
  });
  test.each([
    [0, 1],
    [0.3, 0.5],
    [7, 10],
    [12, 20],
    [40, 50],
    [500, 500],
    [501, 1000],
  ])('axis top for %d is %d', (max, want) => {
    expect(niceMax(max)).toBeCloseTo(want);
  });
});

describe('calendar heat map', () => {
  test('days sit in Sunday-first week columns; missing days are 0', () => {
    // 12 December 2026 is a Saturday.
    const cells = calendarCells([{ date: '2026-12-13', value: 9, level: 3 }], '2026-12-12', '2026-12-14');
    expect(cells).toEqual([
      { date: '2026-12-12', value: 0, level: 0, week: 0, day: 6 },
      { date: '2026-12-13', value: 9, level: 3, week: 1, day: 0 },
      { date: '2026-12-14', value: 0, level: 0, week: 1, day: 1 },
    ]);
    expect(calendarCells(null, '2026-02-27', '2026-03-01').map((c) => c.date)).toEqual(['2026-02-27', '2026-02-28', '2026-03-01']);
  });

  test('a range longer than a year shows its most recent year', () => {
    expect(lastYear('2024-01-01', '2026-12-16')).toEqual({ from: '2025-12-17', to: '2026-12-16', clipped: true });
    expect(lastYear('2026-06-01', '2026-12-16')).toEqual({ from: '2026-06-01', to: '2026-12-16', clipped: false });
  });
});

describe('weekday by hour', () => {
  const cells = [
    { day_of_week: 0, hour: 9, messages: 4, sessions: 1 },
    { day_of_week: 0, hour: 10, messages: 6, sessions: 2 },
    { day_of_week: 6, hour: 23, messages: 12, sessions: 1 },
    { day_of_week: 7, hour: 1, messages: 99, sessions: 9 }, // out of range: ignored
  ];
  test('a Monday-first 7 × 24 matrix and its largest value', () => {
    const m = hourMatrix(cells, 'messages');
    expect(m.max).toBe(12);
    expect(m.grid[0]![9]).toBe(4);
    expect(m.grid[6]![23]).toBe(12);
    expect(m.grid.flat().reduce((a, b) => a + b, 0)).toBe(22);
    expect(dayOfWeekTotals(cells, 'sessions').map((d) => `${d.label}:${d.value}`)).toEqual(['Mon:3', 'Tue:0', 'Wed:0', 'Thu:0', 'Fri:0', 'Sat:0', 'Sun:1']);
  });
  test.each([
    [0, 12, 0],
    [1, 12, 1],
    [3, 12, 1],
    [4, 12, 2],
    [9, 12, 3],
    [12, 12, 4],
  ])('shade of %d against %d is %d', (v, max, want) => {
    expect(shade(v, max)).toBe(want);
  });
});

describe('treemap', () => {
  test('the squarified layout of 6, 6, 4, 3, 2, 2, 1 over 6 × 4', () => {
    const items = [6, 6, 4, 3, 2, 2, 1].map((value, i) => ({ name: `n${i}`, value }));
    const r = treemap(items, 6, 4);
    // The two sixes fill a 3-wide column; 4 and 3 share a row of height 7/3 at its right.
    expect(r.slice(0, 4).map(({ x, y, w, h }) => [x, y, w, h].map((v) => Number(v.toFixed(3))))).toEqual([
      [0, 0, 3, 2],
      [0, 2, 3, 2],
      [3, 0, 1.714, 2.333],
      [4.714, 0, 1.286, 2.333],
    ]);
    for (const [i, rect] of r.entries()) expect(rect.w * rect.h).toBeCloseTo(items[i]!.value);
    const total = r.reduce((a, x) => a + x.w * x.h, 0);
    expect(total).toBeCloseTo(24);
  });
  test('zero and negative values are left out; nothing to lay out gives nothing', () => {
    expect(treemap([{ name: 'a', value: 0 }, { name: 'b', value: -1 }], 10, 10)).toEqual([]);
    expect(treemap([{ name: 'a', value: 5 }], 10, 4)).toEqual([{ name: 'a', value: 5, x: 0, y: 0, w: 10, h: 4 }]);
  });
});

describe('donut', () => {
  test('a quarter and three quarters of a 40/20 ring from twelve o\'clock', () => {
    const arcs = donutArcs([{ name: 'a', value: 1 }, { name: 'zero', value: 0 }, { name: 'b', value: 3 }], 50, 50, 40, 20);
    expect(arcs.map((a) => [a.name, a.share, a.path])).toEqual([
      ['a', 0.25, 'M50,10 A40,40 0 0 1 90,50 L70,50 A20,20 0 0 0 50,30 Z'],
      ['b', 0.75, 'M90,50 A40,40 0 1 1 50,10 L50,30 A20,20 0 1 0 70,50 Z'],
    ]);
  });
  test('one item is a full ring of two halves; nothing positive gives nothing', () => {
    expect(donutArcs([{ name: 'a', value: 2 }], 50, 50, 40, 20)[0]!.path).toBe(
      'M50,10 A40,40 0 0 1 50,90 L50,70 A20,20 0 0 0 50,30 Z M50,90 A40,40 0 0 1 50,10 L50,30 A20,20 0 0 0 50,70 Z',
    );
    expect(donutArcs([{ name: 'a', value: 0 }, { name: 'b', value: -2 }], 50, 50, 40, 20)).toEqual([]);
  });
});

const day = (date: string, projects: [string, number][], models: [string, number][] = []): UsageDay => ({
  date,
  inputTokens: 0,
  outputTokens: 0,
  cacheCreationTokens: 0,
  cacheReadTokens: 0,
  totalCost: [...projects].reduce((a, [, c]) => a + c, 0),
  modelsUsed: models.map(([m]) => m),
  projectBreakdowns: projects.map(([project, cost]) => ({ project, cost, inputTokens: 0, outputTokens: 0, cacheCreationTokens: 0, cacheReadTokens: 0 })),
  modelBreakdowns: models.map(([modelName, cost]) => ({ modelName, cost, inputTokens: 0, outputTokens: 0, cacheCreationTokens: 0, cacheReadTokens: 0 })),
});

describe('cost over time', () => {
  const daily = [day('2026-01-01', [['a', 1], ['b', 2]], [['opus', 3]]), day('2026-01-02', [['b', 4], ['c', 0.5]], [['opus', 4.5]])];

  test('one series per project, largest total first, with the stack of each layer', () => {
    const { dates, series } = costSeries(daily, 'project');
    expect(dates).toEqual(['2026-01-01', '2026-01-02']);
    expect(series.map((s) => [s.name, s.values, s.total])).toEqual([
      ['b', [2, 4], 6],
      ['a', [1, 0], 1],
      ['c', [0, 0.5], 0.5],
    ]);
    expect(stack(series)).toEqual([
      [[0, 2], [0, 4]],
      [[2, 3], [4, 4]],
      [[3, 3], [4, 4.5]],
    ]);
    expect(costSeries(daily, 'model').series.map((s) => [s.name, s.total])).toEqual([['opus', 7.5]]);
  });

  test('hidden series are left out; beyond the top ones the rest is "Other"', () => {
    expect(costSeries(daily, 'project', new Set(['b'])).series.map((s) => s.name)).toEqual(['a', 'c']);
    const other = costSeries(daily, 'project', new Set(), 2).series;
    expect(other.map((s) => [s.name, s.values])).toEqual([
      ['b', [2, 4]],
      ['Other', [1, 0.5]],
    ]);
  });

  test('the peak day is the highest positive one', () => {
    expect(peakDay(daily, (d) => d.totalCost)).toEqual({ date: '2026-01-02', value: 4.5 });
    expect(peakDay([day('2026-01-01', [])], (d) => d.totalCost)).toBeNull();
  });
});

describe("Cost & Usage's key figures", () => {
  const summary = (over: Partial<UsageSummary>): UsageSummary => ({
    from: '2026-01-01',
    to: '2026-01-03',
    totals: { inputTokens: 1000, outputTokens: 500, cacheCreationTokens: 200, cacheReadTokens: 3000, totalCost: 9, cacheSavings: 1.2 },
    daily: [day('2026-01-01', [['a', 3]]), day('2026-01-02', [['a', 6]]), day('2026-01-03', [])],
    projectTotals: [],
    modelTotals: [],
    agentTotals: [],
    sessionCounts: { total: 2, byProject: {}, byAgent: {} },
    cacheStats: { cacheReadTokens: 3000, cacheCreationTokens: 200, uncachedInputTokens: 1000, outputTokens: 500, hitRate: 0.75, savingsVsUncached: 1.2 },
    ...over,
  });

  test('cost, burn over the days of the answer, peak, cache and the input sum', () => {
    const f = Object.fromEntries(spendFigures(summary({})).map((x) => [x.label, [x.value, x.detail]]));
    expect(f).toEqual({
      'API Cost': ['$9.00', 'all API cost, sub-agents included'],
      'Daily Burn': ['$3.00', 'per active day (days with usage)'],
      'Peak Day': ['$6.00', '2026-01-02, the costliest day'],
      'Cache Hit Rate': ['75.0%', 'cache reads ÷ (uncached input + cache reads): 3.0K cache reads'],
      'Sessions': ['2', 'with usage, sub-agents included'],
      'Input Tokens': ['4.2K', 'uncached, cache reads and writes'],
      'Output Tokens': ['500', undefined],
    });
  });

  test('no days: "—" burn and peak; nothing read: "—" hit rate; unpriced models are counted beside the cost and named', () => {
    const empty = spendFigures(summary({ daily: [], totals: { ...summary({}).totals, unpricedModels: ['x'] } }));
    expect(empty.find((x) => x.label === 'Daily Burn')?.value).toBe('—');
    expect(empty.find((x) => x.label === 'Peak Day')?.value).toBe('—');
    const cold = spendFigures(summary({ cacheStats: { ...summary({}).cacheStats, cacheReadTokens: 0, uncachedInputTokens: 0, hitRate: 0 } }));
    expect(cold.find((x) => x.label === 'Cache Hit Rate')?.value).toBe('—');
    const one = empty.find((x) => x.label === 'API Cost');
    expect([one?.note, one?.detail]).toEqual(['1 model unpriced', 'all API cost; not in the total: x']);
    const two = spendFigures(summary({ totals: { ...summary({}).totals, unpricedModels: ['x', 'y'] } })).find((x) => x.label === 'API Cost');
    expect([two?.note, two?.detail]).toEqual(['2 models unpriced', 'all API cost; not in the total: x, y']);
    expect(spendFigures(summary({})).find((x) => x.label === 'API Cost')?.note).toBeUndefined();
  });
});

describe('model mix and risk shares', () => {
  test('cache-read share and output per message', () => {
    expect(cacheReadShare({ input_tokens: 250, cache_read_tokens: 750 })).toBe(0.75);
    expect(cacheReadShare({ input_tokens: 0, cache_read_tokens: 0 })).toBe(0);
    expect(outputPerMessage({ output_tokens: 900, messages: 4 })).toBe(225);
    expect(outputPerMessage({ output_tokens: 900, messages: 0 })).toBe(0);
    expect([daysInRange('2026-01-30', '2026-02-02'), daysInRange('2026-02-02', '2026-01-30')]).toEqual([4, 0]);
  });

  test('factor weights as percentages of the composite', () => {
    const t = {
      scored_sessions: 1,
      unscored_sessions: 0,
      avg_risk_score: 40,
      grade_distribution: [],
      level_distribution: [],
      riskiest_sessions: [],
      factor_averages: [
        { id: 'a', label: 'A', avg_score: 10, weight: 0.35 },
        { id: 'b', label: 'B', avg_score: 20, weight: 0.25 },
        { id: 'c', label: 'C', avg_score: 30, weight: 0.25 },
        { id: 'd', label: 'D', avg_score: 40, weight: 0.15 },
      ],
    };
    expect(riskFactors(t).map((r) => r.weight)).toEqual(['35%', '25%', '25%', '15%']);
  });
});

describe('time axes to scale', () => {
  test('days without data become empty buckets, so eight quiet months take eight months', () => {
    const got = fillTimeGaps(['2026-04-18', '2026-04-20', '2026-12-18'], [[1, 2, 3]], 'day');
    // 2026-04-18 .. 2026-12-18: 12 + 31 + 30 + 31 + 31 + 30 + 31 + 30 + 18 = 244 days (counted by hand).
    expect(got.dates).toHaveLength(245);
    expect(got.dates[0]).toBe('2026-04-18');
    expect(got.dates[2]).toBe('2026-04-20');
    expect(got.dates.at(-1)).toBe('2026-12-18');
    expect(got.series[0]!.slice(0, 3)).toEqual([1, 0, 2]);
    expect(got.series[0]!.at(-1)).toBe(3);
    expect(got.series[0]!.reduce((a, b) => a + b, 0)).toBe(6);
  });

  test.each([
    ['week', ['2026-01-05', '2026-02-02'], 5],
    ['month', ['2025-11-01', '2026-03-01'], 5],
    ['day', ['2026-02-27', '2026-03-02'], 4],
  ] as const)('%s buckets from %j', (unit, dates, n) => {
    const got = fillTimeGaps(dates, [[1, 1]], unit);
    expect(got.dates).toHaveLength(n);
    expect(got.dates.at(-1)).toBe(dates[1]);
  });

  test('one date, unreadable dates and spans past the limit stay as they are', () => {
    expect(fillTimeGaps(['2026-04-18'], [[5]], 'day')).toEqual({ dates: ['2026-04-18'], series: [[5]] });
    expect(fillTimeGaps(['Mon', 'Tue'], [[1, 2]], 'day').dates).toEqual(['Mon', 'Tue']);
    expect(fillTimeGaps(['2000-01-01', '2026-01-01'], [[1, 2]], 'day').dates).toHaveLength(2);
  });

  test('axis labels name the date, with the year when the span crosses one, and stay inside the chart', () => {
    expect(timeTicks(['2026-04-18', '2026-04-19'], 'day')).toEqual([
      { index: 0, label: 'Apr 18' },
      { index: 1, label: 'Apr 19' },
    ]);
    expect(timeTicks(['2025-12-31', '2026-01-01'], 'day').map((t) => t.label)).toEqual(['Dec 31, 2025', 'Jan 1, 2026']);
    expect(timeTicks(['2026-03-01'], 'month')).toEqual([{ index: 0, label: 'Mar 2026' }]);
    expect(timeTicks(Array.from({ length: 245 }, (_, i) => `d${i}`), 'day').length).toBeLessThanOrEqual(8);
    expect(edgeAnchor(50, 44, 632, 30)).toBe('start');
    expect(edgeAnchor(620, 44, 632, 30)).toBe('end');
    expect(edgeAnchor(300, 44, 632, 30)).toBe('middle');
  });

  test.each([
    // Mondays; the range starts on a Friday and ends on a Tuesday.
    ['week', ['2026-03-02', '2026-03-16'], { from: '2026-02-20', to: '2026-03-31' },
      ['2026-02-16', '2026-02-23', '2026-03-02', '2026-03-09', '2026-03-16', '2026-03-23', '2026-03-30'], [0, 0, 4, 0, 9, 0, 0]],
    ['day', ['2026-04-18'], { from: '2026-04-15', to: '2026-04-20' },
      ['2026-04-15', '2026-04-16', '2026-04-17', '2026-04-18', '2026-04-19', '2026-04-20'], [0, 0, 0, 4, 0, 0]],
    ['month', ['2026-01-01', '2026-02-01'], { from: '2025-12-10', to: '2026-03-05' },
      ['2025-12-01', '2026-01-01', '2026-02-01', '2026-03-01'], [0, 4, 9, 0]],
  ] as const)('%s buckets of %j run over the chosen range %j', (unit, dates, span, wantDates, wantValues) => {
    const got = fillTimeGaps(dates, [dates.length === 1 ? [4] : [4, 9]], unit, span);
    expect(got.dates).toEqual(wantDates);
    expect(got.series[0]).toEqual(wantValues);
  });

  // The cost chart's drawing: labels from x = 52 to 632, 9-unit type at
  // 5.4 units a character; points at 52 + i * 580 / (n - 1).
  const costAxis = (n: number) => ({ x: (i: number) => 52 + (i * 580) / Math.max(1, n - 1), lo: 52, hi: 632, charWidth: 5.4 });
  const daysFrom = (first: string, n: number) =>
    Array.from({ length: n }, (_, i) => new Date(Date.parse(`${first}T00:00:00Z`) + i * 86_400_000).toISOString().slice(0, 10));

  test('date labels are spread so that none runs into the next', () => {
    // 240 days across a new year: "Jun 14, 2025" is 64.8 units wide, from
    // 52 to 116.8 at the left edge. The next label's left end (its middle
    // less 32.4) must reach 122.8: every 42nd day ("Jul 26, 2025" at
    // 153.9) falls short at 121.5, every 43rd ("Jul 27, 2025" at 156.4)
    // starts at 124.0.
    const dates = daysFrom('2025-06-14', 240);
    const got = spacedTimeTicks(dates, 'day', costAxis(240));
    expect(got.map((t) => t.index)).toEqual([0, 43, 86, 129, 172, 215]);
    expect(got.slice(0, 2)).toEqual([
      { index: 0, label: 'Jun 14, 2025', anchor: 'start' },
      { index: 43, label: 'Jul 27, 2025', anchor: 'middle' },
    ]);
  });

  test.each([
    ['day', daysFrom('2025-06-14', 436)],
    ['day', daysFrom('2026-04-01', 30)],
    ['day', daysFrom('2026-04-01', 2)],
    ['week', daysFrom('2025-01-06', 700).filter((_, i) => i % 7 === 0)],
    ['month', ['2024-11-01', '2024-12-01', '2025-01-01', '2025-02-01', '2025-03-01', '2025-04-01', '2025-05-01', '2025-06-01', '2025-07-01', '2025-08-01', '2025-09-01', '2025-10-01', '2025-11-01']],
  ] as const)('%s labels over %#: apart and inside the drawing', (unit, dates) => {
    const axis = costAxis(dates.length);
    const got = spacedTimeTicks(dates, unit, axis);
    expect(got.length).toBeGreaterThan(0);
    const spans: [number, number][] = got.map((t) => {
      const x = axis.x(t.index);
      const w = t.label.length * axis.charWidth;
      return t.anchor === 'start' ? [x, x + w] : t.anchor === 'end' ? [x - w, x] : [x - w / 2, x + w / 2];
    });
    spans.forEach(([a, b], i) => {
      expect(a, got[i]!.label).toBeGreaterThanOrEqual(axis.lo - 0.001);
      expect(b, got[i]!.label).toBeLessThanOrEqual(axis.hi + 0.001);
      if (i > 0) expect(a - spans[i - 1]![1], `${got[i - 1]!.label} / ${got[i]!.label}`).toBeGreaterThanOrEqual(6);
    });
  });

  test('a narrow drawing labels fewer dates, still apart and inside it', () => {
    // 11-pixel labels at 7 pixels a character, from 52 pixels to the right edge less 8.
    const axis = (width: number, n: number) => ({ x: (i: number) => 52 + (i * (width - 60)) / (n - 1), lo: 52, hi: width - 8, charWidth: chartCharPx });
    const dates = daysFrom('2025-06-14', 240);
    const wide = spacedTimeTicks(dates, 'day', axis(1000, 240));
    const phone = spacedTimeTicks(dates, 'day', axis(348, 240));
    expect(phone.length).toBeGreaterThan(1);
    expect(phone.length).toBeLessThan(wide.length);
    const spans = phone.map((t) => {
      const x = axis(348, 240).x(t.index);
      const w = t.label.length * chartCharPx;
      return t.anchor === 'start' ? [x, x + w] : t.anchor === 'end' ? [x - w, x] : [x - w / 2, x + w / 2];
    });
    spans.forEach(([a, b], i) => {
      expect(a).toBeGreaterThanOrEqual(52 - 0.001);
      expect(b).toBeLessThanOrEqual(340 + 0.001);
      if (i > 0) expect(a! - spans[i - 1]![1]!).toBeGreaterThanOrEqual(6);
    });
  });

  test.each([
    [5, true, [0, 5]],
    [10, true, [0, 5, 10]],
    [2, true, [0, 1, 2]],
    [1, true, [0, 1]],
    [0.5, false, [0, 0.25, 0.5]],
  ])('a y axis to %d (counts: %s) is labelled at %j', (top, integers, want) => {
    expect(yTicks(top, integers)).toEqual(want);
  });
});

describe('drawing at the screen size', () => {
  // Labels of up to five characters need 5 × 7 + 6 = 41 pixels.
  const shape = ['1', '2-5', '6-10', '11-20', '21-50', '51+'];
  test.each([
    { step: 50, atLeast: 1, want: 1 },
    { step: 41, atLeast: 1, want: 1 },
    { step: 40, atLeast: 1, want: 2 },
    { step: 10, atLeast: 1, want: 5 },
    { step: 50, atLeast: 3, want: 3 },
    { step: 0, atLeast: 1, want: 6 },
  ])('columns $step pixels apart label every $want. label (at least every $atLeast.)', ({ step, atLeast, want }) => {
    expect(labelEvery(shape, step, atLeast)).toBe(want);
  });

  test('a y axis leaves room for its longest label; an unmeasured box draws at the fallback width', () => {
    expect(axisRoom(['$0.00', '$2.50', '$5.00'])).toBe(43);
    expect(axisRoom(['0', '1,500', '3,000'])).toBe(43);
    expect(axisRoom([])).toBe(15);
    expect(drawWidth(347.5, 640)).toBe(347.5);
    for (const none of [undefined, 0, Number.NaN]) expect(drawWidth(none, 640)).toBe(640);
  });
});

describe('treemap: the rest of the items in one tile', () => {
  const items = [
    { name: 'a', value: 5 },
    { name: 'b', value: 0 },
    { name: 'c', value: 9 },
    { name: 'd', value: 2 },
    { name: 'e', value: 1 },
  ];
  test.each([
    { keep: 2, kept: ['c', 'a'], rest: { name: 'Other', value: 3, count: 2 } },
    // Items of no value are left out, not grouped.
    { keep: 4, kept: ['c', 'a', 'd', 'e'], rest: null },
    { keep: 12, kept: ['c', 'a', 'd', 'e'], rest: null },
  ])('keeping $keep', ({ keep, kept, rest }) => {
    const got = groupRest(items, keep);
    expect(got.kept.map((i) => i.name)).toEqual(kept);
    expect(got.rest).toEqual(rest);
  });
});
