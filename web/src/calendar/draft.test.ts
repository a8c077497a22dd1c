// @vitest-environment node
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  attendeesFor,
  buildDraft,
  checkTimes,
  fieldsOf,
  newFields,
  openableMeetingLink,
  lastInvitee,
  readInvitees,
  withInvitee,
  repeatOf,
  spanOf,
  withStart,
  localZone,
  otherWallTime,
  type EditorFields,
} from './draft';
import { REV_B, detail, event } from './test_records';

const TOKEN = '0b7d3c1e-8a59-4c4e-9a44-2f3a2b8c9d10';
const local = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min);
const iso = (d: Date) => d.toISOString().replace(/\.\d{3}Z$/, 'Z');

function fields(over: Partial<EditorFields>): EditorFields {
  return { ...newFields('appointment', local(2026, 3, 11, 9), '5'), ...over };
}

describe('a local time the clock skips', () => {
  // Amsterdam's clocks go from 02:00 to 03:00 on 29 March 2026: 02:30 does not exist there that night.
  const zone = process.env.TZ;
  beforeAll(() => {
    process.env.TZ = 'Europe/Amsterdam';
  });
  afterAll(() => {
    process.env.TZ = zone;
  });
  it.each([
    ['a start in the skipped hour', '2026-03-29', '02:30', '04:00', 'Choose a valid date and time. This time may not exist because of daylight saving.'],
    ['an end in the skipped hour', '2026-03-29', '01:00', '02:15', 'Choose a valid date and time. This time may not exist because of daylight saving.'],
    ['times around it', '2026-03-29', '01:30', '03:30', null],
    ['the same times a day later', '2026-03-30', '02:30', '03:30', null],
  ])('%s', (_, date, start, end, error) => {
    const f = { ...newFields('appointment', new Date(2026, 2, 30, 9), '5'), startDate: date, endDate: date, startTime: start, endTime: end };
    const checked = checkTimes(f);
    expect('error' in checked ? checked.error : null).toBe(error);
  });
});

describe('times of the editor', () => {
  it.each<[string, Partial<EditorFields>, { start: string; end: string } | { error: string }]>([
    ['an hour', {}, { start: iso(local(2026, 3, 11, 9)), end: iso(local(2026, 3, 11, 10)) }],
    ['end equal to start', { endTime: '09:00' }, { error: 'The end time must be after the start time.' }],
    ['end before start', { endDate: '2026-03-10', endTime: '12:00' }, { error: 'The end time must be after the start time.' }],
    ['over midnight', { endDate: '2026-03-12', endTime: '01:00' }, { start: iso(local(2026, 3, 11, 9)), end: iso(local(2026, 3, 12, 1)) }],
    ['a time that is not one', { startTime: '' }, { error: 'Choose a valid date and time.' }],
    ['all day, one day', { allDay: true, endDate: '2026-03-12' }, { start: '2026-03-11T00:00:00Z', end: '2026-03-12T00:00:00Z' }],
    ['all day ending where it starts', { allDay: true, endDate: '2026-03-11' }, { error: 'The end date is exclusive and must be after the start date.' }],
  ])('%s', (_, over, expected) => {
    expect(checkTimes(fields(over))).toEqual(expected);
  });
});

describe('a start moved in the editor', () => {
  const HOUR = 3_600_000;
  // An appointment of 21:30 to 22:30 on 11 March, unless the case says otherwise.
  const evening = (over: Partial<EditorFields> = {}) => fields({ startTime: '21:30', endTime: '22:30', ...over });
  it.each<[string, EditorFields, Partial<Pick<EditorFields, 'startDate' | 'startTime'>>, number | null, Partial<EditorFields>]>([
    ['a later time keeps the hour, past midnight', evening(), { startTime: '23:30' }, HOUR, { endDate: '2026-03-12', endTime: '00:30' }],
    ['an earlier time keeps the hour', evening(), { startTime: '14:15' }, HOUR, { endDate: '2026-03-11', endTime: '15:15' }],
    ['another day keeps day and length', evening({ endTime: '23:45' }), { startDate: '2026-03-13' }, 2.25 * HOUR, { endDate: '2026-03-13', endTime: '23:45' }],
    ['all day, two days', fields({ allDay: true, endDate: '2026-03-13' }), { startDate: '2026-03-20' }, 2, { endDate: '2026-03-22' }],
    ['no length known: the end stays', evening(), { startTime: '23:00' }, null, { endDate: '2026-03-11', endTime: '22:30' }],
    ['a start that is no time yet: the end stays', evening(), { startTime: '' }, HOUR, { endDate: '2026-03-11', endTime: '22:30' }],
  ])('%s', (_, before, change, span, expected) => {
    expect(withStart(before, change, span)).toEqual({ ...before, ...change, ...expected });
  });

  it.each<[string, Partial<EditorFields>, number | null]>([
    ['an hour', {}, 3_600_000],
    ['over midnight', { endDate: '2026-03-12', endTime: '01:00' }, 16 * 3_600_000],
    ['an end before the start', { endTime: '08:00' }, null],
    ['an end at the start', { endTime: '09:00' }, null],
    ['a time not filled in', { endTime: '' }, null],
    ['all day, three days', { allDay: true, endDate: '2026-03-14' }, 3],
  ])('the length of %s', (_, over, span) => {
    expect(spanOf(fields(over))).toBe(span);
  });
});

