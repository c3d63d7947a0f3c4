// Typed calls of the routes the shell uses. Each takes one object parameter;
// the shapes are those of the server's JSON answers (only the fields the
// pages read are typed).

import { requestJson, type QueryParams } from './client';
import { eventJson, runEventStream, type SseEvent } from './sse';

export interface VersionInfo {
  version: string;
  commit: string;
  build_date: string;
  read_only?: boolean;
  capabilities?: { run_runtime_v1?: boolean };
}

export interface SyncStats {
  total_sessions: number;
  synced: number;
  skipped: number;
  failed: number;
  orphaned_copied?: number;
  warnings?: string[];
  aborted?: boolean;
  /** Sources read without error that gave no session, and the first of them by path. */
  no_session?: number;
  no_session_sources?: string[];
}

export interface SyncProgress {
  phase: string;
  current_project?: string;
  projects_total: number;
  projects_done: number;
  sessions_total: number;
  sessions_done: number;
  messages_indexed: number;
}

export interface SyncStatus {
  last_sync: string;
  stats: SyncStats | null;
}

export interface IndexStats {
  session_count: number;
  message_count: number;
  project_count: number;
  machine_count: number;
  earliest_session?: string;
}

export interface ProjectInfo {
  name: string;
  session_count: number;
}

export interface Settings {
  auth_token?: string;
  host?: string;
  port?: number;
  remote_access?: boolean;
  [key: string]: unknown;
}

export interface AccountStatus {
  logged_in: boolean;
  email?: string;
  user_id?: string;
  org_id?: string;
  gateway_active?: boolean;
  gateway_url?: string;
  session_status?: 'none' | 'active' | 'stale' | 'expired';
  role?: string;
  permissions?: string[];
}

export interface AccountInfo {
  org_name?: string;
  [key: string]: unknown;
}

export interface UpdateCheck {
  update_available: boolean;
  current_version: string;
  latest_version: string;
  is_dev_build: boolean;
}

export interface Session {
  id: string;
  project: string;
  machine: string;
  agent: string;
  first_message: string | null;
  display_name?: string | null;
  started_at: string | null;
  ended_at: string | null;
  created_at?: string | null;
  message_count: number;
  user_message_count: number;
  parent_session_id?: string | null;
  relationship_type?: string | null;
  deleted_at?: string | null;
  cwd?: string | null;
  peak_context_tokens?: number;
  total_output_tokens?: number;
  tool_call_count?: number;
}

export interface SessionPage {
  sessions: Session[];
  next_cursor?: string;
  total: number;
}

export interface SearchResult {
  session_id: string;
  project: string;
  agent: string;
  name: string;
  ordinal: number;
  session_ended_at: string;
  snippet: string;
  rank: number;
}

export interface SearchResponse {
  query: string;
  results: SearchResult[];
  count: number;
  next: number;
  /** How the query was read where it was not taken as typed (e.g. a lone AND searched as a word). */
  notice?: string;
}

export type SearchSort = 'relevance' | 'recency';

export interface StatsFilter {
  include_one_shot?: boolean;
  exclude_automated?: boolean;
}

// Flags travel only when on: the server treats anything but "true" as off.
function flags(f: StatsFilter | undefined): QueryParams {
  return {
    include_one_shot: f?.include_one_shot ? 'true' : undefined,
    exclude_automated: f?.exclude_automated ? 'true' : undefined,
  };
}

export function getVersion({ signal }: { signal?: AbortSignal } = {}): Promise<VersionInfo> {
  return requestJson<VersionInfo>('/version', { signal });
}

export function getSyncStatus({ signal }: { signal?: AbortSignal } = {}): Promise<SyncStatus> {
  return requestJson<SyncStatus>('/sync/status', { signal });
}

export function getStats({ filter, signal }: { filter?: StatsFilter; signal?: AbortSignal } = {}): Promise<IndexStats> {
  return requestJson<IndexStats>('/stats', { params: flags(filter), signal });
}

export async function listProjects({ filter, signal }: { filter?: StatsFilter; signal?: AbortSignal } = {}): Promise<ProjectInfo[]> {
  const r = await requestJson<{ projects: ProjectInfo[] | null }>('/projects', { params: flags(filter), signal });
  return r?.projects ?? [];
}

export function getSettings({ signal }: { signal?: AbortSignal } = {}): Promise<Settings> {
  return requestJson<Settings>('/settings', { signal });
}

export function getAccountStatus({ signal }: { signal?: AbortSignal } = {}): Promise<AccountStatus> {
  return requestJson<AccountStatus>('/account/status', { signal });
}

export function getAccountInfo({ signal }: { signal?: AbortSignal } = {}): Promise<AccountInfo> {
  return requestJson<AccountInfo>('/account/info', { signal });
}

export async function logout(): Promise<void> {
  await requestJson<unknown>('/account/logout', { method: 'POST' });
}

export function checkUpdate({ signal }: { signal?: AbortSignal } = {}): Promise<UpdateCheck> {
  return requestJson<UpdateCheck>('/update/check', { signal });
}

export async function putLoadingTheme({ body }: { body: Record<string, string> }): Promise<void> {
  await requestJson<unknown>('/desktop/loading-theme', { method: 'PUT', body });
}

export function searchSessions({
  q,
  project,
  sort,
  limit,
  signal,
}: {
  q: string;
  project?: string;
  sort?: SearchSort;
  limit?: number;
  signal?: AbortSignal;
}): Promise<SearchResponse> {
  return requestJson<SearchResponse>('/search', { params: { q, project, sort, limit }, signal });
}

/**
 * Runs a sync (or, with `full`, a resync) as an event stream: `onProgress`
 * gets each progress report; the result is the statistics of the "done"
 * event.
 */
export async function runSync({
  full = false,
  onProgress,
  signal,
}: {
  full?: boolean;
  onProgress: (p: SyncProgress) => void;
  signal?: AbortSignal;
}): Promise<SyncStats> {
  const done: SseEvent = await runEventStream(full ? '/resync' : '/sync', {
    method: 'POST',
    signal,
    finalEvent: 'done',
    endedMessage: 'Sync stream ended without done event',
    onEvent: (ev) => {
      if (ev.event === 'progress') onProgress(eventJson<SyncProgress>(ev));
    },
  });
  return eventJson<SyncStats>(done);
}
