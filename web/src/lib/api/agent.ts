// The client of the hosted agent service, reached through the local server's
// proxy under /agent/. Its failures keep the status, the service's message
// and any code the service gave; the text shown for one is the message when
// a code is present (the service wrote it for people), else a line naming
// the status. The run routes of the local server, the local tools and the
// task and transcript records the agent page makes sit beside them, with the
// same error model ("Run API <status>" when a run route's body is empty).

import { apiUrl, authToken, noteSessionExpired, type QueryParams } from './client';
import { eventJson, readEvents, type SseEvent } from './sse';

/** A failed call of the agent service. */
export class AgentError extends Error {
  readonly status: number;
  readonly code: string | null;

  constructor(status: number, message: string, code: string | null) {
    super(message);
    this.name = 'AgentError';
    this.status = status;
    this.code = code;
  }
}

export function isAgentError(err: unknown): err is AgentError {
  return err instanceof AgentError;
}

/** The text shown for a failure of the agent service. */
export function agentErrorText(err: unknown): string {
  if (err instanceof AgentError) return err.code ? err.message : `Ostrel service error (${err.status}): ${err.message}`;
  return err instanceof Error && err.message ? err.message : String(err);
}

async function agentError(res: Response, emptyText?: (res: Response) => string): Promise<AgentError> {
  let text = '';
  try {
    text = await res.text();
  } catch {
    text = ''; // only the status is left to report
  }
  let message = '';
  let code: string | null = null;
  try {
    const body: unknown = JSON.parse(text);
    if (body && typeof body === 'object' && !Array.isArray(body)) {
      const b = body as { error?: unknown; code?: unknown; message?: unknown };
      if (typeof b.error === 'string') message = b.error;
      else if (typeof b.message === 'string') message = b.message;
      if (typeof b.code === 'string' && b.code) code = b.code;
    }
  } catch {
    message = ''; // not JSON: the text itself
  }
  if (!message) message = text.trim() || emptyText?.(res) || res.statusText || `HTTP ${res.status}`;
  return new AgentError(res.status, message, code);
}

async function agentFetch(
  path: string,
  opts: {
    method?: string;
    body?: unknown;
    signal?: AbortSignal;
    accept?: string;
    headers?: Record<string, string>;
    params?: QueryParams;
    /** The message of a failure whose body is empty. */
    emptyText?: (res: Response) => string;
  } = {},
): Promise<Response> {
  const headers: Record<string, string> = { ...opts.headers };
  const token = authToken();
  if (token) headers['Authorization'] = `Bearer ${token}`;
  if (opts.accept) headers['Accept'] = opts.accept;
  let body: string | undefined;
  if (opts.body !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(opts.body);
  }
  const res = await fetch(apiUrl(path, opts.params), { method: opts.method ?? 'GET', headers, body, signal: opts.signal });
  if (!res.ok) {
    const err = await agentError(res, opts.emptyText);
    if (err.code === 'session_expired') noteSessionExpired(path);
    throw err;
  }
  return res;
}

export interface AgentChat {
  session_id: string;
  title?: string;
  repo_id?: string | null;
  last_activity_at?: string;
}

/** Creates a chat; the service answers with its record. */
export async function createAgentSession({
  title,
  repo_id = null,
  signal,
}: {
  title: string;
  repo_id?: string | null;
  signal?: AbortSignal;
}): Promise<AgentChat> {
  const res = await agentFetch('/agent/sessions', { method: 'POST', body: { title, repo_id }, signal });
  const raw = (await res.json()) as Partial<AgentChat> & { id?: string; session?: Partial<AgentChat> };
  const rec = raw.session ?? raw;
  const id = rec.session_id ?? (rec as { id?: string }).id;
  if (!id) throw new AgentError(res.status, 'the agent service answered without a chat id', null);
  return { ...rec, session_id: id };
}

export interface PromptRequest {
  session_id: string;
  user_message: string;
  agent_context?: string;
  project?: string;
  model?: string;
  is_analysis?: boolean;
}

/** One event of a prompt stream, its data parsed (null when it is not JSON). */
export interface AgentEvent {
  event: string;
  data: Record<string, unknown> | null;
}

function parsed(ev: SseEvent): AgentEvent {
  try {
    const d = eventJson<unknown>(ev);
    return { event: ev.event, data: d && typeof d === 'object' && !Array.isArray(d) ? (d as Record<string, unknown>) : null };
  } catch {
    return { event: ev.event, data: null };
  }
}

/**
 * Sends a prompt and hands each event of the answer to `onEvent` until the
 * stream ends. Unknown events and unparsable data are the caller's to ignore.
 */
