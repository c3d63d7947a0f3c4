import { describe, expect, test } from 'vitest';
import { splitBlocks, type Block } from './blocks';
import { BlockCache, buildItems, isHidden, mainModel } from './items';
import { TranscriptLoader, type TranscriptApi } from './loader.svelte';
import { LruCache } from './lru';
import type { Message } from './types';
import type { BlockType } from '../prefs/preferences';

let nextId = 1;
function msg(ordinal: number, role: string, content: string, over: Partial<Message> = {}): Message {
  return { id: nextId++, session_id: 's', ordinal, role, content, content_length: content.length, ...over };
}

const brief = (bs: Block[]) =>
  bs.map((b) => {
    switch (b.type) {
      case 'tool':
        return `tool[${b.label}]:${b.content}`;
      case 'code':
        return `code[${b.language}]:${b.content}`;
      case 'skill':
        return `skill[${b.name}]:${b.content}`;
      default:
        return `${b.type}:${b.content}`;
    }
  });

describe('splitting messages into blocks', () => {
  test.each([
    ['closed thinking then text', '[Thinking]\nplan\n[/Thinking]\nDone', false, ['thinking:plan', 'text:Done']],
    ['bash marker and output', '[Bash: ls -la]\nfile.txt', true, ['tool[Bash ls -la]:file.txt']],
    ['markers in fenced code stay code', 'See:\n```md\n[Thinking] not really\n```\nok', false, ['text:See:', 'code[md]:[Thinking] not really', 'text:ok']],
    ['markers in inline code stay text', 'use `[Thinking]` tags', false, ['text:use `[Thinking]` tags']],
    ['open thinking ends at a bracket line', '[Thinking]\nhmm\nstill\n[Tool: Read]', true, ['thinking:hmm\nstill', 'tool[Tool Read]:']],
    ['adjacent thinking joins', '[Thinking]a[/Thinking][Thinking]b[/Thinking]', false, ['thinking:a\n\nb']],
    ['skill', 'x\n[Skill: pdf]\nbody\n[/Skill]', false, ['text:x', 'skill[pdf]:body']],
    ['tool markers need tool use', '[Bash: ls]\nout', false, ['text:[Bash: ls]\nout']],
    ['aliases', '[exec_command: ls]\n[Agent: explore]', true, ['tool[Bash ls]:', 'tool[Task explore]:']],
    ['plain text', '\n\nhello  \n', false, ['text:hello']],
  ])('%s', (_name, content, toolUse, want) => {
    expect(brief(splitBlocks({ content, has_tool_use: toolUse }))).toEqual(want);
  });

  test('tool calls pair with tool blocks in order; multi-line Bash shows the command; leftovers append', () => {
    const blocks = splitBlocks({
      content: '[Bash: build]\n$ make &&\nmake test\n\nmake test\n[Read: a.ts]',
      has_tool_use: true,
      tool_calls: [
        { tool_name: 'Bash', input_json: JSON.stringify({ command: 'make &&\nmake test' }) },
        { tool_name: 'Read', input_json: JSON.stringify({ file_path: '/a.ts' }) },
        { tool_name: 'Bash', input_json: JSON.stringify({ command: 'ls' }) },
        { tool_name: 'read_file', input_json: JSON.stringify({ file_path: '/b.ts' }) },
      ],
    });
    expect(brief(blocks)).toEqual(['tool[Bash build]:$ make &&\nmake test', 'tool[Read a.ts]:', 'tool[Bash]:$ ls', 'tool[Read]:/b.ts']);
    expect(blocks.every((b) => b.type !== 'tool' || b.call)).toBe(true);
  });
});

