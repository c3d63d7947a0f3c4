import { describe, expect, test } from 'vitest';
import { dailyBurn, formatCost, formatCount, formatShare, formatTokens } from './money';

describe('money and number texts', () => {
  test.each([
    [0, '$0.00'],
    [-4, '$0.00'],
    [Number.NaN, '$0.00'],
    [Number.POSITIVE_INFINITY, '$0.00'],
    [null, '$0.00'],
    [0.004, '<$0.01'],
    [0.0099, '<$0.01'],
    [0.01, '$0.01'],
    [1.004, '$1.00'],
    [1.006, '$1.01'],
    [12.3, '$12.30'],
    [1234567.891, '$1,234,567.89'],
  ])('cost %s reads %s', (v, want) => {
    expect(formatCost(v)).toBe(want);
  });

  test('the daily burn of an answer without days is zero, never NaN or Infinity', () => {
    expect(dailyBurn(90, 30)).toBe(3);
    expect(formatCost(dailyBurn(12.5, 0))).toBe('$0.00');
    expect(formatCost(dailyBurn(Number.NaN, 3))).toBe('$0.00');
  });

  test.each([
    [950, '950'],
    [1234, '1.2K'],
    [3_456_789, '3.5M'],
    [7_100_000_000, '7.1B'],
  ])('tokens %d read %s', (v, want) => {
    expect(formatTokens(v)).toBe(want);
  });

  test('counts are grouped and shares have one decimal', () => {
    expect(formatCount(1234567)).toBe('1,234,567');
    expect(formatShare(0.4166)).toBe('41.7%');
    expect(formatShare(undefined)).toBe('0.0%');
  });
});
