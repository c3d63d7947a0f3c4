// Splitting a message's text into blocks: text, thinking, tool, code and
// skill. The rules are those of the Markdown export, so the page and the
// exported file cut a message the same way.

import { argvCommand, readableShellLines } from './shell';
import type { Message, ToolCall } from './types';

export type Block =
  | { type: 'text'; content: string }
  | { type: 'thinking'; content: string }
  | { type: 'tool'; label: string; toolName: string; content: string; call?: ToolCall }
  | { type: 'code'; language: string; content: string }
  | { type: 'skill'; name: string; content: string };

const toolAliases: Record<string, string> = {
  Agent: 'Task',
  exec_command: 'Bash',
  shell_command: 'Bash',
  write_stdin: 'Bash',
  shell: 'Bash',
  run_command: 'Bash',
  bash: 'Bash',
  apply_patch: 'Edit',
  str_replace: 'Edit',
  edit: 'Edit',
  create_file: 'Write',
  write: 'Write',
  read_file: 'Read',
  read: 'Read',
  find: 'Read',
  grep: 'Grep',
  glob: 'Glob',
};

/** A tool's display name. */
export function toolDisplayName(name: string): string {
  return toolAliases[name] ?? name;
}

const toolWords =
  'Tool|Read|Write|Edit|Bash|Glob|Grep|Other|TaskCreate|TaskUpdate|TaskGet|TaskList|Task|Agent|Skill|SendMessage|Question|Todo List|Entering Plan Mode|Exiting Plan Mode|exec_command|shell_command|write_stdin|apply_patch|shell|parallel|view_image|request_user_input|update_plan';
// Record text may hold any number of markers: every pattern here runs in
// time linear in the text. The tool marker's word is matched on a short
// slice; the bracketed blocks are found with indexOf, each search starting
// where the last one stopped, since a lazy regex over them would try every
// opening marker against the rest of the text (the skill block's name and
// body, two lazy groups, made that cubic).
const toolHead = new RegExp(`^\\[(${toolWords})`);
const toolHeadSpan = 64;
const toolMarkerSpan = 4096;
const fence = /```(\w*)\n([\s\S]*?)```/g;

interface Bracketed {
  index: number;
  end: number;
  /** The opening marker's argument (a skill's name), else "". */
  name: string;
  content: string;
}

/**
 * The blocks `open`…`close` of `s`, in order, not overlapping: a block runs
 * to the first `close` after its opening marker, without one line break
 * right after the marker and one right before `close`. With `named`, the
 * marker ends at the first "]" after a name of at least one character
 * ("[Skill: name]"), as `open` + lazy `([\s\S]+?)\]` would read it.
 */
function bracketed(s: string, open: string, close: string, named: boolean): Bracketed[] {
  const out: Bracketed[] = [];
  for (let pos = 0; ; ) {
    const index = s.indexOf(open, pos);
    if (index < 0) break;
    let after = index + open.length;
    let name = '';
    if (named) {
      const bracket = s.indexOf(']', after + 1);
      if (bracket < 0) break;
      name = s.slice(after, bracket);
      after = bracket + 1;
    }
    const at = s.indexOf(close, after);
    // No later opening marker can find a close either.
    if (at < 0) break;
    const begin = s[after] === '\n' ? after + 1 : after;
    const stop = at > begin && s[at - 1] === '\n' ? at - 1 : at;
    out.push({ index, end: at + close.length, name, content: s.slice(begin, stop) });
    pos = at + close.length;
  }
  return out;
}

interface Span {
  start: number;
  end: number;
}

/** Inline code spans: a run of k backticks closes at the next run of exactly k. */
export function inlineCodeSpans(s: string): Span[] {
  const spans: Span[] = [];
  let i = 0;
  while (i < s.length) {
    if (s[i] !== '`') {
      i++;
      continue;
    }
    let k = 0;
    while (s[i + k] === '`') k++;
    let j = i + k;
    let closed = -1;
    while (j < s.length) {
      if (s[j] !== '`') {
        j++;
        continue;
      }
      let m = 0;
      while (s[j + m] === '`') m++;
      if (m === k) {
        closed = j + m;
        break;
      }
      j += m;
    }
    if (closed < 0) {
      i += k;
    } else {
      spans.push({ start: i, end: closed });
      i = closed;
    }
  }
  return spans;
}

function fenceSpans(s: string): Span[] {
  const out: Span[] = [];
  for (const m of s.matchAll(fence)) out.push({ start: m.index, end: m.index + m[0].length });
  return out;
}

interface Match {
  start: number;
  end: number;
  block: Block;
}

const blockEndMarkers = ['\n```', '\n[', '\n\n'];

