// The context page's data, kept while the application runs: the file list
// of the current project filter, the filters, the open file and its text,
// and the rewrite proposal.

import { handleError, isAbortError } from '../api/client';
import { getContextFileContent, listContextFiles, type ContextFile } from '../api/context';
import { getTask, listTasks } from '../api/tasks';
import { ContextAnalysis } from './analysis.svelte';
import { restorableTask, sha256Hex } from './rewrite';

export class ContextStore {
  files = $state.raw<ContextFile[]>([]);
  project = $state('');
  loading = $state(false);
  loaded = $state(false);
  error = $state<string | null>(null);
  agents = $state<string[]>([]);
  types = $state<string[]>([]);
  text = $state('');
  selected = $state.raw<ContextFile | null>(null);
  content = $state<string | null>(null);
  contentLoading = $state(false);
  contentError = $state<string | null>(null);
  readonly analysis = new ContextAnalysis();
  #listAbort: AbortController | null = null;
  #contentAbort: AbortController | null = null;

  async load(project: string): Promise<void> {
    this.#listAbort?.abort();
    const abort = new AbortController();
    this.#listAbort = abort;
    this.project = project;
    this.loading = true;
    try {
      const files = await listContextFiles({ project: project || undefined, signal: abort.signal });
      if (abort.signal.aborted) return;
      this.files = files;
      this.loaded = true;
      this.error = null;
      // A file opened by address before the list came is known now.
      const open = this.selected;
      const listed = open && open.type === 'custom' && open.scope === 'absolute' ? files.find((f) => f.path === open.path) : undefined;
      if (listed) {
        this.selected = listed;
        // Its proposal is looked up by its project, which only the list knows.
        const content = this.content;
        const signal = this.#contentAbort?.signal;
        if (content !== null && signal && !signal.aborted) void this.restoreProposal(listed, content, signal);
      }
    } catch (err) {
      if (isAbortError(err)) return;
      // A failed reload keeps the list that was there.
      this.error = handleError(err, 'Failed to load context files') ?? null;
    } finally {
      if (this.#listAbort === abort) this.loading = false;
    }
  }

  clearFilters(): void {
    this.agents = [];
    this.types = [];
    this.text = '';
  }

  /** Opens the file at `path`: a listed one, or a custom file of absolute scope. */
  openPath(path: string): void {
    const listed = this.files.find((f) => f.path === path);
    const name = path.slice(path.lastIndexOf('/') + 1) || path;
    this.select(listed ?? { name, path, size: 0, mod_time: 0, agent: '', type: 'custom', project: '', scope: 'absolute' });
  }

  select(file: ContextFile): void {
    if (this.selected?.path === file.path && this.content !== null) return;
    void this.analysis.reset();
    this.selected = file;
    void this.loadContent(file);
  }

  async loadContent(file: ContextFile): Promise<void> {
    this.#contentAbort?.abort();
    const abort = new AbortController();
    this.#contentAbort = abort;
    this.content = null;
    this.contentError = null;
    this.contentLoading = true;
    try {
      const text = await getContextFileContent({ path: file.path, signal: abort.signal });
      if (abort.signal.aborted) return;
      this.content = text;
      // The list may have come meanwhile and named the file's project.
      void this.restoreProposal(this.selected?.path === file.path ? this.selected : file, text, abort.signal);
    } catch (err) {
      if (isAbortError(err)) return;
      handleError(err, 'Failed to load file content.');
      this.contentError = 'Failed to load file content.';
    } finally {
      if (this.#contentAbort === abort) this.contentLoading = false;
    }
  }

  /** Shows the stored proposal of an earlier rewrite of this content, when there is one. */
  async restoreProposal(file: ContextFile, text: string, signal: AbortSignal): Promise<void> {
    try {
      const sha = await sha256Hex(text);
      const tasks = await listTasks({ kind: 'context_analysis', status: 'succeeded', project: file.project || undefined, signal });
      const hit = restorableTask(tasks, file.path, file.project ?? '', sha);
      if (!hit || signal.aborted) return;
      const { task } = await getTask(hit.id, { signal });
      const proposed = task.result_json?.['proposed_content'];
      if (typeof proposed !== 'string' || !proposed || signal.aborted || this.analysis.running) return;
      if (this.selected?.path === file.path) this.analysis.show(file.path, text, proposed);
    } catch (err) {
      // Without the task history there is just nothing to restore.
      if (!isAbortError(err)) console.warn('restoring the last proposal failed', err);
    }
  }
}

export const contextStore = new ContextStore();
