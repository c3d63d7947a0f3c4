// Layout maths of the dashboards' SVG charts: scales, the calendar grid of
// the heat map, the weekday-by-hour matrix, stacked series and a squarified
// treemap. Pure functions over the routes' answers; the components draw.

import type { HeatmapEntry, HourOfWeekCell, UsageDay } from '../api/analytics';

/** A linear map of [d0, d1] onto [r0, r1]; a zero-width domain maps to r0. */
export function linear(d0: number, d1: number, r0: number, r1: number): (v: number) => number {
  const span = d1 - d0;
  return (v) => (span === 0 ? r0 : r0 + ((v - d0) / span) * (r1 - r0));
}

/** A round upper bound for an axis: 1, 2 or 5 times a power of ten, at least `max`. */
export function niceMax(max: number): number {
  if (!(max > 0) || !Number.isFinite(max)) return 1;
  const p = 10 ** Math.floor(Math.log10(max));
  for (const m of [1, 2, 5, 10]) if (m * p >= max) return m * p;
  return 10 * p;
}

// ---- Drawing at the screen's size -------------------------------------------------

// A chart that scales one drawing to its box shrinks its text with it (a
// 640-unit drawing on a phone's 348 pixels reads its 9-unit labels at 5
// pixels). The charts with text therefore draw at their container's width,
// one unit a CSS pixel, and place fewer labels where there is less room.

/**
 * The width of one character of chart text (axis labels and tile names, 11
 * pixels), at or above the average of the application's fonts over digits
 * and dates (Atkinson Hyperlegible Next 5.3-6.2, Inter 5.8-7.0 pixels), so
 * that labels spaced by it do not touch.
 */
export const chartCharPx = 7;

/** The width a chart draws at: its container's, once measured; `fallback` before that or where nothing is laid out. */
export function drawWidth(measured: number | undefined, fallback: number): number {
  return measured !== undefined && Number.isFinite(measured) && measured > 0 ? measured : fallback;
}

/** The room at the left that a y axis's labels need, right-aligned a few pixels before the plot. */
export function axisRoom(labels: readonly string[]): number {
  return Math.ceil(Math.max(1, ...labels.map((l) => l.length)) * chartCharPx) + 8;
}

/**
 * Which labels of evenly spaced columns `step` apart fit: every n-th, the
 * smallest n (at least `atLeast`) at which the longest label plus a gap
 * fits into n steps.
 */
export function labelEvery(labels: readonly string[], step: number, atLeast = 1): number {
  const need = Math.max(0, ...labels.map((l) => l.length)) * chartCharPx + 6;
  if (!(step > 0)) return Math.max(1, labels.length);
  return Math.max(1, atLeast, Math.ceil(need / step));
}

// ---- Calendar heat map ----------------------------------------------------------

export interface CalendarCell {
  date: string;
  value: number;
  level: number;
  /** Column: weeks since the first one shown. */
  week: number;
  /** Row: 0 = Sunday … 6 = Saturday. */
  day: number;
}

function parseDay(date: string): Date {
  const [y, m, d] = date.split('-').map(Number);
  return new Date(Date.UTC(y ?? 1970, (m ?? 1) - 1, d ?? 1));
}

function formatDay(t: Date): string {
  return t.toISOString().slice(0, 10);
}

/**
 * Every day from `from` to `to` placed in week columns starting on Sunday;
 * days the answer has no entry for count 0 at level 0.
 */
export function calendarCells(entries: HeatmapEntry[] | null, from: string, to: string): CalendarCell[] {
  const byDate = new Map((entries ?? []).map((e) => [e.date, e]));
  const start = parseDay(from);
  const end = parseDay(to);
  const out: CalendarCell[] = [];
  const offset = start.getUTCDay();
  for (let t = start, i = 0; t <= end && i < 3700; t = new Date(t.getTime() + 86_400_000), i++) {
    const date = formatDay(t);
    const e = byDate.get(date);
    out.push({ date, value: e?.value ?? 0, level: e?.level ?? 0, week: Math.floor((i + offset) / 7), day: t.getUTCDay() });
  }
  return out;
}

