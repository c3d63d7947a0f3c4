// Starred sessions: held by the page, mirrored on the server. A legacy list
// kept in local storage by older builds moves to the server once. Star
// changes apply at once; the calls for one session run in order, and once no
// call is pending the set is reloaded from the server unless the user
// changed stars meanwhile.

import { readJson, removeKey, writeJson } from '../prefs/storage';

export const legacyStarredKey = 'tarnwick-starred-sessions';
export const retryDelaysMs = [2000, 4000, 8000] as const;

export interface StarApi {
  list(): Promise<string[]>;
  star(id: string): Promise<void>;
  unstar(id: string): Promise<void>;
  bulk(ids: string[]): Promise<void>;
}

function readLegacy(): string[] {
  const v = readJson(legacyStarredKey);
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
}

export class StarStore {
  #api: StarApi;
  #ids = $state.raw<ReadonlySet<string>>(new Set());
  #pending = 0;
  #changes = 0;
  #queues = new Map<string, Promise<void>>();
  #timers: ReturnType<typeof setTimeout>[] = [];
  #wait: (ms: number) => Promise<void>;

  constructor(api: StarApi, wait?: (ms: number) => Promise<void>) {
    this.#api = api;
    this.#wait =
      wait ??
      ((ms) =>
        new Promise((resolve) => {
          this.#timers.push(setTimeout(resolve, ms));
        }));
  }

  get ids(): ReadonlySet<string> {
    return this.#ids;
  }
  get count(): number {
    return this.#ids.size;
  }
  has(id: string): boolean {
    return this.#ids.has(id);
  }

  stop(): void {
    for (const t of this.#timers) clearTimeout(t);
    this.#timers = [];
  }

  /** Start-up: load, then move a legacy local list to the server. */
  async load(): Promise<void> {
    const legacy = readLegacy();
    let server: string[] | null = null;
    try {
      server = await this.#api.list();
    } catch (err) {
      console.warn('loading starred sessions failed', err);
    }
    if (server === null) {
      // Show what the browser remembers while the server is retried.
      if (legacy.length) this.#ids = new Set(legacy);
      server = await this.#retryList();
      if (server === null) return;
    }
    this.#setFromServer(server, this.#changes);
    const serverSet = new Set(server);
    const missing = legacy.filter((id) => !serverSet.has(id));
    if (legacy.length === 0) return;
    try {
      if (missing.length) await this.#api.bulk(missing);
      removeKey(legacyStarredKey);
    } catch (err) {
      console.warn('moving starred sessions to the server failed', err);
      return;
    }
    const mark = this.#changes;
    let ids: string[] | null = null;
    try {
      ids = await this.#api.list();
    } catch {
      ids = await this.#retryList();
    }
    if (ids) this.#setFromServer(ids, mark);
  }

  async #retryList(): Promise<string[] | null> {
    for (const ms of retryDelaysMs) {
      await this.#wait(ms);
      try {
        return await this.#api.list();
      } catch (err) {
        console.warn('loading starred sessions failed', err);
      }
    }
    return null;
  }

  #setFromServer(ids: string[], mark: number): void {
    if (mark !== this.#changes) return; // the user changed stars since
    this.#ids = new Set(ids);
  }

  toggle(id: string): void {
    this.set(id, !this.#ids.has(id));
  }

  set(id: string, starred: boolean): void {
    if (this.#ids.has(id) === starred) return;
    const next = new Set(this.#ids);
    if (starred) next.add(id);
    else next.delete(id);
    this.#ids = next;
    this.#changes++;
    if (!starred) {
      const legacy = readLegacy();
      if (legacy.includes(id)) writeJson(legacyStarredKey, legacy.filter((x) => x !== id));
    }
    this.#pending++;
    const prev = this.#queues.get(id) ?? Promise.resolve();
    const call: Promise<void> = prev
      .then(() => (starred ? this.#api.star(id) : this.#api.unstar(id)))
      .catch((err: unknown) => console.warn('star change failed', err))
      .then(() => this.#settled(id, call));
    this.#queues.set(id, call);
  }

  async #settled(id: string, call: Promise<void>): Promise<void> {
    if (this.#queues.get(id) === call) this.#queues.delete(id);
    this.#pending--;
    if (this.#pending > 0) return;
    const mark = this.#changes;
    try {
      const ids = await this.#api.list();
      this.#setFromServer(ids, mark);
    } catch (err) {
      console.warn('reloading starred sessions failed', err);
    }
  }

  /** Resolves once every queued call has run (tests and shutdown). */
  async idle(): Promise<void> {
    while (this.#queues.size) await Promise.all([...this.#queues.values()]);
  }
}
