// What a page's one-shot rule hides: the analytics filter leaves out
// single-prompt sessions unless asked to include them, so a page that shows
// a session total also asks for the same summary with them included and
// says how many the total leaves out ("19 of 48 sessions; single-prompt
// sessions hidden").

import { getAnalytics, type AnalyticsSummary } from '../api/analytics';
import type { AnalyticsFilterState } from '../state/analytics.svelte';
import { Card } from './card.svelte';
import { requestKey } from './requests';

export class OneShotTotals {
  readonly #filter: AnalyticsFilterState;
  readonly #card = new Card<AnalyticsSummary>();
  #lastKey = '';

  constructor(filter: AnalyticsFilterState) {
    this.#filter = filter;
  }

  /** True while the filter hides single-prompt sessions. */
  get hiding(): boolean {
    return !this.#filter.filter.includeOneShot;
  }

  /** The summary with single-prompt sessions included; null while unknown or not hiding. */
  get all(): AnalyticsSummary | null {
    return this.hiding ? this.#card.data : null;
  }

  /** Asks again when the request changed (or always, with `all`); nothing while not hiding. */
  load({ silent = false, all = false }: { silent?: boolean; all?: boolean } = {}, now: number = Date.now()): Promise<void> {
    if (!this.hiding) return Promise.resolve();
    const params = { ...this.#filter.params('summary', now), include_one_shot: 'true' };
    const key = requestKey('summary', params);
    if (!all && key === this.#lastKey && this.#card.error === null) return Promise.resolve();
    this.#lastKey = key;
    return this.#card.load(() => getAnalytics('summary', params), silent);
  }

  /** Includes single-prompt sessions on the page, or hides them again. */
  include(on: boolean): void {
    this.#filter.set({ includeOneShot: on });
  }
}
