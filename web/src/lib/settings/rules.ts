// The settings page's pure rules: which tab an address opens, the gateway's
// per-agent state, relative times, the development-build test, the import
// dialog's texts and file checks, and the diagnostic bundle.

export const settingsTabs = ['account', 'agents', 'appearance', 'gateway', 'integrations', 'sync', 'diagnostics'] as const;
export type SettingsTab = (typeof settingsTabs)[number];

export const tabLabels: Record<SettingsTab, string> = {
  account: 'Account',
  agents: 'Agents',
  appearance: 'Appearance',
  gateway: 'Gateway',
  integrations: 'Integrations',
  sync: 'Sync',
  diagnostics: 'Diagnostics',
};

/** The tabs shown: Integrations and Sync only when signed in. */
export function visibleTabs(signedIn: boolean): SettingsTab[] {
  return settingsTabs.filter((t) => signedIn || (t !== 'integrations' && t !== 'sync'));
}

/** The tab an address parameter selects; "reviews" is Integrations, anything unknown or hidden is Account. */
export function tabFor(param: string | null | undefined, signedIn: boolean): SettingsTab {
  const want = param === 'reviews' ? 'integrations' : param;
  return visibleTabs(signedIn).find((t) => t === want) ?? 'account';
}

// ---- Gateway ------------------------------------------------------------------

export type GatewayState = 'connected' | 'keyMissing' | 'notConnected' | 'signedOut';

export function gatewayState(applied: boolean, gatewayActive: boolean, signedIn: boolean): GatewayState {
  if (applied) return gatewayActive ? 'connected' : 'keyMissing';
  return signedIn ? 'notConnected' : 'signedOut';
}

export const gatewayTexts: Record<GatewayState, { label: string; detail: string }> = {
  connected: { label: 'Connected', detail: 'Requests are routed through the tarnwick gateway.' },
  keyMissing: {
    label: 'Connected — gateway key missing',
    detail: 'Settings still point at the gateway, but you are signed out — requests will fail until you sign in or disconnect.',
  },
  notConnected: { label: 'Not connected', detail: "Click Connect to route this agent's requests through the tarnwick gateway." },
  signedOut: { label: 'Not connected', detail: 'Sign in to connect this agent to the gateway.' },
};

/** The text of a failed connect or disconnect. */
export function gatewayErrorText(status: number | null, message: string | null | undefined): string {
  if (status === 401) return 'Sign in to connect this agent.';
  if (status === 409) return 'Gateway key not provisioned — log out and back in.';
  return message || 'Request failed';
}

// ---- Relative times -------------------------------------------------------------

const unset = (t: number) => !Number.isFinite(t) || t <= 0 || new Date(t).getUTCFullYear() <= 1;

function parse(when: string | null | undefined): number {
  return when ? Date.parse(when) : NaN;
}

/** "never", "<n>s ago", "<n>m ago", "<n>h ago", else the local date and time. */
export function sinceText(when: string | null | undefined, now: number, local: (t: number) => string = (t) => new Date(t).toLocaleString()): string {
  const t = parse(when);
  if (unset(t)) return 'never';
  const s = Math.max(0, Math.floor((now - t) / 1000));
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86_400) return `${Math.floor(s / 3600)}h ago`;
  return local(t);
}

/** "any moment" (now or past), "in <n>s", "in <n>m", else the local date and time; "never" when unset. */
export function untilText(when: string | null | undefined, now: number, local: (t: number) => string = (t) => new Date(t).toLocaleString()): string {
  const t = parse(when);
  if (unset(t)) return 'never';
  const s = Math.floor((t - now) / 1000);
  if (s <= 0) return 'any moment';
  if (s < 60) return `in ${s}s`;
  if (s < 3600) return `in ${Math.floor(s / 60)}m`;
  return local(t);
}

// ---- Build facts --------------------------------------------------------------------

const devVersion = /(-dirty|-dev|-\d+-g)/i;

/** A development build: the update check says so, or the version names one. */
export function isDevBuild(version: string | null | undefined, checkSaysDev = false): boolean {
  return checkSaysDev || devVersion.test(version ?? '');
}

export type BuildBadge = 'Update available' | 'Dev build' | 'Stable';

export function buildBadge(version: string | null | undefined, check: { update_available?: boolean; is_dev_build?: boolean } | null): BuildBadge {
  if (check?.update_available) return 'Update available';
  if (isDevBuild(version, check?.is_dev_build === true)) return 'Dev build';
  return 'Stable';
}

export interface BundleFacts {
  version?: string | null;
  commit?: string | null;
  buildDate?: string | null;
  gatewayUrl?: string | null;
  signedIn: boolean;
  email?: string | null;
  orgName?: string | null;
  orgId?: string | null;
  userId?: string | null;
}

