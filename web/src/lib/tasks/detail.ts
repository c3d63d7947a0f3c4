// What the Runs page shows of a task: the facts of its kind, the message
// when its artifact is missing, and the action that opens what it made.

import type { PageName } from '../router/routes';
import type { TaskDetail, Task } from '../api/tasks';
import { diffCounts } from '../context/diff';

export interface Fact {
  label: string;
  value: string;
}

export interface DetailView {
  facts: Fact[];
  /** A line shown in place of (or above) the artifact. */
  note: string | null;
  diff: string;
  proposed: string;
  /** Markdown of a report. */
  report: string;
  /** Stored JSON shown as it is (permission scans). */
  raw: unknown[];
}

export interface OpenAction {
  label: string;
  page: PageName;
  params: Record<string, string>;
}

function text(o: Record<string, unknown> | null | undefined, key: string): string {
  const v = o?.[key];
  return typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '';
}

export function dateRange(from: string, to: string): string {
  return from === to || !to ? from : `${from} – ${to}`;
}

export function detailView(d: TaskDetail): DetailView {
  const t = d.task;
  const v: DetailView = { facts: [], note: null, diff: '', proposed: '', report: '', raw: [] };
  switch (t.kind) {
    case 'insight':
      if (d.insight) {
        const r = d.insight;
        v.facts = [
          { label: 'Type', value: r.type },
          { label: 'Template', value: text(t.params_json, 'type') || r.type },
          { label: 'Range', value: dateRange(r.date_from, r.date_to) },
          { label: 'Project', value: r.project || 'All projects' },
          { label: 'Runner', value: r.model ? `${r.agent} (${r.model})` : r.agent },
        ];
        v.report = r.content;
      } else if (d.missing_ref) {
        v.note = 'The run record is preserved, but the referenced report is no longer available.';
      } else {
        v.note = 'This historical task has no resolved report yet.';
      }
      break;
    case 'context_analysis': {
      const res = t.result_json ?? null;
      v.diff = text(res, 'unified_diff');
      v.proposed = text(res, 'proposed_content');
      const counts = v.diff ? diffCounts(v.diff) : { added: Number(text(t.summary_json, 'added_lines') || 0), removed: Number(text(t.summary_json, 'removed_lines') || 0) };
      v.facts = [
        { label: 'File', value: text(t.params_json, 'file_path') },
        { label: 'Lines changed', value: `+${counts.added} −${counts.removed}` },
        { label: 'Proposed size', value: `${text(t.summary_json, 'proposed_length') || '0'} characters` },
        { label: 'Original SHA-256', value: text(t.params_json, 'original_sha256') || text(res, 'original_sha256') || '—' },
        { label: 'Proposed SHA-256', value: text(res, 'proposed_sha256') || '—' },
      ];
      if (res?.['artifact_omitted']) v.note = `The rewrite artifact was too large to persist: ${text(res, 'omission_reason')}`;
      else if (!v.diff) v.note = 'No unified diff was stored for this task.';
      break;
    }
    case 'permissions_scan':
      v.note = 'This is the persisted privacy-preserving summary.';
      v.raw = [t.summary_json ?? {}, ...(t.result_json ? [t.result_json] : [])];
      break;
    case 'agent_session':
      v.facts = [
        { label: 'Title', value: text(t.params_json, 'title') || t.title },
        { label: 'Model', value: t.model || text(t.params_json, 'model') || 'Default' },
        { label: 'Last activity', value: text(t.summary_json, 'last_activity_at') || '—' },
        { label: 'Messages', value: text(t.summary_json, 'message_count') || '—' },
      ];
      break;
  }
  return v;
}

export function openAction(t: Task): OpenAction | null {
  switch (t.kind) {
    case 'permissions_scan':
      return { label: 'Open live scan', page: 'permissions', params: {} };
    case 'context_analysis': {
      const path = text(t.params_json, 'file_path');
      return path ? { label: 'Open file', page: 'context', params: { path } } : null;
    }
    case 'agent_session':
      return t.ref_id ? { label: 'Open Ostrel', page: 'agent', params: { session: t.ref_id } } : null;
    case 'insight':
      return t.ref_id ? { label: 'Open Report', page: 'insights', params: { id: t.ref_id } } : null;
    default:
      return null;
  }
}
