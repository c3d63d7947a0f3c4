// Reading sessions as a demanding user does, in a real browser against
// `tarnwick serve`: the palette's full-text search (two-character CJK words,
// symbol terms such as c++, hit titles without the IDE's notes, the searched
// words marked in the opened message), the transcript's tool rows (a Codex
// shell call read as its command, a Read row naming its file once), a
// growing session (the note of new messages below, msg=last following the
// end), the time charts to scale and the session titles of the dashboards,
// the compressed assets, and the phone layout. The home holds two Claude
// Code sessions and one Codex rollout of the corpus, and the small sessions
// of testdata/palette that hold the words searched for.
import type { ChildProcess } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { appendFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gunzipSync, brotliDecompressSync } from 'node:zlib';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { claudeSampleFiles, claudeSampleProject, copyCorpusSessions, e2eEnv, freePort, launchBrowser, saveShot, startServe, stopServe } from './serve';

const { binary, chromiumPath, artifacts, corpus } = e2eEnv;
const haveBinary = !!binary && existsSync(binary);
const skipServe = !haveBinary && !process.env.CI;
if (skipServe) console.log('reading e2e: SKIPPED: TARNWICK_BINARY does not name the tarnwick program');

const codexDay = 'sessions/2026/01/02';
const codexFile = 'rollout-2026-01-02T18-39-45-019b7f94-51b4-7593-922e-ba12b5b73b52.jsonl';
const codexId = 'codex:019b7f94-51b4-7593-922e-ba12b5b73b52';
// The fixture sessions (testdata/palette), by what they hold.
const fixtureProject = '-work-demo-parser';
const cppSession = 'b3c1d2e4-0000-4000-8000-00000000c0de';
const ideSession = 'b3c1d2e4-0000-4000-8000-0000000001de';
const cjkSession = 'b3c1d2e4-0000-4000-8000-00000000c1c1';

let home = '';
let server: ChildProcess | undefined;
let baseURL = '';
let context: BrowserContext | undefined;
let page: Page;
const pageErrors: string[] = [];

async function api<T>(path: string): Promise<T> {
  const res = await page.request.get(`${baseURL}/api/v1${path}`);
  expect(res.status(), path).toBe(200);
  return (await res.json()) as T;
}

const shot = async (name: string) => saveShot(artifacts, `reading-${name}.png`, await page.screenshot({ fullPage: false }));

async function openPalette(): Promise<ReturnType<Page['getByRole']>> {
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: /^Search/ }).click();
  const input = page.getByRole('combobox', { name: 'Search commands and sessions' });
  await expect.poll(() => input.count()).toBe(1);
  return input;
}

// From first: the range starts as the last year, so a new start before it stays valid.
async function setRange(from: string, to: string): Promise<void> {
  await page.getByLabel('From', { exact: true }).fill(from);
  await page.getByLabel('To', { exact: true }).fill(to);
}

// The palette's session entries, in order: their titles.
const paletteTitles = () => page.locator('[role="listbox"] .entry .title').allTextContents();