/**
 * The end of an unclosed block that begins at `from`: the next fence, marker
 * or blank line. Asked with positions that never decrease, it keeps the
 * next occurrence of each marker, so all its calls read the text once.
 */
function blockEnds(s: string): (from: number) => number {
  const next = blockEndMarkers.map(() => -1);
  return (from) => {
    if (from >= s.length) return from;
    if (s.startsWith('```', from) || s[from] === '[') return from;
    let best = s.length;
    blockEndMarkers.forEach((marker, i) => {
      if (next[i]! !== Infinity && next[i]! < from) {
        const at = s.indexOf(marker, from);
        next[i] = at < 0 ? Infinity : at;
      }
      best = Math.min(best, next[i]!);
    });
    return best;
  };
}

/**
 * The overlap test of one pass over the text: the blocks that earlier
 * passes took are disjoint, and a pass asks with starts that never
 * decrease, so one pointer walks them once; of the pass's own blocks only
 * the last can reach past a later start.
 */
class Taken {
  #prior: Match[];
  #next = 0;
  #lastEnd = -1;

  constructor(matches: Match[]) {
    this.#prior = [...matches].sort((a, b) => a.start - b.start);
  }

  overlaps(start: number, end: number): boolean {
    while (this.#next < this.#prior.length && this.#prior[this.#next]!.end <= start) this.#next++;
    const p = this.#prior[this.#next];
    return (p !== undefined && p.start < end) || this.#lastEnd > start;
  }

  take(end: number): void {
    this.#lastEnd = Math.max(this.#lastEnd, end);
  }
}

/** Whether `p` lies in one of `spans` (sorted, disjoint): after its start (or at it, with `atStart`) and before its end. */
function within(spans: Span[], p: number, atStart: boolean): boolean {
  let lo = 0;
  let hi = spans.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    const start = spans[mid]!.start;
    if (start < p || (atStart && start === p)) lo = mid + 1;
    else hi = mid;
  }
  return lo > 0 && p < spans[lo - 1]!.end;
}

function bashCommand(call: ToolCall | undefined): string {
  const input = parseInput(call?.input_json);
  const cmd = input['command'] ?? input['cmd'];
  if (typeof cmd === 'string') return cmd;
  if (Array.isArray(cmd)) return argvCommand(cmd.map(String));
  return '';
}

export function parseInput(json: string | undefined): Record<string, unknown> {
  if (!json) return {};
  try {
    const v: unknown = JSON.parse(json);
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  } catch {
    return {}; // unparsable input: shown without fields
  }
}

function fallbackContent(call: ToolCall): string {
  const name = toolDisplayName(call.tool_name);
  if (name === 'Bash') {
    const cmd = bashCommand(call);
    return cmd ? `$ ${cmd}` : '';
  }
  if (name === 'Read') {
    const input = parseInput(call.input_json);
    const v = input['file_path'] ?? input['path'] ?? input['pattern'];
    return typeof v === 'string' ? v : '';
  }
  return '';
}