const ROOM = {
  address: { name: 'Room 1', email: 'room1@example.org' },
  kind: 'Room' as const,
  role: 'NonParticipant' as const,
  partstat: 'Accepted' as const,
  rsvp: false,
};

describe('invitees', () => {
  it.each<[string, ReturnType<typeof readInvitees>]>([
    ['', { emails: [] }],
    ['ann@example.org, Bob@Example.org; bob@example.org\n', { emails: ['ann@example.org', 'Bob@Example.org'] }],
    ['ann@example.org, not an address', { invalid: 'not an address' }],
    ['Ann <ann@example.org>', { invalid: 'Ann <ann@example.org>' }],
  ])('reads %j', (text, expected) => {
    expect(readInvitees(text)).toEqual(expected);
  });

  it('keeps invited people and rooms as they were and asks new people to reply', () => {
    const ann = { ...ROOM, address: { name: 'Ann', email: 'ann@example.org' }, kind: 'Individual' as const, role: 'Optional' as const };
    const gone = { ...ann, address: { name: null, email: 'gone@example.org' } };
    expect(attendeesFor(['ANN@example.org', 'new@example.org'], [ann, gone, ROOM])).toEqual([
      ann,
      { address: { name: null, email: 'new@example.org' }, kind: 'Individual', role: 'Required', partstat: 'NeedsAction', rsvp: true },
      ROOM,
    ]);
  });
});

describe('rooms', () => {
  it('keeps a listed room as it was, books a new one as a room that does not take part, and drops one taken off', () => {
    const projector = { ...ROOM, kind: 'Resource' as const, address: { name: null, email: 'projector@example.org' } };
    expect(attendeesFor([], [ROOM, projector], ['ROOM1@example.org', 'room2@example.org'])).toEqual([
      ROOM,
      { address: { name: null, email: 'room2@example.org' }, kind: 'Room', role: 'NonParticipant', partstat: 'NeedsAction', rsvp: true },
    ]);
  });

  it('keeps a person and a room of the same address apart', () => {
    const ann = { ...ROOM, kind: 'Individual' as const, role: 'Required' as const, address: { name: 'Ann', email: 'room1@example.org' } };
    expect(attendeesFor(['room1@example.org'], [ann, ROOM], [])).toEqual([ann]);
  });
});

describe('the record sent to events.upsert', () => {
  const times = { start: '2026-03-11T09:00:00Z', end: '2026-03-11T10:00:00Z' };

  it('makes a new appointment with a creation token and the defaults', () => {
    const draft = buildDraft(fields({ title: '  Dentist  ' }), null, times, [], null, TOKEN);
    expect(draft).toMatchObject({
      id: null,
      expected_revision: null,
      creation_token: TOKEN,
      uid: null,
      calendar_id: '5',
      title: 'Dentist',
      status: 'Confirmed',
      transparency: 'Busy',
      reminders: [],
      recurrence: null,
      recurrence_id: null,
      organizer: null,
      meet: null,
      attachments: [],
    });
  });

  it('gives a new meeting a reminder 15 minutes before; a new appointment none', () => {
    expect(newFields('meeting', local(2026, 3, 11, 9), '5').reminder).toBe(15);
    expect(newFields('appointment', local(2026, 3, 11, 9), '5').reminder).toBeNull();
    const meeting = buildDraft(newFields('meeting', local(2026, 3, 11, 9), '5'), null, times, [], null, TOKEN);
    expect(meeting.reminders).toEqual([{ minutes_before: 15, description: null }]);
  });

  it('saves an edited appointment against the revision it loaded and keeps what the editor does not show', () => {
    const stored = event('9', '5', 'Review', times.start, times.end, {
      organizer: { name: 'Me', email: 'me@example.org' },
      status: 'Tentative',
      transparency: 'Free',
      recurrence: { rrule: 'FREQ=WEEKLY', rdates: [], exdates: [] },
      recurrence_id: '20260311T090000Z',
      reminders: [
        { minutes_before: 10, description: 'Soon' },
        { minutes_before: 60, description: null },
      ],
    });
    const loaded = detail(stored, REV_B);
    const f = fieldsOf(stored);
    const draft = buildDraft({ ...f, title: 'Review v2' }, loaded, times, stored.attendees, stored.recurrence, TOKEN);
    expect(draft).toMatchObject({
      id: '9',
      expected_revision: REV_B,
      creation_token: null,
      uid: 'uid-9',
      title: 'Review v2',
      status: 'Tentative',
      transparency: 'Free',
      recurrence_id: '20260311T090000Z',
      organizer: { name: 'Me', email: 'me@example.org' },
    });
    // The first reminder is unchanged: every reminder stays as stored.
    expect(draft.reminders).toEqual(stored.reminders);
    expect(buildDraft({ ...f, reminder: 30 }, loaded, times, [], null, TOKEN).reminders).toEqual([{ minutes_before: 30, description: null }]);
    expect(buildDraft({ ...f, reminder: null }, loaded, times, [], null, TOKEN).reminders).toEqual([]);
  });

  it('sends an all-day appointment without a time zone', () => {
    const draft = buildDraft(fields({ allDay: true }), null, { start: '2026-03-11T00:00:00Z', end: '2026-03-12T00:00:00Z' }, [], null, TOKEN);
    expect([draft.all_day, draft.tz]).toEqual([true, null]);
  });

  it('reads a stored all-day appointment back as the same dates in every time zone', () => {
    const f = fieldsOf(event('1', '5', 'Holiday', '2026-03-11T00:00:00Z', '2026-03-13T00:00:00Z', { all_day: true }));
    expect([f.startDate, f.endDate, f.allDay]).toEqual(['2026-03-11', '2026-03-13', true]);
  });
});

