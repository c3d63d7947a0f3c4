// Money, token and percentage texts of the dashboards.

const grouped2 = new Intl.NumberFormat('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
const grouped0 = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });

/** "$1,234.56"; "<$0.01" under one cent; "$0.00" for zero, negatives and anything not a finite number. */
export function formatCost(v: number | null | undefined): string {
  if (typeof v !== 'number' || !Number.isFinite(v) || v <= 0) return '$0.00';
  if (v < 0.01) return '<$0.01';
  return `$${grouped2.format(v)}`;
}

/** Total cost per day of the answer; no days gives 0 (never NaN or Infinity). */
export function dailyBurn(totalCost: number, days: number): number {
  if (!Number.isFinite(totalCost) || !(days > 0)) return 0;
  return totalCost / days;
}

/** Whole numbers with grouping ("12,345"); "0" for anything not finite. */
export function formatCount(v: number | null | undefined): string {
  if (typeof v !== 'number' || !Number.isFinite(v)) return '0';
  return grouped0.format(v);
}

/** Token counts shortened: 950, 1.2K, 3.4M, 5.6B. */
export function formatTokens(v: number | null | undefined): string {
  if (typeof v !== 'number' || !Number.isFinite(v)) return '0';
  const a = Math.abs(v);
  if (a >= 1e9) return `${(v / 1e9).toFixed(1)}B`;
  if (a >= 1e6) return `${(v / 1e6).toFixed(1)}M`;
  if (a >= 1e3) return `${(v / 1e3).toFixed(1)}K`;
  return String(Math.round(v));
}

/** A share in [0, 1] as a percentage with one decimal ("42.5%"). */
export function formatShare(v: number | null | undefined): string {
  if (typeof v !== 'number' || !Number.isFinite(v)) return '0.0%';
  return `${(v * 100).toFixed(1)}%`;
}

/**
 * A figure the server already gives in percent (0 to 100: the cache hit
 * rate, the failure rate) with one decimal ("89.9%"); formatShare is for
 * fractions.
 */
export function formatPercent(v: number | null | undefined): string {
  if (typeof v !== 'number' || !Number.isFinite(v)) return '0.0%';
  return `${v.toFixed(1)}%`;
}

/** A number with at most `digits` decimals, trailing zeros dropped ("1.5", "2"). */
export function formatDecimal(v: number | null | undefined, digits = 1): string {
  if (typeof v !== 'number' || !Number.isFinite(v)) return '0';
  return String(Number(v.toFixed(digits)));
}
