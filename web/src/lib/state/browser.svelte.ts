// The session browser's state: the filter, the loaded list (pages of 500),
// conversations and stars, the trash with its undo, and the open session's
// record and children. One instance per page (AppState.browser).
//
// Every load carries a number; answers of an older load are dropped, so fast
// filter changes never show stale lists.

import { handleError, isApiError } from '../api/client';
import type { Session } from '../api/endpoints';
import * as api from '../api/sessions';
import { readGroupMode, writeGroupMode, type GroupMode } from '../prefs/preferences';
import { defaultFilter, filterFromParams, filterToQuery, loadAllPages, sameFilter, type SessionFilter } from '../sessions/filter';
import { buildGroups, starredOnly, type ConversationGroup } from '../sessions/grouping';
import { StarStore } from '../sessions/stars.svelte';

export const undoWindowMs = 10_000;

export interface DeletedEntry {
  id: string;
  title: string;
  at: number;
}

/**
 * Why the open session has no record to show: the server has no such
 * session (never had, or deleted for good), the session is in the trash
 * (its record from the trash list), or the server could not be asked.
 */
export type ActiveProblem =
  | { id: string; kind: 'missing' }
  | { id: string; kind: 'trashed'; session: Session }
  | { id: string; kind: 'failed'; message: string };

/** What the transcript offers the keyboard shortcuts while it is shown. */
export interface TranscriptControls {
  nextMessage(): void;
  prevMessage(): void;
  openFind(): void;
  closeFind(): boolean;
  findNext(): void;
  findPrev(): void;
  findOpen(): boolean;
}

export class BrowserState {
  #filter = $state<SessionFilter>({ ...defaultFilter });
  #sessions = $state.raw<Session[]>([]);
  #total = $state(0);
  #loading = $state(false);
  #listed = $state(false);
  #agents = $state.raw<api.Named[]>([]);
  #machines = $state.raw<string[]>([]);
  #groupMode = $state<GroupMode>('none');
  #starredOnly = $state(false);
  #deleted = $state.raw<DeletedEntry[]>([]);
  #active = $state.raw<Session | null>(null);
  #activeProblem = $state.raw<ActiveProblem | null>(null);
  #activeId: string | null = null;
  #children = $state.raw<Session[]>([]);
  #transcript = $state.raw<TranscriptControls | null>(null);

