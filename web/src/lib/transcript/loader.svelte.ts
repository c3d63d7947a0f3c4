// The open session's messages: loaded in pages of 1,000 (newest page first
// for sessions above 20,000 messages), older pages on demand, and brought up
// to date when the watch stream reports a change. Answers of a superseded
// load are dropped: every open() starts a new generation and aborts the old
// one.
//
// A change is applied as a delta: the session's message count, then only
// the messages after the last loaded one. The whole session is fetched again
// only when the delta shows it was rewritten (fewer messages than loaded, or
// more without any after the last loaded one), and then the old messages
// stay on screen until the new ones are all in. Ordinals may skip numbers
// (the store leaves some parsed messages out), so the count is not compared
// with the last ordinal.

import { isAbortError } from '../api/client';
import type { MessagesQuery } from '../api/sessions';
import type { Message } from './types';

export const messagePageSize = 1000;
export const newestFirstThreshold = 20_000;

export interface TranscriptApi {
  getCount(sessionId: string, signal: AbortSignal): Promise<number | null>;
  getMessages(sessionId: string, q: MessagesQuery, signal: AbortSignal): Promise<Message[]>;
}

export class TranscriptLoader {
  #api: TranscriptApi;
  #sessionId = $state<string | null>(null);
  #messages = $state.raw<Message[]>([]);
  #count = $state(0);
  #hasOlder = $state(false);
  #loading = $state(false);
  #loadingOlder = $state(false);
  #error = $state<unknown>(null);
  #generation = 0;
  #abort: AbortController | null = null;
  #reloading: Promise<void> | null = null;
  #reloadAgain = false;

  constructor(api: TranscriptApi) {
    this.#api = api;
  }

  get sessionId(): string | null {
    return this.#sessionId;
  }
  get messages(): Message[] {
    return this.#messages;
  }
  get count(): number {
    return this.#count;
  }
  get hasOlder(): boolean {
    return this.#hasOlder;
  }
  get loading(): boolean {
    return this.#loading;
  }
  get loadingOlder(): boolean {
    return this.#loadingOlder;
  }
  /** Why the last load of the session failed (null after a load that worked). */
  get error(): unknown {
    return this.#error;
  }

  /** Opens a session (null clears); `knownCount` skips the count request. */
  open(sessionId: string | null, knownCount?: number): Promise<void> {
    this.#abort?.abort();
    this.#generation++;
    this.#sessionId = sessionId;
    this.#messages = [];
    this.#count = 0;
    this.#hasOlder = false;
    this.#loadingOlder = false;
    this.#error = null;
    this.#reloading = null;
    this.#reloadAgain = false;
    if (!sessionId) {
      this.#loading = false;
      return Promise.resolve();
    }
    return this.#loadAll(knownCount);
  }

