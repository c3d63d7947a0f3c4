import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import {
  apiBase,
  apiFetch,
  ApiError,
  buildQuery,
  clearConnection,
  handleError,
  isApiError,
  requestJson,
  resetSessionExpiredThrottle,
  sessionExpiredEvent,
  storeAuthToken,
  tokenKey,
} from './client';

function setBase(href: string | null): void {
  document.head.querySelectorAll('base').forEach((b) => b.remove());
  if (href !== null) {
    const b = document.createElement('base');
    b.setAttribute('href', href);
    document.head.prepend(b);
  }
}

function reply(status: number, body: string, contentType = 'application/json'): Response {
  return new Response(body, { status, headers: { 'Content-Type': contentType } });
}

const fetchMock = vi.fn<typeof fetch>();

beforeEach(() => {
  localStorage.clear();
  setBase(null);
  resetSessionExpiredThrottle();
  fetchMock.mockReset();
  vi.stubGlobal('fetch', fetchMock);
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('where requests go', () => {
  test.each([
    { name: 'own server, no base element', server: null, base: null, want: '/api/v1' },
    { name: 'base path from the base element', server: null, base: '/team/', want: '/team/api/v1' },
    { name: 'nested base path', server: null, base: '/a/b/', want: '/a/b/api/v1' },
    { name: 'root base element', server: null, base: '/', want: '/api/v1' },
    { name: 'stored server wins over the base element', server: 'https://box:3815', base: '/team/', want: 'https://box:3815/api/v1' },
    { name: 'stored server loses its trailing slashes', server: 'http://h:1//', base: null, want: 'http://h:1/api/v1' },
    { name: 'blank stored server is ignored', server: '   ', base: null, want: '/api/v1' },
  ])('$name', ({ server, base, want }) => {
    if (server !== null) localStorage.setItem('tarnwick-server-url', server);
    setBase(base);
    expect(apiBase()).toBe(want);
  });

  test('a page under a base path calls the API under it', async () => {
    setBase('/team/');
    fetchMock.mockResolvedValue(reply(200, '{"id":"abc"}'));
    await requestJson('/sessions/abc');
    expect(fetchMock.mock.calls[0]?.[0]).toBe('/team/api/v1/sessions/abc');
  });

  test('with a stored server every call goes there with that server’s token', async () => {
    localStorage.setItem('tarnwick-server-url', 'http://other:4000');
    storeAuthToken('T');
    expect(localStorage.getItem('tarnwick-auth-token::http://other:4000')).toBe('T');
    expect(localStorage.getItem('tarnwick-auth-token')).toBeNull();
    fetchMock.mockResolvedValue(reply(200, '{}'));
    await requestJson('/stats', { params: { include_one_shot: 'true' } });
    const [url, init] = fetchMock.mock.calls[0]!;
    expect(url).toBe('http://other:4000/api/v1/stats?include_one_shot=true');
    expect((init?.headers as Record<string, string>)['Authorization']).toBe('Bearer T');
  });

  test('no token, no Authorization header; a token stored later applies to the next call', async () => {
    fetchMock.mockResolvedValue(reply(200, '{}'));
    await requestJson('/version');
    expect((fetchMock.mock.calls[0]![1]?.headers as Record<string, string>)['Authorization']).toBeUndefined();
    storeAuthToken('later');
    fetchMock.mockResolvedValue(reply(200, '{}'));
    await requestJson('/version');
    expect((fetchMock.mock.calls[1]![1]?.headers as Record<string, string>)['Authorization']).toBe('Bearer later');
  });

  test('clearing the connection forgets the token of the stored server and the address', () => {
    localStorage.setItem('tarnwick-server-url', 'http://s');
    storeAuthToken('x');
    clearConnection();
    expect(localStorage.getItem('tarnwick-auth-token::http://s')).toBeNull();
    expect(localStorage.getItem('tarnwick-server-url')).toBeNull();
    expect(tokenKey()).toBe('tarnwick-auth-token');
  });
});

test.each([
  { params: { q: 'a b', limit: 30 }, want: '?q=a+b&limit=30' },
  { params: { q: '', project: undefined, sort: null, limit: 0 }, want: '?limit=0' },
  { params: {}, want: '' },
  { params: { flag: false }, want: '?flag=false' },
])('buildQuery($params)', ({ params, want }) => {
  expect(buildQuery(params)).toBe(want);
});

describe('errors', () => {
  test.each([
    { name: 'JSON error field', status: 400, body: '{"error":"invalid cursor"}', want: 'invalid cursor', code: null },
    { name: 'known code kept', status: 401, body: '{"error":"expired","code":"session_expired"}', want: 'expired', code: 'session_expired' },
    { name: 'unknown code dropped', status: 503, body: '{"error":"x","code":"agent_service_url_unavailable"}', want: 'x', code: null },
    { name: 'JSON without text error: body text', status: 404, body: '{"code":"session_not_found","message":"m"}', want: '{"code":"session_not_found","message":"m"}', code: null },
    { name: 'non-text error field: body text', status: 500, body: '{"error":42}', want: '{"error":42}', code: null },
    { name: 'plain text body', status: 403, body: 'forbidden\n', want: 'forbidden', code: null },
    { name: 'empty body', status: 502, body: '', want: 'API 502', code: null },
    { name: 'JSON array body', status: 500, body: '["a"]', want: '["a"]', code: null },
  ])('$name', async ({ status, body, want, code }) => {
    fetchMock.mockResolvedValue(reply(status, body));
    const err = await requestJson('/x').catch((e: unknown) => e);
    expect(isApiError(err)).toBe(true);
    expect((err as ApiError).status).toBe(status);
    expect((err as ApiError).message).toBe(want);
    expect((err as ApiError).code).toBe(code);
  });

  test('handleError ignores cancellations and reports the rest', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(handleError(new DOMException('stop', 'AbortError'), 'x')).toBeNull();
    expect(warn).not.toHaveBeenCalled();
    expect(handleError(new ApiError(500, 'boom', null), 'loading failed')).toBe('boom');
    expect(warn).toHaveBeenCalledOnce();
  });
});

describe('expired sign-in event', () => {
  const expired = () => reply(401, '{"error":"session expired","code":"session_expired"}');

  async function failing(path: string): Promise<void> {
    fetchMock.mockResolvedValueOnce(expired());
    await apiFetch(path).catch(() => undefined);
  }

  test('raised at most once per 250 ms', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    const seen = vi.fn();
    window.addEventListener(sessionExpiredEvent, seen);
    try {
      await failing('/sessions');
      vi.advanceTimersByTime(100);
      await failing('/stats');
      expect(seen).toHaveBeenCalledTimes(1);
      vi.advanceTimersByTime(150);
      await failing('/stats');
      expect(seen).toHaveBeenCalledTimes(2);
    } finally {
      window.removeEventListener(sessionExpiredEvent, seen);
    }
  });

  test('never raised by the account status route, nor by other codes', async () => {
    const seen = vi.fn();
    window.addEventListener(sessionExpiredEvent, seen);
    try {
      await failing('/account/status');
      fetchMock.mockResolvedValueOnce(reply(401, '{"error":"no","code":"not_authenticated"}'));
      await apiFetch('/account/info').catch(() => undefined);
      expect(seen).not.toHaveBeenCalled();
    } finally {
      window.removeEventListener(sessionExpiredEvent, seen);
    }
  });
});
