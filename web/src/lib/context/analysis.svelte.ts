// One rewrite proposal at a time for the context page: asks the agent for a
// rewrite of the open document, collects its text as the proposal, and
// records the run as a task (running, then how it ended).

import { agentErrorText, createAgentSession, streamPrompt, type AgentEvent } from '../api/agent';
import { isAbortError } from '../api/client';
import type { ContextFile } from '../api/context';
import { recordContextAnalysis, type ContextAnalysisRecord, type Task, type TaskStatus } from '../api/tasks';
import { unifiedDiff } from './diff';
import { AnalysisRecorder, rewritePrompt, sha256Hex, tooLargeMessage } from './rewrite';

export interface AnalysisDeps {
  createChat: (title: string, signal: AbortSignal) => Promise<string>;
  stream: (chatId: string, prompt: string, project: string, onEvent: (ev: AgentEvent) => void, signal: AbortSignal) => Promise<void>;
  record: (body: ContextAnalysisRecord) => Promise<Task>;
}

export const defaultAnalysisDeps: AnalysisDeps = {
  createChat: async (title, signal) => (await createAgentSession({ title, signal })).session_id,
  stream: (chatId, prompt, project, onEvent, signal) =>
    streamPrompt({ session_id: chatId, user_message: prompt, project, is_analysis: true }, { onEvent, signal }),
  record: recordContextAnalysis,
};

export class ContextAnalysis {
  path = $state<string | null>(null);
  running = $state(false);
  proposal = $state('');
  diff = $state('');
  error = $state<string | null>(null);
  #abort: AbortController | null = null;
  #finish: ((status: TaskStatus, error: string) => Promise<void>) | null = null;
  #deps: AnalysisDeps;

  constructor(deps: AnalysisDeps = defaultAnalysisDeps) {
    this.#deps = deps;
  }

  /** Shows a stored proposal for `path` without running again. */
  show(path: string, original: string, proposed: string): void {
    void this.cancel();
    this.path = path;
    this.proposal = proposed;
    this.diff = unifiedDiff(original, proposed);
    this.error = null;
  }

  /** Cancels a running rewrite (recorded as cancelled) and forgets the proposal. */
  async reset(): Promise<void> {
    await this.cancel();
    this.path = null;
    this.proposal = '';
    this.diff = '';
    this.error = null;
  }

  async cancel(): Promise<void> {
    const finish = this.#finish;
    this.#finish = null;
    this.#abort?.abort();
    this.#abort = null;
    this.running = false;
    if (finish) await finish('canceled', '');
  }

  /** Runs a rewrite of `file` (its text `content`); resolves when it has ended and been recorded. */
  async run(file: ContextFile, content: string): Promise<void> {
    await this.cancel();
    this.path = file.path;
    this.proposal = '';
    this.diff = '';
    this.error = tooLargeMessage(content);
    if (this.error) return;

    const abort = new AbortController();
    this.#abort = abort;
    this.running = true;
    const recorder = new AnalysisRecorder(this.#deps.record);
    const originalSha = await sha256Hex(content);
    let chatId = '';
    let text = '';
    const base = {
      title: `Context analysis: ${file.name}`,
      project: file.project ?? '',
      agent: file.agent ?? '',
      file_path: file.path,
      file_name: file.name,
      file_type: file.type,
      content_length: content.length,
      original_sha256: originalSha,
    };
    void recorder.record({
      ...base,
      status: 'running',
      ref_id: '',
      proposed_length: 0,
      proposed_sha256: '',
      unified_diff: '',
      proposed_content: '',
      error: '',
    });
    let finished = false;
    const finish = async (status: TaskStatus, error: string): Promise<void> => {
      if (finished) return;
      finished = true;
      const ok = status === 'succeeded';
      const diff = text ? unifiedDiff(content, text) : '';
      await recorder.record({
        ...base,
        status,
        ref_id: chatId,
        proposed_length: text.length,
        proposed_sha256: text ? await sha256Hex(text) : '',
        unified_diff: diff,
        proposed_content: ok ? text : '',
        error,
      });
    };
    this.#finish = finish;

    let failure = '';
    try {
      chatId = await this.#deps.createChat(`[context-analysis] ${file.name}`, abort.signal);
      await this.#deps.stream(
        chatId,
        rewritePrompt(content),
        file.project ?? '',
        (ev) => {
          const d = ev.data ?? {};
          if (ev.event === 'text.delta' && typeof d['text'] === 'string') {
            text += d['text'];
            if (!abort.signal.aborted) this.proposal = text;
          } else if (ev.event === 'error') {
            failure = typeof d['message'] === 'string' && d['message'] ? d['message'] : 'unknown error';
          } else if (ev.event === 'finish' && typeof d['error'] === 'string' && d['error']) {
            failure = d['error'];
          }
        },
        abort.signal,
      );
    } catch (err) {
      if (isAbortError(err) || abort.signal.aborted) return; // cancel() records it
      failure = agentErrorText(err);
    }
    if (abort.signal.aborted || this.#finish !== finish) return;
    this.#finish = null;
    this.#abort = null;
    this.running = false;
    if (!failure && !text) failure = 'The agent returned no text.';
    if (failure) {
      this.error = failure;
      await finish('failed', failure);
      return;
    }
    this.diff = unifiedDiff(content, text);
    await finish('succeeded', '');
  }
}
