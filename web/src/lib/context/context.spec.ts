import { describe, expect, test, vi } from 'vitest';
import type { ContextFile } from '../api/context';
import type { ContextAnalysisRecord, Task } from '../api/tasks';
import { slugFromName } from '../insights/slug';
import { ContextAnalysis, type AnalysisDeps } from './analysis.svelte';
import { diffCounts, unifiedDiff } from './diff';
import { canSuggestRewrite, filterFiles, isPermissionSource, modTime, prettyJson } from './files';
import { AnalysisRecorder, restorableTask, rewritePrompt, tooLargeMessage } from './rewrite';
import { buildTree, type TreeNode } from './tree';

const lines = (...l: string[]) => `${l.join('\n')}\n`;
const head = ['--- original', '+++ proposed'];

describe('unified diff', () => {
  // Each expected diff was worked out by hand.
  test.each([
    { name: 'equal texts', a: 'a\nb\n', b: 'a\nb\n', want: '' },
    { name: 'a line added after a common prefix', a: 'a\nb\n', b: 'a\nb\nc\n', want: lines(...head, ' a', ' b', '+c') },
    { name: 'a line added before a common suffix', a: 'b\nc', b: 'a\nb\nc', want: lines(...head, '+a', ' b', ' c') },
    { name: 'a line removed between prefix and suffix', a: 'h\nx\nt\n', b: 'h\nt\n', want: lines(...head, ' h', '-x', ' t') },
    { name: 'a changed line: the removal first', a: 'h\nold\nt', b: 'h\nnew\nt', want: lines(...head, ' h', '-old', '+new', ' t') },
    { name: 'a tie between removing and adding removes first', a: 'a\nb', b: 'b\na', want: lines(...head, '-a', ' b', '+a') },
    {
      name: 'LCS keeps the common lines of the middle',
      a: 'p\n1\n2\n3\ns',
      b: 'p\n2\nX\n3\ns',
      want: lines(...head, ' p', '-1', ' 2', '+X', ' 3', ' s'),
    },
    { name: 'from nothing', a: '', b: 'one\n', want: lines(...head, '+one') },
  ])('$name', ({ a, b, want }) => {
    expect(unifiedDiff(a, b)).toBe(want);
  });

  // One line shifted: the old text starts with "x", the new one ends with
  // "y", so nothing is common at either end and the whole text is the middle.
  function shifted(n: number): { a: string; b: string; body: string[] } {
    const body = Array.from({ length: n }, (_, i) => `line ${i}`);
    return { a: ['x', ...body].join('\n'), b: [...body, 'y'].join('\n'), body };
  }

  test('at 4,000,000 cells the middle is still compared by LCS', () => {
    // 1,999 lines on each side: (1,999 + 1) × (1,999 + 1) = 4,000,000.
    const { a, b, body } = shifted(1998);
    const got = unifiedDiff(a, b).split('\n');
    expect(got.slice(0, 4)).toEqual([...head, '-x', ' line 0']);
    expect(got.slice(-3)).toEqual([' line 1997', '+y', '']);
    expect(got.length).toBe(2 + 1 + body.length + 1 + 1);
  });

  test('above 4,000,000 cells the lines are paired one by one', () => {
    // 2,001 lines on each side: 2,002 × 2,002 cells.
    const { a, b } = shifted(2000);
    const got = unifiedDiff(a, b).split('\n');
    expect(got.slice(0, 6)).toEqual([...head, '-x', '+line 0', '-line 0', '+line 1']);
    expect(got.slice(-3)).toEqual(['-line 1999', '+y', '']);
    expect(got.length).toBe(2 + 2 * 2001 + 1);
    expect(diffCounts(unifiedDiff(a, b))).toEqual({ added: 2001, removed: 2001 });
  });
});

test('the slug of a skill name', () => {
  expect(slugFromName('Weekly Review!')).toBe('weekly_review');
  expect(slugFromName('  --Déjà vu: 2 Tests__  ')).toBe('d_j_vu_2_tests');
  expect(slugFromName('x'.repeat(70))).toHaveLength(64);
});

