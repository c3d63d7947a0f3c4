// The analytics dashboard, Cost & Usage and Governance in a real browser,
// against `tarnwick serve` over a small home: two multi-prompt Claude Code
// sessions of the project claude-code-log (13 and 17 July 2025), one
// single-prompt Codex session (2 January 2026), and one Claude Code session
// each of two other projects, danieldemmel.me-next (29 September 2025) and
// /home/user/project (16 February 2026), outside the ranges the figures are
// read over.
// Figures are checked against what was counted in those files and against
// the routes' own answers; every chart, on a desktop's and a phone's screen,
// against what the browser drew. Six sessions of three projects of long
// names written for March 2025 (longnames.ts), before every other range the
// tests read, hold risky commands, files of one name in three folders and
// sessions that ended in each way, for Governance's tables in words and
// in order.
// Run through e2e/run; skipped when the program is not given.
import type { ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { longProjects, writeClaudeSession, type FixtureCall, type FixtureTurn } from './longnames';
import { claudeSampleFiles as claudeFiles, claudeSampleProject as claudeProject, copyCorpusSessions, e2eEnv, freePort, launchBrowser, saveShot, startServe, stopServe } from './serve';

const { binary, chromiumPath, artifacts, corpus } = e2eEnv;
const codexDay = 'sessions/2026/01/02';
// The sessions' working folder is /Users/dain/workspace/claude-code-log; the
// index names the project after its last part, with "_" for "-".
const project = 'claude_code_log';
const codexFile = 'rollout-2026-01-02T18-39-45-019b7f94-51b4-7593-922e-ba12b5b73b52.jsonl';
// Two more projects' sessions, for charts of more than one series.
const otherSessions = [
  { project: '-Users-dain-workspace-danieldemmel-me-next', files: ['f852ad25-1024-47da-964e-5eaae5bd6e6a.jsonl'] },
  { project: '-experiments-ideas', files: ['03eb5929-52b3-4b13-ada3-b93ae35806b8.jsonl'] },
];
const haveBinary = !!binary && existsSync(binary);
// Without the program the tests are skipped, except in CI, where they run and fail.
const skipServe = !haveBinary && !process.env.CI;
if (skipServe) console.log('dashboards e2e: SKIPPED: TARNWICK_BINARY does not name the tarnwick program');

const analyticsKinds = [
  'summary',
  'activity',
  'heatmap',
  'projects',
  'hour-of-week',
  'sessions',
  'velocity',
  'tools',
  'skills',
  'signals',
  'investigation-ratio',
  'bash-patterns',
  'token-economics',
  'file-hotspots',
];

let home = '';
let server: ChildProcess | undefined;
let baseURL = '';
let context: BrowserContext | undefined;
let page: Page;
const pageErrors: string[] = [];
// Every analytics and usage request the page sent, in order.
const requests: URL[] = [];

async function api<T>(path: string): Promise<T> {
  const res = await page.request.get(`${baseURL}/api/v1${path}`);
  expect(res.status(), path).toBe(200);
  return (await res.json()) as T;
}

const figure = (label: string) => page.locator(`[data-figure="${label}"] dd`).first();
const ready = (testid: string) => page.locator(`[data-testid="${testid}"][data-state="ready"]`);
const sentTo = (path: string) => requests.filter((u) => u.pathname === `/api/v1${path}`);

function cost(v: number): string {
  if (!(v > 0)) return '$0.00';
  if (v < 0.01) return '<$0.01';
  return `$${v.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 })}`;
}

// From first: the range starts as the last year, so a new start before it stays valid.
async function setRange(from: string, to: string, on: Page = page): Promise<void> {
  await on.getByLabel('From', { exact: true }).fill(from);
  await on.getByLabel('To', { exact: true }).fill(to);
}

// ---- What the charts drew ------------------------------------------------------

/** Per card, the charts (by their data-chart kind) it must draw, each with the series that must have a mark. */
type ExpectedCharts = Record<string, Record<string, string[]>>;

/** One chart as the browser laid it out. */
interface DrawnChart {
  card: string;
  kind: string;
  /** Elements inside its <svg> that are not SVG elements (they draw nothing). */
  foreign: string[];
  /** Its marks (shapes other than grid lines) with a box. */
  marks: number;
  /** The series with at least one mark with a box. */
  series: string[];
  /** Its texts below 11 CSS pixels, with their size. */
  small: string[];
}

async function drawnCharts(on: Page): Promise<DrawnChart[]> {
  return on.locator('[data-chart]').evaluateAll((roots) => {
    const svgNS = 'http://www.w3.org/2000/svg';
    const shapes = new Set(['rect', 'path', 'circle', 'ellipse', 'polygon', 'polyline']);
    // A stroked line without a fill may be flat: a box of width or height.
    const hasBox = (el: Element) => {
      const r = el.getBoundingClientRect();
      return el.getAttribute('fill') === 'none' ? r.width > 0 || r.height > 0 : r.width > 0 && r.height > 0;
    };
    return roots.map((root) => {
      const svgs = root.localName === 'svg' ? [root] : [...root.querySelectorAll('svg')];
      const inside = svgs.flatMap((svg) => [...svg.querySelectorAll('*')]);
      const drawn = inside.filter((el) => el.namespaceURI === svgNS && shapes.has(el.localName) && hasBox(el));
      const small: string[] = [];
      for (const t of inside.filter((el): el is SVGTextElement => el instanceof SVGTextElement)) {
        const m = t.getScreenCTM();
        // The font size in the drawing's units times the drawing's scale on the screen.
        const px = m ? parseFloat(getComputedStyle(t).fontSize) * Math.sqrt(Math.abs(m.a * m.d - m.b * m.c)) : 0;
        if (t.textContent?.trim() && px < 10.99) small.push(`"${t.textContent.trim()}" ${px.toFixed(1)}px`);
      }
      // Text beside the drawing (legends, bar labels).
      for (const el of root.querySelectorAll('*')) {
        if (el.namespaceURI === svgNS) continue;
        const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent?.trim());
        const px = parseFloat(getComputedStyle(el).fontSize);
        if (own && px < 10.99) small.push(`"${el.textContent?.trim()}" ${px.toFixed(1)}px`);
      }
      return {
        card: root.closest('[data-testid^="card-"]')?.getAttribute('data-testid') ?? '',
        kind: root.getAttribute('data-chart') ?? '',
        foreign: [...new Set(inside.filter((el) => el.namespaceURI !== svgNS).map((el) => el.localName))],
        marks: drawn.length,
        series: [...new Set(drawn.map((el) => el.getAttribute('data-series') ?? '').filter((n) => n !== ''))],
        small,
      };
    });
  });
}

