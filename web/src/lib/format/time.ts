// Short relative times for the status bar and lists.

const minute = 60_000;
const hour = 60 * minute;
const day = 24 * hour;
const week = 7 * day;

// Building a locale formatter is far dearer than using one: lists format
// thousands of dates, so the formatters are made once.
let monthDay: Intl.DateTimeFormat | null = null;
let monthDayTime: Intl.DateTimeFormat | null = null;

/** The local short month, day, hours and minutes ("Mar 4, 02:15 PM"). */
export function shortDateTime(t: number): string {
  monthDayTime ??= new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
  return monthDayTime.format(t);
}

/** "just now", "5m ago", "3h ago", "2d ago", else the local short month and day; "—" when missing or unparsable. */
export function relativeTime(when: string | number | Date | null | undefined, now: number = Date.now()): string {
  if (when === null || when === undefined || when === '') return '—';
  const t = when instanceof Date ? when.getTime() : typeof when === 'number' ? when : Date.parse(when);
  if (!Number.isFinite(t)) return '—';
  const diff = Math.max(0, now - t);
  if (diff < minute) return 'just now';
  if (diff < hour) return `${Math.floor(diff / minute)}m ago`;
  if (diff < day) return `${Math.floor(diff / hour)}h ago`;
  if (diff < week) return `${Math.floor(diff / day)}d ago`;
  monthDay ??= new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' });
  return monthDay.format(t);
}

/** A build date as a long date in UTC, e.g. "March 4, 2026"; the text itself when it does not parse. */
export function longUtcDate(iso: string): string {
  const t = Date.parse(iso);
  if (!Number.isFinite(t)) return iso;
  return new Date(t).toLocaleDateString(undefined, { year: 'numeric', month: 'long', day: 'numeric', timeZone: 'UTC' });
}

/**
 * A duration given in minutes, in the unit that reads best: minutes under
 * an hour ("42.5 min"), hours under two days ("36.1 h"), else days
 * ("3.2 days"), with one decimal and no trailing ".0"; "0 min" when missing.
 */
export function formatMinutes(minutes: number | null | undefined): string {
  if (typeof minutes !== 'number' || !Number.isFinite(minutes) || minutes <= 0) return '0 min';
  const one = (v: number) => String(Number(v.toFixed(1)));
  if (minutes < 60) return `${one(minutes)} min`;
  if (minutes < 48 * 60) return `${one(minutes / 60)} h`;
  const days = minutes / (24 * 60);
  return `${one(days)} ${one(days) === '1' ? 'day' : 'days'}`;
}