/** The last year of a range: the heat map shows at most the 365 days ending at `to`. */
export function lastYear(from: string, to: string): { from: string; to: string; clipped: boolean } {
  const start = new Date(parseDay(to).getTime() - 364 * 86_400_000);
  const s = formatDay(start);
  return s > from ? { from: s, to, clipped: true } : { from, to, clipped: false };
}

// ---- Weekday by hour ------------------------------------------------------------

export const weekdayLabels = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'] as const;

/** A 7 × 24 matrix (Monday first) of the metric, with its largest value. */
export function hourMatrix(cells: HourOfWeekCell[], metric: 'messages' | 'sessions'): { grid: number[][]; max: number } {
  const grid = Array.from({ length: 7 }, () => Array<number>(24).fill(0));
  let max = 0;
  for (const c of cells) {
    if (c.day_of_week < 0 || c.day_of_week > 6 || c.hour < 0 || c.hour > 23) continue;
    const v = c[metric];
    grid[c.day_of_week]![c.hour] = v;
    if (v > max) max = v;
  }
  return { grid, max };
}

/** The shade step 0–4 of a value against the largest one. */
export function shade(v: number, max: number): number {
  if (!(v > 0) || !(max > 0)) return 0;
  return Math.min(4, Math.max(1, Math.ceil((v / max) * 4)));
}

// ---- Cost over time ------------------------------------------------------------

export type GroupBy = 'project' | 'model' | 'agent';

export interface Series {
  name: string;
  values: number[];
  total: number;
  /** Its own colour; else the chart gives it one (`seriesColors`). */
  color?: string;
}

/** The per-day cost of each project, model or agent; the largest `top` by total, the rest as "Other". */
export function costSeries(daily: UsageDay[], groupBy: GroupBy, hidden: ReadonlySet<string> = new Set(), top = 8): { dates: string[]; series: Series[] } {
  const dates = daily.map((d) => d.date);
  const by = new Map<string, number[]>();
  daily.forEach((d, i) => {
    const rows =
      groupBy === 'model'
        ? (d.modelBreakdowns ?? []).map((b) => ({ name: b.modelName, cost: b.cost }))
        : groupBy === 'project'
          ? (d.projectBreakdowns ?? []).map((b) => ({ name: b.project, cost: b.cost }))
          : (d.agentBreakdowns ?? []).map((b) => ({ name: b.agent, cost: b.cost }));
    for (const r of rows) {
      if (hidden.has(r.name)) continue;
      let v = by.get(r.name);
      if (!v) by.set(r.name, (v = Array<number>(daily.length).fill(0)));
      v[i]! += r.cost;
    }
  });
  const all: Series[] = [...by].map(([name, values]) => ({ name, values, total: values.reduce((a, b) => a + b, 0) }));
  all.sort((a, b) => b.total - a.total || (a.name < b.name ? -1 : 1));
  if (all.length <= top) return { dates, series: all };
  const kept = all.slice(0, top - 1);
  const rest = all.slice(top - 1);
  const values = dates.map((_, i) => rest.reduce((a, s) => a + s.values[i]!, 0));
  kept.push({ name: 'Other', values, total: values.reduce((a, b) => a + b, 0) });
  return { dates, series: kept };
}

/** Running sums of the series at each point: layer k lies between stack[k][i][0] and stack[k][i][1]. */
export function stack(series: Series[]): [number, number][][] {
  const n = series[0]?.values.length ?? 0;
  const base = Array<number>(n).fill(0);
  return series.map((s) =>
    s.values.map((v, i) => {
      const lo = base[i]!;
      base[i] = lo + v;
      return [lo, lo + v] as [number, number];
    }),
  );
}

/** The highest day of a daily list by `value`; null when every day is 0 or there are none. */
export function peakDay<T extends { date: string }>(days: T[], value: (d: T) => number): { date: string; value: number } | null {
  let best: { date: string; value: number } | null = null;
  for (const d of days) {
    const v = value(d);
    if (v > 0 && (!best || v > best.value)) best = { date: d.date, value: v };
  }
  return best;
}

