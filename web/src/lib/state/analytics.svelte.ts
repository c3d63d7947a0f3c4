// The analytics filter shared by the analytics dashboard and Governance for
// the page's lifetime (AppState.analytics). The dashboard follows the session
// browser's filter: the fields that changed there are taken over here.

import type { QueryParams } from '../api/client';
import {
  analyticsParams,
  defaultAnalyticsFilter,
  type AnalyticsFilter,
  type AnalyticsKind,
  type Granularity,
  type HeatmapMetric,
} from '../dashboard/filter';
import type { SessionFilter } from '../sessions/filter';

/** The session-browser fields the analytics filter follows. */
export type FollowedFields = Pick<SessionFilter, 'project' | 'agent' | 'recentlyActive' | 'minUserMessages' | 'includeOneShot' | 'includeAutomated'>;
export const followedFields = ['project', 'agent', 'recentlyActive', 'minUserMessages', 'includeOneShot', 'includeAutomated'] as const;

export class AnalyticsFilterState {
  #filter = $state<AnalyticsFilter>(defaultAnalyticsFilter());
  #followed: FollowedFields | null = null;

  get filter(): AnalyticsFilter {
    return this.#filter;
  }

  /** The parameters of one card's request under the current filter. */
  params(kind: AnalyticsKind, now: number = Date.now()): QueryParams {
    return analyticsParams(this.#filter, kind, now);
  }

  /** Applies changes; false when nothing changed (no reload needed). */
  set(change: Partial<AnalyticsFilter>): boolean {
    const next = { ...this.#filter, ...change };
    if (JSON.stringify(next) === JSON.stringify(this.#filter)) return false;
    this.#filter = next;
    return true;
  }

  /** A new date range: clears the selected date, weekday and hour. */
  setRange(from: string, to: string): boolean {
    if (!from || !to || from > to) return false;
    return this.set({ from, to, selectedDate: '', dow: null, hour: null });
  }

  /** Selects a heat-map day, or clears it when it is the selected one. */
  toggleDate(date: string): void {
    this.set({ selectedDate: this.#filter.selectedDate === date ? '' : date });
  }

  /** A cell selects its weekday and hour; clicking the selected cell clears both. */
  toggleCell(dow: number, hour: number): void {
    const f = this.#filter;
    if (f.dow === dow && f.hour === hour) this.set({ dow: null, hour: null });
    else this.set({ dow, hour });
  }

  /** A weekday label selects that weekday (any hour), or clears it. */
  toggleWeekday(dow: number): void {
    const f = this.#filter;
    if (f.dow === dow && f.hour === null) this.set({ dow: null });
    else this.set({ dow, hour: null });
  }

  /** An hour label selects that hour (any weekday), or clears it. */
  toggleHour(hour: number): void {
    const f = this.#filter;
    if (f.hour === hour && f.dow === null) this.set({ hour: null });
    else this.set({ hour, dow: null });
  }

  setGranularity(granularity: Granularity): void {
    this.set({ granularity });
  }

  setMetric(metric: HeatmapMetric): void {
    this.set({ metric });
  }

  /**
   * Takes over the session browser's settings that changed since the last
   * call (the first call only remembers them). True when the filter changed.
   */
  follow(browser: FollowedFields): boolean {
    const before = this.#followed;
    this.#followed = { ...browser };
    if (!before) return false;
    const change: Partial<AnalyticsFilter> = {};
    for (const k of followedFields) {
      if (before[k] !== browser[k]) (change as Record<string, unknown>)[k] = browser[k];
    }
    return Object.keys(change).length > 0 && this.set(change);
  }
}
