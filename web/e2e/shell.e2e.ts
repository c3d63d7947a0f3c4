// The shell's keys and overlays in a real browser against `tarnwick serve`:
// the project selector by the keyboard alone, the focus given back when
// the find bar closes, a diagram's full-screen view in both schemes on a
// desktop's screen and a phone's, the fonts folder's missing files, and
// the handlers of untrusted markup in a transcript, which never run. The home holds the corpus's two Claude Code
// sample sessions, sessions of our own in two more projects (one with a
// name of 40+ characters without a space), one whose messages carry inline
// event handlers, and a plan with a diagram. Run through e2e/run; skipped
// when the program is not given (failed in CI).
import type { ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { claudeSampleFiles, claudeSampleProject, copyCorpusSessions, e2eEnv, freePort, launchBrowser, saveShot, startServe, stopServe } from './serve';

const { binary, chromiumPath, artifacts, corpus } = e2eEnv;
const haveBinary = !!binary && existsSync(binary);
const skipServe = !haveBinary && !process.env.CI;
if (skipServe) console.log('shell e2e: SKIPPED: TARNWICK_BINARY does not name the tarnwick program');

const sampleSession = claudeSampleFiles[0]!.replace('.jsonl', '');
const longProject = 'payments_reconciliation_service_for_europe';
const planName = 'shell-plan.md';
const hostileSession = '5e11c0de-0000-4000-8000-0000000000aa';
// Markup a message may hold, each element with a handler that would count
// its run in window.__handlerRuns: on load or error, on toggle, on focus,
// on a click, on a pointer passing over it.
const run = (n: number) => `(window.__handlerRuns=(window.__handlerRuns||[])).push(${n})`;
const hostileText = [
  'Here is what the page printed:',
  '',
  `<img src="/no-such-image.png" onerror="${run(1)}"> <b onclick="${run(2)}" onmouseover="${run(3)}">bold words</b>`,
  '',
  `<svg onload="${run(4)}"><rect width="4" height="4"/></svg>`,
  '',
  `<details open ontoggle="${run(5)}"><summary onfocus="${run(6)}">more</summary>inside</details>`,
  '',
  `<input autofocus onfocus="${run(7)}"> <video><source onerror="${run(8)}"></video> <body onload="${run(9)}">`,
  '',
  `<a href="https://example.com/" onfocus="${run(10)}">a link</a> <iframe onload="${run(11)}"></iframe>`,
].join('\n');

let home = '';
let server: ChildProcess | undefined;
let baseURL = '';
const contexts: BrowserContext[] = [];
let desktop: Page;
let phone: Page;

// A Claude Code session of one prompt and one answer in the folder `cwd`.
function writeSession(id: string, cwd: string, prompt: string, answer: string): void {
  const dir = join(home, '.claude/projects', cwd.replace(/\//g, '-'));
  mkdirSync(dir, { recursive: true });
  const at = (s: number) => new Date(Date.now() - 3600_000 + s * 1000).toISOString();
  const base = { isSidechain: false, userType: 'external', cwd, sessionId: id, version: '1.0.51' };
  const records = [
    { ...base, parentUuid: null, type: 'user', message: { role: 'user', content: prompt }, uuid: `${id}-u`, timestamp: at(0) },
    {
      ...base,
      parentUuid: `${id}-u`,
      type: 'assistant',
      message: { id: `${id}-m`, type: 'message', role: 'assistant', model: 'claude-sonnet-4-20250514', content: [{ type: 'text', text: answer }], usage: { input_tokens: 3, output_tokens: 2 } },
      uuid: `${id}-a`,
      timestamp: at(5),
    },
  ];
  writeFileSync(join(dir, `${id}.jsonl`), records.map((r) => JSON.stringify(r)).join('\n') + '\n');
}

// What has the keyboard's focus, described for the messages.
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'body';
    return `${el.tagName.toLowerCase()} "${(el.getAttribute('aria-label') ?? el.textContent ?? '').trim().slice(0, 40)}"`;
  });

async function open(page: Page, scheme: 'light' | 'dark', path: string): Promise<void> {
  await page.emulateMedia({ colorScheme: scheme });
  await page.goto(`${baseURL}${path}`);
  await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains('dark')), { timeout: 10_000 }).toBe(scheme === 'dark');
  await page.getByRole('link', { name: 'Tarnwick home' }).waitFor();
}

