import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { importExport } from '../api/settings';
import { AccountState } from './account.svelte';
import { json, sse, pathOf } from '../api/test_replies';

const fetchMock = vi.fn<typeof fetch>();

beforeEach(() => {
  localStorage.clear();
  fetchMock.mockReset();
  vi.stubGlobal('fetch', fetchMock);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => vi.unstubAllGlobals());


describe('browser sign-in', () => {
  test('device code, polling and done sign the account in', async () => {
    fetchMock.mockImplementation(async (input) => {
      const path = new URL(String(input), 'http://page.test').pathname;
      if (path === '/api/v1/account/login') {
        return sse([
          'event: device_code\ndata: {"user_code":"ABCD-EFGH","verification_uri_complete":"https://auth.example/device?code=ABCD-EFGH"}\n\n',
          'event: polling\ndata: {}\n\n',
          'event: done\ndata: {"email":"ada@example.com","user_id":"user_01","org_id":"org_01","gateway_active":true}\n\n',
        ]);
      }
      if (path === '/api/v1/account/status') return json({ logged_in: true, email: 'ada@example.com', user_id: 'user_01', org_id: 'org_01' });
      return json({ org_name: 'Acme' });
    });
    const a = new AccountState();
    const codes: string[] = [];
    let polls = 0;
    const account = await a.login({ onDeviceCode: (c) => codes.push(c.user_code), onPolling: () => polls++ }, new AbortController().signal);
    expect(account.email).toBe('ada@example.com');
    expect(codes).toEqual(['ABCD-EFGH']);
    expect(polls).toBe(1);
    expect(a.signedIn).toBe(true);
    expect(a.identityKey).toBe('user_01\u0000org_01');
    const login = fetchMock.mock.calls.find((c) => pathOf(c) === '/api/v1/account/login')!;
    expect(login[1]?.method).toBe('POST');
    expect((login[1]?.headers as Record<string, string>)['Accept']).toBe('text/event-stream');
  });

  test.each([
    ['an error event', () => sse(['event: device_code\ndata: {"user_code":"X"}\n\n', 'event: error\ndata: {"message":"access denied"}\n\n']), 'access denied'],
    ['a refused request with a message', () => json({ error: 'login already in progress' }, 409), 'login already in progress'],
    ['a refused request with a text body', () => new Response('upstream down', { status: 502 }), 'upstream down'],
    ['a refused request without a body', () => new Response('', { status: 500 }), 'Login request failed: 500'],
    ['a stream without done', () => sse(['event: device_code\ndata: {"user_code":"X"}\n\n', 'event: polling\ndata: {}\n\n']), 'Login stream ended without completion'],
    ['an answer without a body', () => new Response(null, { headers: { 'Content-Type': 'text/event-stream' } }), 'Login response has no body'],
  ])('%s fails with its text', async (_name, answer, message) => {
    fetchMock.mockImplementation(async () => answer());
    const a = new AccountState();
    await expect(a.login({ onDeviceCode: () => undefined }, new AbortController().signal)).rejects.toThrow(message);
    expect(a.signedIn).toBe(false);
  });
});

describe('sign-out', () => {
  test('a refused logout reloads the status and says so', async () => {
    let signedIn = true;
    fetchMock.mockImplementation(async (input) => {
      const path = new URL(String(input), 'http://page.test').pathname;
      if (path === '/api/v1/account/logout') return json({ error: 'failed to clear credentials: read-only file system' }, 500);
      if (path === '/api/v1/account/status') return json({ logged_in: signedIn, email: 'ada@example.com' });
      return json({});
    });
    const a = new AccountState();
    await a.load();
    expect(a.signedIn).toBe(true);
    expect(await a.signOut()).toBe(false);
    expect(a.signedIn).toBe(true);
    expect(a.logoutError).toBe('Logout failed');

    signedIn = false;
    fetchMock.mockImplementation(async (input) =>
      pathOf([input]) === '/api/v1/account/logout' ? json({ success: true }) : json({ logged_in: false }),
    );
    expect(await a.signOut()).toBe(true);
    expect(a.signedIn).toBe(false);
    expect(a.logoutError).toBeNull();
  });
});

describe('chat-export import', () => {
  test('sends the file as "file" with the event-stream header and the stored token, and reads progress to done', async () => {
    localStorage.setItem('tarnwick-auth-token', 'tok-123');
    fetchMock.mockResolvedValue(
      sse([
        'event: progress\ndata: {"imported":1,"updated":0,"skipped":0,"errors":0}\n\n',
        'event: indexing\ndata: {}\n\n',
        'event: done\ndata: {"imported":2,"updated":0,"skipped":1,"errors":0}\n\n',
      ]),
    );
    const progress: number[] = [];
    let indexing = 0;
    const file = new File(['[]'], 'conversations.json', { type: 'application/json' });
    const r = await importExport({ source: 'claude-ai', file, onProgress: (p) => progress.push(p.imported), onIndexing: () => indexing++ });
    expect(r).toEqual({ imported: 2, updated: 0, skipped: 1, errors: 0 });
    expect(progress).toEqual([1]);
    expect(indexing).toBe(1);
    const [url, init] = fetchMock.mock.calls[0]!;
    expect(String(url)).toBe('/api/v1/import/claude-ai');
    const headers = init?.headers as Record<string, string>;
    expect(headers['Accept']).toBe('text/event-stream');
    expect(headers['Authorization']).toBe('Bearer tok-123');
    expect(headers['Content-Type']).toBeUndefined();
    expect((init?.body as FormData).get('file')).toBeInstanceOf(File);
  });

  test.each([
    ['an error event', () => sse(['event: error\ndata: {"error":"bad export"}\n\n']), 'bad export'],
    ['an error event without text', () => sse(['event: error\ndata: {}\n\n']), 'Import failed'],
    ['a refused upload', () => json({ error: 'ChatGPT import requires a .zip file' }, 400), 'ChatGPT import requires a .zip file'],
    ['a stream without done', () => sse(['event: progress\ndata: {"imported":1,"updated":0,"skipped":0,"errors":0}\n\n']), 'Import stream ended without result'],
    ['a refusal without a body', () => new Response('', { status: 413, statusText: 'Payload Too Large' }), 'Payload Too Large'],
  ])('%s fails with its text', async (_name, answer, message) => {
    fetchMock.mockImplementation(async () => answer());
    const file = new File(['x'], 'export.zip');
    await expect(importExport({ source: 'chatgpt', file, onProgress: () => undefined, onIndexing: () => undefined })).rejects.toThrow(message);
  });

  test('a JSON answer is the result itself', async () => {
    fetchMock.mockResolvedValue(json({ imported: 0, updated: 3, skipped: 0, errors: 0 }));
    const file = new File(['[]'], 'conversations.json');
    expect(await importExport({ source: 'claude-ai', file, onProgress: () => undefined, onIndexing: () => undefined })).toEqual({
      imported: 0,
      updated: 3,
      skipped: 0,
      errors: 0,
    });
  });
});
