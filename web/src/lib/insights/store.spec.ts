import { afterEach, describe, expect, test, vi } from 'vitest';
import { appendLog, maxLogLines, presetRange, ReportsStore } from './store.svelte';

test('a generation keeps the last 200 log lines', () => {
  let lines: string[] = [];
  for (let i = 0; i < 205; i++) lines = appendLog(lines, `line ${i}`);
  expect(lines).toHaveLength(maxLogLines);
  expect(lines[0]).toBe('line 5');
  expect(lines[199]).toBe('line 204');
});

test('date presets end today, in local days', () => {
  const now = new Date(2026, 2, 1, 10, 0, 0); // 1 March 2026
  expect(presetRange('today', now)).toEqual({ from: '2026-03-01', to: '2026-03-01' });
  expect(presetRange('yesterday', now)).toEqual({ from: '2026-02-28', to: '2026-02-28' });
  expect(presetRange('7d', now)).toEqual({ from: '2026-02-23', to: '2026-03-01' });
  expect(presetRange('30d', now)).toEqual({ from: '2026-01-31', to: '2026-03-01' });
});

describe('generating a report', () => {
  const report = { id: 9, type: 'weekly_review', date_from: '2026-12-09', date_to: '2026-12-15', project: '', agent: 'claude', model: 'opus', prompt: '', content: '# Week', created_at: '2026-12-16T10:00:00Z' };
  const sse = (frames: [string, unknown][]) => frames.map(([e, d]) => `event: ${e}\ndata: ${JSON.stringify(d)}\n\n`).join('');

  function store(): ReportsStore {
    const s = new ReportsStore();
    s.type = 'weekly_review';
    s.dateFrom = '2026-12-09';
    s.dateTo = '2026-12-15';
    s.reports = [{ ...report, id: 3 }];
    return s;
  }

  afterEach(() => vi.unstubAllGlobals());

  test('phases and logs are followed; the stored report goes on top and is selected', async () => {
    let sent: unknown = null;
    const phases: string[] = [];
    vi.stubGlobal(
      'fetch',
      vi.fn((_url: string, init: RequestInit) => {
        sent = JSON.parse(init.body as string);
        const body = sse([
          ['status', { phase: 'generating' }],
          ['log', { stream: 'stderr', line: 'reading sessions' }],
          ['done', report],
        ]);
        return Promise.resolve(new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } }));
      }),
    );
    const s = store();
    s.prompt = 'Be brief';
    const done = s.generate();
    expect(s.generations).toHaveLength(1);
    phases.push(s.generations[0]!.status);
    await done;
    expect(sent).toEqual({ type: 'weekly_review', date_from: '2026-12-09', date_to: '2026-12-15', project: '', prompt: 'Be brief', agent: 'claude' });
    expect(phases).toEqual(['generating']);
    expect(s.generations).toEqual([]);
    expect(s.reports.map((r) => r.id)).toEqual([9, 3]);
    expect(s.selection).toEqual({ kind: 'report', id: 9 });
  });

  test.each([
    { name: 'an error event', status: 200, body: sse([['status', { phase: 'generating' }], ['error', { message: 'claude exited with status 1' }]]), want: 'claude exited with status 1' },
    { name: 'a refused request', status: 500, body: '{"error":"boom"}', want: 'Generate request failed: 500' },
    { name: 'a stream that ends early', status: 200, body: sse([['status', { phase: 'generating' }]]), want: 'Generate stream ended without done event' },
  ])('$name leaves the generation with its error, selected', async ({ status, body, want }) => {
    vi.stubGlobal('fetch', vi.fn(() => Promise.resolve(new Response(body, { status, headers: { 'Content-Type': status === 200 ? 'text/event-stream' : 'application/json' } }))));
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const s = store();
    await s.generate();
    expect(s.generations.map((g) => [g.status, g.error, g.phase])).toEqual([['error', want, status === 200 ? 'generating' : '']]);
    expect(s.selection).toEqual({ kind: 'generation', clientId: s.generations[0]!.clientId });
    expect(s.reports.map((r) => r.id)).toEqual([3]);
  });

  test('a cancelled generation disappears', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn((_u: string, init: RequestInit) => new Promise<Response>((_r, reject) => init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))))),
    );
    const s = store();
    const done = s.generate();
    s.cancel(s.generations[0]!.clientId);
    await done;
    expect(s.generations).toEqual([]);
  });
});
