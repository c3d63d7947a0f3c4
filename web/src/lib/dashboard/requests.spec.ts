import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { getAnalytics, getUsageSummary, getUsageTopSessions } from '../api/analytics';
import { AnalyticsFilterState } from '../state/analytics.svelte';
import { Card } from './card.svelte';
import { AnalyticsCards, startRefresh } from './cards.svelte';
import { OneShotTotals } from './oneshot.svelte';
import { FlightGroup, requestKey } from './requests';

function deferred<T>(): { promise: Promise<T>; resolve: (v: T) => void; reject: (e: unknown) => void } {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

const fetchMock = vi.fn<typeof fetch>();
const sent = () => fetchMock.mock.calls.map(([u]) => String(u));

beforeEach(() => {
  localStorage.clear();
  fetchMock.mockReset();
  fetchMock.mockImplementation(async () => new Response('{}', { status: 200 }));
  vi.stubGlobal('fetch', fetchMock);
});
afterEach(() => vi.unstubAllGlobals());

describe('request identity and shared flights', () => {
  test('the key sorts parameters by name and leaves out absent ones', () => {
    expect(requestKey('summary', { to: '2026-01-02', from: '2026-01-01', project: '', agent: undefined, dow: 0 })).toBe(
      'summary?dow=0&from=2026-01-01&to=2026-01-02',
    );
    expect(requestKey('summary', { from: 'a', to: 'b' })).toBe(requestKey('summary', { to: 'b', from: 'a', hour: null }));
    expect(requestKey('summary', { from: 'a' })).not.toBe(requestKey('tools', { from: 'a' }));
  });

  test('identical requests at the same time share one flight; a later one flies again', async () => {
    const g = new FlightGroup();
    const d = deferred<number>();
    const send = vi.fn(() => d.promise);
    const a = g.run('tools', { from: 'x', to: 'y' }, send);
    const b = g.run('tools', { to: 'y', from: 'x', agent: '' }, send);
    const c = g.run('tools', { from: 'x', to: 'z' }, async () => 7);
    expect(send).toHaveBeenCalledTimes(1);
    d.resolve(42);
    expect(await Promise.all([a, b, c])).toEqual([42, 42, 7]);
    expect(g.size).toBe(0);
    await g.run('tools', { from: 'x', to: 'y' }, send);
    expect(send).toHaveBeenCalledTimes(2);
  });

  test('a failed flight is forgotten, so a retry sends again', async () => {
    const g = new FlightGroup();
    await expect(g.run('k', {}, async () => Promise.reject(new Error('down')))).rejects.toThrow('down');
    expect(await g.run('k', {}, async () => 'up')).toBe('up');
  });

  test('two cards asking the same route with the same parameters cause one request', async () => {
    const d = deferred<Response>();
    fetchMock.mockImplementationOnce(() => d.promise);
    const p1 = getAnalytics('summary', { from: '2026-01-01', to: '2026-01-31', timezone: 'UTC' });
    const p2 = getAnalytics('summary', { timezone: 'UTC', to: '2026-01-31', from: '2026-01-01' });
    expect(fetchMock).toHaveBeenCalledTimes(1);
    d.resolve(new Response('{"total_sessions":3}', { status: 200 }));
    expect((await p1).total_sessions).toBe(3);
    expect((await p2).total_sessions).toBe(3);
  });
});

describe('the API clients send the routes their parameters', () => {
  test('analytics and usage routes with their query strings', async () => {
    const f = new AnalyticsFilterState();
    f.set({ from: '2026-01-01', to: '2026-01-31', timezone: 'Europe/Berlin', project: 'p q', selectedDate: '2026-01-05', metric: 'sessions' });
    await getAnalytics('heatmap', f.params('heatmap'));
    await getAnalytics('tools', f.params('tools'));
    await getUsageSummary({ from: '2026-01-01', to: '2026-01-31', timezone: 'UTC', exclude_agent: 'claude,codex', exclude_model: '' });
    fetchMock.mockImplementationOnce(async () => new Response('null', { status: 200 }));
    expect(await getUsageTopSessions({ from: '2026-01-01', to: '2026-01-31' })).toEqual([]);
    expect(sent()).toEqual([
      '/api/v1/analytics/heatmap?from=2026-01-01&to=2026-01-31&timezone=Europe%2FBerlin&project=p+q&exclude_automated=true&metric=sessions',
      '/api/v1/analytics/tools?from=2026-01-05&to=2026-01-05&timezone=Europe%2FBerlin&project=p+q&exclude_automated=true',
      '/api/v1/usage/summary?from=2026-01-01&to=2026-01-31&timezone=UTC&exclude_agent=claude%2Ccodex',
      '/api/v1/usage/top-sessions?from=2026-01-01&to=2026-01-31',
    ]);
  });
});

describe('card versions', () => {
  test('only the newest load applies, whichever answers first', async () => {
    const c = new Card<string>();
    const slow = deferred<string>();
    const fast = deferred<string>();
    const l1 = c.load(() => slow.promise);
    const l2 = c.load(() => fast.promise);
    fast.resolve('new');
    await l2;
    slow.resolve('old');
    await l1;
    expect(c.data).toBe('new');
    expect(c.loading).toBe(false);
  });

  test('a superseded failure is dropped; the newest failure shows "Failed to load"', async () => {
    const c = new Card<string>();
    const bad = deferred<string>();
    const l1 = c.load(() => bad.promise);
    await c.load(async () => 'ok');
    bad.reject(new Error('late'));
    await l1;
    expect([c.data, c.error]).toEqual(['ok', null]);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await c.load(async () => Promise.reject(new Error('boom')));
    expect([c.data, c.error]).toEqual(['ok', 'Failed to load']);
  });

  test('a silent load keeps the data on screen; a loud one or a first one shows loading', async () => {
    const c = new Card<number>();
    const first = deferred<number>();
    const l = c.load(() => first.promise, true);
    expect(c.loading).toBe(true); // nothing to show yet
    first.resolve(1);
    await l;
    const next = deferred<number>();
    const s = c.load(() => next.promise, true);
    expect(c.loading).toBe(false);
    next.resolve(2);
    await s;
    const loud = deferred<number>();
    const l3 = c.load(() => loud.promise);
    expect(c.loading).toBe(true);
    loud.resolve(3);
    await l3;
    expect(c.data).toBe(3);
  });
});

describe('a dashboard page loading its cards', () => {
  test('a change asks again only the cards whose request changed', async () => {
    const f = new AnalyticsFilterState();
    f.set({ from: '2026-01-01', to: '2026-01-31', timezone: 'UTC' });
    const cards = new AnalyticsCards(['summary', 'heatmap', 'activity', 'hour-of-week'], f);
    await cards.loadAll();
    expect(fetchMock).toHaveBeenCalledTimes(4);
    expect(cards.settled).toBe(true);

    fetchMock.mockClear();
    await cards.loadAll();
    expect(fetchMock).not.toHaveBeenCalled();

    // A heat-map day narrows everything but the heat map and the activity chart.
    f.toggleDate('2026-01-07');
    await cards.loadAll();
    expect(sent().map((u) => u.split('?')[0]).sort()).toEqual(['/api/v1/analytics/hour-of-week', '/api/v1/analytics/summary']);
    expect(sent().every((u) => u.includes('from=2026-01-07&to=2026-01-07'))).toBe(true);

    fetchMock.mockClear();
    f.setMetric('sessions');
    await cards.loadAll();
    expect(sent()).toEqual(['/api/v1/analytics/heatmap?from=2026-01-01&to=2026-01-31&timezone=UTC&exclude_automated=true&metric=sessions']);

    // The silent refresh asks everything again.
    fetchMock.mockClear();
    await cards.loadAll({ silent: true, all: true });
    expect(fetchMock).toHaveBeenCalledTimes(4);
  });

  test('extra parameters of a page go with its card (governance reveal)', async () => {
    const f = new AnalyticsFilterState();
    f.set({ from: '2026-01-01', to: '2026-01-31', timezone: 'UTC' });
    const cards = new AnalyticsCards(['governance', 'security'], f, (k) => (k === 'governance' ? { reveal: 1 } : {}));
    await cards.loadAll();
    expect(sent().find((u) => u.includes('/governance?'))).toContain('reveal=1');
    expect(sent().find((u) => u.includes('/security?'))).not.toContain('reveal');
  });

  test('the refresh runs every five minutes, not while the page is hidden', () => {
    vi.useFakeTimers();
    try {
      const reload = vi.fn();
      const stop = startRefresh(reload);
      vi.advanceTimersByTime(5 * 60_000 - 1);
      expect(reload).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
      expect(reload).toHaveBeenCalledTimes(1);
      const hidden = vi.spyOn(document, 'hidden', 'get').mockReturnValue(true);
      vi.advanceTimersByTime(5 * 60_000);
      expect(reload).toHaveBeenCalledTimes(1);
      hidden.mockRestore();
      stop();
      vi.advanceTimersByTime(10 * 60_000);
      expect(reload).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('the total a page hides single-prompt sessions from', () => {
  test('the same summary with them included, asked for only while they are hidden', async () => {
    fetchMock.mockImplementation(async () => new Response(JSON.stringify({ total_sessions: 48, agents: {} }), { status: 200 }));
    const filter = new AnalyticsFilterState();
    filter.setRange('2026-01-01', '2026-01-31');
    const totals = new OneShotTotals(filter);
    await totals.load();
    expect(totals.all?.total_sessions).toBe(48);
    const url = new URL(sent()[0]!, 'http://x');
    expect(url.pathname).toBe('/api/v1/analytics/summary');
    expect(url.searchParams.get('include_one_shot')).toBe('true');
    expect([url.searchParams.get('from'), url.searchParams.get('to')]).toEqual(['2026-01-01', '2026-01-31']);
    // The same request is not sent again; including them hides the note and asks nothing.
    await totals.load();
    totals.include(true);
    await totals.load();
    expect(totals.hiding).toBe(false);
    expect(totals.all).toBeNull();
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });
});
