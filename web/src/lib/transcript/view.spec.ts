import { describe, expect, test } from 'vitest';
import { splitBlocks, type Block } from './blocks';
import { markMatches, resolveContextLink } from './render';
import { historyPreview, inputBody, metaTags, toolPreview } from './toolview';

type ToolB = Extract<Block, { type: 'tool' }>;
const tool = (name: string, input: unknown, content = '', extra: object = {}): ToolB => ({
  type: 'tool',
  label: name,
  toolName: name,
  content,
  call: { tool_name: name, category: name, input_json: JSON.stringify(input), ...extra },
});

describe('context links', () => {
  test.each([
    ['docs/a.md', '/home/u/proj', '/home/u/proj/docs/a.md'],
    ['./src/../lib/x.ts', '/home/u/proj', '/home/u/proj/lib/x.ts'],
    ['../../../../etc/x.md', '/home/u', '/home/etc/x.md'],
    ['notes.MD#top', '/p', '/p/notes.MD'],
    ['image.png', '/p', null],
    ['https://example.com/a.md', '/p', null],
    ['/abs/a.md', '/p', null],
    ['a.md', '', null],
  ])('%s in %s', (href, cwd, want) => {
    expect(resolveContextLink(href, cwd)).toBe(want);
  });

  test('find matches are marked in text only', () => {
    const root = document.createElement('div');
    root.innerHTML = '<p>Parser and <code>parser.cc</code></p><a href="/parser">x</a>';
    markMatches(root, 'PARSER');
    expect([...root.querySelectorAll('mark')].map((m) => m.textContent)).toEqual(['Parser', 'parser']);
    expect(root.querySelector('a')?.getAttribute('href')).toBe('/parser');
  });
});

describe('tool blocks', () => {
  test('meta tags by category, cut to length', () => {
    expect(metaTags(tool('Read', { file_path: '/a.ts', offset: 10, limit: 5 }))).toEqual([
      { key: 'file', value: '/a.ts' },
      { key: 'offset', value: '10' },
      { key: 'limit', value: '5' },
    ]);
    expect(metaTags(tool('Bash', { command: 'make\nmake test', description: 'd'.repeat(90) }))).toEqual([
      { key: 'description', value: `${'d'.repeat(79)}…` },
      { key: 'cmd', value: 'make' },
    ]);
    expect(metaTags(tool('TaskUpdate', { taskId: '3', status: 'completed' }))).toEqual([
      { key: 'task', value: '#3' },
      { key: 'status', value: 'completed' },
    ]);
    expect(metaTags(tool('Edit', { file_path: '/x', replace_all: true }))).toContainEqual({ key: 'mode', value: 'replace_all' });
  });

  test('input bodies and previews', () => {
    expect(inputBody(tool('Edit', { old_string: 'a', new_string: 'b' }))).toBe('--- old\na\n+++ new\nb');
    expect(inputBody(tool('Write', { file_path: '/x' }))).toBe('(empty file)');
    expect(inputBody(tool('Glob', { pattern: '*.ts', _i: 'x', agent__intent: 'y', path: '' }))).toBe('pattern: *.ts');
    expect(inputBody(tool('Task', { prompt: 'Explore the repo', description: 'd' }))).toBe('Explore the repo');
    expect(toolPreview(tool('Read', { file_path: '/a.ts' }))).toBe('/a.ts');
    expect(toolPreview(tool('Bash', {}, '\n$ ls -la\nout'))).toBe('$ ls -la');
    expect(historyPreview(tool('Bash', {}, '', { result_events: [{ status: 'running', content: 'a' }, { status: 'done', content: '\nok\nmore' }] }).call)).toBe('done: ok');
  });

  test('a real tool-only message pairs its calls', () => {
    const blocks = splitBlocks({
      content: '[Bash: Check current git state and contents]\n$ git status && ls',
      has_tool_use: true,
      tool_calls: [{ tool_name: 'Bash', category: 'Bash', input_json: '{"command":"git status && ls"}' }],
    });
    expect(blocks).toHaveLength(1);
    expect(blocks[0]).toMatchObject({ type: 'tool', label: 'Bash Check current git state and contents', content: '$ git status && ls' });
  });
});
