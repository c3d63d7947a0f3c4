// Matching and ordering of command-palette entries.

import type { PageName } from '../router/routes';

export type PaletteGroup = 'Quick actions' | 'Navigate' | 'Sessions' | 'Agent chats';

export interface PaletteEntry {
  id: string;
  group: PaletteGroup;
  title: string;
  description?: string;
  keywords?: string[];
  /** Other names the entry answers to as to its title: a page's address and keywords. */
  names?: string[];
  /** Running the entry starts work (a request with side effects) rather than opening something. */
  startsWork?: boolean;
  /** Snippet markup of a full-text hit (only <mark> is kept when shown). */
  snippet?: string;
  run: () => void;
}

type Matched = Pick<PaletteEntry, 'title' | 'description' | 'keywords' | 'names'>;

/** Every blank-separated word of the query occurs, ignoring case, in the title, other names, description or keywords. */
export function matchesQuery(entry: Matched, query: string): boolean {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return true;
  const hay = [entry.title, ...(entry.names ?? []), entry.description ?? '', ...(entry.keywords ?? [])].join('\n').toLowerCase();
  return words.every((w) => hay.includes(w));
}

/**
 * How closely an entry answers the query, best first: the query is its whole
 * title or one of its other names (0), the start of one (1), the start of
 * words of one (2), inside one (3), found with its names and keywords
 * together (4) or only with its description (5). A full-text hit that the
 * query finds in the session's messages alone ranks last (6). Null when the
 * entry does not match.
 */
export function matchRank(entry: Matched & Pick<PaletteEntry, 'snippet'>, query: string): number | null {
  const q = query.trim().toLowerCase().replace(/\s+/g, ' ');
  if (q === '') return 0;
  const words = q.split(' ');
  const names = [entry.title, ...(entry.names ?? [])].map((n) => n.toLowerCase());
  const byName = Math.min(...names.map((name) => nameRank(name, q, words)));
  if (byName < 4) return byName;
  const named = [...names, ...(entry.keywords ?? [])].join('\n').toLowerCase();
  if (words.every((w) => named.includes(w))) return 4;
  if (matchesQuery(entry, q)) return 5;
  return entry.snippet !== undefined ? 6 : null;
}

/** The rank of a query against one name (0 to 3), or 4 when the name alone does not hold it. */
function nameRank(name: string, q: string, words: string[]): number {
  if (name === q) return 0;
  if (name.startsWith(q)) return 1;
  if (words.every((w) => startsWord(name, w))) return 2;
  if (words.every((w) => name.includes(w))) return 3;
  return 4;
}

/** `word` occurs in `text` at its start or after a character that is not a letter or digit. */
function startsWord(text: string, word: string): boolean {
  for (let at = text.indexOf(word); at >= 0; at = text.indexOf(word, at + 1)) {
    if (at === 0 || !/[\p{L}\p{N}]/u.test(text[at - 1]!)) return true;
  }
  return false;
}

/**
 * The entries that match the query, in the order the palette lists them and
 * Enter runs the first: groups by their best-ranked entry, and entries of a
 * group by rank. Of two entries of one rank, the one that only opens
 * something comes before the one that starts work, so that a query naming
 * a page and a command alike opens the page. Other ties keep the order
 * given (that of the groups, then of the entries within one), so a command
 * whose description merely mentions a page never comes before the page the
 * query names.
 */
export function rankEntries<T extends Matched & Pick<PaletteEntry, 'group' | 'snippet' | 'startsWork'>>(entries: readonly T[], query: string): T[] {
  const groups = new Map<PaletteGroup, { best: number; first: number; items: { entry: T; rank: number; index: number }[] }>();
  entries.forEach((entry, index) => {
    const matched = matchRank(entry, query);
    if (matched === null) return;
    const rank = matched * 2 + (entry.startsWork ? 1 : 0);
    let g = groups.get(entry.group);
    if (!g) groups.set(entry.group, (g = { best: rank, first: index, items: [] }));
    g.best = Math.min(g.best, rank);
    g.items.push({ entry, rank, index });
  });
  return [...groups.values()]
    .sort((a, b) => a.best - b.best || a.first - b.first)
    .flatMap((g) => g.items.sort((a, b) => a.rank - b.rank || a.index - b.index).map((i) => i.entry));
}

// The scripts whose words the full-text search finds by their characters
// rather than by whole words: Chinese, Japanese and Korean (the ranges that
// the server reads as such).
const cjkRanges: [number, number][] = [
  [0x1100, 0x11ff],
  [0x3005, 0x3007],
  [0x3040, 0x30ff],
  [0x3100, 0x312f],
  [0x3130, 0x318f],
  [0x31a0, 0x31ff],
  [0x3400, 0x4dbf],
  [0x4e00, 0x9fff],
  [0xa960, 0xa97f],
  [0xac00, 0xd7ff],
  [0xf900, 0xfaff],
  [0xff66, 0xffdc],
  [0x20000, 0x3134f],
];

function isCJK(ch: string): boolean {
  const c = ch.codePointAt(0) ?? 0;
  return cjkRanges.some(([lo, hi]) => c >= lo && c <= hi);
}

/** Full-text search starts at three characters; a query written only in CJK characters (a two-character word is common) at two. */
export function searchMinimum(query: string): number {
  const chars = [...query.trim()];
  return chars.length > 0 && chars.every(isCJK) ? 2 : 3;
}