function file(path: string, extra: Partial<ContextFile> = {}): ContextFile {
  const name = path.slice(path.lastIndexOf('/') + 1);
  return { name, path, size: 1, mod_time: 1797426604, agent: 'claude', type: 'context', project: 'proj', scope: 'project', ...extra };
}

function shape(nodes: TreeNode<ContextFile>[]): unknown[] {
  return nodes.map((n) => (n.file ? n.name : { [n.name]: shape(n.children) }));
}

test('the file tree flattens chains of single folders', () => {
  const tree = buildTree([
    file('/home/u/proj/CLAUDE.md'),
    file('/home/u/proj/.claude/settings.json'),
    file('/home/u/proj/.claude/agents/reviewer.md'),
    file('/home/u/.claude/plans/plan.md'),
  ]);
  expect(shape(tree)).toEqual([
    {
      '/home/u': [
        { '.claude/plans': ['plan.md'] },
        { proj: [{ '.claude': [{ agents: ['reviewer.md'] }, 'settings.json'] }, 'CLAUDE.md'] },
      ],
    },
  ]);
  expect(tree[0]!.path).toBe('/home/u');
  expect(tree[0]!.children[0]!.path).toBe('/home/u/.claude/plans');
});

test.each([
  [['/home/u/.claude/CLAUDE.md', '/home/u/.claude/agents/a.md'], '/home/u', '~/.claude'],
  [['/home/u/.claude/CLAUDE.md', '/home/u/proj/CLAUDE.md'], '/home/u/', '~'],
  [['/home/u/.claude/CLAUDE.md'], null, '/home/u/.claude'],
  [['/srv/team/CLAUDE.md', '/srv/team/x/AGENTS.md'], '/home/u', '/srv/team'],
  [['/home/ux/.claude/CLAUDE.md', '/home/ux/.claude/b.md'], '/home/u', '/home/ux/.claude'],
])('the root folder of %j under home %s is named %s', (paths, home, want) => {
  const tree = buildTree(paths.map((p) => file(p)), home);
  expect(tree.map((n) => n.name)).toEqual([want]);
});

test('filters by agent, type and name; files without agent are the empty agent', () => {
  const files = [file('/p/CLAUDE.md'), file('/p/ARCHITECTURE.md', { agent: '', type: 'architecture' }), file('/p/.claude/settings.json', { type: 'config' })];
  const names = (f: Parameters<typeof filterFiles>[1]) => filterFiles(files, f).map((x) => x.name);
  expect(names({ agents: [''], types: [], text: '' })).toEqual(['ARCHITECTURE.md']);
  expect(names({ agents: ['claude'], types: ['config'], text: '' })).toEqual(['settings.json']);
  expect(names({ agents: [], types: [], text: '.CLAUDE/' })).toEqual(['settings.json']);
});

test('rewrite eligibility and JSON display', () => {
  expect(canSuggestRewrite({ name: 'CLAUDE.md', type: 'context' })).toBe(true);
  expect(canSuggestRewrite({ name: 'rules.mdc', type: 'rules' })).toBe(true);
  expect(canSuggestRewrite({ name: 'notes.md', type: 'custom' })).toBe(false);
  expect(canSuggestRewrite({ name: 'settings.json', type: 'config' })).toBe(false);
  expect(canSuggestRewrite({ name: 'llms.txt', type: 'standard' })).toBe(false);
  expect(prettyJson('{"a":[1,{"b":2}]}')).toBe('{\n  "a": [\n    1,\n    {\n      "b": 2\n    }\n  ]\n}');
  expect(prettyJson('{not json')).toBe('{not json');
  // The list names a settings file by its project-relative path.
  expect(isPermissionSource({ path: '/p/.claude/settings.json' })).toBe(true);
  expect(isPermissionSource({ path: '/p/.claude/settings.local.json' })).toBe(true);
  expect(isPermissionSource({ path: '/p/.mcp.json' })).toBe(true);
  expect(isPermissionSource({ path: '/p/.gemini/settings.json' })).toBe(false);
  expect(isPermissionSource({ path: '/p/CLAUDE.md' })).toBe(false);
  expect(modTime(1797426604)?.toISOString()).toBe('2026-12-16T13:10:04.000Z') // date -u -d @1797426604;
  expect(modTime(0)).toBeNull();
});

