import { describe, expect, test } from 'vitest';
import type { Session } from '../api/endpoints';
import { arenaFigures, arenaFigureTexts, arenaTitle, formatArenaDuration, pickableSessions, truncationNote, type ArenaMessage, type ArenaSession } from './arena';

const session = (over: Partial<ArenaSession> = {}): ArenaSession => ({
  id: 'abcdef1234567890',
  project: 'tarnwick',
  machine: 'm',
  agent: 'claude',
  first_message: null,
  started_at: '2026-03-01T10:00:00Z',
  ended_at: '2026-03-01T11:05:30Z',
  message_count: 5,
  user_message_count: 2,
  ...over,
});

let ordinal = 0;
const msg = (over: Partial<ArenaMessage>): ArenaMessage => ({ id: ordinal, session_id: 's', ordinal: ordinal++, role: 'assistant', content: '', ...over });

describe('arena column figures', () => {
  // Five messages: sonnet answers three times, opus once; contexts peak at
  // 48,200; outputs 120 + 900 + 0 + 2,500 = 3,520; tool calls 2 + 1 = 3.
  const messages = [
    msg({ role: 'user', content: 'fix it', timestamp: '2026-03-01T10:00:05Z' }),
    msg({ model: 'claude-sonnet', context_tokens: 12_000, output_tokens: 120, tool_calls: [{ tool_name: 'Read' }, { tool_name: 'Bash' }] }),
    msg({ model: 'claude-opus', context_tokens: 48_200, output_tokens: 900 }),
    msg({ model: 'claude-sonnet', context_tokens: 30_000, has_context_tokens: true, output_tokens: 0, tool_calls: [{ tool_name: 'Edit' }] }),
    msg({ model: 'claude-sonnet', context_tokens: 99_999, has_context_tokens: false, output_tokens: 2_500 }),
  ];

  test('from the messages when the record states none', () => {
    const f = arenaFigures(session({ total_cost: 1.234 }), messages, Date.parse('2026-03-02T00:00:00Z'));
    expect(f).toEqual({ model: 'claude-sonnet', peakContext: 48_200, output: 3_520, toolCalls: 3, cost: 1.234, messages: 5, durationMs: 3_930_000 });
    expect(arenaFigureTexts(f)).toEqual([
      { label: 'Model', value: 'claude-sonnet' },
      { label: 'Tokens', value: '48.2k ctx / 3.5k out' },
      { label: 'Tool calls', value: '3' },
      { label: 'Cost', value: '$1.23' },
      { label: 'Messages', value: '5' },
      { label: 'Duration', value: '1h 5m' },
    ]);
  });

  test("the record's totals win over a truncated list", () => {
    const rec = session({ message_count: 1_500, peak_context_tokens: 150_000, total_output_tokens: 2_000, has_total_output_tokens: true, tool_call_count: 40 });
    const f = arenaFigures(rec, messages, 0);
    expect([f.peakContext, f.output, f.toolCalls, f.messages]).toEqual([150_000, 2_000, 40, 1_500]);
  });

  test('a session that has not ended runs up to now; without a start the first message starts it', () => {
    const now = Date.parse('2026-03-01T10:00:45Z');
    expect(arenaFigures(session({ ended_at: null }), [], now).durationMs).toBe(45_000);
    expect(arenaFigures(session({ started_at: null, ended_at: '2026-03-01T10:02:05Z' }), messages, now).durationMs).toBe(120_000);
    expect(arenaFigures(session({ started_at: null }), [], now).durationMs).toBeNull();
  });

  test('a tie between models goes to the one seen first; no model at all shows a dash', () => {
    const tie = [msg({ model: 'b' }), msg({ model: 'a' }), msg({ model: 'a' }), msg({ model: 'b' })];
    expect(arenaFigures(session(), tie, 0).model).toBe('b');
    const f = arenaFigures(session({ started_at: null }), [msg({ role: 'user' })], 0);
    expect(arenaFigureTexts(f).map((t) => t.value)).toEqual(['—', '0 ctx / 0 out', '0', '$0.00', '5', '—']);
  });

  test.each([
    [0, '0s'],
    [59_999, '59s'],
    [60_000, '1m'],
    [3_599_000, '59m'],
    [3_600_000, '1h 0m'],
    [(26 * 60 + 7) * 60_000 + 59_000, '26h 7m'],
    [-5, '0s'],
  ])('duration of %i ms is %s', (ms, want) => {
    expect(formatArenaDuration(ms)).toBe(want);
  });

  test('the truncation note', () => {
    expect(truncationNote(1000, 1500)).toBe('Showing first 1000 of 1500 messages — list truncated.');
    expect(truncationNote(12, 12)).toBeNull();
  });
});

describe('arena picker', () => {
  const s = (id: string, over: Partial<Session> = {}): Session => session({ id, ...over });

  test.each([
    [{ display_name: 'Renamed', first_message: 'hello' }, 'Renamed'],
    [{ display_name: '  ', first_message: 'hello there' }, 'hello there'],
    [{ display_name: null, first_message: null }, 'abcdef12'],
  ])('title of %o is %s', (over, want) => {
    expect(arenaTitle(s('abcdef1234567890', over))).toBe(want);
  });

  const list = [
    s('aaa111', { first_message: 'Refactor the parser', project: 'tarnwick' }),
    s('bbb222', { display_name: 'Login bug', project: 'webshop' }),
    s('ccc333', { first_message: 'Write docs', project: 'Tarnwick-docs' }),
    s('ddd444', { first_message: 'parser tests', project: 'other' }),
  ];
  test.each([
    ['', [], ['aaa111', 'bbb222', 'ccc333', 'ddd444']],
    ['', ['bbb222'], ['aaa111', 'ccc333', 'ddd444']],
    ['PARSER', [], ['aaa111', 'ddd444']],
    ['parser', ['aaa111'], ['ddd444']],
    ['ccc3', [], ['ccc333']],
    ['  tarnwick ', [], ['aaa111', 'ccc333']],
    ['login', [], ['bbb222']],
    ['nothing', [], []],
  ])('filter %j without %j', (filter, excluded, want) => {
    expect(pickableSessions(list, new Set(excluded), filter).map((x) => x.id)).toEqual(want);
  });

  test('at most 200 rows', () => {
    const many = Array.from({ length: 250 }, (_, i) => s(`s${i}`));
    const rows = pickableSessions(many, new Set(['s0']), '');
    expect(rows).toHaveLength(200);
    expect(rows[0]!.id).toBe('s1');
    expect(rows[199]!.id).toBe('s200');
  });
});
