// What the browser tests against `tarnwick serve` share: a free port, the
// program started on a temporary home (the price list address unreachable,
// so the built-in prices apply), Chromium's flags and screenshots that must
// not be blank.
import { type ChildProcess, spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join, resolve } from 'node:path';
import { type Browser, type BrowserContext, type BrowserContextOptions, chromium, type Page } from 'playwright-core';
import { expect } from 'vitest';

// The settings the test programs pass in (web/e2e/run), with the defaults
// for a run by hand from web/.
export const e2eEnv = {
  binary: process.env.TARNWICK_BINARY ?? '',
  fakeBinary: process.env.TARNWICK_FAKE_CORVANE ?? '',
  serverPath: process.env.TARNWICK_WEBTEST_SERVER ?? '',
  chromiumPath: process.env.TARNWICK_CHROMIUM ?? '/usr/bin/chromium',
  artifacts: resolve(process.env.TARNWICK_E2E_ARTIFACTS ?? 'e2e/artifacts'),
  corpus: resolve(process.env.TARNWICK_CORPUS_DIR ?? '../../shared/corpus'),
};

// The corpus's Claude Code sample project and its two sessions that most
// browser tests copy into their home.
export const claudeSampleProject = '-Users-dain-workspace-claude-code-log-sample';
export const claudeSampleFiles = ['326189cf-5676-4237-8cde-1ce80aae4a9f.jsonl', '71c9afe9-d9cc-4583-86b3-e62ba682b83a.jsonl'];

export const chromiumFlags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function freePort(): Promise<number> {
  return new Promise((resolvePort, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const addr = srv.address();
      const port = typeof addr === 'object' && addr ? addr.port : 0;
      srv.close(() => resolvePort(port));
    });
  });
}

/**
 * Starts `tarnwick serve` with HOME at `home` (and `extraEnv` on top);
 * resolves with the child and its address once it listens.
 */
export function startServe(
  binary: string,
  home: string,
  port: number,
  extraEnv: Record<string, string> = {},
): Promise<{ child: ChildProcess; url: string }> {
  return new Promise((resolveURL, reject) => {
    const env: NodeJS.ProcessEnv = { ...process.env, HOME: home, TARNWICK_PRICING_URL: 'http://127.0.0.1:1/' };
    for (const k of ['TARNWICK_DATA_DIR', 'CLAUDE_PROJECTS_DIR', 'CODEX_SESSIONS_DIR', 'TARNWICK_AUTH_TOKEN', 'TARNWICK_APP_SURFACE']) delete env[k];
    for (const k of ['TARNWICK_CORVANE_URL', 'TARNWICK_WORKOS_URL', 'TARNWICK_WORKOS_CLIENT_ID']) delete env[k];
    Object.assign(env, extraEnv);
    const child = spawn(binary, ['serve', '-port', String(port)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    const timer = setTimeout(() => reject(new Error(`tarnwick printed no ready line: ${out}`)), 60_000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`tarnwick exited with ${code}: ${out}`));
    });
    const onData = (chunk: Buffer) => {
      out += chunk.toString();
      const m = /listening at (http:\/\/\S+)/.exec(out);
      if (m?.[1]) {
        clearTimeout(timer);
        resolveURL({ child, url: m[1].replace(/\/$/, '') });
      }
    };
    child.stdout?.on('data', onData);
    child.stderr?.on('data', (c: Buffer) => (out += c.toString()));
  });
}

/** Starts a helper program that prints "listening at <url>"; resolves with the child and that address. */
export function startListening(binary: string, args: string[] = []): Promise<{ child: ChildProcess; url: string }> {
  return new Promise((resolveURL, reject) => {
    const child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${binary} printed no ready line: ${out}`)), 30_000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${binary} exited with ${code}: ${out}`));
    });
    child.stdout?.on('data', (chunk: Buffer) => {
      out += chunk.toString();
      const m = /listening at (http:\/\/\S+)/.exec(out);
      if (m?.[1]) {
        clearTimeout(timer);
        resolveURL({ child, url: m[1].replace(/\/$/, '') });
      }
    });
    child.stderr?.on('data', (c: Buffer) => (out += c.toString()));
  });
}

/** Stops the program with SIGINT and waits for it to exit. */
export async function stopServe(child: ChildProcess | undefined): Promise<void> {
  if (!child || child.exitCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGINT');
  await exited;
}

export function saveShot(artifacts: string, name: string, png: Buffer): void {
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, name), png);
  // A blank page compresses to almost nothing.
  expect(png.length).toBeGreaterThan(20_000);
}

/** Headless Chromium with a profile below `home`: its context and first page. */
export async function launchBrowser(
  chromiumPath: string,
  home: string,
  options: BrowserContextOptions = {},
): Promise<{ context: BrowserContext; page: Page }> {
  const context = await chromium.launchPersistentContext(join(home, 'profile'), {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumFlags,
    viewport: { width: 1400, height: 900 },
    colorScheme: 'light',
    ...options,
  });
  return { context, page: context.pages()[0] ?? (await context.newPage()) };
}

/** Headless Chromium with the same flags, for a test that opens several contexts in one browser. */
export function launchChromium(chromiumPath: string): Promise<Browser> {
  return chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags });
}

/** A new context of `browser` with launchBrowser's defaults under `options`, and its page. */
export async function newBrowserContext(browser: Browser, options: BrowserContextOptions = {}): Promise<{ context: BrowserContext; page: Page }> {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, colorScheme: 'light', ...options });
  return { context, page: await context.newPage() };
}

// Copies sessions of the shared corpus into `home` where the agents'
// discovery finds them: Claude Code files of one sample project (below
// claude-code-log/real_projects) and, optionally, one Codex rollout (below
// codemie, `day` being e.g. "sessions/2026/01/02"). Returns the Claude Code
// project's directory in `home`.
export function copyCorpusSessions(
  corpus: string,
  home: string,
  claude: { project: string; files: string[] },
  codex?: { day: string; file: string },
): string {
  const claudeDir = join(home, '.claude/projects', claude.project);
  mkdirSync(claudeDir, { recursive: true });
  for (const f of claude.files) copyFileSync(join(corpus, 'claude-code/claude-code-log/real_projects', claude.project, f), join(claudeDir, f));
  if (codex) {
    const codexDir = join(home, '.codex', codex.day);
    mkdirSync(codexDir, { recursive: true });
    copyFileSync(join(corpus, 'codex/codemie', codex.day, codex.file), join(codexDir, codex.file));
  }
  return claudeDir;
}
