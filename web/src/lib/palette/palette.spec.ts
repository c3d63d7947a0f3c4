import { describe, expect, test } from 'vitest';
import { pageNames } from '../router/routes';
import { actionRow, literalHitsFirst, navTargets, pageRow, quickActions, rankEntries, searchHint, searchMinimum, type PaletteEntry } from './palette';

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

describe('the order of the palette', () => {
  type Entry = Omit<PaletteEntry, 'id' | 'run'>;
  // The palette's own commands and pages, then sessions as the list and the
  // full-text search give them.
  const commands: Entry[] = quickActions.map(actionRow);
  const pages: Entry[] = navTargets.map(pageRow);
  const sessions: Entry[] = [
    { group: 'Sessions', title: 'Settings page crashes on save', description: 'web · Claude Code', keywords: ['web', 'claude'] },
    { group: 'Sessions', title: 'Generate a changelog', description: 'tools · Codex', keywords: ['tools', 'codex'] },
  ];
  // What the full-text search found for the query in a session's messages.
  const hit: Entry = { group: 'Sessions', title: 'Tidy the parser', description: 'core · Codex', keywords: [], snippet: 'the <mark>arena</mark> layout' };
  const all = [...commands, ...pages, ...sessions];
  const ranked = (q: string, found: Entry[] = []) => rankEntries([...all, ...found], q).map((e) => e.title);

  test.each([...commands, ...pages].map((e) => e.title))('the title %j typed is the row Enter runs', (title) => {
    expect(ranked(title)[0]).toBe(title);
    expect(ranked(title.toLowerCase())[0]).toBe(title);
    expect(ranked(`  ${title.toUpperCase()} `)[0]).toBe(title);
  });

  test.each([
    // The scan's description mentions settings: the page comes first.
    { q: 'Settings', first: 'Settings', next: ['Settings page crashes on save', 'Run permission scan'] },
    // A page's keyword names it as its title does: the page before a
    // command that has the word in its title.
    { q: 'scan', first: 'Permissions', next: ['Run permission scan'] },
    // A page's address and a command's keyword: the page.
    { q: 'insights', first: 'Reports', next: ['Configure a new insight report', 'Run insight report'] },
    // Page and commands alike start with the query: the page, then the
    // commands that only open something, then those that start work.
    { q: 'Run', first: 'Runs', next: ['Run permission scan', 'Run insight report'] },
    { q: 'insight report', first: 'Configure a new insight report', next: ['Run insight report', 'Reports'] },
    // The settings' keyword and the Config page's address and title.
    { q: 'config', first: 'Config', next: ['Settings'] },
    // The start of a page's title before a word inside a command's.
    { q: 'permission', first: 'Permissions', next: ['Run permission scan'] },
    { q: 'report', first: 'Reports', next: ['Configure a new insight report', 'Run insight report'] },
    { q: 'new insight', first: 'Configure a new insight report', next: [] },
    { q: 'ostrel', first: 'Ostrel', next: ['Start a new Ostrel chat'] },
    { q: 'usage', first: 'Cost & Usage', next: [] },
    { q: 'spend', first: 'Cost & Usage', next: [] },
    { q: 'security', first: 'Permissions', next: [] },
    // A session's title before a command that has the word as a keyword.
    { q: 'generate', first: 'Generate a changelog', next: ['Run insight report'] },
  ])('"$q": $first first, then $next', ({ q, first, next }) => {
    const got = ranked(q);
    expect(got[0]).toBe(first);
    expect(got.slice(1, 1 + next.length)).toEqual(next);
  });

  test('ties keep the groups in their order and each group in one piece', () => {
    // Nothing typed: everything as given, but for the commands that start
    // work, which follow the other commands (Enter never starts a scan).
    expect(ranked('')).toEqual([
      'Configure a new insight report',
      'Start a new Ostrel chat',
      'Run permission scan',
      'Run insight report',
      ...pages.map((e) => e.title),
      ...sessions.map((e) => e.title),
    ]);
    for (const q of ['', 'a', 'run', 'insight', 'se', 'e']) {
      const groups = rankEntries(all, q).map((e) => e.group);
      const runs = groups.filter((g, i) => i === 0 || groups[i - 1] !== g);
      expect(new Set(runs).size, `${q}: ${groups.join(', ')}`).toBe(runs.length);
    }
    // Two commands that both start work and both hold the word at the start
    // of their titles keep their order.
    expect(ranked('run')).toEqual(['Runs', 'Run permission scan', 'Run insight report']);
  });

  test('entries that the query does not name are left out; a full-text hit, found in its messages, stays last', () => {
    expect(ranked('zzqx')).toEqual([]);
    expect(ranked('zzqx', [hit])).toEqual(['Tidy the parser']);
    // A page's title before a session found by the words of its messages.
    expect(ranked('arena', [hit])).toEqual(['Arena', 'Tidy the parser']);
    expect(ranked('codex', [hit])).toEqual(['Generate a changelog', 'Tidy the parser']);
  });
});

describe("every page by the palette's words for it", () => {
  type Entry = Omit<PaletteEntry, 'id' | 'run'>;
  const commands: Entry[] = quickActions.map(actionRow);
  const pages: Entry[] = navTargets.map(pageRow);
  // Sessions and chats whose titles, first messages and found messages hold
  // the word as strongly as they can: the whole title, its start, a word of
  // the first message, a full-text hit.
  const others = (w: string): Entry[] => [
    { group: 'Sessions', title: w, description: 'web · Claude Code', keywords: ['web', 'claude', w] },
    { group: 'Sessions', title: `${w} for the release`, description: 'tools · Codex', keywords: ['tools', 'codex'] },
    { group: 'Sessions', title: 'Tidy the parser', description: 'core · Codex', keywords: ['core', 'codex', `please ${w} the list`] },
    { group: 'Sessions', title: `${w} again`, description: 'core · Codex', snippet: `the <mark>${w}</mark> here` },
    { group: 'Agent chats', title: w, description: 'Ostrel chat', keywords: ['agent', 'chat'] },
  ];
  const words = navTargets.flatMap((t) => [...new Set([t.page, ...t.keywords])].map((word) => ({ word, title: t.title })));

  test('each routed page has a row', () => {
    expect(new Set(navTargets.map((t) => t.page))).toEqual(new Set(pageNames));
  });

  test('no word names two pages', () => {
    const seen = new Map<string, string>();
    for (const { word, title } of words) {
      for (const other of navTargets) {
        if (other.title !== title) expect(other.title.toLowerCase(), `${word} of ${title}`).not.toBe(word.toLowerCase());
      }
      expect(seen.get(word) ?? title, word).toBe(title);
      seen.set(word, title);
    }
  });

  test.each(words)('"$word" opens $title, ahead of every session, chat and command', ({ word, title }) => {
    for (const q of [word, word.toUpperCase(), ` ${word} `]) {
      const got = rankEntries([...commands, ...pages, ...others(word)], q);
      expect(got[0]?.title, q).toBe(title);
    }
  });
});
