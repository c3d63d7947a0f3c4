// How agents are named and coloured everywhere in the application.

export interface AgentInfo {
  id: string;
  label: string;
  groupLabel: string;
  color: string;
}

const table: [id: string, label: string, group: string, color: string][] = [
  ['claude', 'Claude', 'Claude Code', '#d97757'],
  ['cowork', 'Cowork', 'Claude Cowork', '#c96442'],
  ['codex', 'Codex', '', '#10a37f'],
  ['copilot', 'Copilot', '', '#8957e5'],
  ['gemini', 'Gemini', '', '#4285f4'],
  ['opencode', 'OpenCode', '', '#f59e0b'],
  ['cursor', 'Cursor', '', '#6b7280'],
  ['amp', 'Amp', '', '#f43f5e'],
  ['zencoder', 'Zencoder', '', '#14b8a6'],
  ['vscode-copilot', 'VS Code Copilot', '', '#007acc'],
  ['pi', 'Pi', '', '#a855f7'],
  ['openclaw', 'OpenClaw', '', '#ef4444'],
  ['iflow', 'iFlow', '', '#6366f1'],
  ['kimi', 'Kimi', '', '#0ea5e9'],
  ['claude-ai', 'Claude.ai', '', '#cc785c'],
  ['chatgpt', 'ChatGPT', '', '#19c37d'],
  ['kiro', 'Kiro', '', '#7c3aed'],
  ['kiro-ide', 'Kiro IDE', '', '#9333ea'],
  ['cortex', 'Cortex Code', '', '#29b5e8'],
  ['mastracode', 'Mastra Code', '', '#84cc16'],
  ['devin', 'Devin', '', '#22c55e'],
  ['warp', 'Warp', '', '#01a4ff'],
  ['factory', 'Droid', 'Factory Droid', '#f97316'],
];

const byId = new Map(table.map(([id, label, group, color]) => [id, { id, label, groupLabel: group || label, color }]));

export const knownAgents: AgentInfo[] = [...byId.values()];

export function agentInfo(id: string): AgentInfo {
  const known = byId.get(id);
  if (known) return known;
  const label = id ? id[0]!.toUpperCase() + id.slice(1) : id;
  return { id, label, groupLabel: label, color: seriesColor(label) };
}

export function agentLabel(id: string): string {
  return agentInfo(id).label;
}

/**
 * The session id's own first 8 characters: most agents' ids carry the
 * agent's name and a colon before them ("codex:019b7f94-…"), which say
 * nothing about the session.
 */
export function shortSessionId(id: string, agent: string): string {
  const colon = id.indexOf(':');
  const prefix = colon > 0 ? id.slice(0, colon) : '';
  const own = prefix && (prefix === agent || byId.has(prefix)) ? id.slice(colon + 1) : id;
  return own.slice(0, 8);
}

/** Twelve accents for chart series without a fixed colour. */
export const seriesPalette = [
  'var(--accent-blue)',
  'var(--accent-rose)',
  'var(--accent-purple)',
  'var(--accent-amber)',
  'var(--accent-green)',
  'var(--accent-teal)',
  'var(--accent-orange)',
  'var(--accent-pink)',
  'var(--accent-indigo)',
  'var(--accent-cyan)',
  'var(--accent-lime)',
  'var(--accent-red)',
];

/** DJB2 over the label's UTF-16 code units, as an unsigned 32-bit number. */
export function djb2(text: string): number {
  let h = 5381;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 33) + text.charCodeAt(i)) >>> 0;
  return h;
}

/** A label's own slot of the palette: its colour when nothing else in its chart claims it. */
export function seriesColor(label: string): string {
  if (!label) return 'var(--text-muted)';
  return seriesPalette[djb2(label) % seriesPalette.length]!;
}

// Entries of the palette that read alike at a swatch's size, with how far
// apart they lie (CIE76, the average over the sRGB themes' accents): the
// shades mixed from the same two accents (teal and cyan, orange and red)
// and a shade mostly made of one accent with that accent. Listed are the
// pairs less than 30 apart on average or less than 10 in some theme; every
// other pair lies more than 34 apart on average and 10 in each theme.
const lookAlike: [a: number, b: number, apart: number][] = [
  [1, 11, 11.5], // rose, red
  [4, 10, 12.8], // green, lime
  [5, 9, 13.3], // teal, cyan
  [0, 8, 15.9], // blue, indigo
  [2, 8, 21.4], // purple, indigo
  [3, 6, 25.2], // amber, orange
  [6, 11, 25.4], // orange, red
  [1, 7, 28.3], // rose, pink
  [0, 9, 36.2], // blue, cyan
  [4, 5, 36.2], // green, teal
];
const apart: Map<number, number>[] = seriesPalette.map((_, i) => new Map(lookAlike.flatMap(([a, b, d]) => (a === i ? [[b, d] as const] : b === i ? [[a, d] as const] : []))));

/**
 * The colours of one chart's series, given in the chart's order (the
 * largest first, as charts list them): distinct from each other while the
 * palette lasts. Each label takes its own slot (`seriesColor`) when no
 * earlier series holds it or a look-alike of it; otherwise the free slot
 * least like the ones taken, the first after its own among equals (while
 * the palette has slots with no look-alike taken, the first of those). A
 * label's colour thus depends only on the series before it: the same label
 * keeps its colour from chart to chart where it can, and a series added at
 * the end recolours nothing. Past twelve series, colours repeat. An empty
 * label is muted, as in `seriesColor`.
 */
export function seriesColors(labels: readonly string[]): Map<string, string> {
  const out = new Map<string, string>();
  const taken = new Set<number>();
  const n = seriesPalette.length;
  // How far slot i lies from the nearest taken slot it looks like (Infinity: none).
  const nearest = (i: number) => Math.min(Infinity, ...[...apart[i]!].filter(([j]) => taken.has(j)).map(([, d]) => d));
  for (const label of labels) {
    if (out.has(label)) continue;
    if (!label) {
      out.set(label, 'var(--text-muted)');
      continue;
    }
    const own = djb2(label) % n;
    let slot = own;
    let best = -1;
    for (let k = 0; k < n; k++) {
      const i = (own + k) % n;
      if (taken.has(i)) continue;
      const d = nearest(i);
      if (d > best) [slot, best] = [i, d];
      if (d === Infinity) break;
    }
    taken.add(slot);
    out.set(label, seriesPalette[slot]!);
  }
  return out;
}
