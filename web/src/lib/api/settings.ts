// Calls of the settings page: settings, terminal, GitHub token, agents,
// opening paths, the desktop icon, the gateway, cloud sync, the hosted
// service's code storage and review settings, and the chat-export import.

import { ApiError, requestJson } from './client';
import type { Settings } from './endpoints';
import { eventJson, runEventStream } from './sse';
import type { ImportResult, ImportSource } from '../settings/rules';
import { importSources } from '../settings/rules';

export interface TerminalConfig {
  mode: 'auto' | 'custom' | 'clipboard';
  custom_bin?: string;
  custom_args?: string;
}

export interface FullSettings extends Settings {
  agent_dirs?: Record<string, string[]>;
  github_configured?: boolean;
  terminal?: TerminalConfig;
  context_file_patterns?: string[];
  telemetry?: { enabled: boolean; available: boolean; active: boolean };
  config_path?: string;
  /** The server's home directory (for callers on its machine). */
  home_dir?: string;
  /** The agents' folders above that do not exist. */
  missing_agent_dirs?: string[];
  icon_variant?: string;
}

export interface AgentCount {
  name: string;
  session_count: number;
  message_count: number;
  last_seen: string;
}

export async function putSettings(body: Record<string, unknown>): Promise<FullSettings> {
  return requestJson<FullSettings>('/settings', { method: 'PUT', body });
}

export async function saveTerminal(body: TerminalConfig): Promise<void> {
  await requestJson<unknown>('/config/terminal', { method: 'POST', body });
}

export async function saveGithubToken(token: string): Promise<void> {
  await requestJson<unknown>('/config/github', { method: 'POST', body: { token } });
}

/**
 * Every indexed session of each agent: single-prompt sessions included (the
 * route leaves them out unless asked), as are automated ones.
 */
export async function listAgentCounts(): Promise<AgentCount[]> {
  const r = await requestJson<{ agents: AgentCount[] | null }>('/agents', { params: { include_one_shot: 'true' } });
  return r?.agents ?? [];
}

export async function openLocalPath(path: string): Promise<void> {
  await requestJson<unknown>('/local/open-path', { method: 'POST', body: { path } });
}

export async function putIconVariant(variant: string): Promise<void> {
  await requestJson<unknown>('/desktop/icon-variant', { method: 'PUT', body: { variant } });
}

// ---- Gateway --------------------------------------------------------------------

export interface GatewayAgent {
  id: string;
  name: string;
  description?: string;
  applied: boolean;
  error?: string;
}

export interface GatewayStatus {
  gateway_active: boolean;
  gateway_url?: string;
  agents: GatewayAgent[];
}

export function getGatewayStatus(): Promise<GatewayStatus> {
  return requestJson<GatewayStatus>('/account/gateway/status');
}

export function setGateway(agent: string, connect: boolean): Promise<GatewayStatus> {
  return requestJson<GatewayStatus>(`/account/gateway/${connect ? 'connect' : 'disconnect'}`, { method: 'POST', body: { agent } });
}

// ---- Cloud sync -------------------------------------------------------------------

export interface CloudSyncStatus {
  enabled: boolean;
  running: boolean;
  last_run_at?: string;
  next_run_at?: string;
  pending: number;
  failed: number;
  uploaded_today: number;
  blocked_today: number;
  last_error?: string;
}

export interface CloudSyncLogEntry {
  file_path: string;
  agent_type?: string;
  status: string;
  error?: string;
  rule?: string;
  updated_at?: string;
}

export interface CloudSyncExplain {
  show: boolean;
  org_id?: string;
  agent_dirs?: Record<string, string[]>;
}

export const cloudSync = {
  status: () => requestJson<CloudSyncStatus>('/cloudsync/status'),
  log: async () => (await requestJson<{ entries: CloudSyncLogEntry[] | null }>('/cloudsync/log', { params: { limit: 50 } }))?.entries ?? [],
  enable: () => requestJson<CloudSyncStatus>('/cloudsync/enable', { method: 'POST' }),
  disable: () => requestJson<CloudSyncStatus>('/cloudsync/disable', { method: 'POST' }),
  retry: () => requestJson<{ retried: number }>('/cloudsync/retry-failed', { method: 'POST' }),
  explain: () => requestJson<CloudSyncExplain>('/cloudsync/explain'),
  dismiss: async () => void (await requestJson<unknown>('/cloudsync/explain/dismiss', { method: 'POST' })),
};

// ---- GitHub App and review settings, through the hosted service ---------------------

