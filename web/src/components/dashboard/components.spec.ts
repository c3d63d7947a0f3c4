import { flushSync, tick } from 'svelte';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { cleanup, render } from '../test_render';
import Bars from './Bars.svelte';
import CalendarHeatmap from './CalendarHeatmap.svelte';
import Columns from './Columns.svelte';
import Donut from './Donut.svelte';
import ExcludeMenu from './ExcludeMenu.svelte';
import HourGrid from './HourGrid.svelte';
import Sparkline from './Sparkline.svelte';
import StackedChart from './StackedChart.svelte';
import TimeColumns from './TimeColumns.svelte';
import Treemap from './Treemap.svelte';

afterEach(cleanup);

const click = (el: Element | null | undefined) => {
  expect(el).toBeTruthy();
  (el as HTMLElement).dispatchEvent(new MouseEvent('click', { bubbles: true }));
  flushSync();
};
const button = (root: HTMLElement, text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent?.trim().startsWith(text));

describe('exclusion drop-down', () => {
  const items = [
    { name: 'claude', label: 'Claude Code', count: 4 },
    { name: 'codex', label: 'Codex', count: 1 },
  ];

  test('"Deselect all" excludes every item, "Select all" none; a cleared mark excludes one', () => {
    const onchange = vi.fn();
    const root = render(ExcludeMenu, { title: 'Agent', items, excluded: ['gone'], onchange });
    click(button(root, 'Agent'));
    click(button(root, 'Deselect all'));
    expect(onchange).toHaveBeenLastCalledWith(['gone', 'claude', 'codex']);
    click(button(root, 'Select all'));
    // Names no longer listed stay excluded.
    expect(onchange).toHaveBeenLastCalledWith(['gone']);
    const boxes = root.querySelectorAll<HTMLInputElement>('input[type="checkbox"]');
    expect([...boxes].map((b) => b.checked)).toEqual([true, true]);
    boxes[1]!.dispatchEvent(new Event('change', { bubbles: true }));
    expect(onchange).toHaveBeenLastCalledWith(['gone', 'codex']);
  });

  test('the search narrows the list and says when nothing matches', async () => {
    const root = render(ExcludeMenu, { title: 'Agent', items, excluded: [], onchange: () => undefined });
    click(button(root, 'Agent'));
    const search = root.querySelector<HTMLInputElement>('input[type="search"]')!;
    expect(search.placeholder).toBe('Search...');
    search.value = 'DEX';
    search.dispatchEvent(new Event('input', { bubbles: true }));
    await tick();
    expect([...root.querySelectorAll('li .name')].map((n) => n.textContent)).toEqual(['Codex']);
    search.value = 'zzz';
    search.dispatchEvent(new Event('input', { bubbles: true }));
    await tick();
    expect(root.querySelector('li')?.textContent).toBe('No matches');
  });
});

describe('selection charts', () => {
  test('a heat-map day reports its date', () => {
    const onselect = vi.fn();
    const root = render(CalendarHeatmap, {
      entries: [{ date: '2026-03-02', value: 5, level: 2 }],
      from: '2026-03-01',
      to: '2026-03-07',
      metric: 'messages',
      selected: '2026-03-04',
      onselect,
    });
    expect(root.querySelectorAll('rect')).toHaveLength(7);
    expect(root.querySelector('rect[data-date="2026-03-02"]')?.getAttribute('fill')).toBe('var(--heat-2)');
    expect(root.querySelector('rect.sel')?.getAttribute('data-date')).toBe('2026-03-04');
    click(root.querySelector('rect[data-date="2026-03-02"]'));
    expect(onselect).toHaveBeenCalledWith('2026-03-02');
  });

  test('the weekday-by-hour grid reports cells, weekday labels and hour labels', () => {
    const oncell = vi.fn();
    const onweekday = vi.fn();
    const onhour = vi.fn();
    const root = render(HourGrid, { cells: [], metric: 'messages' as const, dow: 1, hour: null, oncell, onweekday, onhour });
    expect(root.querySelectorAll('rect')).toHaveLength(7 * 24);
    // Weekday 1 with any hour is selected: its 24 cells are marked.
    expect(root.querySelectorAll('rect.sel')).toHaveLength(24);
    click(root.querySelector('rect[data-dow="3"][data-hour="17"]'));
    expect(oncell).toHaveBeenCalledWith(3, 17);
    click([...root.querySelectorAll('text')].find((t) => t.textContent === 'Sun'));
    expect(onweekday).toHaveBeenCalledWith(6);
    click([...root.querySelectorAll('text')].find((t) => t.textContent === '9'));
    expect(onhour).toHaveBeenCalledWith(9);
  });
});

