// The session list's filter: read from and written to the page address, and
// turned into the parameters of the session list route.

import type { QueryParams } from '../api/client';

export interface SessionFilter {
  project: string;
  hideUnknown: boolean;
  /** One or more machines joined with ",". */
  machine: string;
  /** One or more agents joined with ",". */
  agent: string;
  date: string;
  dateFrom: string;
  dateTo: string;
  recentlyActive: boolean;
  minMessages: number;
  maxMessages: number;
  minUserMessages: number;
  includeOneShot: boolean;
  includeAutomated: boolean;
  includeArchived: boolean;
}

export const defaultFilter: SessionFilter = {
  project: '',
  hideUnknown: false,
  machine: '',
  agent: '',
  date: '',
  dateFrom: '',
  dateTo: '',
  recentlyActive: false,
  minMessages: 0,
  maxMessages: 0,
  minUserMessages: 0,
  includeOneShot: true,
  includeAutomated: false,
  includeArchived: false,
};

export const minPromptChoices = [2, 3, 5, 10] as const;
export const pageSize = 500;

/** The address parameters this filter owns (cleared before the filter is written back). */
export const filterParamNames = [
  'project',
  'exclude_project',
  'machine',
  'agent',
  'date',
  'date_from',
  'date_to',
  'active_since',
  'min_messages',
  'max_messages',
  'min_user_messages',
  'include_one_shot',
  'exclude_automated',
  'include_archived',
] as const;

function positive(v: string | undefined): number {
  const n = Number(v);
  return Number.isInteger(n) && n > 0 ? n : 0;
}

export function filterFromParams(p: Record<string, string | undefined>): SessionFilter {
  return {
    project: p['project'] ?? '',
    hideUnknown: p['exclude_project'] === 'unknown',
    machine: p['machine'] ?? '',
    agent: p['agent'] ?? '',
    date: p['date'] ?? '',
    dateFrom: p['date_from'] ?? '',
    dateTo: p['date_to'] ?? '',
    recentlyActive: p['active_since'] === 'true',
    minMessages: positive(p['min_messages']),
    maxMessages: positive(p['max_messages']),
    minUserMessages: positive(p['min_user_messages']),
    // Absent or "true" means on for single-turn sessions, and excluded for automated ones.
    includeOneShot: p['include_one_shot'] === undefined || p['include_one_shot'] === 'true',
    includeAutomated: !(p['exclude_automated'] === undefined || p['exclude_automated'] === 'true'),
    includeArchived: p['include_archived'] === 'true',
  };
}

/** The address form: every owned parameter, null where it takes its default (removed). */
export function filterToParams(f: SessionFilter): Record<string, string | null> {
  const n = (v: number) => (v > 0 ? String(v) : null);
  return {
    project: f.project || null,
    exclude_project: f.hideUnknown ? 'unknown' : null,
    machine: f.machine || null,
    agent: f.agent || null,
    date: f.date || null,
    date_from: f.dateFrom || null,
    date_to: f.dateTo || null,
    active_since: f.recentlyActive ? 'true' : null,
    min_messages: n(f.minMessages),
    max_messages: n(f.maxMessages),
    min_user_messages: n(f.minUserMessages),
    include_one_shot: f.includeOneShot ? null : 'false',
    exclude_automated: f.includeAutomated ? 'false' : null,
    include_archived: f.includeArchived ? 'true' : null,
  };
}

/** The parameters of one list request (without the cursor). */
export function filterToQuery(f: SessionFilter, now: number = Date.now()): QueryParams {
  const n = (v: number) => (v > 0 ? v : undefined);
  return {
    project: f.project,
    exclude_project: f.hideUnknown && f.project !== 'unknown' ? 'unknown' : undefined,
    machine: f.machine,
    agent: f.agent,
    date: f.date,
    date_from: f.dateFrom,
    date_to: f.dateTo,
    active_since: f.recentlyActive ? new Date(now - 24 * 3600_000).toISOString() : undefined,
    min_messages: n(f.minMessages),
    max_messages: n(f.maxMessages),
    min_user_messages: n(f.minUserMessages),
    include_one_shot: f.includeOneShot ? 'true' : undefined,
    exclude_automated: f.includeAutomated ? undefined : 'true',
    include_archived: f.includeArchived ? 'true' : undefined,
    include_children: 'true',
    limit: pageSize,
  };
}

/** Filters or grouping differ from the defaults (the mark on the filter button). */
export function filterActive(f: SessionFilter, grouped: boolean, starredOnly: boolean): boolean {
  const { project: _p, ...rest } = f;
  const { project: _d, ...defaults } = defaultFilter;
  return grouped || starredOnly || JSON.stringify(rest) !== JSON.stringify(defaults);
}

export function sameFilter(a: SessionFilter, b: SessionFilter): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

export interface Page<T> {
  sessions: T[];
  next_cursor?: string;
  total: number;
}

/**
 * Loads every page of a list: pages of 500 following the cursor until a page
 * is empty or carries none (or repeats the last one). `onPage` sees the
 * growing list after each page; a load that is no longer current stops and
 * reports null.
 */
export async function loadAllPages<T>(
  fetchPage: (cursor: string | undefined) => Promise<Page<T>>,
  onPage: (all: T[], total: number) => void,
  isCurrent: () => boolean,
): Promise<T[] | null> {
  const all: T[] = [];
  let cursor: string | undefined;
  for (;;) {
    const page = await fetchPage(cursor);
    if (!isCurrent()) return null;
    const rows = page.sessions ?? [];
    for (const r of rows) all.push(r);
    onPage(all.slice(), page.total ?? all.length);
    if (rows.length === 0 || !page.next_cursor || page.next_cursor === cursor) return all;
    cursor = page.next_cursor;
  }
}
