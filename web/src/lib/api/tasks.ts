// Calls of the task history (Runs) and the recording of context analyses.

import { requestJson } from './client';
import type { Insight } from './insights';

export type TaskKind = 'insight' | 'permissions_scan' | 'context_analysis' | 'agent_session';
export type TaskStatus = 'running' | 'succeeded' | 'failed' | 'canceled';

export interface Task {
  id: number;
  kind: TaskKind | string;
  status: TaskStatus | string;
  title: string;
  project?: string;
  agent?: string;
  model?: string;
  ref_id?: string;
  params_json?: Record<string, unknown> | null;
  summary_json?: Record<string, unknown> | null;
  result_json?: Record<string, unknown> | null;
  error?: string;
  created_at: string;
  started_at?: string;
  completed_at?: string;
}

export interface TaskDetail {
  task: Task;
  insight?: Insight;
  missing_ref?: boolean;
}

export async function listTasks({
  kind,
  status,
  project,
  signal,
}: { kind?: string; status?: string; project?: string; signal?: AbortSignal } = {}): Promise<Task[]> {
  const r = await requestJson<{ tasks: Task[] | null }>('/tasks', { params: { kind, status, project }, signal });
  return r?.tasks ?? [];
}

export function getTask(id: number, { signal }: { signal?: AbortSignal } = {}): Promise<TaskDetail> {
  return requestJson<TaskDetail>(`/tasks/${id}`, { signal });
}

export async function deleteTask(id: number): Promise<void> {
  await requestJson<unknown>(`/tasks/${id}`, { method: 'DELETE' });
}

/** The fields of one context-analysis record; `id` names the task to update. */
export interface ContextAnalysisRecord {
  id?: number;
  status: TaskStatus;
  title: string;
  project: string;
  agent: string;
  file_path: string;
  file_name: string;
  file_type: string;
  ref_id: string;
  content_length: number;
  proposed_length: number;
  original_sha256: string;
  proposed_sha256: string;
  unified_diff: string;
  proposed_content: string;
  error: string;
}

export async function recordContextAnalysis(body: ContextAnalysisRecord): Promise<Task> {
  const r = await requestJson<{ task: Task }>('/tasks/context-analysis', { method: 'POST', body });
  return r.task;
}
