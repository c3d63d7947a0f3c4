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

export function seriesColor(label: string): string {
  if (!label) return 'var(--text-muted)';
  return seriesPalette[djb2(label) % seriesPalette.length]!;
}
