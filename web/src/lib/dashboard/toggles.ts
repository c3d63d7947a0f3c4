// The cost dashboard's chart choices, kept under "usage-toggles". Both charts
// always group by the same thing; a missing or damaged entry gives the
// defaults.

import { readJson, writeJson } from '../prefs/storage';
import type { GroupBy } from './charts';

export const usageTogglesKey = 'usage-toggles';

export type TimeSeriesView = 'stacked-area' | 'stacked-bar' | 'line';
export type AttributionView = 'treemap' | 'list';

export interface UsageToggles {
  timeSeries: { groupBy: GroupBy; view: TimeSeriesView };
  attribution: { groupBy: GroupBy; view: AttributionView };
}

const groupBys: readonly GroupBy[] = ['project', 'model', 'agent'];
export const timeSeriesViews: readonly TimeSeriesView[] = ['stacked-area', 'stacked-bar', 'line'];
export const attributionViews: readonly AttributionView[] = ['treemap', 'list'];

export function defaultToggles(): UsageToggles {
  return { timeSeries: { groupBy: 'project', view: 'stacked-area' }, attribution: { groupBy: 'project', view: 'treemap' } };
}

function pick<T extends string>(v: unknown, allowed: readonly T[], fallback: T): T {
  return typeof v === 'string' && (allowed as readonly string[]).includes(v) ? (v as T) : fallback;
}

export function readToggles(): UsageToggles {
  const d = defaultToggles();
  const raw = readJson(usageTogglesKey);
  if (!raw || typeof raw !== 'object') return d;
  const r = raw as { timeSeries?: { groupBy?: unknown; view?: unknown }; attribution?: { groupBy?: unknown; view?: unknown } };
  // The time series' grouping wins when the two disagree.
  const groupBy = pick(r.timeSeries?.groupBy, groupBys, pick(r.attribution?.groupBy, groupBys, d.timeSeries.groupBy));
  return {
    timeSeries: { groupBy, view: pick(r.timeSeries?.view, timeSeriesViews, d.timeSeries.view) },
    attribution: { groupBy, view: pick(r.attribution?.view, attributionViews, d.attribution.view) },
  };
}

export function writeToggles(t: UsageToggles): void {
  writeJson(usageTogglesKey, t);
}

/** `t` grouped by `groupBy` in both charts. */
export function withGroupBy(t: UsageToggles, groupBy: GroupBy): UsageToggles {
  return { timeSeries: { ...t.timeSeries, groupBy }, attribution: { ...t.attribution, groupBy } };
}
