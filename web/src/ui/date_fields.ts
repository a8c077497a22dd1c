// The rules of the date field: a date ("YYYY-MM-DD") shown and typed as a day, a month and a year in the
// order of the formatting locale's dates, each segment taking its own digits.
import type { DateSegment } from '../format';

/** The day, month and year as the field shows them. */
export type ShownDate = Record<DateSegment, string>;

const two = (n: number) => String(n).padStart(2, '0');

/** Splits "YYYY-MM-DD" into what the field shows; an empty or malformed value shows empty segments. */
export function showDate(value: string): ShownDate {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value);
  if (!m || dateValue({ year: m[1], month: m[2], day: m[3] }) === null) return { day: '', month: '', year: '' };
  return { day: m[3], month: m[2], year: m[1] };
}

function daysIn(year: number, month: number): number {
  return new Date(year, month, 0).getDate();
}

/** The "YYYY-MM-DD" value of what the field shows, or null while a segment is empty or the date does not exist. */
export function dateValue(shown: ShownDate): string | null {
  if (!/^\d{1,2}$/.test(shown.day) || !/^\d{1,2}$/.test(shown.month) || !/^\d{4}$/.test(shown.year)) return null;
  const [day, month, year] = [Number(shown.day), Number(shown.month), Number(shown.year)];
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysIn(year, month)) return null;
  return `${shown.year}-${two(month)}-${two(day)}`;
}

/** The digits a segment takes and the highest value of its first two digits (the year takes four, any). */
function highest(segment: DateSegment): number {
  return segment === 'day' ? 31 : segment === 'month' ? 12 : 9999;
}

/** What a typed digit makes of a segment. */
export interface TypedDateDigit {
  text: string;
  pending: string;
  complete: boolean;
}

/**
 * A digit typed into a segment. `pending` holds the digits typed just before into the same segment ("" when
 * the segment was entered afresh). The day and the month take two digits at most, and complete at once when
 * no second digit can follow within their range (a 4 in the day is the 4th); a second digit that would leave
 * the range starts the segment again with itself. The year takes four digits.
 */
export function typeDateDigit(segment: DateSegment, pending: string, digit: string): TypedDateDigit {
  if (segment === 'year') {
    const text = (pending + digit).slice(-4);
    return text.length === 4 ? { text, pending: '', complete: true } : { text, pending: text, complete: false };
  }
  const high = highest(segment);
  const d = Number(digit);
  if (pending !== '') {
    const both = Number(pending) * 10 + d;
    if (both >= 1 && both <= high) return { text: two(both), pending: '', complete: true };
    if (both === 0) return { text: '', pending: '', complete: false };
  }
  if (d * 10 > high) return { text: two(d), pending: '', complete: true };
  return { text: two(d), pending: digit, complete: false };
}

/** The segment stepped by one (arrow keys), wrapping within its range; an empty segment starts at its low end. */
export function stepDateSegment(segment: DateSegment, text: string, by: 1 | -1): string {
  if (segment === 'year') {
    if (!/^\d{4}$/.test(text)) return String(new Date().getFullYear());
    return String(Math.min(9999, Math.max(1, Number(text) + by))).padStart(4, '0');
  }
  const high = highest(segment);
  if (!/^\d{1,2}$/.test(text)) return two(by > 0 ? 1 : high);
  const n = Number(text) + by;
  return two(n > high ? 1 : n < 1 ? high : n);
}

/** A whole date pasted into the field, read in the field's order (any marks between the numbers); null when it is none. */
export function pastedDate(text: string, segments: DateSegment[]): ShownDate | null {
  const numbers = text.trim().split(/\D+/);
  if (numbers.length !== 3 || numbers.some((n) => n === '')) return null;
  const shown: ShownDate = { day: '', month: '', year: '' };
  segments.forEach((segment, i) => {
    shown[segment] = segment === 'year' ? numbers[i] : numbers[i].padStart(2, '0');
  });
  return dateValue(shown) === null ? null : shown;
}
