import { describe, expect, test } from 'vitest';
import { formatMinutes } from './time';

describe('durations', () => {
  test.each([
    [42.5, '42.5 min'],
    [5, '5 min'],
    [60, '1 h'],
    [90, '1.5 h'],
    // 36 h 4.5 min: an average session of a day and a half.
    [2164.5, '36.1 h'],
    [47 * 60, '47 h'],
    [48 * 60, '2 days'],
    // 3 days and 4.8 hours.
    [3 * 1440 + 288, '3.2 days'],
    [0, '0 min'],
    [-3, '0 min'],
    [Number.NaN, '0 min'],
    [null, '0 min'],
    [undefined, '0 min'],
  ])('%s minutes read %s', (minutes, want) => {
    expect(formatMinutes(minutes)).toBe(want);
  });
});
