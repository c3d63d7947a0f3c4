// Governance's figures, shaped from the governance, security and trust routes.

import type { AnalyticsSummary, GovernanceResponse, SecurityResponse, TrustResponse } from '../api/analytics';
import { formatCount, formatDecimal } from '../format/money';
import type { Figure } from './shaping';

/**
 * The overview's figures. `all` is the summary of the same range with
 * single-prompt sessions included, given while the filter hides them: the
 * agents whose only sessions are single-prompt ones are then not seen, and
 * the figure says so.
 */
export function governanceFigures(g: GovernanceResponse, s: SecurityResponse | null, all: AnalyticsSummary | null = null): Figure[] {
  const k = g.kpis;
  const agents = all ? Object.keys(all.agents).length : 0;
  return [
    { label: 'Sessions Analyzed', value: formatCount(k.sessions_governed), detail: 'sessions in the range and filter' },
    {
      label: 'Agents Seen',
      value: formatCount(k.distinct_agents),
      detail: all ? `of ${formatCount(agents)} agents; single-prompt sessions hidden` : 'distinct agents that ran them',
    },
    { label: 'Automation Share', value: `${formatDecimal(k.automated_pct)}%`, detail: `${formatCount(k.automated_sessions)} automated sessions` },
    { label: 'Risky Shell', value: formatCount(k.risky_command_count), detail: 'commands in risky categories' },
    { label: 'Sensitive Files', value: formatCount(k.sensitive_access_count), detail: 'reads or edits of secrets and keys' },
    { label: 'External Fetches', value: s ? formatCount(s.total_web_fetches) : '–', detail: 'web pages fetched by agents' },
    { label: 'MCP Servers', value: s ? formatCount(s.mcp_servers.length) : '–', detail: s ? `${formatCount(s.total_mcp_calls)} calls` : undefined },
  ];
}

/**
 * The composite's signals with each weight as a percentage of the total
 * weight ("30%"); a weight given as a fraction and one given in points read
 * the same.
 */
export function riskFactors(t: TrustResponse): { id: string; label: string; weight: string; avg: number }[] {
  const total = t.factor_averages.reduce((a, f) => a + (f.weight > 0 ? f.weight : 0), 0);
  return t.factor_averages.map((f) => ({
    id: f.id,
    label: f.label,
    weight: total > 0 ? `${Math.round((Math.max(0, f.weight) / total) * 100)}%` : '0%',
    avg: f.avg_score,
  }));
}

// How a session ended, as Session Disposition names it: the route counts
// sessions by the index's termination status ("automated" for the
// machine-started ones, "unknown" where none was recorded).
const dispositionLabels: Record<string, string> = {
  clean: 'Clean exit',
  truncated: 'Truncated mid-stream',
  tool_call_pending: 'Ended with a pending tool call',
  awaiting_user: 'Awaiting user input',
  automated: 'Automated',
  unknown: 'Outcome unknown',
};

/** A disposition in words; an identifier this page does not know reads with spaces, its first letter in upper case. */
export function dispositionLabel(category: string): string {
  const known = dispositionLabels[category];
  if (known) return known;
  const words = category.replace(/_/g, ' ').trim();
  return words ? words[0]!.toUpperCase() + words.slice(1) : 'Outcome unknown';
}

type SensitiveAccess = GovernanceResponse['sensitive_access'][number];

/**
 * Sensitive Files' rows: findings that read the same in every column (the
 * file as shown, its kind, the tool, project and agent) are one row with the
 * number of such reads, in the order of their first finding. Unrevealed, a
 * file is shown by its base name alone, so reads of one `.env` (or of several
 * in one project) would otherwise repeat one line.
 */
export function sensitiveFileRows(findings: readonly SensitiveAccess[]): { file: string; kind: string; tool: string; project: string; agent: string; reads: number }[] {
  const rows = new Map<string, { file: string; kind: string; tool: string; project: string; agent: string; reads: number }>();
  for (const f of findings) {
    const file = f.path ?? f.preview;
    const key = JSON.stringify([file, f.kind, f.tool, f.project, f.agent]);
    const row = rows.get(key);
    if (row) row.reads += 1;
    else rows.set(key, { file, kind: f.kind, tool: f.tool, project: f.project, agent: f.agent, reads: 1 });
  }
  return [...rows.values()];
}
