// The two-column pages and the transcript's tool rows on a phone (390×844),
// in a real browser against `tarnwick serve`: Reports, Runs and Context
// show their list or what was chosen from it, each the whole width, with a
// way back; a tool row that has no room for a file's path keeps its end.
// Run through e2e/run; skipped when the program is not given (failed in CI).
import type { ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { BrowserContext, Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { claudeSampleProject, copyCorpusSessions, e2eEnv, freePort, launchBrowser, saveShot, startServe, stopServe } from './serve';

const { binary, chromiumPath, artifacts, corpus } = e2eEnv;
const haveBinary = !!binary && existsSync(binary);
const skipServe = !haveBinary && !process.env.CI;
if (skipServe) console.log('phone e2e: SKIPPED: TARNWICK_BINARY does not name the tarnwick program');

// Its Read calls name files below /Users/dain/workspace/claude-code-log,
// such as .../claude_code_log/templates/components/timeline_styles.css.
const readingSession = '0d3a8e6f-290f-4105-a327-a2496e5e2a83';
const planName = 'phone-plan.md';

let home = '';
let server: ChildProcess | undefined;
let baseURL = '';
let context: BrowserContext | undefined;
let page: Page;

// The box of an element, or null when it is not drawn.
async function box(l: Locator): Promise<{ x: number; y: number; width: number; height: number } | null> {
  if ((await l.count()) === 0) return null;
  return l.first().boundingBox();
}

// One column shows, the whole screen wide, and the other is not drawn.
async function showsOnly(shown: Locator, hidden: Locator, where: string): Promise<void> {
  await expect.poll(() => box(hidden), { message: `${where}: the other column is not drawn` }).toBeNull();
  const b = await box(shown);
  expect(b, `${where}: the column is drawn`).not.toBeNull();
  expect(b!.x, where).toBeGreaterThanOrEqual(-0.5);
  expect(b!.width, `${where}: the column is the screen's width`).toBeGreaterThan(360);
  expect(b!.x + b!.width, where).toBeLessThanOrEqual(390.5);
  expect(await page.evaluate(() => document.documentElement.scrollWidth), `${where}: nothing reaches past the screen`).toBeLessThanOrEqual(390);
}

describe.skipIf(skipServe)('a phone', () => {
  beforeAll(async () => {
    home = mkdtempSync(join(tmpdir(), 'tarnwick-phone-e2e-'));
    copyCorpusSessions(corpus, home, { project: claudeSampleProject, files: [`${readingSession}.jsonl`] });
    // A context document of the user's own for the Context page's list.
    mkdirSync(join(home, '.claude/plans'), { recursive: true });
    writeFileSync(join(home, '.claude/plans', planName), '# Plan\n\nRead the parser, then write the tests.\n');
    const started = await startServe(binary, home, await freePort());
    server = started.child;
    baseURL = started.url;
    ({ context, page } = await launchBrowser(chromiumPath, home, {
      viewport: { width: 390, height: 844 },
      isMobile: true,
      hasTouch: true,
      deviceScaleFactor: 2,
      timezoneId: 'UTC',
    }));
  }, 120_000);

  afterAll(async () => {
    await context?.close();
    await stopServe(server);
    if (home) rmSync(home, { recursive: true, force: true });
  });

  test('Reports: the list, then the new report form the whole width, then back', async () => {
    await page.goto(`${baseURL}/insights`);
    const side = page.locator('[data-testid="reports-page"] > .pk-side');
    const main = page.locator('[data-testid="reports-page"] > .pk-main');
    await expect.poll(() => page.getByRole('button', { name: 'New report' }).count(), { timeout: 20_000 }).toBe(1);
    await showsOnly(side, main, 'the report list');

    await page.getByRole('button', { name: 'New report' }).tap();
    await showsOnly(main, side, 'the report form');
    const form = page.getByTestId('report-composer');
    await expect.poll(() => form.getByRole('heading', { name: 'Create a report' }).count()).toBe(1);
    // Its fields have room to be written in, and none is cut off at the right.
    const fields = await form.locator('select, input, textarea').evaluateAll((els) =>
      els.map((el) => {
        const r = el.getBoundingClientRect();
        return { name: el.getAttribute('aria-label') ?? el.closest('label')?.textContent?.trim().split('\n')[0] ?? el.tagName, left: r.left, right: r.right, width: r.width };
      }),
    );
    expect(fields.length).toBeGreaterThan(3);
    for (const f of fields) {
      expect(f.right, f.name).toBeLessThanOrEqual(390.5);
      expect(f.left, f.name).toBeGreaterThanOrEqual(-0.5);
      expect(f.width, `${f.name} is wider than a word`).toBeGreaterThanOrEqual(120);
    }
    // The template is named as the user knows it, not by its file name.
    await expect.poll(() => page.getByTestId('report-type').textContent(), { timeout: 15_000 }).not.toBe('');
    expect(await page.getByTestId('report-type').textContent()).not.toMatch(/_/);
    saveShot(artifacts, 'phone-report-form.png', await page.screenshot());

    await page.getByRole('button', { name: 'All reports' }).tap();
    await showsOnly(side, main, 'back at the report list');
  });

  test('Runs: a run opens the whole width, and the way back leads to the list', async () => {
    // A finished rewrite suggestion, recorded as the Context page does.
    const res = await page.request.post(`${baseURL}/api/v1/tasks/context-analysis`, {
      headers: { Origin: baseURL },
      data: { status: 'succeeded', title: `Context analysis: ${planName}`, file_path: join(home, '.claude/plans', planName), file_name: planName, file_type: 'plan' },
    });
    expect(res.status()).toBeLessThan(300);
    await page.goto(`${baseURL}/tasks`);
    const side = page.locator('[data-testid="tasks-page"] > .pk-side');
    const main = page.locator('[data-testid="tasks-page"] > .pk-main');
    const run = page.locator('[data-task-id]').first();
    await expect.poll(() => run.count(), { timeout: 20_000 }).toBe(1);
    await showsOnly(side, main, 'the run list');
    await run.tap();
    await showsOnly(main, side, 'a run');
    await expect.poll(() => main.getByRole('heading', { name: `Context analysis: ${planName}` }).count(), { timeout: 15_000 }).toBe(1);
    await page.getByRole('button', { name: 'All runs' }).tap();
    await showsOnly(side, main, 'back at the run list');
  });

  test('Context: a file opens the whole width with its details below, and back', async () => {
    await page.goto(`${baseURL}/context`);
    const side = page.locator('[data-testid="context-page"] > .pk-side');
    const main = page.locator('[data-testid="context-page"] > .pk-main');
    const details = page.locator('[data-testid="context-page"] > .pk-details');
    const file = page.getByRole('navigation', { name: 'Context files' }).getByText(planName);
    await expect.poll(() => file.count(), { timeout: 20_000 }).toBe(1);
    await showsOnly(side, main, 'the file list');
    await file.tap();
    await showsOnly(main, side, 'a file');
    await expect.poll(() => main.getByText('Read the parser, then write the tests.').count(), { timeout: 15_000 }).toBe(1);
    // The details follow the document, below it and as wide.
    const m = (await box(main))!;
    const d = (await box(details))!;
    expect(d.y).toBeGreaterThanOrEqual(m.y + m.height - 0.5);
    expect(d.width).toBeGreaterThan(360);
    await page.getByRole('button', { name: 'All files' }).tap();
    await showsOnly(side, main, 'back at the file list');
  });

  test('a tool row with no room for a path keeps its end, the file name', async () => {
    await page.goto(`${baseURL}/sessions/${readingSession}`);
    await expect.poll(() => page.getByTestId('transcript').count(), { timeout: 20_000 }).toBe(1);
    const rows = page.locator('.tool summary .path');
    await expect.poll(() => rows.count(), { timeout: 20_000 }).toBeGreaterThan(0);
    await rows.first().scrollIntoViewIfNeeded();
    // For every path cut short: the text's right end is inside the row and
    // its left end is what is out of sight.
    const cut = await rows.evaluateAll((els) =>
      els
        .map((el) => {
          const text = el.querySelector('bdi')!;
          const row = el.getBoundingClientRect();
          const run = text.getBoundingClientRect();
          return { path: text.textContent ?? '', cut: el.scrollWidth > el.clientWidth + 1 || run.width > row.width + 1, rowLeft: row.left, rowRight: row.right, textLeft: run.left, textRight: run.right };
        })
        .filter((r) => r.cut),
    );
    expect(cut.length, 'a Read of a long path is cut short on this screen').toBeGreaterThan(0);
    for (const r of cut) {
      expect(Math.abs(r.textRight - r.rowRight), `${r.path}: its end is in view`).toBeLessThanOrEqual(1);
      expect(r.textLeft, `${r.path}: its start is what is cut`).toBeLessThan(r.rowLeft);
    }
    saveShot(artifacts, 'phone-tool-rows.png', await page.screenshot());
  });
});
