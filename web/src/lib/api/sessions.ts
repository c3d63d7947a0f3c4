// Calls of the session browser and the transcript.

import { apiFetch, requestJson, type QueryParams } from './client';
import type { Session, SessionPage } from './endpoints';
import type { Message } from '../transcript/types';

type Sig = { signal?: AbortSignal };
const enc = encodeURIComponent;

export function listSessionsPage(params: QueryParams, { signal }: Sig = {}): Promise<SessionPage> {
  return requestJson<SessionPage>('/sessions', { params, signal });
}

export function getSession(id: string, { signal }: Sig = {}): Promise<Session & { message_count: number }> {
  return requestJson(`/sessions/${enc(id)}`, { signal });
}

export async function getChildren(id: string, { signal }: Sig = {}): Promise<Session[]> {
  const r = await requestJson<{ sessions?: Session[] | null } | Session[] | null>(`/sessions/${enc(id)}/children`, { signal });
  if (Array.isArray(r)) return r;
  return r?.sessions ?? [];
}

export interface MessagesQuery {
  from?: number;
  limit: number;
  direction: 'asc' | 'desc';
}

export async function getMessages(id: string, q: MessagesQuery, { signal }: Sig = {}): Promise<Message[]> {
  const r = await requestJson<{ messages?: Message[] | null }>(`/sessions/${enc(id)}/messages`, {
    params: { from: q.from, limit: q.limit, direction: q.direction },
    signal,
  });
  return r?.messages ?? [];
}

export async function searchInSession(id: string, q: string, { signal }: Sig = {}): Promise<number[]> {
  const r = await requestJson<{ ordinals?: number[] | null }>(`/sessions/${enc(id)}/search`, { params: { q }, signal });
  return r?.ordinals ?? [];
}

export interface Named {
  name: string;
  session_count: number;
}

export async function listAgents(params: QueryParams, { signal }: Sig = {}): Promise<Named[]> {
  const r = await requestJson<{ agents?: Named[] | null }>('/agents', { params, signal });
  return r?.agents ?? [];
}

export async function listMachines(params: QueryParams, { signal }: Sig = {}): Promise<string[]> {
  const r = await requestJson<{ machines?: (string | { name: string })[] | null }>('/machines', { params, signal });
  return (r?.machines ?? []).map((m) => (typeof m === 'string' ? m : m.name));
}

export async function listStarred({ signal }: Sig = {}): Promise<string[]> {
  const r = await requestJson<{ session_ids?: string[] | null }>('/starred', { signal });
  return r?.session_ids ?? [];
}

export async function starSession(id: string): Promise<void> {
  await apiFetch(`/sessions/${enc(id)}/star`, { method: 'PUT' });
}

export async function unstarSession(id: string): Promise<void> {
  await apiFetch(`/sessions/${enc(id)}/star`, { method: 'DELETE' });
}

export async function bulkStar(ids: string[]): Promise<void> {
  await apiFetch('/starred/bulk', { method: 'POST', body: { session_ids: ids } });
}

export async function renameSession(id: string, displayName: string | null): Promise<void> {
  await apiFetch(`/sessions/${enc(id)}/rename`, { method: 'PATCH', body: { display_name: displayName } });
}

export async function trashSession(id: string): Promise<void> {
  await apiFetch(`/sessions/${enc(id)}`, { method: 'DELETE' });
}

export async function restoreSession(id: string): Promise<void> {
  await apiFetch(`/sessions/${enc(id)}/restore`, { method: 'POST' });
}

export async function deleteForever(id: string): Promise<void> {
  await apiFetch(`/sessions/${enc(id)}/permanent`, { method: 'DELETE' });
}

export async function listTrash({ signal }: Sig = {}): Promise<Session[]> {
  const r = await requestJson<{ sessions?: Session[] | null }>('/trash', { signal });
  return r?.sessions ?? [];
}

export async function emptyTrash(): Promise<void> {
  await apiFetch('/trash', { method: 'DELETE' });
}

export interface Pin {
  id: number;
  session_id: string;
  message_id: number;
  ordinal: number;
  note?: string | null;
  role?: string;
  content?: string;
  session_project?: string;
  session_agent?: string;
  session_display_name?: string | null;
  session_first_message?: string | null;
  created_at?: string;
}

