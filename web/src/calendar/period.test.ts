// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  checkTimeZone,
  dragMinutes,
  edgeScrollStep,
  firstDayOfWeek,
  layoutDays,
  periodDays,
  rangeOf,
  stepAnchor,
  type DragMode,
  type PeriodView,
} from './period';
import { event, occurrence } from './test_records';

const local = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min);
const iso = (d: Date) => d.toISOString().replace(/\.\d{3}Z$/, 'Z');

describe('periods', () => {
  it.each<[PeriodView, number, Date, number, Date, Date]>([
    // view, first day of week, anchor, days shown, first day, last day
    ['day', 1, local(2026, 3, 11, 15), 1, local(2026, 3, 11), local(2026, 3, 11)],
    ['week', 1, local(2026, 3, 11), 7, local(2026, 3, 9), local(2026, 3, 15)],
    ['week', 0, local(2026, 3, 11), 7, local(2026, 3, 8), local(2026, 3, 14)],
    ['week', 1, local(2026, 3, 15), 7, local(2026, 3, 9), local(2026, 3, 15)],
    ['workweek', 0, local(2026, 3, 8), 5, local(2026, 3, 9), local(2026, 3, 13)],
    ['workweek', 1, local(2026, 3, 15), 5, local(2026, 3, 9), local(2026, 3, 13)],
    // March 2026 begins on a Sunday: with Monday first the grid starts in February and has six weeks.
    ['month', 1, local(2026, 3, 20), 42, local(2026, 2, 23), local(2026, 4, 5)],
    ['month', 0, local(2026, 3, 20), 35, local(2026, 3, 1), local(2026, 4, 4)],
    // February 2027 is exactly four weeks from a Monday.
    ['month', 1, local(2027, 2, 10), 28, local(2027, 2, 1), local(2027, 2, 28)],
    // The agenda lists two weeks from the anchor's own day, whatever day the week starts on.
    ['agenda', 1, local(2026, 3, 11, 15), 14, local(2026, 3, 11), local(2026, 3, 24)],
    ['agenda', 0, local(2026, 12, 25), 14, local(2026, 12, 25), local(2027, 1, 7)],
    // The year: every day from 1 January to 31 December, 366 of them in a leap year.
    ['year', 1, local(2026, 7, 4), 365, local(2026, 1, 1), local(2026, 12, 31)],
    ['year', 0, local(2028, 2, 29), 366, local(2028, 1, 1), local(2028, 12, 31)],
  ])('%s view with week start %i around %s', (view, firstDay, anchor, count, first, last) => {
    const days = periodDays(view, anchor, firstDay);
    expect(days).toHaveLength(count);
    expect(days[0]).toEqual(first);
    expect(days[days.length - 1]).toEqual(last);
    // Consecutive local days, each at midnight, also across a change of daylight saving time.
    days.forEach((d) => expect([d.getHours(), d.getMinutes()]).toEqual([0, 0]));
    if (view !== 'workweek') for (let i = 1; i < days.length; i++) expect(days[i].getDate()).not.toBe(days[i - 1].getDate());
  });

  it('asks for the first instant of the first day up to the instant after the last day', () => {
    const days = periodDays('week', local(2026, 3, 11), 1);
    expect(rangeOf(days)).toEqual({ from: iso(local(2026, 3, 9)), to: iso(local(2026, 3, 16)) });
  });

  it('asks for a year, also a leap year, within the 366 days the back end accepts', () => {
    for (const year of [2026, 2028]) {
      const { from, to } = rangeOf(periodDays('year', local(year, 6, 1), 1));
      expect([from, to]).toEqual([iso(local(year, 1, 1)), iso(local(year + 1, 1, 1))]);
      expect(new Date(to).getTime() - new Date(from).getTime()).toBeLessThanOrEqual(366 * 86_400_000);
    }
  });

  it.each<[PeriodView, Date, -1 | 1, Date]>([
    ['day', local(2026, 3, 1), -1, local(2026, 2, 28)],
    ['week', local(2026, 3, 11), 1, local(2026, 3, 18)],
    // From the 31st of January the next month is February, not March.
    ['month', local(2026, 1, 31), 1, local(2026, 2, 1)],
    ['month', local(2026, 1, 15), -1, local(2025, 12, 1)],
    ['agenda', local(2026, 3, 11, 15), 1, local(2026, 3, 25)],
    ['agenda', local(2026, 3, 11), -1, local(2026, 2, 25)],
    // A year step lands on 1 January, also from 29 February.
    ['year', local(2028, 2, 29), 1, local(2029, 1, 1)],
    ['year', local(2026, 7, 4), -1, local(2025, 1, 1)],
  ])('steps the %s view from %s by %i', (view, anchor, direction, expected) => {
    expect(stepAnchor(view, anchor, direction)).toEqual(expected);
  });

  it.each([
    ['en-US', 0],
    ['de-DE', 1],
    ['en-GB', 1],
    ['not a locale!', 1],
  ])('takes the first day of the week from the locale %s', (locale, day) => {
    expect(firstDayOfWeek(locale)).toBe(day);
  });
});

