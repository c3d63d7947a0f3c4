import { beforeEach, describe, expect, test } from 'vitest';
import { legacyStarredKey, StarStore, type StarApi } from './stars.svelte';

function fake(initial: string[]) {
  const server = new Set(initial);
  const log: string[] = [];
  let failLists = 0;
  const api: StarApi = {
    list: async () => {
      log.push('list');
      if (failLists > 0) {
        failLists--;
        throw new Error('down');
      }
      return [...server];
    },
    star: async (id) => {
      log.push(`star ${id}`);
      server.add(id);
    },
    unstar: async (id) => {
      log.push(`unstar ${id}`);
      server.delete(id);
    },
    bulk: async (ids) => {
      log.push(`bulk ${ids.join(',')}`);
      for (const id of ids) server.add(id);
    },
  };
  return { api, server, log, failNextLists: (n: number) => (failLists = n) };
}

describe('stars', () => {
  beforeEach(() => localStorage.clear());

  test('a legacy local list moves to the server with one bulk call', async () => {
    localStorage.setItem(legacyStarredKey, JSON.stringify(['a', 'b']));
    const f = fake(['b', 'c']);
    const stars = new StarStore(f.api, async () => undefined);
    await stars.load();
    expect(f.log).toEqual(['list', 'bulk a', 'list']);
    expect([...stars.ids].sort()).toEqual(['a', 'b', 'c']);
    expect(localStorage.getItem(legacyStarredKey)).toBeNull();
  });

  test('a failed first load shows the legacy list and retries after 2, 4 and 8 s', async () => {
    localStorage.setItem(legacyStarredKey, JSON.stringify(['a']));
    const f = fake(['z']);
    f.failNextLists(3);
    const waits: number[] = [];
    const stars = new StarStore(f.api, async (ms) => {
      waits.push(ms);
      if (waits.length === 1) expect([...stars.ids]).toEqual(['a']);
    });
    await stars.load();
    expect(waits).toEqual([2000, 4000, 8000]);
    expect([...stars.ids].sort()).toEqual(['a', 'z']);
  });

  test('changes apply at once, run in order per session, then the set reloads', async () => {
    const f = fake([]);
    const stars = new StarStore(f.api, async () => undefined);
    await stars.load();
    f.log.length = 0;
    stars.toggle('x');
    expect(stars.has('x')).toBe(true);
    stars.toggle('x');
    stars.toggle('x');
    expect(stars.has('x')).toBe(true);
    await stars.idle();
    await new Promise((r) => setTimeout(r, 0));
    expect(f.log).toEqual(['star x', 'unstar x', 'star x', 'list']);
    expect([...stars.ids]).toEqual(['x']);
  });
});