// sRGB colour text ("rgb(…)" or "rgba(…)") to its relative luminance.
function luminance(colour: string): number {
  const m = /rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)/.exec(colour);
  if (!m) throw new Error(`not an sRGB colour: ${colour}`);
  const [r, g, b] = [m[1], m[2], m[3]].map((c) => {
    const v = Number(c) / 255;
    return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
}
const contrast = (a: string, b: string) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi! + 0.05) / (lo! + 0.05);
};

describe.skipIf(skipServe)('the shell', () => {
  beforeAll(async () => {
    home = mkdtempSync(join(tmpdir(), 'tarnwick-shell-e2e-'));
    copyCorpusSessions(corpus, home, { project: claudeSampleProject, files: claudeSampleFiles });
    writeSession('5e11c0de-0000-4000-8000-000000000001', '/work/alpha_service', 'Rename the config loader', 'Renamed.');
    writeSession('5e11c0de-0000-4000-8000-000000000002', `/work/${longProject}`, 'Match the ledger rows', 'Matched.');
    writeSession(hostileSession, '/work/alpha_service', hostileText, `It printed:\n\n${hostileText}`);
    mkdirSync(join(home, '.claude/plans'), { recursive: true });
    writeFileSync(
      join(home, '.claude/plans', planName),
      '# Plan\n\n```mermaid\ngraph TD\n  Read[Read the records] --> Parse[Parse each agent] --> Index[Index the messages]\n  Index --> Search[Search and read]\n  Parse --> Report[Write the reports]\n```\n',
    );
    const started = await startServe(binary, home, await freePort());
    server = started.child;
    baseURL = started.url;
    const d = await launchBrowser(chromiumPath, join(home, 'desktop'), { viewport: { width: 1280, height: 800 } });
    const p = await launchBrowser(chromiumPath, join(home, 'phone'), { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
    contexts.push(d.context, p.context);
    desktop = d.page;
    phone = p.page;
  }, 120_000);

  afterAll(async () => {
    for (const c of contexts) await c.close();
    await stopServe(server);
    if (home) rmSync(home, { recursive: true, force: true });
  });

  test('the project selector: Enter, Space and the arrows open it into its filter, the arrows move, Enter picks, Escape and Tab close it', async () => {
    const page = desktop;
    await open(page, 'light', '/sessions');
    const button = page.getByRole('banner').getByRole('button', { name: 'All Projects' });
    await button.waitFor();
    // Reached by Tab from the top of the page.
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    for (let i = 0; i < 10 && !(await button.evaluate((el) => el === document.activeElement)); i++) await page.keyboard.press('Tab');
    expect(await focused(page)).toContain('All Projects');

    const field = page.getByRole('combobox', { name: 'Filter projects' });
    const options = page.getByRole('listbox', { name: 'Projects' }).getByRole('option');
    const active = () => page.locator('#project-options [role="option"][aria-selected="true"]').textContent().then((t) => t?.trim());
    const inField = () => field.evaluate((el) => el === document.activeElement).catch(() => false);
    const selector = page.getByRole('banner').locator('button[aria-haspopup="listbox"]');
    const expanded = () => selector.getAttribute('aria-expanded');

    await page.keyboard.press('Enter');
    await expect.poll(inField, { message: 'Enter moves the focus into the filter' }).toBe(true);
    expect(await expanded()).toBe('true');
    const names = (await options.allTextContents()).map((t) => t.trim());
    expect(names[0]).toBe('All Projects');
    expect(names).toContain(longProject);
    expect(names).toContain('alpha_service');
    const last = names[names.length - 1]!;
    // Each key, and the choice it leaves active.
    const steps: [string, string][] = [
      ['ArrowDown', names[1]!],
      ['ArrowDown', names[2]!],
      ['ArrowUp', names[1]!],
      ['ArrowUp', 'All Projects'],
      ['ArrowUp', last],
      ['ArrowDown', 'All Projects'],
    ];
    expect(await active()).toBe('All Projects');
    for (const [key, want] of steps) {
      await page.keyboard.press(key);
      await expect.poll(active, { message: `after ${key}` }).toBe(want);
      expect(await inField(), `the filter keeps the focus after ${key}`).toBe(true);
    }
    await page.keyboard.press('Escape');
    await expect.poll(() => options.count(), { message: 'Escape closes the list' }).toBe(0);
    expect(await expanded()).toBe('false');
    expect(await focused(page), 'the focus is back on the button').toContain('All Projects');

    // Space opens it too; typing filters, Enter picks the project.
    await page.keyboard.press(' ');
    await expect.poll(inField).toBe(true);
    await page.keyboard.type('reconciliation');
    await expect.poll(() => options.allTextContents().then((t) => t.map((x) => x.trim()))).toEqual(['All Projects', longProject]);
    await page.keyboard.press('ArrowDown');
    await expect.poll(active).toBe(longProject);
    await page.keyboard.press('Enter');
    await expect.poll(() => options.count()).toBe(0);
    expect(await expanded()).toBe('false');
    await expect.poll(() => selector.textContent().then((t) => t?.trim())).toContain(longProject);
    expect(await selector.evaluate((el) => el === document.activeElement), 'the focus is back on the button').toBe(true);

    // ArrowDown opens it on the current choice, ArrowUp on the last one.
    await page.keyboard.press('ArrowDown');
    await expect.poll(inField).toBe(true);
    await expect.poll(active).toBe(longProject);
    await page.keyboard.press('Escape');
    await expect.poll(() => options.count()).toBe(0);
    await page.keyboard.press('ArrowUp');
    await expect.poll(inField).toBe(true);
    await expect.poll(active).toBe(last);
    // Tab leaves the list, closed, and the focus goes on.
    await page.keyboard.press('Tab');
    await expect.poll(() => options.count()).toBe(0);
    expect(await expanded()).toBe('false');
    expect(await focused(page)).not.toBe('body');
    // Back to every project, for the tests after this one: a filter that
    // leaves no project keeps "All Projects", which Enter picks.
    await selector.focus();
    await page.keyboard.press('Enter');
    await expect.poll(inField).toBe(true);
    await page.keyboard.type('zz-no-such-project');
    await expect.poll(() => options.count()).toBe(1);
    await page.keyboard.press('Enter');
    await expect.poll(() => selector.textContent().then((t) => t?.trim())).toContain('All Projects');
  });

  // Each way of opening and closing the find bar, from a control of the
  // session's header: the focus ends where it was before the bar opened.
  const findCases: { name: string; from: string; open: string[]; close: string[] }[] = [
    { name: 'the Find button, then Escape', from: 'Find in session', open: ['Enter'], close: ['Escape'] },
    // Past the previous and next buttons to the bar's Close button.
    { name: 'the Find button, then its Close button', from: 'Find in session', open: ['Enter'], close: ['Tab', 'Tab', 'Tab', 'Enter'] },
    { name: '/ on the Link button, then Escape', from: 'Copy link to session', open: ['/'], close: ['Escape'] },
    { name: 'Ctrl+F on the Analysis button, then Escape', from: 'Analysis', open: ['Control+f'], close: ['Escape'] },
  ];
  for (const c of findCases) {
    test(`the find bar opened with ${c.name} gives the focus back`, async () => {
      const page = desktop;
      await open(page, 'light', `/sessions/${sampleSession}`);
      const from = page.getByRole('button', { name: c.from, exact: true });
      await from.waitFor({ timeout: 20_000 });
      await from.focus();
      const field = page.getByRole('searchbox', { name: 'Find in session' });
      for (const key of c.open) await page.keyboard.press(key);
      await expect.poll(() => field.evaluate((el) => el === document.activeElement).catch(() => false), { message: 'the field has the focus' }).toBe(true);
      await page.keyboard.type('the');
      for (const key of c.close) await page.keyboard.press(key);
      await expect.poll(() => field.count(), { message: 'the bar closes' }).toBe(0);
      await expect.poll(() => from.evaluate((el) => el === document.activeElement), { message: `focus: ${await focused(page)}` }).toBe(true);
    });
  }

  for (const screen of ['desktop', 'phone'] as const) {
    for (const scheme of ['light', 'dark'] as const) {
      test(`a diagram full screen on a ${screen} in the ${scheme} scheme: the page's background, and the drawing fills the view`, async () => {
        const page = screen === 'phone' ? phone : desktop;
        await open(page, scheme, '/context');
        const list = page.getByRole('navigation', { name: 'Context files' });
        // On a phone the list and the document take turns.
        await list.getByText(planName).click({ timeout: 30_000 });
        const inline = page.getByTestId('context-markdown').locator('.diagram[data-state="ready"]');
        await inline.locator('svg').waitFor({ timeout: 30_000 });
        const inlineBackground = await inline.evaluate((el) => getComputedStyle(el).backgroundColor);
        const opener = page.getByRole('button', { name: 'Full screen' });
        await opener.click();
        const dialog = page.getByRole('dialog', { name: 'Diagram' });
        await dialog.waitFor();
        const svg = dialog.locator('svg').first();
        await svg.waitFor();
        saveShot(artifacts, `shell-diagram-${screen}-${scheme}.png`, await page.screenshot());

        // The dialog takes the background the diagram has in the page, the
        // one its colours were chosen for: its arrows stand out from it.
        const colours = await dialog.evaluate((el) => {
          const svgEl = el.querySelector('svg')!;
          const edge = svgEl.querySelector<SVGElement>('.flowchart-link');
          const head = svgEl.querySelector<SVGElement>('marker path');
          return {
            dialog: getComputedStyle(el).backgroundColor,
            edge: edge ? getComputedStyle(edge).stroke : '',
            head: head ? getComputedStyle(head).fill : '',
          };
        });
        expect(colours.dialog, 'the dialog has the background of the diagram in the page').toBe(inlineBackground);
        if (scheme === 'dark') expect(luminance(colours.dialog), `a dark background: ${colours.dialog}`).toBeLessThan(0.1);
        else expect(luminance(colours.dialog), `a light background: ${colours.dialog}`).toBeGreaterThan(0.6);
        expect(contrast(colours.edge, colours.dialog), `arrows ${colours.edge} on ${colours.dialog}`).toBeGreaterThanOrEqual(3);
        expect(contrast(colours.head, colours.dialog), `arrowheads ${colours.head} on ${colours.dialog}`).toBeGreaterThanOrEqual(3);

        // The diagram's box is the dialog's but for a slim bar, and the
        // drawing fills it across or down.
        const view = page.viewportSize()!;
        const d = (await dialog.boundingBox())!;
        const s = (await svg.boundingBox())!;
        const g = (await svg.locator('g').first().boundingBox())!;
        expect(d.width, 'the dialog covers the screen').toBeGreaterThanOrEqual(view.width - 1);
        expect(d.height, 'the dialog covers the screen').toBeGreaterThanOrEqual(view.height - 1);
        expect(s.width / d.width, `diagram box ${JSON.stringify(s)} in ${JSON.stringify(d)}`).toBeGreaterThan(0.9);
        expect(s.height / d.height, `diagram box ${JSON.stringify(s)} in ${JSON.stringify(d)}`).toBeGreaterThan(0.85);
        // All of it in view, none to scroll to.
        expect(s.y + s.height, `diagram box ${JSON.stringify(s)} in ${JSON.stringify(d)}`).toBeLessThanOrEqual(d.y + d.height + 1);
        expect(s.x + s.width, `diagram box ${JSON.stringify(s)} in ${JSON.stringify(d)}`).toBeLessThanOrEqual(d.x + d.width + 1);
        expect(Math.max(g.width / s.width, g.height / s.height), `drawing ${JSON.stringify(g)} in ${JSON.stringify(s)}`).toBeGreaterThan(0.9);
        expect(g.x).toBeGreaterThanOrEqual(s.x - 1);
        expect(g.y).toBeGreaterThanOrEqual(s.y - 1);
        expect(g.x + g.width).toBeLessThanOrEqual(s.x + s.width + 1);
        expect(g.y + g.height).toBeLessThanOrEqual(s.y + s.height + 1);

        // The keyboard is in the dialog, and back on its opener after Escape.
        await expect.poll(() => dialog.evaluate((el) => el.contains(document.activeElement))).toBe(true);
        await page.keyboard.press('Escape');
        await expect.poll(() => dialog.count()).toBe(0);
        await expect.poll(() => opener.evaluate((el) => el === document.activeElement)).toBe(true);
      });
    }
  }

  test('a font the page names is served as a font, and a missing one is not found', async () => {
    const get = (path: string) => desktop.request.get(`${baseURL}${path}`);
    const font = await get('/fonts/inter-latin-wght-normal.woff2');
    expect(font.status()).toBe(200);
    expect(font.headers()['content-type']).toBe('font/woff2');
    expect((await font.body()).subarray(0, 4).toString('latin1')).toBe('wOF2');
    for (const path of ['/fonts/inter-latin-wght-normal-x.woff2', '/fonts/']) {
      const missing = await get(path);
      expect(missing.status(), path).toBe(404);
      expect(await missing.text(), path).not.toContain('<div id="app">');
    }
    // A path of the application itself still answers the page.
    expect((await get('/fontsx/a.woff2')).status()).toBe(200);
  });

  test("a message's inline handlers never run, even where no content security policy would stop them", async () => {
    // A browser that ignores the page's policy: only the transcript's own
    // handling of the markup stands between it and the page.
    const { context, page } = await launchBrowser(chromiumPath, join(home, 'no-csp'), { bypassCSP: true });
    contexts.push(context);
    const pageErrors: string[] = [];
    page.on('pageerror', (err) => pageErrors.push(err.message));
    await page.goto(`${baseURL}/sessions/${hostileSession}`);
    const transcript = page.getByTestId('transcript');
    await expect.poll(() => transcript.getByText('bold words').count(), { timeout: 30_000 }).toBe(2);
    // The handlers' occasions: each image loaded or failed, a pointer over
    // the text and a click on it, the focus on the link and the summary.
    await expect.poll(() => transcript.locator('img').evaluateAll((imgs) => imgs.length > 0 && imgs.every((i) => (i as HTMLImageElement).complete))).toBe(true);
    const bold = transcript.getByText('bold words').first();
    await bold.hover();
    await bold.click();
    await transcript.getByRole('link', { name: 'a link' }).first().focus();
    await transcript.locator('summary').first().focus();
    expect(await page.evaluate(() => (window as unknown as { __handlerRuns?: number[] }).__handlerRuns ?? [])).toEqual([]);
    // What the transcript shows carries none of them.
    const handlers = await transcript.evaluate((el) =>
      [...el.querySelectorAll('*')].flatMap((n) => [...n.attributes].filter((a) => /^on/i.test(a.name)).map((a) => `${n.tagName} ${a.name}`)),
    );
    expect(handlers).toEqual([]);
    expect(pageErrors).toEqual([]);
  });
});
