import { afterEach, describe, expect, test, vi } from 'vitest';
import type { ScanResult } from '../api/context';
import { minScanBusyMs, PermissionsStore, sortByCategory } from './store.svelte';

const scan = (id: string): ScanResult => ({
  scan_id: id,
  sources: [{ id: 's1', path: '/p/.claude/settings.json', name: 'settings.json', agent: 'claude', type: 'config', project: 'p', scope: 'project' }],
  findings: [{ id: 'f1', source_id: 's1', project: 'p', category: 'remote_push', category_label: 'Remote push', verdict: 'remove', remediable: true }],
  categories: [{ id: 'remote_push' }],
  summary: { total: 1, remove: 1, review: 0, keep: 0, files_scanned: 1, files_errored: 0 },
});

afterEach(() => vi.useRealTimers());

describe('permission scans', () => {
  test('a scan stays busy for at least 450 ms and a second request joins it', async () => {
    vi.useFakeTimers();
    const run = vi.fn(() => Promise.resolve(scan('a')));
    const store = new PermissionsStore(run, () => Promise.resolve(null));
    const first = store.scan();
    const second = store.scan();
    expect(second).toBe(first);
    await vi.advanceTimersByTimeAsync(minScanBusyMs - 10);
    expect(store.scanning).toBe(true);
    await vi.advanceTimersByTimeAsync(20);
    expect((await first)?.scan_id).toBe('a');
    expect(store.scanning).toBe(false);
    expect(run).toHaveBeenCalledTimes(1);
    expect(store.findingsFor('/p/.claude/settings.json')?.map((f) => f.id)).toEqual(['f1']);
    expect(store.findingsFor('/elsewhere/settings.json')).toBeNull();
  });

  test('a failed scan keeps the previous result and says so', async () => {
    vi.useFakeTimers();
    let fail = false;
    const store = new PermissionsStore(() => (fail ? Promise.reject(new Error('boom')) : Promise.resolve(scan('a'))), () => Promise.resolve(null));
    const ok = store.scan();
    await vi.advanceTimersByTimeAsync(minScanBusyMs);
    await ok;
    fail = true;
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const bad = store.scan();
    await vi.advanceTimersByTimeAsync(minScanBusyMs);
    expect(await bad).toBeNull();
    expect(store.error).toBe('Failed to scan permissions');
    expect(store.result?.scan_id).toBe('a');
  });

  test('categories follow the result order, unknown ones last', () => {
    const items = ['b', 'x', 'a', 'b', 'y'].map((category, i) => ({ category, i }));
    expect(sortByCategory(items, ['a', 'b']).map((x) => `${x.category}${x.i}`)).toEqual(['a2', 'b0', 'b3', 'x1', 'y4']);
  });
});
