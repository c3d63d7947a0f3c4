// Suggest Rewrite: the prompt sent to the agent for a context document, the
// size limit, the hashes, and the task that records each rewrite (its calls
// reach the server in the order they were made).

import type { ContextAnalysisRecord, Task, TaskStatus } from '../api/tasks';

export const maxRewritePromptChars = 60_000;

export const rewriteInstruction =
  'Rewrite the following agent context or instructions document so that it is clearer and tighter. ' +
  'Keep its structure, headings and intent. Do not add new requirements. ' +
  'Answer with the rewritten document only, without any commentary.';

export function rewritePrompt(document: string): string {
  return `${rewriteInstruction}\n\n--- DOCUMENT START ---\n${document}\n--- DOCUMENT END ---`;
}

/** The refusal for a document whose prompt is too long, or null when it may be sent. */
export function tooLargeMessage(document: string, locale?: string): string | null {
  if (rewritePrompt(document).length <= maxRewritePromptChars) return null;
  const n = (v: number) => v.toLocaleString(locale);
  return `This document is too large to analyze (${n(document.length)} characters; the limit is about ${n(maxRewritePromptChars)}).`;
}

/** Lower-case hexadecimal SHA-256 of the UTF-8 text; "" where the browser cannot hash. */
export async function sha256Hex(text: string): Promise<string> {
  try {
    if (!globalThis.crypto?.subtle) return '';
    const digest = await globalThis.crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
    return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
  } catch {
    return '';
  }
}

export type RecordFields = Omit<ContextAnalysisRecord, 'id'>;

/**
 * The task of one rewrite. Each call is sent after the previous one has been
 * answered, and every call after the first names the task that the first
 * answer created. Failures are logged, never thrown.
 */
export class AnalysisRecorder {
  #chain: Promise<void> = Promise.resolve();
  #taskId: number | null = null;
  #send: (body: ContextAnalysisRecord) => Promise<Task>;

  constructor(send: (body: ContextAnalysisRecord) => Promise<Task>) {
    this.#send = send;
  }

  record(fields: RecordFields): Promise<void> {
    this.#chain = this.#chain.then(async () => {
      try {
        const body: ContextAnalysisRecord = this.#taskId === null ? { ...fields } : { ...fields, id: this.#taskId };
        const task = await this.#send(body);
        if (this.#taskId === null && task && typeof task.id === 'number') this.#taskId = task.id;
      } catch (err) {
        console.warn('Failed to record context analysis task:', err);
      }
    });
    return this.#chain;
  }
}

export function isTerminal(status: TaskStatus): boolean {
  return status !== 'running';
}

/**
 * The proposal to show again for a document: the newest succeeded context
 * analysis of the same project and path whose original hash matches the
 * current content (or that has none). `tasks` may be in any order.
 */
export function restorableTask(tasks: readonly Task[], path: string, project: string, sha: string): Task | null {
  let best: Task | null = null;
  for (const t of tasks) {
    if (t.kind !== 'context_analysis' || t.status !== 'succeeded') continue;
    if ((t.project ?? '') !== project) continue;
    const p = t.params_json ?? {};
    if (p['file_path'] !== path) continue;
    const original = typeof p['original_sha256'] === 'string' ? p['original_sha256'] : '';
    if (original && sha && original !== sha) continue;
    if (!best || t.created_at > best.created_at || (t.created_at === best.created_at && t.id > best.id)) best = t;
  }
  return best;
}
