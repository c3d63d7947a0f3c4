// The Runs page's list, kept while the application runs; its filters and
// the selected task survive leaving the page.

import { handleError, isAbortError } from '../api/client';
import { listTasks, type Task } from '../api/tasks';

export class TasksStore {
  tasks = $state.raw<Task[]>([]);
  kind = $state('');
  status = $state('');
  project = $state('');
  loaded = $state(false);
  error = $state<string | null>(null);
  selectedId = $state<number | null>(null);
  #abort: AbortController | null = null;

  async load({ silent = false }: { silent?: boolean } = {}): Promise<void> {
    this.#abort?.abort();
    const abort = new AbortController();
    this.#abort = abort;
    try {
      const tasks = await listTasks({ kind: this.kind || undefined, status: this.status || undefined, project: this.project || undefined, signal: abort.signal });
      if (abort.signal.aborted) return;
      this.tasks = tasks;
      this.loaded = true;
      this.error = null;
    } catch (err) {
      if (isAbortError(err)) return;
      // A failed background reload keeps the list.
      const msg = handleError(err, 'Failed to load runs');
      if (!silent) this.error = msg;
    }
  }
}

export const tasksStore = new TasksStore();
