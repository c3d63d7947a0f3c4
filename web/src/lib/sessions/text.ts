// Text helpers of the session browser: cutting titles, session titles, token
// counts.

import type { Session } from '../api/endpoints';

/** Cuts text longer than n characters to its first n-1 and an ellipsis. */
export function cut(text: string, n: number): string {
  const chars = Array.from(text);
  if (chars.length <= n) return text;
  return `${chars.slice(0, n - 1).join('')}…`;
}

// A first message may be a whole imported conversation's opening, so these
// readings run in time linear in the text: each search for a "." or a ">"
// starts where the last one stopped, where a regex such as
// /You are a teammate[^.]*\.\s+(.+)/ would scan the rest of the text again
// from every opening that fails.

// JavaScript's \s: white space and line terminators.
const isSpace = (c: string | undefined): boolean => c !== undefined && c.trim() === '' && c !== '';
const isLineEnd = (c: string | undefined): boolean => c === '\n' || c === '\r' || c === '\u2028' || c === '\u2029';
const isDigit = (c: string | undefined): boolean => c !== undefined && c >= '0' && c <= '9';

/** indexOf for positions that never decrease: the last answer is kept while it still lies ahead. */
function forwardFinder(s: string, what: string): (from: number) => number {
  let next = -1;
  return (from) => {
    if (next !== Infinity && next < from) {
      const at = s.indexOf(what, from);
      next = at < 0 ? Infinity : at;
    }
    return next === Infinity ? -1 : next;
  };
}

/** `s` without its <teammate-message …> and </teammate-message> tags. */
function withoutTeammateTags(s: string): string {
  const gt = forwardFinder(s, '>');
  let out = '';
  let pos = 0;
  for (let i = s.indexOf('<'); i >= 0; i = s.indexOf('<', i + 1)) {
    if (i < pos || !(s.startsWith('teammate-message', i + 1) || s.startsWith('/teammate-message', i + 1))) continue;
    const end = gt(i);
    if (end < 0) break;
    out += s.slice(pos, i);
    pos = end + 1;
  }
  return out + s.slice(pos);
}

/**
 * After "Task 3: " (or "Task #3 "), the title: the text up to a blank
 * before a numbered step ("  2.") or to the end (line breaks included).
 */
function taskTitle(t: string): string | undefined {
  const n = t.length;
  for (let i = t.indexOf('Task'); i >= 0; i = t.indexOf('Task', i + 1)) {
    let j = i + 4;
    while (isSpace(t[j])) j++;
    if (t[j] === '#') j++;
    const digits = j;
    while (isDigit(t[j])) j++;
    if (j === digits) continue;
    const sep = j;
    while (t[j] === ':' || isSpace(t[j])) j++;
    if (j === sep) continue;
    // The title takes at least one character: at the end, the last
    // separator (when there is more than one) is all it can be.
    if (j === n) {
      if (j - sep >= 2) return t.slice(n - 1);
      continue;
    }
    for (let q = j + 1; q < n; q++) {
      if (!isSpace(t[q])) continue;
      let r = q;
      while (isSpace(t[r])) r++;
      let d = r;
      while (isDigit(t[d])) d++;
      if (d > r && t[d] === '.') return t.slice(j, q);
      q = r - 1;
    }
    return t.slice(j);
  }
  return undefined;
}

/**
 * What follows the first sentence end after `opening` (found by `next`): a
 * "." then white space, then the rest of that line; undefined when none.
 * `dotAfter` gives the first "." at or after a position.
 */
function afterSentence(t: string, dotAfter: (from: number) => number, from: number): string | undefined {
  const dot = dotAfter(from);
  if (dot < 0) return undefined;
  let r = dot + 1;
  while (isSpace(t[r])) r++;
  if (r === dot + 1) return undefined;
  if (r < t.length) {
    let e = r;
    while (e < t.length && !isLineEnd(t[e])) e++;
    return t.slice(r, e);
  }
  // The blanks run to the end: the line's rest can only be the last blank
  // that is no line break, past the first one.
  for (let p = t.length - 1; p >= dot + 2; p--) if (!isLineEnd(t[p])) return t[p];
  return undefined;
}

/** After `team.` or `team"`, the text after the next sentence end. */
function teamIntro(t: string): string | undefined {
  const dot = forwardFinder(t, '.');
  for (let i = t.indexOf('team'); i >= 0; i = t.indexOf('team', i + 1)) {
    if (t[i + 4] !== '.' && t[i + 4] !== '"') continue;
    const found = afterSentence(t, dot, i + 5);
    if (found !== undefined) return found;
    // Every later opening before that "." ends at the same sentence.
  }
  return undefined;
}

/** After "You are a teammate", the text after the next sentence end. */
function teammateIntro(t: string): string | undefined {
  const dot = forwardFinder(t, '.');
  const opening = 'You are a teammate';
  for (let i = t.indexOf(opening); i >= 0; i = t.indexOf(opening, i + 1)) {
    const found = afterSentence(t, dot, i + opening.length);
    if (found !== undefined) return found;
  }
  return undefined;
}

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

/** `s` with each dropped element (its tags and content) made one blank. */
function withoutDroppedElements(s: string): string {
  const gt = forwardFinder(s, '>');
  let out = '';
  let pos = 0;
  for (let i = s.indexOf('<'); i >= 0; i = s.indexOf('<', i + 1)) {
    if (i < pos) continue;
    const name = droppedElements.find((e) => s.startsWith(e, i + 1));
    if (!name) continue;
    const after = i + 1 + name.length;
    let open = -1;
    if (s[after] === '>') open = after;
    else if (isSpace(s[after])) open = gt(after);
    if (open < 0) continue;
    const close = s.indexOf(`</${name}>`, open + 1);
    out += `${s.slice(pos, i)} `;
    pos = close < 0 ? s.length : close + name.length + 3;
    if (close < 0) break;
  }
  return out + s.slice(pos);
}
// The element's text, trimmed, where no other tag comes first; [^<]* does
// not backtrack over blanks as \s*([^<]*?)\s* did.
const commandName = /<command-name>([^<]*)(?:<\/command-name>|$)/;
const commandMessage = /<command-message>([^<]*)(?:<\/command-message>|$)/;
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
  let t = withoutDroppedElements(text);
  // A slash command: its name and arguments, else its message, as the
  // command line the user typed.
  const name = commandName.exec(t)?.[1]?.trim() || commandMessage.exec(t)?.[1]?.trim();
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
    const stripped = withoutTeammateTags(first);
    const captured = (taskTitle(stripped) ?? teamIntro(stripped) ?? teammateIntro(stripped))?.trim();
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