// The browser draws only elements made in the SVG namespace inside an
// <svg>: an element created as HTML there (as a snippet declared outside
// the <svg> makes them) has no box and shows nothing.
describe('every chart makes its marks as SVG elements', () => {
  const fmt = (v: number) => String(v);
  const dates = ['2026-03-02', '2026-03-03', '2026-03-04'];
  const series = [
    { name: 'web', values: [1, 2, 3], total: 6 },
    { name: 'api', values: [3, 0, 1], total: 4 },
  ];
  const items = [
    { name: 'web', value: 6 },
    { name: 'api', value: 4 },
  ];
  const noop = () => undefined;
  // Each component with data, and the marks that must be there.
  const charts: { name: string; render: () => HTMLElement; marks: string }[] = [
    { name: 'treemap', render: () => render(Treemap, { items, format: fmt, name: 'Projects' }), marks: 'rect[data-series="web"], rect[data-series="api"], text, title' },
    { name: 'clickable treemap', render: () => render(Treemap, { items, format: fmt, name: 'Cost', onclick: noop, clickTitle: 'Hide' }), marks: 'g rect[data-series="web"], g rect[data-series="api"]' },
    ...(['stacked-area', 'stacked-bar', 'line'] as const).map((view) => ({
      name: `stacked chart as ${view}`,
      render: () => render(StackedChart, { dates, series, view, format: fmt, name: 'Cost' }),
      marks: '[data-series="web"], [data-series="api"], text, line',
    })),
    { name: 'time columns', render: () => render(TimeColumns, { dates, values: [1, 0, 2], unit: 'day' as const, format: fmt, unitLabel: 'messages', name: 'Activity' }), marks: 'rect, text, line' },
    { name: 'columns', render: () => render(Columns, { labels: ['1', '2-5', '6+'], values: [3, 1, 0], name: 'Messages' }), marks: 'rect, text, title' },
    { name: 'donut', render: () => render(Donut, { items, format: fmt, name: 'Share' }), marks: 'path[data-series="web"], path[data-series="api"], rect' },
    { name: 'bars', render: () => render(Bars, { rows: [{ label: 'Read', value: 3 }] }), marks: 'rect[data-series="Read"]' },
    { name: 'sparkline', render: () => render(Sparkline, { points: [1, 3, 2] }), marks: 'path' },
    { name: 'hour grid', render: () => render(HourGrid, { cells: [], metric: 'messages' as const, dow: null, hour: null, oncell: noop, onweekday: noop, onhour: noop }), marks: 'rect, text, title' },
    {
      name: 'calendar',
      render: () => render(CalendarHeatmap, { entries: [], from: '2026-03-01', to: '2026-03-07', metric: 'messages', selected: '', onselect: noop }),
      marks: 'rect, title',
    },
  ];
  test.each(charts)('$name', ({ render: draw, marks }) => {
    const root = draw();
    const svgNS = 'http://www.w3.org/2000/svg';
    const svgs = [...root.querySelectorAll('svg')];
    expect(svgs.length).toBeGreaterThan(0);
    for (const m of marks.split(', ')) expect(root.querySelector(m), m).not.toBeNull();
    for (const svg of svgs) {
      for (const el of [svg, ...svg.querySelectorAll('*')]) expect(`${el.localName}: ${el.namespaceURI}`).toBe(`${el.localName}: ${svgNS}`);
    }
  });
});

describe('treemap tiles', () => {
  const fmt = (v: number) => `$${v.toFixed(2)}`;

  test('past twelve items the smallest share one muted tile, "Other", and the twelve have a colour each', () => {
    const items = Array.from({ length: 15 }, (_, i) => ({ name: `project_${String(i).padStart(2, '0')}`, value: 100 - i }));
    const root = render(Treemap, { items, format: fmt, name: 'Projects' });
    const fills = new Map([...root.querySelectorAll('rect')].map((r) => [r.getAttribute('data-series'), r.getAttribute('fill')]));
    expect([...fills.keys()]).toEqual(expect.arrayContaining([...items.slice(0, 12).map((i) => i.name), 'Other']));
    expect(fills.size).toBe(13);
    expect(new Set(items.slice(0, 12).map((i) => fills.get(i.name)))).toEqual(new Set(Array.from({ length: 12 }, (_, i) => `var(--series-${i + 1})`)));
    expect(fills.get('Other')).toBe('var(--series-rest)');
    // 88 + 87 + 86 of the three past the twelfth.
    expect(root.querySelector('[data-rest] title')?.textContent).toBe('Other (3 more): $261.00');
  });

  test('a tile that hides its series is named by the text it shows, its full name its description', () => {
    const items = [
      { name: 'payments_service_reconciliation_worker_with_a_long_name', value: 3.68 },
      { name: 'web', value: 2 },
    ];
    const root = render(Treemap, { items, format: fmt, name: 'Cost attribution', onclick: () => undefined, clickTitle: 'Click to hide from chart' });
    const tile = root.querySelector<SVGGElement>('g[data-name="payments_service_reconciliation_worker_with_a_long_name"]')!;
    const shown = [...tile.querySelectorAll('text')].map((t) => t.textContent);
    expect(shown[0]).toMatch(/^payments_service_.*…$/);
    expect(tile.getAttribute('aria-label')).toBe(`${shown[0]} ${shown[1]}`);
    const described = root.querySelector(`[id="${tile.getAttribute('aria-describedby')}"]`);
    expect(described?.textContent).toBe('payments_service_reconciliation_worker_with_a_long_name: $3.68 — Click to hide from chart');
  });
});

test('session shape columns: a count over each bar and a y axis', () => {
  const root = render(Columns, { labels: ['1-5', '6-15', '16-30'], values: [12, 4, 0], name: 'Messages distribution', width: 300 });
  const texts = [...root.querySelectorAll('text')].map((t) => t.textContent);
  // Ticks 0, 10 and 20 (a round 20 above 12), the three counts, the three labels.
  expect(texts).toEqual(['0', '10', '20', '12', '1-5', '4', '6-15', '0', '16-30']);
  expect(root.querySelectorAll('line')).toHaveLength(3);
});
