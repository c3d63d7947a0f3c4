import { afterEach, describe, expect, test, vi } from 'vitest';
import { AgentError, agentErrorText, createAgentSession, streamPrompt, type AgentEvent } from './agent';

function reply(status: number, body: string, type = 'application/json'): Response {
  return new Response(body, { status, headers: { 'Content-Type': type } });
}

afterEach(() => vi.unstubAllGlobals());

describe('agent client', () => {
  test.each([
    { name: 'a message without a code names the status', status: 502, body: '{"error":"upstream down"}', want: 'Ostrel service error (502): upstream down', code: null },
    { name: 'a service code shows the message alone', status: 401, body: '{"error":"Sign in to use Ostrel","code":"not_authenticated"}', want: 'Sign in to use Ostrel', code: 'not_authenticated' },
    { name: 'any code counts, not only the sign-in ones', status: 429, body: '{"error":"Too many analyses today","code":"quota_exceeded"}', want: 'Too many analyses today', code: 'quota_exceeded' },
    { name: 'a plain-text body is the message', status: 503, body: 'service unavailable', want: 'Ostrel service error (503): service unavailable', code: null },
  ])('$name', async ({ status, body, want, code }) => {
    vi.stubGlobal('fetch', vi.fn(() => Promise.resolve(reply(status, body, body.startsWith('{') ? 'application/json' : 'text/plain'))));
    const err = await createAgentSession({ title: 't' }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(AgentError);
    expect((err as AgentError).status).toBe(status);
    expect((err as AgentError).code).toBe(code);
    expect(agentErrorText(err)).toBe(want);
  });

  test('a prompt is sent as an event stream request and its events come back parsed', async () => {
    const calls: { url: string; init: RequestInit }[] = [];
    const body = 'event: text.delta\ndata: {"text":"Hel"}\n\nevent: text.delta\ndata: {"text":"lo"}\n\n: keep-alive\n\nevent: finish\ndata: not json\n\n';
    vi.stubGlobal(
      'fetch',
      vi.fn((url: string, init: RequestInit) => {
        calls.push({ url, init });
        return Promise.resolve(reply(200, body, 'text/event-stream'));
      }),
    );
    const got: AgentEvent[] = [];
    await streamPrompt({ session_id: 'c1', user_message: 'hi', project: 'p', is_analysis: true }, { onEvent: (e) => got.push(e) });
    expect(calls).toHaveLength(1);
    expect(calls[0]!.url).toBe('/api/v1/agent/prompt/stream');
    expect((calls[0]!.init.headers as Record<string, string>)['Accept']).toBe('text/event-stream');
    expect(JSON.parse(calls[0]!.init.body as string)).toEqual({ session_id: 'c1', user_message: 'hi', agent_context: '{}', project: 'p', model: '', is_analysis: true });
    expect(got).toEqual([
      { event: 'text.delta', data: { text: 'Hel' } },
      { event: 'text.delta', data: { text: 'lo' } },
      { event: 'finish', data: null },
    ]);
  });
});