test('the rewrite prompt wraps the document in its markers', () => {
  const p = rewritePrompt('# Title\nbody');
  expect(p.endsWith('\n\n--- DOCUMENT START ---\n# Title\nbody\n--- DOCUMENT END ---')).toBe(true);
  expect(tooLargeMessage('x'.repeat(100))).toBeNull();
  expect(tooLargeMessage('x'.repeat(60_001), 'en-US')).toBe(
    'This document is too large to analyze (60,001 characters; the limit is about 60,000).',
  );
});

function deferred<T>(): { promise: Promise<T>; resolve: (v: T) => void } {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const task = (id: number, extra: Partial<Task> = {}): Task => ({ id, kind: 'context_analysis', status: 'succeeded', title: '', created_at: '', ...extra });

test('task records are sent one after another and reuse the first task id', async () => {
  const sent: ContextAnalysisRecord[] = [];
  const first = deferred<Task>();
  const send = vi.fn((body: ContextAnalysisRecord) => {
    sent.push(body);
    return sent.length === 1 ? first.promise : Promise.resolve(task(41));
  });
  const rec = new AnalysisRecorder(send);
  const fields = { title: 't', project: '', agent: '', file_path: '/p/a.md', file_name: 'a.md', file_type: 'context', ref_id: '', content_length: 1, proposed_length: 0, original_sha256: '', proposed_sha256: '', unified_diff: '', proposed_content: '', error: '' };
  void rec.record({ ...fields, status: 'running' });
  const done = rec.record({ ...fields, status: 'succeeded' });
  await Promise.resolve();
  await Promise.resolve();
  expect(sent.map((s) => s.status)).toEqual(['running']); // the end waits for the first answer
  first.resolve(task(7));
  await done;
  expect(sent.map((s) => [s.status, s.id])).toEqual([
    ['running', undefined],
    ['succeeded', 7],
  ]);
});

function fakeDeps(events: { event: string; data: Record<string, unknown> }[], sent: ContextAnalysisRecord[]): AnalysisDeps & { chats: string[] } {
  const chats: string[] = [];
  return {
    chats,
    createChat: (title) => {
      chats.push(title);
      return Promise.resolve('chat-1');
    },
    stream: (_id, _prompt, _project, onEvent) => {
      for (const e of events) onEvent(e);
      return Promise.resolve();
    },
    record: (body) => {
      sent.push(body);
      return Promise.resolve(task(3));
    },
  };
}

describe('a rewrite', () => {
  const doc = file('/p/CLAUDE.md');

  test('collects the text deltas as the proposal and records running then succeeded', async () => {
    const sent: ContextAnalysisRecord[] = [];
    const deps = fakeDeps(
      [
        { event: 'turn.start', data: { message_id: 'm' } },
        { event: 'text.delta', data: { text: '# Rules\n' } },
        { event: 'text.delta', data: { text: 'Be brief.\n' } },
        { event: 'finish', data: {} },
      ],
      sent,
    );
    const a = new ContextAnalysis(deps);
    await a.run(doc, '# Rules\nBe short.\n');
    expect(deps.chats).toEqual(['[context-analysis] CLAUDE.md']);
    expect(a.proposal).toBe('# Rules\nBe brief.\n');
    expect(a.diff).toBe(lines(...head, ' # Rules', '-Be short.', '+Be brief.'));
    expect(sent.map((s) => [s.status, s.id])).toEqual([
      ['running', undefined],
      ['succeeded', 3],
    ]);
    const end = sent[1]!;
    expect(end).toMatchObject({ title: 'Context analysis: CLAUDE.md', ref_id: 'chat-1', content_length: 18, proposed_length: 18, proposed_content: '# Rules\nBe brief.\n' });
    // SHA-256 of "# Rules\nBe short.\n", worked out with sha256sum.
    expect(sent[0]!.original_sha256).toBe('2a3f423fe0ea1c1d75638bd39c1c49c8f0a807068453122d56314bf3874414e8');
    expect(end.original_sha256).toBe(sent[0]!.original_sha256);
    expect(end.unified_diff).toBe(a.diff);
  });

  test('an error event fails the rewrite and keeps no proposed content', async () => {
    const sent: ContextAnalysisRecord[] = [];
    const a = new ContextAnalysis(fakeDeps([{ event: 'text.delta', data: { text: 'half' } }, { event: 'error', data: { message: 'quota exhausted' } }], sent));
    await a.run(doc, 'text');
    expect(a.error).toBe('quota exhausted');
    expect(sent.map((s) => s.status)).toEqual(['running', 'failed']);
    expect(sent[1]).toMatchObject({ error: 'quota exhausted', proposed_content: '', proposed_length: 4 });
  });

  test('starting another rewrite records the running one as canceled first', async () => {
    const sent: ContextAnalysisRecord[] = [];
    let chats = 0;
    let streaming = false;
    let ids = 10;
    const deps: AnalysisDeps = {
      createChat: () => Promise.resolve(`chat-${++chats}`),
      stream: (_id, _prompt, _project, onEvent, signal) => {
        if (chats === 1) {
          // The first answer never ends on its own.
          onEvent({ event: 'text.delta', data: { text: 'partial' } });
          streaming = true;
          return new Promise((_resolve, reject) => signal.addEventListener('abort', () => reject(new DOMException('stopped', 'AbortError'))));
        }
        onEvent({ event: 'text.delta', data: { text: 'two, tighter\n' } });
        return Promise.resolve();
      },
      record: (body) => {
        sent.push(body);
        return Promise.resolve(task(body.id ?? ++ids));
      },
    };
    const a = new ContextAnalysis(deps);
    const first = a.run(file('/p/CLAUDE.md'), 'one\n');
    await vi.waitFor(() => expect(streaming).toBe(true));
    await a.run(file('/p/AGENTS.md'), 'two\n');
    await first;
    expect(sent.map((s) => [s.file_name, s.status, s.id])).toEqual([
      ['CLAUDE.md', 'running', undefined],
      ['CLAUDE.md', 'canceled', 11],
      ['AGENTS.md', 'running', undefined],
      ['AGENTS.md', 'succeeded', 12],
    ]);
    expect(sent[1]).toMatchObject({ ref_id: 'chat-1', proposed_content: '', error: '' });
    expect(a.path).toBe('/p/AGENTS.md');
    expect(a.proposal).toBe('two, tighter\n');
    expect(a.error).toBeNull();
  });

  test('a document over the limit is refused without any request', async () => {
    const sent: ContextAnalysisRecord[] = [];
    const deps = fakeDeps([], sent);
    const a = new ContextAnalysis(deps);
    await a.run(doc, 'x'.repeat(60_001));
    expect(a.error).toMatch(/^This document is too large to analyze \(60.001 characters; the limit is about 60.000\)\.$/);
    expect(deps.chats).toEqual([]);
    expect(sent).toEqual([]);
  });
});

test('the proposal restored is the newest matching one', () => {
  const t = (id: number, created_at: string, file_path: string, original_sha256: string, extra: Partial<Task> = {}) =>
    task(id, { created_at, project: 'proj', params_json: { file_path, original_sha256 }, ...extra });
  const tasks = [
    t(1, '2026-01-01T00:00:00Z', '/p/CLAUDE.md', 'aaa'),
    t(2, '2026-01-03T00:00:00Z', '/p/CLAUDE.md', 'bbb'), // another content
    t(3, '2026-01-02T00:00:00Z', '/p/CLAUDE.md', ''),
    t(4, '2026-01-04T00:00:00Z', '/p/CLAUDE.md', 'aaa', { status: 'failed' }),
    t(5, '2026-01-05T00:00:00Z', '/p/AGENTS.md', 'aaa'),
    t(6, '2026-01-06T00:00:00Z', '/p/CLAUDE.md', 'aaa', { project: 'other' }),
  ];
  expect(restorableTask(tasks, '/p/CLAUDE.md', 'proj', 'aaa')?.id).toBe(3);
  expect(restorableTask(tasks, '/p/CLAUDE.md', 'proj', 'bbb')?.id).toBe(2);
  expect(restorableTask(tasks, '/p/none.md', 'proj', 'aaa')).toBeNull();
});
