// The page's route, kept in step with the browser history. Navigation adds a
// history entry; parameter changes replace the current one; back and forward
// re-read the address (and may drop desktop mode when the address visited has
// no desktop parameter).

import { basePath } from '../api/client';
import { buildPath, desktopParam, parseLocation, withSticky, type PageName, type Params, type Route } from './routes';

export class Router {
  #route = $state<Route>({ page: 'sessions', sessionId: null, params: {} });
  #desktop = $state<string | null>(null);
  #base = '';

  get route(): Route {
    return this.#route;
  }
  get page(): PageName {
    return this.#route.page;
  }
  get params(): Params {
    return this.#route.params;
  }
  /** Desktop mode: the address carried the desktop parameter. */
  get desktop(): boolean {
    return this.#desktop !== null;
  }

  /** Reads the current address and follows back and forward from now on. */
  start(): () => void {
    this.#base = basePath();
    this.#read();
    const onPop = () => this.#read();
    window.addEventListener('popstate', onPop);
    return () => window.removeEventListener('popstate', onPop);
  }

  #read(): void {
    const parsed = parseLocation(window.location.pathname, window.location.search, this.#base);
    this.#desktop = parsed.route.params[desktopParam] ?? null;
    this.#route = parsed.route;
    if (parsed.forward) history.replaceState(null, '', parsed.forward);
  }

  /** The address of a page, with the sticky parameter. */
  href(page: PageName, opts: { sessionId?: string | null; params?: Params } = {}): string {
    return buildPath(this.#base, {
      page,
      sessionId: opts.sessionId ?? null,
      params: withSticky(opts.params ?? {}, this.#desktop),
    });
  }

  navigate(page: PageName, opts: { sessionId?: string | null; params?: Params } = {}): void {
    const route: Route = { page, sessionId: opts.sessionId ?? null, params: withSticky(opts.params ?? {}, this.#desktop) };
    history.pushState(null, '', buildPath(this.#base, route));
    this.#route = route;
  }

  /** Changes parameters of the current page without a new history entry; null removes one. */
  setParams(changes: Record<string, string | null>): void {
    const params: Params = { ...this.#route.params };
    for (const [k, v] of Object.entries(changes)) {
      if (v === null || v === '') delete params[k];
      else params[k] = v;
    }
    const route: Route = { ...this.#route, params: withSticky(params, this.#desktop) };
    history.replaceState(null, '', buildPath(this.#base, route));
    this.#route = route;
  }
}
