import { describe, expect, test, vi } from 'vitest';
import { agentInfo, djb2, restColor, seriesColor, seriesColors, seriesPalette, shortSessionId } from './agents';
import { relativeTime } from './format/time';
import { shortcutFor, type KeyPress, type ShortcutAction, type ShortcutContext } from './keyboard/shortcuts';
import { matchesQuery, moveSelection } from './palette/palette';
import { progressText } from './state/sync.svelte';
import { commitsDiffer } from './version';

test.each([
  { a: 'abc1234', b: 'abc1234', want: false },
  { a: 'abc1234', b: 'abc1234def567890', want: false },
  { a: 'abc1234def567890', b: 'abc1234', want: false },
  { a: 'abc1234', b: 'abd1234', want: true },
  { a: 'abc1234', b: 'fff1234aaaa', want: true },
  { a: 'unknown', b: 'abc1234', want: false },
  { a: 'abc1234', b: 'unknown', want: false },
  { a: '', b: 'abc1234', want: false },
  { a: 'abc1234', b: undefined, want: false },
])('commits $a and $b differ: $want', ({ a, b, want }) => {
  expect(commitsDiffer(a, b)).toBe(want);
});

describe('relative times', () => {
  const now = Date.parse('2026-03-10T12:00:00Z');
  test.each([
    { when: '2026-03-10T11:59:30Z', want: 'just now' },
    { when: '2026-03-10T11:55:00Z', want: '5m ago' },
    { when: '2026-03-10T09:00:00Z', want: '3h ago' },
    { when: '2026-03-08T12:00:00Z', want: '2d ago' },
    { when: '2026-03-10T12:05:00Z', want: 'just now' },
    { when: null, want: '—' },
    { when: '', want: '—' },
    { when: 'yesterday', want: '—' },
  ])('$when -> $want', ({ when, want }) => {
    expect(relativeTime(when, now)).toBe(want);
  });

  test('older than a week shows the month and day', () => {
    // The reader's own locale and time zone, pinned here to US English in UTC.
    const Real = Intl.DateTimeFormat;
    vi.spyOn(Intl, 'DateTimeFormat').mockImplementation(function (
      _locales?: string | string[],
      options?: Intl.DateTimeFormatOptions,
    ) {
      return new Real('en-US', { ...options, timeZone: 'UTC' });
    } as unknown as typeof Intl.DateTimeFormat);
    expect(relativeTime('2026-01-02T12:00:00Z', now)).toBe('Jan 2');
    expect(relativeTime('2025-12-25T23:30:00Z', now)).toBe('Dec 25');
  });
});

