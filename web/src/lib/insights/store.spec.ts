import { expect, test } from 'vitest';
import { appendLog, maxLogLines, presetRange } from './store.svelte';

test('a generation keeps the last 200 log lines', () => {
  let lines: string[] = [];
  for (let i = 0; i < 205; i++) lines = appendLog(lines, `line ${i}`);
  expect(lines).toHaveLength(maxLogLines);
  expect(lines[0]).toBe('line 5');
  expect(lines[199]).toBe('line 204');
});

test('date presets end today, in local days', () => {
  const now = new Date(2026, 2, 1, 10, 0, 0); // 1 March 2026
  expect(presetRange('today', now)).toEqual({ from: '2026-03-01', to: '2026-03-01' });
  expect(presetRange('yesterday', now)).toEqual({ from: '2026-02-28', to: '2026-02-28' });
  expect(presetRange('7d', now)).toEqual({ from: '2026-02-23', to: '2026-03-01' });
  expect(presetRange('30d', now)).toEqual({ from: '2026-01-31', to: '2026-03-01' });
});
