import { describe, expect, test } from 'vitest';
import { literalHitsFirst, searchHint, searchMinimum } from './palette';

describe('full-text search from the palette', () => {
  test.each([
    ['测试', 2, null],
    ['测', 2, "Type 1 more character to search the sessions' messages (at least 2)."],
    ['テスト', 2, null],
    ['파일', 2, null],
    ['ab', 3, "Type 1 more character to search the sessions' messages (at least 3)."],
    ['a', 3, "Type 2 more characters to search the sessions' messages (at least 3)."],
    ['c#', 3, "Type 1 more character to search the sessions' messages (at least 3)."],
    ['测a', 3, "Type 1 more character to search the sessions' messages (at least 3)."],
    ['c++', 3, null],
    ['  ', 3, null],
    ['', 3, null],
  ])('%j needs %i characters', (query, min, hint) => {
    expect(searchMinimum(query)).toBe(min);
    expect(searchHint(query)).toBe(hint);
  });

  test('hits of the whole symbol term come first, each group in its order', () => {
    const hits = [
      { name: 'git work', snippet: 'ran <mark>git</mark> -<mark>C</mark> repo status' },
      { name: 'options', snippet: 'pick Option <mark>C</mark> here' },
      { name: 'port', snippet: 'rewrite this <mark>C</mark>++ code in Rust' },
      { name: 'C++ build', snippet: 'the <mark>c</mark> flags' },
      { name: 'more', snippet: 'templates &amp; <mark>C</mark>++ &lt;vector&gt;' },
    ];
    expect(literalHitsFirst(hits, 'c++').map((h) => h.name)).toEqual(['port', 'C++ build', 'more', 'git work', 'options']);
    // A term of letters alone keeps the search's order.
    expect(literalHitsFirst(hits, 'c').map((h) => h.name)).toEqual(hits.map((h) => h.name));
    expect(literalHitsFirst([{ name: 'a', snippet: 'F# and <mark>C</mark>#' }, { name: 'b', snippet: '<mark>C</mark> only' }], 'C#').map((h) => h.name)).toEqual(['a', 'b']);
  });
});
