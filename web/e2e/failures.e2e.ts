// The web application when things go wrong or are not there yet, in a real
// browser against `tarnwick serve`: a session that does not exist or is in
// the trash, a server that stops and comes back, a build without an agent
// service, a session its agent keeps writing to, a home with no sessions at
// all, an import of the wrong file, and a phone's screen. Run through
// e2e/run; skipped when the program is not given (failed in CI).
import type { ChildProcess } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { appendFileSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { BrowserContext, Page, Response } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { claudeSampleFiles, claudeSampleProject, copyCorpusSessions, e2eEnv, freePort, launchBrowser, saveShot, startServe, stopServe } from './serve';

const { binary, chromiumPath, artifacts, corpus } = e2eEnv;
const haveBinary = !!binary && existsSync(binary);
const skipServe = !haveBinary && !process.env.CI;
if (skipServe) console.log('failures e2e: SKIPPED: TARNWICK_BINARY does not name the tarnwick program');

interface ApiSession {
  id: string;
  message_count: number;
  parent_session_id?: string | null;
}

let home = '';
let port = 0;
let server: ChildProcess | undefined;
let baseURL = '';
let context: BrowserContext | undefined;
let phoneContext: BrowserContext | undefined;
let page: Page;
let claudeDir = '';
const pageErrors: string[] = [];

async function api<T>(path: string, method = 'GET'): Promise<T> {
  // A change must come from the server's own page (its origin).
  const headers: Record<string, string> = method === 'GET' ? {} : { Origin: baseURL };
  const res = await page.request.fetch(`${baseURL}/api/v1${path}`, { method, headers });
  expect(res.status(), `${method} ${path}`).toBeLessThan(300);
  const text = await res.text();
  return (text ? JSON.parse(text) : null) as T;
}

// A user line chained to the session's last record, as Claude Code appends it.
function claudeLine(file: string, text: string): string {
  const records = readFileSync(file, 'utf8')
    .split('\n')
    .filter((l) => l.trim())
    .map((l) => JSON.parse(l) as Record<string, unknown>);
  const last = [...records].reverse().find((r) => r['type'] === 'user' || r['type'] === 'assistant')!;
  return `${JSON.stringify({
    parentUuid: last['uuid'],
    isSidechain: false,
    userType: 'external',
    cwd: last['cwd'],
    sessionId: last['sessionId'],
    version: last['version'],
    gitBranch: last['gitBranch'],
    type: 'user',
    message: { role: 'user', content: text },
    uuid: randomUUID(),
    timestamp: new Date().toISOString(),
  })}\n`;
}

function sessionFile(id: string): string {
  return join(claudeDir, `${id}.jsonl`);
}

async function openTranscript(id: string, count: number): Promise<void> {
  await page.goto(`${baseURL}/sessions/${encodeURIComponent(id)}`);
  await expect.poll(() => page.getByTestId('transcript').getAttribute('data-count'), { timeout: 30_000 }).toBe(String(count));
}

// The first transcript item in view and how far its top lies above the top
// of the view.
function readingPosition(p: Page): Promise<{ key: string; offset: number } | null> {
  return p.getByTestId('transcript').evaluate((scroller) => {
    const top = scroller.getBoundingClientRect().top;
    const items = [...scroller.querySelectorAll<HTMLElement>('.item')].map((el) => ({ key: el.dataset['key'] ?? '', r: el.getBoundingClientRect() }));
    const first = items.filter((i) => i.r.bottom > top + 1).sort((a, b) => a.r.top - b.r.top)[0];
    return first ? { key: first.key, offset: Math.round(first.r.top - top) } : null;
  });
}

describe.skipIf(skipServe)('failure states against tarnwick serve', () => {
  let sessions: ApiSession[] = [];

  beforeAll(async () => {
    home = mkdtempSync(join(tmpdir(), 'tarnwick-failures-e2e-'));
    claudeDir = copyCorpusSessions(corpus, home, { project: claudeSampleProject, files: claudeSampleFiles });
    port = await freePort();
    const started = await startServe(binary, home, port);
    server = started.child;
    baseURL = started.url;
    ({ context, page } = await launchBrowser(chromiumPath, home));
    page.on('pageerror', (err) => pageErrors.push(err.message));
    const list = await api<{ sessions: ApiSession[] }>('/sessions?include_one_shot=true&include_children=true&limit=500');
    sessions = list.sessions.filter((s) => !s.parent_session_id && existsSync(sessionFile(s.id)));
    sessions.sort((a, b) => b.message_count - a.message_count);
    expect(sessions.length, 'two sample sessions').toBe(2);
  }, 120_000);

  afterAll(async () => {
    await phoneContext?.close();
    await context?.close();
    await stopServe(server);
    if (home) rmSync(home, { recursive: true, force: true });
  });

  test('a session that does not exist says so, with a way back to the list', async () => {
    await page.goto(`${baseURL}/sessions/does-not-exist`);
    const missing = page.getByTestId('session-missing');
    await expect.poll(() => missing.getAttribute('data-kind'), { timeout: 15_000 }).toBe('missing');
    expect(await missing.getByRole('heading').textContent()).toBe('Session not found');
    expect(await page.getByText('Loading session...').count()).toBe(0);
    saveShot(artifacts, 'missing-session.png', await page.screenshot());
    await missing.getByRole('button', { name: 'Back to sessions' }).click();
    await expect.poll(() => new URL(page.url()).pathname).toBe('/sessions');
    await expect.poll(() => page.getByTestId('analytics-dashboard').count(), { timeout: 15_000 }).toBe(1);
  });

  test('a session in the trash says so, and Restore brings it back', async () => {
    const target = sessions[1]!;
    await api(`/sessions/${encodeURIComponent(target.id)}`, 'DELETE');
    await page.goto(`${baseURL}/sessions/${encodeURIComponent(target.id)}`);
    const missing = page.getByTestId('session-missing');
    await expect.poll(() => missing.getAttribute('data-kind'), { timeout: 15_000 }).toBe('trashed');
    expect(await missing.getByRole('heading').textContent()).toBe('This session is in the trash');
    expect(await missing.getByRole('button', { name: 'Open Trash' }).count()).toBe(1);
    await missing.getByRole('button', { name: 'Restore' }).click();
    await expect.poll(() => page.getByTestId('transcript').getAttribute('data-count'), { timeout: 15_000 }).toBe(String(target.message_count));
    expect((await api<{ sessions: ApiSession[] }>('/trash')).sessions.map((s) => s.id)).not.toContain(target.id);
  });

  test('without an agent service nothing asks for it, and the agent page says it is not configured', async () => {
    const asked: string[] = [];
    const onRequest = (r: { url(): string }) => {
      if (new URL(r.url()).pathname.startsWith('/api/v1/agent/')) asked.push(r.url());
    };
    page.on('request', onRequest);
    // The settings answer says that there is no service, before anything asks.
    const settings = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/v1/settings');
    await page.goto(`${baseURL}/sessions`);
    expect(((await (await settings).json()) as { agent_service_configured?: boolean }).agent_service_configured).toBe(false);
    await expect.poll(() => page.getByTestId('analytics-dashboard').count(), { timeout: 20_000 }).toBe(1);
    // Every page the menus offer, the agent page and the palette.
    for (const path of ['/agent', '/context', '/tasks', '/insights', '/permissions', '/governance', '/spend', '/pinned', '/arena', '/settings']) {
      await page.evaluate((to) => {
        history.pushState({}, '', to);
        dispatchEvent(new PopStateEvent('popstate'));
      }, path);
      await page.waitForTimeout(400);
    }
    await page.evaluate(() => {
      history.pushState({}, '', '/agent');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    const notice = page.getByTestId('agent-unconfigured');
    await expect.poll(() => notice.count(), { timeout: 10_000 }).toBe(1);
    const text = (await notice.textContent()) ?? '';
    expect(text).toContain("Ostrel isn't configured for this build");
    expect(text).toContain('agent_service_url');
    expect(text).toContain('TARNWICK_AGENT_SERVICE_URL');
    expect(text).not.toContain('desktop app');
    await page.keyboard.press('Control+K');
    await page.keyboard.type('ostrel');
    await page.waitForTimeout(400);
    await page.keyboard.press('Escape');
    expect(asked).toEqual([]);
    page.off('request', onRequest);
  });

  test('lines appended while the session is open arrive as deltas, in place, without a full reload', async () => {
    const target = sessions[0]!;
    const file = sessionFile(target.id);
    await openTranscript(target.id, target.message_count);
    // Read from the middle of the transcript.
    await page.getByTestId('transcript').evaluate((el) => (el.scrollTop = el.scrollHeight / 3));
    await page.waitForTimeout(500);
    const before = await readingPosition(page);
    expect(before).not.toBeNull();

    const full = await page.request.get(`${baseURL}/api/v1/sessions/${encodeURIComponent(target.id)}/messages?from=0&limit=1000&direction=asc`);
    const fullBytes = (await full.body()).length;
    const messageRequests: { url: URL; bytes: number }[] = [];
    const pending: Promise<void>[] = [];
    const onResponse = (res: Response) => {
      const url = new URL(res.url());
      if (!url.pathname.endsWith(`/sessions/${encodeURIComponent(target.id)}/messages`)) return;
      pending.push(res.body().then((b) => void messageRequests.push({ url, bytes: b.length }), () => undefined));
    };
    page.on('response', onResponse);
    const appended = 24;
    for (let i = 0; i < appended; i++) {
      appendFileSync(file, claudeLine(file, `Line ${i} appended ${randomUUID().slice(0, 8)} while the page reads`));
      await page.waitForTimeout(250);
    }
    await expect
      .poll(() => page.getByTestId('transcript').getAttribute('data-count'), { timeout: 60_000, interval: 500 })
      .toBe(String(target.message_count + appended));
    await page.waitForTimeout(2000);
    page.off('response', onResponse);
    await Promise.all(pending);

    // Each change asked for the messages after the last one shown, never
    // for the session from its start.
    expect(messageRequests.length).toBeGreaterThan(0);
    expect(messageRequests.filter((r) => r.url.searchParams.get('from') === '0')).toEqual([]);
    const bytes = messageRequests.reduce((n, r) => n + r.bytes, 0);
    expect(bytes).toBeLessThan(fullBytes);
    // What was being read did not move.
    const after = await readingPosition(page);
    expect(after?.key).toBe(before!.key);
    expect(Math.abs((after?.offset ?? 0) - before!.offset)).toBeLessThanOrEqual(2);
    // The newest line is there at the end.
    await page.getByTestId('transcript').evaluate((el) => (el.scrollTop = el.scrollHeight));
    await expect.poll(() => page.getByText(`Line ${appended - 1} appended`).count(), { timeout: 10_000 }).toBeGreaterThan(0);
  }, 120_000);

  test('a stopped server is named in the status bar, what is shown stays, and the page recovers when it returns', async () => {
    const target = sessions[1]!;
    const count = (await api<ApiSession>(`/sessions/${encodeURIComponent(target.id)}`)).message_count;
    await openTranscript(target.id, count);
    const shown = await page.locator('article.msg').count();
    expect(shown).toBeGreaterThan(0);

    await stopServe(server);
    server = undefined;
    const banner = page.getByTestId('server-unreachable');
    await expect.poll(() => banner.count(), { timeout: 20_000 }).toBe(1);
    expect(await banner.textContent()).toContain('Cannot reach the Tarnwick server');
    expect(await page.locator('article.msg').count()).toBe(shown);
    expect(await page.getByText('No messages').count()).toBe(0);
    expect(await page.getByText('Failed to fetch').count()).toBe(0);
    expect(await page.locator(`[data-session-id="${target.id}"]`).count()).toBeGreaterThan(0);
    saveShot(artifacts, 'stopped-server.png', await page.screenshot());

    // The same home and port again: the page finds it by itself.
    const started = await startServe(binary, home, port);
    server = started.child;
    await expect.poll(() => banner.count(), { timeout: 45_000, interval: 500 }).toBe(0);
    // The watch stream is back: a line the agent writes now shows up.
    const file = sessionFile(target.id);
    appendFileSync(file, claudeLine(file, 'Written after the server came back'));
    await expect
      .poll(() => page.getByTestId('transcript').getAttribute('data-count'), { timeout: 45_000, interval: 500 })
      .toBe(String(count + 1));
    expect(pageErrors).toEqual([]);
  }, 150_000);

  // Nothing reaches past the screen's right edge, and every control of the
  // bars is a tap target of at least 44 by 44 pixels.
  async function checkLayout(phone: Page, where: string): Promise<void> {
    const problems = await phone.evaluate(() => {
      const out: string[] = [];
      const width = window.innerWidth;
      if (document.documentElement.scrollWidth > width) out.push(`page ${document.documentElement.scrollWidth}px wide`);
      for (const sel of ['header.header', 'footer.status', 'nav.bottom', 'main.content']) {
        const el = document.querySelector<HTMLElement>(sel);
        if (!el) continue;
        if (el.scrollWidth > el.clientWidth + 1) out.push(`${sel} overflows by ${el.scrollWidth - el.clientWidth}px`);
      }
      const controls = document.querySelectorAll<HTMLElement>('header.header button, header.header a, footer.status button, nav.bottom button, [role="menuitem"]');
      for (const el of controls) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) continue; // not shown
        const label = (el.getAttribute('aria-label') ?? el.textContent ?? '').trim().slice(0, 30);
        if (r.height < 44 || r.width < 44) out.push(`"${label}" is ${Math.round(r.width)}×${Math.round(r.height)}`);
        if (r.right > width + 0.5 || r.left < -0.5) out.push(`"${label}" reaches past the screen`);
      }
      return out;
    });
    expect(problems, where).toEqual([]);
  }

  async function menuTo(phone: Page, label: string, path: string): Promise<void> {
    await phone.getByRole('button', { name: 'Menu' }).tap();
    await phone.getByRole('menuitem', { name: label, exact: true }).tap();
    await expect.poll(() => new URL(phone.url()).pathname, { timeout: 10_000 }).toBe(path);
  }

  test('on a phone (390×844) every page is reachable by touch and nothing overflows the screen', async () => {
    const launched = await launchBrowser(chromiumPath, join(home, 'phone'), {
      viewport: { width: 390, height: 844 },
      isMobile: true,
      hasTouch: true,
      deviceScaleFactor: 2,
    });
    phoneContext = launched.context;
    const phone = launched.page;
    await phone.goto(`${baseURL}/sessions`);
    await expect.poll(() => phone.getByTestId('analytics-dashboard').count(), { timeout: 20_000 }).toBe(1);
    await checkLayout(phone, 'the session browser');

    // The session list opens from the bottom bar, and a session from it.
    await phone.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Sessions' }).tap();
    const row = phone.locator('[data-session-id] button.open').first();
    await expect.poll(() => row.count(), { timeout: 15_000 }).toBeGreaterThan(0);
    const rowBox = await phone.locator('[data-session-id]').first().boundingBox();
    expect(rowBox!.height).toBeGreaterThanOrEqual(44);
    saveShot(artifacts, 'phone.png', await phone.screenshot());
    await row.tap();
    await expect.poll(() => phone.getByTestId('transcript').count(), { timeout: 15_000 }).toBe(1);
    await checkLayout(phone, 'a transcript');

    // Every page of the wide layout's menus, from the one menu.
    const pages: [string, string][] = [
      ['Governance', '/governance'],
      ['Cost & Usage', '/spend'],
      ['Runs', '/tasks'],
      ['Permissions', '/permissions'],
      ['Reports', '/insights'],
      ['Arena', '/arena'],
      ['Context', '/context'],
      ['Saved', '/pinned'],
      ['Trash', '/trash'],
      ['Settings', '/settings'],
      ['Sessions', '/sessions'],
    ];
    for (const [label, path] of pages) {
      await menuTo(phone, label, path);
      await phone.waitForTimeout(600);
      await checkLayout(phone, label);
    }
    await phone.getByRole('button', { name: 'Menu' }).tap();
    await checkLayout(phone, 'the open menu');
    saveShot(artifacts, 'phone-menu.png', await phone.screenshot());
    await phone.keyboard.press('Escape');

    // The bottom bar's own tabs; Artifacts and Config show the session browser.
    for (const [label, path] of [
      ['Saved', '/pinned'],
      ['Reports', '/insights'],
      ['Trash', '/trash'],
      ['Artifacts', '/artifacts'],
      ['Config', '/config'],
    ] as const) {
      await phone.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: label }).tap();
      await expect.poll(() => new URL(phone.url()).pathname).toBe(path);
      if (path === '/artifacts' || path === '/config') {
        await expect.poll(() => phone.getByTestId('analytics-dashboard').count(), { timeout: 15_000 }).toBe(1);
        expect(await phone.getByText('This view is not available yet.').count()).toBe(0);
      }
      await checkLayout(phone, label);
    }
  }, 150_000);
});

