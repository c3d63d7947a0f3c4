// The figures of the analytics dashboard, Cost & Usage, Governance and
// Settings ▸ Agents in a real browser, against `tarnwick serve` over a home
// that holds the shared corpus's records of every agent in the agents' own
// layouts, with the price list unreachable (the built-in prices apply). Each
// figure is held against a count made here from the records themselves,
// following the rules the index applies (which sessions are sessions, which
// user lines are prompts, which copies of a model response count), never
// against the routes' answers.
//
// The home holds Claude Code's sub-agent files in both layouts (the
// <session>/subagents/ folders and the top-level agent-<id>.jsonl files of
// releases up to 2.0); they are sub-agent sessions, which the session
// counts leave out and the usage counts take in. The token figures are read over
// the Claude Code records (Cost & Usage with every other agent excluded, the
// dashboard over June to September 2025, when only Claude Code ran): the
// other agents' token fields are the parsers' own tests' to check.
// Run through e2e/run; skipped when the program is not given.
import type { ChildProcess } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { e2eEnv, freePort, launchBrowser, saveShot, startServe, stopServe } from './serve';

const { binary, chromiumPath, artifacts, corpus } = e2eEnv;
const haveBinary = !!binary && existsSync(binary);
// Without the program the tests are skipped, except in CI, where they run and fail.
const skipServe = !haveBinary && !process.env.CI;
if (skipServe) console.log('figures e2e: SKIPPED: TARNWICK_BINARY does not name the tarnwick program');

// ---- The home: corpus files where each agent keeps them ----------------------

const claudeProjects = 'claude-code/claude-code-log/real_projects';
// Corpus file -> its place below the home.
function plantings(): [string, string][] {
  const out: [string, string][] = [];
  for (const project of readdirSync(join(corpus, claudeProjects))) {
    const walk = (rel: string) => {
      for (const name of readdirSync(join(corpus, claudeProjects, rel))) {
        const sub = join(rel, name);
        if (statSync(join(corpus, claudeProjects, sub)).isDirectory()) walk(sub);
        else out.push([join(claudeProjects, sub), join('.claude/projects', sub)]);
      }
    };
    walk(project);
  }
  for (const f of readdirSync(join(corpus, 'claude-code/git-ai'))) out.push([join('claude-code/git-ai', f), join('.claude/projects/-Users-dev-git-ai', f)]);
  const rollout = 'sessions/2026/01/02/rollout-2026-01-02T18-39-45-019b7f94-51b4-7593-922e-ba12b5b73b52.jsonl';
  out.push([join('codex/codemie', rollout), join('.codex', rollout)]);
  out.push(['codex/simonw-claude-code-transcripts/sample_codex_session.jsonl', '.codex/sessions/2025/12/28/rollout-2025-12-28T00-00-00-sample.jsonl']);
  for (const f of readdirSync(join(corpus, 'amp/git-ai'))) if (f.endsWith('.json')) out.push([join('amp/git-ai', f), join('.local/share/amp/threads', f)]);
  out.push(['copilot-cli/git-ai/copilot_cli_session_events.jsonl', '.copilot/session-state/301561f1-558a-43e9-a144-82d3ca12ab62/events.jsonl']);
  out.push(['vscode-copilot/git-ai/copilot_vscode_event_stream.jsonl', '.copilot/session-state/5fcddc54-3ba1-4fc4-88ac-86bd2ce74c19.jsonl']);
  const chats = '.config/Code/User/workspaceStorage/0a1b2c3d/chatSessions';
  for (const f of ['copilot_session_simple.json', 'copilot_session_multiline.jsonl']) out.push([join('vscode-copilot/git-ai', f), join(chats, f)]);
  out.push(['cursor/git-ai/cursor-session-simple.jsonl', '.cursor/projects/Users-u-Code-my-app/agent-transcripts/cursor-session-simple.jsonl']);
  for (const f of ['droid-session.jsonl', 'droid-session.settings.json']) out.push([join('droid/git-ai', f), join('.factory/sessions/-Users-testuser-projects-testing-git', f)]);
  for (const f of readdirSync(join(corpus, 'gemini-cli/codemie'))) if (f.startsWith('session-')) out.push([join('gemini-cli/codemie', f), join('.gemini/tmp/my-app/chats', f)]);
  return out;
}

// ---- Counting from the records ------------------------------------------------