export interface Installation {
  id: string | number;
  account_login?: string;
  account_type?: string;
  [key: string]: unknown;
}

export interface Repo {
  id?: string | number;
  installation_id?: string | number;
  owner?: string;
  name?: string;
  full_name?: string;
  display_name?: string;
  default_branch?: string;
  [key: string]: unknown;
}

/** An answer's list, whether bare or under `key`; anything else is empty. */
export function listOf<T>(body: unknown, key: string): T[] {
  if (Array.isArray(body)) return body as T[];
  const inner = body && typeof body === 'object' ? (body as Record<string, unknown>)[key] : undefined;
  return Array.isArray(inner) ? (inner as T[]) : [];
}

const enc = encodeURIComponent;

export const codeStorage = {
  installations: async () => listOf<Installation>(await requestJson<unknown>('/codestorage/installations'), 'installations'),
  verify: (id: string) => requestJson<Installation>(`/codestorage/installations/${enc(id)}/verify`, { method: 'POST' }),
  unlink: async (id: string, revoke: boolean) =>
    void (await requestJson<unknown>(`/codestorage/installations/${enc(id)}`, { method: 'DELETE', params: { revoke: revoke ? 'true' : undefined } })),
  installationRepos: async (id: string) => listOf<Repo>(await requestJson<unknown>(`/codestorage/installations/${enc(id)}/repos`), 'repos'),
  repos: async () => listOf<Repo>(await requestJson<unknown>('/codestorage/repos'), 'repos'),
  addRepo: (body: Record<string, unknown>) => requestJson<Repo>('/codestorage/repos', { method: 'POST', body }),
};

export interface RepoReviewSettings {
  repo: string;
  include_patterns: string[];
  exclude_patterns: string[];
  strictness: string;
  auto_dismiss_categories: string[];
}

export interface ReviewSettings {
  review_model?: string | null;
  system_prompt?: string | null;
  repos?: RepoReviewSettings[];
}

export const reviewSettings = {
  get: () => requestJson<ReviewSettings | null>('/review-settings'),
  put: (body: { review_model: string | null; system_prompt: string | null }) => requestJson<unknown>('/review-settings', { method: 'PUT', body }),
  putRepo: (repo: string, body: Omit<RepoReviewSettings, 'repo'>) => requestJson<unknown>(`/review-settings/repos/${enc(repo)}`, { method: 'PUT', body }),
  deleteRepo: (repo: string) => requestJson<unknown>(`/review-settings/repos/${enc(repo)}`, { method: 'DELETE' }),
};

// ---- Import ---------------------------------------------------------------------------

/**
 * Uploads an export as the form field "file", asking for an event stream;
 * `onProgress` gets the running counts and `onIndexing` the index rebuild.
 * A JSON answer is the result itself.
 */
export async function importExport({
  source,
  file,
  onProgress,
  onIndexing,
}: {
  source: ImportSource;
  file: File;
  onProgress: (r: ImportResult) => void;
  onIndexing: () => void;
}): Promise<ImportResult> {
  const form = new FormData();
  form.append('file', file, file.name);
  let done: ImportResult | null = null;
  try {
    await runEventStream(importSources[source].route, {
      method: 'POST',
      form,
      finalEvent: 'done',
      endedMessage: 'Import stream ended without result',
      onEvent: (ev) => {
        if (ev.event === 'progress') onProgress(eventJson<ImportResult>(ev));
        else if (ev.event === 'indexing') onIndexing();
        else if (ev.event === 'error') {
          let msg = '';
          try {
            msg = eventJson<{ error?: string }>(ev).error ?? '';
          } catch {
            msg = '';
          }
          throw new Error(msg || 'Import failed');
        } else if (ev.event === 'done') done = eventJson<ImportResult>(ev);
      },
    });
  } catch (err) {
    // A refusal without a message reads as its status text.
    if (err instanceof ApiError && err.message === `API ${err.status}`) throw new Error(err.statusText || 'Import failed');
    throw err;
  }
  if (!done) throw new Error('Import stream ended without result');
  return done;
}

/** Asks another server's version with its token (the remote-access connection test). */
export async function testRemote(address: string, token: string): Promise<string> {
  let res: Response;
  try {
    res = await fetch(`${address}/api/v1/version`, { headers: token ? { Authorization: `Bearer ${token}` } : {} });
  } catch {
    return 'Connection failed';
  }
  if (!res.ok) return `Server returned ${res.status}`;
  try {
    const v = (await res.json()) as { version?: string };
    return `Connected (v${v.version ?? '?'})`;
  } catch {
    return 'Connection failed';
  }
}

