import { describe, expect, test } from 'vitest';
import { buildPath, parseLocation, withSticky, type Params } from './routes';

describe('parseLocation', () => {
  test.each([
    { path: '/', search: '', base: '', page: 'sessions', id: null, forward: null },
    { path: '/sessions/abc', search: '', base: '', page: 'sessions', id: 'abc', forward: null },
    { path: '/sessions/codex%3Aa%2Fb', search: '', base: '', page: 'sessions', id: 'codex:a/b', forward: null },
    { path: '/sessions/%E0%A4', search: '', base: '', page: 'sessions', id: '%E0%A4', forward: null },
    { path: '/team/sessions/abc', search: '', base: '/team', page: 'sessions', id: 'abc', forward: null },
    { path: '/team', search: '', base: '/team', page: 'sessions', id: null, forward: null },
    { path: '/team/settings', search: '?tab=agents', base: '/team', page: 'settings', id: null, forward: null },
    { path: '/nowhere', search: '', base: '', page: 'sessions', id: null, forward: null },
    { path: '/trash/abc', search: '', base: '', page: 'trash', id: null, forward: null },
    { path: '/artifacts', search: '', base: '', page: 'artifacts', id: null, forward: null },
    {
      path: '/usage',
      search: '?from=2026-01-01&exclude_agent=codex&granularity=week',
      base: '',
      page: 'spend',
      id: null,
      forward: '/spend?from=2026-01-01&exclude_agent=codex',
    },
    { path: '/team/usage', search: '?to=2026-02-01&desktop=1', base: '/team', page: 'spend', id: null, forward: '/team/spend?to=2026-02-01&desktop=1' },
  ])('$path$search under "$base"', ({ path, search, base, page, id, forward }) => {
    const got = parseLocation(path, search, base);
    expect(got.route.page).toBe(page);
    expect(got.route.sessionId).toBe(id);
    expect(got.forward).toBe(forward);
  });

  test('the first value of a repeated parameter counts', () => {
    expect(parseLocation('/spend', '?from=a&from=b', '').route.params).toEqual({ from: 'a' });
  });
});

describe('building addresses', () => {
  test.each<{ desktop: string | null; params: Params; want: string }>([
    { desktop: '1', params: {}, want: '/settings?desktop=1' },
    { desktop: '', params: { tab: 'agents' }, want: '/settings?tab=agents&desktop=' },
    { desktop: null, params: { tab: 'agents' }, want: '/settings?tab=agents' },
    { desktop: '1', params: { desktop: 'yes' }, want: '/settings?desktop=yes' },
  ])('desktop $desktop with $params', ({ desktop, params, want }) => {
    expect(buildPath('', { page: 'settings', sessionId: null, params: withSticky(params, desktop) })).toBe(want);
  });

  test('session ids are escaped and empty parameters dropped', () => {
    expect(buildPath('/team', { page: 'sessions', sessionId: 'a/b c', params: { msg: '4', project: '' } })).toBe(
      '/team/sessions/a%2Fb%20c?msg=4',
    );
  });

  test('a built session address parses back to the same session', () => {
    const path = buildPath('', { page: 'sessions', sessionId: 'claude:x?y#z', params: {} });
    expect(parseLocation(path, '', '').route.sessionId).toBe('claude:x?y#z');
  });
});
