import { describe, expect, test } from 'vitest';
import { splitBlocks, type Block } from './blocks';

const msg = (content: string, has_tool_use = false) => ({ content, has_tool_use, tool_calls: [] });

const show = (b: Block): string => {
  if (b.type === 'skill') return `skill[${b.name}]:${b.content}`;
  if (b.type === 'tool') return `tool[${b.label}]:${b.content}`;
  return `${b.type}:${b.content}`;
};

describe('bracketed blocks', () => {
  // Hand-checked against the reading of "[Skill: name]body[/Skill]": the
  // name ends at the first "]" after at least one character, the body at
  // the first close, each without one line break at its edges.
  test.each([
    ['a bracket in the body', '[Skill: a]b]\nbody\n[/Skill]', ['skill[a]:b]\nbody']],
    ['a name that starts with a bracket', '[Skill: ]x]\nc\n[/Skill]', ['skill[]x]:c']],
    ['a name over two lines', '[Skill: a\nb]c[/Skill]', ['skill[a\nb]:c']],
    ['two skills, the second unclosed', '[Skill: a]1[/Skill] [Skill: b]2', ['skill[a]:1', 'text: [Skill: b]2']],
    ['a name and no close', '[Skill: a] text', ['text:[Skill: a] text']],
    ['no bracket after the name', '[Skill: a [/Skill', ['text:[Skill: a [/Skill']],
    ['blank lines inside thinking', '[Thinking]\n\nx\n\n[/Thinking]', ['thinking:x']],
    ['a close with nothing between', 'a[Thinking][/Thinking]b', ['text:a', 'thinking:', 'text:b']],
  ])('%s', (_, content, want) => {
    expect(splitBlocks(msg(content)).map(show)).toEqual(want);
  });
});

// Record text is anyone's: every pattern over it must take time linear in
// its length. Each text is long enough that the former quadratic or cubic
// patterns took half a minute or more over it (the skill block's took 50 s
// over 3,000 "[Skill: x]"), where a linear reading takes milliseconds, so
// the runner's time limit fails only the former.
const hostile = { timeout: 10_000 };

describe('long hostile texts split in linear time', () => {
  const n = 100_000;
  test.each([
    ['skill openers without a close', '[Skill: x]'.repeat(3_000)],
    ['many skill openers without a close', '[Skill: x]'.repeat(n)],
    ['skill names without a bracket', '[Skill: '.repeat(n)],
    ['thinking openers without a close', '[Thinking]'.repeat(n)],
    ['thinking openers with text between', '[Thinking] a'.repeat(n)],
    ['tool markers without a bracket', '[Read '.repeat(n)],
    ['tool markers with text between', '[Read]x'.repeat(n)],
    ['tool markers inside a thinking block', `[Thinking]${'[Read]x'.repeat(n)}[/Thinking]`],
    ['inline code around markers', '`[Read]` [Read] '.repeat(n)],
    ['fences without a close', `\`\`\`a\n${'x'.repeat(10 * n)}`],
    ['blanks before the end', `a${' '.repeat(10 * n)}b`],
  ])('%s', hostile, (_, content) => {
    expect(splitBlocks(msg(content, true)).length).toBeGreaterThan(0);
  });

  test('openers with one close at the end make one block', hostile, () => {
    const blocks = splitBlocks(msg(`${'[Skill: x]'.repeat(n)}[/Skill]`));
    expect(blocks).toHaveLength(1);
    expect(blocks[0]).toMatchObject({ type: 'skill', name: 'x' });
    expect((blocks[0] as { content: string }).content).toBe('[Skill: x]'.repeat(n - 1));
  });
});
