import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

const calls: string[] = [];
vi.mock('../api/sessions', () => ({
  listSessionsPage: vi.fn(async () => ({
    sessions: [
      { id: 'a', project: 'p', machine: 'local', agent: 'claude', first_message: 'A', started_at: null, ended_at: null, message_count: 1, user_message_count: 1 },
      { id: 'b', project: 'p', machine: 'local', agent: 'claude', first_message: 'B', started_at: null, ended_at: null, message_count: 1, user_message_count: 1 },
    ],
    total: 2,
  })),
  listStarred: vi.fn(async () => []),
  starSession: vi.fn(async () => undefined),
  unstarSession: vi.fn(async () => undefined),
  bulkStar: vi.fn(async () => undefined),
  listAgents: vi.fn(async () => []),
  listMachines: vi.fn(async () => []),
  renameSession: vi.fn(async (id: string, name: string | null) => void calls.push(`rename ${id} ${JSON.stringify(name)}`)),
  trashSession: vi.fn(async (id: string) => {
    calls.push(`trash ${id}`);
    if (id === 'fail') throw new Error('boom');
  }),
  restoreSession: vi.fn(async (id: string) => void calls.push(`restore ${id}`)),
  // The server's answers for one session: 404 for an id it does not have
  // (never had, deleted for good, or in the trash), the record otherwise.
  getSession: vi.fn(async (id: string) => {
    if (id === 'a' || id === 'b') return { id, project: 'p', agent: 'claude', message_count: 1 };
    if (id === 'offline') throw new Error('The Tarnwick server cannot be reached.');
    const { ApiError } = await import('../api/client');
    throw new ApiError(404, 'session not found', null);
  }),
  getChildren: vi.fn(async () => []),
  listTrash: vi.fn(async () => [{ id: 'binned', project: 'p', agent: 'claude', first_message: 'old work', deleted_at: '2026-01-02T10:00:00Z' }]),
}));

const { BrowserState, undoWindowMs } = await import('./browser.svelte');

describe('session browser state', () => {
  beforeEach(() => {
    calls.length = 0;
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  test('trash leaves the list, offers undo for 10 s, and undo restores and reloads', async () => {
    const b = new BrowserState();
    await b.load();
    expect(b.total).toBe(2);
    expect(await b.trash('a', 'A')).toBe(true);
    expect(b.sessions.map((s) => s.id)).toEqual(['b']);
    expect(b.total).toBe(1);
    expect(b.deleted.map((d) => d.id)).toEqual(['a']);
    await b.undo();
    expect(calls).toEqual(['trash a', 'restore a']);
    expect(b.sessions.map((s) => s.id)).toEqual(['a', 'b']);

    await b.trash('b', 'B');
    vi.advanceTimersByTime(undoWindowMs - 1);
    expect(b.deleted).toHaveLength(1);
    vi.advanceTimersByTime(1_001);
    expect(b.deleted).toHaveLength(0);
  });

  test('a session opened before the list arrives is listed on its own, and the list counts as listed only once it lands', async () => {
    const b = new BrowserState();
    await b.setActive('b');
    expect(b.sessions.map((s) => s.id)).toEqual(['b']);
    expect(b.listed).toBe(false);
    await b.load();
    expect(b.listed).toBe(true);
    expect(b.sessions.map((s) => s.id)).toEqual(['a', 'b']);
  });

  test('a failed delete keeps the session; an empty title clears the name', async () => {
    const b = new BrowserState();
    await b.load();
    expect(await b.trash('fail', 'x')).toBe(false);
    expect(b.deleted).toHaveLength(0);
    await b.rename('a', '   ');
    await b.rename('b', ' New ');
    expect(calls.slice(1)).toEqual(['rename a null', 'rename b "New"']);
    expect(b.sessions.find((s) => s.id === 'b')?.display_name).toBe('New');
  });

  test.each([
    ['an id the server never had', 'does-not-exist', 'missing'],
    ['a session in the trash', 'binned', 'trashed'],
    ['a server that cannot be reached', 'offline', 'failed'],
  ])('opening %s says why there is nothing to show', async (_name, id, kind) => {
    const b = new BrowserState();
    await b.setActive(id);
    expect(b.active).toBeNull();
    expect(b.activeProblem?.id).toBe(id);
    expect(b.activeProblem?.kind).toBe(kind);
    if (b.activeProblem?.kind === 'trashed') expect(b.activeProblem.session.first_message).toBe('old work');
  });

  test('a listed session the server no longer has leaves the list; one it has clears the problem', async () => {
    const b = new BrowserState();
    await b.load();
    const { getSession } = await import('../api/sessions');
    vi.mocked(getSession).mockImplementationOnce(async () => {
      const { ApiError } = await import('../api/client');
      throw new ApiError(404, 'session not found', null);
    });
    await b.setActive('a');
    expect(b.activeProblem?.kind).toBe('missing');
    expect(b.sessions.map((s) => s.id)).toEqual(['b']);
    await b.setActive('b');
    expect(b.activeProblem).toBeNull();
    expect(b.active?.id).toBe('b');
  });
});
