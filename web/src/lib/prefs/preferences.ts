// Readers and writers of the preferences kept in local storage. Every reader
// returns the default for a missing store, a missing key, unparsable JSON or
// a value outside its range, so a damaged entry can never break the page.

import { readJson, readString, writeJson, writeString } from './storage';

export const Keys = {
  serverUrl: 'tarnwick-server-url',
  authToken: 'tarnwick-auth-token',
  theme: 'tarnwick-theme',
  legacyTheme: 'theme',
  font: 'tarnwick-font',
  blockFilters: 'tarnwick-block-filters',
  transcriptMode: 'tarnwick-transcript-mode',
  messageLayout: 'tarnwick-message-layout',
  sortNewestFirst: 'tarnwick-sort-newest-first',
  activityMinimap: 'tarnwick-activity-minimap',
  sidebarWidth: 'tarnwick-sidebar-width',
  zoomLevel: 'tarnwick-zoom-level',
  groupMode: 'tarnwick-group-mode',
  legacyGroupByAgent: 'tarnwick-group-by-agent',
} as const;

export type FontChoice = 'atkinson' | 'default';
export const blockTypes = ['user', 'assistant', 'thinking', 'tool', 'code'] as const;
export type BlockType = (typeof blockTypes)[number];
export type TranscriptMode = 'normal' | 'focused';
export const messageLayouts = ['default', 'compact', 'stream'] as const;
export type MessageLayout = (typeof messageLayouts)[number];
export type GroupMode = 'none' | 'agent' | 'project';

export const zoomSteps = [67, 75, 80, 90, 100, 110, 125, 150, 175, 200] as const;
export const defaultZoom = 100;

export const sidebarDefault = 260;
export const sidebarMin = 220;
export const sidebarMax = 520;
// Room the content area keeps while the sidebar is dragged wider.
const contentMinWidth = 480;

function oneOf<T extends string>(value: string | null, allowed: readonly T[], fallback: T): T {
  return value !== null && (allowed as readonly string[]).includes(value) ? (value as T) : fallback;
}

function readFlag(key: string): boolean {
  return readString(key) === 'true';
}

export function readFont(): FontChoice {
  return oneOf(readString(Keys.font), ['atkinson', 'default'], 'atkinson');
}

export function writeFont(font: FontChoice): void {
  writeString(Keys.font, font);
}

export function readBlockFilters(): BlockType[] {
  const parsed = readJson(Keys.blockFilters);
  if (!Array.isArray(parsed)) return [...blockTypes];
  const known = new Set<string>(blockTypes);
  // Keep the canonical order and drop repeats as well as unknown entries.
  return blockTypes.filter((t) => known.has(t) && parsed.includes(t));
}

export function writeBlockFilters(filters: readonly BlockType[]): void {
  writeJson(Keys.blockFilters, filters);
}

export function readTranscriptMode(): TranscriptMode {
  return oneOf(readString(Keys.transcriptMode), ['normal', 'focused'], 'normal');
}

export function writeTranscriptMode(mode: TranscriptMode): void {
  writeString(Keys.transcriptMode, mode);
}

export function readMessageLayout(): MessageLayout {
  return oneOf(readString(Keys.messageLayout), messageLayouts, 'default');
}

export function writeMessageLayout(layout: MessageLayout): void {
  writeString(Keys.messageLayout, layout);
}

export function nextMessageLayout(layout: MessageLayout): MessageLayout {
  const i = messageLayouts.indexOf(layout);
  return messageLayouts[(i + 1) % messageLayouts.length] ?? 'default';
}

export function readSortNewestFirst(): boolean {
  return readFlag(Keys.sortNewestFirst);
}

export function writeSortNewestFirst(on: boolean): void {
  writeString(Keys.sortNewestFirst, String(on));
}

export function readActivityMinimap(): boolean {
  return readFlag(Keys.activityMinimap);
}

export function writeActivityMinimap(on: boolean): void {
  writeString(Keys.activityMinimap, String(on));
}

/** Clamps a stored or dragged width; anything that is not a number gives the default. */
export function clampSidebarWidth(value: unknown): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  if (!Number.isFinite(n)) return sidebarDefault;
  return Math.round(Math.min(sidebarMax, Math.max(sidebarMin, n)));
}

/** Width while dragging: also leaves the content area its minimum, never below the sidebar minimum. */
export function clampSidebarDrag(value: number, windowWidth: number): number {
  const upper = Math.max(sidebarMin, Math.min(sidebarMax, windowWidth - contentMinWidth));
  if (!Number.isFinite(value)) return sidebarDefault;
  return Math.round(Math.min(upper, Math.max(sidebarMin, value)));
}

export function readSidebarWidth(): number {
  return clampSidebarWidth(readString(Keys.sidebarWidth));
}

export function writeSidebarWidth(width: number): void {
  writeString(Keys.sidebarWidth, String(clampSidebarWidth(width)));
}

export function readZoomLevel(): number {
  const raw = readString(Keys.zoomLevel);
  const n = raw === null ? NaN : Number(raw);
  return (zoomSteps as readonly number[]).includes(n) ? n : defaultZoom;
}

export function writeZoomLevel(level: number): void {
  writeString(Keys.zoomLevel, String(level));
}

/** One step along the zoom ladder, stopping at its ends; an off-ladder level restarts from 100. */
export function stepZoom(level: number, direction: 1 | -1): number {
  const steps = zoomSteps as readonly number[];
  const i = steps.indexOf(level);
  if (i < 0) return defaultZoom;
  return steps[Math.min(steps.length - 1, Math.max(0, i + direction))] ?? defaultZoom;
}

export function readGroupMode(): GroupMode {
  const raw = readString(Keys.groupMode);
  if (raw === 'none' || raw === 'agent' || raw === 'project') return raw;
  return readString(Keys.legacyGroupByAgent) === 'true' ? 'agent' : 'none';
}

export function writeGroupMode(mode: GroupMode): void {
  writeString(Keys.groupMode, mode);
}