// ---- Treemap --------------------------------------------------------------------

export interface TreemapItem {
  name: string;
  value: number;
  /** Its own colour; else the chart gives it one (`seriesColors`). */
  color?: string;
}

/** A treemap's tile of the items past the ones it shows on their own. */
export interface TreemapRest extends TreemapItem {
  /** How many items it holds. */
  count: number;
}

/**
 * The `keep` largest items with positive values, each its own tile, and
 * the others summed into one (null when there are none past them): a
 * treemap has a colour for each of `keep` tiles, and the small tiles, too
 * small for a label, must not share one with a neighbour.
 */
export function groupRest(items: TreemapItem[], keep: number): { kept: TreemapItem[]; rest: TreemapRest | null } {
  const list = items.filter((i) => i.value > 0).sort((a, b) => b.value - a.value);
  if (list.length <= keep) return { kept: list, rest: null };
  const others = list.slice(keep);
  return { kept: list.slice(0, keep), rest: { name: 'Other', value: others.reduce((a, i) => a + i.value, 0), count: others.length } };
}

export interface TreemapRect extends TreemapItem {
  x: number;
  y: number;
  w: number;
  h: number;
}

function worst(row: number[], side: number): number {
  const sum = row.reduce((a, b) => a + b, 0);
  const max = Math.max(...row);
  const min = Math.min(...row);
  const s2 = side * side;
  return Math.max((s2 * max) / (sum * sum), (sum * sum) / (s2 * min));
}

/**
 * A squarified layout of the items with positive values over a w × h box,
 * largest first: each item's area is its share of the total.
 */
export function treemap<T extends TreemapItem>(items: T[], w: number, h: number): (T & TreemapRect)[] {
  const list = items.filter((i) => i.value > 0).sort((a, b) => b.value - a.value);
  const total = list.reduce((a, i) => a + i.value, 0);
  if (total <= 0 || w <= 0 || h <= 0) return [];
  const scale = (w * h) / total;
  const areas = list.map((i) => i.value * scale);
  const out: (T & TreemapRect)[] = [];
  let x = 0;
  let y = 0;
  let cw = w;
  let ch = h;
  let i = 0;
  while (i < list.length) {
    const side = Math.min(cw, ch);
    const row: number[] = [areas[i]!];
    let j = i + 1;
    while (j < list.length && worst([...row, areas[j]!], side) <= worst(row, side)) row.push(areas[j++]!);
    const sum = row.reduce((a, b) => a + b, 0);
    if (cw >= ch) {
      // A column at the left, as wide as its area needs.
      const colW = sum / ch;
      let yy = y;
      row.forEach((a, k) => {
        const hh = a / colW;
        out.push({ ...list[i + k]!, x, y: yy, w: colW, h: hh });
        yy += hh;
      });
      x += colW;
      cw -= colW;
    } else {
      const rowH = sum / cw;
      let xx = x;
      row.forEach((a, k) => {
        const ww = a / rowH;
        out.push({ ...list[i + k]!, x: xx, y, w: ww, h: rowH });
        xx += ww;
      });
      y += rowH;
      ch -= rowH;
    }
    i = j;
  }
  return out;
}

// ---- Donut ------------------------------------------------------------------------

export interface DonutItem {
  name: string;
  value: number;
}

export interface DonutArc extends DonutItem {
  share: number;
  /** An SVG path of the ring segment. */
  path: string;
}

const fixed = (v: number) => (Math.abs(v) < 5e-7 ? '0' : v.toFixed(3).replace(/\.?0+$/, ''));

function ringSegment(cx: number, cy: number, r: number, inner: number, a0: number, a1: number): string {
  // Angles from twelve o'clock, clockwise.
  const pt = (rad: number, a: number) => `${fixed(cx + rad * Math.sin(a))},${fixed(cy - rad * Math.cos(a))}`;
  const large = a1 - a0 > Math.PI ? 1 : 0;
  return `M${pt(r, a0)} A${r},${r} 0 ${large} 1 ${pt(r, a1)} L${pt(inner, a1)} A${inner},${inner} 0 ${large} 0 ${pt(inner, a0)} Z`;
}

