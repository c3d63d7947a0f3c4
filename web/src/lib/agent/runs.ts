// Chat turns as resumable runs of the local server: created once under an
// idempotency key (an admission time-out or a lost answer is settled by
// looking the key up, never by a second run), then followed as an event
// stream that resumes after the last event seen, and finally by polling the
// run until it reaches a terminal state.

import {
  AgentError,
  createRun,
  getRun,
  openRunEvents,
  type AgentEvent,
  type ChatRunParams,
  type RunCreated,
  type RunRecord,
} from '../api/agent';
import { isAbortError } from '../api/client';

export const terminalRunStates: readonly string[] = ['completed', 'failed', 'aborted', 'interrupted'];
export const isTerminalRun = (status: string | undefined): boolean => !!status && terminalRunStates.includes(status);

/** Waits up to `ms`; rejects with an AbortError at once when `signal` fires. */
export function sleep(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(new DOMException('Aborted', 'AbortError'));
    const t = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(t);
      reject(new DOMException('Aborted', 'AbortError'));
    };
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

export type Sleep = (ms: number, signal?: AbortSignal) => Promise<void>;

/** 16 random bytes as 32 lower-case hexadecimal characters. */
export function newIdempotencyKey(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** A failure that never reached an answer (fetch rejects with a TypeError). */
export function isNetworkError(err: unknown): boolean {
  return !isAbortError(err) && !(err instanceof AgentError) && err instanceof Error;
}

const admissionWaits = [250, 1000];

/**
 * Creates the run for a chat turn. A network failure or an admission
 * time-out asks for the run under its key: found, it is the run (replayed);
 * not found (or unreachable), the creation is tried again, three times in
 * all; the last creation's error is raised after that.
 */
export async function createChatRun(
  p: ChatRunParams,
  key: string,
  { signal, wait = sleep }: { signal?: AbortSignal; wait?: Sleep } = {},
): Promise<RunCreated> {
  let last: unknown = null;
  for (let attempt = 0; attempt < 3; attempt++) {
    try {
      return await createRun(p, key, signal);
    } catch (err) {
      if (isAbortError(err)) throw err;
      const retriable = isNetworkError(err) || (err instanceof AgentError && err.code === 'run_admission_timeout');
      if (!retriable) throw err;
      last = err;
    }
    try {
      const found = await getRun(key, signal);
      return { id: found.id, status: found.status, idempotent_replay: true };
    } catch (err) {
      if (isAbortError(err)) throw err;
      if (!isNetworkError(err) && !(err instanceof AgentError && err.status === 404)) throw err;
    }
    const ms = admissionWaits[attempt];
    if (ms !== undefined) await wait(ms, signal);
  }
  throw last;
}

// ---- Event stream ----------------------------------------------------------------

/** One event of a run: its sequence number, name and parsed data. */
export interface RunEvent {
  id: number;
  event: string;
  data: unknown;
}

/**
 * Reads a run's event stream incrementally. Every event carries a numeric id
 * (a safe integer of at least 1); events at or below the last id seen are
 * replays and skipped; the data must be JSON. Violations throw.
 */
export class RunEventParser {
  lastId: number;
  #buffer = '';
  #event = '';
  #id: string | null = null;
  #data: string[] = [];
  #hasData = false;

  constructor(lastId = 0) {
    this.lastId = lastId;
  }

  push(chunk: string): RunEvent[] {
    this.#buffer += chunk;
    const keepCR = this.#buffer.endsWith('\r');
    const text = (keepCR ? this.#buffer.slice(0, -1) : this.#buffer).replace(/\r\n?/g, '\n');
    const lines = text.split('\n');
    this.#buffer = (lines.pop() ?? '') + (keepCR ? '\r' : '');
    const out: RunEvent[] = [];
    for (const line of lines) this.#line(line, out);
    return out;
  }

  /** Ends the input; an unterminated frame is dropped (the run is fetched afterwards). */
  finish(): RunEvent[] {
    const out = this.#buffer.endsWith('\r') ? this.push('\n') : [];
    this.#buffer = '';
    this.#reset();
    return out;
  }

  #line(line: string, out: RunEvent[]): void {
    if (line === '') {
      if (this.#hasData || this.#id !== null) this.#dispatch(out);
      this.#reset();
      return;
    }
    if (line.startsWith(':')) return;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'event') this.#event = value;
    else if (field === 'id') this.#id = value;
    else if (field === 'data') {
      this.#data.push(value);
      this.#hasData = true;
    }
  }

  #dispatch(out: RunEvent[]): void {
    const raw = this.#id ?? '';
    if (!/^\d+$/.test(raw)) throw new Error('run event is missing a valid numeric id');
    const id = Number(raw);
    if (!Number.isSafeInteger(id) || id < 1) throw new Error('run event id is outside the valid range');
    if (id <= this.lastId) return; // a replay of what was already handled
    let data: unknown;
    try {
      data = JSON.parse(this.#data.join('\n'));
    } catch {
      throw new Error(`run event ${id} contains invalid JSON`);
    }
    this.lastId = id;
    out.push({ id, event: this.#event || 'message', data });
  }

  #reset(): void {
    this.#event = '';
    this.#id = null;
    this.#data = [];
    this.#hasData = false;
  }
}

export interface FollowOptions {
  /** The last event id already handled (0: none). */
  lastId?: number;
  /** Agent events (names not starting with "run."), in order. */
  onEvent: (ev: AgentEvent, id: number) => void;
  /** Called before each reconnect; the page shows "Reconnecting…". */
  onReconnect?: () => void;
  signal?: AbortSignal;
  wait?: Sleep;
}

const reconnectWaits = [100, 250, 500, 1000];
const pollWait = 500;
const pollFailureWaits = [250, 500, 1000];

type StreamEnd = { record: RunRecord } | { finished: true } | { ended: true } | { poll: true };

async function readStream(id: string, parser: RunEventParser, opts: FollowOptions): Promise<StreamEnd> {
  let res: Response;
  try {
    res = await openRunEvents(id, parser.lastId, opts.signal);
  } catch (err) {
    if (err instanceof AgentError && (err.code === 'run_replay_expired' || err.code === 'run_not_active')) return { poll: true };
    if (isNetworkError(err)) return { ended: true };
    throw err;
  }
  const type = res.headers.get('Content-Type') ?? '';
  if (type.startsWith('application/json')) return { record: (await res.json()) as RunRecord };
  if (!type.startsWith('text/event-stream') || !res.body) throw new Error('run event response is not an SSE stream');
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  const handle = (events: RunEvent[]): boolean => {
    for (const ev of events) {
      if (ev.event === 'run.finish') return true;
      if (ev.event.startsWith('run.')) continue;
      const data = ev.data && typeof ev.data === 'object' && !Array.isArray(ev.data) ? (ev.data as Record<string, unknown>) : null;
      opts.onEvent({ event: ev.event, data }, ev.id);
    }
    return false;
  };
  try {
    for (;;) {
      let chunk: ReadableStreamReadResult<Uint8Array>;
      try {
        chunk = await reader.read();
      } catch (err) {
        if (isAbortError(err)) throw err;
        return { ended: true }; // the connection broke: resume after the last event
      }
      if (chunk.done) break;
      if (handle(parser.push(decoder.decode(chunk.value, { stream: true })))) return { finished: true };
    }
    if (handle([...parser.push(decoder.decode()), ...parser.finish()])) return { finished: true };
    return { ended: true };
  } finally {
    reader.cancel().catch(() => undefined);
  }
}

/** Polls a run until it is terminal: every 500 ms; 250, 500, then 1,000 ms after network failures. */
export async function pollRun(id: string, { signal, wait = sleep }: { signal?: AbortSignal; wait?: Sleep } = {}): Promise<RunRecord> {
  let failures = 0;
  for (;;) {
    try {
      const run = await getRun(id, signal);
      failures = 0;
      if (isTerminalRun(run.status)) return run;
      await wait(pollWait, signal);
    } catch (err) {
      if (!isNetworkError(err)) throw err;
      await wait(pollFailureWaits[Math.min(failures, pollFailureWaits.length - 1)]!, signal);
      failures++;
    }
  }
}

/**
 * Follows a run to its end and answers its terminal record: the event
 * stream first (reconnecting with the last id seen after 100, 250, 500 and
 * 1,000 ms), then polling.
 */
export async function followRun(id: string, opts: FollowOptions): Promise<RunRecord> {
  const wait = opts.wait ?? sleep;
  const parser = new RunEventParser(opts.lastId ?? 0);
  let reconnects = 0;
  for (;;) {
    const seen = parser.lastId;
    const end = await readStream(id, parser, opts);
    if ('record' in end && isTerminalRun(end.record.status)) return end.record;
    if ('poll' in end) return pollRun(id, { signal: opts.signal, wait });
    let run: RunRecord | null = null;
    try {
      run = await getRun(id, opts.signal);
    } catch (err) {
      if (!isNetworkError(err)) throw err;
    }
    if (run && isTerminalRun(run.status)) return run;
    if (parser.lastId > seen) reconnects = 0; // progress: the waits start over
    const ms = reconnectWaits[reconnects++];
    if (ms === undefined) return pollRun(id, { signal: opts.signal, wait });
    opts.onReconnect?.();
    await wait(ms, opts.signal);
  }
}
