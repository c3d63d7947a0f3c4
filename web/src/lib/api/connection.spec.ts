import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { apiFetch } from './client';
import { connection, ConnectionState, isUnreachable, probeDelaysMs } from './connection.svelte';

describe('connection to the server', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    connection.reset();
  });

  test('probes with back-off while unreachable and tells the listeners once when the server is back', async () => {
    const c = new ConnectionState();
    const probes: number[] = [];
    let up = false;
    const start = Date.now();
    c.setProbe(async () => {
      probes.push(Date.now() - start);
      if (up) c.noteSuccess();
      else c.noteFailure();
    });
    let reconnects = 0;
    c.onReconnected(() => reconnects++);

    c.noteFailure();
    c.noteFailure(); // a second failed request schedules no second probe
    expect(c.reachable).toBe(false);
    const until = probeDelaysMs.reduce((sum, d) => sum + d, 0) + probeDelaysMs.at(-1)!;
    await vi.advanceTimersByTimeAsync(until);
    // 1, 2, 4, 8, 15 and 30 s apart, then every 30 s.
    const gaps = probes.map((t, i) => t - (probes[i - 1] ?? 0));
    expect(gaps).toEqual([...probeDelaysMs, probeDelaysMs.at(-1)!]);

    up = true;
    c.retryNow();
    await vi.advanceTimersByTimeAsync(0);
    expect(c.reachable).toBe(true);
    expect(reconnects).toBe(1);
    // Back for good: no probe runs any more, and more answers change nothing.
    const seen = probes.length;
    c.noteSuccess();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(probes).toHaveLength(seen);
    expect(reconnects).toBe(1);

    // The next outage starts the back-off from its first step again.
    up = false;
    c.noteFailure();
    await vi.advanceTimersByTimeAsync(probeDelaysMs[0]);
    expect(probes).toHaveLength(seen + 1);
  });

  test('a request that gets no answer says the server cannot be reached; the next answer ends the outage', async () => {
    const fetchMock = vi.fn<typeof fetch>();
    vi.stubGlobal('fetch', fetchMock);
    fetchMock.mockRejectedValueOnce(new TypeError('Failed to fetch'));
    const err = await apiFetch('/sessions').catch((e: unknown) => e);
    expect(isUnreachable(err)).toBe(true);
    expect((err as Error).message).toBe('The Tarnwick server cannot be reached.');
    expect(connection.reachable).toBe(false);

    let back = 0;
    connection.onReconnected(() => back++);
    // An error answer is an answer: the server is there.
    fetchMock.mockResolvedValueOnce(new Response('{"error":"session not found"}', { status: 404 }));
    await expect(apiFetch('/sessions/x')).rejects.toThrow('session not found');
    expect(connection.reachable).toBe(true);
    expect(back).toBe(1);
  });

  test('a cancelled request is no outage', async () => {
    const fetchMock = vi.fn<typeof fetch>();
    vi.stubGlobal('fetch', fetchMock);
    fetchMock.mockRejectedValueOnce(new DOMException('aborted', 'AbortError'));
    await expect(apiFetch('/sessions')).rejects.toThrow('aborted');
    expect(connection.reachable).toBe(true);
  });
});
