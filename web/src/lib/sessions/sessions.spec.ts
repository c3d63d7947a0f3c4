import { describe, expect, test } from 'vitest';
import type { Session } from '../api/endpoints';
import { defaultFilter, filterFromParams, filterToParams, filterToQuery, loadAllPages } from './filter';
import { buildGroups, rowHeights, rowOffsets, sidebarRows, starredOnly, visibleRange } from './grouping';
import { copyKeyCommand, resumeCommand, shellQuote } from './resume';
import { cut, sessionTitle, shortTokens } from './text';

function s(id: string, over: Partial<Session> = {}): Session {
  return {
    id,
    project: 'p',
    machine: 'local',
    agent: 'claude',
    first_message: `first ${id}`,
    started_at: null,
    ended_at: null,
    message_count: 1,
    user_message_count: 1,
    ...over,
  };
}

describe('resume commands', () => {
  test.each([
    ['claude', 'abc-1', 'claude --resume abc-1'],
    ['claude', "abc'd", `claude --resume 'abc'"'"'d'`],
    ['codex', 'codex:0199-aa', 'codex resume 0199-aa'],
    ['copilot', 'x y', "copilot --resume='x y'"],
    ['gemini', '-flag', "gemini --resume '-flag'"],
    ['opencode', 'ses_1', 'opencode --session ses_1'],
    ['amp', 'T-1$(id)', "amp --resume 'T-1$(id)'"],
  ])('%s %s', (agent, id, want) => {
    expect(resumeCommand(agent, id)).toBe(want);
  });

  test('claude options come in a fixed order; cursor and unknown agents have no page command', () => {
    expect(resumeCommand('claude', 'a', { print: true, skipPermissions: true, forkSession: true })).toBe(
      'claude --resume a --dangerously-skip-permissions --fork-session --print',
    );
    expect(resumeCommand('cursor', 'a')).toBeNull();
    expect(resumeCommand('kiro', 'a')).toBeNull();
  });

  test('the c key prefixes a Cursor command with its quoted directory', () => {
    expect(copyKeyCommand('cursor', 'a', { command: 'cursor-agent --resume a', cwd: '/my dir' })).toBe(
      "cd '/my dir' && cursor-agent --resume a",
    );
    expect(copyKeyCommand('claude', 'a', { command: 'claude --resume a', cwd: '/x' })).toBe('claude --resume a');
    expect(copyKeyCommand('claude', 'a b', null)).toBe("claude --resume 'a b'");
    expect(copyKeyCommand('cursor', 'a', null)).toBeNull();
    expect(shellQuote('')).toBe("''");
  });
});

describe('titles and numbers', () => {
  test('title rules', () => {
    const cases: [Partial<Session>, string][] = [
      [{ display_name: 'x'.repeat(60) }, `${'x'.repeat(49)}…`],
      [{ first_message: '<teammate-message teammate_id="lead">Task #3: Write the docs 1. First</teammate-message>' }, 'Write the docs'],
      [{ first_message: '<teammate-message>You are a teammate on the team. Fix the parser</teammate-message>' }, 'Fix the parser'],
      [{ first_message: 'hello' }, 'hello'],
      [{ first_message: null, project: 'p'.repeat(40) }, `${'p'.repeat(29)}…`],
    ];
    for (const [over, want] of cases) expect(sessionTitle(s('a', over))).toBe(want);
    expect(cut('abc', 3)).toBe('abc');
  });

  // First messages as Claude Code stores them (the corpus has each form):
  // the notes it wraps around a prompt go, what the user typed stays.
  test.each([
    [
      'an opened file before the prompt',
      '<ide_opened_file>The user opened the file /repo/src/app.ts in the IDE. This may or may not be related to the current task.</ide_opened_file> fix the failing test',
      'fix the failing test',
    ],
    ['a selection and the prompt', '<ide_selection>The user selected the lines 3 to 9 from /a/b.py: def f(): pass</ide_selection>\nexplain this', 'explain this'],
    ['a shell-mode line', '<bash-input>uv run pytest -m browser -v</bash-input>', 'uv run pytest -m browser -v'],
    ['shell output after the command', '<bash-input>ls</bash-input><bash-stdout>a b c</bash-stdout><bash-stderr></bash-stderr>', 'ls'],
    [
      'a slash command with arguments',
      '<command-message>review is running…</command-message>\n<command-name>/review</command-name>\n<command-args>42</command-args>',
      '/review 42',
    ],
    ['a command named without its slash', '<command-name>compact</command-name><command-args></command-args>', '/compact'],
    ['only the command message', '<command-message>init is analyzing your codebase…</command-message>', '/init is analyzing your codebase…'],
    [
      'a note cut off where the stored first message ends',
      'please look <ide_opened_file>The user opened the file /very/long/path/that/was/cut...',
      'please look',
    ],
    ['a reminder inside the prompt', 'rename it <system-reminder>Do not mention this</system-reminder> to parse', 'rename it to parse'],
    ['plain text with a tag-like word stays', 'why does a <div> collapse', 'why does a <div> collapse'],
  ])('%s', (_name, first, want) => {
    expect(sessionTitle(s('a', { first_message: first }))).toBe(want);
  });

  test('a first message that is only a note falls back to the project', () => {
    const only = '<ide_opened_file>The user opened the file /x.ts in the IDE.</ide_opened_file>';
    expect(sessionTitle(s('a', { first_message: only, project: 'web' }))).toBe('web');
  });

  test.each([
    [999, '999'],
    [1000, '1k'],
    [1549, '1.5k'],
    [1999, '1.9k'],
    [999_999, '999.9k'],
    [2_000_000, '2M'],
    [12_345_678, '12.3M'],
  ])('shortTokens(%d)', (n, want) => expect(shortTokens(n)).toBe(want));
});