/** One session as the records tell it. */
interface Counted {
  agent: string;
  file: string;
  /** The earliest time any of its lines carries (UTC). */
  start: string;
  /** Prompts the user typed: the one-shot rule hides sessions with at most one. */
  prompts: number;
}

type Json = Record<string, unknown>;
const isObj = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);
const jsonLines = (path: string): Json[] =>
  readFileSync(path, 'utf8')
    .split('\n')
    .flatMap((l) => {
      try {
        const j: unknown = JSON.parse(l);
        return isObj(j) ? [j] : [];
      } catch {
        return [];
      }
    });
const earliest = (times: unknown[]): string =>
  times
    .filter((t): t is string | number => typeof t === 'string' || typeof t === 'number')
    .map((t) => new Date(t).toISOString())
    .sort()[0] ?? '';

/** The text blocks of a message's content (a string, or text blocks among tool results). */
function textOf(content: unknown): string {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content
    .filter((b): b is Json => isObj(b) && b['type'] === 'text' && typeof b['text'] === 'string')
    .map((b) => b['text'] as string)
    .join('\n');
}

// Claude Code: a user line is a prompt unless it is meta, machinery (a
// continued-session note, an interruption, a local command's output, a hook's
// feedback), empty once tool results are set aside, or /clear or /effort.
const claudeMachinery = ['This session is being continued', '[Request interrupted', '<task-notification>', '<local-command-', 'Stop hook feedback:'];
function claudePrompts(lines: Json[]): number {
  let n = 0;
  for (const j of lines) {
    if (j['type'] !== 'user' || j['isMeta'] === true) continue;
    const text = textOf(isObj(j['message']) ? j['message']['content'] : undefined)
      .replace(/^\uFEFF/, '')
      .trim();
    if (text.startsWith('<command-name>') || text.startsWith('<command-message>')) {
      if (text.replace(/<(command-[a-z]+)>[\s\S]*?<\/\1>/g, '').trim() === '') {
        const name = /<command-name>([\s\S]*?)<\/command-name>/.exec(text)?.[1]?.trim() ?? '';
        const command = name.startsWith('/') ? name : `/${name}`;
        if (command !== '/clear' && command !== '/effort' && !command.startsWith('/effort ')) n++;
        continue;
      }
    }
    if (text !== '' && !claudeMachinery.some((p) => text.startsWith(p))) n++;
  }
  return n;
}

/** Claude Code's top-level session files (sub-agents are no sessions of their own here). */
function claudeSessions(home: string): Counted[] {
  const root = join(home, '.claude/projects');
  const out: Counted[] = [];
  for (const project of readdirSync(root)) {
    for (const f of readdirSync(join(root, project))) {
      // agent-<id>.jsonl beside the session files is a sub-agent's.
      if (!f.endsWith('.jsonl') || f.startsWith('agent-')) continue;
      const lines = jsonLines(join(root, project, f));
      // A file of summaries or snapshots only holds no conversation.
      if (!lines.some((j) => j['type'] === 'user' || j['type'] === 'assistant')) continue;
      out.push({ agent: 'claude', file: join(project, f), start: earliest(lines.map((j) => j['timestamp'])), prompts: claudePrompts(lines) });
    }
  }
  return out;
}

// Codex's own instructions and environment arrive as user messages too.
const codexMachinery = ['# AGENTS.md instructions', '<environment_context>', '<user_instructions>'];

/** Claude Code's sub-agent files (both layouts) that hold a conversation: sessions of their own, under their parents. */
function claudeSubagents(home: string): string[] {
  const root = join(home, '.claude/projects');
  const out: string[] = [];
  const walk = (rel: string) => {
    for (const name of readdirSync(join(root, rel))) {
      const sub = join(rel, name);
      if (statSync(join(root, sub)).isDirectory()) {
        walk(sub);
        continue;
      }
      const isSubagent = rel.endsWith('/subagents') || (name.startsWith('agent-') && !rel.includes('/'));
      if (!isSubagent || !name.endsWith('.jsonl')) continue;
      if (jsonLines(join(root, sub)).some((j) => j['type'] === 'user' || j['type'] === 'assistant')) out.push(sub);
    }
  };
  walk('');
  return out;
}

