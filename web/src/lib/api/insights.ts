// Calls of the Reports page: stored reports, generation over an event
// stream, the session count of a range, and the skills that shape reports.

import { isApiError, requestJson, apiFetch } from './client';
import type { Session } from './endpoints';
import { eventJson, runEventStream } from './sse';

export interface Insight {
  id: number;
  type: string;
  date_from: string;
  date_to: string;
  project: string;
  agent: string;
  model: string;
  prompt: string;
  content: string;
  created_at: string;
}

export interface SkillMeta {
  slug: string;
  name: string;
  description: string;
  builtin: boolean;
  category?: string;
}

export interface Skill extends SkillMeta {
  instruction: string;
}

export interface RangeQuery {
  date_from: string;
  date_to: string;
  project?: string;
}

export interface GenerateRequest {
  type: string;
  date_from: string;
  date_to: string;
  project: string;
  prompt: string;
  agent: string;
}

export async function listInsights({ project, signal }: { project?: string; signal?: AbortSignal } = {}): Promise<Insight[]> {
  const r = await requestJson<{ insights: Insight[] | null }>('/insights', { params: { project }, signal });
  return r?.insights ?? [];
}

/** Deletes a report; one that is already gone counts as deleted. */
export async function deleteInsight(id: number): Promise<void> {
  try {
    await apiFetch(`/insights/${id}`, { method: 'DELETE' });
  } catch (err) {
    if (isApiError(err) && err.status === 404) return;
    throw err;
  }
}

export async function insightSessionCount(q: RangeQuery, { signal }: { signal?: AbortSignal } = {}): Promise<number> {
  const r = await requestJson<{ count: number }>('/insights/session-count', { params: { ...q }, signal });
  return r?.count ?? 0;
}

export async function insightSessions(q: RangeQuery, { signal }: { signal?: AbortSignal } = {}): Promise<Session[]> {
  const r = await requestJson<{ sessions: Session[] | null }>('/insights/sessions', { params: { ...q }, signal });
  return r?.sessions ?? [];
}

/** A generation's progress as the stream reports it. */
export interface GenerateProgress {
  onPhase: (phase: string) => void;
  onLog: (line: string) => void;
}

/** Generates a report; resolves with the stored report of the "done" event. */
export async function generateInsight(req: GenerateRequest, progress: GenerateProgress, signal?: AbortSignal): Promise<Insight> {
  let failure: string | null = null;
  let done: Insight | null = null;
  try {
    await runEventStream('/insights/generate', {
      method: 'POST',
      body: req,
      signal,
      finalEvent: 'done',
      endedMessage: 'Generate stream ended without done event',
      onEvent: (ev) => {
        if (ev.event === 'status') progress.onPhase(eventJson<{ phase?: string }>(ev).phase ?? '');
        else if (ev.event === 'log') progress.onLog(eventJson<{ line?: string }>(ev).line ?? '');
        else if (ev.event === 'done') done = eventJson<Insight>(ev);
        else if (ev.event === 'error') failure = eventJson<{ message?: string }>(ev).message || 'Generation failed';
      },
    });
  } catch (err) {
    if (failure) throw new Error(failure);
    if (isApiError(err)) throw new Error(`Generate request failed: ${err.status}`);
    throw err;
  }
  if (!done) throw new Error(failure ?? 'Generate stream ended without done event');
  return done;
}

export async function listSkills({ signal }: { signal?: AbortSignal } = {}): Promise<SkillMeta[]> {
  const r = await requestJson<{ skills: SkillMeta[] | null }>('/skills', { signal });
  return r?.skills ?? [];
}

export function getSkill(slug: string, { signal }: { signal?: AbortSignal } = {}): Promise<Skill> {
  return requestJson<Skill>(`/skills/${encodeURIComponent(slug)}`, { signal });
}

export function saveSkill(slug: string, body: { name: string; description: string; builtin: boolean; category?: string; instruction: string }): Promise<Skill> {
  const sent: Record<string, unknown> = { ...body };
  if (!body.category) delete sent['category'];
  return requestJson<Skill>(`/skills/${encodeURIComponent(slug)}`, { method: 'PUT', body: sent });
}

export async function deleteSkill(slug: string): Promise<void> {
  await apiFetch(`/skills/${encodeURIComponent(slug)}`, { method: 'DELETE' });
}

export async function resetSkillDefaults(): Promise<void> {
  await requestJson<unknown>('/skills/reset-defaults', { method: 'POST' });
}

export async function previewSkillPrompt(body: { type: string; date_from: string; date_to: string; project: string; prompt: string }): Promise<string> {
  const r = await requestJson<{ prompt: string }>('/skills/preview', { method: 'POST', body });
  return r?.prompt ?? '';
}
