import { beforeEach, describe, expect, test, vi } from 'vitest';

vi.mock('../api/sessions', () => ({ getSession: vi.fn(), getMessages: vi.fn() }));
import * as api from '../api/sessions';
import { ArenaState } from './arena.svelte';

type Deferred<T> = { promise: Promise<T>; resolve: (v: T) => void; reject: (e: unknown) => void };
function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}
const rec = (id: string) => ({ id, message_count: 2 }) as never;

describe('arena columns', () => {
  beforeEach(() => {
    vi.mocked(api.getSession).mockReset();
    vi.mocked(api.getMessages).mockReset();
  });

  test('a column asks for the record and the first 1,000 messages in ascending order', async () => {
    vi.mocked(api.getSession).mockResolvedValue(rec('a'));
    vi.mocked(api.getMessages).mockResolvedValue([]);
    const arena = new ArenaState();
    await arena.show(1, 'a');
    expect(api.getSession).toHaveBeenCalledWith('a', expect.anything());
    expect(api.getMessages).toHaveBeenCalledWith('a', { from: 0, limit: 1000, direction: 'asc' }, expect.anything());
    expect(arena.columns.map((c) => c.id)).toEqual([null, 'a', null]);
    expect(arena.shownElsewhere(0)).toEqual(new Set(['a']));
    expect(arena.shownElsewhere(1)).toEqual(new Set());
  });

  test('the answer for a session swapped out meanwhile is dropped', async () => {
    const slow = deferred<never>();
    vi.mocked(api.getSession).mockImplementation((id) => (id === 'old' ? slow.promise : Promise.resolve(rec(id))));
    vi.mocked(api.getMessages).mockResolvedValue([]);
    const arena = new ArenaState();
    const first = arena.show(0, 'old');
    await arena.show(0, 'new');
    slow.resolve(rec('old'));
    await first;
    expect(arena.columns[0]).toMatchObject({ id: 'new', loading: false, error: null, session: { id: 'new' } });
  });

  test('a failed load says so in its column; removing empties it', async () => {
    vi.mocked(api.getSession).mockRejectedValue(new Error('HTTP 500'));
    vi.mocked(api.getMessages).mockResolvedValue([]);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const arena = new ArenaState();
    await arena.show(2, 'x');
    expect(arena.columns[2]).toMatchObject({ id: 'x', loading: false, error: 'Failed to load session', session: null });
    arena.remove(2);
    expect(arena.columns[2]).toMatchObject({ id: null, error: null });
  });
});
