// The arena in a real browser, against `tarnwick serve` over a small home:
// two Claude Code sessions of the project claude-code-log (13 and 19 July
// 2025), a third one to swap in, and one Codex session (2 January 2026).
// Titles and figures are checked against what those files hold.
// Run through e2e/run; skipped when the program is not given (failed in CI).
import type { ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { BrowserContext, Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { claudeSampleProject as claudeProject, copyCorpusSessions, e2eEnv, freePort, launchBrowser, saveShot, startServe, stopServe } from './serve';

const { binary, chromiumPath, artifacts, corpus } = e2eEnv;
const codexDay = 'sessions/2026/01/02';
const codexFile = 'rollout-2026-01-02T18-39-45-019b7f94-51b4-7593-922e-ba12b5b73b52.jsonl';

// What the records say. 326189cf: the first user entry after the caveat, twenty
// answers of claude-sonnet-4-20250514 with 14 tool uses between 21:17:00 and
// 21:19:24 (2 minutes 24 seconds). 71c9afe9: five answers of
// claude-opus-4-20250514 with two tool uses, from 17 July 22:21:50 to
// 20 July 00:00:12 (49 hours 38 minutes). The Codex rollout: one prompt,
// three function calls, 13.5 seconds.
interface Want {
  id: string;
  filter: string;
  title: string;
  model: string;
  tools: string;
  duration?: string;
}
const sonnet: Want = { id: '326189cf-5676-4237-8cde-1ce80aae4a9f', filter: '326189cf', // The first message is a shell-mode line, <bash-input>uv run ty check</bash-input>: the title keeps the command.
  title: 'uv run ty check', model: 'claude-sonnet-4-20250514', tools: '14', duration: '2m' };
const opus: Want = {
  id: '71c9afe9-d9cc-4583-86b3-e62ba682b83a',
  filter: '71c9afe9',
  title: 'Please have a look at this patch diff, I changed my mind a bit about it and would like to combine the logic',
  model: 'claude-opus-4-20250514',
  tools: '2',
  duration: '49h 38m',
};
const codex: Want = { id: '019b7f94-51b4-7593-922e-ba12b5b73b52', filter: '019b7f94', title: 'what is current repository about? summarize purpuse and explain goals', model: 'gpt-5-1-codex-2025-11-13', tools: '3', duration: '13s' };
const swapIn = 'cbc0f75b-b36d-4efd-a7da-ac800ea30eb6';
const claudeFiles = [sonnet.id, opus.id, swapIn].map((id) => `${id}.jsonl`);

const have = !!binary && existsSync(binary);
// Without the program the tests are skipped, except in CI, where they run and fail.
const skip = !have && !process.env.CI;
if (skip) console.log('arena e2e: SKIPPED: TARNWICK_BINARY does not name the tarnwick program');

let home = '';
let server: ChildProcess | undefined;
let baseURL = '';
let context: BrowserContext | undefined;
let page: Page;
const pageErrors: string[] = [];

const slot = (i: number) => page.locator(`[data-column="${i}"]`);
const picker = () => page.locator('[data-testid="arena-picker"]');
const figure = (col: Locator, label: string) => col.locator(`[data-figure="${label}"] dd`);

async function pick(column: number, w: Want | string): Promise<void> {
  const filter = typeof w === 'string' ? w.slice(0, 8) : w.filter;
  const id = typeof w === 'string' ? w : w.id;
  await picker().getByPlaceholder('Filter sessions…').fill(filter);
  const row = picker().locator('button.row');
  await expect.poll(() => row.count(), { timeout: 20_000 }).toBe(1);
  expect(await row.getAttribute('data-session')).toContain(id);
  await row.click();
  await expect.poll(() => slot(column).locator('[data-testid="arena-column"] .figures').count(), { timeout: 20_000 }).toBe(1);
}

async function expectColumn(column: number, w: Want): Promise<void> {
  const col = slot(column);
  expect(await col.locator('[data-testid="arena-column"]').getAttribute('data-session')).toContain(w.id);
  expect((await col.getByTitle('Click to swap session').textContent())?.trim()).toContain(w.title);
  expect(await figure(col, 'Model').textContent()).toBe(w.model);
  expect(await figure(col, 'Tool calls').textContent()).toBe(w.tools);
  if (w.duration) expect(await figure(col, 'Duration').textContent()).toBe(w.duration);
  expect(await figure(col, 'Tokens').textContent()).toMatch(/^\d+(\.\d)?[kM]? ctx \/ \d+(\.\d)?[kM]? out$/);
}

describe.skipIf(skip)('arena against tarnwick serve', () => {
  beforeAll(async () => {
    home = mkdtempSync(join(tmpdir(), 'tarnwick-arena-e2e-'));
    copyCorpusSessions(corpus, home, { project: claudeProject, files: claudeFiles }, { day: codexDay, file: codexFile });
    const started = await startServe(binary, home, await freePort());
    server = started.child;
    baseURL = started.url;
    ({ context, page } = await launchBrowser(chromiumPath, home, { viewport: { width: 1500, height: 950 }, timezoneId: 'UTC' }));
    page.on('pageerror', (err) => pageErrors.push(err.message));
  }, 120_000);

  afterAll(async () => {
    await context?.close();
    await stopServe(server);
    if (home) rmSync(home, { recursive: true, force: true });
  });

  test('three corpus sessions side by side, picked through the picker; swap and remove', async () => {
    await page.goto(`${baseURL}/arena`);
    await expect.poll(() => page.getByRole('button', { name: 'Add session' }).count(), { timeout: 20_000 }).toBe(3);
    expect(await page.getByText('This view is not available yet.').count()).toBe(0);

    await slot(0).getByRole('button', { name: 'Add session' }).click();
    await pick(0, sonnet);
    await slot(1).getByRole('button', { name: 'Add session' }).click();
    // The session in the first column is not offered again.
    await picker().getByPlaceholder('Filter sessions…').fill(sonnet.filter);
    await expect.poll(() => picker().getByText('No matching sessions.').count()).toBe(1);
    await pick(1, opus);
    await slot(2).getByRole('button', { name: 'Add session' }).click();
    await pick(2, codex);

    await expectColumn(0, sonnet);
    await expectColumn(1, opus);
    await expectColumn(2, codex);

    // A row opens on click and shows the whole message.
    // A message itself is shown as it was written.
    const written = '<bash-input>uv run ty check</bash-input>';
    const first = slot(0).locator('.messages > li').filter({ hasText: written }).first();
    await first.locator('button.line').click();
    expect((await first.locator('.body').textContent())?.trim()).toBe(written);
    await page.waitForTimeout(300); // let fonts settle
    saveShot(artifacts, 'arena.png', await page.screenshot({ fullPage: false }));

    // Swapping the first column for another session keeps the other two.
    await slot(0).getByTitle('Click to swap session').click();
    await picker().getByPlaceholder('Filter sessions…').fill(opus.filter);
    await expect.poll(() => picker().getByText('No matching sessions.').count()).toBe(1);
    await pick(0, swapIn);
    expect(await slot(0).locator('[data-testid="arena-column"]').getAttribute('data-session')).toContain(swapIn);
    await expectColumn(1, opus);
    await expectColumn(2, codex);

    // Removing empties a column and offers its session again.
    await slot(1).getByTitle('Remove from arena').click();
    await expect.poll(() => slot(1).getByRole('button', { name: 'Add session' }).count()).toBe(1);
    await slot(1).getByRole('button', { name: 'Add session' }).click();
    await pick(1, opus);
    await expectColumn(1, opus);
    expect(pageErrors).toEqual([]);
  });
});
