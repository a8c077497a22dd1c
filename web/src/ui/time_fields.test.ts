// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { HourCycle } from '../format';
import { showTime, stepSegment, timeValue, typeDigit, type Segment } from './time_fields';

/** Types the digits into the segments as the field does: a complete hour moves on to the minute. */
function typed(cycle: HourCycle, digits: string, pm = false): string | null {
  const shown = { hour: '', minute: '', pm };
  let segment: Segment = 'hour';
  let pending = '';
  for (const d of digits) {
    const r = typeDigit(segment, cycle, pending, d);
    shown[segment] = r.text;
    if (r.pm !== undefined) shown.pm = r.pm;
    pending = r.pending;
    if (r.complete && segment === 'hour') {
      segment = 'minute';
      pending = '';
    }
  }
  return timeValue(shown, cycle);
}

describe('typing a time', () => {
  it.each([
    // Two digits make the hour; the next go into the minute (the web view's field took "1324" as 23:00).
    ['h23', '1324', false, '13:24'],
    ['h23', '0905', false, '09:05'],
    // A first digit that no second digit can follow within the range is the whole hour.
    ['h23', '745', false, '07:45'],
    ['h23', '30', false, '03:00'],
    // A second digit past the range starts the hour again with itself.
    ['h23', '2530', false, '05:30'],
    ['h12', '0230', true, '14:30'],
    // In a 12-hour field an hour of the afternoon typed in 24 hours is that hour past noon, whichever half
    // was chosen ("13" took 03 PM and "23" took 02, its 3 going into the minutes); "00" is midnight.
    ['h12', '1300', false, '13:00'],
    ['h12', '1345', true, '13:45'],
    ['h12', '2359', false, '23:59'],
    ['h12', '230', false, '23:00'],
    ['h12', '0015', true, '00:15'],
    ['h12', '0115', true, '13:15'],
    ['h12', '0115', false, '01:15'],
    ['h11', '1230', false, '12:30'],
    ['h11', '2310', false, '23:10'],
    ['h12', '1200', false, '00:00'],
    ['h12', '1200', true, '12:00'],
    ['h12', '1130', true, '23:30'],
    ['h11', '0015', true, '12:15'],
    ['h24', '2400', false, '00:00'],
    // Minutes take two digits at most; a first digit above 5 is the whole minute.
    ['h23', '1007', false, '10:07'],
    ['h23', '107', false, '10:07'],
  ] as const)('%s: %s%s gives %s', (cycle, digits, pm, value) => {
    expect(typed(cycle, digits, pm)).toBe(value);
  });

  it('has no time while a segment is empty', () => {
    expect(typed('h23', '13')).toBeNull();
    expect(timeValue({ hour: '', minute: '30', pm: false }, 'h23')).toBeNull();
    expect(timeValue({ hour: '13', minute: '30', pm: false }, 'h12')).toBeNull();
  });
});

describe('showing a time', () => {
  it.each([
    ['00:05', 'h23', { hour: '00', minute: '05', pm: false }],
    ['00:05', 'h12', { hour: '12', minute: '05', pm: false }],
    ['12:40', 'h12', { hour: '12', minute: '40', pm: true }],
    ['23:59', 'h12', { hour: '11', minute: '59', pm: true }],
    ['12:00', 'h11', { hour: '00', minute: '00', pm: true }],
    ['00:00', 'h24', { hour: '24', minute: '00', pm: false }],
    ['', 'h23', { hour: '', minute: '', pm: false }],
    ['24:00', 'h23', { hour: '', minute: '', pm: false }],
  ] as const)('%s in %s', (value, cycle, shown) => {
    expect(showTime(value, cycle)).toEqual(shown);
    if (shown.hour) expect(timeValue(shown, cycle)).toBe(value);
  });

  it('steps a segment within its range, wrapping', () => {
    expect(stepSegment('hour', 'h12', '12', 1)).toBe('01');
    expect(stepSegment('hour', 'h23', '00', -1)).toBe('23');
    expect(stepSegment('minute', 'h23', '59', 1)).toBe('00');
    expect(stepSegment('minute', 'h23', '', 1)).toBe('00');
  });
});