  // Loads the whole session. `replace` keeps the messages shown until the
  // new ones are all in (a rewritten session); otherwise each page shows as
  // it arrives.
  async #loadAll(knownCount?: number, { replace = false }: { replace?: boolean } = {}): Promise<void> {
    const gen = this.#generation;
    const ctl = new AbortController();
    this.#abort = ctl;
    const id = this.#sessionId!;
    this.#loading = true;
    try {
      const count = knownCount ?? (await this.#api.getCount(id, ctl.signal)) ?? 0;
      if (gen !== this.#generation) return;
      let all: Message[] = [];
      if (count > newestFirstThreshold) {
        const page = await this.#api.getMessages(id, { limit: messagePageSize, direction: 'desc' }, ctl.signal);
        if (gen !== this.#generation) return;
        all = page.slice().reverse();
      } else {
        let from = 0;
        for (;;) {
          const page = await this.#api.getMessages(id, { from, limit: messagePageSize, direction: 'asc' }, ctl.signal);
          if (gen !== this.#generation) return;
          all = all.concat(page);
          if (!replace) this.#messages = all;
          const last = page[page.length - 1];
          if (page.length === 0 || page.length < messagePageSize || !last || last.ordinal < from) break;
          from = last.ordinal + 1;
        }
      }
      this.#messages = all;
      this.#hasOlder = (all[0]?.ordinal ?? 0) > 0;
      this.#count = count || this.#lastOrdinal() + 1;
      this.#error = null;
    } catch (err) {
      if (gen !== this.#generation || isAbortError(err)) return;
      console.error('Failed to load session messages:', err);
      this.#error = err;
    } finally {
      if (gen === this.#generation) this.#loading = false;
    }
  }

  #lastOrdinal(): number {
    return this.#messages[this.#messages.length - 1]?.ordinal ?? -1;
  }

  /** Loads the 1,000 messages before the first loaded one. */
  async loadOlder(): Promise<void> {
    if (!this.#hasOlder || this.#loadingOlder || this.#loading || !this.#sessionId) return;
    const gen = this.#generation;
    const first = this.#messages[0];
    if (!first) return;
    this.#loadingOlder = true;
    try {
      const page = await this.#api.getMessages(
        this.#sessionId,
        { from: first.ordinal - 1, limit: messagePageSize, direction: 'desc' },
        this.#abort?.signal ?? new AbortController().signal,
      );
      if (gen !== this.#generation) return;
      const older = page.filter((m) => m.ordinal < first.ordinal).reverse();
      this.#messages = older.concat(this.#messages);
      this.#hasOlder = older.length > 0 && (older[0]?.ordinal ?? 0) > 0;
    } catch (err) {
      if (gen === this.#generation && !isAbortError(err)) console.error('Failed to load older messages:', err);
    } finally {
      if (gen === this.#generation) this.#loadingOlder = false;
    }
  }

  /** Loads older pages until `ordinal` is loaded (or nothing older remains). */
  async ensureLoaded(ordinal: number): Promise<boolean> {
    const gen = this.#generation;
    while (gen === this.#generation) {
      const first = this.#messages[0];
      if (first && first.ordinal <= ordinal) return true;
      if (!this.#hasOlder) return !!first && first.ordinal <= ordinal;
      const before = this.#messages.length;
      await this.loadOlder();
      if (this.#messages.length === before) return false;
    }
    return false;
  }

  /** Follows a change of the session: appends new messages, or reloads everything when they do not line up. */
  reload(): Promise<void> {
    if (this.#reloading) {
      this.#reloadAgain = true;
      return this.#reloading;
    }
    const run = async () => {
      do {
        this.#reloadAgain = false;
        await this.#reloadOnce();
      } while (this.#reloadAgain);
    };
    const gen = this.#generation;
    this.#reloading = run().finally(() => {
      if (gen === this.#generation) this.#reloading = null;
    });
    return this.#reloading;
  }

  async #reloadOnce(): Promise<void> {
    const id = this.#sessionId;
    if (!id || this.#loading) return;
    // Nothing shown yet (the first load failed): load it all.
    if (this.#messages.length === 0) return this.#loadAll();
    const gen = this.#generation;
    const signal = this.#abort?.signal ?? new AbortController().signal;
    try {
      const count = await this.#api.getCount(id, signal);
      if (gen !== this.#generation || count === null) return;
      if (count === this.#count) return;
      if (count > this.#count) {
        const fresh = await this.#fetchAfter(id, this.#lastOrdinal(), signal);
        if (gen !== this.#generation) return;
        if (fresh.length > 0) {
          this.#messages = this.#messages.concat(fresh);
          // Messages written after the count was read came along too.
          this.#count = Math.max(count, this.#count + fresh.length);
          return;
        }
      }
      // Fewer messages than shown, or more but none after the last one
      // shown: the session was rewritten.
      await this.#loadAll(count, { replace: true });
    } catch (err) {
      if (gen === this.#generation && !isAbortError(err)) console.error('Reload failed:', err);
    }
  }

  // Every message after `ordinal`, in pages of 1,000.
  async #fetchAfter(id: string, ordinal: number, signal: AbortSignal): Promise<Message[]> {
    let out: Message[] = [];
    let from = ordinal + 1;
    for (;;) {
      const page = await this.#api.getMessages(id, { from, limit: messagePageSize, direction: 'asc' }, signal);
      const fresh = page.filter((m) => m.ordinal >= from);
      out = out.concat(fresh);
      const last = fresh[fresh.length - 1];
      if (page.length < messagePageSize || !last) return out;
      from = last.ordinal + 1;
    }
  }

  /** Tries again after a failed load (the server is back): the whole session when nothing is shown, else the delta. */
  retry(): Promise<void> {
    if (!this.#sessionId || this.#loading) return Promise.resolve();
    if (this.#messages.length === 0) return this.#loadAll();
    return this.reload();
  }
}