describe.skipIf(skipServe)('an empty home against tarnwick serve', () => {
  let emptyHome = '';
  let emptyServer: ChildProcess | undefined;
  let url = '';
  let ctx: BrowserContext | undefined;
  let p: Page;

  beforeAll(async () => {
    emptyHome = mkdtempSync(join(tmpdir(), 'tarnwick-empty-e2e-'));
    // Claude Code is installed but has written nothing yet.
    mkdirSync(join(emptyHome, '.claude/projects'), { recursive: true });
    const started = await startServe(binary, emptyHome, await freePort());
    emptyServer = started.child;
    url = started.url;
    ({ context: ctx, page: p } = await launchBrowser(chromiumPath, emptyHome));
  }, 120_000);

  afterAll(async () => {
    await ctx?.close();
    await stopServe(emptyServer);
    if (emptyHome) rmSync(emptyHome, { recursive: true, force: true });
  });

  test('says where it looked for which agent, how to look elsewhere, and shows a session once one is written', async () => {
    await p.goto(`${url}/sessions`);
    const empty = p.getByTestId('empty-home');
    await expect.poll(() => empty.count(), { timeout: 20_000 }).toBe(1);
    const claude = empty.locator('[data-agent="claude"]');
    expect(await claude.textContent()).toContain('Claude Code');
    expect(await claude.textContent()).toContain('~/.claude/projects');
    expect(await claude.textContent()).toContain('claude_project_dirs');
    expect(await claude.textContent()).toContain('CLAUDE_PROJECTS_DIR');
    expect(await empty.locator('[data-agent="codex"]').textContent()).toContain('~/.codex/sessions');
    const text = (await empty.textContent()) ?? '';
    expect(text).toContain('config.toml');
    expect(text).toContain('tarnwick help');
    expect(text).toContain('as soon as an agent writes one');
    saveShot(artifacts, 'empty-home.png', await p.screenshot({ fullPage: true }));

    // The wrong file in the import dialog: which export is expected, and what the file holds.
    await empty.getByRole('button', { name: 'Import a Claude.ai or ChatGPT export' }).click();
    const dialog = p.locator('[data-testid="import"]');
    const wrong = join(emptyHome, 'conversations.json');
    writeFileSync(wrong, JSON.stringify({ conversations: [{ title: 'not an export' }] }));
    await p.locator('[data-testid="import-file"]').setInputFiles(wrong);
    await dialog.getByRole('button', { name: 'Import', exact: true }).click();
    await expect.poll(() => dialog.getAttribute('data-state'), { timeout: 20_000 }).toBe('error');
    const error = (await dialog.locator('.set-error').textContent()) ?? '';
    expect(error).toContain('Expected a Claude.ai data export');
    expect(error).toContain('conversations.json');
    expect(error).toContain('conversations.json holds a JSON object');
    await p.keyboard.press('Escape');

    // An agent writes its first session: it shows without a reload or a restart.
    const project = join(emptyHome, '.claude/projects', claudeSampleProject);
    mkdirSync(project, { recursive: true });
    copyFileSync(join(corpus, 'claude-code/claude-code-log/real_projects', claudeSampleProject, claudeSampleFiles[0]!), join(project, claudeSampleFiles[0]!));
    await expect.poll(() => p.getByTestId('analytics-dashboard').count(), { timeout: 45_000, interval: 500 }).toBe(1);
    await expect.poll(() => p.locator('[data-session-id]').count(), { timeout: 15_000 }).toBeGreaterThan(0);
  }, 120_000);
});