/** What is wrong with the page's charts: none missing, each drawn as SVG with a mark per series, text of 11 pixels. */
async function chartProblems(on: Page, expected: ExpectedCharts): Promise<string[]> {
  const charts = await drawnCharts(on);
  const problems: string[] = [];
  for (const c of charts) {
    const where = `${c.card} ${c.kind}`;
    if (c.foreign.length > 0) problems.push(`${where}: ${c.foreign.join(', ')} made as HTML inside the <svg>`);
    if (c.marks === 0) problems.push(`${where}: no mark drawn`);
    for (const t of c.small) problems.push(`${where}: ${t}`);
  }
  for (const [card, kinds] of Object.entries(expected)) {
    for (const [kind, series] of Object.entries(kinds)) {
      const of = charts.filter((c) => c.card === card && c.kind === kind);
      if (of.length === 0) problems.push(`${card}: no ${kind}`);
      const drawn = new Set(of.flatMap((c) => c.series));
      for (const name of series) if (!drawn.has(name)) problems.push(`${card} ${kind}: series ${name} has no mark`);
    }
  }
  return problems;
}

/** Waits until no card is loading, then until the page's charts hold. */
async function expectCharts(on: Page, expected: ExpectedCharts, where: string): Promise<void> {
  await expect.poll(() => on.locator('[data-testid^="card-"][data-state="loading"]').count(), { timeout: 20_000 }).toBe(0);
  await expect.poll(() => chartProblems(on, expected), { timeout: 20_000, message: where }).toEqual([]);
}

// ---- March 2025: Governance's findings ------------------------------------------

const [riskyProject, quietProject, mixedProject] = longProjects as [string, string, string];
const cwdOf = (project: string) => `/home/tester/work/${project}`;

