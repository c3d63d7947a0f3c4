// Every page of the web application in both colour schemes, on a desktop's
// screen and a phone's, checked with axe-core in a real browser against
// `tarnwick serve`: no violation of serious or critical impact (contrast,
// names, nesting of interactive elements, ...), also with each dialog of
// the application open (at both sizes and in both schemes) and with the
// import dialog of an empty home. Each page view is also read as drawn
// (views.ts): nothing wider than the screen or running out of its box,
// every chart's series and every treemap's neighbours apart in colour, the
// tiles' text readable, and on a phone every table's figures in view and
// its names whole where they fit. A screenshot of each goes to the
// artifacts. The home holds two Claude Code sessions of the corpus and 26
// projects of long names (longnames.ts), more than a chart has colours
// for. Then the keyboard: a skip link leads past the header to the page,
// dialogs keep the focus inside and give it back when they close, the
// header's menus answer the arrow keys, and a palette result leaves the
// focus in the page it opened. One browser serves both screens, each in a
// context of its own, each screen's checks in order on its one page; with
// four cores or more the desktop's checks and the phone's run side by side.
import type { ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { availableParallelism, tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, type ExpectStatic, test } from 'vitest';
import { longNamesSessionId, writeLongNamesHome } from './longnames';
import { claudeSampleFiles, claudeSampleProject, copyCorpusSessions, e2eEnv, freePort, launchChromium, newBrowserContext, saveShot, startServe, stopServe } from './serve';
import { viewFaults } from './views';

const { binary, chromiumPath, artifacts, corpus } = e2eEnv;
const haveBinary = !!binary && existsSync(binary);
const skipServe = !haveBinary && !process.env.CI;
if (skipServe) console.log('accessibility e2e: SKIPPED: TARNWICK_BINARY does not name the tarnwick program');

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const sessionId = claudeSampleFiles[0]!.replace('.jsonl', '');
const planName = 'a11y-plan.md';

// Each page by its address, with what shows that it has drawn.
const pages: { name: string; path: string }[] = [
  { name: 'dashboard', path: '/sessions' },
  { name: 'artifacts', path: '/artifacts' },
  { name: 'session', path: `/sessions/${sessionId}` },
  { name: 'reports', path: '/insights' },
  { name: 'saved', path: '/pinned' },
  { name: 'trash', path: '/trash' },
  { name: 'settings', path: '/settings' },
  { name: 'settings-agents', path: '/settings?tab=agents' },
  { name: 'context', path: '/context' },
  { name: 'governance', path: '/governance' },
  { name: 'spend', path: '/spend' },
  // The old address of Cost & Usage, which forwards there.
  { name: 'usage', path: '/usage' },
  { name: 'permissions', path: '/permissions' },
  { name: 'runs', path: '/tasks' },
  { name: 'ostrel', path: '/agent' },
  { name: 'arena', path: '/arena' },
  { name: 'config', path: '/config' },
  // A session of a project, model, tool and file of long names.
  { name: 'session-long-names', path: `/sessions/${longNamesSessionId(0)}` },
];

interface AxeNode {
  target: string[];
  failureSummary?: string;
}
interface AxeViolation {
  id: string;
  impact: string | null;
  help: string;
  nodes: AxeNode[];
}

let home = '';
let emptyHome = '';
let server: ChildProcess | undefined;
let emptyServer: ChildProcess | undefined;
let baseURL = '';
let emptyURL = '';
let browser: Browser | undefined;
let context: BrowserContext | undefined;
let phoneContext: BrowserContext | undefined;
let desktopPage: Page;
let phonePage: Page;

// The page settled: no card, list or transcript still loading. `expect` is
// the test's own (the screens' tests run side by side).
async function settled(page: Page, expect: ExpectStatic): Promise<void> {
  await page.waitForLoadState('networkidle', { timeout: 20_000 }).catch(() => undefined);
  await expect
    .poll(() => page.locator('[data-state="loading"], [aria-busy="true"]').count(), { timeout: 20_000 })
    .toBe(0);
  // Fades and the first animation frames end.
  await page.waitForTimeout(400);
}

// The serious and critical violations in the page, or only in what
// `within` selects (an open dialog).
async function serious(page: Page, within?: string): Promise<string[]> {
  const violations = (await page.evaluate(
    async ([source, selector]) => {
      // The engine is evaluated in the page (as the protocol does, past the page's policy).
      if (!(window as unknown as { axe?: unknown }).axe) (0, eval)(source);
      const axe = (window as unknown as { axe: { run: (ctx: Document | { include: string[] }, opts: object) => Promise<{ violations: unknown[] }> } }).axe;
      const result = await axe.run(selector ? { include: [selector] } : document, { resultTypes: ['violations'] });
      return result.violations;
    },
    [axeSource, within] as const,
  )) as AxeViolation[];
  return violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map(
      (v) =>
        `${v.id} (${v.impact}): ${v.help}; ${v.nodes.length} nodes, e.g. ${v.nodes
          .slice(0, 3)
          .map((n) => `${n.target.join(' ')}: ${(n.failureSummary ?? '').replace(/\s+/g, ' ')}`)
          .join(' | ')}`,
    );
}

describe.skipIf(skipServe)('accessibility of every page', () => {
  beforeAll(async () => {
    home = mkdtempSync(join(tmpdir(), 'tarnwick-a11y-e2e-'));
    copyCorpusSessions(corpus, home, { project: claudeSampleProject, files: claudeSampleFiles });
    writeLongNamesHome(home);
    // A plan whose diagram opens full screen on the Context page.
    mkdirSync(join(home, '.claude/plans'), { recursive: true });
    writeFileSync(join(home, '.claude/plans', planName), '# Plan\n\n```mermaid\ngraph LR\n  Read[Read the records] --> Parse[Parse each agent] --> Index[Index the messages] --> Search[Search and read]\n  Parse --> Report[Write the reports]\n  Index --> Report\n```\n');
    emptyHome = mkdtempSync(join(tmpdir(), 'tarnwick-a11y-empty-e2e-'));
    const [started, empty] = await Promise.all([startServe(binary, home, await freePort()), startServe(binary, emptyHome, await freePort())]);
    server = started.child;
    baseURL = started.url;
    emptyServer = empty.child;
    emptyURL = empty.url;
    browser = await launchChromium(chromiumPath);
    ({ context, page: desktopPage } = await newBrowserContext(browser, { timezoneId: 'UTC' }));
    ({ context: phoneContext, page: phonePage } = await newBrowserContext(browser, {
      timezoneId: 'UTC',
      viewport: { width: 390, height: 844 },
      isMobile: true,
      hasTouch: true,
      deviceScaleFactor: 2,
    }));
  }, 120_000);

  afterAll(async () => {
    await context?.close();
    await phoneContext?.close();
    await browser?.close();
    await Promise.all([stopServe(server), stopServe(emptyServer)]);
    if (home) rmSync(home, { recursive: true, force: true });
    if (emptyHome) rmSync(emptyHome, { recursive: true, force: true });
  });

  async function open(page: Page, expect: ExpectStatic, scheme: 'light' | 'dark', url: string): Promise<void> {
    await page.emulateMedia({ colorScheme: scheme });
    await page.goto(url);
    await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains('dark')), { timeout: 10_000 }).toBe(scheme === 'dark');
    await settled(page, expect);
  }

  // Every dialog of the application, by the page it opens on and the steps
  // that open it; each is checked while open, at both sizes and in both
  // schemes. The update check is answered with a newer version, so that
  // the status bar offers the update dialog.
  interface DialogCase {
    name: string;
    path: string;
    open: (page: Page) => Promise<unknown>;
  }
  const key = (k: string) => async (page: Page) => {
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.press(k);
  };
  const dialogs: DialogCase[] = [
    { name: 'Command palette', path: `/sessions/${sessionId}`, open: key('Control+k') },
    { name: 'Keyboard Shortcuts', path: `/sessions/${sessionId}`, open: key('?') },
    { name: 'About Tarnwick', path: `/sessions/${sessionId}`, open: (page) => page.evaluate(() => window.dispatchEvent(new Event('show-about'))) },
    { name: 'Log in to Tarnwick', path: `/sessions/${sessionId}`, open: (page) => page.getByRole('banner').getByRole('button', { name: 'Sign In' }).click() },
    { name: 'Publish to GitHub Gist', path: `/sessions/${sessionId}`, open: key('p') },
    { name: 'Delete Session', path: `/sessions/${sessionId}`, open: key('Delete') },
    { name: 'Software Update', path: `/sessions/${sessionId}`, open: (page) => page.getByRole('button', { name: 'update available' }).click() },
    { name: 'Full Resync', path: '/settings?tab=diagnostics', open: (page) => page.getByTestId('data-management').getByRole('button', { name: 'Full Resync' }).click() },
    { name: 'Import conversations', path: '/settings?tab=diagnostics', open: (page) => page.getByTestId('data-management').getByRole('button', { name: 'Import' }).click() },
    { name: 'Context Settings', path: '/context', open: (page) => page.getByRole('button', { name: 'Context settings' }).click() },
    {
      name: 'Diagram',
      path: '/context',
      open: async (page) => {
        await page.getByRole('navigation', { name: 'Context files' }).getByText(planName).click();
        await page.getByRole('button', { name: 'Full screen' }).click({ timeout: 20_000 });
      },
    },
    { name: 'Project filter', path: '/spend', open: (page) => page.getByTestId('exclude-project').getByRole('button', { name: 'Project' }).click() },
  ];

  // What has the keyboard's focus, described for the messages.
  const focused = (page: Page) =>
    page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return 'body';
      return `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''} "${(el.getAttribute('aria-label') ?? el.textContent ?? '').trim().slice(0, 40)}"`;
    });
  const focusInside = (page: Page, selector: string) => page.evaluate((sel) => !!document.activeElement?.closest(sel), selector);

  // Each screen's tests in order on its page; the two screens side by side
  // where there are cores for both besides the rest of the suite (on two
  // cores the two would only slow each other down, each test twice as long).
  const screens = availableParallelism() >= 4 ? describe.concurrent : describe;
  for (const screen of ['desktop', 'phone'] as const) {
    const pageOf = () => (screen === 'phone' ? phonePage : desktopPage);
    screens(`on a ${screen}`, () => {
      for (const scheme of ['light', 'dark'] as const) {
        for (const p of pages) {
          test.sequential(`${p.name} in the ${scheme} scheme on a ${screen} has no serious or critical violation and none of the faults of a view`, async ({ expect }) => {
            const page = pageOf();
            await open(page, expect, scheme, `${baseURL}${p.path}`);
            saveShot(artifacts, `a11y-${p.name}-${scheme}-${screen}.png`, await page.screenshot());
            expect([...(await serious(page)), ...(await viewFaults(page, screen === 'phone'))]).toEqual([]);
          });
        }
      }

      if (screen === 'desktop') {
        for (const scheme of ['light', 'dark'] as const) {
          test.sequential(`the command palette in the ${scheme} scheme: with nothing found, and with marked search hits`, async ({ expect }) => {
            const page = pageOf();
            await open(page, expect, scheme, `${baseURL}/sessions`);
            await page.keyboard.press('Control+k');
            const palette = page.getByRole('dialog', { name: 'Command palette' });
            await expect.poll(() => palette.count()).toBe(1);
            await page.keyboard.type('zzqx nothing at all');
            await expect.poll(() => palette.getByText('No matching commands or sessions').count(), { timeout: 15_000 }).toBe(1);
            saveShot(artifacts, `a11y-palette-empty-${scheme}.png`, await page.screenshot());
            expect(await serious(page)).toEqual([]);
            // Words of the sample sessions: full-text hits with the words marked.
            await page.keyboard.press('Control+a');
            await page.keyboard.type('test');
            await expect.poll(() => palette.locator('.snippet mark').count(), { timeout: 20_000 }).toBeGreaterThan(0);
            await page.keyboard.press('ArrowDown');
            saveShot(artifacts, `a11y-palette-hits-${scheme}.png`, await page.screenshot());
            expect(await serious(page)).toEqual([]);
            await page.keyboard.press('Escape');
            await expect.poll(() => palette.count()).toBe(0);
          });

          test.sequential(`the empty home and its import dialog in the ${scheme} scheme`, async ({ expect }) => {
            const page = pageOf();
            await open(page, expect, scheme, `${emptyURL}/sessions`);
            const importButton = page.getByRole('button', { name: 'Import a Claude.ai or ChatGPT export' });
            await expect.poll(() => importButton.count(), { timeout: 20_000 }).toBe(1);
            expect(await serious(page)).toEqual([]);
            await importButton.click();
            await expect.poll(() => page.getByRole('dialog', { name: 'Import conversations' }).count()).toBe(1);
            saveShot(artifacts, `a11y-import-${scheme}.png`, await page.screenshot());
            expect(await serious(page)).toEqual([]);
            await page.keyboard.press('Escape');
          });
        }
      }

      for (const scheme of ['light', 'dark'] as const) {
        // Twelve dialogs on four pages, beside the other screen's checks: more
        // time than one page view's test.
        test.sequential(`every dialog in the ${scheme} scheme on a ${screen} has no serious or critical violation`, { timeout: 180_000 }, async ({ expect }) => {
          const page = pageOf();
          // A laptop's screen, on which the longer dialogs reach their height limit.
          const size = page.viewportSize();
          if (screen === 'desktop') await page.setViewportSize({ width: 1280, height: 800 });
          await page.route('**/api/v1/update/check', (route) =>
            route.fulfill({ json: { update_available: true, current_version: '0.1.0', latest_version: '9.9.9', is_dev_build: false } }),
          );
          try {
            let at = '';
            for (const d of dialogs) {
              if (d.path !== at) {
                await open(page, expect, scheme, `${baseURL}${d.path}`);
                at = d.path;
              }
              await d.open(page);
              const dialog = page.getByRole('dialog', { name: d.name });
              await expect.poll(() => dialog.isVisible(), { message: `${d.name} opens`, timeout: 20_000 }).toBe(true);
              // Open and drawn in full: fades done, lazy parts loaded.
              await page.waitForTimeout(300);
              const name = d.name.toLowerCase().replace(/\W+/g, '-');
              saveShot(artifacts, `a11y-dialog-${name}-${scheme}-${screen}.png`, await page.screenshot());
              await dialog.evaluate((el) => el.setAttribute('data-axe-dialog', ''));
              expect(await serious(page, '[data-axe-dialog]'), d.name).toEqual([]);
              // Closed again for the next one (a reload where a dialog keeps its page busy).
              await page.keyboard.press('Escape');
              if (await dialog.isVisible()) {
                await page.reload();
                await settled(page, expect);
              }
              await expect.poll(() => dialog.count(), { message: `${d.name} closes` }).toBe(0);
            }
          } finally {
            await page.unroute('**/api/v1/update/check');
            if (size) await page.setViewportSize(size);
          }
        });
      }

      if (screen !== 'desktop') return;

      test.sequential('the first Tab reaches a skip link, which leads past the header and the session list to the page', async ({ expect }) => {
        const page = pageOf();
        await open(page, expect, 'light', `${baseURL}/sessions`);
        await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
        await page.keyboard.press('Tab');
        expect(await focused(page)).toBe('a "Skip to main content"');
        // Shown while it has the focus.
        const link = await page.getByRole('link', { name: 'Skip to main content' }).boundingBox();
        expect(link!.y).toBeGreaterThanOrEqual(0);
        expect(link!.height).toBeGreaterThan(10);
        await page.keyboard.press('Enter');
        expect(await focused(page)).toMatch(/^main#main-content/);
        // The next stop is a control of the page itself.
        await page.keyboard.press('Tab');
        expect(await focusInside(page, 'main#main-content'), await focused(page)).toBe(true);
      });

      test.sequential('a dialog keeps the focus inside while open and gives it back on close', async ({ expect }) => {
        const page = pageOf();
        await open(page, expect, 'light', `${baseURL}/sessions`);
        // The shortcut list, opened with ? from the status bar's sync button.
        const sync = page.getByRole('button', { name: 'Sync sessions (r)' });
        await sync.focus();
        await page.keyboard.press('?');
        const dialog = page.getByRole('dialog', { name: 'Keyboard Shortcuts' });
        await expect.poll(() => dialog.count()).toBe(1);
        await expect.poll(() => focusInside(page, '[role="dialog"]')).toBe(true);
        // Round the dialog's controls and past its ends, both ways.
        for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
          await page.keyboard.press(key);
          expect(await focusInside(page, '[role="dialog"]'), `after ${key}: ${await focused(page)}`).toBe(true);
        }
        await page.keyboard.press('Escape');
        await expect.poll(() => dialog.count()).toBe(0);
        await expect.poll(() => sync.evaluate((el) => el === document.activeElement), { message: 'the focus is back on the sync button' }).toBe(true);

        // The import dialog of the empty home: its file button and the source
        // choices are all it cycles through; closing returns to its opener.
        await open(page, expect, 'light', `${emptyURL}/sessions`);
        const opener = page.getByRole('button', { name: 'Import a Claude.ai or ChatGPT export' });
        await expect.poll(() => opener.count(), { timeout: 20_000 }).toBe(1);
        await opener.focus();
        await page.keyboard.press('Enter');
        await expect.poll(() => page.getByRole('dialog', { name: 'Import conversations' }).count()).toBe(1);
        const seen = new Set<string>();
        for (let i = 0; i < 8; i++) {
          await page.keyboard.press('Tab');
          expect(await focusInside(page, '[role="dialog"]'), `after Tab ${i + 1}: ${await focused(page)}`).toBe(true);
          seen.add(await focused(page));
        }
        expect([...seen].some((f) => f.includes('Drop a file here or click to choose')), [...seen].join(', ')).toBe(true);
        await page.keyboard.press('Escape');
        await expect.poll(() => page.getByRole('dialog').count()).toBe(0);
        await expect.poll(() => focused(page)).toContain('Import a Claude.ai or ChatGPT export');
      });

      test.sequential("the header's menus answer the arrow keys, Home, End and Escape, and Enter opens the item", async ({ expect }) => {
        const page = pageOf();
        await open(page, expect, 'light', `${baseURL}/sessions`);
        const item = () => page.evaluate(() => (document.activeElement?.getAttribute('role') === 'menuitem' ? document.activeElement.textContent : null));
        const menus: { name: string; items: string[] }[] = [
          { name: 'Actions', items: ['Runs', 'Permissions', 'Reports', 'Arena'] },
          { name: 'Dashboards', items: ['Sessions', 'Governance', 'Cost & Usage'] },
          { name: 'Library', items: ['Context', 'Saved'] },
        ];
        for (const m of menus) {
          const button = page.getByRole('button', { name: m.name, exact: true });
          const list = page.getByRole('menu', { name: m.name });
          const first = m.items[0]!;
          const last = m.items[m.items.length - 1]!;
          await button.focus();
          // Each key, and the item that has the focus after it.
          const steps: [string, string][] = [
            ['ArrowDown', first],
            ['ArrowDown', m.items[1]!],
            ['ArrowUp', first],
            ['ArrowUp', last],
            ['ArrowDown', first],
            ['End', last],
            ['Home', first],
          ];
          for (const [key, want] of steps) {
            await page.keyboard.press(key);
            await expect.poll(item, { message: `${m.name}: after ${key}` }).toBe(want);
          }
          await page.keyboard.press('Escape');
          await expect.poll(() => list.count(), { message: `${m.name}: Escape closes it` }).toBe(0);
          expect(await button.evaluate((el) => el === document.activeElement), `${m.name}: the focus is back on its button`).toBe(true);
          // ArrowUp on the button opens the list at its end; Enter or Space on
          // the button at its start.
          await page.keyboard.press('ArrowUp');
          await expect.poll(item).toBe(last);
          await page.keyboard.press('Escape');
          await page.keyboard.press('Enter');
          await expect.poll(item).toBe(first);
          // Tab leaves the list, closed.
          await page.keyboard.press('Tab');
          await expect.poll(() => list.count()).toBe(0);
        }
        // Enter on an item opens its page.
        await page.getByRole('button', { name: 'Actions', exact: true }).focus();
        await page.keyboard.press('ArrowUp');
        await expect.poll(item).toBe('Arena');
        await page.keyboard.press('Enter');
        await expect.poll(() => new URL(page.url()).pathname).toBe('/arena');
      });

      test.sequential('a page chosen in the palette has the focus, not the body', async ({ expect }) => {
        const page = pageOf();
        await open(page, expect, 'light', `${baseURL}/sessions`);
        await page.keyboard.press('Control+k');
        await expect.poll(() => page.getByRole('dialog', { name: 'Command palette' }).count()).toBe(1);
        // A page with controls of its own (its range and filters).
        await page.keyboard.type('Cost & Usage');
        await expect.poll(() => page.getByRole('option', { name: /Cost & Usage/ }).count()).toBeGreaterThan(0);
        await page.keyboard.press('Enter');
        await expect.poll(() => new URL(page.url()).pathname).toBe('/spend');
        await expect.poll(() => focused(page)).toMatch(/^main#main-content/);
        // From there Tab goes on into the page.
        await page.keyboard.press('Tab');
        expect(await focusInside(page, 'main#main-content'), await focused(page)).toBe(true);
      });
    });
  }
});
