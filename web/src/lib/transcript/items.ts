// From loaded messages to what the transcript lists: hidden messages left
// out, block filters and focused mode applied, and runs of tool-only
// assistant messages gathered into tool groups.

import type { BlockType, TranscriptMode } from '../prefs/preferences';
import { isToolOnly, splitBlocks, type Block } from './blocks';
import { LruCache } from './lru';
import type { Message } from './types';

const hiddenPrefixes = [
  'This session is being continued',
  '[Request interrupted',
  '<task-notification>',
  '<command-message>',
  '<command-name>',
  '<local-command-',
  'Stop hook feedback:',
];

export function isHidden(m: Pick<Message, 'role' | 'content' | 'is_system'>): boolean {
  if (m.is_system) return true;
  if (m.role !== 'user') return false;
  const t = (m.content ?? '').trim();
  return hiddenPrefixes.some((p) => t.startsWith(p));
}

export type DisplayItem =
  | { kind: 'message'; key: string; message: Message; blocks: Block[]; ordinals: number[] }
  | { kind: 'tools'; key: string; messages: Message[]; ordinals: number[]; timestamp: string | null };

/** Per-session caches of split blocks and the tool-only test (500 entries each). */
export class BlockCache {
  readonly blocks = new LruCache<string, Block[]>(500);
  readonly toolOnly = new LruCache<string, boolean>(500);

  static keyOf(m: Message): string {
    return `${m.id}:${m.content_length ?? m.content?.length ?? 0}:${m.has_tool_use ? 1 : 0}`;
  }

  blocksOf(m: Message): Block[] {
    return this.blocks.getOrSet(BlockCache.keyOf(m), () => splitBlocks(m));
  }

  isToolOnly(m: Message): boolean {
    return this.toolOnly.getOrSet(BlockCache.keyOf(m), () => isToolOnly(m, this.blocksOf(m)));
  }

  clear(): void {
    this.blocks.clear();
    this.toolOnly.clear();
  }
}

/** The filter type a block counts as: text and skill blocks count as the message's role. */
export function blockKind(b: Block, role: string): BlockType {
  if (b.type === 'text' || b.type === 'skill') return role === 'user' ? 'user' : 'assistant';
  return b.type;
}

export function visibleBlocks(blocks: Block[], role: string, filters: ReadonlySet<BlockType>, findActive: boolean): Block[] {
  if (findActive) return blocks;
  return blocks.filter((b) => filters.has(blockKind(b, role)));
}

export interface ItemOptions {
  filters: ReadonlySet<BlockType>;
  mode: TranscriptMode;
  findActive: boolean;
}

function messageListed(blocks: Block[], role: string, opts: ItemOptions): boolean {
  if (opts.findActive) return true;
  if (blocks.length === 0) return opts.filters.has(role === 'user' ? 'user' : 'assistant');
  return blocks.some((b) => opts.filters.has(blockKind(b, role)));
}

/** The display items of messages in ascending order of ordinal. */
export function buildItems(messages: readonly Message[], cache: BlockCache, opts: ItemOptions): DisplayItem[] {
  const groupTools = opts.findActive || opts.filters.has('tool');
  const items: DisplayItem[] = [];
  let run: Message[] = [];
  const flush = () => {
    if (run.length === 0) return;
    const first = run[0]!;
    items.push({
      kind: 'tools',
      key: `t:${first.ordinal}`,
      messages: run,
      ordinals: run.map((m) => m.ordinal),
      timestamp: first.timestamp ?? null,
    });
    run = [];
  };
  for (const m of messages) {
    if (isHidden(m)) continue;
    if (groupTools && cache.isToolOnly(m)) {
      run.push(m);
      continue;
    }
    flush();
    const blocks = cache.blocksOf(m);
    if (!messageListed(blocks, m.role, opts)) continue;
    items.push({ kind: 'message', key: `m:${m.ordinal}`, message: m, blocks, ordinals: [m.ordinal] });
  }
  flush();
  return opts.mode === 'focused' ? focus(items) : items;
}

/**
 * Focused mode: each user message and, of the assistant messages after it,
 * only the last one; that one goes too when a tool group follows it (the
 * turn is still working).
 */
export function focus(items: readonly DisplayItem[]): DisplayItem[] {
  const out: DisplayItem[] = [];
  let lastAnswer: DisplayItem | null = null;
  let toolsAfter = false;
  const close = () => {
    if (lastAnswer && !toolsAfter) out.push(lastAnswer);
    lastAnswer = null;
    toolsAfter = false;
  };
  for (const it of items) {
    if (it.kind === 'message' && it.message.role === 'user') {
      close();
      out.push(it);
    } else if (it.kind === 'message') {
      lastAnswer = it;
      toolsAfter = false;
    } else {
      toolsAfter = true;
    }
  }
  close();
  return out;
}

/** Index of the item covering an ordinal, -1 when none does. */
export function itemIndexOf(items: readonly DisplayItem[], ordinal: number): number {
  return items.findIndex((it) => it.ordinals.includes(ordinal));
}

/** The model most assistant messages name (ties to the alphabetically smaller). */
export function mainModel(messages: readonly Message[]): string {
  const counts = new Map<string, number>();
  for (const m of messages) if (m.role === 'assistant' && m.model) counts.set(m.model, (counts.get(m.model) ?? 0) + 1);
  let best = '';
  let bestN = 0;
  for (const [model, n] of counts) {
    if (n > bestN || (n === bestN && model < best)) {
      best = model;
      bestN = n;
    }
  }
  return best;
}
