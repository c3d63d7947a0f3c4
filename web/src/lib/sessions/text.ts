// Text helpers of the session browser: cutting titles, session titles, token
// counts.

import type { Session } from '../api/endpoints';

/** Cuts text longer than n characters to its first n-1 and an ellipsis. */
export function cut(text: string, n: number): string {
  const chars = Array.from(text);
  if (chars.length <= n) return text;
  return `${chars.slice(0, n - 1).join('')}…`;
}

const teammateTag = /<\/?teammate-message[^>]*>/g;
const taskTitle = /Task\s*#?\d+[:\s]+(.+?)(?:\s+\d+\.|$)/s;
const teamIntro = /team[."]\s*[^.]*?[.]\s+(.+)/;
const teammateIntro = /You are a teammate[^.]*\.\s+(.+)/;

export function isTeammateMessage(text: string | null | undefined): boolean {
  return !!text && text.includes('<teammate-message');
}

// Claude Code wraps what the IDE, the shell mode and slash commands add to a
// prompt in elements of their own. Notes the tool wrote (the open file, the
// selection, reminders, command output) are not the user's words and go;
// what the user typed (a shell command, a slash command and its arguments)
// stays, the tags removed. A first message is stored cut short, so an
// element may have lost its closing tag: it then runs to the end.
const droppedElements = [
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
const droppedElement = new RegExp(`<(${droppedElements.join('|')})(?:\\s[^>]*)?>[\\s\\S]*?(?:</\\1>|$)`, 'g');
const commandName = /<command-name>\s*([^<]*?)\s*(?:<\/command-name>|$)/;
const commandMessage = /<command-message>\s*([^<]*?)\s*(?:<\/command-message>|$)/;
const commandArgs = /<command-args>([^<]*)(?:<\/command-args>|$)/;
const commandElement = /<command-(?:name|message|args)>[^<]*(?:<\/command-(?:name|message|args)>|$)/g;
const keptTag = /<\/?bash-input>/g;

/**
 * The words of a prompt without Claude Code's wrapper elements: "/review 42"
 * for a slash command, the command of a shell-mode line, the typed text with
 * the IDE's notes removed. White space is collapsed; "" when nothing is left.
 */
export function promptWords(text: string): string {
  if (!text.includes('<')) return text.replace(/\s+/g, ' ').trim();
  let t = text.replace(droppedElement, ' ');
  // A slash command: its name and arguments, else its message, as the
  // command line the user typed.
  const name = commandName.exec(t)?.[1] || commandMessage.exec(t)?.[1];
  if (name) {
    const args = commandArgs.exec(t)?.[1]?.trim();
    const command = `${name.startsWith('/') ? '' : '/'}${name}${args ? ` ${args}` : ''}`;
    t = `${command} ${t.replace(commandElement, ' ')}`;
  } else {
    t = t.replace(commandElement, ' ');
  }
  return t.replace(keptTag, ' ').replace(/\s+/g, ' ').trim();
}

/** The title a sidebar row, header or dialog shows for a session. */
export function sessionTitle(s: Pick<Session, 'display_name' | 'first_message' | 'project'>): string {
  if (s.display_name) return cut(s.display_name, 50);
  const first = s.first_message ?? '';
  if (isTeammateMessage(first)) {
    const stripped = first.replace(teammateTag, '');
    const m = taskTitle.exec(stripped) ?? teamIntro.exec(stripped) ?? teammateIntro.exec(stripped);
    const captured = m?.[1]?.trim();
    if (captured) return cut(captured, 50);
  }
  const words = promptWords(first);
  if (words) return cut(words, 50);
  return cut(s.project ?? '', 30);
}

/** Token counts: as is under 1,000, else one truncated decimal with k or M ("1.5k", "2M"). */
export function shortTokens(n: number): string {
  if (!Number.isFinite(n) || n < 1000) return String(Math.max(0, Math.trunc(n || 0)));
  const [value, unit] = n < 1_000_000 ? [n / 1000, 'k'] : [n / 1_000_000, 'M'];
  const truncated = Math.trunc(value * 10) / 10;
  const text = truncated.toFixed(1).replace(/\.0$/, '');
  return `${text}${unit}`;
}
