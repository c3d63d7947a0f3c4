// Conversations: loaded sessions gathered under their root session, with team
// members' conversations merged into the conversation they belong to; and
// the rows the virtual sidebar draws from them.

import type { Session } from '../api/endpoints';
import type { GroupMode } from '../prefs/preferences';
import { isTeammateMessage } from './text';

export interface ConversationGroup {
  /** The root session's id. */
  key: string;
  project: string;
  sessions: Session[];
  primary: Session;
  totalMessages: number;
  firstMessage: string | null;
  startedAt: string | null;
  endedAt: string | null;
}

/** End time, else start time, else creation time. */
export function lastActivity(s: Session): string {
  return s.ended_at || s.started_at || s.created_at || '';
}

function startOrCreated(s: Session): number {
  const t = Date.parse(s.started_at || s.created_at || '');
  return Number.isFinite(t) ? t : NaN;
}

function time(text: string): number {
  const t = Date.parse(text);
  return Number.isFinite(t) ? t : Number.NEGATIVE_INFINITY;
}

/** Follows parent links among the loaded sessions (a cycle stops the walk). */
export function rootOf(s: Session, byId: Map<string, Session>): Session {
  if (!s.parent_session_id) return s;
  let cur = s;
  const seen = new Set<string>([s.id]);
  for (;;) {
    const pid = cur.parent_session_id;
    if (!pid) return cur;
    const parent = byId.get(pid);
    if (!parent || seen.has(parent.id)) return cur;
    seen.add(parent.id);
    cur = parent;
  }
}

function finish(key: string, root: Session, members: Session[]): ConversationGroup {
  // Most conversations are one session: nothing to sort or compare.
  if (members.length === 1 && members[0] === root) {
    return {
      key,
      project: root.project,
      sessions: members,
      primary: root,
      totalMessages: root.message_count || 0,
      firstMessage: root.first_message ?? null,
      startedAt: root.started_at || root.created_at || null,
      endedAt: root.ended_at || root.started_at || null,
    };
  }
  const sessions = members.length > 1 ? stableSort(members, (a, b) => cmpText(a.started_at, b.started_at)) : members;
  let primary: Session = root;
  if (!sessions.some((m) => m.relationship_type === 'subagent')) {
    primary = sessions[0] ?? root;
    for (const m of sessions) if (time(lastActivity(m)) > time(lastActivity(primary))) primary = m;
  }
  let startedAt: string | null = null;
  let endedAt: string | null = null;
  let total = 0;
  for (const m of sessions) {
    total += m.message_count || 0;
    const st = m.started_at || m.created_at || null;
    if (st && (startedAt === null || time(st) < time(startedAt))) startedAt = st;
    const en = m.ended_at || m.started_at || null;
    if (en && (endedAt === null || time(en) > time(endedAt))) endedAt = en;
  }
  return {
    key,
    project: root.project,
    sessions,
    primary,
    totalMessages: total,
    firstMessage: sessions[0]?.first_message ?? null,
    startedAt,
    endedAt,
  };
}

// Text comparison with a missing value first.
function cmpText(a: string | null | undefined, b: string | null | undefined): number {
  const x = a ?? '';
  const y = b ?? '';
  return x < y ? -1 : x > y ? 1 : 0;
}

function stableSort<T>(items: T[], cmp: (a: T, b: T) => number): T[] {
  return items
    .map((v, i) => [v, i] as const)
    .sort((a, b) => cmp(a[0], b[0]) || a[1] - b[1])
    .map(([v]) => v);
}