export async function streamPrompt(
  req: PromptRequest,
  { onEvent, signal }: { onEvent: (ev: AgentEvent) => void; signal?: AbortSignal },
): Promise<void> {
  const body = {
    session_id: req.session_id,
    user_message: req.user_message,
    agent_context: req.agent_context ?? '{}',
    project: req.project ?? '',
    model: req.model ?? '',
    is_analysis: req.is_analysis ?? false,
  };
  const res = await agentFetch('/agent/prompt/stream', { method: 'POST', body, signal, accept: 'text/event-stream' });
  if (!res.body) return;
  for await (const ev of readEvents(res.body)) onEvent(parsed(ev));
}

// ---- Chats -------------------------------------------------------------------

function listIn<T>(body: unknown, key: string): T[] {
  if (Array.isArray(body)) return body as T[];
  if (body && typeof body === 'object') {
    const v = (body as Record<string, unknown>)[key];
    if (Array.isArray(v)) return v as T[];
  }
  return [];
}

async function jsonOf(res: Response): Promise<unknown> {
  const text = await res.text();
  if (!text.trim()) return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    throw new AgentError(res.status, 'the agent service answered with invalid JSON', null);
  }
}

/** The account's chats (at most `limit`), as the service lists them. */
export async function listAgentSessions({ limit = 100, signal }: { limit?: number; signal?: AbortSignal } = {}): Promise<AgentChat[]> {
  const res = await agentFetch('/agent/sessions', { params: { limit }, signal });
  const out: AgentChat[] = [];
  for (const raw of listIn<Partial<AgentChat> & { id?: string }>(await jsonOf(res), 'sessions')) {
    const id = raw?.session_id ?? raw?.id;
    if (typeof id === 'string' && id) out.push({ ...raw, session_id: id });
  }
  return out;
}

/** Renames a chat or changes its repository. */
export async function updateAgentSession(id: string, change: { title?: string; repo_id?: string | null }): Promise<void> {
  await agentFetch(`/agent/sessions/${encodeURIComponent(id)}`, { method: 'PATCH', body: change });
}

/** One stored message of a chat. */
export interface AgentStoredMessage {
  id?: string;
  message_id?: string;
  role?: string;
  content?: unknown;
  text?: string;
  created_at?: string;
  suggested_actions?: unknown;
  generated_ui?: unknown;
  generated_ui_status?: string;
}

export async function getAgentMessages(id: string, { signal }: { signal?: AbortSignal } = {}): Promise<AgentStoredMessage[]> {
  const res = await agentFetch(`/agent/sessions/${encodeURIComponent(id)}/messages`, { signal });
  return listIn<AgentStoredMessage>(await jsonOf(res), 'messages');
}

/** Asks the service to stop the turn `turnId` of a chat. */
export async function abortAgentTurn(sessionId: string, turnId: string): Promise<void> {
  await agentFetch(`/agent/sessions/${encodeURIComponent(sessionId)}/abort`, { method: 'POST', body: { turn_id: turnId } });
}

// ---- Local tools (the legacy road: the page forwards, the local server runs) ----

/** What the local server answered for a tool request ({error} when it failed). */
export interface LocalToolAnswer {
  content?: unknown;
  error?: string | null;
}

/** Runs one requested tool through the local server's read-only tool registry. */
export async function executeLocalTool(callId: string, toolName: string, args: Record<string, unknown>): Promise<LocalToolAnswer> {
  try {
    const res = await agentFetch(`/local-tools/${encodeURIComponent(callId)}/execute`, {
      method: 'POST',
      body: { tool_name: toolName, args },
      emptyText: (r) => `Local-tool execute failed: ${r.statusText || r.status}`,
    });
    const body = await jsonOf(res);
    return body && typeof body === 'object' && !Array.isArray(body) ? (body as LocalToolAnswer) : { content: body };
  } catch (err) {
    return { error: err instanceof Error && err.message ? err.message : String(err) };
  }
}

/** Posts a tool's result back to the agent service. */
export async function postLocalToolResult(sessionId: string, callId: string, answer: LocalToolAnswer): Promise<void> {
  const path = `/agent/sessions/${encodeURIComponent(sessionId)}/local-tool/${encodeURIComponent(callId)}/result`;
  const res = await fetch(apiUrl(path), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...(authToken() ? { Authorization: `Bearer ${authToken()}` } : {}) },
    body: JSON.stringify({ content: answer.content ?? '', error: answer.error ?? null }),
  });
  if (!res.ok) throw new Error(`Local-tool result POST failed: ${res.statusText || res.status}`);
}

// ---- Records on this machine ----------------------------------------------------

/** A finished legacy turn, sent to the local transcript archive. */
export interface AppendTurn {
  sessionId: string;
  title: string;
  userText: string;
  assistantText: string;
  userMessageId: string;
  assistantMessageId: string;
  model: string;
  suggestedActions: string[];
  trajectory: unknown[];
  generatedUi: unknown;
}

export async function appendAgentTurn(turn: AppendTurn): Promise<void> {
  await agentFetch('/agent-sessions/append', { method: 'POST', body: turn });
}

