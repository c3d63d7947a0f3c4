// The settings page, browser sign-in, the gateway, the import dialog and the
// full resync in a real browser, against `tarnwick serve` over a small home
// (two Claude Code sessions of the project claude-code-log) whose hosted
// service and identity provider are the tests' loopback stand-in. The
// stand-in hands out the user code ABCD-EFGH, the verification page
// https://auth.example/device?code=ABCD-EFGH and the account ada@example.com.
// Run through e2e/run; skipped when the programs are not given (failed in CI).
import type { ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { BrowserContext, Page, Request } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { claudeSampleFiles as claudeFiles, claudeSampleProject as claudeProject, copyCorpusSessions, e2eEnv, freePort, launchBrowser, saveShot, startListening, startServe, stopServe } from './serve';

const { binary, fakeBinary, chromiumPath, artifacts, corpus } = e2eEnv;
const verificationPage = 'https://auth.example/device?code=ABCD-EFGH';
const storedToken = 'e2e-stored-token';
const have = !!binary && existsSync(binary) && !!fakeBinary && existsSync(fakeBinary);
// Without the programs the tests are skipped, except in CI, where they run and fail.
const skip = !have && !process.env.CI;
if (skip) console.log('settings e2e: SKIPPED: TARNWICK_BINARY or TARNWICK_FAKE_CORVANE does not name a program');

let home = '';
let projectsDir = '';
let server: ChildProcess | undefined;
let fake: ChildProcess | undefined;
let baseURL = '';
let context: BrowserContext | undefined;
let page: Page;
const pageErrors: string[] = [];
// Pages the application opened besides its own (the verification page).
const opened: string[] = [];
const importRequests: Request[] = [];

const tab = () => page.locator('[data-testid="settings"]');
async function openTab(name: string): Promise<void> {
  await page.getByRole('tab', { name, exact: true }).click();
}

async function shot(name: string): Promise<void> {
  await page.waitForTimeout(300); // let fonts and transitions settle
  saveShot(artifacts, name, await page.screenshot({ fullPage: false }));
}

describe.skipIf(skip)('settings against tarnwick serve', () => {
  beforeAll(async () => {
    home = mkdtempSync(join(tmpdir(), 'tarnwick-settings-e2e-'));
    projectsDir = join(home, '.claude/projects');
    copyCorpusSessions(corpus, home, { project: claudeProject, files: claudeFiles });
    // A setting of the user's own that the gateway must leave alone.
    writeFileSync(join(home, '.claude/settings.json'), JSON.stringify({ theme: 'dark', env: { KEEP_ME: '1' } }, null, 2));
    const started = await startListening(fakeBinary, ['-pending-polls', '3']);
    fake = started.child;
    const srv = await startServe(binary, home, await freePort(), {
      TARNWICK_CORVANE_URL: started.url,
      TARNWICK_WORKOS_URL: started.url,
      // The directory the program scans anyway, named by the environment:
      // saved paths then stay overridden.
      CLAUDE_PROJECTS_DIR: projectsDir,
    });
    server = srv.child;
    baseURL = srv.url;
    ({ context, page } = await launchBrowser(chromiumPath, home, { viewport: { width: 1280, height: 900 }, timezoneId: 'UTC' }));
    page.on('pageerror', (err) => pageErrors.push(err.message));
    // The identity provider's page never leaves the machine.
    await context.route('https://auth.example/**', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<h1>verify</h1>' }));
    context.on('page', (p) => {
      void p
        .waitForLoadState()
        .catch(() => undefined)
        .then(() => opened.push(p.url()));
    });
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/v1/import/claude-ai') importRequests.push(r);
    });
  }, 120_000);

  afterAll(async () => {
    await context?.close();
    await stopServe(server);
    await stopServe(fake);
    if (home) rmSync(home, { recursive: true, force: true });
  });

  test('signed out, tab=reviews opens Account, and every tab renders', async () => {
    await page.goto(`${baseURL}/settings?tab=reviews`);
    await expect.poll(() => tab().getAttribute('data-tab'), { timeout: 20_000 }).toBe('account');
    // The section names its tab while the settings are still loading; the
    // tab list appears once they have arrived.
    await expect.poll(() => page.getByRole('tab').allTextContents(), { timeout: 20_000 }).toEqual(['Account', 'Agents', 'Appearance', 'Gateway', 'Diagnostics']);
    await expect.poll(() => page.getByRole('button', { name: 'Sign In' }).count()).toBeGreaterThan(0);
    await shot('settings-account-signed-out.png');

    await openTab('Agents');
    expect(new URL(page.url()).searchParams.get('tab')).toBe('agents');
    const claude = page.locator('[data-testid="agents-tab"] li[data-agent="claude"]');
    await expect.poll(() => claude.textContent(), { timeout: 20_000 }).toContain('2 sessions');
    await shot('settings-agents.png');

    await openTab('Appearance');
    await expect.poll(() => page.getByText('Choose the palette used across the app chrome, transcript, and code blocks.').count()).toBe(1);
    await shot('settings-appearance.png');

    await openTab('Gateway');
    const gwClaude = page.locator('[data-testid="gateway-tab"] [data-agent="claude"]');
    await expect.poll(() => gwClaude.getAttribute('data-state'), { timeout: 20_000 }).toBe('signedOut');
    await expect.poll(() => gwClaude.textContent()).toContain('Sign in to connect this agent to the gateway.');
    await shot('settings-gateway-signed-out.png');

    await openTab('Diagnostics');
    // The program under test is a development build of this tree.
    await expect.poll(() => page.locator('[data-testid="build-badge"]').textContent(), { timeout: 20_000 }).toMatch(/Dev build|Stable|Update available/);
    await shot('settings-diagnostics.png');
  });

  test('saving paths under an environment override says the override still holds', async () => {
    await page.goto(`${baseURL}/settings?tab=agents`);
    const claude = page.locator('[data-testid="agents-tab"] li[data-agent="claude"]');
    // The rows are sorted by their session counts once those arrive: clicking
    // before then may land on a row that is moving under the pointer.
    await expect.poll(() => claude.textContent(), { timeout: 20_000 }).toContain('2 sessions');
    await claude.getByRole('button', { name: 'Edit paths...' }).click();
    await claude.getByRole('textbox').fill(join(home, 'elsewhere'));
    await claude.getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => claude.textContent(), { timeout: 10_000 }).toContain('Saved to config, but Claude Code is still using an environment override.');
    // The directory scanned is still the one the environment names.
    expect(await claude.locator('code.dir').first().getAttribute('title')).toBe(projectsDir);
    expect(readFileSync(join(home, '.tarnwick/config.toml'), 'utf8')).toContain(join(home, 'elsewhere'));
  });

  test('a pattern preset saves the whole list once; adding it again changes nothing', async () => {
    await page.goto(`${baseURL}/settings?tab=agents`);
    const box = page.locator('[data-testid="context-patterns"]');
    const saved = async () =>
      ((await (await page.request.get(`${baseURL}/api/v1/settings`)).json()) as { context_file_patterns: string[] }).context_file_patterns;
    await box.getByRole('button', { name: 'LLM Files' }).click();
    await expect.poll(saved, { timeout: 10_000 }).toEqual(['llms.txt', 'llms-full.txt']);
    await box.getByRole('textbox', { name: 'Context file pattern' }).fill('docs/**/*.md');
    await box.getByRole('button', { name: 'Add', exact: true }).click();
    await expect.poll(saved, { timeout: 10_000 }).toEqual(['llms.txt', 'llms-full.txt', 'docs/**/*.md']);
    await box.getByRole('button', { name: 'LLM Files' }).click();
    await page.waitForTimeout(500);
    expect(await saved()).toEqual(['llms.txt', 'llms-full.txt', 'docs/**/*.md']);
    await box.getByRole('button', { name: 'Remove llms.txt' }).click();
    await expect.poll(saved, { timeout: 10_000 }).toEqual(['llms-full.txt', 'docs/**/*.md']);
  });

  test('the sign-in dialog shows the code, opens only the https page once and ends signed in', async () => {
    await page.goto(`${baseURL}/settings?tab=account`);
    await page.locator('[data-testid="account-tab"]').getByRole('button', { name: 'Sign In' }).click();
    const dialog = page.getByRole('dialog', { name: 'Log in to Tarnwick' });
    await expect.poll(() => dialog.locator('[data-testid="user-code"]').textContent(), { timeout: 20_000 }).toBe('ABCD-EFGH');
    await expect.poll(() => dialog.textContent()).toContain('Waiting for authentication...');
    await shot('signin-dialog.png');
    await expect.poll(() => dialog.textContent(), { timeout: 20_000 }).toContain('Logged in as ada@example.com');
    // The dialog closes itself 2 s later.
    await expect.poll(() => dialog.count(), { timeout: 10_000 }).toBe(0);
    // Opened once, automatically, and nothing else.
    await expect.poll(() => opened.length, { timeout: 10_000 }).toBe(1);
    expect(opened).toEqual([verificationPage]);
    expect(await page.locator('[data-testid="account-tab"]').textContent()).toContain('ada@example.com');
    await shot('settings-account-signed-in.png');
  });

  test('signed in, tab=reviews opens Integrations', async () => {
    await page.goto(`${baseURL}/settings?tab=reviews`);
    await expect.poll(() => tab().getAttribute('data-tab'), { timeout: 20_000 }).toBe('integrations');
    await expect.poll(() => page.getByRole('tab').allTextContents(), { timeout: 20_000 }).toEqual(['Account', 'Agents', 'Appearance', 'Gateway', 'Integrations', 'Sync', 'Diagnostics']);
    await shot('settings-integrations.png');
    await openTab('Sync');
    await expect.poll(() => page.locator('[data-testid="data-management"]').count()).toBe(1);
    await shot('settings-sync.png');
  });

  test("connecting Claude Code writes its settings.json and disconnecting removes only what was added", async () => {
    const file = join(home, '.claude/settings.json');
    const before = JSON.parse(readFileSync(file, 'utf8')) as unknown;
    await page.goto(`${baseURL}/settings?tab=gateway`);
    const gwClaude = page.locator('[data-testid="gateway-tab"] [data-agent="claude"]');
    await expect.poll(() => gwClaude.getAttribute('data-state'), { timeout: 20_000 }).toBe('notConnected');
    await gwClaude.getByRole('button', { name: 'Connect' }).click();
    await expect.poll(() => gwClaude.getAttribute('data-state'), { timeout: 10_000 }).toBe('connected');
    const connected = JSON.parse(readFileSync(file, 'utf8')) as { theme?: string; env?: Record<string, string> };
    expect(connected.theme).toBe('dark');
    expect(connected.env?.['KEEP_ME']).toBe('1');
    expect(connected.env?.['ANTHROPIC_BASE_URL']).toContain('gateway.example');
    await shot('settings-gateway-connected.png');
    await gwClaude.getByRole('button', { name: 'Disconnect' }).click();
    await expect.poll(() => gwClaude.getAttribute('data-state'), { timeout: 10_000 }).toBe('notConnected');
    expect(JSON.parse(readFileSync(file, 'utf8'))).toEqual(before);
  });

  test('importing a conversations.json with a stored token sends the token and the event-stream header; the sessions appear', async () => {
    const upload = join(home, 'conversations.json');
    const conv = (uuid: string, name: string, text: string) => ({
      uuid,
      name,
      created_at: '2026-02-01T10:00:00Z',
      updated_at: '2026-02-01T10:05:00Z',
      // Two prompts each: the session list leaves single-prompt sessions out by default.
      chat_messages: [text, 'Here is an answer.', 'And a follow-up?', 'Here is more.'].map((t, i) => ({
        uuid: `${uuid}-m${i}`,
        text: t,
        sender: i % 2 === 0 ? 'human' : 'assistant',
        created_at: `2026-02-01T10:0${i}:00Z`,
        content: [{ type: 'text', text: t }],
      })),
    });
    writeFileSync(
      upload,
      JSON.stringify([
        conv('5b1e8a52-0c0e-4d55-9c59-1f1f7e1a0001', 'Heron migration plan', 'How do herons plan their migration?'),
        conv('5b1e8a52-0c0e-4d55-9c59-1f1f7e1a0002', 'Kestrel hover physics', 'Explain how a kestrel hovers in wind.'),
      ]),
    );
    await page.goto(`${baseURL}/settings?tab=sync`);
    await page.evaluate((t) => localStorage.setItem('tarnwick-auth-token', t), storedToken);
    await page.locator('[data-testid="data-management"]').getByRole('button', { name: 'Import' }).click();
    const dialog = page.locator('[data-testid="import"]');
    // A picked file of another kind is refused like a dropped one.
    const notes = join(home, 'notes.txt');
    writeFileSync(notes, 'not an export');
    await page.locator('[data-testid="import-file"]').setInputFiles(notes);
    await expect.poll(() => dialog.textContent()).toContain('Expected .json or .zip file');
    await page.locator('[data-testid="import-file"]').setInputFiles(upload);
    await expect.poll(() => dialog.textContent()).toContain('conversations.json');
    await shot('import-dialog.png');
    await dialog.getByRole('button', { name: 'Import', exact: true }).click();
    await expect.poll(() => dialog.locator('[data-testid="import-result"]').textContent(), { timeout: 30_000 }).toBe('2 conversations processed');
    expect(await dialog.textContent()).toContain('2 new, 0 updated');
    await shot('import-dialog-done.png');
    expect(importRequests).toHaveLength(1);
    const headers = await importRequests[0]!.allHeaders();
    expect(headers['accept']).toBe('text/event-stream');
    expect(headers['authorization']).toBe(`Bearer ${storedToken}`);
    expect(headers['content-type']).toMatch(/^multipart\/form-data; boundary=/);
    await dialog.getByRole('button', { name: 'Done' }).click();

    await page.goto(`${baseURL}/sessions`);
    await expect.poll(() => page.locator('body').textContent(), { timeout: 20_000 }).toContain('Heron migration plan');
    expect(await page.locator('body').textContent()).toContain('Kestrel hover physics');
  });

  test('in the desktop web view the icon goes through the bridge, and a path that cannot be opened is copied, never sent to the bridge', async () => {
    await context!.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: baseURL });
    const desk = await context!.newPage();
    // The wrapper's command bridge, recording what it is sent.
    await desk.addInitScript(() => {
      const sent: unknown[] = [];
      (window as unknown as { __sent: unknown[] }).__sent = sent;
      (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { tarnwick: { postMessage: (m: unknown) => sent.push(m) } } };
    });
    try {
      await desk.goto(`${baseURL}/settings?tab=appearance&desktop`);
      await desk.getByRole('button', { name: 'Forest' }).click();
      await expect.poll(() => desk.evaluate(() => (window as unknown as { __sent: unknown[] }).__sent)).toEqual([{ command: 'set_app_icon', variant: 'forest' }]);
      await expect
        .poll(async () => ((await (await desk.request.get(`${baseURL}/api/v1/settings`)).json()) as { icon_variant?: string }).icon_variant)
        .toBe('forest');

      // Amp's default directory does not exist in the temporary home: the server cannot open it.
      await desk.goto(`${baseURL}/settings?tab=agents&desktop`);
      const amp = desk.locator('[data-testid="agents-tab"] li[data-agent="amp"]');
      await expect.poll(() => amp.count(), { timeout: 20_000 }).toBe(1);
      await amp.getByRole('button', { name: 'Open in file manager' }).click();
      await expect.poll(() => amp.textContent()).toContain('Could not open path. Path copied instead.');
      expect(await desk.evaluate(() => navigator.clipboard.readText())).toBe(join(home, '.local/share/amp/threads'));
      expect(await desk.evaluate(() => (window as unknown as { __sent: unknown[] }).__sent)).toEqual([]);
    } finally {
      await desk.close();
    }
  });

  test('the full resync dialog runs to "Sessions synced"', async () => {
    await page.goto(`${baseURL}/settings?tab=sync`);
    await page.locator('[data-testid="data-management"]').getByRole('button', { name: 'Full Resync' }).click();
    const dialog = page.locator('[data-testid="resync"]');
    await dialog.getByRole('button', { name: 'Start Full Resync' }).click();
    // Both Claude Code files of the home are parsed again.
    await expect.poll(() => dialog.textContent(), { timeout: 60_000 }).toContain('Sessions synced: 2');
    expect(await dialog.getAttribute('data-phase')).toBe('done');
    await shot('resync-dialog.png');
    expect(pageErrors).toEqual([]);
  });
});
