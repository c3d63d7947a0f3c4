// Calls of the context and permissions pages: the agents' context files, the
// project directories, the custom file patterns, and the permission scan
// with its removal of rules.

import { apiFetch, isApiError, requestJson } from './client';

export interface ContextFile {
  name: string;
  path: string;
  size: number;
  /** Unix seconds. */
  mod_time: number | string;
  agent: string;
  type: string;
  project: string;
  scope: string;
  frontmatter?: Record<string, unknown>;
}

export interface ProjectDir {
  name: string;
  dir: string;
}

export async function listContextFiles({ project, signal }: { project?: string; signal?: AbortSignal } = {}): Promise<ContextFile[]> {
  const r = await requestJson<{ files: ContextFile[] | null }>('/context-files', { params: { project }, signal });
  return r?.files ?? [];
}

/** A file's text (the server answers plain text). */
export async function getContextFileContent({ path, signal }: { path: string; signal?: AbortSignal }): Promise<string> {
  const res = await apiFetch('/context-files/content', { params: { path }, signal });
  return res.text();
}

export async function listProjectDirs({ signal }: { signal?: AbortSignal } = {}): Promise<ProjectDir[]> {
  const r = await requestJson<{ projects: ProjectDir[] | null }>('/project-dirs', { signal });
  return r?.projects ?? [];
}

// ---- Permissions ------------------------------------------------------------

export type Verdict = 'remove' | 'review' | 'keep';

export interface ScanSource {
  id: string;
  path: string;
  name: string;
  agent: string;
  type: string;
  project: string;
  scope: string;
  error?: string;
  total?: number;
  remove?: number;
  review?: number;
  keep?: number;
}

export interface Finding {
  id: string;
  source_id: string;
  source_name?: string;
  source_path?: string;
  project: string;
  scope?: string;
  permission_path?: string;
  rule?: string;
  category: string;
  category_label: string;
  verdict: Verdict;
  reason?: string;
  recommendation?: string;
  remediable: boolean;
}

export interface ScanCategory {
  id: string;
  label?: string;
  verdict?: string;
  count?: number;
}

export interface ScanSummary {
  total: number;
  remove: number;
  review: number;
  keep: number;
  files_scanned: number;
  files_errored: number;
}

export interface ScanResult {
  scan_id: string;
  scanned_at?: string;
  sources: ScanSource[] | null;
  findings: Finding[] | null;
  categories: (ScanCategory | string)[] | null;
  summary: ScanSummary;
}

export interface RemediationFileResult {
  source_id: string;
  path: string;
  status: string;
  removed: number;
  backup_path?: string;
  error?: string;
}

export interface RemediationResult {
  scan_id: string;
  changed_files: number;
  removed_findings: number;
  results: RemediationFileResult[] | null;
}

export async function latestPermissionsScan({ signal }: { signal?: AbortSignal } = {}): Promise<ScanResult | null> {
  const r = await requestJson<{ result: ScanResult | null }>('/permissions/scan/latest', { signal });
  return r?.result ?? null;
}

export function scanPermissions(): Promise<ScanResult> {
  return requestJson<ScanResult>('/permissions/scan', { method: 'POST' });
}

/** The answer of a removal; a 409 that carries a removal result is that result with `stale` set. */
export async function remediatePermissions(scanId: string, findingIds: string[]): Promise<{ result: RemediationResult; stale: boolean }> {
  try {
    const result = await requestJson<RemediationResult>('/permissions/remediate', {
      method: 'POST',
      body: { scan_id: scanId, finding_ids: findingIds },
    });
    return { result, stale: false };
  } catch (err) {
    const body = isApiError(err) && err.status === 409 ? conflictBody(err.message) : null;
    if (body) return { result: body, stale: true };
    throw err;
  }
}

// The client keeps a failure's `error` text as its message; a conflict
// answer is a removal result instead, which the message then holds whole.
function conflictBody(text: string): RemediationResult | null {
  try {
    const b = JSON.parse(text) as Partial<RemediationResult>;
    if (b && typeof b === 'object' && 'scan_id' in b && 'changed_files' in b && 'removed_findings' in b && 'results' in b) {
      return b as RemediationResult;
    }
  } catch {
    return null;
  }
  return null;
}
