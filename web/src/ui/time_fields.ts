// The rules of the time field: a time of day ("HH:MM", 24-hour) shown and typed as an hour and a minute
// in the hour cycle of the formatting locale (with a morning/afternoon choice for 12-hour cycles).
import type { HourCycle } from '../format';

/** The hour and minute as the field shows them, and whether the time is in the afternoon half. */
export interface ShownTime {
  hour: string;
  minute: string;
  pm: boolean;
}

export type Segment = 'hour' | 'minute';

/** Whether the cycle shows a morning/afternoon choice beside the hour. */
export function halfDay(cycle: HourCycle): boolean {
  return cycle === 'h11' || cycle === 'h12';
}

/** The hours the cycle shows: h11 0–11, h12 1–12, h23 0–23, h24 1–24. */
function hourRange(cycle: HourCycle): [number, number] {
  if (cycle === 'h11') return [0, 11];
  if (cycle === 'h12') return [1, 12];
  if (cycle === 'h24') return [1, 24];
  return [0, 23];
}

function range(segment: Segment, cycle: HourCycle): [number, number] {
  return segment === 'hour' ? hourRange(cycle) : [0, 59];
}

const two = (n: number) => String(n).padStart(2, '0');

/** Splits "HH:MM" into what the field shows; an empty or malformed value shows empty segments. */
export function showTime(value: string, cycle: HourCycle): ShownTime {
  const m = /^(\d{2}):(\d{2})$/.exec(value);
  if (!m || Number(m[1]) > 23 || Number(m[2]) > 59) return { hour: '', minute: '', pm: false };
  const h = Number(m[1]);
  let shown = h;
  if (cycle === 'h12') shown = ((h + 11) % 12) + 1;
  else if (cycle === 'h11') shown = h % 12;
  else if (cycle === 'h24') shown = h === 0 ? 24 : h;
  return { hour: two(shown), minute: m[2], pm: h >= 12 };
}

/** The "HH:MM" value of what the field shows, or null while a segment is empty or out of range. */
export function timeValue(shown: ShownTime, cycle: HourCycle): string | null {
  if (!/^\d{1,2}$/.test(shown.hour) || !/^\d{1,2}$/.test(shown.minute)) return null;
  const hour = Number(shown.hour);
  const minute = Number(shown.minute);
  const [low, high] = hourRange(cycle);
  if (hour < low || hour > high || minute > 59) return null;
  let h = hour;
  if (cycle === 'h12') h = (hour % 12) + (shown.pm ? 12 : 0);
  else if (cycle === 'h11') h = hour + (shown.pm ? 12 : 0);
  else if (cycle === 'h24') h = hour % 24;
  return `${two(h)}:${two(minute)}`;
}

/** What a typed digit makes of a segment; `pm`, when present, is the half of the day the typed hour chose. */
export interface TypedDigit {
  text: string;
  pending: string;
  complete: boolean;
  pm?: boolean;
}

/**
 * An hour of 0 to 23 typed into the hour of a 12-hour field, as the field shows it: an afternoon hour (13 to
 * 23, and 12 in a cycle of 0 to 11) is that hour past noon, 00 is midnight, and any other hour leaves the
 * chosen half of the day as it was (12 in a cycle of 1 to 12 is noon or midnight by that choice).
 */
function halfDayHour(hour: number, cycle: HourCycle): Omit<TypedDigit, 'pending' | 'complete'> {
  if (cycle === 'h12' && hour === 0) return { text: '12', pm: false };
  if (hour > 12 || (cycle === 'h11' && hour === 12)) return { text: two(hour - 12), pm: true };
  return { text: two(hour) };
}

/**
 * A digit typed into a segment. `pending` is the digit typed just before into the same segment ("" when the
 * segment was entered afresh). Answers the segment's text, the digit now pending (when one more can follow)
 * and whether the segment is complete, after which typing goes on in the next segment. A segment never takes
 * more than two digits: a second digit that would leave the range starts the segment again with itself.
 * The hour of a 12-hour field also takes the hours of 24-hour times (a user typing "13" means 1 PM), so a
 * first digit of 2 waits for a second there too.
 */
export function typeDigit(segment: Segment, cycle: HourCycle, pending: string, digit: string): TypedDigit {
  const twelve = segment === 'hour' && halfDay(cycle);
  const [low, high] = twelve ? [0, 23] : range(segment, cycle);
  const d = Number(digit);
  if (pending !== '') {
    const both = Number(pending) * 10 + d;
    if (both >= low && both <= high) return { ...(twelve ? halfDayHour(both, cycle) : { text: two(both) }), pending: '', complete: true };
  }
  // A first digit: complete at once when no second digit can follow it within the range.
  if (d * 10 > high) return d >= low ? { text: two(d), pending: '', complete: true } : { text: '', pending: '', complete: false };
  return { text: two(d), pending: digit, complete: false };
}

/** The segment stepped by one (arrow keys), wrapping within its range; an empty segment starts at its low end. */
export function stepSegment(segment: Segment, cycle: HourCycle, text: string, by: 1 | -1): string {
  const [low, high] = range(segment, cycle);
  if (!/^\d{1,2}$/.test(text)) return two(by > 0 ? low : high);
  const n = Number(text) + by;
  return two(n > high ? low : n < low ? high : n);
}