/** The diagnostic bundle copied from the Diagnostics tab. */
export function diagnosticBundle(f: BundleFacts): string {
  const account = (v: string | null | undefined) => v || (f.signedIn ? 'unknown' : 'not signed in');
  return [
    `Version: ${f.version || 'unknown'}`,
    `Commit: ${f.commit || 'unknown'}`,
    `Built: ${f.buildDate || 'unknown'}`,
    `Gateway URL: ${f.gatewayUrl || 'not configured'}`,
    `Email: ${account(f.email)}`,
    `Organization: ${account(f.orgName)}`,
    `Organization ID: ${account(f.orgId)}`,
    `User ID: ${account(f.userId)}`,
  ].join('\n');
}

// ---- Import -------------------------------------------------------------------------

export type ImportSource = 'claude-ai' | 'chatgpt';

export const importSources: Record<ImportSource, { label: string; accept: string[]; hint: string; refusal: string; route: string }> = {
  'claude-ai': {
    label: 'Claude.ai',
    accept: ['.json', '.zip'],
    hint: 'Upload conversations.json or the .zip from a Claude.ai data export.',
    refusal: 'Expected .json or .zip file',
    route: '/import/claude-ai',
  },
  chatgpt: {
    label: 'ChatGPT',
    accept: ['.zip'],
    hint: 'Upload the .zip from a ChatGPT data export.',
    refusal: 'Expected .zip file',
    route: '/import/chatgpt',
  },
};

/** Null when the source takes the file, else the refusal text (picked and dropped files alike). */
export function checkImportFile(source: ImportSource, name: string): string | null {
  const lower = name.toLowerCase();
  const spec = importSources[source];
  return spec.accept.some((ext) => lower.endsWith(ext)) ? null : spec.refusal;
}

/** What each import expects, in the words of its error messages. */
export const importExpects: Record<ImportSource, string> = {
  'claude-ai': "a Claude.ai data export: its conversations.json (a JSON list of conversations) or the export's .zip",
  chatgpt: "a ChatGPT data export: the export's .zip, with conversations.json inside",
};

/**
 * What a file's first bytes show it to be, for an import error: "a zip
 * archive", "a JSON object", "a JSON list", "an empty file", "text that is
 * not JSON" or "binary data".
 */
export function sniffImportFile(head: Uint8Array): string {
  if (head.length === 0) return 'an empty file';
  if (head[0] === 0x50 && head[1] === 0x4b) return 'a zip archive';
  let i = 0;
  // A byte order mark, then white space, may precede JSON.
  if (head[0] === 0xef && head[1] === 0xbb && head[2] === 0xbf) i = 3;
  while (i < head.length && (head[i] === 0x20 || head[i] === 0x09 || head[i] === 0x0a || head[i] === 0x0d)) i++;
  if (i === head.length) return 'only white space';
  if (head[i] === 0x7b) return 'a JSON object';
  if (head[i] === 0x5b) return 'a JSON list';
  for (let j = i; j < head.length; j++) {
    const b = head[j]!;
    if (b === 0 || (b < 0x20 && b !== 0x09 && b !== 0x0a && b !== 0x0d)) return 'binary data';
  }
  return 'text that is not JSON';
}

// Errors that say the file is not the export the importer reads (its shape),
// as opposed to a server or network failure.
const shapeErrors = [
  'expected JSON array',
  'reading opening token',
  'invalid character',
  'unexpected end of JSON',
  'EOF',
  'decoding conversation',
  'no conversations.json found',
  'no conversation files found',
  'failed to extract zip',
  'requires a .zip file',
];

/**
 * The message of a failed import. When the server's error says the file has
 * the wrong shape, it says which export the dialog expects and what the
 * file holds (from `found`, what sniffImportFile saw), with the server's
 * words after it; other errors stay as they are.
 */
export function importErrorText(source: ImportSource, fileName: string, found: string | null, message: string): string {
  if (!shapeErrors.some((e) => message.includes(e))) return message || 'Import failed';
  const what = found ? `${fileName} holds ${found}.` : `${fileName} is not one.`;
  return `Expected ${importExpects[source]}. ${what} (${message})`;
}

