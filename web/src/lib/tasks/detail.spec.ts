import { describe, expect, test } from 'vitest';
import type { TaskDetail } from '../api/tasks';
import { detailView, openAction } from './detail';

// Replies of GET /api/v1/tasks/{id} as the server writes them: the stored
// parameters, summary and result are JSON objects, not texts.
const contextReply: TaskDetail = JSON.parse(`{"task":{"id":12,"kind":"context_analysis","status":"succeeded","title":"Context analysis: CLAUDE.md","project":"demo_proj","agent":"claude",
  "params_json":{"content_length":18,"file_name":"CLAUDE.md","file_path":"/home/u/demo/CLAUDE.md","file_type":"context","original_sha256":"2a3f423fe0ea1c1d75638bd39c1c49c8f0a807068453122d56314bf3874414e8"},
  "summary_json":{"added_lines":1,"file_name":"CLAUDE.md","file_path":"/home/u/demo/CLAUDE.md","proposed_length":18,"removed_lines":1},
  "result_json":{"file_name":"CLAUDE.md","file_path":"/home/u/demo/CLAUDE.md","original_sha256":"2a3f","proposed_content":"# Rules\\nBe brief.\\n","proposed_sha256":"9f1c","unified_diff":"--- original\\n+++ proposed\\n # Rules\\n-Be short.\\n+Be brief.\\n"},
  "ref_id":"chat-1","created_at":"2026-12-16T10:00:00Z","started_at":"2026-12-16T10:00:00Z","completed_at":"2026-12-16T10:00:04Z"}}`);

const omittedReply: TaskDetail = JSON.parse(`{"task":{"id":13,"kind":"context_analysis","status":"succeeded","title":"Context analysis: big.md",
  "params_json":{"file_path":"/home/u/demo/big.md","original_sha256":"aa"},"summary_json":{"added_lines":40,"removed_lines":2,"proposed_length":90000},
  "result_json":{"artifact_omitted":true,"omission_reason":"context analysis result is too large","file_path":"/home/u/demo/big.md","proposed_sha256":"bb"},
  "created_at":"2026-12-16T10:00:00Z"}}`);

const insightReply: TaskDetail = JSON.parse(`{"task":{"id":5,"kind":"insight","status":"succeeded","title":"Daily activity","ref_id":"7","params_json":{"type":"daily_activity"},"created_at":"2026-12-15T09:00:00Z"},
  "insight":{"id":7,"type":"daily_activity","date_from":"2026-12-14","date_to":"2026-12-15","project":"","agent":"claude","model":"opus","prompt":"","content":"# Report","created_at":"2026-12-15T09:01:00Z"}}`);

describe('run details', () => {
  test('a context analysis shows file, lines changed, sizes, hashes, diff and content', () => {
    const v = detailView(contextReply);
    expect(v.facts).toEqual([
      { label: 'File', value: '/home/u/demo/CLAUDE.md' },
      { label: 'Lines changed', value: '+1 −1' },
      { label: 'Proposed size', value: '18 characters' },
      { label: 'Original SHA-256', value: '2a3f423fe0ea1c1d75638bd39c1c49c8f0a807068453122d56314bf3874414e8' },
      { label: 'Proposed SHA-256', value: '9f1c' },
    ]);
    expect(v.note).toBeNull();
    expect(v.diff).toBe('--- original\n+++ proposed\n # Rules\n-Be short.\n+Be brief.\n');
    expect(v.proposed).toBe('# Rules\nBe brief.\n');
    expect(openAction(contextReply.task)).toEqual({ label: 'Open file', page: 'context', params: { path: '/home/u/demo/CLAUDE.md' } });
  });

  test('an omitted artifact says why, with the stored counts', () => {
    const v = detailView(omittedReply);
    expect(v.note).toBe('The rewrite artifact was too large to persist: context analysis result is too large');
    expect(v.facts.find((f) => f.label === 'Lines changed')?.value).toBe('+40 −2');
    expect(v.diff).toBe('');
  });

  test.each([
    [insightReply, null, 'Range', '2026-12-14 – 2026-12-15'],
    [{ task: { ...insightReply.task, ref_id: '99' }, missing_ref: true }, 'The run record is preserved, but the referenced report is no longer available.', null, null],
    [{ task: { ...insightReply.task, ref_id: undefined } }, 'This historical task has no resolved report yet.', null, null],
  ] as [TaskDetail, string | null, string | null, string | null][])('a report task %#', (reply, note, label, value) => {
    const v = detailView(reply);
    expect(v.note).toBe(note);
    if (label) expect(v.facts.find((f) => f.label === label)?.value).toBe(value);
  });

  test('one day is shown as one date; each kind opens its page', () => {
    const oneDay = detailView({ ...insightReply, insight: { ...insightReply.insight!, date_from: '2026-12-15' } });
    expect(oneDay.facts.find((f) => f.label === 'Range')?.value).toBe('2026-12-15');
    expect(oneDay.facts.find((f) => f.label === 'Project')?.value).toBe('All projects');
    expect(openAction(insightReply.task)).toEqual({ label: 'Open Report', page: 'insights', params: { id: '7' } });
    expect(openAction({ ...insightReply.task, kind: 'permissions_scan' })?.label).toBe('Open live scan');
    expect(openAction({ ...insightReply.task, kind: 'agent_session', ref_id: 'c1' })).toEqual({ label: 'Open Ostrel', page: 'agent', params: { session: 'c1' } });
  });
});
