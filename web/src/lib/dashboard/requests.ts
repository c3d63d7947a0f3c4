// How the dashboards ask for data: identical requests (the route plus its
// parameters sorted by name, absent ones left out) share one flight, and
// each card (Card) numbers its loads so that only the newest answer applies.

import type { QueryParams } from '../api/client';

/** The identity of a request: its kind and its present parameters in name order. */
export function requestKey(kind: string, params: QueryParams): string {
  const parts: string[] = [];
  for (const name of Object.keys(params).sort()) {
    const v = params[name];
    if (v === null || v === undefined || v === '') continue;
    parts.push(`${encodeURIComponent(name)}=${encodeURIComponent(String(v))}`);
  }
  return `${kind}?${parts.join('&')}`;
}

/** Requests in flight by key; a second identical request joins the first. */
export class FlightGroup {
  #flights = new Map<string, Promise<unknown>>();

  run<T>(kind: string, params: QueryParams, send: () => Promise<T>): Promise<T> {
    const key = requestKey(kind, params);
    const open = this.#flights.get(key);
    if (open) return open as Promise<T>;
    const p = send().finally(() => {
      if (this.#flights.get(key) === p) this.#flights.delete(key);
    });
    this.#flights.set(key, p);
    return p;
  }

  get size(): number {
    return this.#flights.size;
  }
}

/** The one group the dashboards share. */
export const flights = new FlightGroup();

/** How often an open dashboard reloads everything silently. */
export const refreshIntervalMs = 5 * 60_000;