// The first project: one session, three risky commands, ending on a call
// never answered. The second: three sessions with nothing to find, each
// waiting for its user. The third: two sessions, a force push and three
// files named .env (two folders of its services and its own), the second
// cut off mid-answer.
function writeMarchSessions(home: string): void {
  const turn = (calls: FixtureCall[], extra: Partial<FixtureTurn> = {}): FixtureTurn => ({ prompt: 'Carry on with the release', model: 'claude-sonnet-4-20250514', calls, ...extra });
  const sessions: { project: string; turns: FixtureTurn[] }[] = [
    {
      project: riskyProject,
      turns: [
        turn([{ name: 'Bash', input: { command: 'rm -rf build' } }, { name: 'Bash', input: { command: 'rm -rf dist' } }]),
        turn([{ name: 'Bash', input: { command: 'rm -rf node_modules' } }]),
        turn([{ name: 'Bash', input: { command: 'ls' }, pending: true }]),
      ],
    },
    ...[0, 1, 2].map(() => ({ project: quietProject, turns: [turn([{ name: 'Bash', input: { command: 'ls' } }]), turn([])] })),
    {
      project: mixedProject,
      turns: [
        turn([{ name: 'Bash', input: { command: 'git push --force origin main' } }, { name: 'Read', input: { file_path: `${cwdOf(mixedProject)}/services/api/.env` } }]),
        turn([]),
      ],
    },
    {
      project: mixedProject,
      turns: [
        turn([{ name: 'Read', input: { file_path: `${cwdOf(mixedProject)}/services/web/.env` } }, { name: 'Read', input: { file_path: `${cwdOf(mixedProject)}/.env` } }]),
        turn([], { stop: null }),
      ],
    },
  ];
  sessions.forEach((x, i) => {
    writeClaudeSession(home, { id: `3a4b5c6d-0000-4000-8000-${String(i).padStart(12, '0')}`, cwd: cwdOf(x.project), start: new Date(Date.UTC(2025, 2, 10 + i, 10)), turns: x.turns });
  });
}

