import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { applyAgentEvent, applyRunRecord, chatTitle, mergeHistory, newMessage, renamedTitle, visibleChats } from './chat';
import { choiceKeys } from './choices';
import { AgentStore, waitForHistoryText } from './store.svelte';
import { json, sse, pathOf } from '../api/test_replies';

const fetchMock = vi.fn<typeof fetch>();
const bodyOf = (call: Parameters<typeof fetch>) => (call[1]?.body ? (JSON.parse(String(call[1].body)) as Record<string, unknown>) : null);

beforeEach(() => {
  localStorage.clear();
  fetchMock.mockReset();
  vi.stubGlobal('fetch', fetchMock);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => vi.unstubAllGlobals());

describe('titles', () => {
  const sixty = 'abcdefghij'.repeat(6);
  test.each([
    { name: 'white space collapsed and trimmed', input: '  Why did\n\tthe   build fail? ', want: 'Why did the build fail?' },
    { name: 'exactly 60 characters stay whole', input: sixty, want: sixty },
    { name: 'longer ones are cut to 60 with an ellipsis', input: `${sixty}XYZ`, want: `${sixty}…` },
    { name: 'collapsing happens before counting', input: `${'abcdefghij   '.repeat(5)}abcde`, want: `${'abcdefghij '.repeat(5)}abcde` },
    { name: 'a character outside the basic plane counts once', input: `${'😀'.repeat(61)}`, want: `${'😀'.repeat(60)}…` },
  ])('$name', ({ input, want }) => {
    expect(chatTitle(input)).toBe(want);
  });

  test.each([
    { before: 'Old title', input: '   ', want: null },
    { before: 'Old title', input: ' Old   title ', want: null },
    { before: 'Old title', input: 'New\n title', want: 'New title' },
  ])('renaming "$before" with "$input"', ({ before, input, want }) => {
    expect(renamedTitle(before, input)).toBe(want);
  });

  test('the list hides context analyses and sorts by activity, ties by id descending', () => {
    const chats = visibleChats([
      { session_id: 'a', title: 'one', last_activity_at: '2026-12-01T10:00:00Z' },
      { session_id: 'b', title: '[context-analysis] CLAUDE.md', last_activity_at: '2026-12-02T10:00:00Z' },
      { session_id: 'c', title: 'three', last_activity_at: '2026-12-01T10:00:00Z' },
      { session_id: 'd', title: 'four', last_activity_at: '2026-12-03T10:00:00Z' },
    ]);
    expect(chats.map((c) => c.session_id)).toEqual(['d', 'c', 'a']);
  });
});

describe('the answer a turn fills', () => {
  test('events in order: deltas, tools, finish', () => {
    const m = newMessage('assistant');
    const events: [string, Record<string, unknown>][] = [
      ['turn.start', { message_id: 'turn-9' }],
      ['tool.call.start', { call_id: 'c1', tool_name: 'search_sessions' }],
      ['tool.call.end', { call_id: 'c1', tool_name: 'search_sessions', ok: false }],
      ['text.delta', { text: 'Hel' }],
      ['text.delta', { text: 'lo' }],
      ['finish', { message_id: 'm-2', suggested_actions: ['Go on', '', 'Go on', 'a', 'b', 'c', 'd', 'e', 'f'], generated_ui_status: 'absent' }],
    ];
    const effects = events.map(([event, data]) => applyAgentEvent(m, { event, data }, true));
    expect(effects[0]).toEqual({ turnId: 'turn-9' });
    expect(m.text).toBe('Hello');
    expect(m.id).toBe('m-2');
    expect(m.suggestedActions).toEqual(['Go on', 'a', 'b', 'c', 'd', 'e']);
    expect(m.trace.map((t) => t.label)).toEqual(['Turn started', 'Running search sessions', 'search sessions failed', 'Finished']);
    expect(effects[5]).toEqual({ finished: true });
  });

  test('a local tool request is forwarded only in legacy mode', () => {
    const ev = { event: 'local_tool.request', data: { target: 'local', call_id: 'c7', tool_name: 'list_sessions', args: { limit: 3 } } };
    expect(applyAgentEvent(newMessage('assistant'), ev, false)).toEqual({});
    expect(applyAgentEvent(newMessage('assistant'), ev, true)).toEqual({ toolRequest: { callId: 'c7', toolName: 'list_sessions', args: { limit: 3 } } });
  });

  test.each([
    { reason: 'app_restart', title: 'Response stopped when Tarnwick closed', detail: 'Your chat is safe. Tarnwick can’t resume an in-flight response after a full app restart yet.' },
    { reason: 'database_maintenance', title: 'Response stopped during a local refresh', detail: 'Your chat is safe. You can start the prompt again.' },
    { reason: 'unknown', title: 'Response stopped before it finished', detail: 'Your chat is safe. You can start the prompt again.' },
  ])('an interrupted run ($reason) offers its prompt again', ({ reason, title, detail }) => {
    const m = newMessage('assistant');
    applyRunRecord(m, { id: 'r', status: 'interrupted', interruption_reason: reason, params: { user_message: 'recap please' } });
    expect(m.interrupted).toEqual({ title, detail, prompt: 'recap please' });
  });

  test('a failed run shows its error and code; an unsaved answer has no id', () => {
    const m = newMessage('assistant');
    applyRunRecord(m, { id: 'r', status: 'failed', error: null, result: { assistantText: 'part', messageId: 'x', historyPersisted: false, errorCode: 'session_expired' } });
    expect([m.error, m.errorCode, m.id, m.text]).toEqual(['Run did not complete', 'session_expired', null, 'part']);
  });

  test('history keeps local messages that are streaming, of a run or unsaved, in time order', () => {
    const h1 = { ...newMessage('user', 'q1', 10), id: 'u1' };
    const h2 = { ...newMessage('assistant', 'a1', 20), id: 'a1' };
    const savedLocal = { ...newMessage('assistant', 'a1', 20), id: 'a1' };
    const unsaved = newMessage('user', 'q2', 30);
    const streaming = { ...newMessage('assistant', '', 31), streaming: true };
    const early = { ...newMessage('assistant', 'r', 15), id: 'rid', runId: 'run-1' };
    const merged = mergeHistory([h1, h2], [savedLocal, unsaved, streaming, early]);
    expect(merged.map((m) => m.text || '(streaming)')).toEqual(['q1', 'r', 'a1', 'q2', '(streaming)']);
  });
});

describe('the store', () => {
  const alice = 'user_a\u0000org_1';
  const bob = 'user_b\u0000org_1';

  test('an identity change drops the chats, conversations and choices of the old account', async () => {
    fetchMock.mockResolvedValue(json({ sessions: [{ session_id: 's1', title: 'Mine', last_activity_at: '2026-12-01T00:00:00Z' }] }));
    const store = new AgentStore();
    store.setIdentity(alice);
    await store.loadChats();
    store.choices.lastRepo = 'repo-a';
    store.choices.lastProject = 'proj-a';
    store.choices.setScope('s1', 'proj-a');
    store.conversation('s1').draft = 'half a thought';
    // Bob's choices are there from an earlier sign-in and stay.
    localStorage.setItem(choiceKeys.repos, JSON.stringify({ ...JSON.parse(localStorage.getItem(choiceKeys.repos)!), [bob]: 'repo-b' }));

    expect(store.setIdentity(alice)).toBe(false);
    expect(store.setIdentity(bob)).toBe(true);
    expect(store.chats).toEqual([]);
    expect(store.selected).toBeNull();
    expect(store.conversation('s1').draft).toBe('');
    expect(JSON.parse(localStorage.getItem(choiceKeys.repos)!)).toEqual({ [bob]: 'repo-b' });
    expect(JSON.parse(localStorage.getItem(choiceKeys.projects)!)).toEqual({});
    expect(JSON.parse(localStorage.getItem(choiceKeys.scopes)!)).toEqual({});
    expect(store.choices.lastRepo).toBe('repo-b');
  });

  test('an answer for the previous account is dropped', async () => {
    let release: (r: Response) => void = () => undefined;
    fetchMock.mockReturnValueOnce(new Promise<Response>((r) => (release = r)));
    const store = new AgentStore();
    store.setIdentity(alice);
    const loading = store.loadChats();
    store.setIdentity(bob);
    release(json([{ session_id: 's1', title: 'Alice only' }]));
    await loading;
    expect(store.chats).toEqual([]);
  });

  test('signed out, no chats are asked for, though the server may still answer for the old account', async () => {
    fetchMock.mockResolvedValue(json({ sessions: [{ session_id: 's1', title: 'Mine', last_activity_at: '2026-12-01T00:00:00Z' }] }));
    const store = new AgentStore();
    store.setIdentity(alice);
    await store.loadChats();
    expect(store.chats.map((c) => c.session_id)).toEqual(['s1']);
    expect(store.setIdentity(null)).toBe(true);
    await store.loadChats();
    expect(store.chats).toEqual([]);
    expect(store.chatsLoaded).toBe(true);
    expect(store.chatsError).toBeNull();
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  test('a chat created for the previous account is not listed for the next one', async () => {
    let release: (r: Response) => void = () => undefined;
    fetchMock.mockReturnValueOnce(new Promise<Response>((r) => (release = r)));
    const store = new AgentStore();
    store.setIdentity(alice);
    const sending = store.send('hello', { project: '', repoId: null, model: '' });
    expect(pathOf(fetchMock.mock.calls[0]!)).toBe('/api/v1/agent/sessions');
    store.setIdentity(bob);
    release(json({ session_id: 'alice-chat', title: 'hello' }));
    expect(await sending).toBe(false);
    expect(store.chats).toEqual([]);
    expect(store.selected).toBeNull();
  });

  test('a message sent while the history loads is refused with the waiting text', async () => {
    fetchMock.mockReturnValueOnce(new Promise<Response>(() => undefined)); // the history never answers
    const store = new AgentStore();
    store.setIdentity(alice);
    store.select('s1');
    expect(store.current.history).toBe('loading');
    expect(await store.send('hello', { project: '', repoId: null, model: '' })).toBe(false);
    expect(store.current.error).toBe(waitForHistoryText);
    expect(store.current.messages).toEqual([]);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(pathOf(fetchMock.mock.calls[0]!)).toBe('/api/v1/agent/sessions/s1/messages');
  });

  test('a legacy turn: a new chat, tool requests forwarded with the scope, tasks in order, the turn appended', async () => {
    const stream = [
      'event: turn.start\ndata: {"message_id":"t1"}\n\n',
      'event: local_tool.request\ndata: {"target":"local","call_id":"c1","tool_name":"list_sessions","args":{"_project_scope":"other","limit":2}}\n\n',
      'event: text.delta\ndata: {"text":"Two sessions."}\n\n',
      'event: finish\ndata: {"message_id":"m1","suggested_actions":["More"]}\n\n',
    ].join('');
    fetchMock.mockImplementation(async (url, init) => {
      const path = pathOf([url, init]);
      if (path === '/api/v1/agent/sessions' && init?.method === 'POST') return json({ session_id: 'new-1', title: 'x' });
      if (path === '/api/v1/agent/sessions') return json([]);
      if (path === '/api/v1/tasks/agent-session') return json({ task: { id: 42 } });
      if (path === '/api/v1/agent/prompt/stream') return sse(stream);
      if (path === '/api/v1/local-tools/c1/execute') return json({ content: '["a","b"]' });
      if (path === '/api/v1/agent/sessions/new-1/local-tool/c1/result') return new Response(null, { status: 204 });
      if (path === '/api/v1/agent-sessions/append') return json({ ok: true });
      return json({ error: `unexpected ${path}` }, 500);
    });
    const store = new AgentStore();
    store.runMode = false;
    store.setIdentity(alice);
    const created: string[] = [];
    store.onCreated = (id) => created.push(id);
    expect(await store.send('  How many   sessions? ', { project: 'tarnwick', repoId: null, model: 'm-x' })).toBe(true);
    await vi.waitFor(() => expect(fetchMock.mock.calls.some((c) => pathOf(c) === '/api/v1/agent-sessions/append')).toBe(true));

    expect(created).toEqual(['new-1']);
    const calls = fetchMock.mock.calls;
    const of = (p: string) => calls.filter((c) => pathOf(c) === p).map(bodyOf);
    expect(of('/api/v1/agent/sessions').filter((b) => b)).toEqual([{ title: 'How many sessions?', repo_id: null }]);
    expect(of('/api/v1/agent/prompt/stream')).toEqual([
      { session_id: 'new-1', user_message: 'How many   sessions?', agent_context: '{}', project: 'tarnwick', model: 'm-x', is_analysis: false },
    ]);
    expect(of('/api/v1/local-tools/c1/execute')).toEqual([{ tool_name: 'list_sessions', args: { _project_scope: 'tarnwick', limit: 2 } }]);
    expect(of('/api/v1/agent/sessions/new-1/local-tool/c1/result')).toEqual([{ content: '["a","b"]', error: null }]);
    const tasks = of('/api/v1/tasks/agent-session');
    expect(tasks.map((t) => [t?.['status'], t?.['id']])).toEqual([
      ['running', undefined],
      ['succeeded', 42],
    ]);
    expect(tasks[1]).toMatchObject({ session_id: 'new-1', assistant_message_id: 'm1', message_count: 2, error: '' });
    expect(of('/api/v1/agent-sessions/append')[0]).toMatchObject({
      sessionId: 'new-1',
      userText: 'How many   sessions?',
      assistantText: 'Two sessions.',
      assistantMessageId: 'm1',
      suggestedActions: ['More'],
    });
    expect(store.current.messages.map((m) => [m.role, m.text])).toEqual([
      ['user', 'How many   sessions?'],
      ['assistant', 'Two sessions.'],
    ]);
  });
});
