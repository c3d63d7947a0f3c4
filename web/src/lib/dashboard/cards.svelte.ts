// The cards of one analytics page: one Card per route, loaded with the
// shared analytics filter. A load skips the cards whose request would be the
// one they already answered, so a filter change that one card ignores does
// not ask the others again.

import { connection } from '../api/connection.svelte';
import { getAnalytics, type AnalyticsAnswers } from '../api/analytics';
import type { QueryParams } from '../api/client';
import type { AnalyticsFilterState } from '../state/analytics.svelte';
import { Card } from './card.svelte';
import type { AnalyticsKind } from './filter';
import { refreshIntervalMs, requestKey } from './requests';

type Cards = { [K in AnalyticsKind]: Card<AnalyticsAnswers[K]> };

export class AnalyticsCards {
  readonly kinds: readonly AnalyticsKind[];
  readonly #filter: AnalyticsFilterState;
  readonly #extra: (kind: AnalyticsKind) => QueryParams;
  readonly #cards = new Map<AnalyticsKind, Card<unknown>>();
  readonly #lastKey = new Map<AnalyticsKind, string>();

  constructor(kinds: readonly AnalyticsKind[], filter: AnalyticsFilterState, extra: (kind: AnalyticsKind) => QueryParams = () => ({})) {
    this.kinds = kinds;
    this.#filter = filter;
    this.#extra = extra;
    for (const k of kinds) this.#cards.set(k, new Card<unknown>());
  }

  card<K extends AnalyticsKind>(kind: K): Cards[K] {
    const c = this.#cards.get(kind);
    if (!c) throw new Error(`no card for ${kind}`);
    return c as Cards[K];
  }

  /** The parameters of a card's request now. */
  params(kind: AnalyticsKind, now: number = Date.now()): QueryParams {
    return { ...this.#filter.params(kind, now), ...this.#extra(kind) };
  }

  /** Loads one card (again), e.g. for "Retry". */
  load(kind: AnalyticsKind, silent = false, now: number = Date.now()): Promise<void> {
    const params = this.params(kind, now);
    this.#lastKey.set(kind, requestKey(kind, params));
    const card = this.#cards.get(kind);
    if (!card) throw new Error(`no card for ${kind}`);
    return card.load(() => getAnalytics(kind, params), silent);
  }

  /**
   * Loads every card whose request changed; with `all`, every card (the
   * silent refresh). One time stamp serves all cards, so identical requests
   * stay identical.
   */
  loadAll({ silent = false, all = false }: { silent?: boolean; all?: boolean } = {}): Promise<void[]> {
    const now = Date.now();
    const loads: Promise<void>[] = [];
    for (const kind of this.kinds) {
      const key = requestKey(kind, this.params(kind, now));
      if (!all && this.#lastKey.get(kind) === key && this.card(kind).error === null) continue;
      loads.push(this.load(kind, silent, now));
    }
    return Promise.all(loads);
  }

  /** True once every card has an answer or an error. */
  get settled(): boolean {
    return [...this.#cards.values()].every((c) => c.data !== null || c.error !== null);
  }
}

/** Calls `reload` every five minutes while the page is visible; returns the stop. */
export function startRefresh(reload: () => void, intervalMs: number = refreshIntervalMs): () => void {
  const timer = setInterval(() => {
    if (typeof document !== 'undefined' && document.hidden) return;
    reload();
  }, intervalMs);
  return () => clearInterval(timer);
}

/** The element id of a named section. */
export function sectionId(name: string): string {
  return `section-${name.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '')}`;
}

export function scrollToSection(name: string): boolean {
  const el = document.getElementById(sectionId(name));
  if (!el) return false;
  el.scrollIntoView({ block: 'start' });
  return true;
}

/** Reports the topmost section in view as the page scrolls; returns the stop. */
export function watchSections(names: readonly string[], onvisible: (name: string) => void): () => void {
  if (typeof IntersectionObserver === 'undefined') return () => undefined;
  const seen = new Map<string, boolean>();
  const obs = new IntersectionObserver(
    (entries) => {
      for (const e of entries) seen.set(e.target.id, e.isIntersecting);
      const first = names.find((n) => seen.get(sectionId(n)));
      if (first) onvisible(first);
    },
    { rootMargin: '0px 0px -60% 0px' },
  );
  for (const n of names) {
    const el = document.getElementById(sectionId(n));
    if (el) obs.observe(el);
  }
  return () => obs.disconnect();
}

/** A dashboard's background work while it is shown: the silent refresh and the section watch. */
export function startDashboard(reload: () => void, sections: readonly string[], onvisible: (name: string) => void): () => void {
  const stopRefresh = startRefresh(reload);
  const stopWatch = watchSections(sections, onvisible);
  // Cards that failed while the server was away load again once it answers.
  const stopReconnect = connection.onReconnected(reload);
  return () => {
    stopRefresh();
    stopWatch();
    stopReconnect();
  };
}
