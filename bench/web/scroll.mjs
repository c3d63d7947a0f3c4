#!/usr/bin/env node
// Scrolling benchmark of the web application: headless Chromium scrolls a
// sidebar of 50,000 sessions and a transcript of 25,000 messages served by a
// fake API (generated in this script), and reports frame times and memory.
//
//   node bench/web/scroll.mjs [--sessions 50000] [--messages 25000] [--seconds 6]
//
// Needs web/dist (scripts/build-web), web/node_modules (playwright-core) and
// Chromium (/usr/bin/chromium, or TARNWICK_CHROMIUM). The built files and the
// fake API are served by this script on a loopback port.
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const webDir = resolve(here, '../../web');
const dist = join(webDir, 'dist');
const require = createRequire(join(webDir, 'package.json'));
const { chromium } = require('playwright-core');

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? Number(args[i + 1]) : def;
};
const SESSIONS = opt('sessions', 50_000);
const MESSAGES = opt('messages', 25_000);
const SECONDS = opt('seconds', 6);
const PROFILE = args.includes('--profile');

// The functions with the most self time in a CPU profile (with --profile).
function topFunctions(profile, n = 12) {
  const self = new Map();
  const dt = profile.timeDeltas;
  const byId = new Map(profile.nodes.map((x) => [x.id, x]));
  profile.samples.forEach((id, i) => {
    const node = byId.get(id);
    const f = node.callFrame;
    const key = `${f.functionName || '(anon)'} ${f.url.split('/').pop()}:${f.lineNumber}`;
    self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
  });
  return [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, n).map(([k, ms]) => `${ms.toFixed(0)}ms ${k}`);
}
async function profiled(cdp, fn) {
  if (!PROFILE) return [await fn(), undefined];
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.start');
  const r = await fn();
  const { profile } = await cdp.send('Profiler.stop');
  return [r, topFunctions(profile)];
}

if (!existsSync(join(dist, 'index.html'))) {
  console.error('web/dist is missing: run scripts/build-web first');
  process.exit(1);
}

// ---- Fake data ----
const agents = ['claude', 'codex', 'gemini', 'copilot', 'amp'];
const t0 = Date.parse('2026-01-01T00:00:00Z');
function session(i) {
  const started = new Date(t0 + (SESSIONS - i) * 60_000).toISOString();
  return {
    id: `bench-${i}`,
    project: `project-${i % 97}`,
    machine: 'local',
    agent: agents[i % agents.length],
    first_message: `Session ${i}: refactor the parser and add tests for edge case ${i % 13}`,
    started_at: started,
    ended_at: started,
    created_at: started,
    message_count: 20 + (i % 50),
    user_message_count: 3 + (i % 7),
    // Every tenth session is a continuation of the one before it.
    parent_session_id: i % 10 === 9 ? `bench-${i - 1}` : undefined,
    peak_context_tokens: 120_000,
    total_output_tokens: 30_000,
    tool_call_count: 40,
  };
}
const bigId = 'bench-big';
function message(o) {
  const ts = new Date(t0 + o * 5_000).toISOString();
  const base = { id: o + 1, session_id: bigId, ordinal: o, timestamp: ts, content_length: 0 };
  switch (o % 4) {
    case 0:
      return { ...base, role: 'user', content: `Please look at item ${o} and fix the failing check in \`parser.cc\`.` };
    case 1:
      return {
        ...base,
        role: 'assistant',
        model: 'claude-opus',
        has_tool_use: true,
        content: `[Thinking]\nThe check fails because of ${o}.\n[/Thinking]\nLet me read the file.\n[Read: src/parser_${o}.cc]`,
        tool_calls: [{ tool_name: 'Read', category: 'Read', input_json: JSON.stringify({ file_path: `/repo/src/parser_${o}.cc` }), result_content: 'int main() {\n  return 0;\n}\n' }],
      };
    case 2:
      return {
        ...base,
        role: 'assistant',
        model: 'claude-opus',
        has_tool_use: true,
        content: `[Bash: run the tests]\n$ ctest -R parser_${o}`,
        tool_calls: [{ tool_name: 'Bash', category: 'Bash', input_json: JSON.stringify({ command: `ctest -R parser_${o}`, description: 'run the tests' }), result_content: '100% tests passed' }],
      };
    default:
      return {
        ...base,
        role: 'assistant',
        model: 'claude-opus',
        content: `Fixed. The change:\n\n\`\`\`cpp\nint f_${o}() { return ${o}; }\n\`\`\`\n\n| case | result |\n|---|---|\n| ${o} | ok |\n\nAll **${o % 9}** checks pass now.`,
      };
  }
}

