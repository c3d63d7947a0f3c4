// The signed-in account as the server reports it. Answers of superseded
// loads are dropped, so a slow status reply cannot overwrite a newer one.

import { handleError, sessionExpiredEvent } from '../api/client';
import { getAccountInfo, getAccountStatus, logout, type AccountStatus } from '../api/endpoints';

export class AccountState {
  #status = $state<AccountStatus | null>(null);
  #orgName = $state<string | null>(null);
  #orgLoading = $state(false);
  #generation = 0;
  // Identity whose organisation name was loaded; it loads once per sign-in.
  #orgFor: string | null = null;

  readonly signedIn: boolean = $derived(this.#status?.logged_in === true);
  /** Signed in, but the server's checks of the session are going stale. */
  readonly degraded: boolean = $derived(this.signedIn && this.#status?.session_status === 'stale');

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

  async load(): Promise<void> {
    const gen = ++this.#generation;
    try {
      const status = await getAccountStatus();
      if (gen !== this.#generation) return;
      this.#status = status;
      if (status.logged_in) void this.#loadOrg(status);
      else {
        this.#orgName = null;
        this.#orgFor = null;
      }
    } catch (err) {
      handleError(err, 'loading account status failed');
    }
  }

  async #loadOrg(status: AccountStatus): Promise<void> {
    const identity = `${status.user_id || status.email || 'authenticated'}\u0000${status.org_id || 'no-org'}`;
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

  /** Clears the account at once, then tells the server. */
  async signOut(): Promise<void> {
    this.#generation++;
    this.#status = { logged_in: false };
    this.#orgName = null;
    this.#orgFor = null;
    try {
      await logout();
    } catch (err) {
      handleError(err, 'Logout failed');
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
