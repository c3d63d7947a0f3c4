// Server-sent events read over fetch, so that streams can be POST requests
// and carry the bearer token. Frames are separated by an empty line; "event:"
// names a frame, its "data:" lines are joined with line feeds, and carriage
// returns are normalised to line feeds (also when a CR LF pair is split
// between two chunks).

import { apiFetch, type RequestOptions } from './client';

export interface SseEvent {
  event: string;
  data: string;
}

/** Incremental frame parser: feed it text as it arrives. */
export class SseParser {
  #buffer = '';
  #event = '';
  #data: string[] = [];
  #hasData = false;

  /** Parses `chunk` and returns the frames it completed. */
  push(chunk: string): SseEvent[] {
    this.#buffer += chunk;
    // A trailing CR may be the first half of a CR LF pair: keep it for later.
    const keepCR = this.#buffer.endsWith('\r');
    let text = keepCR ? this.#buffer.slice(0, -1) : this.#buffer;
    text = text.replace(/\r\n?/g, '\n');
    const lines = text.split('\n');
    // The last element is an unfinished line (empty when the text ended in a line feed).
    this.#buffer = (lines.pop() ?? '') + (keepCR ? '\r' : '');
    const out: SseEvent[] = [];
    for (const line of lines) this.#line(line, out);
    return out;
  }

  /**
   * Ends the input. A frame that was not closed by an empty line is dropped:
   * its data may be cut off, and the caller's check for a final event then
   * reports the truncated stream.
   */
  finish(): SseEvent[] {
    const out: SseEvent[] = [];
    // A held CR was a line end after all.
    if (this.#buffer.endsWith('\r')) out.push(...this.push('\n'));
    this.#buffer = '';
    this.#reset();
    return out;
  }

  #line(line: string, out: SseEvent[]): void {
    if (line === '') {
      if (this.#hasData) out.push({ event: this.#event || 'message', data: this.#data.join('\n') });
      this.#reset();
      return;
    }
    if (line.startsWith(':')) return; // comment / keep-alive
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'event') this.#event = value;
    else if (field === 'data') {
      this.#data.push(value);
      this.#hasData = true;
    }
    // "id" and "retry" carry nothing these streams use.
  }

  #reset(): void {
    this.#event = '';
    this.#data = [];
    this.#hasData = false;
  }
}

/** The frames of a response body, in order, until the body ends. */
export async function* readEvents(body: ReadableStream<Uint8Array>): AsyncGenerator<SseEvent> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  const parser = new SseParser();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      yield* parser.push(decoder.decode(value, { stream: true }));
    }
    yield* parser.push(decoder.decode());
    yield* parser.finish();
  } finally {
    // Also reached when the consumer stops early: release the connection.
    reader.cancel().catch(() => undefined);
  }
}

/** Parses a frame's data as JSON; null data or a parse failure is an error for the caller. */
export function eventJson<T>(ev: SseEvent): T {
  return JSON.parse(ev.data) as T;
}

export class StreamEndedError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'StreamEndedError';
  }
}

export interface StreamOptions extends RequestOptions {
  /** The event that completes the stream; the stream stops being read after it. */
  finalEvent: string;
  /** Message of the error thrown when the body ends before the final event. */
  endedMessage: string;
  /** Message when the answer has no body at all (default: `endedMessage`). */
  noBodyMessage?: string;
  onEvent: (ev: SseEvent) => void;
}

/**
 * Opens an event stream and hands each frame to `onEvent` until the final
 * event. Throws the ApiError of a failed request, and a StreamEndedError when
 * the body ends without the final event.
 */
export async function runEventStream(path: string, opts: StreamOptions): Promise<SseEvent> {
  const res = await apiFetch(path, { ...opts, headers: { Accept: 'text/event-stream', ...opts.headers } });
  if (res.headers.get('Content-Type')?.startsWith('application/json')) {
    // A server that cannot stream answers with the final result alone.
    const final = { event: opts.finalEvent, data: (await res.text()).trim() };
    opts.onEvent(final);
    return final;
  }
  if (!res.body) throw new StreamEndedError(opts.noBodyMessage ?? opts.endedMessage);
  for await (const ev of readEvents(res.body)) {
    opts.onEvent(ev);
    if (ev.event === opts.finalEvent) return ev;
  }
  throw new StreamEndedError(opts.endedMessage);
}
