// The open session's messages: loaded in pages of 1,000 (newest page first
// for sessions above 20,000 messages), older pages on demand, and reloaded
// when the watch stream reports a change. Answers of a superseded load are
// dropped: every open() starts a new generation and aborts the old one.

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

  /** Opens a session (null clears); `knownCount` skips the count request. */
  open(sessionId: string | null, knownCount?: number): Promise<void> {
    this.#abort?.abort();
    this.#generation++;
    this.#sessionId = sessionId;
    this.#messages = [];
    this.#count = 0;
    this.#hasOlder = false;
    this.#loadingOlder = false;
    this.#reloading = null;
    this.#reloadAgain = false;
    if (!sessionId) {
      this.#loading = false;
      return Promise.resolve();
    }
    return this.#loadAll(knownCount);
  }

  async #loadAll(knownCount?: number): Promise<void> {
    const gen = this.#generation;
    const ctl = new AbortController();
    this.#abort = ctl;
    const id = this.#sessionId!;
    this.#loading = true;
    try {
      const count = knownCount ?? (await this.#api.getCount(id, ctl.signal)) ?? 0;
      if (gen !== this.#generation) return;
      if (count > newestFirstThreshold) {
        const page = await this.#api.getMessages(id, { limit: messagePageSize, direction: 'desc' }, ctl.signal);
        if (gen !== this.#generation) return;
        const asc = page.slice().reverse();
        this.#messages = asc;
        this.#hasOlder = (asc[0]?.ordinal ?? 0) > 0;
      } else {
        let all: Message[] = [];
        let from = 0;
        for (;;) {
          const page = await this.#api.getMessages(id, { from, limit: messagePageSize, direction: 'asc' }, ctl.signal);
          if (gen !== this.#generation) return;
          all = all.concat(page);
          this.#messages = all;
          const last = page[page.length - 1];
          if (page.length === 0 || page.length < messagePageSize || !last || last.ordinal < from) break;
          from = last.ordinal + 1;
        }
        this.#hasOlder = (all[0]?.ordinal ?? 0) > 0;
      }
      this.#count = count || this.#lastOrdinal() + 1;
    } catch (err) {
      if (gen !== this.#generation || isAbortError(err)) return;
      console.error('Failed to load session messages:', err);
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
    const gen = this.#generation;
    const signal = this.#abort?.signal ?? new AbortController().signal;
    try {
      const count = await this.#api.getCount(id, signal);
      if (gen !== this.#generation || count === null) return;
      if (count === this.#count) return;
      if (count > this.#count) {
        const from = this.#lastOrdinal() + 1;
        const page = await this.#api.getMessages(id, { from, limit: messagePageSize, direction: 'asc' }, signal);
        if (gen !== this.#generation) return;
        const fresh = page.filter((m) => m.ordinal >= from);
        this.#messages = this.#messages.concat(fresh);
        this.#count = count;
        if (this.#lastOrdinal() === count - 1) return;
      }
      await this.#loadAll(count);
    } catch (err) {
      if (gen === this.#generation && !isAbortError(err)) console.error('Reload failed:', err);
    }
  }
}
