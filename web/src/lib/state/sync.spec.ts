import { beforeEach, expect, test, vi } from 'vitest';
import { ApiError } from '../api/client';
import * as api from '../api/endpoints';
import { SyncState } from './sync.svelte';

vi.mock('../api/endpoints', () => ({
  getSyncStatus: vi.fn(),
  getStats: vi.fn(),
  getVersion: vi.fn(),
  checkUpdate: vi.fn(),
  runSync: vi.fn(),
}));

const status = (last_sync: string) => ({ last_sync, stats: { total_sessions: 1, synced: 1, skipped: 0, failed: 0 } });
const stats = { session_count: 3, message_count: 30, project_count: 1, machine_count: 1 };

beforeEach(() => {
  vi.clearAllMocks();
  vi.mocked(api.getStats).mockResolvedValue(stats);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

test('a sync finished elsewhere notifies once; the first answer and repeats do not', async () => {
  const s = new SyncState();
  const completed = vi.fn();
  s.onSyncCompleted(completed);
  vi.mocked(api.getSyncStatus)
    .mockResolvedValueOnce(status('2026-03-01T10:00:00+01:00'))
    .mockResolvedValueOnce(status('2026-03-01T10:00:00+01:00'))
    .mockResolvedValueOnce(status('2026-03-01T10:15:00+01:00'))
    .mockResolvedValueOnce(status('2026-03-01T10:15:00+01:00'));
  for (let i = 0; i < 4; i++) await s.pollStatus();
  expect(completed).toHaveBeenCalledTimes(1);
  expect(api.getStats).toHaveBeenCalledTimes(1);
  expect(s.lastSync).toBe('2026-03-01T10:15:00+01:00');
});

test('a failed poll keeps the previous values', async () => {
  const s = new SyncState();
  vi.mocked(api.getSyncStatus).mockResolvedValueOnce(status('2026-03-01T10:00:00Z')).mockRejectedValueOnce(new Error('offline'));
  await s.pollStatus();
  await s.pollStatus();
  expect(s.lastSync).toBe('2026-03-01T10:00:00Z');
  expect(s.lastStats?.synced).toBe(1);
});

test("the page's own sync notifies once and the next poll does not repeat it", async () => {
  const s = new SyncState();
  const completed = vi.fn();
  s.onSyncCompleted(completed);
  vi.mocked(api.getSyncStatus).mockResolvedValueOnce(status('2026-03-01T10:00:00Z'));
  await s.pollStatus();
  vi.mocked(api.runSync).mockResolvedValueOnce({ total_sessions: 5, synced: 2, skipped: 3, failed: 0 });
  vi.mocked(api.getSyncStatus).mockResolvedValue(status('2026-03-01T11:00:00Z'));
  expect(await s.sync()).toBe(true);
  await s.pollStatus();
  expect(completed).toHaveBeenCalledTimes(1);
  expect(s.running).toBe(false);
});

test('only one sync runs at a time, and a failed request reports its status', async () => {
  const s = new SyncState();
  let finish: (v: api.SyncStats) => void = () => undefined;
  vi.mocked(api.runSync).mockReturnValueOnce(new Promise((resolve) => (finish = resolve)));
  vi.mocked(api.getSyncStatus).mockResolvedValue(status('x'));
  const first = s.sync();
  expect(s.running).toBe(true);
  expect(await s.sync()).toBe(false);
  expect(await s.sync({ full: true })).toBe(false);
  expect(s.error).toBe('A sync is already in progress.');
  finish({ total_sessions: 0, synced: 0, skipped: 0, failed: 0 });
  expect(await first).toBe(true);
  expect(api.runSync).toHaveBeenCalledTimes(1);

  vi.mocked(api.runSync).mockRejectedValueOnce(new ApiError(500, 'boom', null));
  expect(await s.sync()).toBe(false);
  expect(s.error).toBe('Sync request failed: 500');
});

test('a full resync that left the index as it was fails with the reasons the server gave', async () => {
  const s = new SyncState();
  vi.mocked(api.getSyncStatus).mockResolvedValue(status('x'));
  const refused =
    'resync refused: the index is open in another process (pid 4242: tarnwick sync); run the full resync from that process, or again once it has ended';
  vi.mocked(api.runSync).mockResolvedValueOnce({ total_sessions: 0, synced: 0, skipped: 0, failed: 0, aborted: true, warnings: [refused] });
  expect(await s.sync({ full: true })).toBe(false);
  expect(s.error).toBe(refused);
  vi.mocked(api.runSync).mockResolvedValueOnce({ total_sessions: 0, synced: 0, skipped: 0, failed: 0, aborted: true });
  expect(await s.sync({ full: true })).toBe(false);
  expect(s.error).toBe('The full resync was abandoned.');
  // An incremental sync cut short is no failure of the page's request.
  vi.mocked(api.runSync).mockResolvedValueOnce({ total_sessions: 0, synced: 0, skipped: 0, failed: 0, aborted: true });
  expect(await s.sync()).toBe(true);
  expect(s.error).toBeNull();
});