export async function listPins({ signal }: Sig = {}): Promise<Pin[]> {
  const r = await requestJson<{ pins?: Pin[] | null }>('/pins', { signal });
  return r?.pins ?? [];
}

export async function listSessionPins(id: string, { signal }: Sig = {}): Promise<Pin[]> {
  const r = await requestJson<{ pins?: Pin[] | null }>(`/sessions/${enc(id)}/pins`, { signal });
  return r?.pins ?? [];
}

export async function pinMessage(sessionId: string, messageId: number | string): Promise<void> {
  await apiFetch(`/sessions/${enc(sessionId)}/messages/${enc(String(messageId))}/pin`, { method: 'POST', body: { note: null } });
}

export async function unpinMessage(sessionId: string, messageId: number | string): Promise<void> {
  await apiFetch(`/sessions/${enc(sessionId)}/messages/${enc(String(messageId))}/pin`, { method: 'DELETE' });
}

export async function sessionDirectory(id: string): Promise<string> {
  const r = await requestJson<{ path?: string }>(`/sessions/${enc(id)}/directory`);
  return r?.path ?? '';
}

export interface Opener {
  id: string;
  name: string;
  kind: 'terminal' | 'editor' | 'files';
}

export async function listOpeners(): Promise<Opener[]> {
  const r = await requestJson<{ openers?: Opener[] | null }>('/openers');
  return r?.openers ?? [];
}

export async function openSessionIn(id: string, openerId: string): Promise<void> {
  await apiFetch(`/sessions/${enc(id)}/open`, { method: 'POST', body: { opener_id: openerId } });
}

export interface ResumeAnswer {
  launched?: boolean;
  terminal?: string;
  command?: string;
  cwd?: string;
}

export function resumeSession(id: string, body: { opener_id?: string; command_only?: boolean }): Promise<ResumeAnswer> {
  return requestJson<ResumeAnswer>(`/sessions/${enc(id)}/resume`, { method: 'POST', body });
}

export interface ActivityBucket {
  start_time: string;
  end_time: string;
  user_count: number;
  assistant_count: number;
  first_ordinal: number | null;
}

export interface Activity {
  buckets: ActivityBucket[] | null;
  interval_seconds: number;
  total_messages: number;
}

export function getActivity(id: string, { signal }: Sig = {}): Promise<Activity> {
  return requestJson<Activity>(`/sessions/${enc(id)}/activity`, { signal });
}

export interface TimingCall {
  ordinal: number;
  tool_name: string;
  category: string;
  duration_ms: number;
  input_preview?: string;
  started_at?: string;
}

export interface TimingCategory {
  category: string;
  call_count: number;
  duration_ms: number;
  estimated_duration_ms: number;
}

export interface TimingTurn {
  ordinal: number;
  started_at?: string;
  duration_ms: number;
  primary_category: string;
}

export interface Timing {
  started_at?: string;
  ended_at?: string;
  duration_ms: number;
  tool_duration_ms: number;
  estimated_tool_duration_ms: number;
  tool_call_count: number;
  measured_tool_call_count: number;
  turn_count: number;
  slowest_tool_calls?: TimingCall[] | null;
  slowest_estimated_calls?: TimingCall[] | null;
  by_category?: TimingCategory[] | null;
  turns?: TimingTurn[] | null;
  timing_quality?: string;
}

export function getTiming(id: string, { signal }: Sig = {}): Promise<Timing> {
  return requestJson<Timing>(`/sessions/${enc(id)}/timing`, { signal });
}

export interface Usage {
  cost_usd?: number;
  has_cost?: boolean;
  cost_status?: string;
  output_tokens?: number;
  total_tokens?: number;
  cache_creation_input_tokens?: number;
  cache_read_input_tokens?: number;
  unpriced_models?: string[] | null;
  [key: string]: unknown;
}

export function getUsage(id: string, { signal }: Sig = {}): Promise<Usage> {
  return requestJson<Usage>(`/sessions/${enc(id)}/usage`, { signal });
}

export async function githubConfigured(): Promise<boolean> {
  const r = await requestJson<{ configured?: boolean }>('/config/github');
  return !!r?.configured;
}

export async function saveGithubToken(token: string): Promise<void> {
  await apiFetch('/config/github', { method: 'POST', body: { token } });
}

export function publishGist(id: string): Promise<{ view_url: string; gist_url: string }> {
  return requestJson(`/sessions/${enc(id)}/publish`, { method: 'POST' });
}
