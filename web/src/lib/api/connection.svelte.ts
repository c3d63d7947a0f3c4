// Whether the server answers. Every API request reports here: a request that
// cannot reach the server marks it unreachable and starts a probe of
// GET /version with back-off (1 s, 2 s, 4 s ... at most 30 s); the first
// answer from the server, to the probe or to any other request, marks it
// reachable again and tells the pages, which reload what they show. What a
// page already shows stays on screen meanwhile.
//
// Invariants:
// 1. A probe is scheduled (or running) exactly while the server counts as
//    unreachable; at most one is pending.
// 2. The reconnect listeners run once per outage, after the server answered.

export const probeDelaysMs = [1000, 2000, 4000, 8000, 15_000, 30_000] as const;

/** The message of a request that could not reach the server. */
export const unreachableMessage = 'The Tarnwick server cannot be reached.';

/** A request that got no answer: the server is stopped, restarting or the network is down. */
export class ServerUnreachableError extends Error {
  constructor(cause?: unknown) {
    super(unreachableMessage, { cause });
    this.name = 'ServerUnreachableError';
  }
}

export function isUnreachable(err: unknown): err is ServerUnreachableError {
  return err instanceof ServerUnreachableError;
}

type Probe = () => Promise<unknown>;

export class ConnectionState {
  #reachable = $state(true);
  #retryAt = $state<number | null>(null);
  #probing = $state(false);
  #attempt = 0;
  #timer: ReturnType<typeof setTimeout> | undefined;
  #probe: Probe | null = null;
  #listeners = new Set<() => void>();

  get reachable(): boolean {
    return this.#reachable;
  }
  /** When the next probe runs (epoch ms), while unreachable and waiting. */
  get retryAt(): number | null {
    return this.#retryAt;
  }
  get probing(): boolean {
    return this.#probing;
  }

  /** The request that asks whether the server is back (it reports its own outcome). */
  setProbe(probe: Probe): void {
    this.#probe = probe;
  }

  /** A request got no answer. */
  noteFailure(): void {
    if (this.#reachable) {
      this.#reachable = false;
      this.#attempt = 0;
    }
    if (!this.#probing && this.#timer === undefined) this.#schedule();
  }

  /** The server answered (any status). */
  noteSuccess(): void {
    if (this.#reachable) return;
    this.#reachable = true;
    this.#clearTimer();
    this.#attempt = 0;
    for (const fn of [...this.#listeners]) {
      try {
        fn();
      } catch (err) {
        console.warn('reconnect listener failed', err);
      }
    }
  }

  /** Probes at once instead of waiting for the next attempt. */
  retryNow(): void {
    if (this.#reachable || this.#probing) return;
    this.#clearTimer();
    void this.#runProbe();
  }

  /** Called each time the server answers again after an outage; returns the unsubscribe function. */
  onReconnected(fn: () => void): () => void {
    this.#listeners.add(fn);
    return () => this.#listeners.delete(fn);
  }

  /** Test hook: back to a reachable server with nothing pending. */
  reset(): void {
    this.#clearTimer();
    this.#reachable = true;
    this.#probing = false;
    this.#attempt = 0;
    this.#listeners.clear();
  }

  #schedule(): void {
    const delay = probeDelaysMs[Math.min(this.#attempt, probeDelaysMs.length - 1)]!;
    this.#attempt++;
    this.#retryAt = Date.now() + delay;
    this.#timer = setTimeout(() => {
      this.#timer = undefined;
      void this.#runProbe();
    }, delay);
  }

  async #runProbe(): Promise<void> {
    this.#retryAt = null;
    if (!this.#probe) return;
    this.#probing = true;
    try {
      await this.#probe();
    } catch {
      // The probe's request reported its outcome through noteFailure or
      // noteSuccess; an error answer still means the server is there.
    } finally {
      this.#probing = false;
    }
    if (!this.#reachable && this.#timer === undefined) this.#schedule();
  }

  #clearTimer(): void {
    clearTimeout(this.#timer);
    this.#timer = undefined;
    this.#retryAt = null;
  }
}

/** The page's one view of the server. */
export const connection = new ConnectionState();
