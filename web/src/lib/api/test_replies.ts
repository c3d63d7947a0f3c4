// Answers of a stubbed fetch, for the specs of the API clients and stores.

export function streamOf(parts: string[]): ReadableStream<Uint8Array> {
  const enc = new TextEncoder();
  return new ReadableStream({
    start(c) {
      for (const p of parts) c.enqueue(enc.encode(p));
      c.close();
    },
  });
}

/** An event-stream answer whose body arrives in the given chunks. */
export const sse = (parts: string[] | string) =>
  new Response(streamOf(typeof parts === 'string' ? [parts] : parts), { headers: { 'Content-Type': 'text/event-stream' } });

export const json = (body: unknown, status = 200) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

/** The path a stubbed fetch was called with. */
export const pathOf = (call: Parameters<typeof fetch>) => new URL(String(call[0]), 'http://page.test').pathname;
