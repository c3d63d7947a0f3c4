// The analytics dashboard's CSV export: one text of sections separated by a
// blank line, each a title line, a header row and its rows. Only sections
// whose data has loaded are written.

import type { ActivityResponse, AnalyticsSummary, ProjectsResponse, ToolsResponse, VelocityResponse } from '../api/analytics';

export type Cell = string | number;

// Texts a spreadsheet would read as a formula (or a line break) get an
// apostrophe in front, so an exported project name cannot run as one.
const formulaStart = /^[=+\-@\t\r\n]/;

export function csvCell(v: Cell): string {
  let s = String(v);
  if (formulaStart.test(s)) s = `'${s}`;
  if (/[",\r\n]/.test(s)) s = `"${s.replaceAll('"', '""')}"`;
  return s;
}

export interface CsvSection {
  title: string;
  header: string[];
  rows: Cell[][];
}

export function csvText(sections: CsvSection[]): string {
  return sections
    .map((s) => [csvCell(s.title), s.header.map(csvCell).join(','), ...s.rows.map((r) => r.map(csvCell).join(','))].join('\n'))
    .join('\n\n');
}

export interface DashboardData {
  summary?: AnalyticsSummary | null;
  activity?: ActivityResponse | null;
  projects?: ProjectsResponse | null;
  tools?: ToolsResponse | null;
  velocity?: VelocityResponse | null;
}

const round = (v: number, d = 2) => (Number.isFinite(v) ? Number(v.toFixed(d)) : 0);

export function dashboardSections(d: DashboardData): CsvSection[] {
  const out: CsvSection[] = [];
  if (d.summary) {
    const s = d.summary;
    out.push({
      title: 'Summary',
      header: ['Metric', 'Value'],
      rows: [
        ['Sessions', s.total_sessions],
        ['Messages', s.total_messages],
        ['Active Projects', s.active_projects],
        ['Active Days', s.active_days],
        ['Avg Messages/Session', round(s.avg_messages, 1)],
        ['Median Messages/Session', s.median_messages],
        ['P90 Messages/Session', s.p90_messages],
        ['Most Active Project', s.most_active_project],
        ['Concentration', `${(s.concentration * 100).toFixed(1)}%`],
      ],
    });
  }
  if (d.activity) {
    out.push({
      title: 'Activity',
      header: ['Date', 'Sessions', 'Messages', 'User Messages', 'Assistant Messages', 'Tool Calls', 'Thinking Messages'],
      rows: d.activity.series.map((e) => [e.date, e.sessions, e.messages, e.user_messages, e.assistant_messages, e.tool_calls, e.thinking_messages]),
    });
  }
  if (d.projects) {
    out.push({
      title: 'Projects',
      header: ['Name', 'Sessions', 'Messages', 'Avg Messages', 'Median Messages'],
      rows: d.projects.projects.map((p) => [p.name, p.sessions, p.messages, round(p.avg_messages, 1), p.median_messages]),
    });
  }
  if (d.tools) {
    out.push({
      title: 'Tool Usage',
      header: ['Category', 'Count', 'Percentage'],
      rows: d.tools.by_category.map((c) => [c.category, c.count, `${round(c.pct ?? 0, 1)}%`]),
    });
  }
  if (d.velocity) {
    const o = d.velocity.overall;
    out.push({
      title: 'Velocity',
      header: ['Metric', 'P50', 'P90'],
      rows: [
        ['Turn Cycle (sec)', round(o.turn_cycle_sec.p50, 1), round(o.turn_cycle_sec.p90, 1)],
        ['First Response (sec)', round(o.first_response_sec.p50, 1), round(o.first_response_sec.p90, 1)],
        ['Msgs / Active Min', round(o.msgs_per_active_min), ''],
        ['Chars / Active Min', round(o.chars_per_active_min), ''],
        ['Tools / Active Min', round(o.tool_calls_per_active_min), ''],
      ],
    });
  }
  return out;
}

export function csvFileName(from: string, to: string): string {
  return `analytics-${from}-to-${to}.csv`;
}

/** Offers the text as a download named `name`. */
export function downloadText(text: string, name: string, type = 'text/csv'): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}
