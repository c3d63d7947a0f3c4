// The application's paths: which page an address names, the forwards of old
// page names, and how addresses are built back (keeping the sticky desktop
// parameter).

export const pageNames = [
  'sessions',
  'insights',
  'pinned',
  'trash',
  'settings',
  'context',
  'governance',
  'spend',
  'permissions',
  'tasks',
  'agent',
  'arena',
  'artifacts',
  'config',
] as const;
export type PageName = (typeof pageNames)[number];

export type Params = Record<string, string>;

export interface Route {
  page: PageName;
  /** The open session, percent-decoded; only on the sessions page. */
  sessionId: string | null;
  params: Params;
}

export interface ParsedLocation {
  route: Route;
  /** When set, the address to show instead (replacing the history entry). */
  forward: string | null;
}

/** The parameter whose presence means the page runs inside the desktop wrapper. */
export const desktopParam = 'desktop';

// Parameters the old usage page shares with the spend page.
const usageForwardParams = ['from', 'to', 'exclude_project', 'exclude_agent', 'exclude_model'];

/** First value of each query parameter. */
export function paramsFromSearch(search: string): Params {
  const out: Params = {};
  for (const [k, v] of new URLSearchParams(search)) {
    if (!(k in out)) out[k] = v;
  }
  return out;
}

function decodeSegment(segment: string): string {
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment; // malformed escapes: use the text as written
  }
}

/** The path below the base path, always starting with "/". */
export function stripBasePath(pathname: string, basePath: string): string {
  if (basePath && (pathname === basePath || pathname.startsWith(`${basePath}/`))) {
    return pathname.slice(basePath.length) || '/';
  }
  return pathname || '/';
}

export function parseLocation(pathname: string, search: string, basePath: string): ParsedLocation {
  const segments = stripBasePath(pathname, basePath).split('/').filter((s) => s !== '');
  const first = segments[0] ?? '';
  const params = paramsFromSearch(search);
  if (first === 'usage') {
    const kept: Params = {};
    for (const k of [...usageForwardParams, desktopParam]) {
      const v = params[k];
      if (v !== undefined) kept[k] = v;
    }
    const route: Route = { page: 'spend', sessionId: null, params: kept };
    return { route, forward: buildPath(basePath, route) };
  }
  const page: PageName = (pageNames as readonly string[]).includes(first) ? (first as PageName) : 'sessions';
  const sessionId = page === 'sessions' && segments[1] ? decodeSegment(segments[1]) : null;
  return { route: { page, sessionId, params }, forward: null };
}

/** The address of a route under the base path; parameters with empty values are left out. */
export function buildPath(basePath: string, route: Route): string {
  let path = `${basePath}/${route.page}`;
  if (route.page === 'sessions' && route.sessionId) path += `/${encodeURIComponent(route.sessionId)}`;
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(route.params)) {
    // The desktop flag counts by its presence, so even an empty value is kept.
    if (v !== '' || k === desktopParam) q.append(k, v);
  }
  const s = q.toString();
  return s ? `${path}?${s}` : path;
}

/** `params` with the sticky desktop parameter added when the page is in desktop mode. */
export function withSticky(params: Params, desktop: string | null): Params {
  if (desktop === null || desktopParam in params) return params;
  return { ...params, [desktopParam]: desktop };
}