describe('display items', () => {
  const all = new Set<BlockType>(['user', 'assistant', 'thinking', 'tool', 'code']);
  const tool = (o: number, c = '[Bash: ls]') => msg(o, 'assistant', c, { has_tool_use: true });

  test('hidden messages', () => {
    expect(isHidden(msg(0, 'user', '  <command-name>/clear</command-name>'))).toBe(true);
    expect(isHidden(msg(0, 'user', 'This session is being continued from'))).toBe(true);
    expect(isHidden(msg(0, 'assistant', 'hi', { is_system: true }))).toBe(true);
    expect(isHidden(msg(0, 'assistant', '[Request interrupted'))).toBe(false);
    expect(isHidden(msg(0, 'user', 'please fix it'))).toBe(false);
  });

  test('tool-only messages form one group; focused mode keeps the last answer of finished turns', () => {
    const messages = [
      msg(0, 'user', 'do it'),
      msg(1, 'assistant', 'Sure.'),
      tool(2),
      tool(3, '[Thinking]x[/Thinking]\n[Read: a]'),
      msg(4, 'assistant', 'All done.'),
      msg(5, 'user', 'more'),
      msg(6, 'assistant', 'Working'),
      tool(7),
    ];
    const cache = new BlockCache();
    const items = buildItems(messages, cache, { filters: all, mode: 'normal', findActive: false });
    expect(items.map((i) => `${i.kind}:${i.ordinals.join(',')}`)).toEqual([
      'message:0', 'message:1', 'tools:2,3', 'message:4', 'message:5', 'message:6', 'tools:7',
    ]);
    const focused = buildItems(messages, cache, { filters: all, mode: 'focused', findActive: false });
    expect(focused.map((i) => i.ordinals.join(','))).toEqual(['0', '4', '5']);
    const noTools = buildItems(messages, cache, { filters: new Set(['user', 'assistant']), mode: 'normal', findActive: false });
    expect(noTools.map((i) => i.ordinals.join(','))).toEqual(['0', '1', '4', '5', '6']);
    const found = buildItems(messages, cache, { filters: new Set(['user']), mode: 'normal', findActive: true });
    expect(found).toHaveLength(items.length);
  });

  test('main model and the LRU cache', () => {
    const ms = [msg(0, 'assistant', '', { model: 'b' }), msg(1, 'assistant', '', { model: 'a' }), msg(2, 'user', '', { model: 'c' })];
    expect(mainModel(ms)).toBe('a');
    const lru = new LruCache<string, number>(2);
    lru.set('a', 1);
    lru.set('b', 2);
    expect(lru.get('a')).toBe(1);
    lru.set('c', 3);
    expect([lru.get('a'), lru.get('b'), lru.get('c')]).toEqual([1, undefined, 3]);
  });
});

