// Everything one page instance holds, and its start-up. Components reach it
// through getApp(); there is exactly one per page.

import { getContext, setContext } from 'svelte';
import { clearConnection, handleError, isApiError, serverUrl, storeAuthToken } from '../api/client';
import { connection } from '../api/connection.svelte';
import { getSettings, getVersion, listProjects, type ProjectInfo, type Session, type Settings } from '../api/endpoints';
import { PreferenceStore } from '../prefs/preferences.svelte';
import { Router } from '../router/router.svelte';
import type { PageName } from '../router/routes';
import { AccountState } from './account.svelte';
import { AnalyticsFilterState } from './analytics.svelte';
import { BrowserState } from './browser.svelte';
import { defaultFilter, filterToParams, sameFilter, type SessionFilter } from '../sessions/filter';
import { SyncState } from './sync.svelte';
import { UiState } from './ui.svelte';
import { AgentStore } from '../agent/store.svelte';
import { hasRunRuntime, isAgentError, listAgentSessions } from '../api/agent';

export type AuthState = 'loading' | 'ok' | 'required' | 'error';

/** The start-up probe's answer about the agent service. */
export type AgentProbe = 'pending' | 'available' | 'unconfigured';

/** Pages whose project filter the header's selector sets; every other page sets the session browser's. */
const projectFilterPages: readonly PageName[] = ['context', 'permissions', 'tasks', 'governance'];

export class AppState {
  readonly router = new Router();
  readonly prefs = new PreferenceStore();
  readonly sync = new SyncState();
  readonly account = new AccountState();
  readonly ui = new UiState();
  readonly browser = new BrowserState();
  /** The analytics dashboard's and Governance's filter, kept while the page is open. */
  readonly analytics = new AnalyticsFilterState();

  #auth = $state<AuthState>('loading');
  #settings = $state<Settings | null>(null);
  #projects = $state.raw<ProjectInfo[]>([]);
  // Sessions the session browser has loaded; the palette matches among them.
  #sessions = $state.raw<Session[]>([]);
  // What the start-up probe found; nothing else asks the agent service
  // until it has answered, and nothing at all when it has none.
  #agentProbe = $state<AgentProbe>('pending');
  /** The agent page's chats and conversations, kept while the page is open. */
  readonly agent = new AgentStore();

  get auth(): AuthState {
    return this.#auth;
  }
  get settings(): Settings | null {
    return this.#settings;
  }
  get projects(): ProjectInfo[] {
    return this.#projects;
  }
  get sessions(): Session[] {
    return this.#sessions;
  }
  get agentAvailable(): boolean {
    return this.#agentProbe === 'available';
  }
  /** The agent service has no address in this build: the agent entries are hidden. */
  get agentUnconfigured(): boolean {
    return this.#agentProbe === 'unconfigured';
  }
  get agentProbe(): AgentProbe {
    return this.#agentProbe;
  }
  get desktop(): boolean {
    return this.router.desktop;
  }
  /**
   * The index holds no session at all (not one the filter hides): the home
   * page then says where sessions are looked for instead of showing zeros.
   */
  get emptyHome(): boolean {
    const stats = this.sync.indexStats;
    return (
      stats !== null &&
      stats.session_count === 0 &&
      !this.browser.loading &&
      this.browser.sessions.length === 0 &&
      sameFilter(this.browser.filter, defaultFilter)
    );
  }
  /** The project filter of the current page. */
  get project(): string {
    if (this.router.page === 'sessions') return this.browser.filter.project;
    return this.router.params['project'] ?? '';
  }

  /** The session list's filter as address parameters (defaults left out). */
  filterParams(): Record<string, string> {
    const out: Record<string, string> = {};
    for (const [k, v] of Object.entries(filterToParams(this.browser.filter))) if (v !== null) out[k] = v;
    return out;
  }

  /** Changes the session list's filter: deselects the session, mirrors the filter into the address, reloads. */
  setSessionFilter(change: Partial<SessionFilter>): void {
    const before = this.browser.filter;
    this.browser.setFilter(change);
    const after = this.browser.filter;
    // The single-turn and automated switches also shape the statistics and
    // the project list from now on.
    if (before.includeOneShot !== after.includeOneShot || before.includeAutomated !== after.includeAutomated) {
      this.sync.setStatsFilter(this.#catalogueFilter());
    }
    this.router.navigate('sessions', { params: this.filterParams() });
  }

  #catalogueFilter(): { include_one_shot: boolean; exclude_automated: boolean } {
    const f = this.browser.filter;
    return { include_one_shot: f.includeOneShot, exclude_automated: !f.includeAutomated };
  }

  /** Opens a session (optionally scrolled to a message). */
  openSession(id: string, msg?: string): void {
    this.router.navigate('sessions', { sessionId: id, params: msg ? { msg } : {} });
  }

  /** Back to the list, with the filter in the address again. */
  closeSession(): void {
    this.router.navigate('sessions', { params: this.filterParams() });
  }

  setSessions(sessions: Session[]): void {
    this.#sessions = sessions;
  }

  /** Sets the project filter of the current page (or of the session browser). */
  setProject(project: string): void {
    if (this.router.page === 'sessions') {
      this.setSessionFilter({ project });
    } else if (projectFilterPages.includes(this.router.page)) {
      this.router.setParams({ project: project || null });
    } else {
      this.browser.setFilter({ project });
      this.router.navigate('sessions', { params: this.filterParams() });
    }
  }