describe('filter', () => {
  test('address round trip and defaults', () => {
    expect(filterFromParams({})).toEqual(defaultFilter);
    const f = { ...defaultFilter, project: 'x', hideUnknown: true, agent: 'claude,codex', minUserMessages: 3, includeOneShot: false, includeAutomated: true, includeArchived: true, recentlyActive: true };
    const params = Object.fromEntries(Object.entries(filterToParams(f)).filter(([, v]) => v !== null)) as Record<string, string>;
    expect(params).toMatchObject({ include_one_shot: 'false', exclude_automated: 'false', include_archived: 'true', exclude_project: 'unknown' });
    expect(filterFromParams(params)).toEqual(f);
    expect(Object.values(filterToParams(defaultFilter)).every((v) => v === null)).toBe(true);
  });

  test('request parameters', () => {
    const now = Date.parse('2026-03-02T12:00:00Z');
    const q = filterToQuery({ ...defaultFilter, recentlyActive: true, hideUnknown: true, minMessages: 0 }, now);
    expect(q).toMatchObject({
      include_children: 'true',
      limit: 500,
      include_one_shot: 'true',
      exclude_automated: 'true',
      exclude_project: 'unknown',
      active_since: '2026-03-01T12:00:00.000Z',
    });
    expect(q['min_messages']).toBeUndefined();
    expect(filterToQuery({ ...defaultFilter, project: 'unknown', hideUnknown: true })['exclude_project']).toBeUndefined();
    expect(filterToQuery({ ...defaultFilter, includeAutomated: true, includeOneShot: false })).toMatchObject({ exclude_automated: undefined, include_one_shot: undefined });
  });

  test('paging follows the cursor, shows each page, stops on an empty page or a stale load', async () => {
    const pages: Record<string, { sessions: number[]; next_cursor?: string; total: number }> = {
      '': { sessions: [1, 2], next_cursor: 'a', total: 5 },
      a: { sessions: [3, 4], next_cursor: 'b', total: 5 },
      b: { sessions: [5], next_cursor: 'c', total: 5 },
      c: { sessions: [], next_cursor: 'd', total: 5 },
    };
    const asked: string[] = [];
    const seen: number[] = [];
    const all = await loadAllPages(
      async (cursor) => {
        asked.push(cursor ?? '');
        return pages[cursor ?? '']!;
      },
      (rows) => seen.push(rows.length),
      () => true,
    );
    expect(all).toEqual([1, 2, 3, 4, 5]);
    expect(asked).toEqual(['', 'a', 'b', 'c']);
    expect(seen).toEqual([2, 4, 5, 5]);
    let current = true;
    const stale = await loadAllPages(
      async (cursor) => {
        current = false;
        return pages[cursor ?? '']!;
      },
      () => undefined,
      () => current,
    );
    expect(stale).toBeNull();
  });
});

