import { describe, expect, test } from 'vitest';
import { promptWords, sessionTitle } from './text';

// The readings as regular expressions, as they were before they were made
// linear: the reference the hand-written readings must agree with on short
// texts, where backtracking costs nothing.
const ref = (() => {
  const teammateTag = /<\/?teammate-message[^>]*>/g;
  const taskTitle = /Task\s*#?\d+[:\s]+(.+?)(?:\s+\d+\.|$)/s;
  const teamIntro = /team[."]\s*[^.]*?[.]\s+(.+)/;
  const teammateIntro = /You are a teammate[^.]*\.\s+(.+)/;
  const dropped = [
    'ide_opened_file',
    'ide_selection',
    'ide_diagnostics',
    'system-reminder',
    'bash-stdout',
    'bash-stderr',
    'local-command-stdout',
    'local-command-stderr',
    'local-command-caveat',
  ];
  const droppedElement = new RegExp(`<(${dropped.join('|')})(?:\\s[^>]*)?>[\\s\\S]*?(?:</\\1>|$)`, 'g');
  const commandName = /<command-name>\s*([^<]*?)\s*(?:<\/command-name>|$)/;
  const commandMessage = /<command-message>\s*([^<]*?)\s*(?:<\/command-message>|$)/;
  const commandArgs = /<command-args>([^<]*)(?:<\/command-args>|$)/;
  const commandElement = /<command-(?:name|message|args)>[^<]*(?:<\/command-(?:name|message|args)>|$)/g;
  const keptTag = /<\/?bash-input>/g;
  const cut = (text: string, n: number) => {
    const chars = Array.from(text);
    return chars.length <= n ? text : `${chars.slice(0, n - 1).join('')}…`;
  };
  const words = (text: string): string => {
    if (!text.includes('<')) return text.replace(/\s+/g, ' ').trim();
    let t = text.replace(droppedElement, ' ');
    const name = commandName.exec(t)?.[1] || commandMessage.exec(t)?.[1];
    if (name) {
      const args = commandArgs.exec(t)?.[1]?.trim();
      t = `${name.startsWith('/') ? '' : '/'}${name}${args ? ` ${args}` : ''} ${t.replace(commandElement, ' ')}`;
    } else {
      t = t.replace(commandElement, ' ');
    }
    return t.replace(keptTag, ' ').replace(/\s+/g, ' ').trim();
  };
  const title = (first: string): string => {
    if (first.includes('<teammate-message')) {
      const stripped = first.replace(teammateTag, '');
      const m = taskTitle.exec(stripped) ?? teamIntro.exec(stripped) ?? teammateIntro.exec(stripped);
      const captured = m?.[1]?.trim();
      if (captured) return cut(captured, 50);
    }
    const w = words(first);
    return w ? cut(w, 50) : 'p';
  };
  return { words, title };
})();

const pieces = [
  '<teammate-message>', '</teammate-message>', '<teammate-message id="a">', '<teammate-message',
  'Task', 'Task #3', 'Task 12:', ' 2.', '7', ':', ' ', '  ', '\n', '\t', '\u2028', '.', 'team.', 'team"',
  'You are a teammate', ' on the team.', 'Fix the build', '<system-reminder>', '</system-reminder>',
  '<system-reminder x="1">', '<bash-stdout>', '</bash-stdout>', '<command-name>', '</command-name>',
  '<command-message>', '</command-message>', '<command-args>', '</command-args>', '<bash-input>', '/review',
  'x', '<', '>', '"',
];

describe('session texts', () => {
  test('agree with the regular expressions on short texts', { timeout: 60_000 }, () => {
    let seed = 20261219;
    const next = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    for (let i = 0; i < 5_000; i++) {
      let text = '';
      for (let k = next(14); k > 0; k--) text += pieces[next(pieces.length)];
      expect(promptWords(text), JSON.stringify(text)).toBe(ref.words(text));
      expect(sessionTitle({ first_message: text, project: 'p' }), JSON.stringify(text)).toBe(ref.title(text));
    }
  });

  // Each long enough that the former patterns, which scanned the rest of
  // the text again from every failed opening or backtracked over a run of
  // blanks, took half a minute or more over it (measured), where a linear
  // reading takes milliseconds; the runner's time limit fails only the
  // former.
  test.each([
    ['teammate tags without a ">"', '<teammate-message '.repeat(40_000)],
    ['teammate openings without a "."', `<teammate-message>${'You are a teammate '.repeat(40_000)}`],
    ['team openings without a "."', `<teammate-message>${'team" '.repeat(100_000)}`],
    ['a task title before a long run of blanks', `<teammate-message>Task 1:${' '.repeat(1_000_000)}x`],
    ['task numbers without a title', `<teammate-message>${'Task 1 x'.repeat(100_000)}`],
    ['a command name before a run of blanks', `<command-name>${' '.repeat(5_000)}x<`],
    ['a command name before a long run of blanks', `<command-name>${' '.repeat(1_000_000)}x<`],
    ['dropped elements without a ">"', '<system-reminder '.repeat(40_000)],
    ['dropped elements without a close', '<bash-stdout>x'.repeat(100_000)],
  ])('%s', { timeout: 10_000 }, (_, first) => {
    expect(typeof sessionTitle({ first_message: first, project: 'p' })).toBe('string');
    expect(typeof promptWords(first)).toBe('string');
  });
});
