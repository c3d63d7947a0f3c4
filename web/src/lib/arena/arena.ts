// The arena's figures and texts: what a column shows for one session from
// its record and its first messages, and the picker's filter.

import type { Session } from '../api/endpoints';
import type { Message } from '../transcript/types';
import { formatCost } from '../format/money';
import { promptWords, shortTokens } from '../sessions/text';

/** Messages a column loads; longer sessions show a truncation note. */
export const arenaMessageLimit = 1000;
/** Sessions the picker lists. */
export const pickerLimit = 200;

/** The session record as the detail route answers it. */
export interface ArenaSession extends Session {
  total_cost?: number;
  has_peak_context_tokens?: boolean;
  has_total_output_tokens?: boolean;
}

/** The message fields the figures read, beside the transcript's. */
export interface ArenaMessage extends Message {
  context_tokens?: number;
  output_tokens?: number;
  has_context_tokens?: boolean;
  has_output_tokens?: boolean;
}

/** Display name, else the first message, else the first 8 characters of the id. */
export function arenaTitle(s: Pick<Session, 'id' | 'display_name' | 'first_message'>): string {
  const name = s.display_name?.trim();
  if (name) return name;
  const first = promptWords(s.first_message ?? '');
  if (first) return first;
  return s.id.slice(0, 8);
}

/** "<s>s" under a minute, "<m>m" under an hour, else "<h>h <m>m"; whole units, rounded down. */
export function formatArenaDuration(ms: number): string {
  const s = Math.floor(Math.max(0, ms) / 1000);
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m`;
  return `${Math.floor(m / 60)}h ${m % 60}m`;
}

export interface ArenaFigures {
  /** The model of the most messages; ties go to the one seen first; "" without one. */
  model: string;
  peakContext: number;
  output: number;
  toolCalls: number;
  cost: number;
  messages: number;
  /** From the start to the end (or `now` while the session has not ended); null without a start. */
  durationMs: number | null;
}

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const time = (v: string | null | undefined): number | null => {
  if (!v) return null;
  const t = Date.parse(v);
  return Number.isFinite(t) ? t : null;
};

/**
 * A column's figures. The session record covers every message, the loaded
 * list only the first ones, so a figure the record states wins; the
 * messages fill in what it does not (and name the main model).
 */
export function arenaFigures(session: ArenaSession, messages: ArenaMessage[], now: number): ArenaFigures {
  const models = new Map<string, number>();
  let peak = 0;
  let output = 0;
  let tools = 0;
  let firstAt: number | null = null;
  for (const m of messages) {
    if (m.model) models.set(m.model, (models.get(m.model) ?? 0) + 1);
    if (m.has_context_tokens !== false) peak = Math.max(peak, num(m.context_tokens));
    if (m.has_output_tokens !== false) output += num(m.output_tokens);
    tools += m.tool_calls?.length ?? 0;
    const t = time(m.timestamp);
    if (t !== null) {
      firstAt = firstAt === null ? t : Math.min(firstAt, t);
    }
  }
  let model = '';
  let best = 0;
  for (const [name, n] of models) {
    if (n > best) [model, best] = [name, n];
  }
  const start = time(session.started_at) ?? firstAt;
  const end = time(session.ended_at) ?? now;
  return {
    model,
    peakContext: Math.max(peak, num(session.peak_context_tokens)),
    output: session.has_total_output_tokens ? num(session.total_output_tokens) : Math.max(output, num(session.total_output_tokens)),
    toolCalls: Math.max(tools, num(session.tool_call_count)),
    cost: num(session.total_cost),
    messages: Math.max(num(session.message_count), messages.length),
    durationMs: start === null ? null : Math.max(0, end - start),
  };
}

/** The texts of a column's figures, in the order shown. */
export function arenaFigureTexts(f: ArenaFigures): { label: string; value: string }[] {
  return [
    { label: 'Model', value: f.model || '—' },
    { label: 'Tokens', value: `${shortTokens(f.peakContext)} ctx / ${shortTokens(f.output)} out` },
    { label: 'Tool calls', value: String(f.toolCalls) },
    { label: 'Cost', value: formatCost(f.cost) },
    { label: 'Messages', value: String(f.messages) },
    { label: 'Duration', value: f.durationMs === null ? '—' : formatArenaDuration(f.durationMs) },
  ];
}

/** The note under a column whose list stops before the session does; null when it shows every message. */
export function truncationNote(shown: number, total: number): string | null {
  return total > shown ? `Showing first ${shown} of ${total} messages — list truncated.` : null;
}

/**
 * The picker's rows: the loaded sessions not shown in another column whose
 * title, id or project contains the filter (any case), at most 200.
 */
export function pickableSessions<T extends Session>(sessions: T[], excluded: ReadonlySet<string>, filter: string): T[] {
  const q = filter.trim().toLowerCase();
  const out: T[] = [];
  for (const s of sessions) {
    if (excluded.has(s.id)) continue;
    if (q && !arenaTitle(s).toLowerCase().includes(q) && !s.id.toLowerCase().includes(q) && !(s.project ?? '').toLowerCase().includes(q)) continue;
    out.push(s);
    if (out.length === pickerLimit) break;
  }
  return out;
}
