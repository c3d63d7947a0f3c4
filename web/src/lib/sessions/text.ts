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
  if (first) return cut(first, 50);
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
