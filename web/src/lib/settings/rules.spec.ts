import { describe, expect, test } from 'vitest';
import {
  buildBadge,
  checkImportFile,
  diagnosticBundle,
  fileSizeText,
  gatewayErrorText,
  gatewayState,
  gatewayTexts,
  identityKeyOf,
  importErrorText,
  importProgressText,
  importResultText,
  isDevBuild,
  listenText,
  normalizeServerUrl,
  openableVerificationUrl,
  projectDirPattern,
  retryText,
  sinceText,
  sniffImportFile,
  tabFor,
  tildePath,
  homeDirOf,
  plural,
  untilText,
  visibleTabs,
  withPatterns,
  type ImportSource,
} from './rules';
import { agentSources } from './agent_sources';

describe('settings tabs', () => {
  test.each([
    // param, signed in, expected
    ['reviews', true, 'integrations'],
    ['reviews', false, 'account'],
    ['integrations', false, 'account'],
    ['sync', true, 'sync'],
    ['sync', false, 'account'],
    ['gateway', false, 'gateway'],
    ['diagnostics', false, 'diagnostics'],
    ['nonsense', true, 'account'],
    [undefined, true, 'account'],
    ['Agents', true, 'account'],
  ] as const)('tab=%s signed in %s opens %s', (param, signedIn, want) => {
    expect(tabFor(param, signedIn)).toBe(want);
  });

  test('Integrations and Sync show only when signed in', () => {
    expect(visibleTabs(false)).toEqual(['account', 'agents', 'appearance', 'gateway', 'diagnostics']);
    expect(visibleTabs(true)).toEqual(['account', 'agents', 'appearance', 'gateway', 'integrations', 'sync', 'diagnostics']);
  });
});

describe('gateway', () => {
  test.each([
    // applied, key present, signed in, label
    [true, true, true, 'Connected'],
    [true, false, false, 'Connected — gateway key missing'],
    [true, false, true, 'Connected — gateway key missing'],
    [false, true, true, 'Not connected'],
    [false, false, false, 'Not connected'],
  ] as const)('applied %s, key %s, signed in %s: %s', (applied, key, signedIn, label) => {
    expect(gatewayTexts[gatewayState(applied, key, signedIn)].label).toBe(label);
  });

  test('signed out and not applied asks to sign in; signed in asks to connect', () => {
    expect(gatewayTexts[gatewayState(false, false, false)].detail).toBe('Sign in to connect this agent to the gateway.');
    expect(gatewayTexts[gatewayState(false, true, true)].detail).toBe("Click Connect to route this agent's requests through the tarnwick gateway.");
  });

  test.each([
    [401, 'not logged in', 'Sign in to connect this agent.'],
    [409, 'no gateway key provisioned', 'Gateway key not provisioned — log out and back in.'],
    [500, 'could not apply gateway config: disk full', 'could not apply gateway config: disk full'],
    [null, '', 'Request failed'],
  ] as const)('status %s: %s', (status, message, want) => {
    expect(gatewayErrorText(status, message)).toBe(want);
  });
});

describe('relative times', () => {
  const now = Date.parse('2026-03-01T12:00:00Z');
  const local = () => 'LOCAL';
  test.each([
    ['2026-03-01T11:59:30Z', '30s ago'],
    ['2026-03-01T12:00:00Z', '0s ago'],
    ['2026-03-01T11:55:00Z', '5m ago'],
    ['2026-03-01T09:00:00+00:00', '3h ago'],
    ['2026-03-01T12:30:00+01:00', '30m ago'],
    ['2026-02-27T12:00:00Z', 'LOCAL'],
    ['', 'never'],
    [undefined, 'never'],
    ['0001-01-01T00:00:00Z', 'never'],
    ['garbage', 'never'],
  ])('since %s: %s', (when, want) => {
    expect(sinceText(when, now, local)).toBe(want);
  });

  test.each([
    ['2026-03-01T12:00:00Z', 'any moment'],
    ['2026-03-01T11:00:00Z', 'any moment'],
    ['2026-03-01T12:00:45Z', 'in 45s'],
    ['2026-03-01T12:10:00Z', 'in 10m'],
    ['2026-03-01T14:00:00Z', 'LOCAL'],
    ['0001-01-01T00:00:00Z', 'never'],
  ])('until %s: %s', (when, want) => {
    expect(untilText(when, now, local)).toBe(want);
  });
});