/** The fields of an agent chat's task record; `id` names the task to update. */
export interface AgentSessionTask {
  id?: number;
  status: 'running' | 'succeeded' | 'failed' | 'canceled';
  session_id: string;
  title: string;
  project: string;
  model: string;
  user_prompt_length?: number;
  message_count?: number;
  last_activity_at?: string;
  assistant_message_id?: string;
  error?: string;
}

/** Records (or updates) an agent chat as a task; answers the task's id. */
export async function recordAgentSessionTask(body: AgentSessionTask): Promise<number | null> {
  const res = await agentFetch('/tasks/agent-session', { method: 'POST', body });
  const r = (await jsonOf(res)) as { task?: { id?: number } } | null;
  return typeof r?.task?.id === 'number' ? r.task.id : null;
}

/** Whether the server runs chat turns as resumable runs; false when it cannot be asked. */
export async function hasRunRuntime({ signal }: { signal?: AbortSignal } = {}): Promise<boolean> {
  try {
    const res = await agentFetch('/version', { signal });
    const v = (await jsonOf(res)) as { capabilities?: { run_runtime_v1?: unknown } } | null;
    return v?.capabilities?.run_runtime_v1 === true;
  } catch {
    return false;
  }
}

// ---- Runs ------------------------------------------------------------------------

function runFetch(path: string, opts: Parameters<typeof agentFetch>[1] = {}): Promise<Response> {
  return agentFetch(path, { ...opts, emptyText: (res) => `Run API ${res.status}` });
}

export type RunStatus = 'queued' | 'running' | 'completed' | 'failed' | 'aborted' | 'interrupted' | string;

export interface RunRecord {
  id: string;
  kind?: string;
  status: RunStatus;
  title?: string;
  project?: string;
  params?: Record<string, unknown> | null;
  result?: Record<string, unknown> | null;
  error?: string | null;
  interruption_reason?: string;
  agent_session_ref?: string | null;
  created_at?: string;
  started_at?: string | null;
  completed_at?: string | null;
}

export interface RunCreated {
  id: string;
  status: RunStatus;
  idempotent_replay?: boolean;
}

export interface ChatRunParams {
  title: string;
  project: string;
  session_id: string;
  user_message: string;
  model: string;
}

export async function createRun(p: ChatRunParams, key: string, signal?: AbortSignal): Promise<RunCreated> {
  const body = {
    kind: 'chat',
    backend: 'cloud',
    title: p.title,
    project: p.project,
    params: { session_id: p.session_id, user_message: p.user_message, agent_context: '{}', model: p.model, is_analysis: false, title: p.title },
  };
  const res = await runFetch('/runs', { method: 'POST', body, signal, headers: { 'Idempotency-Key': key } });
  return (await jsonOf(res)) as RunCreated;
}

export async function getRun(id: string, signal?: AbortSignal): Promise<RunRecord> {
  const res = await runFetch(`/runs/${encodeURIComponent(id)}`, { signal });
  return (await jsonOf(res)) as RunRecord;
}

export async function listRuns(
  params: { kind?: string; status?: string; agent_session_ref?: string; limit?: number; cursor?: string },
  signal?: AbortSignal,
): Promise<{ runs: RunRecord[]; next_cursor?: string }> {
  const res = await runFetch('/runs', { params, signal });
  const body = (await jsonOf(res)) as { runs?: RunRecord[] | null; next_cursor?: string } | null;
  return { runs: body?.runs ?? [], next_cursor: body?.next_cursor };
}

/** Opens a run's event stream after event `lastId` (the answer is the caller's to read). */
export function openRunEvents(id: string, lastId: number, signal?: AbortSignal): Promise<Response> {
  const headers: Record<string, string> = {};
  if (lastId > 0) headers['Last-Event-ID'] = String(lastId);
  return runFetch(`/runs/${encodeURIComponent(id)}/events`, { signal, headers, accept: 'text/event-stream, application/json' });
}

export async function abortRun(id: string): Promise<void> {
  await runFetch(`/runs/${encodeURIComponent(id)}/abort`, { method: 'POST' });
}

export interface RunArchive {
  run_id?: string;
  status: 'pending' | 'completed' | 'failed' | string;
  attempts?: number;
  last_error?: string | null;
  next_attempt_at?: string | null;
}

export async function getRunArchive(id: string, signal?: AbortSignal): Promise<RunArchive> {
  const res = await runFetch(`/runs/${encodeURIComponent(id)}/archive`, { signal });
  return (await jsonOf(res)) as RunArchive;
}

export async function retryRunArchive(id: string): Promise<RunArchive> {
  const res = await runFetch(`/runs/${encodeURIComponent(id)}/archive/retry`, { method: 'POST' });
  return (await jsonOf(res)) as RunArchive;
}
