import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { isApiError } from './client';
import { runSync } from './endpoints';
import { readEvents, runEventStream, SseParser, StreamEndedError, type SseEvent } from './sse';

function parseChunks(chunks: string[]): SseEvent[] {
  const p = new SseParser();
  const out = chunks.flatMap((c) => p.push(c));
  return [...out, ...p.finish()];
}

describe('SseParser', () => {
  test.each([
    {
      name: 'one frame',
      chunks: ['event: progress\ndata: {"n":1}\n\n'],
      want: [{ event: 'progress', data: '{"n":1}' }],
    },
    {
      name: 'data lines joined with line feeds',
      chunks: ['event: log\ndata: a\ndata: b\n\n'],
      want: [{ event: 'log', data: 'a\nb' }],
    },
    {
      name: 'frame split at every boundary',
      chunks: ['ev', 'ent: do', 'ne\nda', 'ta: 1', '\n', '\n'],
      want: [{ event: 'done', data: '1' }],
    },
    {
      name: 'CR LF line breaks, with a pair split across chunks',
      chunks: ['event: a\r\ndata: 1\r', '\n\r\nevent: b\r\ndata: 2\r\n\r\n'],
      want: [
        { event: 'a', data: '1' },
        { event: 'b', data: '2' },
      ],
    },
    {
      name: 'lone CR line breaks',
      chunks: ['event: a\rdata: 1\r\r'],
      want: [{ event: 'a', data: '1' }],
    },
    {
      name: 'comments, ids and frames without data are skipped',
      chunks: [': keep-alive\n\nid: 7\nevent: x\ndata: y\n\nevent: empty\n\n'],
      want: [{ event: 'x', data: 'y' }],
    },
    {
      name: 'no event line means "message"; no space after the colon is fine',
      chunks: ['data:raw\n\n'],
      want: [{ event: 'message', data: 'raw' }],
    },
    {
      name: 'an unterminated last frame is dropped',
      chunks: ['event: done\ndata: {"synced":1}\n\nevent: done\ndata: {"syn'],
      want: [{ event: 'done', data: '{"synced":1}' }],
    },
    {
      name: 'event name does not leak into the next frame',
      chunks: ['event: a\ndata: 1\n\ndata: 2\n\n'],
      want: [
        { event: 'a', data: '1' },
        { event: 'message', data: '2' },
      ],
    },
  ])('$name', ({ chunks, want }) => {
    expect(parseChunks(chunks)).toEqual(want);
  });
});

function streamOf(parts: (string | Uint8Array)[]): ReadableStream<Uint8Array> {
  const enc = new TextEncoder();
  return new ReadableStream({
    start(c) {
      for (const p of parts) c.enqueue(typeof p === 'string' ? enc.encode(p) : p);
      c.close();
    },
  });
}

test('readEvents decodes characters split between chunks', async () => {
  const bytes = new TextEncoder().encode('event: m\ndata: "Grüße ✓"\n\n');
  const cut = 'event: m\ndata: "Gr'.length + 1; // inside the two-byte ü
  const events: SseEvent[] = [];
  for await (const ev of readEvents(streamOf([bytes.slice(0, cut), bytes.slice(cut)]))) events.push(ev);
  expect(events).toEqual([{ event: 'm', data: '"Grüße ✓"' }]);
});

describe('event streams over fetch', () => {
  const fetchMock = vi.fn<typeof fetch>();
  beforeEach(() => {
    localStorage.clear();
    fetchMock.mockReset();
    vi.stubGlobal('fetch', fetchMock);
  });
  afterEach(() => vi.unstubAllGlobals());

  const sse = (parts: string[], status = 200) =>
    new Response(streamOf(parts), { status, headers: { 'Content-Type': 'text/event-stream' } });

  test('sync: progress reports, then the statistics of "done"', async () => {
    fetchMock.mockResolvedValue(
      sse([
        'event: progress\ndata: {"phase":"syncing","sessions_total":4,"sessions_done":1}\n\n',
        'event: progress\ndata: {"phase":"syncing","sessions_total":4,"sessions_done":4}\n\n',
        'event: done\ndata: {"total_sessions":4,"synced":3,"skipped":1,"failed":0}\n\n',
      ]),
    );
    const progress = vi.fn();
    const stats = await runSync({ onProgress: progress });
    expect(progress).toHaveBeenCalledTimes(2);
    expect(stats).toEqual({ total_sessions: 4, synced: 3, skipped: 1, failed: 0 });
    const [url, init] = fetchMock.mock.calls[0]!;
    expect(url).toBe('/api/v1/sync');
    expect(init?.method).toBe('POST');
  });

  test('a stream that ends without its final event is an error', async () => {
    fetchMock.mockResolvedValue(sse(['event: progress\ndata: {"phase":"syncing"}\n\n']));
    const err = await runSync({ onProgress: () => undefined }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(StreamEndedError);
    expect((err as Error).message).toBe('Sync stream ended without done event');
  });

  test('a failed request is an API error with its status', async () => {
    fetchMock.mockResolvedValue(new Response('{"error":"not available in remote mode"}', { status: 501 }));
    const err = await runSync({ full: true, onProgress: () => undefined }).catch((e: unknown) => e);
    expect(isApiError(err) && err.status).toBe(501);
    expect(fetchMock.mock.calls[0]?.[0]).toBe('/api/v1/resync');
  });

  test('a server that cannot stream answers the final result as JSON', async () => {
    fetchMock.mockResolvedValue(
      new Response('{"total_sessions":2,"synced":2,"skipped":0,"failed":0}\n', { headers: { 'Content-Type': 'application/json' } }),
    );
    await expect(runSync({ onProgress: () => undefined })).resolves.toMatchObject({ synced: 2 });
  });

  test('reading stops at the final event even if the server keeps the stream open', async () => {
    let cancelled = false;
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        c.enqueue(new TextEncoder().encode('event: done\ndata: {}\n\n'));
      },
      cancel() {
        cancelled = true;
      },
    });
    fetchMock.mockResolvedValue(new Response(body, { headers: { 'Content-Type': 'text/event-stream' } }));
    const ev = await runEventStream('/x', { finalEvent: 'done', endedMessage: 'ended', onEvent: () => undefined });
    expect(ev.event).toBe('done');
    expect(cancelled).toBe(true);
  });
});