describe.skipIf(skipServe)('dashboards against tarnwick serve', () => {
  beforeAll(async () => {
    home = mkdtempSync(join(tmpdir(), 'tarnwick-dash-e2e-'));
    copyCorpusSessions(corpus, home, { project: claudeProject, files: claudeFiles }, { day: codexDay, file: codexFile });
    for (const other of otherSessions) copyCorpusSessions(corpus, home, other);
    writeMarchSessions(home);
    const started = await startServe(binary, home, await freePort());
    server = started.child;
    baseURL = started.url;
    ({ context, page } = await launchBrowser(chromiumPath, home, { viewport: { width: 1400, height: 1000 }, timezoneId: 'UTC', acceptDownloads: true }));
    page.on('pageerror', (err) => pageErrors.push(err.message));
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname.startsWith('/api/v1/analytics/') || u.pathname.startsWith('/api/v1/usage/')) requests.push(u);
    });
  }, 120_000);

  afterAll(async () => {
    await context?.close();
    await stopServe(server);
    if (home) rmSync(home, { recursive: true, force: true });
  });

  test('the analytics dashboard loads every card once, follows a heat-map day and exports CSV', async () => {
    await page.goto(`${baseURL}/sessions`);
    await expect.poll(() => ready('card-summary').count(), { timeout: 20_000 }).toBe(1);
    await expect.poll(() => page.locator('[data-testid^="card-"][data-state="loading"]').count(), { timeout: 20_000 }).toBe(0);
    // Every card's route once, none twice with the same parameters; the
    // summary once more with single-prompt sessions included, for the line
    // that says how many the total hides.
    const onLoad = requests.map((u) => u.pathname.replace('/api/v1/analytics/', ''));
    expect([...onLoad].sort()).toEqual([...analyticsKinds, 'summary'].sort());
    expect(requests.filter((u) => u.searchParams.get('include_one_shot') === 'true').map((u) => u.pathname)).toEqual(['/api/v1/analytics/summary']);
    expect(new Set(requests.map((u) => u.href)).size).toBe(requests.length);

    // July 2025 holds the two Claude sessions; the Codex one has a single
    // prompt and is left out by default.
    await setRange('2025-07-01', '2025-07-31');
    await expect.poll(() => figure('Sessions').textContent(), { timeout: 20_000 }).toBe('2');
    const params = 'from=2025-07-01&to=2025-07-31&timezone=UTC&exclude_automated=true';
    const summary = await api<{ total_sessions: number; total_messages: number; active_projects: number; most_active_project: string }>(`/analytics/summary?${params}`);
    expect(summary.total_sessions).toBe(2);
    expect(summary.active_projects).toBe(1);
    expect(summary.most_active_project).toBe(project);
    await expect.poll(() => figure('Messages').textContent()).toBe(summary.total_messages.toLocaleString('en-US'));
    await expect.poll(() => figure('Active Projects').textContent()).toBe('1');
    await expect.poll(() => page.locator(`[data-testid="card-projects"] [data-name="${project}"]`).count()).toBe(1);

    // A day on the heat map narrows every card but the heat map and the activity chart.
    const before = requests.length;
    await page.locator('[data-testid="card-heatmap"] rect[data-date="2025-07-13"]').click();
    await expect.poll(() => figure('Sessions').textContent(), { timeout: 20_000 }).toBe('1');
    const after = requests.slice(before);
    const narrowed = after.map((u) => u.pathname.replace('/api/v1/analytics/', '')).sort();
    expect(narrowed).toEqual([...analyticsKinds.filter((k) => k !== 'heatmap' && k !== 'activity'), 'summary'].sort());
    for (const u of after) expect([u.searchParams.get('from'), u.searchParams.get('to')]).toEqual(['2025-07-13', '2025-07-13']);

    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export CSV' }).click()]);
    expect(download.suggestedFilename()).toBe('analytics-2025-07-01-to-2025-07-31.csv');
    const csv = readFileSync(await download.path(), 'utf8');
    const titles = csv.split('\n\n').map((s) => s.split('\n')[0]);
    expect(titles).toEqual(['Summary', 'Activity', 'Projects', 'Tool Usage', 'Velocity']);
    expect(csv).toContain('\nSessions,1\n');
    expect(csv).toContain(`\nMost Active Project,${project}\n`);
    // The activity chart keeps the whole month: both session days are in it.
    expect(csv).toMatch(/\n2025-07-13,1,/);
    expect(csv).toMatch(/\n2025-07-17,1,/);

    await page.locator('[data-testid="card-heatmap"] rect[data-date="2025-07-13"]').click();
    await expect.poll(() => figure('Sessions').textContent(), { timeout: 20_000 }).toBe('2');
    saveShot(artifacts, 'dashboard.png', await page.screenshot({ fullPage: true }));
  });

  test('Cost & Usage shows the usage answer and excludes every agent', async () => {
    await page.goto(`${baseURL}/spend?from=2025-07-01&to=2026-01-31`);
    await expect.poll(() => ready('card-spend-figures').count(), { timeout: 20_000 }).toBe(1);
    const usage = await api<{ totals: { totalCost: number; outputTokens: number }; agentTotals: { agent: string }[] }>(
      '/usage/summary?from=2025-07-01&to=2026-01-31&timezone=UTC',
    );
    // Both agents of the home spent tokens in the range.
    expect(usage.agentTotals.map((a) => a.agent).sort()).toEqual(['claude', 'codex']);
    expect(usage.totals.totalCost).toBeGreaterThan(0);
    await expect.poll(() => figure('API Cost').textContent()).toBe(cost(usage.totals.totalCost));
    await expect.poll(() => ready('card-top-sessions').count()).toBe(1);
    const top = await api<{ sessionId: string }[]>('/usage/top-sessions?from=2025-07-01&to=2026-01-31&timezone=UTC');
    // The two Claude sessions spent tokens on priced models.
    expect(top.length).toBeGreaterThanOrEqual(2);
    expect(await page.locator('[data-testid="card-top-sessions"] tbody tr').count()).toBe(top.length);

    const before = requests.length;
    await page.getByTestId('exclude-agent').getByRole('button', { name: 'Agent' }).click();
    await page.getByRole('button', { name: 'Deselect all', exact: true }).click();
    await expect.poll(() => figure('API Cost').textContent(), { timeout: 20_000 }).toBe('$0.00');
    const sent = requests.slice(before).filter((u) => u.pathname === '/api/v1/usage/summary');
    expect(sent.length).toBeGreaterThan(0);
    expect(sent[sent.length - 1]!.searchParams.get('exclude_agent')?.split(',').sort()).toEqual(['claude', 'codex']);
    expect(new URL(page.url()).searchParams.get('exclude_agent')?.split(',').sort()).toEqual(['claude', 'codex']);
    await expect.poll(() => figure('Output Tokens').textContent()).toBe('0');
    await page.getByRole('button', { name: 'Select all', exact: true }).click();
    await expect.poll(() => figure('API Cost').textContent(), { timeout: 20_000 }).toBe(cost(usage.totals.totalCost));
    saveShot(artifacts, 'spend.png', await page.screenshot({ fullPage: true }));
    expect(sentTo('/usage/top-sessions').length).toBeGreaterThan(0);
  });

  test('Governance counts the sessions of the range', async () => {
    await page.goto(`${baseURL}/governance`);
    await expect.poll(() => ready('card-governance-overview').count(), { timeout: 20_000 }).toBe(1);
    await setRange('2025-07-01', '2025-07-31');
    await expect.poll(() => figure('Sessions Analyzed').textContent(), { timeout: 20_000 }).toBe('2');
    await expect.poll(() => figure('Agents Seen').textContent()).toBe('1');
    const gov = await api<{ kpis: { sessions_governed: number; risky_command_count: number } }>(
      '/analytics/governance?from=2025-07-01&to=2025-07-31&timezone=UTC&exclude_automated=true',
    );
    expect(gov.kpis.sessions_governed).toBe(2);
    await expect.poll(() => figure('Risky Shell').textContent()).toBe(String(gov.kpis.risky_command_count));
    await expect.poll(() => ready('card-risk-score').count(), { timeout: 20_000 }).toBe(1);
    saveShot(artifacts, 'governance.png', await page.screenshot({ fullPage: true }));
    expect(pageErrors).toEqual([]);
  });
  test('every chart draws a mark for each series, as SVG, with text of 11 pixels at least, on a desktop and a phone', async () => {
    const to = new Date().toISOString().slice(0, 10);
    const from = '2025-06-01';
    const params = `from=${from}&to=${to}&timezone=UTC&exclude_automated=true`;
    // The series the routes answer for the range: each must be drawn.
    const projects = (await api<{ projects: { name: string; messages: number }[] }>(`/analytics/projects?${params}`)).projects;
    const tokens = await api<{ cost_by_model: { model: string; total_cost: number }[]; output_trend: unknown[] }>(`/analytics/token-economics?${params}`);
    const usage = await api<{ projectTotals: { project: string; cost: number }[] }>(`/usage/summary?from=${from}&to=${to}&timezone=UTC`);
    type Counts = { category: string; count: number }[];
    const gov = await api<{ session_disposition: Counts; tool_surface: Counts }>(`/analytics/governance?${params}`);
    const counted = (rows: Counts) => rows.filter((r) => r.count > 0).map((r) => r.category);
    const shown = projects.filter((p) => p.messages > 0).map((p) => p.name);
    const models = tokens.cost_by_model.filter((c) => c.total_cost > 0).map((c) => c.model || 'unknown');
    const spent = usage.projectTotals.filter((t) => t.cost > 0).map((t) => t.project);
    // The three multi-prompt projects; all four spent (the Codex one's single prompt counts there).
    expect(shown.sort()).toEqual([project, 'danieldemmel.me_next', 'project'].sort());
    expect(spent.length).toBe(4);
    expect(models.length).toBeGreaterThan(1);
    expect(tokens.output_trend.length).toBeGreaterThan(1);
    expect(counted(gov.tool_surface).length).toBeGreaterThan(1);

    const dashboard: ExpectedCharts = {
      'card-activity': { 'time-columns': [] },
      'card-heatmap': { calendar: [] },
      'card-hours': { 'hour-grid': [] },
      'card-shape': { columns: ['Messages distribution', 'Duration distribution', 'Autonomy distribution'] },
      'card-projects': { treemap: shown },
      'card-scorecard': { bars: [] },
      'card-model-mix': { bars: [] },
      'card-context': { bars: [] },
      'card-tokens': { bars: models, stacked: ['Input', 'Output'] },
      'card-tools': { bars: [], 'time-columns': ['tool calls'] },
      'card-bash': { bars: [] },
    };
    const spend: ExpectedCharts = {
      'card-cost-time': { stacked: spent.map((p) => p || 'unknown') },
      'card-attribution': { treemap: spent },
      'card-cache': { bars: [] },
    };
    // Of Governance's cards, these two have counts in this home.
    // Session Disposition names each way of ending in words.
    const words: Record<string, string> = {
      clean: 'Clean exit',
      truncated: 'Truncated mid-stream',
      tool_call_pending: 'Ended with a pending tool call',
      awaiting_user: 'Awaiting user input',
      automated: 'Automated',
      unknown: 'Outcome unknown',
    };
    const governance: ExpectedCharts = {
      'card-disposition': { bars: counted(gov.session_disposition).map((c) => words[c] ?? c) },
      'card-tool-surface': { bars: counted(gov.tool_surface) },
    };

    // Light on a desktop, dark on a phone.
    const phone = await launchBrowser(chromiumPath, join(home, 'phone'), {
      viewport: { width: 390, height: 844 },
      isMobile: true,
      hasTouch: true,
      deviceScaleFactor: 2,
      timezoneId: 'UTC',
      colorScheme: 'dark',
    });
    phone.page.on('pageerror', (err) => pageErrors.push(`phone: ${err.message}`));
    try {
      await page.setViewportSize({ width: 1280, height: 800 });
      for (const [on, screen] of [
        [page, 'desktop'],
        [phone.page, 'phone'],
      ] as const) {
        await on.goto(`${baseURL}/`);
        await expect.poll(() => on.locator('[data-testid="card-summary"][data-state="ready"]').count(), { timeout: 20_000 }).toBe(1);
        await setRange(from, to, on);
        await expect.poll(() => on.locator('[data-figure="Active Projects"] dd').first().textContent(), { timeout: 20_000 }).toBe(String(shown.length));
        await expectCharts(on, dashboard, `the dashboard on a ${screen}`);
        await on.getByTestId('card-projects').scrollIntoViewIfNeeded();
        saveShot(artifacts, `charts-dashboard-${screen}.png`, await on.screenshot());

        await on.goto(`${baseURL}/spend?from=${from}&to=${to}`);
        await expectCharts(on, spend, `Cost & Usage on a ${screen}`);
        // Each way of drawing the cost over time.
        const costTime = on.getByTestId('card-cost-time');
        for (const view of ['Bars', 'Lines', 'Area']) {
          await costTime.getByRole('button', { name: view, exact: true }).click();
          await expectCharts(on, { 'card-cost-time': spend['card-cost-time']! }, `Cost Over Time as ${view} on a ${screen}`);
        }
        await on.getByTestId('card-attribution').scrollIntoViewIfNeeded();
        saveShot(artifacts, `charts-spend-${screen}.png`, await on.screenshot());

        await on.goto(`${baseURL}/governance`);
        await expect.poll(() => on.locator('[data-testid="card-governance-overview"][data-state="ready"]').count(), { timeout: 20_000 }).toBe(1);
        await setRange(from, to, on);
        await expectCharts(on, governance, `Governance on a ${screen}`);
      }
    } finally {
      await phone.context.close();
      await page.setViewportSize({ width: 1400, height: 1000 });
    }
    expect(pageErrors).toEqual([]);
  });

  // The rows of a card's table as the page shows them, its header first.
  const tableRows = (card: string) =>
    page.locator(`[data-testid="${card}"] table tr`).evaluateAll((rows) => rows.map((r) => [...r.querySelectorAll('th, td')].map((c) => (c.textContent ?? '').trim())));

  async function governanceInMarch(): Promise<void> {
    await page.goto(`${baseURL}/governance`);
    await expect.poll(() => ready('card-governance-overview').count(), { timeout: 20_000 }).toBe(1);
    await setRange('2025-03-01', '2025-03-31');
    await expect.poll(() => figure('Sessions Analyzed').textContent(), { timeout: 20_000 }).toBe('6');
  }

  test('Session Disposition says in words how the sessions ended', async () => {
    await governanceInMarch();
    // One session waits on a call, four on their user, one was cut off after its answer began.
    const disposition = page.locator('[data-testid="card-disposition"] li');
    await expect
      .poll(() => disposition.evaluateAll((rows) => rows.map((r) => [r.getAttribute('data-label'), r.querySelector('.val')?.textContent])))
      .toEqual([
        ['Awaiting user input', '4'],
        ['Clean exit', '1'],
        ['Ended with a pending tool call', '1'],
      ]);
  });

  test('By Project lists the projects in the order of the figures it shows', async () => {
    await governanceInMarch();
    // Findings are the risky commands and sensitive files together: 1 and
    // 3, 3 and 0, none; the order follows them, then the sessions.
    await expect.poll(() => tableRows('card-gov-projects')).toEqual([
      ['Project', 'Findings', 'Sessions', 'Risky', 'Sensitive'],
      [mixedProject, '4', '2', '1', '3'],
      [riskyProject, '3', '1', '3', '0'],
      [quietProject, '0', '3', '0', '0'],
    ]);
  });

  test('Sensitive Files lists the reads of one file as one row with their count', async () => {
    await governanceInMarch();
    // Three reads of files named .env in one project, by one tool: unrevealed,
    // a file reads as its base name, so they are one row of three reads.
    await expect.poll(() => tableRows('card-sensitive').then((rows) => rows.length)).toBe(2);
    const files = await tableRows('card-sensitive');
    expect(files[0]).toEqual(['Path', 'Reads', 'Kind', 'Tool', 'Project', 'Agent']);
    expect(files[1]?.slice(0, 2)).toEqual(['.env', '3']);
    expect(files[1]?.[4]).toBe(mixedProject);
    saveShot(artifacts, 'governance-march.png', await page.screenshot({ fullPage: true }));
    expect(pageErrors).toEqual([]);
  });

  test('Top Commands reads a Codex call as the command line it ran', async () => {
    // January 2026 holds the Codex rollout only, a single-prompt session.
    await page.goto(`${baseURL}/sessions`);
    await expect.poll(() => ready('card-summary').count(), { timeout: 20_000 }).toBe(1);
    await setRange('2026-01-01', '2026-01-31');
    await page.getByTestId('one-shot-note').getByRole('button', { name: 'Include single-prompt sessions' }).click();
    const commands = page.locator('[data-testid="card-bash"] ul').last().locator('li');
    // Its three shell calls as the rollout records them: ["bash","-lc", <command>].
    await expect
      .poll(() => commands.evaluateAll((rows) => rows.map((r) => r.getAttribute('data-label')).sort()), { timeout: 20_000 })
      .toEqual(["rg --files -g 'AGENTS.md'", "sed -n '1,160p' README.md", 'ls'].sort());
  });

  test("Session Shape writes each bar's count above it, over a y axis", async () => {
    // March 2025's six sessions: each bar's count above it, and an axis
    // from 0 to at least the largest count.
    await page.goto(`${baseURL}/sessions`);
    await expect.poll(() => ready('card-summary').count(), { timeout: 20_000 }).toBe(1);
    await setRange('2025-03-01', '2025-03-31');
    await expect.poll(() => figure('Sessions').textContent(), { timeout: 20_000 }).toBe('6');
    const shape = await api<Record<string, { label: string; count: number }[]>>('/analytics/sessions?from=2025-03-01&to=2025-03-31&timezone=UTC&exclude_automated=true');
    await expect.poll(() => ready('card-shape').count(), { timeout: 20_000 }).toBe(1);
    for (const [key, title] of [
      ['length_distribution', 'Messages'],
      ['duration_distribution', 'Duration'],
      ['autonomy_distribution', 'Autonomy'],
    ] as const) {
      const buckets = shape[key]!;
      expect(buckets.reduce((a, b) => a + b.count, 0), key).toBe(6);
      const chart = page.locator(`[data-testid="card-shape"] svg[aria-label="${title} distribution"]`);
      const drawn = () =>
        chart.evaluate((svg) => {
          const bars = [...svg.querySelectorAll('rect')].map((r) => r.getBoundingClientRect());
          const texts = [...svg.querySelectorAll('text')].map((t) => ({ text: t.textContent ?? '', box: t.getBoundingClientRect() }));
          // The text centred over each bar and above its top; the axis's numbers, left of every bar.
          const counts = bars.map((b) => texts.find((t) => t.box.bottom <= b.top + 0.5 && Math.abs((t.box.left + t.box.right) / 2 - (b.left + b.right) / 2) < 2)?.text ?? null);
          const left = Math.min(...bars.map((b) => b.left));
          return { counts, axis: texts.filter((t) => t.box.right <= left).map((t) => Number(t.text)) };
        });
      await expect.poll(() => drawn().then((d) => d.counts), { message: title }).toEqual(buckets.map((b) => String(b.count)));
      const { axis } = await drawn();
      expect(Math.min(...axis), `${title}: the axis starts at 0`).toBe(0);
      expect(Math.max(...axis), `${title}: the axis reaches the largest count`).toBeGreaterThanOrEqual(Math.max(...buckets.map((b) => b.count)));
    }
    expect(pageErrors).toEqual([]);
  });
});