describe('builds', () => {
  test.each([
    ['1.4.2', false],
    ['1.4.2-dirty', true],
    ['1.4.2-DEV', true],
    ['v1.4.2-14-gabc1234', true],
    ['1.4.2-14-Gabc1234', true],
    ['1.4.2-rc1', false],
    ['0.0.0-webtest', false],
    ['', false],
  ] as const)('%s is a dev build: %s', (version, dev) => {
    expect(isDevBuild(version)).toBe(dev);
  });

  test('the update check can call any version a dev build; an available update wins the badge', () => {
    expect(isDevBuild('1.4.2', true)).toBe(true);
    expect(buildBadge('1.4.2', { update_available: false, is_dev_build: true })).toBe('Dev build');
    expect(buildBadge('1.4.2-dirty', { update_available: true })).toBe('Update available');
    expect(buildBadge('1.4.2', null)).toBe('Stable');
  });

  test('the diagnostic bundle names missing values', () => {
    expect(diagnosticBundle({ version: '1.4.2', commit: 'abc1234', signedIn: false })).toBe(
      [
        'Version: 1.4.2',
        'Commit: abc1234',
        'Built: unknown',
        'Gateway URL: not configured',
        'Email: not signed in',
        'Organization: not signed in',
        'Organization ID: not signed in',
        'User ID: not signed in',
      ].join('\n'),
    );
    const signedIn = diagnosticBundle({ signedIn: true, email: 'ada@example.com', orgId: 'org_01', gatewayUrl: 'https://gw.example/' });
    expect(signedIn).toContain('Email: ada@example.com');
    expect(signedIn).toContain('Organization: unknown');
    expect(signedIn).toContain('Organization ID: org_01');
    expect(signedIn).toContain('Gateway URL: https://gw.example/');
  });
});

describe('import dialog', () => {
  test.each([
    ['claude-ai', 'conversations.json', null],
    ['claude-ai', 'export.ZIP', null],
    ['claude-ai', 'notes.txt', 'Expected .json or .zip file'],
    ['claude-ai', 'conversations.json.gz', 'Expected .json or .zip file'],
    ['chatgpt', 'chatgpt-export.zip', null],
    ['chatgpt', 'conversations.json', 'Expected .zip file'],
    ['chatgpt', 'zip', 'Expected .zip file'],
  ] as [ImportSource, string, string | null][])('%s takes %s: %s', (source, name, want) => {
    expect(checkImportFile(source, name)).toBe(want);
  });

  test.each([
    [512, '0.5 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1024.0 KB'],
    [1024 * 1024, '1.0 MB'],
    [5.5 * 1024 * 1024, '5.5 MB'],
  ])('%d bytes read %s', (bytes, want) => {
    expect(fileSizeText(bytes)).toBe(want);
  });

  test.each([
    [{ imported: 1, updated: 0, skipped: 0, errors: 0 }, '1 conversation processed', ['1 new', '0 updated'], '1 conversation processed...'],
    [{ imported: 0, updated: 0, skipped: 0, errors: 0 }, '0 conversations processed', ['0 new', '0 updated'], '0 conversations processed...'],
    [
      { imported: 2, updated: 1, skipped: 3, errors: 1 },
      '7 conversations processed',
      ['2 new', '1 updated', '3 unchanged', '1 errors'],
      '7 conversations processed...',
    ],
    [{ imported: 0, updated: 4, skipped: 0, errors: 2 }, '6 conversations processed', ['0 new', '4 updated', '2 errors'], '6 conversations processed...'],
  ])('result %o', (r, headline, parts, progress) => {
    expect(importResultText(r)).toEqual({ headline, parts });
    expect(importProgressText(r)).toBe(progress);
  });
});

describe('import errors', () => {
  const enc = (t: string) => new TextEncoder().encode(t);
  test.each([
    ['a zip', new Uint8Array([0x50, 0x4b, 0x03, 0x04, 0, 0]), 'a zip archive'],
    ['an object after a byte order mark and blanks', new Uint8Array([0xef, 0xbb, 0xbf, 0x20, 0x0a, 0x7b]), 'a JSON object'],
    ['a list', enc('  [{"uuid":"1"}]'), 'a JSON list'],
    ['prose', enc('Dear diary,\nno JSON here'), 'text that is not JSON'],
    ['a picture', new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00]), 'binary data'],
    ['nothing', new Uint8Array(0), 'an empty file'],
  ])('%s is %s', (_name, head, want) => {
    expect(sniffImportFile(head)).toBe(want);
  });

  test.each([
    [
      'a JSON object where Claude.ai has its list',
      'claude-ai' as ImportSource,
      'a JSON object',
      'expected JSON array, got {',
      "Expected a Claude.ai data export: its conversations.json (a JSON list of conversations) or the export's .zip. export.json holds a JSON object. (expected JSON array, got {)",
    ],
    [
      'a Claude.ai zip given as ChatGPT',
      'chatgpt' as ImportSource,
      'a zip archive',
      'parsing /tmp/x/conversations.json: decoding conversation: missing mapping',
      "Expected a ChatGPT data export: the export's .zip, with conversations.json inside. export.json holds a zip archive. (parsing /tmp/x/conversations.json: decoding conversation: missing mapping)",
    ],
    ['a failure of the server stays as it is', 'claude-ai' as ImportSource, 'a JSON list', 'import failed: disk I/O error', 'import failed: disk I/O error'],
    ['an unreachable server stays as it is', 'chatgpt' as ImportSource, null, 'The Tarnwick server cannot be reached.', 'The Tarnwick server cannot be reached.'],
  ])('%s', (_name, source, found, message, want) => {
    expect(importErrorText(source, 'export.json', found, message)).toBe(want);
  });
});