describe('placing appointments into days', () => {
  const days = [local(2026, 3, 10), local(2026, 3, 11), local(2026, 3, 12)];

  it('clips an appointment across midnight into both days', () => {
    const late = event('1', 'c', 'Night shift', iso(local(2026, 3, 10, 22)), iso(local(2026, 3, 11, 2)));
    const [d10, d11, d12] = layoutDays([occurrence(late)], days);
    expect(d10.map((p) => [p.top, p.bottom])).toEqual([[22 * 60, 1440]]);
    expect(d11.map((p) => [p.top, p.bottom])).toEqual([[0, 120]]);
    expect(d12).toEqual([]);
  });

  it('shows an all-day appointment on each day before its exclusive end, and first', () => {
    const trip = event('1', 'c', 'Trip', '2026-03-10T00:00:00Z', '2026-03-12T00:00:00Z', { all_day: true });
    const early = event('2', 'c', 'Breakfast', iso(local(2026, 3, 11, 7)), iso(local(2026, 3, 11, 8)));
    const [d10, d11, d12] = layoutDays([occurrence(early), occurrence(trip)], days);
    expect(d10.map((p) => p.instance.event.title)).toEqual(['Trip']);
    expect(d11.map((p) => p.instance.event.title)).toEqual(['Trip', 'Breakfast']);
    expect(d12).toEqual([]);
  });

  it('keeps a zero-length appointment in its day and sets overlapping ones side by side', () => {
    const a = event('1', 'c', 'A', iso(local(2026, 3, 11, 9)), iso(local(2026, 3, 11, 11)));
    const b = event('2', 'c', 'B', iso(local(2026, 3, 11, 10)), iso(local(2026, 3, 11, 12)));
    const c = event('3', 'c', 'C', iso(local(2026, 3, 11, 11)), iso(local(2026, 3, 11, 11, 30)));
    const after = event('4', 'c', 'D', iso(local(2026, 3, 11, 13)), iso(local(2026, 3, 11, 13)));
    const day = layoutDays(
      [a, b, c, after].map((e) => occurrence(e)),
      days,
    )[1];
    expect(day.map((p) => [p.instance.event.title, p.lane, p.lanes])).toEqual([
      ['A', 0, 2],
      ['B', 1, 2],
      // C begins when A ends: it takes A's lane again.
      ['C', 0, 2],
      ['D', 0, 1],
    ]);
  });

  it('leaves out occurrences whose times cannot be read', () => {
    const broken = event('1', 'c', 'Broken', 'soon', 'later');
    expect(layoutDays([occurrence(broken)], days).flat()).toEqual([]);
  });

  it('tells occurrences of one series apart', () => {
    const series = event('1', 'c', 'Stand-up', iso(local(2026, 3, 10, 9)), iso(local(2026, 3, 10, 9, 15)), {
      recurrence: { rrule: 'FREQ=DAILY', rdates: [], exdates: [] },
    });
    const second = occurrence(series, iso(local(2026, 3, 11, 9)), iso(local(2026, 3, 11, 9, 15)), '20260311T090000Z');
    const laid = layoutDays([occurrence(series, series.start, series.end, '20260310T090000Z'), second], days);
    expect(laid[0]).toHaveLength(1);
    expect(laid[1]).toHaveLength(1);
    expect(laid[0][0].key).not.toBe(laid[1][0].key);
  });
});

