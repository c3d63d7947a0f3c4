// The two-column pages and the transcript's tool rows on a phone (390×844),
// in a real browser against `tarnwick serve`: Reports, Runs and Context
// show their list or what was chosen from it, each the whole width, with a
// way back; a tool row that has no room for a file's path keeps its end;
// the home's tables fit their cards or scroll inside them, their names
// whole words; the arena shows one of its columns at a time.
// Run through e2e/run; skipped when the program is not given (failed in CI).
import type { ChildProcess } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { BrowserContext, Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { claudeSampleFiles, claudeSampleProject, copyCorpusSessions, e2eEnv, freePort, launchBrowser, saveShot, startServe, stopServe } from './serve';

const { binary, chromiumPath, artifacts, corpus } = e2eEnv;
const haveBinary = !!binary && existsSync(binary);
const skipServe = !haveBinary && !process.env.CI;
if (skipServe) console.log('phone e2e: SKIPPED: TARNWICK_BINARY does not name the tarnwick program');

// Its Read calls name files below /Users/dain/workspace/claude-code-log,
// such as .../claude_code_log/templates/components/timeline_styles.css.
const readingSession = '0d3a8e6f-290f-4105-a327-a2496e5e2a83';
const geminiChats = ['session-2025-12-01T21-45-5b959dae.json', 'session-2026-01-16T11-01-file-ops-37b7abef.json'];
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
    copyCorpusSessions(corpus, home, { project: claudeSampleProject, files: [`${readingSession}.jsonl`, ...claudeSampleFiles] });
    // Two Gemini CLI chats of several prompts each: a second agent for the
    // home's comparison, and models with long names.
    const chats = join(home, '.gemini/tmp/my-app/chats');
    mkdirSync(chats, { recursive: true });
    for (const f of geminiChats) copyFileSync(join(corpus, 'gemini-cli/codemie', f), join(chats, f));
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
  test("the home's tables fit their cards or scroll inside them, and no name breaks inside a word", async () => {
    await page.goto(`${baseURL}/sessions`);
    await page.getByRole('button', { name: 'All', exact: true }).tap();
    const cards = ['card-agents', 'card-model-behaviour', 'card-files'];
    for (const card of cards) {
      await expect.poll(() => page.locator(`[data-testid="${card}"][data-state="ready"] table tbody tr`).count(), { message: card, timeout: 20_000 }).toBeGreaterThan(1);
    }
    const tables = await page.getByTestId('analytics-dashboard').locator('table').evaluateAll((els: HTMLTableElement[]) =>
      els.map((table) => {
        const card = table.closest<HTMLElement>('[data-testid^="card-"]')!;
        const scroller = table.closest<HTMLElement>('[data-testid="table-scroll"]');
        const inner = card.getBoundingClientRect();
        const style = getComputedStyle(card);
        const right = inner.right - parseFloat(style.paddingRight) - parseFloat(style.borderRightWidth);
        // Where a line of a cell's text ends between two letters or digits.
        const range = document.createRange();
        const broken: string[] = [];
        let tallest = 0;
        let line = 0;
        for (const cell of table.querySelectorAll<HTMLElement>('th, td')) {
          line = Math.max(line, parseFloat(getComputedStyle(cell).lineHeight) || 0);
          const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
          let prev: { ch: string; top: number } | null = null;
          for (let n = walker.nextNode(); n; n = walker.nextNode()) {
            const text = n.textContent ?? '';
            for (let i = 0; i < text.length; i++) {
              range.setStart(n, i);
              range.setEnd(n, i + 1);
              const r = range.getClientRects()[0];
              if (!r) continue;
              const word = /[\p{L}\p{N}]/u;
              if (prev && r.top > prev.top + 2 && word.test(prev.ch) && word.test(text[i]!)) broken.push(`${cell.textContent?.trim()}: ${text.slice(0, i)}|${text.slice(i)}`);
              prev = { ch: text[i]!, top: r.top };
            }
          }
        }
        for (const row of table.rows) tallest = Math.max(tallest, row.getBoundingClientRect().height);
        // The last column, scrolled to where it can be read.
        if (scroller) scroller.scrollLeft = scroller.scrollWidth;
        const last = table.rows[0]!.cells[table.rows[0]!.cells.length - 1]!.getBoundingClientRect();
        const box = (scroller ?? table).getBoundingClientRect();
        const result = {
          card: card.dataset['testid'] ?? '',
          cardRight: right,
          cardHeight: inner.height,
          tableWidth: table.getBoundingClientRect().width,
          box: { left: box.left, right: box.right },
          scrolls: !!scroller && scroller.scrollWidth > scroller.clientWidth + 1 && getComputedStyle(scroller).overflowX === 'auto',
          focusable: !!scroller && scroller.tabIndex === 0 && scroller.getAttribute('role') === 'region' && !!scroller.getAttribute('aria-label'),
          last: { left: last.left, right: last.right, text: table.rows[0]!.cells[table.rows[0]!.cells.length - 1]!.textContent ?? '' },
          broken,
          tallest,
          line,
        };
        if (scroller) scroller.scrollLeft = 0;
        return result;
      }),
    );
    expect(tables.map((t) => t.card)).toEqual(expect.arrayContaining(cards));
    for (const t of tables) {
      // What is wider than the card is scrolled inside it, within its edges.
      expect(t.box.right, `${t.card}: the table's box stays in the card`).toBeLessThanOrEqual(t.cardRight + 0.5);
      expect(t.cardRight, `${t.card}: the card stays on the screen`).toBeLessThanOrEqual(390);
      if (t.tableWidth > t.box.right - t.box.left + 0.5) {
        expect(t.scrolls, `${t.card}: a table wider than its card scrolls in it`).toBe(true);
        expect(t.focusable, `${t.card}: the keyboard reaches what scrolls`).toBe(true);
      }
      // Its last column can be brought into view and read whole.
      expect(t.last.right, `${t.card}: ${t.last.text}`).toBeLessThanOrEqual(t.box.right + 0.5);
      expect(t.last.left, `${t.card}: ${t.last.text}`).toBeGreaterThanOrEqual(t.box.left - 0.5);
      expect(t.broken, `${t.card}: names wrap between words or after hyphens`).toEqual([]);
      // A name takes a few lines at most, never a letter a line.
      expect(t.tallest, `${t.card}: the tallest row`).toBeLessThanOrEqual(3 * t.line + 12);
      expect(t.cardHeight, `${t.card}: the card is less than a screen tall`).toBeLessThan(844);
    }
    await page.getByTestId('card-model-behaviour').scrollIntoViewIfNeeded();
    saveShot(artifacts, 'phone-home-tables.png', await page.screenshot());
  });
  test('Arena: one column at a time, the whole width, chosen by its tab', async () => {
    await page.goto(`${baseURL}/arena`);
    const slot = (i: number) => page.locator(`[data-testid="arena"] [data-column="${i}"]`);
    const tab = (i: number) => page.getByRole('tablist', { name: 'Arena columns' }).getByRole('tab').nth(i);
    await expect.poll(() => page.getByRole('tablist', { name: 'Arena columns' }).getByRole('tab').count(), { timeout: 20_000 }).toBe(3);
    // Column i is shown, the other two are not drawn.
    const onlyColumn = async (i: number) => {
      for (const other of [0, 1, 2].filter((j) => j !== i)) await expect.poll(() => box(slot(other)), { message: `column ${other + 1} is not drawn` }).toBeNull();
      const b = await box(slot(i));
      expect(b, `column ${i + 1} is drawn`).not.toBeNull();
      expect(b!.width, `column ${i + 1} takes the width`).toBeGreaterThan(340);
      expect(b!.x + b!.width).toBeLessThanOrEqual(390.5);
      expect(await tab(i).getAttribute('aria-selected')).toBe('true');
      expect(await page.evaluate(() => document.documentElement.scrollWidth), 'nothing reaches past the screen').toBeLessThanOrEqual(390);
    };
    await onlyColumn(0);
    await slot(0).getByRole('button', { name: 'Add session' }).tap();
    const filter = slot(0).getByPlaceholder('Filter sessions…');
    const field = await box(filter);
    expect(field!.width, 'the filter field has room to be written in').toBeGreaterThan(200);
    await filter.fill(claudeSampleFiles[0]!.slice(0, 8));
    await slot(0).locator('button.row').first().tap();
    await expect.poll(() => slot(0).getByTestId('arena-column').getAttribute('data-session'), { timeout: 20_000 }).toBe(claudeSampleFiles[0]!.replace('.jsonl', ''));
    // The tab names the session it shows.
    await expect.poll(() => tab(0).textContent()).not.toMatch(/Empty|Loading/);
    expect(await tab(1).textContent()).toContain('Empty');
    saveShot(artifacts, 'phone-arena.png', await page.screenshot());
    await tab(1).tap();
    await onlyColumn(1);
    expect(await box(slot(1).getByRole('button', { name: 'Add session' }))).not.toBeNull();
    // Back to the first: the session is still there.
    await tab(0).tap();
    await onlyColumn(0);
    expect(await slot(0).getByTestId('arena-column').getAttribute('data-session')).toBe(claudeSampleFiles[0]!.replace('.jsonl', ''));
  });
});
