import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { AgentError, type AgentEvent } from '../api/agent';
import { createChatRun, followRun, newIdempotencyKey, RunEventParser } from './runs';
import { json, sse, pathOf } from '../api/test_replies';

const fetchMock = vi.fn<typeof fetch>();

const frame = (id: number | string, event: string, data: string) => `id: ${id}\nevent: ${event}\ndata: ${data}\n\n`;

const headerOf = (call: Parameters<typeof fetch>, name: string) => (call[1]?.headers as Record<string, string> | undefined)?.[name];

beforeEach(() => {
  fetchMock.mockReset();
  vi.stubGlobal('fetch', fetchMock);
});
afterEach(() => vi.unstubAllGlobals());

describe('run event ids and data', () => {
  test.each([
    { name: 'no id', text: 'event: text.delta\ndata: {}\n\n', error: 'run event is missing a valid numeric id' },
    { name: 'an id that is not a decimal number', text: frame('1e3', 'text.delta', '{}'), error: 'run event is missing a valid numeric id' },
    { name: 'a negative id', text: frame('-4', 'text.delta', '{}'), error: 'run event is missing a valid numeric id' },
    { name: 'id zero', text: frame(0, 'text.delta', '{}'), error: 'run event id is outside the valid range' },
    { name: 'an id beyond the safe integers', text: frame('9007199254740993', 'text.delta', '{}'), error: 'run event id is outside the valid range' },
    { name: 'data that is not JSON', text: frame(3, 'text.delta', '{"text":'), error: 'run event 3 contains invalid JSON' },
  ])('$name fails', ({ text, error }) => {
    expect(() => new RunEventParser().push(text)).toThrow(error);
  });

  test('replays at or below the last id are skipped; names default to "message"; comments ignored', () => {
    const p = new RunEventParser(2);
    const got = p.push(`: keep-alive\n\n${frame(1, 'a', '1')}${frame(2, 'b', '2')}id: 3\ndata: {"x":1}\n\n${frame(3, 'c', '3')}`);
    expect(got).toEqual([{ id: 3, event: 'message', data: { x: 1 } }]);
    expect(p.lastId).toBe(3);
  });

  test('a frame split across chunks and CR LF line ends', () => {
    const p = new RunEventParser();
    expect(p.push('id: 7\r\nevent: text.delta\r')).toEqual([]);
    expect(p.push('\ndata: {"text":"hi"}\r\n\r\n')).toEqual([{ id: 7, event: 'text.delta', data: { text: 'hi' } }]);
  });
});