/**
 * Ring segments of the items with positive values in their given order,
 * from twelve o'clock clockwise, each spanning its share of the total.
 * A single item's full ring is drawn as two halves (an arc whose ends meet
 * draws nothing).
 */
export function donutArcs(items: DonutItem[], cx: number, cy: number, r: number, inner: number): DonutArc[] {
  const list = items.filter((i) => i.value > 0 && Number.isFinite(i.value));
  const total = list.reduce((a, i) => a + i.value, 0);
  if (total <= 0) return [];
  let a0 = 0;
  return list.map((it) => {
    const share = it.value / total;
    const a1 = a0 + share * 2 * Math.PI;
    const path =
      share >= 1 - 1e-9
        ? `${ringSegment(cx, cy, r, inner, 0, Math.PI)} ${ringSegment(cx, cy, r, inner, Math.PI, 2 * Math.PI)}`
        : ringSegment(cx, cy, r, inner, a0, a1);
    a0 = a1;
    return { ...it, share, path };
  });
}

// ---- Time axes ------------------------------------------------------------------

export type TimeUnit = 'day' | 'week' | 'month';

const dayMs = 86_400_000;

function dayNumber(date: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!m) return null;
  const t = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return Number.isFinite(t) ? t / dayMs : null;
}

function dateOf(day: number): string {
  return new Date(day * dayMs).toISOString().slice(0, 10);
}

function nextBucket(day: number, unit: TimeUnit): number {
  if (unit === 'day') return day + 1;
  if (unit === 'week') return day + 7;
  const d = new Date(day * dayMs);
  return Date.UTC(d.getUTCFullYear(), d.getUTCMonth() + 1, 1) / dayMs;
}

function prevBucket(day: number, unit: TimeUnit): number {
  if (unit === 'day') return day - 1;
  if (unit === 'week') return day - 7;
  const d = new Date(day * dayMs);
  return Date.UTC(d.getUTCFullYear(), d.getUTCMonth() - 1, 1) / dayMs;
}

/** More buckets than this are drawn as they came: a chart of ten years of days has no room for each. */
export const maxTimeBuckets = 2000;

/**
 * The buckets (days, week starts or month starts, as the series are dated)
 * from the first date to the last, each once, with the values of a bucket
 * without data 0: on an axis of equal steps, time is then to scale and a
 * pause shows as a gap. With `span` (the chosen range, as days), the
 * buckets run on, in the series' own steps, to the ones that hold its
 * first and last day. Dates that do not read as days, or a span past
 * `maxTimeBuckets`, leave the series as they are.
 */
export function fillTimeGaps(
  dates: readonly string[],
  series: readonly (readonly number[])[],
  unit: TimeUnit,
  span?: { from: string; to: string },
): { dates: string[]; series: number[][] } {
  const days = dates.map(dayNumber);
  const asIs = { dates: [...dates], series: series.map((s) => [...s]) };
  if (days.length === 0 || days.some((d) => d === null)) return asIs;
  const lo = span ? dayNumber(span.from) : null;
  const hi = span ? dayNumber(span.to) : null;
  if (days.length < 2 && (lo === null || hi === null)) return asIs;
  const sorted = (days as number[]).every((d, i, all) => i === 0 || d > all[i - 1]!);
  if (!sorted) return asIs;
  let first = days[0]!;
  let last = days[days.length - 1]!;
  // The bucket before the first ends the day before it; it is drawn while
  // that day is still in the range.
  for (let k = 0; lo !== null && first - 1 >= lo; k++) {
    if (k > maxTimeBuckets) return asIs;
    first = prevBucket(first, unit);
  }
  for (let k = 0; hi !== null && nextBucket(last, unit) <= hi; k++) {
    if (k > maxTimeBuckets) return asIs;
    last = nextBucket(last, unit);
  }
  const out: string[] = [];
  for (let d = first; d <= last; d = nextBucket(d, unit)) {
    out.push(dateOf(d));
    if (out.length > maxTimeBuckets) return asIs;
  }
  const at = new Map(dates.map((d, i) => [d, i]));
  return {
    dates: out,
    series: series.map((s) => out.map((d) => {
      const i = at.get(d);
      return i === undefined ? 0 : (s[i] ?? 0);
    })),
  };
}

