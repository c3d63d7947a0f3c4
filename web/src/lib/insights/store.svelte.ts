// The Reports page's data, kept while the application runs: stored reports,
// the generations in progress (they go on when the page is left), the
// composer's choices and the skills.

import { handleError, isAbortError } from '../api/client';
import { deleteInsight, generateInsight, listInsights, listSkills, type Insight, type SkillMeta } from '../api/insights';

export const maxLogLines = 200;

export interface Generation {
  clientId: string;
  type: string;
  date_from: string;
  date_to: string;
  project: string;
  agent: string;
  status: 'generating' | 'error';
  phase: string;
  error: string;
  logs: string[];
  abort: AbortController;
}

export type Selection = { kind: 'report'; id: number } | { kind: 'generation'; clientId: string } | { kind: 'new' } | { kind: 'skill'; slug: string | null };

function isoDay(d: Date): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

export function presetRange(preset: 'today' | 'yesterday' | '7d' | '30d', now = new Date()): { from: string; to: string } {
  const day = (offset: number) => {
    const d = new Date(now);
    d.setDate(d.getDate() - offset);
    return isoDay(d);
  };
  switch (preset) {
    case 'today':
      return { from: day(0), to: day(0) };
    case 'yesterday':
      return { from: day(1), to: day(1) };
    case '7d':
      return { from: day(6), to: day(0) };
    case '30d':
      return { from: day(29), to: day(0) };
  }
}

/** Appends a log line, keeping the last `maxLogLines`. */
export function appendLog(lines: string[], line: string): string[] {
  const next = [...lines, line];
  return next.length > maxLogLines ? next.slice(next.length - maxLogLines) : next;
}

function newId(): string {
  return globalThis.crypto?.randomUUID?.() ?? `${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

export class ReportsStore {
  reports = $state.raw<Insight[]>([]);
  loaded = $state(false);
  loading = $state(false);
  error = $state<string | null>(null);
  project = $state('');
  generations = $state<Generation[]>([]);
  selection = $state<Selection>({ kind: 'new' });
  skills = $state.raw<SkillMeta[]>([]);
  skillsError = $state<string | null>(null);
  skillFilter = $state<string[]>([]);

  // The composer.
  type = $state('');
  dateFrom = $state(presetRange('7d').from);
  dateTo = $state(presetRange('7d').to);
  composerProject = $state('');
  agent = $state('claude');
  prompt = $state('');

  async load(project: string): Promise<void> {
    this.project = project;
    this.loading = true;
    try {
      this.reports = await listInsights({ project: project || undefined });
      this.loaded = true;
      this.error = null;
    } catch (err) {
      this.error = handleError(err, 'Failed to load reports');
    } finally {
      this.loading = false;
    }
  }

  async loadSkills(): Promise<void> {
    try {
      this.skills = await listSkills();
      this.skillsError = null;
      if (!this.type || !this.skills.some((s) => s.slug === this.type)) this.type = this.skills[0]?.slug ?? '';
    } catch (err) {
      handleError(err, 'Failed to load skills');
      this.skillsError = 'Failed to load skills';
    }
  }

  newReport(): void {
    this.selection = { kind: 'new' };
  }

  select(id: number): void {
    this.selection = { kind: 'report', id };
  }

  /** Starts a generation with the composer's choices. */
  async generate(): Promise<void> {
    if (!this.type || !this.dateFrom || !this.dateTo) return;
    const g: Generation = {
      clientId: newId(),
      type: this.type,
      date_from: this.dateFrom,
      date_to: this.dateTo,
      project: this.composerProject,
      agent: this.agent,
      status: 'generating',
      phase: '',
      error: '',
      logs: [],
      abort: new AbortController(),
    };
    this.generations = [...this.generations, g];
    this.selection = { kind: 'generation', clientId: g.clientId };
    const live = () => this.generations.find((x) => x.clientId === g.clientId);
    const pageProject = this.project;
    try {
      const report = await generateInsight(
        { type: g.type, date_from: g.date_from, date_to: g.date_to, project: g.project, prompt: this.prompt, agent: g.agent },
        {
          onPhase: (phase) => {
            const x = live();
            if (x) x.phase = phase;
          },
          onLog: (line) => {
            const x = live();
            if (x) x.logs = appendLog(x.logs, line);
          },
        },
        g.abort.signal,
      );
      this.generations = this.generations.filter((x) => x.clientId !== g.clientId);
      if (this.project === pageProject && (!pageProject || report.project === pageProject)) {
        this.reports = [report, ...this.reports.filter((r) => r.id !== report.id)];
        this.selection = { kind: 'report', id: report.id };
      } else {
        void this.load(this.project);
      }
    } catch (err) {
      if (isAbortError(err) || g.abort.signal.aborted) {
        this.generations = this.generations.filter((x) => x.clientId !== g.clientId);
        return;
      }
      const x = live();
      if (!x) return;
      x.status = 'error';
      x.error = (err instanceof Error && err.message) || 'Generation failed';
      this.selection = { kind: 'generation', clientId: g.clientId };
    }
  }

  cancel(clientId: string): void {
    this.generations.find((x) => x.clientId === clientId)?.abort.abort();
    this.generations = this.generations.filter((x) => x.clientId !== clientId);
  }

  cancelAll(): void {
    for (const g of this.generations) if (g.status === 'generating') this.cancel(g.clientId);
  }

  /** Fills the composer with a report's choices and generates it again. */
  regenerate(r: Insight): void {
    this.type = r.type;
    this.dateFrom = r.date_from;
    this.dateTo = r.date_to;
    this.composerProject = r.project;
    this.agent = r.agent || 'claude';
    this.prompt = r.prompt;
    void this.generate();
  }

  async remove(r: Insight): Promise<void> {
    try {
      await deleteInsight(r.id);
      this.reports = this.reports.filter((x) => x.id !== r.id);
      if (this.selection.kind === 'report' && this.selection.id === r.id) this.selection = { kind: 'new' };
    } catch (err) {
      this.error = handleError(err, 'Failed to delete report');
    }
  }
}

export const reportsStore = new ReportsStore();
