// The agent chat in a real browser against `tarnwick serve` over a small home
// (two Claude Code sessions of the project claude-code-log) whose hosted
// agent service is the tests' loopback stand-in, run with
// -agent-scripts: it answers the chat routes and streams one scripted answer
// per prompt. Three servers: one with the run runtime (turns are runs of the
// server), one without (the page streams and forwards local tool requests),
// and one without an agent service address.
// Run through e2e/run; skipped when the programs are not given (failed in CI).
import type { ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { claudeSampleFiles as claudeFiles, claudeSampleProject as claudeProject, copyCorpusSessions, e2eEnv, freePort, launchBrowser, saveShot, startListening, startServe, stopServe } from './serve';

const { binary, fakeBinary, chromiumPath, artifacts, corpus } = e2eEnv;
const have = !!binary && existsSync(binary) && !!fakeBinary && existsSync(fakeBinary);
const skip = !have && !process.env.CI;
if (skip) console.log('agent e2e: SKIPPED: TARNWICK_BINARY or TARNWICK_FAKE_CORVANE does not name a program');

// ---- The stand-in's scripts ----------------------------------------------------------

const frame = (event: string, data: unknown) => ({ event, data });
const dashboard = {
  version: 1,
  catalog: 'dashboard',
  spec: {
    root: 'root',
    elements: {
      root: { type: 'Layout', children: ['title', 'figures', 'missing'] },
      title: { type: 'Text', props: { text: 'Recent work at a glance', variant: 'title' } },
      figures: {
        type: 'FigureGrid',
        props: {
          items: [
            { label: 'Sessions', value: '2', sparkline: [1, 3, 2, 4] },
            { label: 'Projects', value: '1' },
          ],
        },
      },
    },
  },
};
const finish = (chat: string, message: string, extra: Record<string, unknown> = {}) =>
  frame('finish', { session_id: chat, message_id: message, aborted: false, ...extra });

const runScripts = [
  // A starter prompt: a streamed answer with a dashboard.
  {
    steps: [
      frame('turn.start', { message_id: 'turn-1' }),
      frame('text.delta', { text: 'You worked on two sessions ' }),
      frame('text.delta', { text: 'of claude-code-log.' }),
      finish('chat-1', 'msg-1', { suggested_actions: ['Show the longest session'], generated_ui: dashboard, generated_ui_status: 'accepted' }),
    ],
  },
  // Stopped by the user: the answer starts and then holds.
  { steps: [frame('turn.start', { message_id: 'turn-2' }), frame('text.delta', { text: 'Looking through everything' }), { hold: true }] },
  // Reloaded in the middle: the rest comes once the test releases it.
  {
    steps: [
      frame('turn.start', { message_id: 'turn-3' }),
      frame('text.delta', { text: 'Halfway there, ' }),
      { pause: true },
      frame('text.delta', { text: 'and finished.' }),
      finish('chat-1', 'msg-3'),
    ],
  },
];
const legacyScripts = [
  // A local tool request; the answer goes on once its result is accepted.
  {
    steps: [
      frame('turn.start', { message_id: 'turn-l' }),
      frame('local_tool.request', { target: 'local', call_id: 'call-1', tool_name: 'list_sessions', args: { limit: 5, _project_scope: 'not-mine' } }),
      { pause: true },
      frame('text.delta', { text: 'Both sessions are in claude-code-log.' }),
      finish('chat-1', 'msg-l'),
    ],
  },
];

// ---- Homes and programs -----------------------------------------------------------------

const jwt = (claims: unknown) =>
  `${Buffer.from('{"alg":"none"}').toString('base64url')}.${Buffer.from(JSON.stringify(claims)).toString('base64url')}.sig`;

function makeHome(name: string, opts: { runtime: boolean; signedIn: boolean }): string {
  const home = mkdtempSync(join(tmpdir(), `tarnwick-agent-e2e-${name}-`));
  copyCorpusSessions(corpus, home, { project: claudeProject, files: claudeFiles });
  mkdirSync(join(home, '.tarnwick'), { recursive: true });
  let toml = opts.runtime ? 'run_runtime_v1 = true\n' : '';
  if (opts.signedIn) {
    const token = jwt({ client_id: 'client_fake', exp: 4102444800, sub: 'user_01' });
    toml += `[auth]\naccess_token = "${token}"\nrefresh_token = "rt-0"\nexpires_at = "2100-01-01T00:00:00Z"\nuser_email = "ada@example.com"\nuser_id = "user_01"\norg_id = "org_01"\n`;
  }
  writeFileSync(join(home, '.tarnwick/config.toml'), toml);
  return home;
}

interface Setup {
  home: string;
  fake?: ChildProcess;
  fakeUrl: string;
  server?: ChildProcess;
  url: string;
  context?: BrowserContext;
  page: Page;
  errors: string[];
}

async function setUp(name: string, opts: { runtime: boolean; signedIn: boolean; scripts?: unknown[]; agentUrl: boolean }): Promise<Setup> {
  const home = makeHome(name, opts);
  const s = { home, fakeUrl: '', url: '', errors: [] as string[] } as Partial<Setup> & { home: string; errors: string[] };
  const scriptFile = join(home, 'scripts.json');
  writeFileSync(scriptFile, JSON.stringify(opts.scripts ?? []));
  const started = await startListening(fakeBinary, ['-pending-polls', '0', ...(opts.scripts ? ['-agent-scripts', scriptFile] : [])]);
  s.fake = started.child;
  s.fakeUrl = started.url;
  const env: Record<string, string> = {
    TARNWICK_CORVANE_URL: started.url,
    TARNWICK_WORKOS_URL: started.url,
    TARNWICK_HOME: join(home, 'tw-home'),
    CLAUDE_PROJECTS_DIR: join(home, '.claude/projects'),
  };
  // Empty counts as unset: the build's own default (none in tests) applies.
  env['TARNWICK_AGENT_SERVICE_URL'] = opts.agentUrl ? started.url : '';
  const srv = await startServe(binary, home, await freePort(), env);
  s.server = srv.child;
  s.url = srv.url;
  const b = await launchBrowser(chromiumPath, home, { viewport: { width: 1280, height: 900 }, timezoneId: 'UTC' });
  s.context = b.context;
  s.page = b.page;
  b.page.on('pageerror', (err) => s.errors.push(err.message));
  return s as Setup;
}

async function tearDown(s: Setup | undefined): Promise<void> {
  if (!s) return;
  await s.context?.close();
  await stopServe(s.server);
  await stopServe(s.fake);
  rmSync(s.home, { recursive: true, force: true });
}

interface FakeLog {
  requests: { method: string; target: string; body: string }[];
  prompts: number;
  hold_ended: boolean;
}

async function fakeLog(s: Setup): Promise<FakeLog> {
  return (await (await fetch(`${s.fakeUrl}/_fake/agent`)).json()) as FakeLog;
}

async function api<T>(s: Setup, path: string): Promise<T> {
  return (await (await s.page.request.get(`${s.url}/api/v1${path}`)).json()) as T;
}

const assistant = (p: Page) => p.locator('[data-testid="agent-message"][data-role="assistant"]');

async function sendMessage(p: Page, text: string): Promise<void> {
  const box = p.getByRole('textbox', { name: 'Message' });
  await box.fill(text);
  await p.getByRole('button', { name: 'Send', exact: true }).click();
}

// ---- Run mode ------------------------------------------------------------------------------

describe.skipIf(skip)('the agent chat with the run runtime', () => {
  let s: Setup | undefined;
  let page: Page;

  beforeAll(async () => {
    s = await setUp('runs', { runtime: true, signedIn: true, scripts: runScripts, agentUrl: true });
    page = s.page;
  }, 120_000);
  afterAll(() => tearDown(s));

  test('a starter prompt streams an answer with its dashboard, and the archive completes', async () => {
    await page.goto(`${s!.url}/agent`);
    await page.getByRole('heading', { name: 'What would you like to explore?' }).waitFor({ timeout: 20_000 });
    // The header has the agent button once the service answered.
    await page.locator('header').getByRole('button', { name: 'Ostrel' }).waitFor({ timeout: 20_000 });
    const starters = await page.locator('.starters button').allTextContents();
    expect(starters).toEqual([
      'Recap my recent work',
      'Spot patterns in my work',
      'Review my harness config',
      'Audit my agent trust posture',
      'Check for data exfiltration',
      'What can you help with?',
    ]);
    await page.getByRole('button', { name: 'Recap my recent work' }).click();
    const answer = assistant(page).last();
    await expect.poll(() => answer.textContent(), { timeout: 30_000 }).toContain('You worked on two sessions of claude-code-log.');
    await expect.poll(() => answer.getAttribute('data-streaming'), { timeout: 20_000 }).toBe('false');
    const view = answer.getByTestId('generated-view');
    await view.waitFor({ timeout: 10_000 });
    expect(await view.textContent()).toContain('Recent work at a glance');
    expect(await view.textContent()).toContain('Sessions');
    await expect.poll(() => new URL(page.url()).searchParams.get('session')).toBe('chat-1');
    // The chat appears in the list under the title the prompt gave it.
    await expect.poll(() => page.locator('[data-testid="chat-list"] li[data-chat="chat-1"]').count(), { timeout: 10_000 }).toBe(1);

    // One run was created, for this chat, with the starter's prompt.
    const runs = (await api<{ runs: { id: string; status: string; params: { session_id: string; user_message: string } }[] }>(s!, '/runs?kind=chat')).runs;
    expect(runs).toHaveLength(1);
    expect(runs[0]!.status).toBe('completed');
    expect(runs[0]!.params.session_id).toBe('chat-1');
    expect(runs[0]!.params.user_message).toMatch(/^Recap what I worked on/);
    const prompts = (await fakeLog(s!)).requests.filter((r) => r.target === '/agent/prompt/stream');
    expect(prompts).toHaveLength(1);
    expect(JSON.parse(prompts[0]!.body).user_message).toBe(runs[0]!.params.user_message);
    // The archive reaches completed, and the message shows no delivery state.
    await expect
      .poll(async () => (await api<{ status: string }>(s!, `/runs/${runs[0]!.id}/archive`)).status, { timeout: 30_000 })
      .toBe('completed');
    await expect.poll(() => answer.getByTestId('archive').count(), { timeout: 10_000 }).toBe(0);
    await page.waitForTimeout(300);
    saveShot(artifacts, 'agent.png', await page.screenshot());
  });

  test('Stop aborts the run and reaches the stand-in', async () => {
    await sendMessage(page, 'Keep going through everything');
    const answer = assistant(page).last();
    await expect.poll(() => answer.textContent(), { timeout: 30_000 }).toContain('Looking through everything');
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await expect.poll(() => answer.textContent(), { timeout: 20_000 }).toContain('Stopped by you');
    await expect.poll(async () => (await fakeLog(s!)).hold_ended, { timeout: 20_000 }).toBe(true);
    // The run's record ends as the runtime finishes cancelling it, which may
    // come a moment after the stand-in saw its stream closed.
    const stopped = async () =>
      (await api<{ runs: { status: string; params: { user_message: string } }[] }>(s!, '/runs?kind=chat')).runs.find(
        (r) => r.params.user_message === 'Keep going through everything',
      )?.status;
    await expect.poll(stopped, { timeout: 10_000 }).toBe('aborted');
    await expect.poll(() => page.getByRole('button', { name: 'Send', exact: true }).isVisible()).toBe(true);
  });

  test('a reload in the middle of a run shows "Reconnecting…" and then completes', async () => {
    await sendMessage(page, 'Finish this later');
    await expect.poll(() => assistant(page).last().textContent(), { timeout: 30_000 }).toContain('Halfway there,');
    await page.reload();
    const resumed = page.locator('[data-testid="agent-message"][data-role="assistant"]', { hasText: 'Halfway there,' });
    await expect.poll(() => resumed.textContent(), { timeout: 30_000 }).toContain('Reconnecting…');
    expect((await page.locator('[data-testid="agent-message"][data-role="user"]').allTextContents()).map((t) => t.trim())).toContain('Finish this later');
    await fetch(`${s!.fakeUrl}/_fake/release`, { method: 'POST' });
    await expect.poll(() => resumed.textContent(), { timeout: 30_000 }).toContain('Halfway there, and finished.');
    await expect.poll(() => resumed.textContent(), { timeout: 10_000 }).not.toContain('Reconnecting…');
    // Resumed, not run again: three prompts in all.
    expect((await fakeLog(s!)).prompts).toBe(3);
    expect(s!.errors).toEqual([]);
  });
});

// ---- Legacy mode ---------------------------------------------------------------------------

describe.skipIf(skip)('the agent chat without the run runtime', () => {
  let s: Setup | undefined;
  let page: Page;

  beforeAll(async () => {
    s = await setUp('legacy', { runtime: false, signedIn: true, scripts: legacyScripts, agentUrl: true });
    page = s.page;
  }, 120_000);
  afterAll(() => tearDown(s));

  test('a local tool request runs on the local server and its result reaches the stand-in', async () => {
    await page.goto(`${s!.url}/agent`);
    await page.getByRole('textbox', { name: 'Message' }).waitFor({ timeout: 20_000 });
    await sendMessage(page, 'Which projects do my sessions belong to?');
    const answer = assistant(page).last();
    await expect.poll(() => answer.textContent(), { timeout: 30_000 }).toContain('Both sessions are in claude-code-log.');
    const log = await fakeLog(s!);
    const result = log.requests.find((r) => r.target === '/agent/sessions/chat-1/local-tool/call-1/result');
    expect(result).toBeDefined();
    const body = JSON.parse(result!.body) as { content: string; error: string | null };
    expect(body.error).toBeNull();
    // The tool listed the corpus's sessions: the scope the service sent was removed.
    expect(body.content).toContain('326189cf-5676-4237-8cde-1ce80aae4a9f');
    expect(body.content).toContain('71c9afe9-d9cc-4583-86b3-e62ba682b83a');
    // The prompt went through the proxy as a stream, with no runs.
    const prompt = log.requests.find((r) => r.target === '/agent/prompt/stream');
    expect(JSON.parse(prompt!.body)).toMatchObject({ session_id: 'chat-1', user_message: 'Which projects do my sessions belong to?', is_analysis: false });
    // The finished turn reaches the local transcript archive.
    const transcript = join(s!.home, 'tw-home/agent/sessions/chat-1.jsonl');
    await expect.poll(() => (existsSync(transcript) ? readFileSync(transcript, 'utf8') : ''), { timeout: 20_000 }).toContain('Both sessions are in claude-code-log.');
    expect(readFileSync(transcript, 'utf8')).toContain('Which projects do my sessions belong to?');
    expect(s!.errors).toEqual([]);
  });

  test('signed out, the composer asks to sign in and the old account\u2019s chats are gone', async () => {
    await page.locator('header').getByRole('button', { name: 'Account' }).click();
    await page.getByRole('menuitem', { name: 'Sign out' }).click();
    const signIn = page.getByTestId('agent-signin');
    await expect.poll(() => signIn.textContent(), { timeout: 20_000 }).toContain('Sign in to use Ostrel');
    expect(await signIn.textContent()).toContain('Ostrel runs in the cloud — sign in to Tarnwick to start a chat.');
    await expect.poll(() => page.locator('[data-testid="chat-list"] li[data-chat="chat-1"]').count(), { timeout: 10_000 }).toBe(0);
    expect(await page.getByRole('textbox', { name: 'Message' }).count()).toBe(0);
  });
});

// ---- No agent service ----------------------------------------------------------------------

describe.skipIf(skip)('the agent chat without an agent service address', () => {
  let s: Setup | undefined;

  beforeAll(async () => {
    s = await setUp('unconfigured', { runtime: false, signedIn: true, agentUrl: false });
  }, 120_000);
  afterAll(() => tearDown(s));

  test('the page says so and the header has no agent button', async () => {
    const page = s!.page;
    await page.goto(`${s!.url}/agent`);
    await expect
      .poll(() => page.getByTestId('agent-unconfigured').textContent(), { timeout: 20_000 })
      .toContain("Ostrel isn't configured for this build");
    // In a browser it says how to give this server the address; in the desktop app, that the build has none.
    const browser = (await page.getByTestId('agent-unconfigured').textContent()) ?? '';
    expect(browser).toContain('agent_service_url');
    expect(browser).toContain('TARNWICK_AGENT_SERVICE_URL');
    expect(browser).not.toContain('desktop app');
    expect(await page.locator('header').getByRole('button', { name: 'Ostrel' }).count()).toBe(0);
    await page.goto(`${s!.url}/agent?desktop=1`);
    await expect
      .poll(() => page.getByTestId('agent-unconfigured').textContent(), { timeout: 20_000 })
      .toContain("The desktop app wasn't bundled with an upstream Ostrel service URL.");
  });
});
