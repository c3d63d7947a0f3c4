// One dashboard card's data: loading, error and answer, with a load number so
// that only the newest request's answer applies.

import { handleError } from '../api/client';
import { isUnreachable } from '../api/connection.svelte';

export class Card<T> {
  #data = $state.raw<T | null>(null);
  #loading = $state(false);
  #error = $state<string | null>(null);
  #cause = $state.raw<unknown>(null);
  #version = 0;

  get data(): T | null {
    return this.#data;
  }
  get loading(): boolean {
    return this.#loading;
  }
  get error(): string | null {
    return this.#error;
  }
  /** What the newest failed load threw (null after a success). */
  get cause(): unknown {
    return this.#cause;
  }
  /** The number of the newest load (0 before the first). */
  get version(): number {
    return this.#version;
  }

  /**
   * Loads through `fetch`. The loading state shows only while the card has
   * no data yet or the load is not silent; an answer or failure of a load
   * that a newer one replaced is dropped.
   */
  async load(fetch: () => Promise<T>, silent = false): Promise<void> {
    const v = ++this.#version;
    if (!silent || this.#data === null) this.#loading = true;
    try {
      const data = await fetch();
      if (v !== this.#version) return;
      this.#data = data;
      this.#error = null;
      this.#cause = null;
    } catch (err) {
      if (v !== this.#version) return;
      const msg = handleError(err, 'Failed to load');
      if (msg === null) return;
      // With the server away the card keeps what it shows; it loads again
      // once the server answers.
      if (isUnreachable(err) && this.#data !== null) return;
      this.#error = 'Failed to load';
      this.#cause = err;
    } finally {
      if (v === this.#version) this.#loading = false;
    }
  }
}
