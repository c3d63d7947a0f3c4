import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import {
  clampSidebarDrag,
  clampSidebarWidth,
  nextMessageLayout,
  readBlockFilters,
  readFont,
  readGroupMode,
  readMessageLayout,
  readSidebarWidth,
  readSortNewestFirst,
  readTranscriptMode,
  readZoomLevel,
  stepZoom,
} from './preferences';
import { readJson, writeString } from './storage';

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

function store(entries: Record<string, string>): void {
  for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
}

describe('readers fall back to defaults', () => {
  test.each<{ name: string; stored: Record<string, string>; read: () => unknown; want: unknown }>([
    { name: 'font missing', stored: {}, read: readFont, want: 'atkinson' },
    { name: 'font default', stored: { 'tarnwick-font': 'default' }, read: readFont, want: 'default' },
    { name: 'font unknown', stored: { 'tarnwick-font': 'comic' }, read: readFont, want: 'atkinson' },
    { name: 'transcript mode', stored: { 'tarnwick-transcript-mode': 'focused' }, read: readTranscriptMode, want: 'focused' },
    { name: 'transcript mode unknown', stored: { 'tarnwick-transcript-mode': 'Focused' }, read: readTranscriptMode, want: 'normal' },
    { name: 'layout stream', stored: { 'tarnwick-message-layout': 'stream' }, read: readMessageLayout, want: 'stream' },
    { name: 'layout unknown', stored: { 'tarnwick-message-layout': 'grid' }, read: readMessageLayout, want: 'default' },
    { name: 'sort true', stored: { 'tarnwick-sort-newest-first': 'true' }, read: readSortNewestFirst, want: true },
    { name: 'sort TRUE is not true', stored: { 'tarnwick-sort-newest-first': 'TRUE' }, read: readSortNewestFirst, want: false },
    { name: 'zoom on the ladder', stored: { 'tarnwick-zoom-level': '125' }, read: readZoomLevel, want: 125 },
    { name: 'zoom 85 is not a step', stored: { 'tarnwick-zoom-level': '85' }, read: readZoomLevel, want: 100 },
    { name: 'zoom garbage', stored: { 'tarnwick-zoom-level': 'big' }, read: readZoomLevel, want: 100 },
    { name: 'sidebar missing', stored: {}, read: readSidebarWidth, want: 260 },
    { name: 'sidebar too narrow', stored: { 'tarnwick-sidebar-width': '100' }, read: readSidebarWidth, want: 220 },
    { name: 'sidebar too wide', stored: { 'tarnwick-sidebar-width': '900' }, read: readSidebarWidth, want: 520 },
    { name: 'sidebar not a number', stored: { 'tarnwick-sidebar-width': 'wide' }, read: readSidebarWidth, want: 260 },
    { name: 'group mode', stored: { 'tarnwick-group-mode': 'project' }, read: readGroupMode, want: 'project' },
    { name: 'group mode from legacy key', stored: { 'tarnwick-group-by-agent': 'true' }, read: readGroupMode, want: 'agent' },
    {
      name: 'valid group mode beats the legacy key',
      stored: { 'tarnwick-group-mode': 'none', 'tarnwick-group-by-agent': 'true' },
      read: readGroupMode,
      want: 'none',
    },
    {
      name: 'invalid group mode consults the legacy key',
      stored: { 'tarnwick-group-mode': 'machine', 'tarnwick-group-by-agent': 'true' },
      read: readGroupMode,
      want: 'agent',
    },
  ])('$name', ({ stored, read, want }) => {
    store(stored);
    expect(read()).toBe(want);
  });

  test.each([
    { stored: undefined, want: ['user', 'assistant', 'thinking', 'tool', 'code'] },
    { stored: '["tool","user","bogus","tool"]', want: ['user', 'tool'] },
    { stored: '[]', want: [] },
    { stored: '{"user":true}', want: ['user', 'assistant', 'thinking', 'tool', 'code'] },
    { stored: '[not json', want: ['user', 'assistant', 'thinking', 'tool', 'code'] },
  ])('block filters from $stored', ({ stored, want }) => {
    if (stored !== undefined) localStorage.setItem('tarnwick-block-filters', stored);
    expect(readBlockFilters()).toEqual(want);
  });

  test.each([
    {
      name: 'every method throws',
      store: () => ({
        getItem: () => {
          throw new Error('SecurityError');
        },
        setItem: () => {
          throw new Error('QuotaExceededError');
        },
        removeItem: () => {
          throw new Error('SecurityError');
        },
      }),
    },
    {
      name: 'the store itself cannot be reached',
      store: () => {
        throw new Error('SecurityError');
      },
    },
  ])('a store where $name reads as empty and ignores writes', ({ store }) => {
    vi.spyOn(window, 'localStorage', 'get').mockImplementation(store as unknown as () => Storage);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(readFont()).toBe('atkinson');
    expect(readZoomLevel()).toBe(100);
    expect(readBlockFilters()).toHaveLength(5);
    expect(readJson('tarnwick-theme')).toBeUndefined();
    expect(writeString('tarnwick-font', 'default')).toBe(false);
  });
});

test.each([
  { level: 100, dir: 1 as const, want: 110 },
  { level: 100, dir: -1 as const, want: 90 },
  { level: 200, dir: 1 as const, want: 200 },
  { level: 67, dir: -1 as const, want: 67 },
  { level: 67, dir: 1 as const, want: 75 },
  { level: 85, dir: 1 as const, want: 100 },
])('zoom $level step $dir -> $want', ({ level, dir, want }) => {
  expect(stepZoom(level, dir)).toBe(want);
});

test.each([
  { value: 300, windowWidth: 1400, want: 300 },
  { value: 600, windowWidth: 1400, want: 520 },
  { value: 500, windowWidth: 900, want: 420 },
  { value: 500, windowWidth: 600, want: 220 },
  { value: 100, windowWidth: 1400, want: 220 },
])('dragging to $value in a $windowWidth px window gives $want', ({ value, windowWidth, want }) => {
  expect(clampSidebarDrag(value, windowWidth)).toBe(want);
});

test('stored widths clamp like typed numbers', () => {
  expect(clampSidebarWidth(' 300 ')).toBe(300);
  expect(clampSidebarWidth('')).toBe(260);
  expect(clampSidebarWidth(Number.NaN)).toBe(260);
});

test('message layout cycles default -> compact -> stream -> default', () => {
  expect([nextMessageLayout('default'), nextMessageLayout('compact'), nextMessageLayout('stream')]).toEqual([
    'compact',
    'stream',
    'default',
  ]);
});
