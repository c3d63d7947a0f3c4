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
const toolMarker = new RegExp(`^\\[(${toolWords})([^\\]]*)\\]`);
const closedThinking = /\[Thinking\]\n?([\s\S]*?)\n?\[\/Thinking\]/g;
const skillBlock = /\[Skill: ([\s\S]+?)\]\n?([\s\S]*?)\n?\[\/Skill\]/g;
const fence = /```(\w*)\n([\s\S]*?)```/g;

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

function blockEnd(s: string, from: number): number {
  if (from >= s.length) return from;
  if (s.startsWith('```', from) || s[from] === '[') return from;
  let best = s.length;
  for (const marker of ['\n```', '\n[', '\n\n']) {
    const at = s.indexOf(marker, from);
    if (at >= 0 && at < best) best = at;
  }
  return best;
}

function overlaps(matches: Match[], start: number, end: number): boolean {
  return matches.some((m) => m.start < end && start < m.end);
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
  const inside = (p: number) => inline.some((sp) => sp.start < p && p < sp.end) || fences.some((sp) => sp.start <= p && p < sp.end);
  const matches: Match[] = [];

  for (const m of s.matchAll(closedThinking)) {
    if (inside(m.index)) continue;
    matches.push({ start: m.index, end: m.index + m[0].length, block: { type: 'thinking', content: (m[1] ?? '').trim() } });
  }
  for (let pos = 0; ; ) {
    const at = s.indexOf('[Thinking]', pos);
    if (at < 0) break;
    const after = at + '[Thinking]'.length;
    if (inside(at)) {
      pos = after;
      continue;
    }
    const begin = s[after] === '\n' ? after + 1 : after;
    const end = blockEnd(s, begin);
    if (overlaps(matches, at, end)) {
      pos = after;
      continue;
    }
    matches.push({ start: at, end, block: { type: 'thinking', content: s.slice(begin, end).trim() } });
    pos = Math.max(end, after);
  }
  for (const m of s.matchAll(skillBlock)) {
    const end = m.index + m[0].length;
    if (inside(m.index) || overlaps(matches, m.index, end)) continue;
    matches.push({ start: m.index, end, block: { type: 'skill', name: m[1] ?? '', content: (m[2] ?? '').trim() } });
  }
  if (msg.has_tool_use) {
    for (let pos = 0; ; ) {
      const at = s.indexOf('[', pos);
      if (at < 0) break;
      const m = inside(at) ? null : toolMarker.exec(s.slice(at, at + 4096));
      if (!m) {
        pos = at + 1;
        continue;
      }
      const after = at + m[0].length;
      const begin = s[after] === '\n' ? after + 1 : after;
      const end = blockEnd(s, begin);
      if (overlaps(matches, at, end)) {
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
      pos = Math.max(end, at + 1);
    }
  }
  for (const m of s.matchAll(fence)) {
    const end = m.index + m[0].length;
    if (overlaps(matches, m.index, end)) continue;
    matches.push({ start: m.index, end, block: { type: 'code', language: m[1] ?? '', content: (m[2] ?? '').replace(/\n$/, '') } });
  }

  matches.sort((a, b) => a.start - b.start);
  const kept: Match[] = [];
  for (const m of matches) {
    const last = kept[kept.length - 1];
    if (!last || m.start >= last.end) kept.push(m);
  }

  const blocks: Block[] = [];
  const pushText = (text: string) => {
    const t = text.replace(/^(?:[ \t]*\n)+/, '').replace(/\s+$/, '');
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
