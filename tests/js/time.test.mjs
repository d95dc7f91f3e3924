// Times as the page shows them (js/time.js): relative times at the edges of each unit,
// and the local date and time with its padding.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { ago, localTime } from '../../assets/web/v1/js/time.js';

describe('ago', () => {
  test('the largest whole unit, in words', () => {
    const NOW = 1_800_000_000;
    const MINUTE = 60, HOUR = 3600, DAY = 86400;
    const cases = [
      [0, 'just now'],
      [59, 'just now'],
      [-3600, 'just now'], // a clock ahead of this one
      [MINUTE, '1 minute ago'],
      [2 * MINUTE - 1, '1 minute ago'],
      [2 * MINUTE, '2 minutes ago'],
      [HOUR - 1, '59 minutes ago'],
      [HOUR, '1 hour ago'],
      [23 * HOUR, '23 hours ago'],
      [DAY, 'yesterday'],
      [2 * DAY - 1, 'yesterday'],
      [2 * DAY, '2 days ago'],
      [7 * DAY, '1 week ago'],
      [29 * DAY, '4 weeks ago'],
      [30 * DAY, '1 month ago'],
      [364 * DAY, '12 months ago'],
      [365 * DAY, '1 year ago'],
      [3 * 365 * DAY, '3 years ago'],
      [0.5, 'just now'],
      [MINUTE + 0.5, '1 minute ago'],
    ];
    for (const [past, want] of cases) assert.equal(ago(NOW - past, NOW), want, `${past} s`);
  });

  test('now is the clock\'s time unless given', () => {
    assert.equal(ago(Date.now() / 1000 - 7200), '2 hours ago');
  });
});

describe('localTime', () => {
  test('year, month, day, hours and minutes in local time, padded', () => {
    assert.equal(localTime(new Date(2026, 11, 30, 23, 20)), '2026-12-30 23:20');
    assert.equal(localTime(new Date(2027, 0, 2, 3, 4, 59)), '2027-01-02 03:04');
  });
});
