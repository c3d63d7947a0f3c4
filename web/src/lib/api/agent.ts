// The client of the hosted agent service, reached through the local server's
// proxy under /agent/. Its failures keep the status, the service's message
// and any code the service gave; the text shown for one is the message when
// a code is present (the service wrote it for people), else a line naming
// the status. Further calls of the agent page sit beside these.

import { apiUrl, authToken, noteSessionExpired } from './client';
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

async function agentError(res: Response): Promise<AgentError> {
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
  if (!message) message = text.trim() || res.statusText || `HTTP ${res.status}`;
  return new AgentError(res.status, message, code);
}

async function agentFetch(
  path: string,
  opts: { method?: string; body?: unknown; signal?: AbortSignal; accept?: string } = {},
): Promise<Response> {
  const headers: Record<string, string> = {};
  const token = authToken();
  if (token) headers['Authorization'] = `Bearer ${token}`;
  if (opts.accept) headers['Accept'] = opts.accept;
  let body: string | undefined;
  if (opts.body !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(opts.body);
  }
  const res = await fetch(apiUrl(path), { method: opts.method ?? 'GET', headers, body, signal: opts.signal });
  if (!res.ok) {
    const err = await agentError(res);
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
