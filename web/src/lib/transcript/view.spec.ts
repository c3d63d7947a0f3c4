import { describe, expect, test } from 'vitest';
import { splitBlocks, type Block } from './blocks';
import { markMatches, resolveContextLink } from './render';
import { argvCommand, readableShellLines } from './shell';
import { cutStart, historyPreview, inputBody, isPathLike, labelParts, metaTags, toolPreview } from './toolview';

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
    // The label of "[Read: /a.ts]" names the file: the preview does not repeat it.
    expect(toolPreview({ ...tool('Read', { file_path: '/work/a.ts' }), label: 'Read /work/a.ts' })).toBe('');
    expect(toolPreview(tool('Bash', {}, '\n$ ls -la\nout'))).toBe('$ ls -la');
    expect(historyPreview(tool('Bash', {}, '', { result_events: [{ status: 'running', content: 'a' }, { status: 'done', content: '\nok\nmore' }] }).call)).toBe('done: ok');
  });

  test.each([
    // label, tool, its parts, whether what it was called on is a path
    ['Read /home/u/proj/src/lib/deep/file.ts', 'Read', { name: 'Read', args: '/home/u/proj/src/lib/deep/file.ts' }, true],
    ['Edit C:\\repo\\src\\main.rs', 'Edit', { name: 'Edit', args: 'C:\\repo\\src\\main.rs' }, true],
    ['Bash list files in src/', 'Bash', { name: 'Bash', args: 'list files in src/' }, false],
    ['Glob *.ts', 'Glob', { name: 'Glob', args: '*.ts' }, false],
    ['TodoWrite', 'TodoWrite', { name: 'TodoWrite', args: '' }, false],
  ])('tool row %s: its parts, and whether its end is what stays', (label, name, parts, path) => {
    const b: ToolB = { type: 'tool', label, toolName: name, content: '' };
    expect(labelParts(b)).toEqual(parts);
    expect(isPathLike(parts.args)).toBe(path);
  });

  test('a long path named only by the input keeps its file name in the preview', () => {
    const long = `/home/u/${'nested/'.repeat(20)}the-file.ts`; // 8 + 140 + 11 = 159 characters
    const got = toolPreview(tool('Read', { file_path: long }));
    expect([...got]).toHaveLength(100);
    expect(got.startsWith('…')).toBe(true);
    expect(got.endsWith('nested/the-file.ts')).toBe(true);
    expect(cutStart('abcdef', 4)).toBe('…def');
    expect(cutStart('abc', 4)).toBe('abc');
  });

  test.each([
    [['bash', '-lc', "rg --files -g 'AGENTS.md'"], "rg --files -g 'AGENTS.md'"],
    [['/bin/bash', '-c', 'cd web && npm test'], 'cd web && npm test'],
    [['sh', '-c', 'ls | wc -l', 'sh', 'extra'], 'ls | wc -l'],
    [['zsh', '-l', '-c', 'make'], 'make'],
    [['bash', 'script.sh', '-c', 'x'], "bash script.sh -c x"],
    [['python3', '-c', 'print(1)'], "python3 -c 'print(1)'"],
    [['git', 'commit', '-m', "it's done"], "git commit -m 'it'\\''s done'"],
    [['ls'], 'ls'],
  ])('argument vector %j reads as %s', (argv, want) => {
    expect(argvCommand(argv)).toBe(want);
  });

  test('a recorded argument vector shows as the command it runs', () => {
    expect(readableShellLines('$ ["bash","-lc","rg --files -g \'AGENTS.md\'"]')).toBe("$ rg --files -g 'AGENTS.md'");
    // Text that only looks like a vector stays as written.
    for (const text of ['$ [ -f x ] && echo y', '$ ["a", 1]', '$ []', 'output: ["bash","-c","x"]']) {
      expect(readableShellLines(text)).toBe(text);
    }
    const blocks = splitBlocks({
      content: '[Bash]\n$ ["bash","-lc","rg --files -g \'AGENTS.md\'"]',
      has_tool_use: true,
      tool_calls: [{ tool_name: 'shell', category: 'Bash', input_json: '{"command":["bash","-lc","rg --files -g \'AGENTS.md\'"]}' }],
    });
    expect(blocks).toHaveLength(1);
    expect(blocks[0]).toMatchObject({ type: 'tool', label: 'Bash', content: "$ rg --files -g 'AGENTS.md'" });
    expect(toolPreview(blocks[0] as ToolB)).toBe("$ rg --files -g 'AGENTS.md'");
    // A call without a marker in the text shows its command the same way.
    const [fallback] = splitBlocks({
      content: '',
      has_tool_use: true,
      tool_calls: [{ tool_name: 'shell', category: 'Bash', input_json: '{"command":["sh","-c","echo hi"]}' }],
    });
    expect(fallback).toMatchObject({ type: 'tool', content: '$ echo hi' });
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