describe('grouping', () => {
  test('children join their loaded root; a missing parent makes its own group; cycles stop', () => {
    const groups = buildGroups([
      s('root', { started_at: '2026-01-01T10:00:00Z', ended_at: '2026-01-01T11:00:00Z', message_count: 3 }),
      s('cont', { parent_session_id: 'root', started_at: '2026-01-01T12:00:00Z', ended_at: '2026-01-01T13:00:00Z', message_count: 2 }),
      s('orphan', { parent_session_id: 'gone' }),
      s('c1', { parent_session_id: 'c2' }),
      s('c2', { parent_session_id: 'c1' }),
    ]);
    expect(groups.map((g) => g.key)).toEqual(['root', 'orphan', 'c2', 'c1']);
    expect(groups.flatMap((g) => g.sessions)).toHaveLength(5);
    const root = groups[0]!;
    expect(root.sessions.map((x) => x.id)).toEqual(['root', 'cont']);
    expect(root.primary.id).toBe('cont'); // latest end, no sub-agent
    expect(root.totalMessages).toBe(5);
    expect(root.firstMessage).toBe('first root');
  });

  test('a sub-agent member makes the root primary', () => {
    const [g] = buildGroups([
      s('root', { ended_at: '2026-01-01T10:00:00Z' }),
      s('sub', { parent_session_id: 'root', relationship_type: 'subagent', ended_at: '2026-01-02T10:00:00Z' }),
    ]);
    expect(g!.primary.id).toBe('root');
  });

  test('team conversations merge into the nearest ordinary conversation of their project, or into each other', () => {
    const team = (id: string, project: string, started: string) =>
      s(id, { project, started_at: started, first_message: '<teammate-message teammate_id="x">hi</teammate-message>' });
    const groups = buildGroups([
      s('early', { project: 'a', started_at: '2026-01-01T08:00:00Z' }),
      s('late', { project: 'a', started_at: '2026-01-01T12:00:00Z' }),
      team('t1', 'a', '2026-01-01T11:00:00Z'),
      team('t2', 'b', '2026-01-01T11:00:00Z'),
      team('t3', 'b', '2026-01-01T11:30:00Z'),
      team('t4', 'c', '2026-01-01T11:30:00Z'),
    ]);
    expect(groups.map((g) => [g.key, g.sessions.map((x) => x.id).sort()])).toEqual([
      ['early', ['early']],
      ['late', ['late', 't1']],
      ['t2', ['t2', 't3']],
      ['t4', ['t4']],
    ]);
  });

  test('starred only keeps starred members with a starred primary', () => {
    const groups = buildGroups([
      s('root', { ended_at: '2026-01-01T10:00:00Z' }),
      s('a', { parent_session_id: 'root', ended_at: '2026-01-03T10:00:00Z' }),
      s('b', { parent_session_id: 'root', ended_at: '2026-01-02T10:00:00Z' }),
      s('other'),
    ]);
    expect(starredOnly(groups, new Set())).toEqual([]);
    const kept = starredOnly(groups, new Set(['root', 'b']));
    expect(kept).toHaveLength(1);
    expect(kept[0]!.primary.id).toBe('b');
    expect(kept[0]!.sessions.map((x) => x.id)).toEqual(['root', 'b']);
  });

  test('rows: headers by count, expanded members with sub-headers, heights', () => {
    const sessions = [
      s('r1', { agent: 'codex' }),
      s('r2', { agent: 'claude', ended_at: '2026-01-01T00:00:00Z' }),
      s('k1', { agent: 'claude', parent_session_id: 'r2', ended_at: '2026-01-03T00:00:00Z' }),
      s('k2', { agent: 'claude', parent_session_id: 'r2', relationship_type: 'subagent', ended_at: '2026-01-02T00:00:00Z' }),
      s('r3', { agent: 'claude' }),
    ];
    const groups = buildGroups(sessions);
    const rows = sidebarRows(groups, sessions, {
      mode: 'agent',
      collapsedHeaders: new Set(),
      expandedGroups: new Set(['r2']),
      collapsedSubheaders: new Set(),
    });
    expect(rows.map((r) => `${r.kind}:${r.kind === 'member' ? r.session.id : r.kind === 'group' ? r.group.key : r.label}`)).toEqual([
      'header:claude',
      'group:r2',
      'member:k1',
      'subheader:Subagents',
      'member:k2',
      'group:r3',
      'header:codex',
      'group:r1',
    ]);
    expect(rows.map((r) => r.height)).toEqual([28, 42, 34, 28, 34, 42, 28, 42]);
    const collapsed = sidebarRows(groups, sessions, {
      mode: 'agent',
      collapsedHeaders: new Set(['h:claude']),
      expandedGroups: new Set(),
      collapsedSubheaders: new Set(),
    });
    expect(collapsed.map((r) => r.kind)).toEqual(['header', 'header', 'group']);
  });

  test('the visible window reaches 420 px beyond the viewport', () => {
    const rows = Array.from({ length: 1000 }, () => ({ height: rowHeights.group }));
    const offsets = rowOffsets(rows);
    expect(offsets[1000]).toBe(42_000);
    expect(visibleRange(offsets, 0, 600)).toEqual([0, Math.ceil(1020 / 42)]);
    const [start, end] = visibleRange(offsets, 10_000, 600);
    expect(start).toBe(Math.floor((10_000 - 420) / 42));
    expect(end).toBe(Math.ceil((10_000 + 600 + 420) / 42));
    expect(visibleRange(rowOffsets([]), 0, 600)).toEqual([0, 0]);
  });
});
