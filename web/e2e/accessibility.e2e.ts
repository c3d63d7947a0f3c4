// Every page of the web application in both colour schemes, checked with
// axe-core in a real browser against `tarnwick serve`: no violation of
// serious or critical impact (contrast, names, nesting of interactive
// elements, ...). A screenshot of each page and scheme goes to the
// artifacts. The home holds two Claude Code sessions of the corpus.
import type { ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { claudeSampleFiles, claudeSampleProject, copyCorpusSessions, e2eEnv, freePort, launchBrowser, saveShot, startServe, stopServe } from './serve';

const { binary, chromiumPath, artifacts, corpus } = e2eEnv;
const haveBinary = !!binary && existsSync(binary);
const skipServe = !haveBinary && !process.env.CI;
if (skipServe) console.log('accessibility e2e: SKIPPED: TARNWICK_BINARY does not name the tarnwick program');

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const sessionId = claudeSampleFiles[0]!.replace('.jsonl', '');

// Each page by its address, with what shows that it has drawn.
const pages: { name: string; path: string }[] = [
  { name: 'dashboard', path: '/sessions' },
  { name: 'session', path: `/sessions/${sessionId}` },
  { name: 'reports', path: '/insights' },
  { name: 'saved', path: '/pinned' },
  { name: 'trash', path: '/trash' },
  { name: 'settings', path: '/settings' },
  { name: 'settings-agents', path: '/settings?tab=agents' },
  { name: 'context', path: '/context' },
  { name: 'governance', path: '/governance' },
  { name: 'spend', path: '/spend' },
  { name: 'permissions', path: '/permissions' },
  { name: 'runs', path: '/tasks' },
  { name: 'ostrel', path: '/agent' },
  { name: 'arena', path: '/arena' },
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
let server: ChildProcess | undefined;
let baseURL = '';
let context: BrowserContext | undefined;
let page: Page;

// The page settled: no card, list or transcript still loading.
async function settled(): Promise<void> {
  await page.waitForLoadState('networkidle', { timeout: 20_000 }).catch(() => undefined);
  await expect
    .poll(() => page.locator('[data-state="loading"], [aria-busy="true"]').count(), { timeout: 20_000 })
    .toBe(0);
  // Fades and the first animation frames end.
  await page.waitForTimeout(400);
}

async function serious(): Promise<string[]> {
  const violations = (await page.evaluate(async (source) => {
    // The engine is evaluated in the page (as the protocol does, past the page's policy).
    if (!(window as unknown as { axe?: unknown }).axe) (0, eval)(source);
    const axe = (window as unknown as { axe: { run: (ctx: Document, opts: object) => Promise<{ violations: unknown[] }> } }).axe;
    const result = await axe.run(document, { resultTypes: ['violations'] });
    return result.violations;
  }, axeSource)) as AxeViolation[];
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
    const started = await startServe(binary, home, await freePort());
    server = started.child;
    baseURL = started.url;
    ({ context, page } = await launchBrowser(chromiumPath, home, { timezoneId: 'UTC' }));
  }, 120_000);

  afterAll(async () => {
    await context?.close();
    await stopServe(server);
    if (home) rmSync(home, { recursive: true, force: true });
  });

  for (const scheme of ['light', 'dark'] as const) {
    for (const p of pages) {
      test(`${p.name} in the ${scheme} scheme has no serious or critical violation`, async () => {
        await page.emulateMedia({ colorScheme: scheme });
        await page.goto(`${baseURL}${p.path}`);
        await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains('dark')), { timeout: 10_000 }).toBe(scheme === 'dark');
        await settled();
        saveShot(artifacts, `a11y-${p.name}-${scheme}.png`, await page.screenshot());
        expect(await serious()).toEqual([]);
      });
    }
  }
});