describe('the repetition a stored rule shows', () => {
  // Monday 21 December 2026, 11:00 local time.
  const start = local(2026, 12, 21, 11);
  const rule = (rrule: string | null, over: { rdates?: string[]; exdates?: string[] } = {}) => ({ rrule, rdates: [], exdates: [], ...over });
  it.each<[string, ReturnType<typeof rule>, string]>([
    ['the weekly rule this program writes', rule('FREQ=WEEKLY;INTERVAL=1;BYDAY=MO'), 'Weekly'],
    ['the same parts in a server order', rule('BYDAY=MO;FREQ=WEEKLY;INTERVAL=1'), 'Weekly'],
    ['a bare weekly rule', rule('FREQ=WEEKLY'), 'Weekly'],
    ['daily', rule('FREQ=DAILY;INTERVAL=1'), 'Daily'],
    ['monthly on the start day', rule('FREQ=MONTHLY;BYMONTHDAY=21;INTERVAL=1'), 'Monthly'],
    ['yearly on the start date', rule('FREQ=YEARLY;BYMONTH=12;BYMONTHDAY=21;INTERVAL=1'), 'Yearly'],
    ['weekly on another day', rule('FREQ=WEEKLY;INTERVAL=1;BYDAY=TU'), 'Custom'],
    ['weekly on two days', rule('FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,WE'), 'Custom'],
    ['every second week', rule('FREQ=WEEKLY;INTERVAL=2;BYDAY=MO'), 'Custom'],
    ['a count', rule('FREQ=WEEKLY;INTERVAL=1;BYDAY=MO;COUNT=5'), 'Custom'],
    ['an end date', rule('FREQ=DAILY;UNTIL=20270101T000000Z'), 'Custom'],
    ['an excluded date', rule('FREQ=WEEKLY;BYDAY=MO', { exdates: ['2026-12-28T11:00:00Z'] }), 'Custom'],
    ['extra dates only', rule(null, { rdates: ['2026-12-28T11:00:00Z'] }), 'Custom'],
    ['monthly on another day', rule('FREQ=MONTHLY;BYMONTHDAY=1'), 'Custom'],
  ])('%s', (_, recurrence, expected) => {
    expect(repeatOf(recurrence, start)).toBe(expected);
  });

  it('opens a weekly appointment with "Weekly" chosen', () => {
    const stored = event('7', '5', 'Stand-up', start.toISOString(), local(2026, 12, 21, 12).toISOString(), {
      recurrence: rule('FREQ=WEEKLY;INTERVAL=1;BYDAY=MO'),
    });
    expect(fieldsOf(stored).repeat).toBe('Weekly');
  });
});

describe('the time zone an appointment names', () => {
  const at = new Date('2026-03-11T09:00:00Z');
  it.each([
    ['the local zone itself', localZone() ?? 'UTC', false],
    // Fourteen hours ahead of UTC: another wall-clock time wherever these tests run.
    ['a zone fourteen hours ahead', 'Pacific/Kiritimati', true],
    ['an unknown zone', 'Not/A_Zone', true],
  ])('%s shows another wall-clock time: %s', (_, zone, other) => {
    expect(otherWallTime(zone, at)).toBe(other);
  });
});

describe('meeting links', () => {
  it.each([
    ['https://meet.example.org/abc', 'https://meet.example.org/abc'],
    ['http://meet.example.org/abc', null],
    ['https://user:secret@meet.example.org/abc', null],
    ['javascript:alert(1)', null],
    ['not a link', null],
    [null, null],
  ])('%s opens as %s', (url, expected) => {
    expect(openableMeetingLink(url)).toBe(expected);
  });
});

describe('the invitee being typed', () => {
  it.each<[string, string, string]>([
    ['', '', 'ann@example.org, '],
    ['an', 'an', 'ann@example.org, '],
    ['bob@example.org, an', 'an', 'bob@example.org, ann@example.org, '],
    ['bob@example.org;an ', 'an', 'bob@example.org; ann@example.org, '],
    ['bob@example.org, ', '', 'bob@example.org, ann@example.org, '],
  ])('in %j is %j; choosing ann gives %j', (text, typed, chosen) => {
    expect(lastInvitee(text)).toBe(typed);
    expect(withInvitee(text, 'ann@example.org')).toBe(chosen);
  });
});