/** The blocks of a message, in order of appearance, with its tool calls matched. */
export function splitBlocks(msg: Pick<Message, 'content' | 'has_tool_use' | 'tool_calls'>): Block[] {
  const s = msg.content ?? '';
  const inline = inlineCodeSpans(s);
  const fences = fenceSpans(s);
  const inside = (p: number) => within(inline, p, false) || within(fences, p, true);
  const matches: Match[] = [];

  for (const m of bracketed(s, '[Thinking]', '[/Thinking]', false)) {
    if (inside(m.index)) continue;
    matches.push({ start: m.index, end: m.end, block: { type: 'thinking', content: m.content.trim() } });
  }
  const thinkingEnd = blockEnds(s);
  let taken = new Taken(matches);
  for (let pos = 0; ; ) {
    const at = s.indexOf('[Thinking]', pos);
    if (at < 0) break;
    const after = at + '[Thinking]'.length;
    if (inside(at)) {
      pos = after;
      continue;
    }
    const begin = s[after] === '\n' ? after + 1 : after;
    if (taken.overlaps(at, at + 1)) {
      pos = after;
      continue;
    }
    const end = thinkingEnd(begin);
    if (taken.overlaps(at, end)) {
      pos = after;
      continue;
    }
    matches.push({ start: at, end, block: { type: 'thinking', content: s.slice(begin, end).trim() } });
    taken.take(end);
    pos = Math.max(end, after);
  }
  taken = new Taken(matches);
  for (const m of bracketed(s, '[Skill: ', '[/Skill]', true)) {
    if (inside(m.index) || taken.overlaps(m.index, m.end)) continue;
    matches.push({ start: m.index, end: m.end, block: { type: 'skill', name: m.name, content: m.content.trim() } });
    taken.take(m.end);
  }
  if (msg.has_tool_use) {
    // The "]" that ends a marker: the first after its "[", within the
    // marker's span. Kept between markers, so the text is searched once.
    let bracket = -1;
    const toolEnd = blockEnds(s);
    taken = new Taken(matches);
    for (let pos = 0; ; ) {
      const at = s.indexOf('[', pos);
      if (at < 0) break;
      const head = inside(at) ? null : toolHead.exec(s.slice(at, at + toolHeadSpan));
      if (head && bracket < at) {
        bracket = s.indexOf(']', at);
        if (bracket < 0) bracket = Infinity;
      }
      if (!head || bracket >= at + toolMarkerSpan) {
        pos = at + 1;
        continue;
      }
      const m = [s.slice(at, bracket + 1), head[1], s.slice(at + head[0].length, bracket)];
      const after = bracket + 1;
      const begin = s[after] === '\n' ? after + 1 : after;
      if (taken.overlaps(at, at + 1)) {
        pos = at + 1;
        continue;
      }
      const end = toolEnd(begin);
      if (taken.overlaps(at, end)) {
        pos = at + 1;
        continue;
      }
      const toolName = toolDisplayName(m[1] ?? '');
      // "[Bash: list files]" reads as "Bash list files".
      const args = (m[2] ?? '').trim().replace(/^:\s*/, '').trim();
      const body = s.slice(begin, end).trim();
      matches.push({
        start: at,
        end,
        block: { type: 'tool', toolName, label: args ? `${toolName} ${args}` : toolName, content: toolName === 'Bash' ? readableShellLines(body) : body },
      });
      taken.take(end);
      pos = Math.max(end, at + 1);
    }
  }
  taken = new Taken(matches);
  for (const m of s.matchAll(fence)) {
    const end = m.index + m[0].length;
    if (taken.overlaps(m.index, end)) continue;
    matches.push({ start: m.index, end, block: { type: 'code', language: m[1] ?? '', content: (m[2] ?? '').replace(/\n$/, '') } });
    taken.take(end);
  }

  matches.sort((a, b) => a.start - b.start);
  const kept: Match[] = [];
  for (const m of matches) {
    const last = kept[kept.length - 1];
    if (!last || m.start >= last.end) kept.push(m);
  }

  const blocks: Block[] = [];
  const pushText = (text: string) => {
    // trimEnd, not /\s+$/: that tries every start in a long run of blanks.
    const t = text.replace(/^(?:[ \t]*\n)+/, '').trimEnd();
    if (t) blocks.push({ type: 'text', content: t });
  };
  let pos = 0;
  for (const m of kept) {
    pushText(s.slice(pos, m.start));
    const prev = blocks[blocks.length - 1];
    if (m.block.type === 'thinking' && prev?.type === 'thinking') {
      prev.content = prev.content && m.block.content ? `${prev.content}\n\n${m.block.content}` : prev.content || m.block.content;
    } else {
      blocks.push(m.block);
    }
    pos = m.end;
  }
  pushText(s.slice(pos));
  if (kept.length === 0 && blocks.length === 0 && s.trim()) blocks.push({ type: 'text', content: s.trim() });

  // The n-th tool block takes the n-th tool call.
  const calls = msg.tool_calls ?? [];
  let next = 0;
  for (let i = 0; i < blocks.length; i++) {
    const b = blocks[i]!;
    if (b.type !== 'tool') continue;
    const call = calls[next++];
    if (!call) continue;
    b.call = call;
    if (toolDisplayName(call.tool_name) === 'Bash') {
      const cmd = bashCommand(call);
      if (cmd.includes('\n')) {
        b.content = `$ ${cmd}`;
        // Text that merely repeats the multi-line command goes.
        while (blocks[i + 1]?.type === 'text') {
          const t = (blocks[i + 1] as { content: string }).content;
          if (t.trim() === '' || cmd.includes(t.trim())) blocks.splice(i + 1, 1);
          else break;
        }
      }
    }
  }
  for (; next < calls.length; next++) {
    const call = calls[next]!;
    const name = toolDisplayName(call.tool_name);
    blocks.push({ type: 'tool', toolName: name, label: name, content: fallbackContent(call), call });
  }
  return blocks;
}

/** A message of tool calls only: tool use, and no text once thinking and tool markers are gone. */
export function isToolOnly(msg: Pick<Message, 'content' | 'has_tool_use' | 'tool_calls' | 'role'>, blocks?: Block[]): boolean {
  if (!msg.has_tool_use || msg.role !== 'assistant') return false;
  const bs = blocks ?? splitBlocks(msg);
  return bs.every((b) => b.type === 'tool' || b.type === 'thinking') && bs.some((b) => b.type === 'tool');
}