const monthNames = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

/**
 * The axis labels of evenly spaced dated buckets: at most `max` of them,
 * evenly picked, reading "Apr 18" (with the year, "Apr 18, 2026", when the
 * buckets span more than one year) or "Apr 2026" for months.
 */
export function timeTicks(dates: readonly string[], unit: TimeUnit, max = 8): { index: number; label: string }[] {
  return ticksEvery(dates, unit, Math.max(1, Math.ceil(dates.length / max)));
}

function ticksEvery(dates: readonly string[], unit: TimeUnit, every: number): { index: number; label: string }[] {
  const n = dates.length;
  if (n === 0) return [];
  const years = new Set(dates.map((d) => d.slice(0, 4)));
  const label = (d: string) => {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(d);
    if (!m) return d;
    const month = monthNames[Number(m[2]) - 1] ?? m[2];
    if (unit === 'month') return `${month} ${m[1]}`;
    return years.size > 1 ? `${month} ${Number(m[3])}, ${m[1]}` : `${month} ${Number(m[3])}`;
  };
  const out: { index: number; label: string }[] = [];
  for (let i = 0; i < n; i += every) out.push({ index: i, label: label(dates[i]!) });
  return out;
}

/** Where an x axis puts its labels: the bucket's position, the drawing's edges, a label's width per character. */
export interface AxisLayout {
  x: (index: number) => number;
  lo: number;
  hi: number;
  /** The width of one character of the labels, in the drawing's units (`chartCharPx` where a unit is a pixel). */
  charWidth: number;
  /** The least room between two labels. */
  gap?: number;
}

export type AxisTick = { index: number; label: string; anchor: 'start' | 'middle' | 'end' };

/** The span [left, right] a label of `width` covers at x with its anchor. */
export function labelSpan(x: number, width: number, anchor: AxisTick['anchor']): [number, number] {
  if (anchor === 'start') return [x, x + width];
  if (anchor === 'end') return [x - width, x];
  return [x - width / 2, x + width / 2];
}

/**
 * The date labels of an x axis that do not run into each other: as
 * `timeTicks` picks them, every k-th bucket, with k grown until each label
 * ends (plus the gap) before the next begins. A label near an edge is
 * anchored to stay inside the drawing.
 */
export function spacedTimeTicks(dates: readonly string[], unit: TimeUnit, layout: AxisLayout, max = 8): AxisTick[] {
  const n = dates.length;
  const gap = layout.gap ?? 6;
  const place = (t: { index: number; label: string }): AxisTick & { span: [number, number] } => {
    const x = layout.x(t.index);
    const width = t.label.length * layout.charWidth;
    const anchor = edgeAnchor(x, layout.lo, layout.hi, width / 2);
    return { ...t, anchor, span: labelSpan(x, width, anchor) };
  };
  let placed: (AxisTick & { span: [number, number] })[] = [];
  for (let every = Math.max(1, Math.ceil(n / max)); every <= Math.max(1, n); every++) {
    placed = ticksEvery(dates, unit, every).map(place);
    if (placed.every((t, i) => i === 0 || placed[i - 1]!.span[1] + gap <= t.span[0])) break;
  }
  return placed.map(({ index, label, anchor }) => ({ index, label, anchor }));
}

/** An axis label's anchor that keeps it inside [lo, hi] when it stands within `room` of an edge. */
export function edgeAnchor(x: number, lo: number, hi: number, room: number): 'start' | 'middle' | 'end' {
  if (x - lo < room) return 'start';
  if (hi - x < room) return 'end';
  return 'middle';
}

/**
 * The values of a y axis from 0 to a round `top`: 0, the half and the top;
 * for counts (`integers`) the half only when it is a whole number, so that
 * no label rounds a 2.5 to 3.
 */
export function yTicks(top: number, integers = false): number[] {
  const half = top / 2;
  return integers && !Number.isInteger(half) ? [0, top] : [0, half, top];
}
