import { beforeEach, describe, expect, test, vi } from 'vitest';
import type { ContextFile } from '../api/context';
import type { Task } from '../api/tasks';

// The store talks to the server only through these calls.
const api = vi.hoisted(() => ({
  listContextFiles: vi.fn(),
  getContextFileContent: vi.fn(),
  listTasks: vi.fn(),
  getTask: vi.fn(),
}));
vi.mock('../api/context', () => ({ listContextFiles: api.listContextFiles, getContextFileContent: api.getContextFileContent }));
vi.mock('../api/tasks', () => ({ listTasks: api.listTasks, getTask: api.getTask, recordContextAnalysis: vi.fn() }));

const { ContextStore } = await import('./store.svelte');

function deferred<T>(): { promise: Promise<T>; resolve: (v: T) => void } {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const path = '/home/u/proj/CLAUDE.md';
const listed: ContextFile = { name: 'CLAUDE.md', path, size: 18, mod_time: 1797426604, agent: 'claude', type: 'context', project: 'proj', scope: 'project' };
const original = '# Rules\nBe short.\n';
const proposed = '# Rules\nBe brief.\n';
// SHA-256 of the original, worked out with sha256sum.
const originalSha = '2a3f423fe0ea1c1d75638bd39c1c49c8f0a807068453122d56314bf3874414e8';
const stored: Task = {
  id: 9,
  kind: 'context_analysis',
  status: 'succeeded',
  title: 'Context analysis: CLAUDE.md',
  project: 'proj',
  params_json: { file_path: path, original_sha256: originalSha },
  result_json: { proposed_content: proposed },
  created_at: '2026-12-16T10:00:00Z',
};

describe('a file opened by address before the list has come', () => {
  beforeEach(() => {
    vi.resetAllMocks();
    // The server filters by project, as the store asks.
    api.listTasks.mockImplementation(({ project }: { project?: string }) => Promise.resolve(project === 'proj' ? [stored] : []));
    api.getTask.mockResolvedValue({ task: stored });
  });

  test.each([
    ['the text comes before the list', ['content', 'list']],
    ['the list comes before the text', ['list', 'content']],
  ])('shows the stored proposal of its project when %s', async (_name, order) => {
    const list = deferred<ContextFile[]>();
    const content = deferred<string>();
    api.listContextFiles.mockReturnValue(list.promise);
    api.getContextFileContent.mockReturnValue(content.promise);
    const store = new ContextStore();
    const loading = store.load('');
    store.openPath(path);
    expect(store.selected).toMatchObject({ type: 'custom', scope: 'absolute', project: '' });
    for (const step of order) {
      if (step === 'list') {
        list.resolve([listed]);
        await loading;
      } else {
        content.resolve(original);
      }
      await vi.waitFor(() => expect(api.getContextFileContent).toHaveBeenCalled());
    }
    await vi.waitFor(() => expect(store.analysis.proposal).toBe(proposed));
    expect(store.selected).toBe(listed);
    expect(store.analysis.path).toBe(path);
    expect(store.analysis.diff).toBe('--- original\n+++ proposed\n # Rules\n-Be short.\n+Be brief.\n');
    expect(api.listTasks).toHaveBeenCalledWith(expect.objectContaining({ kind: 'context_analysis', status: 'succeeded', project: 'proj' }));
  });
});
