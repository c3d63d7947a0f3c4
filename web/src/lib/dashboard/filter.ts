// The dashboards' filters: the analytics filter shared by the analytics
// dashboard and Governance, the cost filter of Cost & Usage, and how each
// becomes the parameters of one card's request or of the page address.

import type { QueryParams } from '../api/client';

/** The analytics routes, named by their path below /analytics/. */
export type AnalyticsKind =
  | 'summary'
  | 'activity'
  | 'heatmap'
  | 'projects'
  | 'hour-of-week'
  | 'sessions'
  | 'velocity'
  | 'tools'
  | 'skills'
  | 'signals'
  | 'investigation-ratio'
  | 'bash-patterns'
  | 'token-economics'
  | 'file-hotspots'
  | 'security'
  | 'governance'
  | 'trust-governance';

export type Granularity = 'day' | 'week' | 'month';
export type HeatmapMetric = 'messages' | 'sessions';

export interface AnalyticsFilter {
  from: string;
  to: string;
  timezone: string;
  project: string;
  /** One or more agents joined with ",". */
  agent: string;
  minUserMessages: number;
  includeOneShot: boolean;
  includeAutomated: boolean;
  recentlyActive: boolean;
  /** A day picked on the heat map ("" when none). */
  selectedDate: string;
  /** Monday = 0 … Sunday = 6; null when none is picked. */
  dow: number | null;
  hour: number | null;
  granularity: Granularity;
  metric: HeatmapMetric;
}

const dayMs = 24 * 3600_000;

/** The local date of `t` as year-month-day. */
export function localDate(t: Date): string {
  const y = t.getFullYear();
  const m = String(t.getMonth() + 1).padStart(2, '0');
  const d = String(t.getDate()).padStart(2, '0');
  return `${y}-${m}-${d}`;
}

/** The local date `days` days before `now`. */
export function daysBack(days: number, now: Date = new Date()): string {
  const t = new Date(now.getFullYear(), now.getMonth(), now.getDate() - days);
  return localDate(t);
}

export function browserTimeZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  } catch {
    return 'UTC'; // no Intl time-zone data: the server's default
  }
}

export function defaultAnalyticsFilter(now: Date = new Date(), timezone: string = browserTimeZone()): AnalyticsFilter {
  return {
    from: daysBack(365, now),
    to: localDate(now),
    timezone,
    project: '',
    agent: '',
    minUserMessages: 0,
    includeOneShot: false,
    includeAutomated: false,
    recentlyActive: false,
    selectedDate: '',
    dow: null,
    hour: null,
    granularity: 'day',
    metric: 'messages',
  };
}

/**
 * The parameters of one card's request. A selected date narrows every card
 * but the heat map and the activity chart (which show the whole range to
 * pick from); a selected weekday and hour narrow every card but the
 * weekday-by-hour grid; the project breakdown ignores the project filter.
 */
export function analyticsParams(f: AnalyticsFilter, kind: AnalyticsKind, now: number = Date.now()): QueryParams {
  const wholeRange = kind === 'heatmap' || kind === 'activity';
  const day = f.selectedDate && !wholeRange ? f.selectedDate : '';
  const cell = kind !== 'hour-of-week';
  return {
    from: day || f.from,
    to: day || f.to,
    timezone: f.timezone,
    project: kind === 'projects' ? undefined : f.project,
    agent: f.agent,
    min_user_messages: f.minUserMessages > 0 ? f.minUserMessages : undefined,
    include_one_shot: f.includeOneShot ? 'true' : undefined,
    exclude_automated: f.includeAutomated ? undefined : 'true',
    active_since: f.recentlyActive ? new Date(now - dayMs).toISOString() : undefined,
    dow: cell && f.dow !== null ? f.dow : undefined,
    hour: cell && f.hour !== null ? f.hour : undefined,
    granularity: kind === 'activity' ? f.granularity : undefined,
    metric: kind === 'heatmap' ? f.metric : undefined,
  };
}

// ---- Date range presets ------------------------------------------------------

export const rangePresets = ['7d', '30d', '90d', '1y', 'All'] as const;
export type RangePreset = (typeof rangePresets)[number];
const presetDays: Record<Exclude<RangePreset, 'All'>, number> = { '7d': 7, '30d': 30, '90d': 90, '1y': 365 };

/** The range of a preset; "All" starts at the earliest session's date, else a year back. */
export function presetRange(p: RangePreset, earliest: string | undefined, now: Date = new Date()): { from: string; to: string } {
  const to = localDate(now);
  if (p !== 'All') return { from: daysBack(presetDays[p], now), to };
  const first = (earliest ?? '').slice(0, 10);
  return { from: /^\d{4}-\d{2}-\d{2}$/.test(first) ? first : daysBack(365, now), to };
}

/** The preset whose range is the given one, or null. */
export function matchingPreset(from: string, to: string, earliest: string | undefined, now: Date = new Date()): RangePreset | null {
  for (const p of rangePresets) {
    const r = presetRange(p, earliest, now);
    if (r.from === from && r.to === to) return p;
  }
  return null;
}

// ---- The cost filter and its address ----------------------------------------

export interface CostFilter {
  from: string;
  to: string;
  timezone: string;
  excludeProjects: string[];
  excludeAgents: string[];
  excludeModels: string[];
}

export function defaultCostFilter(now: Date = new Date(), timezone: string = browserTimeZone()): CostFilter {
  return { from: daysBack(30, now), to: localDate(now), timezone, excludeProjects: [], excludeAgents: [], excludeModels: [] };
}

const isDate = (v: string | undefined): v is string => !!v && /^\d{4}-\d{2}-\d{2}$/.test(v);

function splitList(v: string | undefined): string[] {
  return (v ?? '')
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s !== '');
}

/** The cost filter and visible section named by the page address (defaults for what is missing or malformed). */
export function costFilterFromParams(
  p: Record<string, string | undefined>,
  now: Date = new Date(),
  timezone: string = browserTimeZone(),
): { filter: CostFilter; section: string } {
  const d = defaultCostFilter(now, timezone);
  let from = isDate(p['from']) ? p['from'] : d.from;
  let to = isDate(p['to']) ? p['to'] : d.to;
  if (from > to) [from, to] = [d.from, d.to];
  return {
    filter: {
      from,
      to,
      timezone,
      excludeProjects: splitList(p['exclude_project']),
      excludeAgents: splitList(p['exclude_agent']),
      excludeModels: splitList(p['exclude_model']),
    },
    section: p['section'] ?? '',
  };
}

/** The address form of the cost filter: every owned parameter, null where it is empty (removed). */
export function costFilterToParams(f: CostFilter, section: string): Record<string, string | null> {
  const list = (v: string[]) => (v.length > 0 ? v.join(',') : null);
  return {
    from: f.from,
    to: f.to,
    exclude_project: list(f.excludeProjects),
    exclude_agent: list(f.excludeAgents),
    exclude_model: list(f.excludeModels),
    section: section || null,
  };
}

/** The parameters of the usage routes. */
export function costParams(f: CostFilter): QueryParams {
  return {
    from: f.from,
    to: f.to,
    timezone: f.timezone,
    exclude_project: f.excludeProjects.join(','),
    exclude_agent: f.excludeAgents.join(','),
    exclude_model: f.excludeModels.join(','),
  };
}
