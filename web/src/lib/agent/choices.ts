// The agent page's remembered choices in local storage, each a JSON object
// keyed by the account's identity key: the last used repository, the last
// used project, and each chat's project scope. Another account never sees
// them, and forgetting an account removes its entries from all three.

import { readJson, writeJson } from '../prefs/storage';

export const choiceKeys = {
  repos: 'tarnwick.agent.lastUsedRepos',
  projects: 'tarnwick.agent.lastUsedProjects',
  scopes: 'tarnwick.agent.sessionProjectScopes',
} as const;

const signedOut = 'signed-out';

function readMap(key: string): Record<string, unknown> {
  const v = readJson(key);
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

export class AgentChoices {
  #identity: string;

  constructor(identity: string | null) {
    this.#identity = identity ?? signedOut;
  }

  #get(key: string): unknown {
    return readMap(key)[this.#identity];
  }

  #set(key: string, value: unknown): void {
    const all = readMap(key);
    if (value === null || value === undefined) delete all[this.#identity];
    else all[this.#identity] = value;
    writeJson(key, all);
  }

  get lastRepo(): string | null {
    const v = this.#get(choiceKeys.repos);
    return typeof v === 'string' && v ? v : null;
  }
  set lastRepo(repo: string | null) {
    this.#set(choiceKeys.repos, repo || null);
  }

  get lastProject(): string {
    const v = this.#get(choiceKeys.projects);
    return typeof v === 'string' ? v : '';
  }
  set lastProject(project: string) {
    this.#set(choiceKeys.projects, project || null);
  }

  #scopes(): Record<string, string> {
    const v = this.#get(choiceKeys.scopes);
    const out: Record<string, string> = {};
    if (v && typeof v === 'object' && !Array.isArray(v)) for (const [k, s] of Object.entries(v)) if (typeof s === 'string') out[k] = s;
    return out;
  }

  /** The chat's remembered project scope; undefined when none is remembered. */
  scope(chatId: string): string | undefined {
    return this.#scopes()[chatId];
  }

  setScope(chatId: string, project: string): void {
    const scopes = this.#scopes();
    scopes[chatId] = project;
    this.#set(choiceKeys.scopes, scopes);
  }

  /** Removes every remembered choice of this account. */
  forget(): void {
    for (const key of Object.values(choiceKeys)) this.#set(key, null);
  }
}