describe('loading messages', () => {
  function fakeApi(total: number) {
    const state = { total, calls: [] as string[] };
    const api: TranscriptApi = {
      getCount: async () => state.total,
      getMessages: async (_id, q) => {
        state.calls.push(`${q.direction}:${q.from ?? ''}:${q.limit}`);
        const out: Message[] = [];
        if (q.direction === 'asc') {
          for (let o = q.from ?? 0; o < state.total && out.length < q.limit; o++) out.push(msg(o, 'user', `m${o}`));
        } else {
          for (let o = q.from ?? state.total - 1; o >= 0 && out.length < q.limit; o--) out.push(msg(o, 'user', `m${o}`));
        }
        return out;
      },
    };
    return { api, state };
  }

  test('a session of 2,500 loads ascending pages of 1,000', async () => {
    const { api, state } = fakeApi(2500);
    const t = new TranscriptLoader(api);
    await t.open('s');
    expect(state.calls).toEqual(['asc:0:1000', 'asc:1000:1000', 'asc:2000:1000']);
    expect(t.messages).toHaveLength(2500);
    expect(t.count).toBe(2500);
    expect(t.hasOlder).toBe(false);
  });

  test('a session of 25,000 shows 24,000..24,999 first and loads older pages on demand', async () => {
    const { api, state } = fakeApi(25_000);
    const t = new TranscriptLoader(api);
    await t.open('s');
    expect(state.calls).toEqual(['desc::1000']);
    expect(t.messages[0]!.ordinal).toBe(24_000);
    expect(t.messages.at(-1)!.ordinal).toBe(24_999);
    expect(t.hasOlder).toBe(true);
    await t.ensureLoaded(22_500);
    expect(state.calls.slice(1)).toEqual(['desc:23999:1000', 'desc:22999:1000']);
    expect(t.messages[0]!.ordinal).toBe(22_000);
  });

  test('a watch event after 3 new messages fetches only those; a shrink reloads everything', async () => {
    const { api, state } = fakeApi(40);
    const t = new TranscriptLoader(api);
    await t.open('s');
    state.calls = [];
    state.total = 43;
    await t.reload();
    expect(state.calls).toEqual(['asc:40:1000']);
    expect(t.messages.map((m) => m.ordinal).slice(-3)).toEqual([40, 41, 42]);
    state.calls = [];
    await t.reload();
    expect(state.calls).toEqual([]); // unchanged count
    state.total = 10;
    await t.reload();
    expect(state.calls).toEqual(['asc:0:1000']);
    expect(t.messages).toHaveLength(10);
  });

  test('a reload asked for while one runs is remembered and runs once after it', async () => {
    const { api, state } = fakeApi(5);
    let counts = 0;
    const counting: TranscriptApi = { ...api, getCount: async (id, signal) => (counts++, api.getCount(id, signal)) };
    const t = new TranscriptLoader(counting);
    await t.open('s');
    state.calls = [];
    counts = 0;
    state.total = 6;
    const first = t.reload();
    void t.reload();
    void t.reload();
    await first;
    expect(counts).toBe(2); // the running reload and one remembered rerun
    expect(state.calls).toEqual(['asc:5:1000']);
    expect(t.count).toBe(6);
  });

  // A session whose stored ordinals skip numbers (the store leaves some
  // parsed messages out) and whose count may be read before more messages
  // land: the ordinals and the count of the fake say what the store holds.
  function storeApi(ordinals: number[]) {
    const state = { ordinals, count: ordinals.length, calls: [] as string[], bytes: 0 };
    const api: TranscriptApi = {
      getCount: async () => state.count,
      getMessages: async (_id, q) => {
        state.calls.push(`${q.direction}:${q.from ?? ''}:${q.limit}`);
        const sorted = [...state.ordinals].sort((a, b) => a - b);
        const from = q.from ?? (q.direction === 'asc' ? 0 : Infinity);
        const picked = q.direction === 'asc' ? sorted.filter((o) => o >= from) : sorted.filter((o) => o <= from).reverse();
        const out = picked.slice(0, q.limit).map((o) => msg(o, 'user', `m${o}`, { id: `id${o}` }));
        state.bytes += out.length;
        return out;
      },
    };
    return { api, state };
  }

  test.each([
    {
      name: 'ordinals that skip numbers still take the delta',
      before: [0, 1, 3, 4, 6],
      after: [0, 1, 3, 4, 6, 8, 9],
      count: 7,
      want: [0, 1, 3, 4, 6, 8, 9],
    },
    {
      name: 'messages written after the count was read come along',
      before: [0, 1, 2],
      after: [0, 1, 2, 3, 4, 5, 6],
      count: 5, // read when only 3 and 4 had landed
      want: [0, 1, 2, 3, 4, 5, 6],
    },
  ])('$name: one request after the last loaded ordinal, no full reload', async ({ before, after, count, want }) => {
    const { api, state } = storeApi(before);
    const t = new TranscriptLoader(api);
    await t.open('s');
    state.calls = [];
    state.ordinals = after;
    state.count = count;
    await t.reload();
    expect(state.calls).toEqual([`asc:${before.at(-1)! + 1}:1000`]);
    expect(t.messages.map((m) => m.ordinal)).toEqual(want);
    expect(t.count).toBe(Math.max(count, after.length));
  });

  test('a count that grew with nothing after the last loaded message reloads it all, keeping the old messages until then', async () => {
    const { api, state } = storeApi([0, 1, 2]);
    const t = new TranscriptLoader(api);
    await t.open('s');
    // Rewritten: the same last ordinal, two more messages before it.
    state.ordinals = [0, 1, 1.5, 1.7, 2];
    state.count = 5;
    state.calls = [];
    const lengths: number[] = [];
    const reloaded = t.reload();
    // While the full reload runs, what was shown stays.
    for (let i = 0; i < 5; i++) {
      lengths.push(t.messages.length);
      await Promise.resolve();
    }
    await reloaded;
    expect(state.calls).toEqual(['asc:3:1000', 'asc:0:1000']);
    expect(lengths.every((n) => n === 3)).toBe(true);
    expect(t.messages).toHaveLength(5);
  });

  test('a first load that fails keeps the error; a retry after it loads the session', async () => {
    const { api, state } = storeApi([0, 1]);
    let down = true;
    const flaky: TranscriptApi = {
      ...api,
      getCount: async (id, signal) => {
        if (down) throw new Error('The Tarnwick server cannot be reached.');
        return api.getCount(id, signal);
      },
    };
    const t = new TranscriptLoader(flaky);
    await t.open('s');
    expect(t.messages).toHaveLength(0);
    expect((t.error as Error).message).toBe('The Tarnwick server cannot be reached.');
    down = false;
    state.calls = [];
    await t.retry();
    expect(t.error).toBeNull();
    expect(t.messages.map((m) => m.ordinal)).toEqual([0, 1]);
    expect(state.calls).toEqual(['asc:0:1000']);
  });

  test('opening another session drops the answers of the previous one', async () => {
    let release: () => void = () => undefined;
    const gate = new Promise<void>((r) => (release = r));
    const api: TranscriptApi = {
      getCount: async () => 1,
      getMessages: async (id) => {
        if (id === 'slow') await gate;
        return [msg(0, 'user', id)];
      },
    };
    const t = new TranscriptLoader(api);
    const slow = t.open('slow');
    await t.open('fast');
    release();
    await slow;
    expect(t.sessionId).toBe('fast');
    expect(t.messages.map((m) => m.content)).toEqual(['fast']);
  });
});