describe('where sessions are looked for', () => {
  test('agents with folders in the registry order, unknown agents after them, empty ones left out', () => {
    const rows = agentSources({ gemini: ['/h/.gemini'], claude: ['/h/.claude/projects', '/mnt/claude'], amp: [], newagent: ['/x'] });
    expect(rows.map((r) => [r.agent, r.label, r.dirs.length, r.configKey, r.envVar])).toEqual([
      ['claude', 'Claude Code', 2, 'claude_project_dirs', 'CLAUDE_PROJECTS_DIR'],
      ['gemini', 'Gemini', 1, 'gemini_dirs', 'GEMINI_DIR'],
      ['newagent', 'Newagent', 1, '', ''],
    ]);
    expect(agentSources(undefined)).toEqual([]);
  });
});

describe('account and access', () => {
  test.each([
    ['https://auth.example/device?code=ABCD-EFGH', 'https://auth.example/device?code=ABCD-EFGH'],
    ['http://auth.example/device', null],
    ['javascript:alert(1)', null],
    ['file:///etc/passwd', null],
    ['not a url', null],
    ['', null],
  ])('verification address %s opens as %s', (raw, want) => {
    expect(openableVerificationUrl(raw)).toBe(want);
  });

  test('the identity key falls back from user id to e-mail to a constant, and names the organisation', () => {
    expect(identityKeyOf({ logged_in: true, user_id: 'u1', email: 'a@x', org_id: 'o1' })).toBe('u1\u0000o1');
    expect(identityKeyOf({ logged_in: true, email: 'a@x' })).toBe('a@x\u0000no-org');
    expect(identityKeyOf({ logged_in: true })).toBe('authenticated\u0000no-org');
    expect(identityKeyOf({ logged_in: false, user_id: 'u1' })).toBeNull();
    expect(identityKeyOf(null)).toBeNull();
  });

  test.each([
    ['https://box.example:8080///', 'https://box.example:8080'],
    ['  http://10.0.0.2:8080/ ', 'http://10.0.0.2:8080'],
    ['http://host/base/', 'http://host/base'],
  ])('server address %s is stored as %s', (raw, want) => {
    expect(normalizeServerUrl(raw)).toBe(want);
  });

  test('listening texts and retry texts', () => {
    expect(listenText('0.0.0.0', 8080)).toBe("Listening on all interfaces (port 8080). Connect using your machine's IP address or hostname.");
    expect(listenText('::', 9)).toContain('(port 9)');
    expect(listenText('127.0.0.1', 8080)).toBe('http://127.0.0.1:8080');
    expect(retryText(0)).toBe('No failed uploads to retry.');
    expect(retryText(1)).toBe('Retrying 1 file…');
    expect(retryText(3)).toBe('Retrying 3 files…');
  });

  test.each([
    ['/home/ada/.claude/projects', '/home/ada', '~/.claude/projects'],
    ['/home/ada', '/home/ada/', '~'],
    ['/home/adam/x', '/home/ada', '/home/adam/x'],
    ['/srv/logs', null, '/srv/logs'],
  ])('%s under home %s shows as %s', (path, home, want) => {
    expect(tildePath(path, home)).toBe(want);
  });

  test.each([
    [{ home_dir: '/home/ada', config_path: '/tmp/data/config.toml' }, '/home/ada'],
    [{ config_path: '/home/ada/.tarnwick/config.toml' }, '/home/ada'],
    [{ config_path: '/tmp/data/config.toml' }, null],
    [null, null],
  ])('home of %j is %s', (settings, want) => {
    expect(homeDirOf(settings)).toBe(want);
  });

  test.each([
    [0, '0 sessions'],
    [1, '1 session'],
    [2, '2 sessions'],
  ])('%i reads %s', (n, want) => {
    expect(plural(n, 'session')).toBe(want);
  });
});

describe('context file patterns', () => {
  test.each([
    [[], ['**/*.md'], ['**/*.md']],
    [['**/*.md'], ['**/*.md'], ['**/*.md']],
    [['a.md'], ['  llms.txt ', 'llms-full.txt', ''], ['a.md', 'llms.txt', 'llms-full.txt']],
    [['llms.txt'], ['llms.txt', 'llms-full.txt'], ['llms.txt', 'llms-full.txt']],
  ])('%o plus %o is %o', (list, added, want) => {
    expect(withPatterns(list, added)).toEqual(want);
  });

  test('a project directory adds its Markdown files', () => {
    expect(projectDirPattern('/home/ada/src/app/')).toBe('/home/ada/src/app/**/*.md');
  });
});
