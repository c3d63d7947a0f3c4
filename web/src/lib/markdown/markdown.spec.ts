// @vitest-environment jsdom
// The sanitiser is checked against a standards-faithful DOM parser.
import DOMPurify from 'dompurify';
import { describe, expect, test } from 'vitest';
import { resolveLocalLink, splitFrontmatter } from './links';
import { renderMarkdown, sanitizeSnippet } from './markdown';

test.each([
  { name: 'script tags', md: 'hi <script>alert(1)</script>', absent: ['<script', 'alert(1)'] },
  { name: 'event handlers', md: '<img src="x.png" onerror="alert(1)">', absent: ['onerror'] },
  { name: 'script links', md: '[click](javascript:alert(1))', absent: ['javascript:'] },
  { name: 'inline styles', md: '<p style="position:fixed">x</p>', absent: ['style='] },
  { name: 'forms', md: '<form action="/api/v1/trash"><button>go</button></form>', absent: ['<form', '<button'] },
])('rendered Markdown drops $name', ({ md, absent }) => {
  const html = renderMarkdown(md);
  for (const a of absent) expect(html).not.toContain(a);
});

test('Markdown keeps its formatting and opens links in a new window without an opener', () => {
  const html = renderMarkdown('**bold** and `code`\n\n```ts\nconst a = 1 < 2;\n```\n\n[docs](https://example.com)');
  expect(html).toContain('<strong>bold</strong>');
  expect(html).toContain('class="language-ts"');
  expect(html).toContain('1 &lt; 2');
  expect(html).toMatch(/<a href="https:\/\/example.com" target="_blank" rel="noopener noreferrer">docs<\/a>/);
});

test("links open in a new window whatever hooks another user of the shared sanitiser adds", () => {
  // The diagram renderer hooks the shared default instance to put back each
  // link's own target once attributes are sanitised.
  DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    if (node.tagName === 'A') node.setAttribute('target', '_self');
  });
  try {
    const html = renderMarkdown('<a href="https://example.com" target="_self">docs</a> and [more](https://example.com/more)');
    expect(html).not.toContain('_self');
    expect(html.match(/target="_blank" rel="noopener noreferrer"/g)).toHaveLength(2);
  } finally {
    DOMPurify.removeHooks('afterSanitizeAttributes');
  }
});

test('a text nested deeper than the parser can follow is shown as text', () => {
  // The parser's recursion runs out of stack at a few thousand levels; each
  // level reads the rest of the line again, so a much longer line only makes
  // the test slow (seconds on a loaded machine, past the runner's limit).
  const deep = `${'>'.repeat(20_000)} <b>x</b>`;
  const html = renderMarkdown(deep);
  expect(html.startsWith('<pre>')).toBe(true);
  expect(html).toContain('&#60;b&#62;x');
  expect(html).not.toContain('<b>');
});

test('search snippets keep only <mark> and show every other tag as text', () => {
  expect(sanitizeSnippet('the <mark>parser</mark> <b onclick="x()">fails</b><script>x()</script>')).toBe(
    'the <mark>parser</mark> &#60;b onclick=&#34;x()&#34;&#62;fails&#60;/b&#62;&#60;script&#62;x()&#60;/script&#62;',
  );
  expect(sanitizeSnippet('<base href="">a &amp; <mark>b</mark> <mark >c</mark>')).toBe(
    '&#60;base href=&#34;&#34;&#62;a &#38;amp; <mark>b</mark> &#60;mark &#62;c</mark>',
  );
});

describe('local links and front matter', () => {
  test.each([
    ['docs/guide.md', '/home/u/proj/docs/guide.md'],
    ['./a/./b.ts', '/home/u/proj/a/b.ts'],
    ['../other/x.json', '/home/u/other/x.json'],
    ['../../../../../../etc/x.txt', '/home/etc/x.txt'],
    ['guide.md#part', '/home/u/proj/guide.md'],
    ['my%20notes.md', '/home/u/proj/my notes.md'],
    ['https://example.com/a.md', null],
    ['file:///etc/passwd.txt', null],
    ['/abs/a.md', null],
    ['#anchor', null],
    ['image.png', null],
  ])('%s', (href, want) => {
    expect(resolveLocalLink('/home/u/proj', href)).toBe(want);
  });

  test('a front-matter block at the start is split off', () => {
    expect(splitFrontmatter('---\nname: x\n---\n# T\n')).toEqual({ frontmatter: 'name: x', body: '# T\n' });
    expect(splitFrontmatter('# T\n---\na\n---\n')).toEqual({ frontmatter: null, body: '# T\n---\na\n---\n' });
  });
});
