import { describe, expect, test } from 'vitest';
import type { Session } from '../api/endpoints';
import { SessionTitles } from './titles.svelte';

describe('session titles for dashboards', () => {
  test('known sessions give their title at once; others are fetched once, and a failed fetch leaves none', async () => {
    const asked: string[] = [];
    const titles = new SessionTitles(async (id) => {
      asked.push(id);
      if (id === 'gone') throw new Error('session not found');
      return { display_name: null, first_message: '<ide_selection>x</ide_selection>Port the C++ code to Rust', project: 'claude_code_log' };
    });
    const known = [{ id: 'a', display_name: 'Named session', first_message: 'hello', project: 'p' } as Session];
    expect(titles.title('a', known)).toBe('Named session');
    expect(titles.title('b', known)).toBeNull();
    await titles.ensure(['a', 'b', 'gone'], known);
    await titles.ensure(['b', 'gone'], known);
    expect(asked).toEqual(['b', 'gone']);
    expect(titles.title('b', known)).toBe('Port the C++ code to Rust');
    expect(titles.title('gone', known)).toBeNull();
  });
});