/** Every other agent's sessions: one per file (a thread, a rollout, a chat), prompts by the user's text messages. */
function otherSessions(home: string): Counted[] {
  const files = (dir: string, test: (name: string) => boolean): string[] => {
    const out: string[] = [];
    const walk = (d: string) => {
      if (!existsSync(d)) return;
      for (const name of readdirSync(d)) {
        const p = join(d, name);
        if (statSync(p).isDirectory()) walk(p);
        else if (test(name)) out.push(p);
      }
    };
    walk(join(home, dir));
    return out;
  };
  const out: Counted[] = [];
  for (const p of files('.codex/sessions', (n) => n.endsWith('.jsonl'))) {
    const lines = jsonLines(p);
    const prompts = lines.filter((j) => {
      const pl = j['payload'];
      if (j['type'] !== 'response_item' || !isObj(pl) || pl['type'] !== 'message' || pl['role'] !== 'user') return false;
      const text = textOf(pl['content']).trim() || (Array.isArray(pl['content']) ? pl['content'].map((c) => (isObj(c) ? String(c['text'] ?? '') : '')).join('').trim() : '');
      return text !== '' && !codexMachinery.some((m) => text.startsWith(m));
    }).length;
    out.push({ agent: 'codex', file: p, start: earliest(lines.map((j) => j['timestamp'])), prompts });
  }
  for (const p of files('.local/share/amp/threads', (n) => n.endsWith('.json'))) {
    const t = JSON.parse(readFileSync(p, 'utf8')) as { created: number; messages: { role: string; content: unknown }[] };
    out.push({ agent: 'amp', file: p, start: earliest([t.created]), prompts: t.messages.filter((m) => m.role === 'user' && textOf(m.content).trim() !== '').length });
  }
  for (const p of files('.copilot/session-state', (n) => n.endsWith('.jsonl'))) {
    const lines = jsonLines(p);
    out.push({ agent: 'copilot', file: p, start: earliest(lines.map((j) => j['timestamp'])), prompts: lines.filter((j) => j['type'] === 'user.message').length });
  }
  for (const p of files('.config/Code/User/workspaceStorage', (n) => n.endsWith('.json') || n.endsWith('.jsonl'))) {
    // A chat document, whole or as its first line's snapshot plus patches
    // that replace the request list.
    let doc: Json = {};
    let requests: unknown[] = [];
    if (p.endsWith('.json')) {
      doc = JSON.parse(readFileSync(p, 'utf8')) as Json;
      requests = (doc['requests'] as unknown[]) ?? [];
    } else {
      for (const j of jsonLines(p)) {
        if (j['kind'] === 0 && isObj(j['v'])) {
          doc = j['v'];
          requests = (doc['requests'] as unknown[]) ?? [];
        } else if (j['kind'] === 2 && Array.isArray(j['k']) && j['k'].join('.') === 'requests' && Array.isArray(j['v'])) {
          requests = [...requests, ...j['v']];
        }
      }
    }
    const times = requests.map((r) => (isObj(r) ? r['timestamp'] : undefined));
    out.push({ agent: 'vscode-copilot', file: p, start: earliest([doc['creationDate'], ...times]), prompts: requests.length });
  }
  for (const p of files('.cursor/projects', (n) => n.endsWith('.jsonl'))) {
    const lines = jsonLines(p);
    const prompts = lines.filter((j) => j['role'] === 'user' && isObj(j['message']) && textOf(j['message']['content']).trim() !== '').length;
    // The transcript carries no times: the session is dated by its file.
    out.push({ agent: 'cursor', file: p, start: statSync(p).mtime.toISOString(), prompts });
  }
  for (const p of files('.factory/sessions', (n) => n.endsWith('.jsonl'))) {
    const lines = jsonLines(p);
    const prompts = lines.filter((j) => j['type'] === 'message' && isObj(j['message']) && j['message']['role'] === 'user' && textOf(j['message']['content']).trim() !== '').length;
    out.push({ agent: 'factory', file: p, start: earliest(lines.map((j) => j['timestamp'])), prompts });
  }
  for (const p of files('.gemini/tmp', (n) => n.startsWith('session-') && n.endsWith('.json'))) {
    const c = JSON.parse(readFileSync(p, 'utf8')) as { startTime: string; messages: { type: string }[] };
    out.push({ agent: 'gemini', file: p, start: earliest([c.startTime]), prompts: c.messages.filter((m) => m.type === 'user').length });
  }
  return out;
}

