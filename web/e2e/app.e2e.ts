// The application in a real browser: headless Chromium with a fresh profile
// against a real server with the embedded front end. Run through e2e/run.
import { type ChildProcess, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';
import { type BrowserContext, chromium, type Page } from 'playwright-core';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { chromiumFlags, e2eEnv } from './serve';

const { serverPath, chromiumPath, artifacts, corpus } = e2eEnv;
// Real Claude Code records, synced into the index before the server listens.
const agentDirs = [`claude=${corpus}/claude-code`, `claude=${corpus}/claude-code/claude-code-log/real_projects`];

let workDir = '';
let server: ChildProcess | undefined;
let baseURL = '';
let context: BrowserContext | undefined;
let page: Page;
const cspViolations: string[] = [];
const pageErrors: string[] = [];

// Starts the server and resolves with the address from its ready line.
function startServer(dataDir: string): Promise<string> {
  return new Promise((resolveURL, reject) => {
    const args = ['-data-dir', dataDir, ...agentDirs.flatMap((d) => ['-agent-dir', d])];
    const child = spawn(serverPath, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    server = child;
    let out = '';
    const timer = setTimeout(() => reject(new Error(`server printed no address: ${out}`)), 60_000);
    child.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code}: ${out}`));
    });
    child.stdout?.on('data', (chunk: Buffer) => {
      out += chunk.toString();
      const m = /listening at (http:\/\/\S+)/.exec(out);
      if (m?.[1]) {
        clearTimeout(timer);
        resolveURL(m[1]);
      }
    });
  });
}

beforeAll(async () => {
  if (!serverPath) throw new Error('TARNWICK_WEBTEST_SERVER is not set (run e2e/run)');
  workDir = mkdtempSync(join(tmpdir(), 'tarnwick-e2e-'));
  mkdirSync(join(workDir, 'data'));
  baseURL = await startServer(join(workDir, 'data'));
  context = await chromium.launchPersistentContext(join(workDir, 'profile'), {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumFlags,
    viewport: { width: 1280, height: 800 },
    colorScheme: 'light',
  });
  page = context.pages()[0] ?? (await context.newPage());
  page.on('console', (msg) => {
    if (/Content Security Policy/i.test(msg.text())) cspViolations.push(msg.text());
  });
  page.on('pageerror', (err) => pageErrors.push(err.message));
  // The server syncs the corpus before it listens: slow under the sanitizers.
}, 120_000);

afterAll(async () => {
  await context?.close();
  if (server && server.exitCode === null) {
    const exited = new Promise((r) => server?.once('exit', r));
    server.kill('SIGTERM');
    await exited;
  }
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

test('the application loads under its content security policy', async () => {
  const response = await page.goto(baseURL);
  expect(response?.status()).toBe(200);
  expect(response?.headers()['content-security-policy']).toContain("script-src 'self'");
  await expect(page.title()).resolves.toBe('Tarnwick');
  await page.getByRole('link', { name: 'Tarnwick home' }).waitFor();
  await page.getByText(/Last sync/).waitFor();

  // A path of the application itself is answered with the same page.
  const deep = await page.request.get(new URL('/sessions/not-a-session', baseURL).toString());
  expect(deep.status()).toBe(200);
  expect(await deep.text()).toContain('<div id="app"></div>');

  expect(cspViolations).toEqual([]);
  expect(pageErrors).toEqual([]);
});

test('switching the colour mode changes the theme and is remembered', async () => {
  const modeButton = page.locator('footer button[aria-label$=" mode"], footer button[aria-label="System theme"]');
  const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const isDark = () => page.evaluate(() => document.documentElement.classList.contains('dark'));

  // System (light in this browser) -> light -> dark.
  for (let i = 0; i < 3 && (await modeButton.getAttribute('aria-label')) !== 'Light mode'; i++) await modeButton.click();
  await expect.poll(() => modeButton.getAttribute('aria-label')).toBe('Light mode');
  expect(await isDark()).toBe(false);
  const light = await background();

  await modeButton.click();
  await expect.poll(() => modeButton.getAttribute('aria-label')).toBe('Dark mode');
  await expect.poll(isDark).toBe(true);
  await expect.poll(background).not.toBe(light);
  const stored = await page.evaluate(() => localStorage.getItem('tarnwick-theme'));
  expect(JSON.parse(stored ?? '{}')).toMatchObject({ colorMode: 'dark' });

  // The early theme script applies the stored choice before the bundle runs.
  await page.reload();
  await page.getByRole('link', { name: 'Tarnwick home' }).waitFor();
  expect(await isDark()).toBe(true);
});

test('the command palette finds a synced session by a word of its messages and shows in a non-blank screenshot', async () => {
  await page.keyboard.press('Control+k');
  const palette = page.getByRole('dialog', { name: 'Command palette' });
  await palette.waitFor();
  const input = palette.getByRole('combobox', { name: 'Search commands and sessions' });
  await expect.poll(() => input.evaluate((el) => el === document.activeElement)).toBe(true);
  await input.fill('settings');
  await expect.poll(() => palette.getByRole('option').count()).toBeGreaterThan(0);

  // A word from a synced session's first message finds that session.
  const api = (path: string) => page.request.get(new URL(path, baseURL).toString()).then((r) => r.json());
  const list = (await api('/api/v1/sessions?include_one_shot=true&limit=1')) as {
    sessions: { first_message?: string }[];
  };
  const word = (list.sessions[0]?.first_message ?? '').match(/\b[A-Za-z]{7,}\b/)?.[0];
  expect(word, 'a synced session with a long word in its first message').toBeTruthy();
  const hits = (await api(`/api/v1/search?q=${encodeURIComponent(word ?? '')}&limit=30`)) as {
    results: { session_id: string; name?: string; project?: string }[];
  };
  const first = hits.results[0];
  expect(first, `full-text search for ${word}`).toBeTruthy();
  const title = (first?.name || first?.project || first?.session_id || '').replace(/\s+/g, ' ').trim().slice(0, 24);
  await input.fill(word ?? '');
  const found = palette.getByRole('option').filter({ hasText: title });
  await expect.poll(() => found.count(), { timeout: 10_000 }).toBeGreaterThan(0);

  const png = await page.screenshot();
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, 'palette.png'), png);
  const image = decodePng(png);
  expect(image.width).toBe(1280);
  expect(image.height).toBe(800);
  const { colours, lumaStdDev } = pixelSpread(image);
  expect(colours).toBeGreaterThan(20);
  expect(lumaStdDev).toBeGreaterThan(8);

  // A lone operator is searched as the word typed, and the palette says so.
  await input.fill('AND');
  const notice = palette.getByText('AND was searched as a word: AND, OR and NOT join two terms');
  await expect.poll(() => notice.count(), { timeout: 10_000 }).toBe(1);

  await page.keyboard.press('Escape');
  await expect.poll(() => palette.count()).toBe(0);
  expect(cspViolations).toEqual([]);
  expect(pageErrors).toEqual([]);
});

interface Image {
  width: number;
  height: number;
  channels: number;
  pixels: Buffer;
}

// Decodes an 8-bit, non-interlaced RGB or RGBA PNG, the form Chromium's
// screenshots take.
function decodePng(buf: Buffer): Image {
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  if (!buf.subarray(0, 8).equals(signature)) throw new Error('not a PNG');
  let width = 0;
  let height = 0;
  let channels = 0;
  const data: Buffer[] = [];
  for (let pos = 8; pos + 8 <= buf.length; ) {
    const length = buf.readUInt32BE(pos);
    const type = buf.toString('latin1', pos + 4, pos + 8);
    const body = buf.subarray(pos + 8, pos + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colourType, , , interlace] = [body[8], body[9], body[10], body[11], body[12]];
      if (depth !== 8 || interlace !== 0 || (colourType !== 2 && colourType !== 6)) {
        throw new Error(`unexpected PNG format: depth ${depth}, colour type ${colourType}, interlace ${interlace}`);
      }
      channels = colourType === 6 ? 4 : 3;
    } else if (type === 'IDAT') {
      data.push(body);
    } else if (type === 'IEND') {
      break;
    }
    pos += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = pixels.subarray(y * stride, (y + 1) * stride);
    const prev = y > 0 ? pixels.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? (out[x - channels] ?? 0) : 0;
      const b = prev[x] ?? 0;
      const c = x >= channels ? (prev[x - channels] ?? 0) : 0;
      const v = line[x] ?? 0;
      let predicted: number;
      switch (filter) {
        case 0:
          predicted = 0;
          break;
        case 1:
          predicted = a;
          break;
        case 2:
          predicted = b;
          break;
        case 3:
          predicted = (a + b) >> 1;
          break;
        case 4: {
          const p = a + b - c;
          const pa = Math.abs(p - a);
          const pb = Math.abs(p - b);
          const pc = Math.abs(p - c);
          predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default:
          throw new Error(`bad PNG filter ${filter}`);
      }
      out[x] = (v + predicted) & 0xff;
    }
  }
  return { width, height, channels, pixels };
}

// How varied the picture is: distinct colours and the spread of brightness.
function pixelSpread(image: Image): { colours: number; lumaStdDev: number } {
  const seen = new Set<number>();
  let sum = 0;
  let sumSq = 0;
  const count = image.width * image.height;
  for (let i = 0; i < count; i++) {
    const o = i * image.channels;
    const r = image.pixels[o] ?? 0;
    const g = image.pixels[o + 1] ?? 0;
    const b = image.pixels[o + 2] ?? 0;
    seen.add((r << 16) | (g << 8) | b);
    const luma = 0.299 * r + 0.587 * g + 0.114 * b;
    sum += luma;
    sumSq += luma * luma;
  }
  const mean = sum / count;
  return { colours: seen.size, lumaStdDev: Math.sqrt(Math.max(0, sumSq / count - mean * mean)) };
}
