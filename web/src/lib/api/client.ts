// The one client of the local JSON API. The base address and the bearer
// token are read on every request, so a token or server address stored by the
// authentication card takes effect without a reload of this module.

import { Keys } from '../prefs/preferences';
import { readString, removeKey, writeString } from '../prefs/storage';
import { connection, ServerUnreachableError } from './connection.svelte';

export const sessionExpiredEvent = 'tarnwick:session-expired';
const sessionExpiredMinGapMs = 250;

export type ApiErrorCode = 'not_authenticated' | 'session_expired' | 'auth_unavailable';
const knownCodes: readonly ApiErrorCode[] = ['not_authenticated', 'session_expired', 'auth_unavailable'];

/** A failed API call: the HTTP status, the server's message and, for sign-in states, a code. */
export class ApiError extends Error {
  readonly status: number;
  readonly code: ApiErrorCode | null;
  /** The HTTP reason phrase ("" when the answer had none). */
  readonly statusText: string;

  constructor(status: number, message: string, code: ApiErrorCode | null, statusText = '') {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
    this.statusText = statusText;
  }
}

export function isApiError(err: unknown): err is ApiError {
  return err instanceof ApiError;
}

export function isAbortError(err: unknown): boolean {
  return (err instanceof DOMException || err instanceof Error) && err.name === 'AbortError';
}

/**
 * Reports a failure of a background or user action on the console, unless it
 * is the cancellation of a superseded request. Returns the text to show, or
 * null for a cancellation.
 */
export function handleError(err: unknown, message: string): string | null {
  if (isAbortError(err)) return null;
  console.warn(message, err);
  return err instanceof Error && err.message ? err.message : message;
}

// ---- Where requests go ----------------------------------------------------

/** The stored address of another server, without trailing slashes; null when none. */
export function serverUrl(): string | null {
  const raw = readString(Keys.serverUrl)?.trim();
  if (!raw) return null;
  return raw.replace(/\/+$/, '') || null;
}

/**
 * The URL prefix the page is served under, from its base element (the server
 * inserts one when it runs under a base path); "" when there is none.
 */
export function basePath(): string {
  const href = typeof document !== 'undefined' ? document.querySelector('base')?.getAttribute('href') : null;
  if (!href) return '';
  try {
    return new URL(href, window.location.origin).pathname.replace(/\/+$/, '');
  } catch {
    return ''; // an unparsable base element: behave as without one
  }
}

export function apiBase(): string {
  const server = serverUrl();
  if (server) return `${server}/api/v1`;
  return `${basePath()}/api/v1`;
}

export function tokenKey(): string {
  const server = serverUrl();
  return server ? `${Keys.authToken}::${server}` : Keys.authToken;
}

export function authToken(): string {
  return readString(tokenKey()) ?? '';
}

export function storeAuthToken(token: string): void {
  writeString(tokenKey(), token);
}

/** Forgets the stored token and server address (the token first: its key depends on the address). */
export function clearConnection(): void {
  removeKey(tokenKey());
  removeKey(Keys.serverUrl);
}

export type QueryValue = string | number | boolean | null | undefined;
export type QueryParams = Record<string, QueryValue>;

/** "?a=1&b=x" from the given parameters, leaving out absent and empty values; "" when none remain. */
export function buildQuery(params: QueryParams | undefined): string {
  if (!params) return '';
  const q = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value === null || value === undefined || value === '') continue;
    q.append(key, String(value));
  }
  const s = q.toString();
  return s ? `?${s}` : '';
}

export function apiUrl(path: string, params?: QueryParams): string {
  return `${apiBase()}${path.startsWith('/') ? path : `/${path}`}${buildQuery(params)}`;
}

// ---- Expired sign-in --------------------------------------------------------

let lastSessionExpiredAt = Number.NEGATIVE_INFINITY;

/**
 * Raises the expired-sign-in event for an error of `path`, at most once per
 * 250 ms. The account status route is exempt: the handler of the event
 * reloads that route, and raising from it would loop.
 */
export function noteSessionExpired(path: string): void {
  if (path.split('?')[0]?.endsWith('/account/status')) return;
  const now = Date.now();
  if (now - lastSessionExpiredAt < sessionExpiredMinGapMs) return;
  lastSessionExpiredAt = now;
  window.dispatchEvent(new Event(sessionExpiredEvent));
}

/** Test hook: forgets when the event was last raised. */
export function resetSessionExpiredThrottle(): void {
  lastSessionExpiredAt = Number.NEGATIVE_INFINITY;
}

// ---- Requests ---------------------------------------------------------------

async function errorFromResponse(res: Response): Promise<ApiError> {
  let text = '';
  try {
    text = await res.text();
  } catch {
    text = ''; // an unreadable body leaves only the status to report
  }
  let message = '';
  let code: ApiErrorCode | null = null;
  try {
    const body: unknown = JSON.parse(text);
    if (body && typeof body === 'object' && !Array.isArray(body)) {
      const b = body as { error?: unknown; code?: unknown };
      if (typeof b.error === 'string') message = b.error;
      if (knownCodes.includes(b.code as ApiErrorCode)) code = b.code as ApiErrorCode;
    }
  } catch {
    message = ''; // not JSON: the body text below is the message
  }
  if (!message) message = text.trim();
  if (!message) message = `API ${res.status}`;
  return new ApiError(res.status, message, code, res.statusText);
}

export interface RequestOptions {
  method?: string;
  params?: QueryParams;
  /** Sent as JSON when not undefined. */
  body?: unknown;
  /** Sent as a multipart form instead of a JSON body. */
  form?: FormData;
  signal?: AbortSignal;
  headers?: Record<string, string>;
}

/**
 * Sends a request to the API and returns the response when its status is a
 * success; otherwise throws an ApiError (raising the expired-sign-in event
 * for its code). A request that gets no answer throws a
 * ServerUnreachableError and tells the connection state; cancellations are
 * thrown unchanged.
 */
export async function apiFetch(path: string, opts: RequestOptions = {}): Promise<Response> {
  const headers: Record<string, string> = { ...opts.headers };
  const token = authToken();
  if (token) headers['Authorization'] = `Bearer ${token}`;
  let body: string | FormData | undefined;
  if (opts.form) {
    body = opts.form; // the browser writes the multipart boundary header
  } else if (opts.body !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(opts.body);
  }
  let res: Response;
  try {
    res = await fetch(apiUrl(path, opts.params), {
      method: opts.method ?? 'GET',
      headers,
      body,
      signal: opts.signal,
    });
  } catch (err) {
    if (isAbortError(err)) throw err;
    connection.noteFailure();
    throw new ServerUnreachableError(err);
  }
  connection.noteSuccess();
  if (!res.ok) {
    const err = await errorFromResponse(res);
    if (err.code === 'session_expired') noteSessionExpired(path);
    throw err;
  }
  return res;
}

/** A JSON call; an empty success body gives null. */
export async function requestJson<T>(path: string, opts: RequestOptions = {}): Promise<T> {
  const res = await apiFetch(path, opts);
  const text = await res.text();
  return (text ? JSON.parse(text) : null) as T;
}
