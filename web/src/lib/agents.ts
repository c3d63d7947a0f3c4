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

/**
 * Twelve colours for chart series without a fixed colour (the --series-N
 * style variables, apart from one another in both schemes, see app.css).
 */
export const seriesPalette = Array.from({ length: 12 }, (_, i) => `var(--series-${i + 1})`);

/**
 * The muted shade of a chart's series past the palette (a treemap's
 * "Other", a list's twelfth row and beyond) and of an empty label.
 */
export const restColor = 'var(--series-rest)';

/** DJB2 over the label's UTF-16 code units, as an unsigned 32-bit number. */
export function djb2(text: string): number {
  let h = 5381;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 33) + text.charCodeAt(i)) >>> 0;
  return h;
}

/** A label's own slot of the palette: its colour when nothing else in its chart claims it. */
export function seriesColor(label: string): string {
  if (!label) return restColor;
  return seriesPalette[djb2(label) % seriesPalette.length]!;
}

/**
 * The colours of one chart's series, given in the chart's order (the
 * largest first, as charts list them): each label takes its own slot
 * (`seriesColor`) when no earlier series holds it, else the next free slot
 * after it. A label's colour thus depends only on the series before it:
 * the same label keeps its colour from chart to chart where it can, and a
 * series added at the end recolours nothing. Every two slots lie far apart
 * in both schemes, so twelve series are told apart; the series past them
 * take the muted `restColor` (a treemap groups them as "Other"). An empty
 * label is muted and takes no slot.
 */
export function seriesColors(labels: readonly string[]): Map<string, string> {
  const out = new Map<string, string>();
  const taken = new Set<number>();
  const n = seriesPalette.length;
  for (const label of labels) {
    if (out.has(label)) continue;
    if (!label || taken.size === n) {
      out.set(label, restColor);
      continue;
    }
    let slot = djb2(label) % n;
    while (taken.has(slot)) slot = (slot + 1) % n;
    taken.add(slot);
    out.set(label, seriesPalette[slot]!);
  }
  return out;
}