describe('shortcuts', () => {
  const ctx: ShortcutContext = {
    isMac: false,
    desktop: false,
    inTextField: false,
    inFindField: false,
    dialogOpen: false,
    findOpen: false,
    page: 'sessions',
  };
  const key = (k: string, mods: Partial<KeyPress> = {}): KeyPress => ({
    key: k,
    metaKey: false,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    ...mods,
  });
  test.each<{ name: string; press: KeyPress; c: Partial<ShortcutContext>; want: ShortcutAction | null }>([
    { name: 'Ctrl+K off Mac', press: key('k', { ctrlKey: true }), c: {}, want: 'palette' },
    { name: 'Cmd+K on Mac', press: key('k', { metaKey: true }), c: { isMac: true }, want: 'palette' },
    { name: 'Ctrl+K on Mac is not the palette', press: key('k', { ctrlKey: true }), c: { isMac: true }, want: null },
    { name: 'Mod+K from a text field', press: key('k', { ctrlKey: true }), c: { inTextField: true }, want: 'palette' },
    { name: 'plain r syncs', press: key('r'), c: {}, want: 'sync' },
    { name: 'r in a text field types', press: key('r'), c: { inTextField: true }, want: null },
    { name: 'r with a dialog open', press: key('r'), c: { dialogOpen: true }, want: null },
    { name: 'Ctrl+R is the browser’s', press: key('r', { ctrlKey: true }), c: {}, want: null },
    { name: 'Alt+j is not next message', press: key('j', { altKey: true }), c: {}, want: null },
    { name: '? (shifted) shows shortcuts', press: key('?', { shiftKey: true }), c: {}, want: 'shortcuts' },
    { name: 'Delete asks to trash', press: key('Delete'), c: {}, want: 'trash' },
    { name: 'zoom only in desktop mode', press: key('=', { ctrlKey: true }), c: {}, want: null },
    { name: 'zoom in desktop mode', press: key('+', { ctrlKey: true, shiftKey: true }), c: { desktop: true }, want: 'zoomIn' },
    { name: 'Mod+0 resets zoom', press: key('0', { ctrlKey: true }), c: { desktop: true }, want: 'zoomReset' },
    { name: 'Mod+F in another field is the browser’s', press: key('f', { ctrlKey: true }), c: { inTextField: true }, want: null },
    { name: 'Mod+F from the find field', press: key('f', { ctrlKey: true }), c: { inTextField: true, inFindField: true }, want: 'find' },
    { name: 'Mod+Shift+G previous match', press: key('G', { ctrlKey: true, shiftKey: true }), c: { findOpen: true }, want: 'findPrev' },
    { name: 'Mod+G without the find bar', press: key('g', { ctrlKey: true }), c: {}, want: null },
    { name: 'Mod+N on Reports', press: key('n', { ctrlKey: true }), c: { page: 'insights' }, want: 'newReport' },
    { name: 'Mod+N elsewhere', press: key('n', { ctrlKey: true }), c: {}, want: null },
    { name: 'Escape even in a field', press: key('Escape'), c: { inTextField: true, dialogOpen: true }, want: 'escape' },
  ])('$name', ({ press, c, want }) => {
    expect(shortcutFor(press, { ...ctx, ...c })).toBe(want);
  });
});

describe('palette', () => {
  const entry = { title: 'Cost & Usage', description: 'Token usage and cost over time', keywords: ['spend'] };
  test.each([
    { q: '', want: true },
    { q: 'cost', want: true },
    { q: 'USAGE time', want: true },
    { q: '  spend   tok ', want: true },
    { q: 'cost trash', want: false },
  ])('"$q" matches: $want', ({ q, want }) => {
    expect(matchesQuery(entry, q)).toBe(want);
  });

  test.each([
    { i: 0, d: -1, n: 5, want: 4 },
    { i: 4, d: 1, n: 5, want: 0 },
    { i: 2, d: 1, n: 5, want: 3 },
    { i: 0, d: 1, n: 0, want: 0 },
  ])('move $i by $d in $n -> $want', ({ i, d, n, want }) => {
    expect(moveSelection(i, d, n)).toBe(want);
  });
});

test.each([
  { p: null, want: 'Syncing...' },
  { p: { phase: 'scanning', current_project: 'web' }, want: 'Scanning web...' },
  { p: { phase: 'syncing', sessions_total: 3, sessions_done: 2 }, want: 'Syncing 67% (2/3)' },
  { p: { phase: 'syncing', sessions_total: 0, sessions_done: 0 }, want: 'Syncing 0% (0/0)' },
  { p: { phase: 'done', sessions_total: 3, sessions_done: 3 }, want: 'Syncing...' },
])('progress text $p', ({ p, want }) => {
  const full = p && { projects_total: 0, projects_done: 0, sessions_total: 0, sessions_done: 0, messages_indexed: 0, ...p };
  expect(progressText(full)).toBe(want);
});