describe('following a run', () => {
  test('a JSON answer is the terminal record', async () => {
    fetchMock.mockResolvedValueOnce(json({ id: 'r1', status: 'completed', result: { assistantText: 'done' } }));
    const run = await followRun('r1', { onEvent: () => undefined, wait: async () => undefined });
    expect(run.result?.['assistantText']).toBe('done');
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(headerOf(fetchMock.mock.calls[0]!, 'Accept')).toBe('text/event-stream, application/json');
    expect(headerOf(fetchMock.mock.calls[0]!, 'Last-Event-ID')).toBeUndefined();
  });

  test('an answer that is neither JSON nor an event stream fails', async () => {
    fetchMock.mockResolvedValueOnce(new Response('<html>', { headers: { 'Content-Type': 'text/html' } }));
    await expect(followRun('r1', { onEvent: () => undefined })).rejects.toThrow('run event response is not an SSE stream');
  });

  test('a stream cut after event 17 reconnects with Last-Event-ID 17 and skips the replays', async () => {
    const waits: number[] = [];
    fetchMock
      .mockResolvedValueOnce(
        sse([frame(15, 'text.delta', '{"text":"a"}'), frame(16, 'text.delta', '{"text":"b"}'), frame(17, 'text.delta', '{"text":"c"}')]),
      )
      .mockResolvedValueOnce(json({ id: 'r1', status: 'running' }))
      .mockResolvedValueOnce(
        sse([
          frame(16, 'text.delta', '{"text":"b"}'),
          frame(17, 'text.delta', '{"text":"c"}'),
          frame(18, 'text.delta', '{"text":"d"}'),
          frame(19, 'run.finish', '{"status":"completed"}'),
        ]),
      )
      .mockResolvedValueOnce(json({ id: 'r1', status: 'completed', result: { assistantText: 'abcd' } }));
    const seen: number[] = [];
    let text = '';
    const run = await followRun('r1', {
      onEvent: (ev: AgentEvent, id) => {
        seen.push(id);
        text += String(ev.data?.['text'] ?? '');
      },
      wait: async (ms) => void waits.push(ms),
    });
    expect(run.status).toBe('completed');
    expect(seen).toEqual([15, 16, 17, 18]);
    expect(text).toBe('abcd');
    const calls = fetchMock.mock.calls;
    expect(calls.map(pathOf)).toEqual(['/api/v1/runs/r1/events', '/api/v1/runs/r1', '/api/v1/runs/r1/events', '/api/v1/runs/r1']);
    expect(headerOf(calls[2]!, 'Last-Event-ID')).toBe('17');
    expect(waits).toEqual([100]);
  });

  test('after four reconnects without progress it polls; network failures wait 250, 500, then 1,000 ms', async () => {
    const waits: number[] = [];
    const empty = () => sse([]);
    const running = () => json({ id: 'r1', status: 'running' });
    // Four streams with nothing new, each followed by a still-running record.
    for (let i = 0; i < 5; i++) fetchMock.mockResolvedValueOnce(empty()).mockResolvedValueOnce(running());
    fetchMock
      .mockResolvedValueOnce(running())
      .mockRejectedValueOnce(new TypeError('Failed to fetch'))
      .mockRejectedValueOnce(new TypeError('Failed to fetch'))
      .mockRejectedValueOnce(new TypeError('Failed to fetch'))
      .mockRejectedValueOnce(new TypeError('Failed to fetch'))
      .mockResolvedValueOnce(running())
      .mockResolvedValueOnce(json({ id: 'r1', status: 'failed', error: 'boom' }));
    const run = await followRun('r1', { onEvent: () => undefined, wait: async (ms) => void waits.push(ms) });
    expect(run.status).toBe('failed');
    expect(waits).toEqual([100, 250, 500, 1000, 500, 250, 500, 1000, 1000, 500]);
  });

  test('an expired replay switches to polling; another run error ends with it', async () => {
    fetchMock
      .mockResolvedValueOnce(json({ error: 'replay window passed', code: 'run_replay_expired' }, 410))
      .mockResolvedValueOnce(json({ id: 'r1', status: 'aborted' }));
    expect((await followRun('r1', { onEvent: () => undefined, lastId: 40, wait: async () => undefined })).status).toBe('aborted');
    expect(headerOf(fetchMock.mock.calls[0]!, 'Last-Event-ID')).toBe('40');

    fetchMock.mockReset();
    fetchMock.mockResolvedValueOnce(new Response('', { status: 500 }));
    const err = await followRun('r1', { onEvent: () => undefined }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(AgentError);
    expect((err as AgentError).message).toBe('Run API 500');
  });
});

describe('creating a run', () => {
  const params = { title: 'T', project: 'p', session_id: 'chat-1', user_message: 'hello', model: '' };

  test('the key is 32 lower-case hexadecimal characters, new each time', () => {
    const a = newIdempotencyKey();
    expect(a).toMatch(/^[0-9a-f]{32}$/);
    expect(newIdempotencyKey()).not.toBe(a);
  });

  test('an admission time-out answered by the key lookup takes the found run without a second run', async () => {
    fetchMock
      .mockResolvedValueOnce(json({ error: 'admission timed out', code: 'run_admission_timeout' }, 503))
      .mockResolvedValueOnce(json({ id: 'k', status: 'running' }));
    const waits: number[] = [];
    const created = await createChatRun(params, 'k', { wait: async (ms) => void waits.push(ms) });
    expect(created).toEqual({ id: 'k', status: 'running', idempotent_replay: true });
    const calls = fetchMock.mock.calls;
    expect(calls.map((c) => `${c[1]?.method ?? 'GET'} ${pathOf(c)}`)).toEqual(['POST /api/v1/runs', 'GET /api/v1/runs/k']);
    expect(headerOf(calls[0]!, 'Idempotency-Key')).toBe('k');
    expect(JSON.parse(String(calls[0]![1]?.body))).toEqual({
      kind: 'chat',
      backend: 'cloud',
      title: 'T',
      project: 'p',
      params: { session_id: 'chat-1', user_message: 'hello', agent_context: '{}', model: '', is_analysis: false, title: 'T' },
    });
    expect(waits).toEqual([]);
  });

  test('not found under the key: three attempts with 250 and 1,000 ms between, then the last creation error', async () => {
    fetchMock
      .mockRejectedValueOnce(new TypeError('Failed to fetch'))
      .mockResolvedValueOnce(json({ error: 'run not found' }, 404))
      .mockResolvedValueOnce(json({ error: 'busy', code: 'run_admission_timeout' }, 503))
      .mockRejectedValueOnce(new TypeError('Failed to fetch'))
      .mockResolvedValueOnce(json({ error: 'still busy', code: 'run_admission_timeout' }, 503))
      .mockResolvedValueOnce(json({ error: 'run not found' }, 404));
    const waits: number[] = [];
    const err = await createChatRun(params, 'k', { wait: async (ms) => void waits.push(ms) }).catch((e: unknown) => e);
    expect((err as AgentError).message).toBe('still busy');
    expect(waits).toEqual([250, 1000]);
    expect(fetchMock.mock.calls.filter((c) => c[1]?.method === 'POST')).toHaveLength(3);
  });

  test('another creation error, or a failing lookup, ends at once', async () => {
    fetchMock.mockResolvedValueOnce(json({ error: 'params.user_message is required' }, 400));
    await expect(createChatRun(params, 'k')).rejects.toThrow('params.user_message is required');
    expect(fetchMock).toHaveBeenCalledTimes(1);

    fetchMock.mockReset();
    fetchMock.mockResolvedValueOnce(json({ error: 'busy', code: 'run_admission_timeout' }, 503)).mockResolvedValueOnce(json({ error: 'getting run' }, 500));
    await expect(createChatRun(params, 'k')).rejects.toThrow('getting run');
    expect(fetchMock).toHaveBeenCalledTimes(2);
  });
});