  /** Runs the page's start-up; returns the function that stops its background work. */
  start(): () => void {
    this.#stops.push(this.router.start());
    this.#stops.push(this.prefs.load(this.router.desktop));
    this.#stops.push(this.ui.watchViewport());
    this.#stops.push(this.account.watch());
    connection.setProbe(() => getVersion());
    this.#stops.push(connection.onReconnected(() => this.#reconnected()));
    void this.#loadSettings().then(() => this.#startBackground());
    return () => {
      this.#stopped = true;
      for (const stop of this.#stops.reverse()) stop();
      this.#stops = [];
    };
  }

  #stops: (() => void)[] = [];
  #stopped = false;
  #backgroundStarted = false;

  // The loads and polls that need an authorised server; started once.
  #startBackground(): void {
    if (this.#stopped || this.#backgroundStarted || this.#auth === 'required') return;
    this.#backgroundStarted = true;
    void this.account.load();
    void this.#probeAgent();
    void this.sync.loadStats();
    void this.sync.loadVersion();
    if (!this.router.desktop) void this.sync.loadUpdateCheck();
    this.browser.onList = (sessions) => this.setSessions(sessions);
    // The project list follows the agent and machine lists.
    this.browser.onCatalogues = () => void this.#loadProjects();
    this.#stops.push(this.browser.start(this.router.params));
    this.#stops.push(this.sync.startPolling());
    this.#stops.push(
      this.sync.onSyncCompleted(() => {
        void this.browser.load();
        void this.browser.loadCatalogues();
      }),
    );
  }

  // The server answers again after an outage: what the status poll and the
  // session browser show is loaded anew (the open transcript follows on its
  // own). A start that never reached the server starts now.
  #reconnected(): void {
    if (this.#stopped) return;
    if (this.#auth === 'error' || this.#auth === 'loading') {
      void this.#loadSettings().then(() => this.#startBackground());
      return;
    }
    if (!this.#backgroundStarted) return;
    void this.sync.pollStatus();
    void this.sync.loadStats();
    if (!this.sync.version) void this.sync.loadVersion();
    if (this.#agentProbe === 'pending') void this.#probeAgent();
    void this.browser.load();
    void this.browser.loadCatalogues();
    void this.browser.refreshActive();
  }

  /** Loads the settings again (after a change made elsewhere); a failure keeps the previous ones. */
  async reloadSettings(): Promise<void> {
    try {
      this.#settings = await getSettings();
    } catch (err) {
      handleError(err, 'Failed to load settings');
    }
  }

  /** Takes the settings a save answered with. */
  setSettings(settings: Settings): void {
    this.#settings = settings;
  }

  /** After an import: the session list and its project, agent and machine lists. */
  reloadSessions(): void {
    void this.browser.load();
    void this.browser.loadCatalogues();
    void this.sync.loadStats();
  }

  async #loadSettings(): Promise<void> {
    try {
      const settings = await getSettings();
      this.#settings = settings;
      // A local page learns the server's token from the settings answer.
      if (settings.auth_token && !serverUrl()) storeAuthToken(settings.auth_token);
      this.#auth = 'ok';
    } catch (err) {
      if (isApiError(err) && (err.status === 401 || err.status === 403)) {
        this.#auth = 'required';
      } else {
        handleError(err, 'Failed to load settings');
        this.#auth = 'error';
      }
    }
  }

  // The agent counts as available unless listing its chats says the service
  // has no address here; the run runtime decides how turns run. A probe
  // that could not reach the server stays pending and runs again once it
  // answers.
  // The settings answer of a server that knows says beforehand when there
  // is no service to ask; the chats are then not listed at all.
  async #probeAgent(): Promise<void> {
    const knownOff = this.#settings?.['agent_service_configured'] === false;
    const [runtime, listed] = await Promise.all([
      hasRunRuntime(),
      knownOff
        ? null
        : listAgentSessions({ limit: 100 }).then(
            () => null,
            (err: unknown) => err,
          ),
    ]);
    if (this.#stopped) return;
    this.agent.runMode = runtime;
    if (knownOff) {
      this.#agentProbe = 'unconfigured';
    } else if (isAgentError(listed) && listed.code === 'agent_service_url_unavailable') {
      this.#agentProbe = 'unconfigured';
    } else if (listed !== null && !isAgentError(listed)) {
      this.#agentProbe = 'pending';
    } else {
      this.#agentProbe = 'available';
    }
  }

  async #loadProjects(): Promise<void> {
    try {
      this.#projects = await listProjects({ filter: this.#catalogueFilter() });
    } catch (err) {
      handleError(err, 'loading projects failed');
    }
  }

  /** Stores the token entered on the authentication card and reloads the page. */
  authenticate(token: string): void {
    storeAuthToken(token.trim());
    window.location.reload();
  }

  /** Forgets the stored token and server address, then loads the settings again. */
  async disconnect(): Promise<void> {
    clearConnection();
    this.#auth = 'loading';
    await this.#loadSettings();
    this.#startBackground();
  }
}

const key = Symbol('tarnwick-app');

export function provideApp(app: AppState): void {
  setContext(key, app);
}

export function getApp(): AppState {
  const app = getContext<AppState | undefined>(key);
  if (!app) throw new Error('getApp() called outside the application');
  return app;
}
