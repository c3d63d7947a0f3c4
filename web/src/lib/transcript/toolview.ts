// What a tool block shows besides its content: the one-line preview, meta
// tags by category, the input body, and the output and history previews.

import { cut } from '../sessions/text';
import { parseInput, toolDisplayName, type Block } from './blocks';
import type { ToolCall } from './types';

type ToolBlock = Extract<Block, { type: 'tool' }>;

export interface MetaTag {
  key: string;
  value: string;
}

function str(v: unknown): string {
  if (v === null || v === undefined) return '';
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  return JSON.stringify(v);
}

function firstLine(text: string): string {
  return text.split('\n').find((l) => l.trim() !== '')?.trim() ?? '';
}

export function categoryOf(b: ToolBlock): string {
  const c = b.call?.category;
  if (c && c !== 'Other') return c;
  const name = toolDisplayName(b.call?.tool_name || b.toolName);
  return name;
}

export function toolPreview(b: ToolBlock): string {
  const line = firstLine(b.content);
  if (line) return cut(line, 100);
  const input = parseInput(b.call?.input_json);
  const target = str(input['file_path'] ?? input['path'] ?? input['pattern']);
  // "[Read: /a/b.ts]" names the file in its label already.
  if (target && b.label.includes(target)) return '';
  return isPathLike(target) ? cutStart(target, 100) : cut(target, 100);
}

/**
 * A file path as a tool names it: one word holding a slash or backslash.
 * Where a row has no room for all of it, its end (the file name) is what
 * stays.
 */
export function isPathLike(text: string): boolean {
  return /^\S+$/.test(text) && /[\\/]/.test(text);
}

/** The last n-1 characters after "…" when the text is longer than n. */
export function cutStart(text: string, n: number): string {
  const chars = [...text];
  return chars.length > n ? `…${chars.slice(chars.length - (n - 1)).join('')}` : text;
}

/** A tool row's label split into the tool's name and what it was called on ("Read", "/a/b.ts"). */
export function labelParts(b: ToolBlock): { name: string; args: string } {
  const prefix = `${b.toolName} `;
  if (b.toolName && b.label.startsWith(prefix)) return { name: b.toolName, args: b.label.slice(prefix.length) };
  return { name: b.label, args: '' };
}

export function metaTags(b: ToolBlock): MetaTag[] {
  const input = parseInput(b.call?.input_json);
  const name = toolDisplayName(b.call?.tool_name || b.toolName);
  const tags: MetaTag[] = [];
  const add = (key: string, v: unknown, n?: number) => {
    const s = str(v);
    if (s) tags.push({ key, value: n ? cut(s, n) : s });
  };
  const file = input['file_path'] ?? input['path'];
  switch (name === 'TaskCreate' || name === 'TaskUpdate' ? name : categoryOf(b)) {
    case 'Read':
      add('file', file, 80);
      add('offset', input['offset']);
      add('limit', input['limit']);
      add('pages', input['pages']);
      break;
    case 'Edit':
      add('file', file, 80);
      if (input['replace_all']) tags.push({ key: 'mode', value: 'replace_all' });
      break;
    case 'Write':
      add('file', file, 80);
      break;
    case 'Grep':
      add('pattern', input['pattern'], 60);
      add('path', input['path'], 80);
      add('glob', input['glob']);
      add('mode', input['output_mode'] ?? input['mode']);
      break;
    case 'Glob':
      add('pattern', input['pattern']);
      add('path', input['path'], 80);
      break;
    case 'Bash':
      add('description', input['description'], 80);
      add('cmd', firstLine(str(input['command'] ?? input['cmd'])), 80);
      break;
    case 'Skill':
      add('skill', input['skill'] ?? input['name']);
      break;
    case 'TaskCreate':
      add('subject', input['subject']);
      add('description', input['description']);
      break;
    case 'TaskUpdate':
      if (input['taskId'] ?? input['task_id']) tags.push({ key: 'task', value: `#${str(input['taskId'] ?? input['task_id'])}` });
      add('status', input['status']);
      add('subject', input['subject']);
      break;
  }
  return tags;
}

export function isSubagentCall(b: ToolBlock): boolean {
  const n = b.call?.tool_name ?? b.toolName;
  return toolDisplayName(n) === 'Task' || n.toLowerCase().includes('subagent');
}

/** The input body of a block without content. */
export function inputBody(b: ToolBlock): string {
  const input = parseInput(b.call?.input_json);
  const name = toolDisplayName(b.call?.tool_name || b.toolName);
  if (isSubagentCall(b) && typeof input['prompt'] === 'string') return input['prompt'];
  if (name === 'Edit') {
    if (Array.isArray(input['edits'])) {
      return (input['edits'] as Record<string, unknown>[])
        .map((e) => {
          const op = str(e['op'] ?? e['operation']);
          const head = e['anchor']
            ? op === 'insert_after'
              ? `insert after ${str(e['anchor'])}`
              : `@ ${str(e['anchor'])}`
            : e['start'] !== undefined
              ? `@ ${str(e['start'])}..${str(e['end'])}`
              : e['pos'] !== undefined
                ? `${op} @ ${str(e['pos'])}`
                : e['tag']
                  ? `tag: ${str(e['tag'])}`
                  : op;
          const text = str(e['text'] ?? e['content'] ?? e['new_text']);
          const body = op === 'delete' ? '(delete)' : text ? cut(text, 400) : '(empty)';
          return `${head}\n${body}`;
        })
        .join('\n');
    }
    const oldS = str(input['old_string'] ?? input['old_str']);
    const newS = str(input['new_string'] ?? input['new_str']);
    if (oldS || newS) return `--- old\n${cut(oldS, 500)}\n+++ new\n${cut(newS, 500)}`;
  }
  if (name === 'Write') {
    const c = str(input['content']);
    return c ? cut(c, 500) : '(empty file)';
  }
  return Object.entries(input)
    .filter(([k, v]) => k !== 'agent__intent' && k !== '_i' && str(v) !== '')
    .map(([k, v]) => `${k}: ${cut(str(v), 200)}`)
    .join('\n');
}

export function outputPreview(call: ToolCall | undefined): string {
  return cut(firstLine(call?.result_content ?? ''), 100);
}

export function historyPreview(call: ToolCall | undefined): string {
  const last = call?.result_events?.[call.result_events.length - 1];
  if (!last) return '';
  return cut(`${last.status}: ${firstLine(last.content ?? '')}`, 100);
}