/** "<n.n> KB" under 1 MiB, else "<n.n> MB". */
export function fileSizeText(bytes: number): string {
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export interface ImportResult {
  imported: number;
  updated: number;
  skipped: number;
  errors: number;
}

export function importTotal(r: ImportResult): number {
  return (r.imported || 0) + (r.updated || 0) + (r.skipped || 0) + (r.errors || 0);
}

/** "<n> conversations processed..." while the import runs. */
export function importProgressText(r: ImportResult): string {
  return `${plural(importTotal(r), 'conversation')} processed...`;
}

/** The result's headline and its parts: new and updated always, unchanged and errors when above 0. */
export function importResultText(r: ImportResult): { headline: string; parts: string[] } {
  const parts = [`${r.imported || 0} new`, `${r.updated || 0} updated`];
  if (r.skipped > 0) parts.push(`${r.skipped} unchanged`);
  if (r.errors > 0) parts.push(`${r.errors} errors`);
  return { headline: `${plural(importTotal(r), 'conversation')} processed`, parts };
}

// ---- Account --------------------------------------------------------------------------

/** The verification address the identity provider sent, when it may be opened: https only. */
export function openableVerificationUrl(raw: string | null | undefined): string | null {
  if (!raw) return null;
  try {
    const u = new URL(raw);
    return u.protocol === 'https:' && u.hostname ? u.href : null;
  } catch {
    return null;
  }
}

/** Key of the signed-in identity: user id (else e-mail, else "authenticated"), NUL, organisation id (else "no-org"). */
export function identityKeyOf(s: { logged_in: boolean; user_id?: string; email?: string; org_id?: string } | null): string | null {
  if (!s?.logged_in) return null;
  return `${s.user_id || s.email || 'authenticated'}\u0000${s.org_id || 'no-org'}`;
}

// ---- Agents tab -----------------------------------------------------------------------

/** A directory with the home directory's prefix shown as "~". */
export function tildePath(path: string, home: string | null | undefined): string {
  if (!home) return path;
  const h = home.replace(/\/+$/, '');
  if (path === h) return '~';
  return path.startsWith(`${h}/`) ? `~${path.slice(h.length)}` : path;
}

/**
 * The home directory that folders are written below as "~": the one the
 * server names, else the parent of a data directory in its default place,
 * else none.
 */
export function homeDirOf(settings: { home_dir?: string; config_path?: string } | null | undefined): string | null {
  if (settings?.home_dir) return settings.home_dir;
  const cfg = settings?.config_path;
  return cfg?.endsWith('/.tarnwick/config.toml') ? cfg.slice(0, -'/.tarnwick/config.toml'.length) : null;
}

/** "1 session", "2 sessions", "0 sessions". */
export function plural(n: number, one: string, many = `${one}s`): string {
  return `${n} ${n === 1 ? one : many}`;
}

export type AgentStatus = 'active' | 'idle' | 'detected';
export const agentStatusFilters = ['all', 'active', 'idle', 'detected'] as const;
export type AgentStatusFilter = (typeof agentStatusFilters)[number];

const activeWindowMs = 7 * 24 * 3600 * 1000;

/** Active: a session seen in the last 7 days; Idle: older sessions; Detected: directories but no sessions. */
export function agentStatus(sessionCount: number, lastSeen: string | null | undefined, now: number): AgentStatus {
  if (sessionCount <= 0) return 'detected';
  const t = parse(lastSeen);
  return Number.isFinite(t) && now - t <= activeWindowMs ? 'active' : 'idle';
}

/** Paths typed one per line, trimmed, blank lines dropped. */
export function pathLines(text: string): string[] {
  return text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

/** A remote server's address as stored: trimmed, trailing slashes removed. */
export function normalizeServerUrl(raw: string): string {
  return raw.trim().replace(/\/+$/, '');
}

/** The text beside this instance's address on the Sync tab. */
export function listenText(host: string | undefined, port: number | undefined): string {
  if (host === '0.0.0.0' || host === '::') {
    return `Listening on all interfaces (port ${port ?? ''}). Connect using your machine's IP address or hostname.`;
  }
  return `http://${host || '127.0.0.1'}:${port ?? ''}`;
}

/** "Retrying <n> files…" or the nothing-to-retry text. */
export function retryText(n: number): string {
  if (n <= 0) return 'No failed uploads to retry.';
  return `Retrying ${n} ${n === 1 ? 'file' : 'files'}…`;
}

// ---- Context file patterns ------------------------------------------------------------

export const contextPatternPresets: { label: string; patterns: string[] }[] = [
  { label: 'All Project Markdown', patterns: ['**/*.md'] },
  { label: 'Claude Plans', patterns: ['~/.claude/plans/**/*.md'] },
  { label: 'Claude Skills', patterns: ['~/.claude/skills/**/*.md'] },
  { label: 'LLM Files', patterns: ['llms.txt', 'llms-full.txt'] },
];

/** The list with `added` appended (trimmed); patterns already present and blank ones change nothing. */
export function withPatterns(list: readonly string[], added: readonly string[]): string[] {
  const out = [...list];
  for (const raw of added) {
    const p = raw.trim();
    if (p && !out.includes(p)) out.push(p);
  }
  return out;
}

/** The pattern that adds a project directory's Markdown files. */
export function projectDirPattern(dir: string): string {
  return `${dir.replace(/\/+$/, '')}/**/*.md`;
}