describe('a crowded series drawn as one block a day', () => {
  const days = [local(2026, 3, 10), local(2026, 3, 11)];
  // A series every minute from 00:00 to 23:59 on both days, and a stand-up at 09:00 on each.
  const flood = event('9', 'c', 'Flood', iso(local(2026, 3, 10, 0)), iso(local(2026, 3, 10, 0, 1)), {
    recurrence: { rrule: 'FREQ=MINUTELY', rdates: [], exdates: [] },
  });
  const minutes = Array.from({ length: 2 * 1440 }, (_, m) => occurrence(flood, iso(local(2026, 3, 10, 0, m)), iso(local(2026, 3, 10, 0, m + 1)), `m${m}`));
  const standUp = (day: number) => occurrence(event(`s${day}`, 'c', 'Stand-up', iso(local(2026, 3, day, 9)), iso(local(2026, 3, day, 9, 15))));

  // Its occurrences would take a lane each for every quarter hour of the day.
  it('draws a flood overlapping itself as drawn as one block beside the stand-up', () => {
    const laid = layoutDays([...minutes, standUp(10), standUp(11)], days);
    for (const day of laid) {
      expect(day.map((p) => [p.instance.event.title, p.top, p.bottom, p.count, p.lane, p.lanes])).toEqual([
        ['Flood', 0, 1440, 1440, 0, 2],
        ['Stand-up', 540, 555, undefined, 1, 2],
      ]);
    }
  });

  it.each([
    ['every half hour', 30, 48],
    ['every quarter hour', 15, 96],
    ['every ten minutes', 10, 1],
  ])('draws a series %s apart unless it would overlap itself', (_name, every, pieces) => {
    const series = event('7', 'c', 'Round', iso(local(2026, 3, 10, 0)), iso(local(2026, 3, 10, 0, 5)), {
      recurrence: { rrule: 'FREQ=MINUTELY', rdates: [], exdates: [] },
    });
    const rounds = Array.from({ length: 1440 / every }, (_, i) =>
      occurrence(series, iso(local(2026, 3, 10, 0, i * every)), iso(local(2026, 3, 10, 0, i * every + 5)), `r${i}`),
    );
    const [first] = layoutDays(rounds, days);
    expect(first).toHaveLength(pieces);
    if (pieces === 1) expect(first[0].count).toBe(1440 / every);
  });
});

describe('dragging in the day grid', () => {
  it.each<[DragMode, number, number, number, { top: number; bottom: number }]>([
    // mode, top, bottom, minutes dragged, result
    ['move', 540, 600, 62, { top: 600, bottom: 660 }],
    ['move', 540, 600, -7, { top: 540, bottom: 600 }],
    ['move', 540, 600, -900, { top: 0, bottom: 60 }],
    ['move', 1380, 1440, 120, { top: 1380, bottom: 1440 }],
    ['end', 540, 600, 38, { top: 540, bottom: 645 }],
    // The end dragged above the start stops 15 minutes after it.
    ['end', 540, 600, -300, { top: 540, bottom: 555 }],
    ['end', 540, 600, 2000, { top: 540, bottom: 1440 }],
    ['start', 540, 600, 120, { top: 585, bottom: 600 }],
    ['start', 540, 600, -600, { top: 0, bottom: 600 }],
  ])('%s %i–%i by %i', (mode, top, bottom, delta, expected) => {
    expect(dragMinutes(mode, top, bottom, delta)).toEqual(expected);
  });
});

describe('the additional time zone', () => {
  it.each<[string, { zone: string | null } | { error: string }]>([
    ['Europe/Amsterdam', { zone: 'Europe/Amsterdam' }],
    ['  america/new_york ', { zone: 'America/New_York' }],
    ['UTC', { zone: 'UTC' }],
    // An empty field removes the zone.
    ['', { zone: null }],
    ['   ', { zone: null }],
    ['Mars/Olympus_Mons', { error: 'Choose a valid time zone.' }],
    ['Europe/Amsterdam; DROP', { error: 'Choose a valid time zone.' }],
  ])('%j', (typed, checked) => {
    expect(checkTimeZone(typed)).toEqual(checked);
  });
});

describe('the grid scrolling under a dragged appointment', () => {
  it.each<[string, number, number]>([
    ['near the top edge it scrolls up', 110, -12],
    ['on the top edge itself', 100, -12],
    ['above the grid', 40, -12],
    ['in the middle it stays', 300, 0],
    ['24 pixels in from an edge it stays', 124, 0],
    ['near the bottom edge it scrolls down', 590, 12],
    ['below the grid', 700, 12],
  ])('%s', (_, y, step) => {
    expect(edgeScrollStep(y, 100, 600)).toBe(step);
  });

  it('does not scroll a grid too short for both edges', () => {
    expect(edgeScrollStep(110, 100, 140)).toBe(0);
  });
});
