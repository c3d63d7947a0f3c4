// The titles that dashboards show for sessions they name only by id: the
// session's display name or its first prompt, as the sidebar shows it. A
// session the sidebar has loaded gives its title at once; any other is
// fetched once and kept for the page's life.

import { getSession } from '../api/sessions';
import type { Session } from '../api/endpoints';
import { sessionTitle } from './text';

type Lookup = (id: string) => Promise<Pick<Session, 'display_name' | 'first_message' | 'project'>>;

export class SessionTitles {
  #fetched = $state.raw<ReadonlyMap<string, string>>(new Map());
  #asked = new Set<string>();
  readonly #lookup: Lookup;

  constructor(lookup: Lookup = (id) => getSession(id)) {
    this.#lookup = lookup;
  }

  /** The title of `id` from `known` sessions or an earlier fetch; null while unknown. */
  title(id: string, known: readonly Session[]): string | null {
    const s = known.find((k) => k.id === id);
    if (s) return sessionTitle(s);
    return this.#fetched.get(id) ?? null;
  }

  /** Fetches the titles of the ids that neither `known` nor an earlier fetch holds. */
  async ensure(ids: readonly string[], known: readonly Session[]): Promise<void> {
    const have = new Set(known.map((k) => k.id));
    const wanted = ids.filter((id) => !have.has(id) && !this.#asked.has(id));
    for (const id of wanted) this.#asked.add(id);
    await Promise.all(
      wanted.map(async (id) => {
        try {
          const s = await this.#lookup(id);
          const next = new Map(this.#fetched);
          next.set(id, sessionTitle(s));
          this.#fetched = next;
        } catch (err) {
          // The row keeps the name it has; the session may have gone.
          console.warn('loading a session title failed', err);
        }
      }),
    );
  }
}
