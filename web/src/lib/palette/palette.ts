// Matching and ordering of command-palette entries.

import type { PageName } from '../router/routes';

export type PaletteGroup = 'Quick actions' | 'Navigate' | 'Sessions' | 'Agent chats';

export interface PaletteEntry {
  id: string;
  group: PaletteGroup;
  title: string;
  description?: string;
  keywords?: string[];
  /** Snippet markup of a full-text hit (only <mark> is kept when shown). */
  snippet?: string;
  run: () => void;
}

/** Every blank-separated word of the query occurs, ignoring case, in the title, description or keywords. */
export function matchesQuery(entry: Pick<PaletteEntry, 'title' | 'description' | 'keywords'>, query: string): boolean {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return true;
  const hay = [entry.title, entry.description ?? '', ...(entry.keywords ?? [])].join('\n').toLowerCase();
  return words.every((w) => hay.includes(w));
}

export interface NavTarget {
  page: PageName;
  title: string;
  description: string;
  keywords: string[];
}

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
  { page: 'settings', title: 'Settings', description: 'Account, agents, appearance and sync', keywords: ['preferences', 'config'] },
];

/** Moves a selection through `count` entries, wrapping at both ends. */
export function moveSelection(index: number, delta: number, count: number): number {
  if (count <= 0) return 0;
  return (((index + delta) % count) + count) % count;
}