/**
 * What the palette says while the query is too short for the full-text
 * search: how many more characters it needs; null once it searches (or
 * before anything is typed).
 */
export function searchHint(query: string): string | null {
  const length = [...query.trim()].length;
  const min = searchMinimum(query);
  if (length === 0 || length >= min) return null;
  const more = min - length;
  return `Type ${more} more character${more === 1 ? '' : 's'} to search the sessions' messages (at least ${min}).`;
}

/** Text of a snippet without its markup and entities, for comparing. */
function snippetText(snippet: string): string {
  return snippet
    .replace(/<[^>]*>/g, '')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&amp;/g, '&');
}

/**
 * Full-text hits with those that hold the whole query as typed first. The
 * search splits a term such as "c++" or "c#" at its symbols and so also
 * finds the bare letter; the hits of the literal term are the ones meant.
 * The order is otherwise kept.
 */
export function literalHitsFirst<T extends { snippet: string; name: string }>(hits: readonly T[], query: string): T[] {
  const q = query.trim().toLowerCase();
  if (!/[^\p{L}\p{N}\s]/u.test(q)) return [...hits];
  const literal = (h: T) => snippetText(h.snippet).toLowerCase().includes(q) || h.name.toLowerCase().includes(q);
  return [...hits.filter(literal), ...hits.filter((h) => !literal(h))];
}

export interface NavTarget {
  page: PageName;
  title: string;
  description: string;
  /** Words that name the page as its title and address do; no two pages share one. */
  keywords: string[];
}

export type QuickAction = 'permissions-scan' | 'report' | 'new-report' | 'agent-chat';

export interface QuickActionInfo {
  action: QuickAction;
  title: string;
  description: string;
  keywords: string[];
  /** The command makes a request with side effects (a scan, a report). */
  startsWork: boolean;
}

// The palette's commands. Their words leave the pages' titles alone where
// they can ("security" names Permissions, whose query must not start a
// scan); the ranking keeps a page ahead where they cannot.
export const quickActions: QuickActionInfo[] = [
  { action: 'permissions-scan', title: 'Run permission scan', description: 'Scan agent settings for risky permission grants', keywords: ['audit'], startsWork: true },
  { action: 'report', title: 'Run insight report', description: 'Generate a report with the current report settings', keywords: ['insights', 'generate'], startsWork: true },
  { action: 'new-report', title: 'Configure a new insight report', description: 'Choose the kind, range and project of a new report', keywords: ['insights', 'new'], startsWork: false },
  { action: 'agent-chat', title: 'Start a new Ostrel chat', description: 'Open the agent with a new chat', keywords: ['agent', 'chat'], startsWork: false },
];

export const navTargets: NavTarget[] = [
  { page: 'sessions', title: 'Sessions', description: 'Browse and read agent sessions', keywords: ['browse', 'home', 'transcripts'] },
  { page: 'tasks', title: 'Runs', description: 'Agent runs and their progress', keywords: ['tasks', 'jobs'] },
  { page: 'permissions', title: 'Permissions', description: 'Audit the permissions agents were granted', keywords: ['security', 'scan'] },
  { page: 'insights', title: 'Reports', description: 'Generated insight reports about your sessions', keywords: ['insights'] },
  { page: 'agent', title: 'Ostrel', description: 'Chat with the agent about your sessions', keywords: ['agent', 'chat'] },
  { page: 'arena', title: 'Arena', description: 'Compare agents side by side', keywords: ['compare'] },
  { page: 'governance', title: 'Governance', description: 'Tool use, risk and trust across sessions', keywords: ['dashboard', 'risk'] },
  { page: 'spend', title: 'Cost & Usage', description: 'Token usage and cost over time', keywords: ['spend', 'tokens', 'cost', 'usage'] },
  { page: 'context', title: 'Context', description: 'Agent context files of your projects', keywords: ['claude.md', 'agents.md', 'skills'] },
  { page: 'pinned', title: 'Saved', description: 'Messages you saved', keywords: ['pinned', 'bookmarks'] },
  { page: 'trash', title: 'Trash', description: 'Sessions moved to the trash', keywords: ['deleted', 'restore'] },
  { page: 'settings', title: 'Settings', description: 'Account, agents, appearance and sync', keywords: ['preferences', 'configuration'] },
  { page: 'artifacts', title: 'Artifacts', description: 'The session browser, as the Artifacts tab shows it', keywords: [] },
  { page: 'config', title: 'Config', description: 'The session browser, as the Config tab shows it', keywords: [] },
];

type Row = Omit<PaletteEntry, 'id' | 'run'>;

/** A command's row, without its id and what it runs. */
export function actionRow(a: QuickActionInfo): Row {
  return { group: 'Quick actions', title: a.title, description: a.description, keywords: a.keywords, startsWork: a.startsWork };
}

/** A page's row, without its id and what it runs: the page answers to its address and keywords as to its title. */
export function pageRow(t: NavTarget): Row {
  return { group: 'Navigate', title: t.title, description: t.description, names: [t.page, ...t.keywords] };
}

/** Moves a selection through `count` entries, wrapping at both ends. */
export function moveSelection(index: number, delta: number, count: number): number {
  if (count <= 0) return 0;
  return (((index + delta) % count) + count) % count;
}