describe.skipIf(skipServe)('reading sessions against tarnwick serve', () => {
  beforeAll(async () => {
    home = mkdtempSync(join(tmpdir(), 'tarnwick-reading-e2e-'));
    copyCorpusSessions(corpus, home, { project: claudeSampleProject, files: claudeSampleFiles }, { day: codexDay, file: codexFile });
    const fixtures = join(home, '.claude/projects', fixtureProject);
    mkdirSync(fixtures, { recursive: true });
    cpSync(join(import.meta.dirname, 'testdata/palette'), fixtures, { recursive: true });
    // Global agent files, for the Context page's tree below the home.
    mkdirSync(join(home, '.claude/agents'), { recursive: true });
    writeFileSync(join(home, '.claude/settings.json'), '{}\n');
    writeFileSync(join(home, '.claude/agents/reviewer.md'), '# Reviewer\n\nRead the diff first.\n');
    // The data directory away from the home: the pages learn the home from the server.
    const started = await startServe(binary, home, await freePort(), { TARNWICK_DATA_DIR: join(home, 'elsewhere/data') });
    server = started.child;
    baseURL = started.url;
    ({ context, page } = await launchBrowser(chromiumPath, home, { timezoneId: 'UTC' }));
    page.on('pageerror', (err) => pageErrors.push(err.message));
  }, 120_000);

  afterAll(async () => {
    await context?.close();
    await stopServe(server);
    if (home) rmSync(home, { recursive: true, force: true });
  });

  test('every asset is sent compressed to a client that takes Brotli or gzip', async () => {
    const index = await (await fetch(`${baseURL}/`)).text();
    const assets = [...index.matchAll(/(?:src|href)="(\/assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1]!);
    expect(assets.length).toBeGreaterThan(1);
    for (const asset of assets) {
      const plain = Buffer.from(await (await fetch(`${baseURL}${asset}`, { headers: { 'Accept-Encoding': 'identity' } })).arrayBuffer());
      for (const [accept, encoding, decode] of [
        ['br, gzip', 'br', brotliDecompressSync],
        ['gzip', 'gzip', gunzipSync],
      ] as const) {
        // Node's own fetch would undo the coding: the raw bytes are read with the browser's request client.
        const res = await page.request.get(`${baseURL}${asset}`, { headers: { 'Accept-Encoding': accept } });
        expect(res.status(), asset).toBe(200);
        expect(res.headers()['content-encoding'], `${asset} for ${accept}`).toBe(encoding);
        expect(res.headers()['vary'], asset).toBe('Accept-Encoding');
        const body = await res.body();
        // playwright's client decodes bodies it can: accept either form, but one of the two must be the file.
        const decoded = body.equals(plain) ? body : decode(body);
        expect(decoded.equals(plain), `${asset} decodes to the file`).toBe(true);
      }
    }
    // The largest script, the one that was sent whole before, is among them.
    const sizes = await Promise.all(assets.map(async (a) => (await (await fetch(`${baseURL}${a}`, { headers: { 'Accept-Encoding': 'identity' } })).arrayBuffer()).byteLength));
    expect(Math.max(...sizes)).toBeGreaterThan(256 * 1024);
  });

  test('the palette searches a two-character CJK word and says how many characters a shorter query needs', async () => {
    await page.goto(`${baseURL}/sessions`);
    await expect.poll(() => page.locator('[data-session-id]').count(), { timeout: 20_000 }).toBeGreaterThan(0);
    const input = await openPalette();
    await input.fill('测');
    await expect.poll(() => page.getByTestId('search-hint').textContent()).toBe("Type 1 more character to search the sessions' messages (at least 2).");
    await input.fill('ab');
    await expect.poll(() => page.getByTestId('search-hint').textContent()).toBe("Type 1 more character to search the sessions' messages (at least 3).");
    await input.fill('测试');
    await expect.poll(() => page.getByTestId('search-hint').count()).toBe(0);
    await expect.poll(paletteTitles, { timeout: 15_000 }).toContain('Add tests for the tokenizer');
    await expect.poll(() => page.getByText('No matching commands or sessions').count()).toBe(0);
    await shot('palette-cjk');

    // The hit opens its message with the searched word marked.
    await page.locator('[role="listbox"] .entry', { hasText: 'Add tests for the tokenizer' }).first().click();
    await expect.poll(() => new URL(page.url()).searchParams.get('mark')).toBe('测试');
    const marked = page.locator(`[data-testid="transcript"] mark`);
    await expect.poll(() => marked.allTextContents(), { timeout: 15_000 }).toContain('测试');
    await shot('marked-hit');
  });

  test('c++ hits holding the whole term come first, and hit titles lose the IDE notes', async () => {
    await page.goto(`${baseURL}/sessions`);
    const input = await openPalette();
    await input.fill('c++');
    // The fixture's C++ session names it only in its second prompt, so the
    // entry comes from the full-text search and not from the session list.
    await expect.poll(async () => (await paletteTitles())[0], { timeout: 15_000 }).toBe('Port the parser to Rust');
    await shot('palette-cpp');

    await input.fill('zebrafish');
    await expect.poll(paletteTitles, { timeout: 15_000 }).toContain('Explain this selection');
    for (const title of await paletteTitles()) expect(title).not.toMatch(/<ide_|ide_selection/);
    await page.keyboard.press('Escape');
  });

  test('a Codex shell call reads as its command and a Read row names its file once', async () => {
    await page.goto(`${baseURL}/sessions/${encodeURIComponent(codexId)}`);
    const transcript = page.getByTestId('transcript');
    await expect.poll(() => transcript.locator('.tool').count(), { timeout: 20_000 }).toBeGreaterThan(0);
    const rows = () => transcript.locator('.tool > summary').allTextContents();
    await expect.poll(async () => (await rows()).some((r) => r.includes("$ rg --files -g 'AGENTS.md'"))).toBe(true);
    for (const r of await rows()) expect(r).not.toContain('["bash"');
    await shot('codex-shell');

    const claude = (await api<{ sessions: { id: string; project: string }[] }>('/sessions?limit=100&include_one_shot=true')).sessions.find((s) => s.id === claudeSampleFiles[0]!.replace('.jsonl', ''));
    expect(claude).toBeTruthy();
    await page.goto(`${baseURL}/sessions/${encodeURIComponent(claude!.id)}`);
    const path = '/Users/dain/workspace/claude-code-log/test/test_cache.py';
    const readRow = transcript.locator('.tool > summary', { hasText: path }).first();
    await expect.poll(() => readRow.count(), { timeout: 20_000 }).toBe(1);
    const text = (await readRow.textContent()) ?? '';
    expect(text.split(path).length - 1, text).toBe(1);
  });

  test('a growing session says that messages arrived below, and msg=last follows the end', async () => {
    const file = join(home, '.claude/projects', fixtureProject, `${cppSession}.jsonl`);
    const append = (text: string) => {
      const lines = readFileSync(file, 'utf8').split('\n').filter((l) => l.trim());
      const last = JSON.parse(lines.at(-1)!) as Record<string, unknown>;
      const record = { ...last, parentUuid: last['uuid'], uuid: randomUUID(), type: 'user', message: { role: 'user', content: text }, timestamp: new Date().toISOString() };
      appendFileSync(file, `${JSON.stringify(record)}\n`);
    };
    const transcript = page.getByTestId('transcript');
    const count = async () => Number(await transcript.getAttribute('data-count'));

    // Read from the top: the new message is announced, not scrolled to.
    await page.setViewportSize({ width: 1400, height: 420 });
    await page.goto(`${baseURL}/sessions/${cppSession}`);
    await expect.poll(count, { timeout: 20_000 }).toBeGreaterThan(0);
    const before = await count();
    await transcript.evaluate((el) => (el.scrollTop = 0));
    append(`First addition ${randomUUID().slice(0, 6)}`);
    await expect.poll(count, { timeout: 40_000, interval: 500 }).toBe(before + 1);
    const note = page.getByTestId('new-below');
    await expect.poll(() => note.textContent(), { timeout: 10_000 }).toMatch(/^\s*1 new message below\s*$/);
    await shot('new-below');
    await note.click();
    await expect.poll(() => note.count()).toBe(0);

    // Opened on its end: the view follows the next message.
    await page.goto(`${baseURL}/sessions/${cppSession}?msg=last`);
    await expect.poll(count, { timeout: 20_000 }).toBe(before + 1);
    const marker = `Followed ${randomUUID().slice(0, 6)}`;
    append(marker);
    await expect.poll(count, { timeout: 40_000, interval: 500 }).toBe(before + 2);
    const atEnd = () => transcript.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight <= 48);
    await expect.poll(async () => (await page.getByText(marker).count()) > 0 && (await atEnd()), { timeout: 10_000 }).toBe(true);
    expect(await note.count()).toBe(0);
    await page.setViewportSize({ width: 1400, height: 900 });
  }, 120_000);

  test('the time charts are to scale, a single day is drawn, and top sessions are named by their titles', async () => {
    // The two Claude sessions' replies are dated 13 and 19 July 2025 (UTC):
    // seven days on the axis, of which five are empty.
    await page.goto(`${baseURL}/spend?from=2025-07-01&to=2025-07-31`);
    const costChart = page.locator('[data-testid="card-cost-time"] svg.chart');
    await expect.poll(() => costChart.getAttribute('data-buckets'), { timeout: 20_000 }).toBe('7');
    // A y axis in dollars.
    await expect.poll(async () => (await costChart.locator('text').allTextContents()).some((t) => t.startsWith('$'))).toBe(true);
    // Every axis label stands inside the chart.
    const inside = await costChart.evaluate((svg) => {
      const box = svg.getBoundingClientRect();
      return [...svg.querySelectorAll('text')].every((t) => {
        const r = t.getBoundingClientRect();
        return r.left >= box.left - 0.5 && r.right <= box.right + 0.5;
      });
    });
    expect(inside).toBe(true);
    await shot('cost-over-time');

    const top = page.getByTestId('top-session-title');
    await expect.poll(() => top.count(), { timeout: 20_000 }).toBeGreaterThan(0);
    // Each row reads as its session's title (its first prompt here), never its id.
    const named = async () => (await top.allTextContents()).map((t) => t.trim()).every((t) => t !== '' && !/^[0-9a-f]{8}-[0-9a-f]{4}-/.test(t));
    await expect.poll(named, { timeout: 15_000 }).toBe(true);
    // Scrolled down to them, the page names the section in view in its
    // address and stays where it was scrolled to.
    const topOf = () => top.first().evaluate((el) => Math.round(el.getBoundingClientRect().top));
    const placed = await top.first().evaluate((el) => {
      el.scrollIntoView({ block: 'center' });
      return Math.round(el.getBoundingClientRect().top);
    });
    await expect.poll(() => new URL(page.url()).searchParams.get('section')).not.toBeNull();
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await topOf()).toBe(placed);
    await top.first().click();
    await expect.poll(() => new URL(page.url()).pathname).toMatch(/^\/sessions\/.+/);

    // One day of data: its bar.
    await page.goto(`${baseURL}/spend?from=2025-07-13&to=2025-07-13`);
    const oneDay = page.locator('[data-testid="card-cost-time"] svg.chart');
    await expect.poll(() => oneDay.getAttribute('data-buckets'), { timeout: 20_000 }).toBe('1');
    await expect.poll(() => oneDay.locator('rect').count()).toBeGreaterThan(0);
    await shot('cost-one-day');

    // Activity over the same July: days to scale.
    await page.goto(`${baseURL}/sessions`);
    await expect.poll(() => page.locator('[data-testid="card-summary"][data-state="ready"]').count(), { timeout: 20_000 }).toBe(1);
    await setRange('2025-07-01', '2025-07-31');
    // The axis runs over the chosen range, the 31 days of July, not only
    // over the days between the first and the last with data.
    const series = (await api<{ series: { date: string }[] }>('/analytics/activity?from=2025-07-01&to=2025-07-31&timezone=UTC&granularity=day&exclude_automated=true')).series;
    expect(series.length).toBeGreaterThan(1);
    expect(series[0]!.date > '2025-07-01' && series.at(-1)!.date < '2025-07-31').toBe(true);
    const activity = page.locator('[data-testid="card-activity"] svg.cols');
    await expect.poll(() => activity.getAttribute('data-buckets'), { timeout: 20_000 }).toBe('31');
    await expect.poll(async () => (await activity.locator('text').allTextContents()).includes('messages')).toBe(true);
    await shot('activity-timeline');

    await page.goto(`${baseURL}/governance`);
    await setRange('2025-07-01', '2025-07-31');
    const risky = page.getByTestId('riskiest-title');
    await expect.poll(() => risky.count(), { timeout: 20_000 }).toBeGreaterThan(0);
    const titled = async () =>
      (await risky.allTextContents()).map((t) => t.trim()).every((t) => t !== '' && t !== 'claude_code_log' && !/^[0-9a-f]{8}-[0-9a-f]{4}-/.test(t));
    await expect.poll(titled, { timeout: 15_000 }).toBe(true);
    // The project stands beside the title.
    await expect.poll(() => page.locator('[data-testid="card-riskiest"] td', { hasText: 'claude_code_log' }).count()).toBeGreaterThan(0);
    // Each score says what it is and which grade goes with it, on the screen
    // and to a screen reader (which skips the separator).
    const scores = page.getByTestId('riskiest-score');
    for (const text of await scores.evaluateAll((els) => els.map((el) => (el as HTMLElement).innerText))) expect(text).toMatch(/^\d+(\.\d)? · grade [A-F]$/);
    const spoken = await scores.first().evaluate((el) => [...el.childNodes].filter((n) => !(n instanceof Element && n.getAttribute('aria-hidden') === 'true')).map((n) => n.textContent).join(''));
    expect(spoken.replace(/\s+/g, ' ')).toMatch(/^\d+(\.\d)? grade [A-F]$/);
    expect(await page.getByTestId('card-riskiest').getByRole('columnheader', { name: 'Risk score' }).count()).toBe(1);
    await shot('riskiest');
    expect(pageErrors).toEqual([]);
  }, 120_000);

  test('Settings and Context write folders below the home with ~, mark missing ones and list only this platform\'s', async () => {
    await page.goto(`${baseURL}/settings?tab=agents`);
    const agent = (id: string) => page.locator(`[data-testid="agents-tab"] li[data-agent="${id}"]`);
    await expect.poll(() => agent('claude').locator('code.dir').allTextContents(), { timeout: 20_000 }).toEqual(['~/.claude/projects']);
    // One Codex rollout: one session, said so.
    await expect.poll(() => agent('codex').locator('.head .set-note').textContent({ timeout: 5000 })).toMatch(/^1 session · \d+ messages/);
    // VS Code's folders of this platform only, none of them there.
    const vscode = await agent('vscode-copilot').locator('code.dir').allTextContents();
    expect(vscode.length).toBeGreaterThan(0);
    for (const d of vscode) {
      expect(d).toMatch(/^~\/\.config\/.+ \(not found\)$/);
    }
    await expect.poll(() => agent('vscode-copilot').locator('.badge').textContent({ timeout: 5000 })).toBe('Not found');
    // Claude Cowork keeps its sessions in a macOS folder only: not listed here.
    expect(await agent('cowork').count()).toBe(0);
    await shot('settings-agents');

    await page.goto(`${baseURL}/context`);
    await expect.poll(() => page.locator('button.dir').first().textContent({ timeout: 5000 }), { timeout: 20_000 }).toMatch(/~\/\.claude$/);
    await shot('context-tree');
  });

  test('on a phone, a message header keeps its date and model on one line each', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    const claudeId = claudeSampleFiles[0]!.replace('.jsonl', '');
    await page.goto(`${baseURL}/sessions/${claudeId}`);
    const header = page.locator('article.msg header').first();
    await expect.poll(() => header.count(), { timeout: 20_000 }).toBe(1);
    for (const sel of ['time', '.model']) {
      const el = page.locator(`article.msg.assistant header ${sel}`).first();
      if ((await el.count()) === 0) continue;
      const lines = await el.evaluate((e) => Math.round(e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight || '16')));
      expect(lines, sel).toBeLessThanOrEqual(1);
    }
    const headHeight = await page.locator('.head').first().evaluate((e) => e.getBoundingClientRect().height);
    expect(headHeight).toBeLessThan(200);
    const sideways = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1);
    expect(sideways).toBe(false);
    await shot('phone-transcript');
    await page.setViewportSize({ width: 1400, height: 900 });
  });
});
