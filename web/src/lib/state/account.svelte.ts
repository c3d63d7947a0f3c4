// The signed-in account as the server reports it, and browser sign-in.
// Answers of superseded loads are dropped, so a slow status reply cannot
// overwrite a newer one.

import { handleError, isApiError, sessionExpiredEvent } from '../api/client';
import { getAccountInfo, getAccountStatus, logout, type AccountStatus } from '../api/endpoints';
import { eventJson, runEventStream } from '../api/sse';
import { identityKeyOf } from '../settings/rules';

/** The device authorisation the login stream hands out first. */
export interface DeviceCode {
  user_code: string;
  verification_uri?: string;
  verification_uri_complete?: string;
  expires_in?: number;
  interval?: number;
}

export interface LoginCallbacks {
  onDeviceCode: (code: DeviceCode) => void;
  onPolling?: () => void;
}

/**
 * Runs `POST /account/login` as an event stream until its "done" event;
 * resolves with the account it names. The texts of its failures are the
 * ones the sign-in dialog shows.
 */
export async function runLogin(cb: LoginCallbacks, signal: AbortSignal): Promise<AccountStatus> {
  let done: AccountStatus | null = null;
  try {
    await runEventStream('/account/login', {
      method: 'POST',
      signal,
      finalEvent: 'done',
      endedMessage: 'Login stream ended without completion',
      noBodyMessage: 'Login response has no body',
      onEvent: (ev) => {
        if (ev.event === 'device_code') cb.onDeviceCode(eventJson<DeviceCode>(ev));
        else if (ev.event === 'polling') cb.onPolling?.();
        else if (ev.event === 'done') done = { ...eventJson<Omit<AccountStatus, 'logged_in'>>(ev), logged_in: true };
        else if (ev.event === 'error') {
          let msg = '';
          try {
            msg = eventJson<{ message?: string }>(ev).message ?? '';
          } catch {
            msg = ev.data;
          }
          throw new Error(msg || 'Login failed');
        }
      },
    });
  } catch (err) {
    if (isApiError(err)) {
      throw new Error(err.message === `API ${err.status}` ? `Login request failed: ${err.status}` : err.message);
    }
    throw err;
  }
  if (!done) throw new Error('Login stream ended without completion');
  return done;
}

export class AccountState {
  #status = $state<AccountStatus | null>(null);
  #orgName = $state<string | null>(null);
  #orgLoading = $state(false);
  #signingOut = $state(false);
  #logoutError = $state<string | null>(null);
  #generation = 0;
  // Identity whose organisation name was loaded; it loads once per sign-in.
  #orgFor: string | null = null;

  readonly signedIn: boolean = $derived(this.#status?.logged_in === true);
  /** Signed in, but the server's checks of the session are going stale. */
  readonly degraded: boolean = $derived(this.signedIn && this.#status?.session_status === 'stale');
  /** Who is signed in (user, organisation); null when signed out. Other pages drop data of another identity. */
  readonly identityKey: string | null = $derived(identityKeyOf(this.#status));

  get status(): AccountStatus | null {
    return this.#status;
  }
  get email(): string {
    return this.#status?.email ?? '';
  }
  get orgName(): string | null {
    return this.#orgName;
  }
  get orgLoading(): boolean {
    return this.#orgLoading;
  }
  get signingOut(): boolean {
    return this.#signingOut;
  }
  /** "Logout failed" after a sign-out the server refused; cleared by the next sign-out or sign-in. */
  get logoutError(): string | null {
    return this.#logoutError;
  }

  async load(): Promise<void> {
    const gen = ++this.#generation;
    try {
      const status = await getAccountStatus();
      if (gen !== this.#generation) return;
      this.#setStatus(status);
    } catch (err) {
      handleError(err, 'loading account status failed');
    }
  }

  #setStatus(status: AccountStatus): void {
    this.#status = status;
    if (status.logged_in) void this.#loadOrg(status);
    else {
      this.#orgName = null;
      this.#orgFor = null;
    }
  }

  async #loadOrg(status: AccountStatus): Promise<void> {
    const identity = identityKeyOf(status);
    if (this.#orgFor === identity) return;
    this.#orgFor = identity;
    this.#orgLoading = true;
    try {
      const info = await getAccountInfo();
      if (this.#orgFor === identity) this.#orgName = info.org_name || null;
    } catch (err) {
      handleError(err, 'loading account information failed');
    } finally {
      this.#orgLoading = false;
    }
  }

  /**
   * Browser sign-in: the login stream, then the account it named (a status
   * reload fills in what the stream does not carry).
   */
  async login(cb: LoginCallbacks, signal: AbortSignal): Promise<AccountStatus> {
    const account = await runLogin(cb, signal);
    this.#generation++;
    this.#logoutError = null;
    this.#setStatus({ ...this.#status, ...account, logged_in: true });
    void this.load();
    return account;
  }

  /**
   * Clears the account at once, then tells the server. When the server
   * refuses, the page would claim a sign-out that did not happen: the status
   * is loaded again and "Logout failed" is kept for the page to show.
   */
  async signOut(): Promise<boolean> {
    this.#generation++;
    this.#status = { logged_in: false };
    this.#orgName = null;
    this.#orgFor = null;
    this.#logoutError = null;
    this.#signingOut = true;
    try {
      await logout();
      return true;
    } catch (err) {
      handleError(err, 'Logout failed');
      this.#logoutError = 'Logout failed';
      await this.load();
      return false;
    } finally {
      this.#signingOut = false;
    }
  }

  /** Reloads on the expired-sign-in event and when the page becomes visible again. */
  watch(): () => void {
    const reload = () => void this.load();
    const onVisible = () => {
      if (document.visibilityState === 'visible') reload();
    };
    window.addEventListener(sessionExpiredEvent, reload);
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      window.removeEventListener(sessionExpiredEvent, reload);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }
}