// Claude Code's model responses with their usage: one per response (the
// message id with the request id), by its copy with the most output; a
// line without a message id counts alone. "<synthetic>" replies are no
// model's.
interface Reply {
  model: string;
  file: string;
  input: number;
  output: number;
  /** Every cache write; of them, cacheWrite1h were kept for one hour. */
  cacheWrite: number;
  cacheWrite1h: number;
  cacheRead: number;
}
const counter = (u: Json, key: string): number => {
  const v = Number(u[key] ?? 0);
  return Number.isFinite(v) ? Math.min(2_000_000, Math.max(0, Math.trunc(v))) : 0;
};
function claudeReplies(home: string, files: (rel: string) => boolean): Reply[] {
  const root = join(home, '.claude/projects');
  const byKey = new Map<string, Reply>();
  let alone = 0;
  const walk = (rel: string) => {
    for (const name of readdirSync(join(root, rel))) {
      const sub = join(rel, name);
      if (statSync(join(root, sub)).isDirectory()) {
        walk(sub);
        continue;
      }
      if (!name.endsWith('.jsonl') || !files(sub)) continue;
      for (const j of jsonLines(join(root, sub))) {
        const m = j['message'];
        if (j['type'] !== 'assistant' || !isObj(m) || !isObj(m['usage'])) continue;
        const model = typeof m['model'] === 'string' ? m['model'] : '';
        if (model === '' || model === '<synthetic>') continue;
        const u = m['usage'];
        const cacheWrite = counter(u, 'cache_creation_input_tokens');
        const split = isObj(u['cache_creation']) ? u['cache_creation'] : {};
        const r: Reply = {
          model,
          file: sub,
          input: counter(u, 'input_tokens'),
          output: counter(u, 'output_tokens'),
          cacheWrite,
          cacheWrite1h: Math.min(cacheWrite, counter(split, 'ephemeral_1h_input_tokens')),
          cacheRead: counter(u, 'cache_read_input_tokens'),
        };
        const id = typeof m['id'] === 'string' ? m['id'] : '';
        const key = id ? `${id}\u001f${typeof j['requestId'] === 'string' ? j['requestId'] : ''}` : `alone ${alone++}`;
        const had = byKey.get(key);
        if (!had || r.output > had.output) byKey.set(key, r);
      }
    }
  };
  walk('');
  return [...byKey.values()];
}

// The providers' list prices per million tokens: input, output, cache writes, cache reads.
// Anthropic bills a write kept for one hour at twice the input price.
const listPrices: Record<string, [number, number, number, number]> = {
  'claude-sonnet-4-20250514': [3, 15, 3.75, 0.3],
  'claude-sonnet-4-5-20250929': [3, 15, 3.75, 0.3],
  'claude-opus-4-20250514': [15, 75, 18.75, 1.5],
  'claude-opus-4-1-20250805': [15, 75, 18.75, 1.5],
  'claude-opus-4-5-20251101': [5, 25, 6.25, 0.5],
  'claude-opus-4-6': [5, 25, 6.25, 0.5],
  'claude-opus-4-7': [5, 25, 6.25, 0.5],
  'claude-haiku-4-5-20251001': [1, 5, 1.25, 0.1],
};
function replyCost(r: Reply): number {
  const p = listPrices[r.model];
  if (!p) throw new Error(`no list price for ${r.model}`);
  return (r.input * p[0] + r.output * p[1] + (r.cacheWrite - r.cacheWrite1h) * p[2] + r.cacheWrite1h * 2 * p[0] + r.cacheRead * p[3]) / 1e6;
}

// The pages' own number forms.
const round = (v: number, digits: number) => Math.sign(v) * (Math.round(Math.abs(v) * 10 ** digits) / 10 ** digits);
function tokensText(v: number): string {
  if (v >= 1e9) return `${(v / 1e9).toFixed(1)}B`;
  if (v >= 1e6) return `${(v / 1e6).toFixed(1)}M`;
  if (v >= 1e3) return `${(v / 1e3).toFixed(1)}K`;
  return String(Math.round(v));
}
const costText = (v: number) => (v <= 0 ? '$0.00' : v < 0.01 ? '<$0.01' : `$${v.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 })}`);

// ---- The browser ---------------------------------------------------------------

let home = '';
let server: ChildProcess | undefined;
let baseURL = '';
let context: BrowserContext | undefined;
let page: Page;
const pageErrors: string[] = [];
let sessions: Counted[] = [];
const today = new Date().toISOString().slice(0, 10);