  readonly stars = new StarStore({
    list: () => api.listStarred(),
    star: api.starSession,
    unstar: api.unstarSession,
    bulk: api.bulkStar,
  });
  readonly allGroups: ConversationGroup[] = $derived(buildGroups(this.#sessions));
  readonly groups: ConversationGroup[] = $derived(
    this.#starredOnly ? starredOnly(this.allGroups, this.stars.ids) : this.allGroups,
  );

  #loadNo = 0;
  #activeNo = 0;
  #timers = new Map<string, ReturnType<typeof setTimeout>>();
  /** Called with the loaded list after each page (the palette matches among it). */
  onList: (sessions: Session[]) => void = () => undefined;
  /** Called whenever the agent and machine lists reload (the project list follows). */
  onCatalogues: () => void = () => undefined;

  get filter(): SessionFilter {
    return this.#filter;
  }
  get sessions(): Session[] {
    return this.#sessions;
  }
  get total(): number {
    return this.#total;
  }
  get loading(): boolean {
    return this.#loading;
  }
  /** A load of the list has finished (the open session alone may be listed before). */
  get listed(): boolean {
    return this.#listed;
  }
  get agents(): api.Named[] {
    return this.#agents;
  }
  get machines(): string[] {
    return this.#machines;
  }
  get groupMode(): GroupMode {
    return this.#groupMode;
  }
  get starredOnly(): boolean {
    return this.#starredOnly;
  }
  get deleted(): DeletedEntry[] {
    return this.#deleted;
  }
  get active(): Session | null {
    return this.#active;
  }
  /** Set when the open session's record could not be had; cleared when it comes. */
  get activeProblem(): ActiveProblem | null {
    return this.#activeProblem;
  }
  get children(): Session[] {
    return this.#children;
  }
  get transcript(): TranscriptControls | null {
    return this.#transcript;
  }
  set transcript(c: TranscriptControls | null) {
    this.#transcript = c;
  }

  /** Reads the filter from the address and starts the first loads. */
  start(params: Record<string, string>): () => void {
    this.#filter = filterFromParams(params);
    this.#groupMode = readGroupMode();
    void this.stars.load();
    void this.load();
    void this.loadCatalogues();
    return () => {
      this.stars.stop();
      for (const t of this.#timers.values()) clearTimeout(t);
      this.#timers.clear();
    };
  }

  #flags(): { include_one_shot?: string; exclude_automated?: string } {
    return {
      include_one_shot: this.#filter.includeOneShot ? 'true' : undefined,
      exclude_automated: this.#filter.includeAutomated ? undefined : 'true',
    };
  }

  /** Loads the whole list in pages of 500; a failed load leaves the list as it was. */
  async load(): Promise<void> {
    const no = ++this.#loadNo;
    const before = { sessions: this.#sessions, total: this.#total };
    const query = filterToQuery(this.#filter);
    this.#loading = true;
    try {
      const all = await loadAllPages(
        (cursor) => api.listSessionsPage({ ...query, cursor }),
        (rows, total) => {
          if (no !== this.#loadNo) return;
          this.#sessions = rows;
          this.#total = total;
          this.onList(rows);
        },
        () => no === this.#loadNo,
      );
      if (all === null) return;
    } catch (err) {
      if (no !== this.#loadNo) return;
      handleError(err, 'loading sessions failed');
      this.#sessions = before.sessions;
      this.#total = before.total;
      this.onList(before.sessions);
    } finally {
      if (no === this.#loadNo) {
        this.#loading = false;
        this.#listed = true;
      }
    }
  }

  async loadCatalogues(): Promise<void> {
    this.onCatalogues();
    const flags = this.#flags();
    const [agents, machines] = await Promise.allSettled([api.listAgents(flags), api.listMachines(flags)]);
    if (agents.status === 'fulfilled') this.#agents = [...agents.value].sort((a, b) => b.session_count - a.session_count);
    if (machines.status === 'fulfilled') this.#machines = machines.value;
  }

  /** Applies a filter change: the caller deselects the session; the list reloads. */
  setFilter(change: Partial<SessionFilter>): boolean {
    const next = { ...this.#filter, ...change };
    if (sameFilter(next, this.#filter)) return false;
    const switches = (['includeOneShot', 'includeAutomated', 'includeArchived'] as const).some((k) => next[k] !== this.#filter[k]);
    this.#filter = next;
    void this.load();
    if (switches) void this.loadCatalogues();
    return true;
  }

  /** "Clear filters": keeps the project, resets grouping and "Starred only". */
  clearFilters(): void {
    this.setGroupMode('none');
    this.#starredOnly = false;
    this.setFilter({ ...defaultFilter, project: this.#filter.project });
  }

  setGroupMode(mode: GroupMode): void {
    this.#groupMode = mode;
    writeGroupMode(mode);
  }

  setStarredOnly(on: boolean): void {
    this.#starredOnly = on;
  }

  /** Session ids in sidebar order, for [ and ] (only starred ones with "Starred only"). */
  navigationOrder(): string[] {
    const ids: string[] = [];
    for (const g of this.groups) for (const s of g.sessions) ids.push(s.id);
    return this.#starredOnly ? ids.filter((id) => this.stars.has(id)) : ids;
  }

  find(id: string): Session | undefined {
    return this.#sessions.find((s) => s.id === id) ?? (this.#active?.id === id ? this.#active : undefined);
  }

  /** Opens a session: its record (fetched and added when not in the list) and its children; null closes. */
  async setActive(id: string | null): Promise<void> {
    const no = ++this.#activeNo;
    this.#activeId = id;
    this.#active = id ? (this.#sessions.find((s) => s.id === id) ?? null) : null;
    this.#activeProblem = null;
    this.#children = [];
    if (id) await this.#fetchActive(id, no);
  }

  /** Reloads the open session's record and children (after a watch event). */
  refreshActive(): Promise<void> {
    const id = this.#activeId;
    return id ? this.#fetchActive(id, this.#activeNo) : Promise.resolve();
  }

  async #fetchActive(id: string, no: number): Promise<void> {
    try {
      const [rec, kids] = await Promise.all([api.getSession(id), api.getChildren(id).catch(() => [] as Session[])]);
      if (no !== this.#activeNo) return;
      this.#active = rec;
      this.#activeProblem = null;
      this.#children = kids;
      if (!this.#sessions.some((s) => s.id === rec.id)) {
        this.#sessions = [...this.#sessions, rec];
        this.onList(this.#sessions);
      } else {
        this.#sessions = this.#sessions.map((s) => (s.id === rec.id ? { ...s, ...rec } : s));
      }
    } catch (err) {
      if (no !== this.#activeNo) return;
      console.error('Failed to fetch session metadata:', err);
      if (isApiError(err) && err.status === 404) {
        await this.#explainMissing(id, no);
      } else if (!this.#active) {
        const message = err instanceof Error && err.message ? err.message : 'Failed to load the session';
        this.#activeProblem = { id, kind: 'failed', message };
      }
    }
  }

  // The server answers 404 both for an id it never had and for a session in
  // the trash; the trash list tells the two apart. A session the list still
  // shows is gone from it: its row was stale.
  async #explainMissing(id: string, no: number): Promise<void> {
    let trashed: Session | undefined;
    try {
      trashed = (await api.listTrash()).find((s) => s.id === id);
    } catch (err) {
      handleError(err, 'loading the trash failed');
    }
    if (no !== this.#activeNo) return;
    this.#active = null;
    this.#children = [];
    if (!trashed && this.#sessions.some((s) => s.id === id)) {
      this.#sessions = this.#sessions.filter((s) => s.id !== id);
      this.onList(this.#sessions);
    }
    this.#activeProblem = trashed ? { id, kind: 'trashed', session: trashed } : { id, kind: 'missing' };
  }

  async rename(id: string, title: string): Promise<void> {
    const name = title.trim() || null;
    const apply = (s: Session) => (s.id === id ? { ...s, display_name: name } : s);
    this.#sessions = this.#sessions.map(apply);
    if (this.#active?.id === id) this.#active = apply(this.#active);
    try {
      await api.renameSession(id, name);
    } catch (err) {
      handleError(err, 'rename failed');
    }
  }

  /** Moves a session to the trash; true when the server took it. */
  async trash(id: string, title: string): Promise<boolean> {
    try {
      await api.trashSession(id);
    } catch (err) {
      handleError(err, 'delete failed');
      return false;
    }
    this.#sessions = this.#sessions.filter((s) => s.id !== id);
    this.#total = Math.max(0, this.#total - 1);
    this.onList(this.#sessions);
    const entry: DeletedEntry = { id, title, at: Date.now() };
    this.#deleted = [...this.#deleted.filter((d) => d.id !== id), entry];
    this.#timers.set(
      id,
      setTimeout(() => {
        this.#timers.delete(id);
        this.#deleted = this.#deleted.filter((d) => d.id !== id);
      }, undoWindowMs),
    );
    void this.loadCatalogues();
    return true;
  }

  /** Restores the newest deleted session and reloads the list. */
  async undo(): Promise<void> {
    const last = this.#deleted[this.#deleted.length - 1];
    if (!last) return;
    clearTimeout(this.#timers.get(last.id));
    this.#timers.delete(last.id);
    this.#deleted = this.#deleted.filter((d) => d.id !== last.id);
    try {
      await api.restoreSession(last.id);
    } catch (err) {
      handleError(err, 'restore failed');
    }
    await this.load();
    void this.loadCatalogues();
  }

  /** Restores a session from the trash; true when the server took it. */
  async restore(id: string): Promise<boolean> {
    try {
      await api.restoreSession(id);
    } catch (err) {
      handleError(err, 'restore failed');
      return false;
    }
    if (this.#activeId === id) void this.refreshActive();
    await this.load();
    void this.loadCatalogues();
    return true;
  }
}
