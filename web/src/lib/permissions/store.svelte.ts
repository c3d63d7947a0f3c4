// The latest permission scan, kept while the application runs: loaded once,
// replaced by each scan. A scan shows as busy for at least 450 ms, and a
// second request while one runs joins it.

import { handleError } from '../api/client';
import { latestPermissionsScan, scanPermissions, type Finding, type ScanResult } from '../api/context';

export const minScanBusyMs = 450;

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export class PermissionsStore {
  result = $state.raw<ScanResult | null>(null);
  loaded = $state(false);
  loading = $state(false);
  scanning = $state(false);
  error = $state<string | null>(null);
  scannedAt = $state<Date | null>(null);
  #flight: Promise<ScanResult | null> | null = null;
  #scan: () => Promise<ScanResult>;
  #latest: () => Promise<ScanResult | null>;

  constructor(scan: () => Promise<ScanResult> = scanPermissions, latest: () => Promise<ScanResult | null> = () => latestPermissionsScan()) {
    this.#scan = scan;
    this.#latest = latest;
  }

  async load(): Promise<void> {
    if (this.loading) return;
    this.loading = true;
    try {
      const r = await this.#latest();
      // A scan that finished meanwhile is newer.
      if (!this.scanning) this.result = r;
      this.loaded = true;
      this.error = null;
    } catch (err) {
      if (handleError(err, 'Failed to load permissions scan') !== null) this.error = 'Failed to load permissions scan';
    } finally {
      this.loading = false;
    }
  }

  ensureLoaded(): void {
    if (!this.loaded && !this.loading) void this.load();
  }

  /** Runs a scan, or joins the one that runs; resolves with its result (null on failure). */
  scan(): Promise<ScanResult | null> {
    this.#flight ??= (async () => {
      this.scanning = true;
      this.error = null;
      const started = Date.now();
      try {
        const r = await this.#scan();
        await sleep(Math.max(0, minScanBusyMs - (Date.now() - started)));
        this.result = r;
        this.loaded = true;
        this.scannedAt = new Date();
        return r;
      } catch (err) {
        await sleep(Math.max(0, minScanBusyMs - (Date.now() - started)));
        handleError(err, 'Failed to scan permissions');
        this.error = 'Failed to scan permissions';
        return null;
      } finally {
        this.scanning = false;
        this.#flight = null;
      }
    })();
    return this.#flight;
  }

  /** The findings of the source at `path` in the latest scan; null when no source has that path. */
  findingsFor(path: string): Finding[] | null {
    const r = this.result;
    if (!r) return null;
    const src = (r.sources ?? []).find((s) => s.path === path);
    if (!src) return null;
    return (r.findings ?? []).filter((f) => f.source_id === src.id);
  }
}

export const permissionsStore = new PermissionsStore();

/** The result's category ids in display order. */
export function categoryOrder(r: ScanResult | null): string[] {
  return (r?.categories ?? []).map((c) => (typeof c === 'string' ? c : c.id));
}

/** Sorts by the result's category order, unknown categories last (in their first-seen order). */
export function sortByCategory<T extends { category: string }>(items: readonly T[], order: readonly string[]): T[] {
  const rank = (c: string) => {
    const i = order.indexOf(c);
    return i < 0 ? order.length : i;
  };
  return items
    .map((item, i) => ({ item, i }))
    .sort((a, b) => rank(a.item.category) - rank(b.item.category) || a.i - b.i)
    .map((x) => x.item);
}
