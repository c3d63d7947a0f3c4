import { flushSync, tick } from 'svelte';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { cleanup, render } from '../test_render';
import CalendarHeatmap from './CalendarHeatmap.svelte';
import ExcludeMenu from './ExcludeMenu.svelte';
import HourGrid from './HourGrid.svelte';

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