const figure = (label: string) => page.locator(`[data-figure="${label}"] dd`).first();
const figureText = (label: string) => page.locator(`[data-figure="${label}"]`).first().innerText();
const ready = (testid: string) => page.locator(`[data-testid="${testid}"][data-state="ready"]`);

async function setRange(from: string, to: string): Promise<void> {
  await page.getByLabel('From', { exact: true }).fill(from);
  await page.getByLabel('To', { exact: true }).fill(to);
}

/** Every percentage the page shows, as numbers. */
async function percentages(): Promise<number[]> {
  const text = await page.locator('main, body').first().innerText();
  return [...text.matchAll(/(-?\d[\d,]*(?:\.\d+)?)\s?%/g)].map((m) => Number(m[1]!.replace(/,/g, '')));
}

describe.skipIf(skipServe)('every figure against the records', () => {
  beforeAll(async () => {
    home = mkdtempSync(join(tmpdir(), 'tarnwick-figures-e2e-'));
    for (const [from, to] of plantings()) {
      mkdirSync(dirname(join(home, to)), { recursive: true });
      copyFileSync(join(corpus, from), join(home, to));
    }
    sessions = [...claudeSessions(home), ...otherSessions(home)];
    const started = await startServe(binary, home, await freePort());
    server = started.child;
    baseURL = started.url;
    ({ context, page } = await launchBrowser(chromiumPath, home, { viewport: { width: 1400, height: 1000 }, timezoneId: 'UTC' }));
    page.on('pageerror', (err) => pageErrors.push(err.message));
  }, 120_000);

  afterAll(async () => {
    await context?.close();
    await stopServe(server);
    if (home) rmSync(home, { recursive: true, force: true });
  });

  test('Settings ▸ Agents counts every session of each agent', async () => {
    const perAgent = new Map<string, number>();
    for (const s of sessions) perAgent.set(s.agent, (perAgent.get(s.agent) ?? 0) + 1);
    // Every agent of the corpus has sessions in this home.
    expect([...perAgent.keys()].sort()).toEqual(['amp', 'claude', 'codex', 'copilot', 'cursor', 'factory', 'gemini', 'vscode-copilot']);
    await page.goto(`${baseURL}/settings?tab=agents`);
    for (const [agent, n] of perAgent) {
      const row = page.locator(`[data-testid="agents-tab"] li[data-agent="${agent}"]`);
      await expect.poll(() => row.textContent(), { timeout: 20_000 }).toMatch(new RegExp(`\\b${n} ${n === 1 ? 'session' : 'sessions'} · [1-9][\\d,]* messages?\\b`));
    }
    saveShot(artifacts, 'figures-settings-agents.png', await page.screenshot({ fullPage: true }));
  });

  test('the dashboard says how many single-prompt sessions its total hides', async () => {
    const all = sessions.length;
    const multi = sessions.filter((s) => s.prompts > 1).length;
    expect(multi).toBeGreaterThan(0);
    expect(multi).toBeLessThan(all);
    await page.goto(`${baseURL}/sessions`);
    await expect.poll(() => ready('card-summary').count(), { timeout: 20_000 }).toBe(1);
    const first = sessions.map((s) => s.start.slice(0, 10)).sort()[0]!;
    await setRange(first, today);
    await expect.poll(() => figure('Sessions').textContent(), { timeout: 20_000 }).toBe(String(multi));
    const dashboard = page.getByTestId('analytics-dashboard');
    const note = dashboard.getByTestId('one-shot-note');
    await expect.poll(() => note.textContent(), { timeout: 20_000 }).toContain(`${multi} of ${all} sessions; single-prompt sessions hidden`);
    // Said once for the page, and in sight beside every section, whose cards
    // all count those sessions; the cost's card says where the rest of the
    // spend is.
    expect(await note.count()).toBe(1);
    await expect.poll(() => page.getByTestId('card-tokens').getByTestId('spend-scope').textContent()).toContain('Cost & Usage counts all API cost');
    const sections = page.locator('[data-testid="analytics-dashboard"] > section');
    expect(await sections.count()).toBeGreaterThan(3);
    for (const section of await sections.all()) {
      await section.evaluate((el) => el.scrollIntoView({ block: 'start' }));
      const [n, h] = [await note.boundingBox(), await section.locator('h2').boundingBox()];
      expect(n, 'the note is drawn').not.toBeNull();
      expect(n!.y, 'the note is on the screen').toBeGreaterThanOrEqual(0);
      expect(n!.y + n!.height, "the note is above the section's heading, not over it").toBeLessThanOrEqual(h!.y + 1);
    }
    await page.evaluate(() => document.getElementById('main-content')?.scrollTo(0, 0));
    // The most active project's caption names what its figure is.
    await expect.poll(() => figureText('Most Active')).toMatch(/(top \d projects: )?\d+\.\d% of messages/);
    for (const p of await percentages()) expect(p).toBeLessThanOrEqual(100);
    saveShot(artifacts, 'figures-dashboard.png', await page.screenshot({ fullPage: true }));

    await note.getByRole('button', { name: 'Include single-prompt sessions' }).click();
    await expect.poll(() => figure('Sessions').textContent(), { timeout: 20_000 }).toBe(String(all));
    await expect.poll(() => note.count()).toBe(0);
    // What the filter always leaves out is still said.
    await expect.poll(() => dashboard.getByTestId('filter-scope').textContent()).toMatch(/sub-agent and fork sessions not counted/i);
    await page.getByRole('button', { name: 'Clear Single-turn included' }).click();
    await expect.poll(() => figure('Sessions').textContent(), { timeout: 20_000 }).toBe(String(multi));
    expect(pageErrors).toEqual([]);
  });

  test("the dashboard's token figures: input from cache, top output day and cost from the Claude Code replies", async () => {
    const [from, to] = ['2025-06-01', '2025-09-30'];
    const inWindow = sessions.filter((s) => s.start.slice(0, 10) >= from && s.start.slice(0, 10) <= to);
    expect(new Set(inWindow.map((s) => s.agent))).toEqual(new Set(['claude']));
    const counted = new Map(inWindow.filter((s) => s.prompts > 1).map((s) => [s.file, s]));
    // Token economics reads the sessions' own messages (sub-agents are no such sessions).
    const replies = claudeReplies(home, (rel) => counted.has(rel));
    const sum = (f: (r: Reply) => number) => replies.reduce((a, r) => a + f(r), 0);
    const read = sum((r) => r.cacheRead);
    const hit = round((read / (read + sum((r) => r.input) + sum((r) => r.cacheWrite))) * 100, 1);
    const byDay = new Map<string, number>();
    for (const r of replies) {
      const day = counted.get(r.file)!.start.slice(0, 10);
      byDay.set(day, (byDay.get(day) ?? 0) + r.output);
    }
    const [peakDate, peakOutput] = [...byDay].sort((a, b) => b[1] - a[1])[0]!;
    const models = new Map<string, number>();
    for (const r of replies) models.set(r.model, (models.get(r.model) ?? 0) + replyCost(r));
    const total = round([...models.values()].reduce((a, c) => a + round(c, 2), 0), 2);

    await page.goto(`${baseURL}/sessions`);
    await expect.poll(() => ready('card-tokens').count(), { timeout: 20_000 }).toBe(1);
    await setRange(from, to);
    await expect.poll(() => figure('Sessions').textContent(), { timeout: 20_000 }).toBe(String(counted.size));
    await expect.poll(() => figure('Input from Cache').textContent(), { timeout: 20_000 }).toBe(`${hit.toFixed(1)}%`);
    expect(hit).toBeLessThanOrEqual(100);
    await expect.poll(() => figureText('Top Output Day')).toBe(`Top Output Day\n${peakDate}\n${tokensText(peakOutput)} output tokens, the most of any day`);
    await expect.poll(() => figure('Total Cost').textContent()).toBe(costText(total));
    expect(await page.locator('[data-figure="Total Cost"] dd.note').count()).toBe(0);
    // The card's other cost figures, the models' bars, are the parts of that total.
    const bars = '[data-testid="card-tokens"] h4:text-is("Cost by Model") + ul.bars li';
    await expect.poll(() => page.locator(bars).count()).toBe(models.size);
    for (const [model, cost] of models) {
      expect(await page.locator(`${bars}[data-label="${model}"] .val`).innerText()).toBe(costText(round(cost, 2)));
    }
    for (const p of await percentages()) expect(p).toBeLessThanOrEqual(100);
  });

  test("Cost & Usage prices every Claude Code reply with the network off", async () => {
    const others = [...new Set(sessions.map((s) => s.agent))].filter((a) => a !== 'claude').sort();
    const replies = claudeReplies(home, () => true);
    const sum = (f: (r: Reply) => number) => replies.reduce((a, r) => a + f(r), 0);
    const cost = replies.reduce((a, r) => a + replyCost(r), 0);
    await page.goto(`${baseURL}/spend?from=2025-01-01&to=${today}&exclude_agent=${others.join(',')}`);
    await expect.poll(() => ready('card-spend-figures').count(), { timeout: 20_000 }).toBe(1);
    await expect.poll(() => figure('Output Tokens').textContent(), { timeout: 20_000 }).toBe(tokensText(sum((r) => r.output)));
    await expect.poll(() => figure('Input Tokens').textContent()).toBe(tokensText(sum((r) => r.input + r.cacheRead + r.cacheWrite)));
    await expect.poll(() => figure('API Cost').textContent()).toBe(costText(cost));
    expect(await page.locator('[data-figure="API Cost"] dd.note').count()).toBe(0);
    for (const p of await percentages()) expect(p).toBeLessThanOrEqual(100);
    saveShot(artifacts, 'figures-spend.png', await page.screenshot({ fullPage: true }));
  });

  test('every session count says what it counts, and counts it', async () => {
    const first = sessions.map((s) => s.start.slice(0, 10)).sort()[0]!;
    const subagents = claudeSubagents(home);
    expect(subagents.length).toBeGreaterThan(0);

    // The sidebar: every session with its sub-agents and forks, single-prompt
    // ones in; automated ones are hidden unless the filter takes them in.
    await page.goto(`${baseURL}/sessions`);
    await expect.poll(() => page.getByTestId('session-count').textContent(), { timeout: 20_000 }).toMatch(/ sessions, sub-agents and forks included, automated hidden$/);
    await page.goto(`${baseURL}/sessions?exclude_automated=false`);
    await expect
      .poll(() => page.getByTestId('session-count').textContent(), { timeout: 20_000 })
      .toMatch(new RegExp(`(^|/ )${sessions.length + subagents.length} sessions, sub-agents and forks included$`));

    // Settings ▸ Agents: the sessions of each agent, sub-agents out (counted per agent above).
    await page.goto(`${baseURL}/settings?tab=agents`);
    await expect.poll(() => page.getByTestId('agents-count-rule').textContent(), { timeout: 20_000 }).toContain('single-prompt ones included; sub-agent and fork sessions not counted');

    // The dashboard: sessions with more than one prompt, sub-agents out.
    await page.goto(`${baseURL}/sessions`);
    await expect.poll(() => ready('card-summary').count(), { timeout: 20_000 }).toBe(1);
    await setRange(first, today);
    await expect.poll(() => figureText('Sessions'), { timeout: 20_000 }).toBe(`Sessions\n${sessions.filter((s) => s.prompts > 1).length}\nsub-agents and forks not counted`);

    // Cost & Usage: the sessions, sub-agents' included, with a counted reply.
    const others = [...new Set(sessions.map((s) => s.agent))].filter((a) => a !== 'claude').sort();
    const withUsage = new Set(claudeReplies(home, () => true).map((r) => r.file)).size;
    await page.goto(`${baseURL}/spend?from=2025-01-01&to=${today}&exclude_agent=${others.join(',')}`);
    await expect.poll(() => ready('card-spend-figures').count(), { timeout: 20_000 }).toBe(1);
    await expect.poll(() => figureText('Sessions'), { timeout: 20_000 }).toBe(`Sessions\n${withUsage}\nwith usage, sub-agents included`);
    expect(pageErrors).toEqual([]);
  });

  test('a figure named on two pages has the same value there, or captions that tell them apart', async () => {
    const first = sessions.map((s) => s.start.slice(0, 10)).sort()[0]!;
    type Shown = { page: string; value: string; detail: string };
    const byName = new Map<string, Shown[]>();
    const collect = async (name: string) => {
      for (const el of await page.locator('[data-figure]').all()) {
        const label = (await el.getAttribute('data-figure')) ?? '';
        const value = await el.locator('dd').first().innerText();
        const detail = (await el.locator('dd.detail').count()) > 0 ? await el.locator('dd.detail').innerText() : '';
        byName.set(label, [...(byName.get(label) ?? []), { page: name, value, detail }]);
      }
    };
    await page.goto(`${baseURL}/sessions`);
    await expect.poll(() => ready('card-tokens').count(), { timeout: 20_000 }).toBe(1);
    await setRange(first, today);
    await expect.poll(() => figure('Sessions').textContent(), { timeout: 20_000 }).toBe(String(sessions.filter((s) => s.prompts > 1).length));
    await expect.poll(() => page.locator('[data-testid="card-tokens"][data-state="ready"], [data-testid="card-summary"][data-state="ready"]').count(), { timeout: 20_000 }).toBe(2);
    await collect('dashboard');
    await page.goto(`${baseURL}/spend?from=${first}&to=${today}`);
    await expect.poll(() => ready('card-spend-figures').count(), { timeout: 20_000 }).toBe(1);
    await collect('spend');
    await page.goto(`${baseURL}/governance`);
    await expect.poll(() => ready('card-governance-overview').count(), { timeout: 20_000 }).toBe(1);
    await setRange(first, today);
    await expect.poll(() => figure('Sessions Analyzed').textContent(), { timeout: 20_000 }).toBe(String(sessions.filter((s) => s.prompts > 1).length));
    await collect('governance');

    let shared = 0;
    for (const [label, shown] of byName) {
      const pages = new Set(shown.map((x) => x.page));
      if (pages.size < 2) continue;
      shared++;
      for (const a of shown) {
        for (const b of shown) {
          if (a.page === b.page || a.value === b.value) continue;
          // Different values under one name: each says what it covers, and not in the same words.
          expect(a.detail, `${label} on ${a.page}`).not.toBe('');
          expect(a.detail, `${label}: ${a.page} against ${b.page}`).not.toBe(b.detail);
        }
      }
    }
    expect(shared).toBeGreaterThan(0);
    // Cost & Usage's figures that the dashboard works out another way are
    // named on that page alone.
    for (const name of ['Daily Burn', 'Peak Day', 'Cache Hit Rate']) {
      expect(new Set((byName.get(name) ?? []).map((x) => x.page)), name).toEqual(new Set(['spend']));
    }
  });

  test('Governance counts the agents the one-shot rule hides', async () => {
    const first = sessions.map((s) => s.start.slice(0, 10)).sort()[0]!;
    const multi = sessions.filter((s) => s.prompts > 1);
    await page.goto(`${baseURL}/governance`);
    await expect.poll(() => ready('card-governance-overview').count(), { timeout: 20_000 }).toBe(1);
    await setRange(first, today);
    await expect.poll(() => figure('Sessions Analyzed').textContent(), { timeout: 20_000 }).toBe(String(multi.length));
    const seen = new Set(multi.map((s) => s.agent)).size;
    const agents = new Set(sessions.map((s) => s.agent)).size;
    await expect.poll(() => figureText('Agents Seen')).toBe(`Agents Seen\n${seen}\nof ${agents} agents; single-prompt sessions hidden`);
    await expect.poll(() => page.getByTestId('one-shot-note').textContent()).toContain(`${multi.length} of ${sessions.length} sessions; single-prompt sessions hidden`);
    await expect.poll(() => page.getByTestId('one-shot-note').textContent()).toContain('sub-agent and fork sessions not counted');
    for (const p of await percentages()) expect(p).toBeLessThanOrEqual(100);
    // On a wide screen every table fits its card, every project's name
    // whole: nothing to scroll sideways, no column cut off.
    await expect.poll(() => ready('card-riskiest').count(), { timeout: 20_000 }).toBe(1);
    const overflowing = await page.getByTestId('table-scroll').evaluateAll((els) =>
      els.filter((el) => el.scrollWidth > el.clientWidth + 1).map((el) => el.closest('[data-testid^="card-"]')?.getAttribute('data-testid')),
    );
    expect(overflowing).toEqual([]);
    saveShot(artifacts, 'figures-governance.png', await page.screenshot({ fullPage: true }));
    await page.getByTestId('one-shot-note').getByRole('button', { name: 'Include single-prompt sessions' }).click();
    await expect.poll(() => figure('Agents Seen').textContent(), { timeout: 20_000 }).toBe(String(agents));
    await page.getByTestId('one-shot-note').getByRole('button', { name: 'Hide them' }).click();
    await expect.poll(() => figure('Agents Seen').textContent(), { timeout: 20_000 }).toBe(String(seen));
    expect(pageErrors).toEqual([]);
  });
});