/** Groups the loaded sessions into conversations, in the order of each group's first member. */
export function buildGroups(sessions: readonly Session[]): ConversationGroup[] {
  const byId = new Map<string, Session>();
  for (const s of sessions) byId.set(s.id, s);
  const order: string[] = [];
  const members = new Map<string, Session[]>();
  const roots = new Map<string, Session>();
  for (const s of sessions) {
    const root = rootOf(s, byId);
    let list = members.get(root.id);
    if (!list) {
      list = [];
      members.set(root.id, list);
      roots.set(root.id, root);
      order.push(root.id);
    }
    list.push(s);
  }

  // Team members' conversations join the ordinary conversation of their
  // project whose root started nearest in time.
  const isTeamRoot = (root: Session) => isTeammateMessage(root.first_message) && !root.parent_session_id;
  const merged = new Set<string>();
  const teamByProject = new Map<string, string[]>();
  for (const key of order) {
    const root = roots.get(key)!;
    if (isTeamRoot(root)) {
      const list = teamByProject.get(root.project) ?? [];
      list.push(key);
      teamByProject.set(root.project, list);
    }
  }
  for (const [project, teamKeys] of teamByProject) {
    const targets = order.filter((k) => {
      const r = roots.get(k)!;
      return r.project === project && !isTeamRoot(r);
    });
    if (targets.length > 0) {
      for (const tk of teamKeys) {
        const t0 = startOrCreated(roots.get(tk)!);
        let best = targets[0]!;
        let bestGap = Number.POSITIVE_INFINITY;
        for (const k of targets) {
          const gap = Math.abs(startOrCreated(roots.get(k)!) - t0);
          const g = Number.isFinite(gap) ? gap : Number.MAX_VALUE;
          if (g < bestGap) {
            bestGap = g;
            best = k;
          }
        }
        members.get(best)!.push(...members.get(tk)!);
        merged.add(tk);
      }
    } else if (teamKeys.length >= 2) {
      const first = teamKeys[0]!;
      for (const tk of teamKeys.slice(1)) {
        members.get(first)!.push(...members.get(tk)!);
        merged.add(tk);
      }
    }
  }

  const out: ConversationGroup[] = [];
  for (const key of order) {
    if (merged.has(key)) continue;
    out.push(finish(key, roots.get(key)!, members.get(key)!));
  }
  return out;
}

/** "Starred only": groups keep their starred members, with a starred primary; groups without any disappear. */
export function starredOnly(groups: readonly ConversationGroup[], starred: ReadonlySet<string>): ConversationGroup[] {
  const out: ConversationGroup[] = [];
  for (const g of groups) {
    const kept = g.sessions.filter((s) => starred.has(s.id));
    if (kept.length === 0) continue;
    let primary = g.primary;
    if (!starred.has(primary.id)) {
      if (kept.some((s) => s.relationship_type === 'subagent')) {
        primary = kept.find((s) => s.id === g.key) ?? kept[0]!;
      } else {
        primary = kept[0]!;
        for (const s of kept) if (time(lastActivity(s)) > time(lastActivity(primary))) primary = s;
      }
    }
    out.push({ ...g, sessions: kept, primary });
  }
  return out;
}

// ---- Sidebar rows ---------------------------------------------------------

export interface RowHeights {
  group: number;
  member: number;
  header: number;
}
export const rowHeights: RowHeights = { group: 42, member: 34, header: 28 };
/** On touch screens every row is a tap target of at least 44 pixels. */
export const touchRowHeights: RowHeights = { group: 52, member: 44, header: 44 };
export const overscanPx = 420;

export type SidebarRow =
  | { kind: 'header'; id: string; label: string; count: number; collapsed: boolean; height: number }
  | { kind: 'group'; id: string; group: ConversationGroup; extra: number; expanded: boolean; height: number }
  | { kind: 'member'; id: string; session: Session; group: ConversationGroup; height: number }
  | { kind: 'subheader'; id: string; label: 'Subagents' | 'Team'; count: number; collapsed: boolean; height: number };

export interface RowOptions {
  mode: GroupMode;
  /** Collapsed headers (by header id); in agent and project modes. */
  collapsedHeaders: ReadonlySet<string>;
  expandedGroups: ReadonlySet<string>;
  /** Collapsed sub-headers, "<group key>/Subagents" or "<group key>/Team". */
  collapsedSubheaders: ReadonlySet<string>;
  /** Label of a header key (agent or project). */
  headerLabel?: (key: string) => string;
  /** Row heights (rowHeights when not given). */
  heights?: RowHeights;
}

function hasAncestor(s: Session, byId: Map<string, Session>, test: (x: Session) => boolean): boolean {
  let cur: Session | undefined = s;
  const seen = new Set<string>();
  while (cur && !seen.has(cur.id)) {
    if (test(cur)) return true;
    seen.add(cur.id);
    cur = cur.parent_session_id ? byId.get(cur.parent_session_id) : undefined;
  }
  return false;
}