const json = (body) => ({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
const types = { '.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html', '.svg': 'image/svg+xml', '.png': 'image/png', '.woff2': 'font/woff2', '.json': 'application/json', '.ico': 'image/x-icon', '.webmanifest': 'application/manifest+json' };

function apiAnswer(url) {
  const p = url.pathname.replace(/^\/api\/v1/, '');
  const q = url.searchParams;
  if (p === '/sessions') {
    const start = Number(q.get('cursor') || 0);
    const limit = Number(q.get('limit') || 500);
    const rows = [];
    for (let i = start; i < Math.min(SESSIONS, start + limit); i++) rows.push(session(i));
    const next = start + limit < SESSIONS ? String(start + limit) : undefined;
    return json({ sessions: rows, next_cursor: next, total: SESSIONS });
  }
  if (p === `/sessions/${bigId}`) return json({ ...session(0), id: bigId, message_count: MESSAGES, cwd: '/repo' });
  if (p === `/sessions/${bigId}/messages`) {
    const limit = Math.min(1000, Number(q.get('limit') || 100));
    const desc = q.get('direction') === 'desc';
    const out = [];
    if (desc) for (let o = q.has('from') ? Number(q.get('from')) : MESSAGES - 1; o >= 0 && out.length < limit; o--) out.push(message(o));
    else for (let o = Number(q.get('from') || 0); o < MESSAGES && out.length < limit; o++) out.push(message(o));
    return json({ messages: out });
  }
  if (/^\/sessions\/[^/]+$/.test(p)) return json(session(Number(p.split('-').pop()) || 0));
  if (p.endsWith('/watch')) return { status: 204, body: '' };
  if (p === '/starred') return json({ session_ids: [] });
  if (p.endsWith('/pins')) return json({ pins: [] });
  if (p === '/settings') return json({});
  if (p === '/agents') return json({ agents: agents.map((a) => ({ name: a, session_count: SESSIONS / agents.length })) });
  if (p === '/machines') return json({ machines: ['local'] });
  if (p === '/projects') return json({ projects: [] });
  if (p === '/sync/status') return json({ last_sync: '2026-01-01T00:00:00Z', stats: null });
  if (p === '/version') return json({ version: 'bench', commit: 'unknown', build_date: '' });
  return json({});
}

async function frameStats(page, selector, seconds) {
  return page.evaluate(
    async ({ selector, seconds }) => {
      const el = document.querySelector(selector);
      if (!el) throw new Error(`no ${selector}`);
      const deltas = [];
      let last = performance.now();
      const end = last + seconds * 1000;
      let dir = 1;
      await new Promise((done) => {
        const step = (now) => {
          deltas.push(now - last);
          last = now;
          // A fast flick: 900 px per frame, bouncing between the ends.
          el.scrollTop += dir * 900;
          if (el.scrollTop + el.clientHeight >= el.scrollHeight - 1) dir = -1;
          else if (el.scrollTop <= 0) dir = 1;
          if (now < end) requestAnimationFrame(step);
          else done();
        };
        requestAnimationFrame(step);
      });
      deltas.shift();
      deltas.sort((a, b) => a - b);
      const pct = (p) => deltas[Math.min(deltas.length - 1, Math.floor((p / 100) * deltas.length))];
      return {
        frames: deltas.length,
        p50: pct(50),
        p95: pct(95),
        p99: pct(99),
        max: deltas[deltas.length - 1],
        over50: deltas.filter((d) => d > 50).length,
        scrollHeight: el.scrollHeight,
        nodes: document.getElementsByTagName('*').length,
      };
    },
    { selector, seconds },
  );
}

async function heapMB(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
  return { heapMB: +(m.JSHeapUsedSize / 1048576).toFixed(1), domNodes: m.Nodes };
}

const server = createServer((req, res) => {
  const url = new URL(req.url ?? '/', 'http://127.0.0.1');
  if (url.pathname.startsWith('/api/')) {
    const a = apiAnswer(url);
    res.writeHead(a.status, { 'Content-Type': a.contentType ?? 'text/plain' });
    res.end(a.body);
    return;
  }
  let file = join(dist, decodeURIComponent(url.pathname));
  if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) file = join(dist, 'index.html');
  res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
  res.end(readFileSync(file));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const origin = `http://127.0.0.1:${server.address().port}`;

const profile = mkdtempSync(join(tmpdir(), 'tarnwick-web-bench-'));
const ctx = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.TARNWICK_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  viewport: { width: 1400, height: 900 },
});
try {
  const page = ctx.pages()[0] ?? (await ctx.newPage());
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('Performance.enable');
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));

  // Reference: the frame cadence of an idle page on this machine right now.
  await page.goto(`${origin}/fouc.js`);
  const idle = await page.evaluate(async (seconds) => {
    const d = [];
    let last = performance.now();
    const end = last + seconds * 1000;
    await new Promise((done) => {
      const step = (now) => {
        d.push(now - last);
        last = now;
        if (now < end) requestAnimationFrame(step);
        else done();
      };
      requestAnimationFrame(step);
    });
    d.shift();
    d.sort((a, b) => a - b);
    return { frames: d.length, p50: d[Math.floor(d.length / 2)], p95: d[Math.floor(d.length * 0.95)], max: d[d.length - 1] };
  }, SECONDS);

  const t = performance.now();
  const [, listProfile] = await profiled(cdp, async () => {
    await page.goto(`${origin}/sessions`);
    await page.waitForFunction((n) => document.querySelector('[data-testid="session-count"]')?.textContent?.includes(`/ ${n} sessions`), SESSIONS, { timeout: 120_000, polling: 200 });
  });
  const listLoadMs = Math.round(performance.now() - t);
  const [sidebar, sidebarProfile] = await profiled(cdp, () => frameStats(page, '.scroller[aria-label="Sessions"]', SECONDS));
  const sidebarMem = await heapMB(cdp);

  const t2 = performance.now();
  await page.evaluate((id) => {
    history.pushState(null, '', `/sessions/${id}`);
    dispatchEvent(new PopStateEvent('popstate'));
  }, bigId);
  await page.waitForFunction(() => Number(document.querySelector('[data-testid="transcript"]')?.getAttribute('data-loaded')) >= 1000, null, { timeout: 60_000, polling: 100 });
  const transcriptFirstPageMs = Math.round(performance.now() - t2);
  const [transcript, transcriptProfile] = await profiled(cdp, () => frameStats(page, '[data-testid="transcript"]', SECONDS));
  const loaded = await page.evaluate(() => document.querySelector('[data-testid="transcript"]')?.getAttribute('data-loaded'));
  const transcriptMem = await heapMB(cdp);

  const out = { idle, sessions: SESSIONS, messages: MESSAGES, seconds: SECONDS, listLoadMs, sidebar, sidebarMem, transcriptFirstPageMs, transcriptLoadedAfterScroll: Number(loaded), transcript, transcriptMem, pageErrors: errors, listProfile, sidebarProfile, transcriptProfile };
  console.log(JSON.stringify(out, null, 2));
} finally {
  await ctx.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
}
