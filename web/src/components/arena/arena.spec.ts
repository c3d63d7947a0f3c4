import { flushSync, tick } from 'svelte';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { cleanup, render } from '../test_render';
import type { Session } from '../../lib/api/endpoints';
import type { ArenaColumn } from '../../lib/arena/arena.svelte';
import ArenaColumnView from './ArenaColumnView.svelte';
import SessionPicker from './SessionPicker.svelte';

afterEach(cleanup);

const session = (id: string, over: Partial<Session> = {}): Session => ({
  id,
  project: 'tarnwick',
  machine: 'm',
  agent: 'claude',
  first_message: null,
  started_at: '2026-03-01T10:00:00Z',
  ended_at: '2026-03-01T10:00:30Z',
  message_count: 3,
  user_message_count: 1,
  ...over,
});

describe('arena picker', () => {
  test('rows show title, project and message count; a click picks; nothing left says so', async () => {
    const onpick = vi.fn();
    const sessions = [session('a1b2c3d4e5', { display_name: 'Ship it', message_count: 12 }), session('ffff0000aaaa', { project: 'web' })];
    const root = render(SessionPicker, { sessions, loading: false, excluded: new Set(['ffff0000aaaa']), onpick, oncancel: () => undefined });
    const rows = root.querySelectorAll<HTMLButtonElement>('button.row');
    expect(rows).toHaveLength(1);
    expect(rows[0]!.querySelector('.title')!.textContent).toBe('Ship it');
    expect([...rows[0]!.querySelectorAll('.meta span')].map((s) => s.textContent).slice(0, 2)).toEqual(['tarnwick', '12 msgs']);
    rows[0]!.click();
    expect(onpick).toHaveBeenCalledWith('a1b2c3d4e5');
    const input = root.querySelector<HTMLInputElement>('input')!;
    expect(input.placeholder).toBe('Filter sessions…');
    input.value = 'nope';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await tick();
    expect(root.querySelector('.state')!.textContent).toBe('No matching sessions.');
  });

  test('an empty list still loading says so', () => {
    const root = render(SessionPicker, { sessions: [], loading: true, excluded: new Set<string>(), onpick: () => undefined, oncancel: () => undefined });
    expect(root.querySelector('.state')!.textContent).toBe('Loading sessions…');
  });
});

describe('arena column', () => {
  const column = (over: Partial<ArenaColumn>): ArenaColumn => ({ id: 's1', loading: false, error: null, session: null, messages: [], ...over });

  test('a longer session than its list shows the truncation note; a row opens on click with its text as text', () => {
    const messages = [
      { id: 1, session_id: 's1', ordinal: 0, role: 'user', content: 'first line\n<b>second</b>' },
      { id: 2, session_id: 's1', ordinal: 1, role: 'assistant', content: '', tool_calls: [{ tool_name: 'Bash' }] },
    ];
    const root = render(ArenaColumnView, { column: column({ session: session('s1', { message_count: 1200, first_message: 'first line' }), messages }), onswap: () => undefined, onremove: () => undefined });
    expect(root.querySelector('.note')!.textContent).toBe('Showing first 2 of 1200 messages — list truncated.');
    expect([...root.querySelectorAll('.line .text')].map((t) => t.textContent)).toEqual(['first line', '[Bash]']);
    root.querySelector<HTMLButtonElement>('.line')!.click();
    flushSync();
    expect(root.querySelector('.body pre')!.textContent).toBe('first line\n<b>second</b>');
    expect(root.querySelector('.body b')).toBeNull();
    expect(root.querySelector('[data-figure="Messages"] dd')!.textContent).toBe('1200');
    expect(root.querySelector('[data-figure="Duration"] dd')!.textContent).toBe('30s');
  });

  test('a failed load shows its text; swap and remove are offered', () => {
    const onswap = vi.fn();
    const onremove = vi.fn();
    const root = render(ArenaColumnView, { column: column({ error: 'Failed to load session' }), onswap, onremove });
    expect(root.querySelector('.state.error')!.textContent).toBe('Failed to load session');
    root.querySelector<HTMLButtonElement>('[title="Click to swap session"]')!.click();
    root.querySelector<HTMLButtonElement>('[title="Remove from arena"]')!.click();
    expect([onswap.mock.calls.length, onremove.mock.calls.length]).toEqual([1, 1]);
  });
});
