// Sync state of the page: the background status poll, the one sync this page
// may run at a time with its progress, the index statistics and the version
// facts shown in the status bar.
//
// Invariants:
// 1. At most one sync or resync started by this page runs (`#running`).
// 2. `#lastSync` only moves when a status answer differs from the previous
//    one; a change that this page's own sync caused does not notify twice.
// 3. Background loads that fail keep the previous values.

import { handleError, isApiError } from '../api/client';
import {
  checkUpdate,
  getStats,
  getSyncStatus,
  getVersion,
  runSync,
  type IndexStats,
  type StatsFilter,
  type SyncProgress,
  type SyncStats,
  type UpdateCheck,
  type VersionInfo,
} from '../api/endpoints';
import { bundleCommit, commitsDiffer } from '../version';

export const statusPollMs = 10_000;

/** Status-bar text for a progress report. */
export function progressText(p: SyncProgress | null): string {
  if (!p) return 'Syncing...';
  if (p.phase === 'scanning' && p.current_project) return `Scanning ${p.current_project}...`;
  if (p.phase === 'syncing' || p.phase === 'parsing') {
    const pct = p.sessions_total > 0 ? Math.round((p.sessions_done / p.sessions_total) * 100) : 0;
    return `Syncing ${pct}% (${p.sessions_done}/${p.sessions_total})`;
  }
  return 'Syncing...';
}

export class SyncState {
  #running = $state(false);
  #progress = $state<SyncProgress | null>(null);
  #lastSync = $state<string | null>(null);
  #lastStats = $state<SyncStats | null>(null);
  #indexStats = $state<IndexStats | null>(null);
  #version = $state<VersionInfo | null>(null);
  #update = $state<UpdateCheck | null>(null);
  #error = $state<string | null>(null);

  #statsFilter: StatsFilter = {};
  #statusSeen = false;
  // last_sync of this page's own most recent sync, so the poll does not report it again.
  #ownSyncMark: string | null = null;
  #listeners = new Set<() => void>();

  readonly versionMismatch: boolean = $derived(commitsDiffer(bundleCommit, this.#version?.commit));
  readonly progressLabel: string = $derived(this.#running ? progressText(this.#progress) : '');

  get running(): boolean {
    return this.#running;
  }
  get progress(): SyncProgress | null {
    return this.#progress;
  }
  get lastSync(): string | null {
    return this.#lastSync;
  }
  get lastStats(): SyncStats | null {
    return this.#lastStats;
  }
  get indexStats(): IndexStats | null {
    return this.#indexStats;
  }
  get version(): VersionInfo | null {
    return this.#version;
  }
  get update(): UpdateCheck | null {
    return this.#update;
  }
  /** Message of the last failed sync started from this page. */
  get error(): string | null {
    return this.#error;
  }

  /** Called after every completed sync, whoever started it: pages reload their data. */
  onSyncCompleted(fn: () => void): () => void {
    this.#listeners.add(fn);
    return () => this.#listeners.delete(fn);
  }

  /** The session browser's single-turn and automated switches, carried by later statistics loads. */
  setStatsFilter(filter: StatsFilter): void {
    this.#statsFilter = { ...filter };
    void this.loadStats();
  }

  async loadStats(): Promise<void> {
    try {
      this.#indexStats = await getStats({ filter: this.#statsFilter });
    } catch (err) {
      handleError(err, 'loading index statistics failed');
    }
  }

  async loadVersion(): Promise<void> {
    try {
      this.#version = await getVersion();
    } catch (err) {
      handleError(err, 'loading the server version failed');
    }
  }

  async loadUpdateCheck(): Promise<void> {
    try {
      this.#update = await checkUpdate();
    } catch (err) {
      handleError(err, 'update check failed');
    }
  }

  /** One status poll. A changed last sync (not from this page's own sync) reloads statistics and notifies. */
  async pollStatus(): Promise<void> {
    let status;
    try {
      status = await getSyncStatus();
    } catch (err) {
      handleError(err, 'loading sync status failed');
      return;
    }
    const last = status.last_sync || null;
    const first = !this.#statusSeen;
    this.#statusSeen = true;
    const changed = last !== this.#lastSync;
    this.#lastSync = last;
    if (status.stats) this.#lastStats = status.stats;
    if (first || !changed || this.#running) return;
    if (last !== null && last === this.#ownSyncMark) return;
    void this.loadStats();
    this.#notify();
  }

  /** Polls the status now and then every 10 s; returns the stop function. */
  startPolling(): () => void {
    void this.pollStatus();
    const timer = setInterval(() => void this.pollStatus(), statusPollMs);
    return () => clearInterval(timer);
  }

  /**
   * Starts a sync (or a full resync) unless one from this page runs. Returns
   * false when it did not start, failed, or was a full resync that left the
   * index as it was; failures are kept in `error`.
   */
  async sync({ full = false }: { full?: boolean } = {}): Promise<boolean> {
    if (this.#running) {
      // The resync dialog says why nothing happens; the header button is disabled anyway.
      if (full) this.#error = 'A sync is already in progress.';
      return false;
    }
    this.#running = true;
    this.#progress = null;
    this.#error = null;
    try {
      const stats = await runSync({ full, onProgress: (p) => (this.#progress = p) });
      this.#lastStats = stats;
      void this.loadStats();
      this.#notify();
      await this.#reloadStatusAfterOwnSync();
      // A full resync that did not replace the index (refused because another
      // process has it open, or abandoned) failed, with the server's reasons.
      if (full && stats.aborted) {
        this.#error = stats.warnings?.length ? stats.warnings.join(' ') : 'The full resync was abandoned.';
        return false;
      }
      return true;
    } catch (err) {
      const msg = handleError(err, 'sync failed');
      if (msg !== null) this.#error = isApiError(err) ? `Sync request failed: ${err.status}` : msg;
      return false;
    } finally {
      this.#running = false;
      this.#progress = null;
    }
  }

  async #reloadStatusAfterOwnSync(): Promise<void> {
    try {
      const status = await getSyncStatus();
      this.#lastSync = status.last_sync || null;
      this.#ownSyncMark = this.#lastSync;
      this.#statusSeen = true;
      if (status.stats) this.#lastStats = status.stats;
    } catch (err) {
      handleError(err, 'loading sync status failed');
    }
  }

  #notify(): void {
    for (const fn of this.#listeners) {
      try {
        fn();
      } catch (err) {
        console.warn('sync listener failed', err);
      }
    }
  }
}
