// The session browser and the transcript in a real browser, against the
// `tarnwick` program serving a copy of the Claude Code corpus from a
// temporary home: filter the list, open a session, find a word, star,
// trash and undo, and follow a message appended to the session's file.
// Run through e2e/run; skipped when the program is not given.
import type { ChildProcess } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { appendFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { e2eEnv, freePort, launchBrowser, saveShot as saveShotIn, startServe, stopServe } from './serve';

const { binary, chromiumPath, artifacts, corpus } = e2eEnv;
const projectsSource = join(corpus, 'claude-code/claude-code-log/real_projects');
const haveBinary = !!binary && existsSync(binary);
// Without the program the tests are skipped, except in CI, where they run and fail.
const skipServe = !haveBinary && !process.env.CI;
if (skipServe) console.log('sessions e2e: SKIPPED: TARNWICK_BINARY does not name the tarnwick program');

interface ApiSession {
  id: string;
  project: string;
  first_message: string | null;
  user_message_count: number;
  message_count: number;
  tool_call_count?: number;
  parent_session_id?: string | null;
  relationship_type?: string | null;
}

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

async function listAll(query = ''): Promise<{ sessions: ApiSession[]; total: number }> {
  return api(`/sessions?include_one_shot=true&exclude_automated=true&include_children=true&limit=500${query}`);
}

function findFile(dir: string, name: string): string | null {
  for (const entry of readdirSync(dir)) {
    const p = join(dir, entry);
    if (statSync(p).isDirectory()) {
      const hit = findFile(p, name);
      if (hit) return hit;
    } else if (entry === name) {
      return p;
    }
  }
  return null;
}

function saveShot(name: string, png: Buffer): void {
  saveShotIn(artifacts, name, png);
}

const rowOpen = (id: string) => page.locator(`[data-session-id="${id}"] button.open`);

describe.skipIf(skipServe)('session browser and transcript against tarnwick serve', () => {
  let target: ApiSession;

  beforeAll(async () => {
    home = mkdtempSync(join(tmpdir(), 'tarnwick-web-e2e-'));
    mkdirSync(join(home, '.claude'), { recursive: true });
    cpSync(projectsSource, join(home, '.claude/projects'), { recursive: true });
    const started = await startServe(binary, home, await freePort());
    server = started.child;
    baseURL = started.url;
    ({ context, page } = await launchBrowser(chromiumPath, home));
    page.on('pageerror', (err) => pageErrors.push(err.message));
    // The session with the most tool calls among the top-level ones.
    const { sessions } = await listAll();
    const roots = sessions.filter((s) => !s.parent_session_id && (s.tool_call_count ?? 0) > 0);
    roots.sort((a, b) => (b.tool_call_count ?? 0) - (a.tool_call_count ?? 0));
    expect(roots.length, 'a synced session with tool calls').toBeGreaterThan(0);
    target = roots[0]!;
  }, 120_000);

  afterAll(async () => {
    await context?.close();
    await stopServe(server);
    if (home) rmSync(home, { recursive: true, force: true });
  });

  test('the filter narrows the list and is mirrored in the address', async () => {
    await page.goto(`${baseURL}/sessions`);
    const count = page.getByTestId('session-count');
    const all = await listAll();
    await expect.poll(() => count.textContent(), { timeout: 20_000 }).toContain(`${all.total} sessions`);

    await page.getByRole('button', { name: 'Filters' }).click();
    await page.getByRole('button', { name: '3', exact: true }).click();
    await expect.poll(() => new URL(page.url()).searchParams.get('min_user_messages')).toBe('3');
    const narrowed = await listAll('&min_user_messages=3');
    expect(narrowed.total).toBeLessThan(all.total);
    await expect.poll(() => count.textContent(), { timeout: 20_000 }).toContain(`${narrowed.total} sessions`);

    // The address alone restores the filter.
    await page.reload();
    await expect.poll(() => count.textContent(), { timeout: 20_000 }).toContain(`${narrowed.total} sessions`);
    await page.getByRole('button', { name: 'Filters' }).click();
    await page.getByRole('button', { name: 'Clear filters' }).click();
    await expect.poll(() => count.textContent(), { timeout: 20_000 }).toContain(`${all.total} sessions`);
    expect(new URL(page.url()).searchParams.get('min_user_messages')).toBeNull();
    saveShot('session-list.png', await page.screenshot());
  });

  test('opening a session shows its transcript with tool calls', async () => {
    await page.goto(`${baseURL}/sessions/${encodeURIComponent(target.id)}`);
    const transcript = page.getByTestId('transcript');
    await expect.poll(() => transcript.getAttribute('data-count'), { timeout: 20_000 }).toBe(String(target.message_count));
    await expect.poll(() => page.locator('details.tool').count()).toBeGreaterThan(0);
    await expect.poll(() => page.locator('article.msg').count()).toBeGreaterThan(0);
    // The row of the open session is marked in the sidebar.
    await expect.poll(() => page.locator(`[data-session-id="${target.id}"].active`).count()).toBe(1);
    await page.locator('details.tool > summary').first().click();
    saveShot('transcript-tools.png', await page.screenshot());
  });

  test('find in session counts the matches of a word and marks it', async () => {
    const word = (target.first_message ?? '').match(/\b[A-Za-z]{6,}\b/)?.[0] ?? '';
    expect(word, 'a long word in the first message').not.toBe('');
    const want = await api<{ ordinals: number[] }>(`/sessions/${encodeURIComponent(target.id)}/search?q=${encodeURIComponent(word)}`);
    expect(want.ordinals.length).toBeGreaterThan(0);
    await page.locator('body').click({ position: { x: 700, y: 500 } });
    await page.keyboard.press('/');
    const field = page.getByRole('searchbox', { name: 'Find in session' });
    await field.fill(word);
    await expect.poll(() => page.getByTestId('find-counter').textContent(), { timeout: 10_000 }).toBe(`1 of ${want.ordinals.length}`);
    await expect.poll(() => page.locator('.markdown mark').count()).toBeGreaterThan(0);
    await field.press('Enter');
    if (want.ordinals.length > 1) await expect.poll(() => page.getByTestId('find-counter').textContent()).toBe(`2 of ${want.ordinals.length}`);
    await field.press('Escape');
    await expect.poll(() => field.count()).toBe(0);
  });

  test('starring reaches the server', async () => {
    const star = page.locator(`[data-session-id="${target.id}"] button.star`);
    await star.click();
    await expect.poll(() => star.getAttribute('aria-label')).toBe('Unstar session');
    await expect.poll(async () => (await api<{ session_ids: string[] }>('/starred')).session_ids).toContain(target.id);
    await star.click();
    await expect.poll(async () => (await api<{ session_ids: string[] }>('/starred')).session_ids).not.toContain(target.id);
  });

  test('moving to the trash can be undone', async () => {
    await page.locator('body').click({ position: { x: 700, y: 500 } });
    await page.keyboard.press('Delete');
    const dialog = page.getByRole('dialog', { name: 'Delete Session' });
    await dialog.getByRole('button', { name: 'Move to Trash' }).click();
    await expect.poll(() => page.getByText('Session deleted').count()).toBe(1);
    await expect.poll(async () => (await api<{ sessions: ApiSession[] }>('/trash')).sessions.map((s) => s.id)).toContain(target.id);
    await expect.poll(() => rowOpen(target.id).count()).toBe(0);
    expect(new URL(page.url()).pathname).toBe('/sessions');

    await page.getByRole('button', { name: 'Undo' }).click();
    await expect.poll(async () => (await api<{ sessions: ApiSession[] }>('/trash')).sessions.map((s) => s.id)).not.toContain(target.id);
    await expect.poll(() => page.locator(`[data-session-id="${target.id}"]`).count(), { timeout: 10_000 }).toBeGreaterThan(0);
  });

  test('opening a session by its address brings its row into view in the sidebar', async () => {
    // The oldest conversation sits at the bottom of the list, far out of view.
    const rows = await listAll();
    const last = rows.sessions.filter((s) => !s.parent_session_id).at(-1)!;
    await page.goto(`${baseURL}/sessions/${encodeURIComponent(last.id)}`);
    // The session opened by its address is listed on its own first; only the
    // whole list shows whether its row was brought into view.
    const count = page.getByTestId('session-count');
    await expect.poll(() => count.textContent(), { timeout: 20_000 }).toContain(`${rows.total} sessions`);
    const row = page.locator(`[data-session-id="${last.id}"].active`);
    const visible = async () =>
      (await row.count()) === 1 &&
      (await row.evaluate((el) => {
        const list = el.closest('[aria-label="Sessions"]')!.getBoundingClientRect();
        const r = el.getBoundingClientRect();
        return r.top >= list.top - 1 && r.bottom <= list.bottom + 1;
      }));
    await expect.poll(visible, { timeout: 10_000 }).toBe(true);
  });

  test('a message appended to the session file appears in the open transcript', async () => {
    await page.goto(`${baseURL}/sessions/${encodeURIComponent(target.id)}`);
    const transcript = page.getByTestId('transcript');
    await expect.poll(() => transcript.getAttribute('data-count'), { timeout: 20_000 }).toBe(String(target.message_count));
    const file = findFile(join(home, '.claude/projects'), `${target.id}.jsonl`);
    expect(file, 'the session file').toBeTruthy();
    const lines = readFileSync(file!, 'utf8').split('\n').filter((l) => l.trim());
    const last = [...lines]
      .reverse()
      .map((l) => JSON.parse(l) as Record<string, unknown>)
      .find((r) => r['type'] === 'user' || r['type'] === 'assistant');
    expect(last).toBeTruthy();
    const marker = `Appended ${randomUUID().slice(0, 8)} while the page watched`;
    const record = {
      parentUuid: last!['uuid'],
      isSidechain: false,
      userType: 'external',
      cwd: last!['cwd'],
      sessionId: last!['sessionId'] ?? target.id,
      version: last!['version'],
      gitBranch: last!['gitBranch'],
      type: 'user',
      message: { role: 'user', content: marker },
      uuid: randomUUID(),
      timestamp: new Date().toISOString(),
    };
    appendFileSync(file!, `${JSON.stringify(record)}\n`);
    await expect
      .poll(() => transcript.getAttribute('data-count'), { timeout: 40_000, interval: 500 })
      .toBe(String(target.message_count + 1));
    await page.keyboard.press('End');
    await transcript.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await expect.poll(() => page.getByText(marker).count(), { timeout: 10_000 }).toBeGreaterThan(0);
    expect(pageErrors).toEqual([]);
  }, 90_000);
});
