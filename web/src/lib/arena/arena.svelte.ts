// The arena's three columns: which session each shows and what it loaded.
// Each column's load carries a token, so that the answer of a session the
// user has since swapped out or removed is dropped.

import { handleError } from '../api/client';
import { getMessages, getSession } from '../api/sessions';
import { arenaMessageLimit, type ArenaMessage, type ArenaSession } from './arena';

export interface ArenaColumn {
  /** The session shown; null for an empty column. */
  id: string | null;
  loading: boolean;
  error: string | null;
  session: ArenaSession | null;
  messages: ArenaMessage[];
}

export const arenaColumnCount = 3;
const emptyColumn: ArenaColumn = { id: null, loading: false, error: null, session: null, messages: [] };

export class ArenaState {
  #columns = $state.raw<ArenaColumn[]>(Array.from({ length: arenaColumnCount }, () => emptyColumn));
  #tokens = Array.from({ length: arenaColumnCount }, () => 0);
  #aborts: (AbortController | null)[] = Array.from({ length: arenaColumnCount }, () => null);

  get columns(): ArenaColumn[] {
    return this.#columns;
  }

  /** The sessions shown in every column but `column`. */
  shownElsewhere(column: number): Set<string> {
    const out = new Set<string>();
    this.#columns.forEach((c, i) => {
      if (i !== column && c.id) out.add(c.id);
    });
    return out;
  }

  #put(column: number, c: ArenaColumn): void {
    this.#columns = this.#columns.map((old, i) => (i === column ? c : old));
  }

  #cancel(column: number): number {
    this.#aborts[column]?.abort();
    this.#aborts[column] = null;
    return ++this.#tokens[column]!;
  }

  /** Shows `id` in `column`: its record and its first messages, ascending. */
  async show(column: number, id: string): Promise<void> {
    const token = this.#cancel(column);
    const ctl = new AbortController();
    this.#aborts[column] = ctl;
    this.#put(column, { ...emptyColumn, id, loading: true });
    try {
      const [session, messages] = await Promise.all([
        getSession(id, { signal: ctl.signal }),
        getMessages(id, { from: 0, limit: arenaMessageLimit, direction: 'asc' }, { signal: ctl.signal }),
      ]);
      if (token !== this.#tokens[column]) return;
      this.#put(column, { id, loading: false, error: null, session: session as ArenaSession, messages: messages as ArenaMessage[] });
    } catch (err) {
      if (token !== this.#tokens[column]) return;
      handleError(err, 'loading an arena session failed');
      this.#put(column, { ...emptyColumn, id, error: 'Failed to load session' });
    } finally {
      if (this.#aborts[column] === ctl) this.#aborts[column] = null;
    }
  }

  remove(column: number): void {
    this.#cancel(column);
    this.#put(column, emptyColumn);
  }

  reset(): void {
    for (let i = 0; i < arenaColumnCount; i++) this.remove(i);
  }
}