test('agents: known labels, unknown capitalised, series colours by DJB2', () => {
  expect(agentInfo('factory')).toMatchObject({ label: 'Droid', groupLabel: 'Factory Droid' });
  expect(agentInfo('codex').groupLabel).toBe('Codex');
  expect(agentInfo('newbot').label).toBe('Newbot');
  expect(djb2('')).toBe(5381);
  expect(djb2('a')).toBe(177670);
  // 32-bit wrap-around: long labels stay unsigned integers.
  expect(Number.isInteger(djb2('x'.repeat(50))) && djb2('x'.repeat(50)) >= 0).toBe(true);
  expect(seriesColor('a')).toBe(seriesPalette[177670 % 12]);
  expect(seriesColor('')).toBe(restColor);
});

// Own slots (--series-N) by DJB2 modulo 12, plus one: site and core 11,
// frontend 2, terraform and web 12, api 4; claude_code_log 7, deep_manifest
// and JSSoundRecorder 6, worktrees 8, danieldemmel.me_next and
// coderabbit_review_helper 5, claude_p 3.
const slot = (n: number) => `var(--series-${n})`;
test.each([
  { labels: ['site', 'core'], want: [11, 12] },
  // Every slot lies far from every other one: a free own slot is taken.
  { labels: ['frontend', 'terraform'], want: [2, 12] },
  { labels: ['terraform', 'frontend'], want: [12, 2] },
  // A taken slot sends a label on to the next free one, round past the twelfth.
  { labels: ['web', 'api', 'site', 'core', 'frontend', 'terraform'], want: [12, 4, 11, 1, 2, 3] },
  // The corpus's projects by cost.
  {
    labels: ['claude_code_log', 'deep_manifest', 'worktrees', 'danieldemmel.me_next', 'coderabbit_review_helper', 'JSSoundRecorder', 'claude_p'],
    want: [7, 6, 8, 5, 9, 10, 3],
  },
  // A label listed twice is one series; an empty one is muted and takes no slot.
  { labels: ['site', '', 'site', 'core'], want: [11, null, 11, 12] },
])('series colours within one chart: $labels', ({ labels, want }) => {
  const colors = seriesColors(labels);
  expect(labels.map((l) => colors.get(l))).toEqual(want.map((w) => (w ? slot(w) : restColor)));
});

test('series colours: the first series keeps its own, later ones never recolour earlier ones, twelve are distinct and the rest muted', () => {
  const labels = ['site', 'core', 'frontend', 'terraform', 'web', 'api', 'docs', 'infra', 'cli', 'ops', 'data', 'ml', 'extra', 'more'];
  const all = seriesColors(labels);
  expect(all.get('site')).toBe(seriesColor('site'));
  for (let n = 1; n <= labels.length; n++) {
    const some = seriesColors(labels.slice(0, n));
    expect(labels.slice(0, n).map((l) => some.get(l))).toEqual(labels.slice(0, n).map((l) => all.get(l)));
  }
  expect(new Set(labels.slice(0, 12).map((l) => all.get(l)))).toEqual(new Set(seriesPalette));
  expect([all.get('extra'), all.get('more')]).toEqual([restColor, restColor]);
});

test.each([
  // The corpus's ids, as the index stores them.
  { id: '71c9afe9-d9cc-4583-86b3-e62ba682b83a', agent: 'claude', want: '71c9afe9' },
  { id: 'codex:019b7f94-51b4-7593-922e-ba12b5b73b52', agent: 'codex', want: '019b7f94' },
  { id: 'copilot:301561f1-558a-43e9-a144-82d3ca12ab62', agent: 'copilot', want: '301561f1' },
  { id: 'cursor:cursor-session-simple', agent: 'cursor', want: 'cursor-s' },
  // Another agent's name before the colon is a prefix too; a colon that
  // starts no agent's name is part of the id.
  { id: 'vscode-copilot:abcdef123456', agent: 'copilot', want: 'abcdef12' },
  { id: 'ab:cdefghij', agent: 'claude', want: 'ab:cdefg' },
])('the short id of $id is $want', ({ id, agent, want }) => {
  expect(shortSessionId(id, agent)).toBe(want);
});
