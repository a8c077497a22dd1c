// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { EventInstance } from '../bindings';
import {
  initialCalendarSurface,
  nearestOccurrence,
  reduceCalendarSurface,
  type CalendarSurfaceEvent,
  type CalendarSurfaceState,
} from './calendar_surface_state';
import { calendarView, detail, event, listed, occurrence } from './test_records';

const TODAY = new Date(2026, 2, 10, 13, 0);
const lunch = occurrence(event('1', '40', 'Lunch', '2026-03-10T12:00:00Z', '2026-03-10T13:00:00Z'));
const review = occurrence(event('2', '40', 'Review', '2026-03-10T15:00:00Z', '2026-03-10T16:00:00Z'));
const standUp = event('3', '40', 'Stand-up', '2026-03-09T08:00:00Z', '2026-03-09T08:15:00Z', {
  recurrence: { rrule: 'FREQ=DAILY', rdates: [], exdates: [] } as never,
});
const monday = occurrence(standUp, '2026-03-09T08:00:00Z', '2026-03-09T08:15:00Z', '20260309T080000Z');
const tuesday = occurrence(standUp, '2026-03-10T08:00:00Z', '2026-03-10T08:15:00Z', '20260310T080000Z');

function run(events: CalendarSurfaceEvent[], start: Partial<CalendarSurfaceState> = {}): CalendarSurfaceState {
  return events.reduce(reduceCalendarSurface, { ...initialCalendarSurface(TODAY), ...start });
}

const click = (instance: EventInstance, extend = false): CalendarSurfaceEvent => ({ type: 'clicked', instance, extend, overView: false });
const titles = (list: readonly EventInstance[]) => list.map((i) => i.event.title);

describe('selecting appointments', () => {
  it.each<[string, CalendarSurfaceEvent[], string | null, string[]]>([
    ['a click selects one', [click(lunch)], 'Lunch', []],
    ['an extending click chooses the selected one and the clicked one', [click(lunch), click(review, true)], null, ['Lunch', 'Review']],
    ['an extending click on a chosen one takes it out, leaving one selected', [click(lunch), click(review, true), click(lunch, true)], 'Review', ['Review']],
    ['a plain click after choosing starts again', [click(lunch), click(review, true), click(monday)], 'Stand-up', []],
  ])('%s', (_, events, selected, chosen) => {
    const s = run(events);
    expect([s.selected?.event.title ?? null, titles(s.chosen)]).toEqual([selected, chosen]);
  });

  it.each<[string, EventInstance[], EventInstance | null]>([
    ['the same occurrence in the new answer', [{ ...lunch }], lunch],
    ['the occurrence of the same series and recurrence moved in time', [{ ...monday, start: '2026-03-09T09:00:00Z' }], monday],
    ['nothing when it is gone', [review], null],
  ])('after a reload the selection is %s', (_, reloaded, expected) => {
    const s = run([click(expected ?? lunch), { type: 'reloaded', openable: reloaded }]);
    if (expected === null) expect(s.selected).toBeNull();
    else expect(s.selected).toBe(reloaded[0]);
  });

  it('finds the occurrence nearest to the time a reminder named', () => {
    expect(nearestOccurrence([monday, tuesday, lunch], '3', new Date('2026-03-10T07:00:00Z').getTime())).toBe(tuesday);
    expect(nearestOccurrence([lunch], '3', 0)).toBeNull();
  });
});

describe('the period read', () => {
  const instances = listed([lunch, occurrence(event('9', '90', 'Private', '2026-03-10T09:00:00Z', '2026-03-10T10:00:00Z'))]);
  const calendars = [calendarView('40', '1', 'Work'), calendarView('90', '2', 'Home')];
  it.each<[string, string[] | null, string[], string[]]>([
    ['every account', null, ['Work', 'Home'], ['Lunch', 'Private']],
    ["the profile's accounts only", ['1'], ['Work'], ['Lunch']],
  ])('shows the calendars and appointments of %s', (_, shown, names, appointments) => {
    const s = run([{ type: 'listed', calendars, instances, shown }]);
    expect([s.calendars?.map((c) => c.calendar.name), titles(s.instances)]).toEqual([names, appointments]);
  });

  it('keeps what is shown when a read fails, and says why', () => {
    const shown = run([{ type: 'listed', calendars, instances, shown: null }]);
    const failed = run([{ type: 'loadFailed', error: 'Offline' }, { type: 'loadEnded' }], shown);
    expect([titles(failed.instances), failed.error, failed.loaded]).toEqual([['Lunch', 'Private'], 'Offline', true]);
  });

  // A refused move sets its error and reads the period again at once: the read must not take the refusal away.
  it.each<[string, CalendarSurfaceEvent[], string | null]>([
    ["a refused change's error stays through the reload after it", [{ type: 'failed', error: 'Refused' }], 'Refused'],
    ['a failed read is cleared by the next read that succeeds', [{ type: 'loadFailed', error: 'Offline' }], null],
    [
      'a refusal after a failed read stays',
      [
        { type: 'loadFailed', error: 'Offline' },
        { type: 'failed', error: 'Refused' },
      ],
      'Refused',
    ],
    [
      'a failed read after a refusal is cleared',
      [
        { type: 'failed', error: 'Refused' },
        { type: 'loadFailed', error: 'Offline' },
      ],
      null,
    ],
    ['a dismissed refusal stays away', [{ type: 'failed', error: 'Refused' }, { type: 'errorDismissed' }], null],
  ])('%s', (_, before, error) => {
    const s = run([...before, { type: 'listed', calendars, instances, shown: null }]);
    expect(s.error).toBe(error);
  });

  it.each<[string, string, boolean, number]>([
    ['goes to the day of an appointment saved outside the period', '2026-04-02T09:00:00Z', false, new Date(2026, 3, 2).getTime()],
    ['stays for an appointment saved inside it', '2026-03-10T09:00:00Z', false, new Date(2026, 2, 10).getTime()],
    ['stays for an all-day appointment', '2026-04-02', true, new Date(2026, 2, 10).getTime()],
  ])('after the editor saves, the period %s', (_, start, allDay, anchor) => {
    const saved = detail(event('5', '40', 'Trip', start, start, { all_day: allDay }));
    const s = run([
      { type: 'editor', request: { kind: 'edit', detail: saved } },
      { type: 'saved', detail: saved, days: [new Date(2026, 2, 10)], notice: 'Saved' },
    ]);
    expect([s.anchor.getTime(), s.editor, s.notice]).toEqual([anchor, null, 'Saved']);
  });
});

describe('the grid of hours', () => {
  it.each<[number, number]>([
    [2, 2],
    [-1, 0],
    [9, 3],
    [1.6, 2],
  ])('a zoom to step %s is step %s', (zoom, step) => {
    expect(run([{ type: 'zoomed', zoom }]).zoom).toBe(step);
  });

  it('keeps the additional time zone chosen and closes its dialog', () => {
    const s = run([
      { type: 'zoneDialog', open: true },
      { type: 'extraZone', zone: 'Asia/Tokyo' },
    ]);
    expect([s.extraZone, s.zoneDialog]).toEqual(['Asia/Tokyo', false]);
    expect(run([{ type: 'extraZone', zone: null }], s).extraZone).toBeNull();
  });
});