function newestFirst(a: Session, b: Session): number {
  return time(lastActivity(b)) - time(lastActivity(a));
}

function groupRows(g: ConversationGroup, opts: RowOptions, byId: Map<string, Session>, out: SidebarRow[]): void {
  const h = opts.heights ?? rowHeights;
  const extra = g.sessions.length - 1;
  const expanded = extra > 0 && opts.expandedGroups.has(g.key);
  out.push({ kind: 'group', id: `g:${g.key}`, group: g, extra, expanded, height: h.group });
  if (!expanded) return;
  const plain: Session[] = [];
  const subagents: Session[] = [];
  const team: Session[] = [];
  for (const s of g.sessions) {
    if (s.id === g.primary.id) continue;
    if (hasAncestor(s, byId, (x) => x.relationship_type === 'subagent')) subagents.push(s);
    else if (hasAncestor(s, byId, (x) => (x.first_message ?? '').trimStart().startsWith('<teammate-message'))) team.push(s);
    else plain.push(s);
  }
  for (const s of stableSort(plain, newestFirst)) {
    out.push({ kind: 'member', id: `m:${g.key}:${s.id}`, session: s, group: g, height: h.member });
  }
  for (const [label, list] of [
    ['Subagents', subagents],
    ['Team', team],
  ] as const) {
    if (list.length === 0) continue;
    const subKey = `${g.key}/${label}`;
    const collapsed = opts.collapsedSubheaders.has(subKey);
    out.push({ kind: 'subheader', id: `s:${subKey}`, label, count: list.length, collapsed, height: h.header });
    if (collapsed) continue;
    for (const s of stableSort(list, newestFirst)) {
      out.push({ kind: 'member', id: `m:${g.key}:${s.id}`, session: s, group: g, height: h.member });
    }
  }
}

/** The flat list of rows the sidebar draws. */
export function sidebarRows(groups: readonly ConversationGroup[], sessions: readonly Session[], opts: RowOptions): SidebarRow[] {
  // The lookup only serves expanded groups.
  const byId = new Map<string, Session>();
  if (opts.expandedGroups.size > 0) for (const s of sessions) byId.set(s.id, s);
  const out: SidebarRow[] = [];
  if (opts.mode === 'none') {
    for (const g of groups) groupRows(g, opts, byId, out);
    return out;
  }
  const buckets = new Map<string, ConversationGroup[]>();
  for (const g of groups) {
    const k = opts.mode === 'agent' ? g.primary.agent : g.primary.project;
    const list = buckets.get(k);
    if (list) list.push(g);
    else buckets.set(k, [g]);
  }
  const keys = stableSort([...buckets.keys()], (a, b) => buckets.get(b)!.length - buckets.get(a)!.length);
  for (const k of keys) {
    const list = buckets.get(k)!;
    const id = `h:${k}`;
    const collapsed = opts.collapsedHeaders.has(id);
    const height = (opts.heights ?? rowHeights).header;
    out.push({ kind: 'header', id, label: opts.headerLabel ? opts.headerLabel(k) : k, count: list.length, collapsed, height });
    if (collapsed) continue;
    for (const g of list) groupRows(g, opts, byId, out);
  }
  return out;
}

/** Offsets of each row's top; one more entry holds the total height. */
export function rowOffsets(rows: readonly { height: number }[]): Float64Array {
  const out = new Float64Array(rows.length + 1);
  for (let i = 0; i < rows.length; i++) out[i + 1] = out[i]! + rows[i]!.height;
  return out;
}

/**
 * The rows to draw for a scroll position: those that reach into the visible
 * area widened by `overscan` above and below. The first is found by binary
 * search over the offsets. Returns [start, end) indexes.
 */
export function visibleRange(offsets: Float64Array, scrollTop: number, viewport: number, overscan = overscanPx): [number, number] {
  const n = offsets.length - 1;
  if (n <= 0) return [0, 0];
  const top = scrollTop - overscan;
  const bottom = scrollTop + viewport + overscan;
  // First row whose bottom edge lies below `top`.
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (offsets[mid + 1]! <= top) lo = mid + 1;
    else hi = mid;
  }
  let end = lo;
  while (end < n && offsets[end]! < bottom) end++;
  return [lo, end];
}
