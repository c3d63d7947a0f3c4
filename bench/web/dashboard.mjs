#!/usr/bin/env node
// Dashboard benchmark: `tarnwick serve` over the sync benchmark's generated
// history (bench_web_history), and headless Chromium opening the analytics
// dashboard; reports the time from navigation until every card has its data
// (or its error), first with the server's caches cold, then warm.
//
//   node bench/web/dashboard.mjs --tarnwick build/tarnwick --history build/bench/bench_web_history [--runs 5]
//
// TARNWICK_SYNC_BENCH_SCALE sizes the history (default 0.1: 300 files). The
// range is "All", so every generated session counts.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { loadavg, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const webDir = resolve(here, '../../web');
const require = createRequire(join(webDir, 'package.json'));
const { chromium } = require('playwright-core');

const args = process.argv.slice(2);
const arg = (name, def) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : def;
};
const tarnwick = resolve(arg('tarnwick', 'build/tarnwick'));
const history = resolve(arg('history', 'build/bench/bench_web_history'));
const RUNS = Number(arg('runs', 5));
const chromiumPath = process.env.TARNWICK_CHROMIUM ?? '/usr/bin/chromium';

const home = mkdtempSync(join(tmpdir(), 'tarnwick-dash-bench-'));
let child;
let ctx;
try {
  const gen = JSON.parse(execFileSync(history, [join(home, 'gen')], { encoding: 'utf8' }));
  mkdirSync(join(home, '.claude'), { recursive: true });
  mkdirSync(join(home, '.codex'), { recursive: true });
  symlinkSync(gen.claude_root, join(home, '.claude/projects'));
  symlinkSync(gen.codex_root, join(home, '.codex/sessions'));

  const env = { ...process.env, HOME: home, TARNWICK_PRICING_URL: 'http://127.0.0.1:1/' };
  for (const k of ['TARNWICK_DATA_DIR', 'CLAUDE_PROJECTS_DIR', 'CODEX_SESSIONS_DIR', 'TARNWICK_AUTH_TOKEN']) delete env[k];
  const port = await new Promise((ok, fail) => {
    const srv = createServer();
    srv.once('error', fail);
    srv.listen(0, '127.0.0.1', () => {
      const p = srv.address().port;
      srv.close(() => ok(p));
    });
  });
  child = spawn(tarnwick, ['serve', '-port', String(port)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const base = await new Promise((ok, fail) => {
    let out = '';
    const onData = (c) => {
      out += c.toString();
      const m = /listening at (http:\/\/\S+)/.exec(out);
      if (m) ok(m[1].replace(/\/$/, ''));
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => fail(new Error(`tarnwick exited with ${code}: ${out}`)));
  });
  // The initial sync ends before the history is complete in the index.
  for (;;) {
    const s = await (await fetch(`${base}/api/v1/sync/status`)).json();
    if (s.last_sync) break;
    await new Promise((r) => setTimeout(r, 250));
  }
  const stats = await (await fetch(`${base}/api/v1/stats?include_one_shot=true`)).json();

  ctx = await chromium.launchPersistentContext(join(home, 'profile'), {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
    viewport: { width: 1400, height: 1000 },
  });
  const page = ctx.pages()[0] ?? (await ctx.newPage());
  const runs = [];
  for (let i = 0; i < RUNS; i++) {
    await page.goto('about:blank');
    const t0 = Date.now();
    await page.goto(`${base}/sessions`);
    // The "All" preset: the whole generated history.
    await page.getByRole('button', { name: 'All', exact: true }).click();
    await page.waitForFunction(
      () => {
        const cards = [...document.querySelectorAll('[data-testid^="card-"]')];
        const summary = document.querySelector('[data-testid="card-summary"]');
        return cards.length > 0 && summary?.getAttribute('data-state') === 'ready' && cards.every((c) => c.getAttribute('data-state') !== 'loading');
      },
      undefined,
      { timeout: 120_000, polling: 10 },
    );
    runs.push(Date.now() - t0);
  }
  const warm = runs.slice(1).sort((a, b) => a - b);
  console.log(
    JSON.stringify(
      {
        files: gen.files,
        bytes: gen.bytes,
        sessions: stats.session_count,
        messages: stats.message_count,
        allCardsMs: { first: runs[0], warmMedian: warm[Math.floor(warm.length / 2)] ?? null, runs },
        goalMs: 1500,
        loadavg: loadavg().map((x) => Number(x.toFixed(2))),
      },
      null,
      2,
    ),
  );
} finally {
  await ctx?.close();
  if (child && child.exitCode === null) {
    const exited = new Promise((r) => child.once('exit', r));
    child.kill('SIGINT');
    await exited;
  }
  rmSync(home, { recursive: true, force: true });
}
