import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { CalendarView, Event, EventDraft, MeetLink } from '../bindings';
import { dispatch, setTransport } from '../bridge';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox, withKind, type FakeHandlers } from '../fake_bridge';
import { fieldsOf } from './draft';
import { CalendarSurface, RELOAD_SPACING_MS } from './CalendarSurface';
import { resetPaletteCache } from './CalendarList';
import { firstDayOfWeek } from './period';
import { formattingLocale } from '../i18n';
import { REV_A, REV_B, calendarView, event, listed, occurrence } from './test_records';
import { dateIn, enterDate, enterTime, timeIn } from '../test/time_input';
import { formatDate, formatTime } from '../format';

// jsdom has no pointer events: a mouse event that carries a pointer id stands in for them.
if (typeof window.PointerEvent === 'undefined') {
  class TestPointerEvent extends MouseEvent {
    readonly pointerId: number;
    constructor(type: string, init: PointerEventInit = {}) {
      super(type, init);
      this.pointerId = init.pointerId ?? 1;
    }
  }
  window.PointerEvent = TestPointerEvent as unknown as typeof PointerEvent;
}

const local = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min);
const iso = (d: Date) => d.toISOString().replace(/\.\d{3}Z$/, 'Z');
// Wednesday 11 March 2026, 10:00.
const NOW = () => local(2026, 3, 11, 10);

/** A calendar back end in memory: stored appointments with revisions, answering the surface's commands. */
function calendarBackend(calendars: CalendarView[], stored: Event[]) {
  const box = makeMailbox(1);
  // The calendars' account is a server account that sends invitations.
  box.accounts[0] = { ...box.accounts[0], capabilities: { ...box.accounts[0].capabilities, calendar: true, scheduling: true } };
  const events = new Map(stored.map((e) => [e.id, { event: e, revision: REV_A }]));
  let nextId = 100;
  let rooms = 0;
  const newLink = (): MeetLink => {
    const room = (++rooms).toString(16).padStart(32, 'a');
    return { provider: 'Corvane', url: `https://meet.example.org/${room}`, room_id: room };
  };
  const h: FakeHandlers = {
    ...fakeHandlers(box),
    'calendars.list': () => calendars,
    'calendars.palette': () => ['#E1190E', '#E1710E', '#88116A'],
    'calendars.set_visible': (a) => {
      const c = calendars.find((x) => x.calendar.id === a.id)!;
      c.is_visible = a.visible;
      return null;
    },
    'calendars.set_colour': () => null,
    'events.range': (a) => {
      const from = new Date(a.from).getTime();
      const to = new Date(a.to).getTime();
      const shown = new Set(calendars.filter((c) => c.is_visible).map((c) => c.calendar.id));
      return listed(
        [...events.values()]
          .map((d) => d.event)
          .filter((e) => shown.has(e.calendar_id) && new Date(e.start).getTime() < to && new Date(e.end).getTime() > from)
          .map((e) => occurrence(e)),
      );
    },
    'events.get': (a) => {
      const d = events.get(a.id);
      if (!d) throw new FakeError('NotFound', 'Item not found');
      return d;
    },
    'events.upsert': (a) => {
      const draft: EventDraft = a.event;
      if (draft.id) {
        const d = events.get(draft.id)!;
        if (JSON.stringify(d.revision) !== JSON.stringify(draft.expected_revision))
          throw new FakeError('Conflict', 'Event changed in another editor; reload before saving');
        const saved = { event: { ...d.event, ...draft, id: draft.id, uid: d.event.uid }, revision: REV_B };
        events.set(draft.id, saved as never);
        return saved as never;
      }
      const id = String(nextId++);
      const saved = {
        event: event(id, draft.calendar_id, draft.title, draft.start, draft.end, { ...draft, id, uid: `uid-${id}` } as Partial<Event>),
        revision: REV_A,
      };
      events.set(id, saved);
      return saved;
    },
    'events.delete': (a) => {
      if (!a.recurrenceId) events.delete(a.id);
      return null;
    },
    'events.move': () => ({ id: '1', kind: 'MoveEvents', state: 'queued' }) as never,
    'events.new_meet_link': () => newLink(),
    // As the back end adds a link: an own link is answered again, another service's refused, else a new one is
    // saved into the notes (and an empty location) as a new revision.
    'events.add_meet': (a) => {
      const d = events.get(a.id);
      if (!d) throw new FakeError('NotFound', 'Item not found');
      if (d.event.meet?.provider === 'Corvane') return d.event.meet;
      if (d.event.meet) throw new FakeError('Protocol', 'This appointment already contains a meeting link');
      const link = newLink();
      const description = `${d.event.description}${d.event.description ? '\n\n' : ''}Join Corvane Meet: ${link.url}`;
      events.set(a.id, { event: { ...d.event, meet: link, description, location: d.event.location || link.url }, revision: REV_B });
      return link;
    },
  };
  return { box, h, events };
}

async function open(calendars: CalendarView[], stored: Event[], over: FakeHandlers = {}, shownAccountIds: string[] | null = null) {
  resetPaletteCache();
  const fake = calendarBackend(calendars, stored);
  setTransport(fakeTransport(fake.box, { ...fake.h, ...over }));
  render(<CalendarSurface accounts={fake.box.accounts} shownAccountIds={shownAccountIds} now={NOW} />);
  await screen.findByRole('region', { name: 'Calendar workspace' });
  await waitFor(() => expect(screen.queryByText('Loading appointments…')).toBeNull());
  return fake;
}

const work = () => calendarView('5', '1', 'Team', { is_default: true });
const dentist = () => event('1', '5', 'Dentist', iso(local(2026, 3, 11, 9)), iso(local(2026, 3, 11, 9, 30)), { location: 'Main Street' });
const appointment = (name: RegExp | string) => screen.findByRole('button', { name });

function fill(dialog: HTMLElement, label: string, value: string) {
  const field = within(dialog).getByLabelText(label);
  if (field.classList.contains('time-input')) enterTime(field, value);
  else if (field.classList.contains('date-input')) enterDate(field, value);
  else fireEvent.change(field, { target: { value } });
}

describe('calendar surface', () => {
  it('loads the shown week and the calendars together, then the month when the month view is chosen', async () => {
    const { box } = await open([work()], [dentist()]);
    expect(await appointment(/^Dentist ?, /)).toBeTruthy();
    // The range asked for; the days it is split into are checked with the blocks of a cut series.
    const ranges = () => box.calls.filter((c) => c.cmd === 'events.range').map((c) => c.args);
    // The week of the formatting locale: from Sunday 8 or Monday 9 March, seven days.
    const sunday = firstDayOfWeek(formattingLocale()) === 0;
    const weekStart = sunday ? local(2026, 3, 8) : local(2026, 3, 9);
    expect(ranges()).toEqual([{ from: iso(weekStart), to: iso(local(2026, 3, weekStart.getDate() + 7)), calendarIds: null }]);
    expect(box.calls.some((c) => c.cmd === 'calendars.list')).toBe(true);

    fireEvent.click(screen.getByRole('button', { name: 'Month' }));
    await waitFor(() => expect(ranges()).toHaveLength(2));
    // March 2026 in whole weeks: 1 March to 4 April from Sunday, 23 February to 5 April from Monday.
    expect(ranges()[1]).toEqual(
      sunday
        ? { from: iso(local(2026, 3, 1)), to: iso(local(2026, 4, 5)), calendarIds: null }
        : { from: iso(local(2026, 2, 23)), to: iso(local(2026, 4, 6)), calendarIds: null },
    );
    expect(await appointment(/^Dentist ?, /)).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Next period' }));
    await waitFor(() => expect(ranges()).toHaveLength(3));
    expect(ranges()[2].from).toBe(iso(sunday ? local(2026, 3, 29) : local(2026, 3, 30)));
    await waitFor(() => expect(screen.queryByRole('button', { name: /^Dentist ?, / })).toBeNull());
  });

  it('shows only the calendars and appointments of the active profile', async () => {
    const other = calendarView('6', '2', 'Family');
    const party = event('2', '6', 'Party', iso(local(2026, 3, 12, 18)), iso(local(2026, 3, 12, 20)));
    await open([work(), other], [dentist(), party], {}, ['1']);
    await appointment(/^Dentist ?, /);
    expect(screen.queryByRole('button', { name: /^Party ?, / })).toBeNull();
    const list = screen.getByRole('complementary', { name: 'Calendars' });
    expect(within(list).queryByText('Family')).toBeNull();
  });

  it('reads the period and the calendars again on "Refresh calendar", and lists the invitations of the period', async () => {
    const invited = event('3', '5', 'Offsite', iso(local(2026, 3, 12, 10)), iso(local(2026, 3, 12, 12)), {
      organizer: { name: 'Ann', email: 'ann@example.org' },
      my_partstat: 'NeedsAction',
    });
    const { box, events } = await open([work()], [dentist()]);
    const invitations = await screen.findByRole('region', { name: 'Invitations in this period' });
    expect(within(invitations).getByText('No pending invitations in this period.')).toBeTruthy();
    const count = (cmd: string) => box.calls.filter((c) => c.cmd === cmd).length;
    const [ranges, lists] = [count('events.range'), count('calendars.list')];
    // Another device stored an invitation meanwhile, and no store notice said so.
    events.set('3', { event: invited, revision: REV_A });
    fireEvent.click(screen.getByRole('button', { name: 'Refresh calendar' }));
    expect(await within(invitations).findByRole('button', { name: /^Offsite/ })).toBeTruthy();
    expect([count('events.range'), count('calendars.list')]).toEqual([ranges + 1, lists + 1]);
    expect(within(invitations).getByText('Open an invitation to view its details and respond through a supported account.')).toBeTruthy();
  });

  it('creates an appointment from the editor and shows it', async () => {
    const { box } = await open([work()], []);
    fireEvent.click(screen.getByRole('button', { name: 'New Appointment' }));
    const dialog = await screen.findByRole('dialog', { name: 'New appointment' });
    fill(dialog, 'Title', ' Budget review ');
    fill(dialog, 'Start date', '2026-03-12');
    fill(dialog, 'Start time', '14:00');
    fill(dialog, 'End date', '2026-03-12');
    fill(dialog, 'End time', '15:30');
    fill(dialog, 'Location', 'Room 4');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'New appointment' })).toBeNull());
    const sent = box.calls.find((c) => c.cmd === 'events.upsert')!.args as { event: EventDraft; sendInvites: boolean };
    expect(sent.sendInvites).toBe(false);
    expect(sent.event).toMatchObject({
      id: null,
      calendar_id: '5',
      expected_revision: null,
      title: 'Budget review',
      location: 'Room 4',
      all_day: false,
      start: iso(local(2026, 3, 12, 14)),
      end: iso(local(2026, 3, 12, 15, 30)),
      reminders: [],
    });
    expect(sent.event.creation_token!.length).toBeGreaterThanOrEqual(16);
    expect(await appointment(/^Budget review ?, /)).toBeTruthy();
    expect(screen.getByRole('status').textContent).toBe('Appointment saved');
  });

  it.each([
    [
      'every second week on Thursday and Friday, five times',
      'Weekly',
      { interval: '2', days: ['Fri'], end: 'count', count: '5' },
      { interval: 2, weekdays: [4, 5], count: 5, until_date: null },
    ],
    ['daily until a last date', 'Daily', { end: 'date', until: '2026-03-31' }, { interval: 1, weekdays: [], count: null, until_date: '2026-03-31' }],
    ['monthly without end', 'Monthly', {}, { interval: 1, weekdays: [], count: null, until_date: null }],
  ])(
    'asks for a rule repeating %s',
    async (_, frequency, choice: { interval?: string; days?: string[]; end?: string; count?: string; until?: string }, expected) => {
      const { box } = await open([work()], [], { 'events.recurrence_from_options': () => ({ rrule: 'FREQ=WEEKLY', rdates: [], exdates: [] }) });
      fireEvent.click(screen.getByRole('button', { name: 'New Appointment' }));
      const dialog = await screen.findByRole('dialog', { name: 'New appointment' });
      fill(dialog, 'Title', 'Sprint review');
      // Thursday 12 March 2026.
      fill(dialog, 'Start date', '2026-03-12');
      fill(dialog, 'End date', '2026-03-12');
      fill(dialog, 'Repeat', frequency);
      if (choice.interval) fill(dialog, 'Repeat interval', choice.interval);
      for (const day of choice.days ?? []) fireEvent.click(within(within(dialog).getByRole('group', { name: 'Repeat on weekdays' })).getByLabelText(day));
      if (choice.end) fill(dialog, 'Repeat ends', choice.end);
      if (choice.count) fill(dialog, 'Occurrences', choice.count);
      if (choice.until) fill(dialog, 'Last date', choice.until);
      fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
      await waitFor(() => expect(box.calls.some((c) => c.cmd === 'events.upsert')).toBe(true));
      expect(box.calls.find((c) => c.cmd === 'events.recurrence_from_options')!.args.options).toMatchObject({ frequency, ...expected, all_day: false });
    },
  );

  it("keeps a stored weekly rule until its pattern is changed, and can't leave a weekly rule without a day", async () => {
    const rule = { rrule: 'FREQ=WEEKLY;BYDAY=TH', rdates: [], exdates: [] };
    const series = event('3', '5', 'Sprint review', iso(local(2026, 3, 12, 9)), iso(local(2026, 3, 12, 10)), { recurrence: rule });
    const { box } = await open([work()], [series], {
      'events.get': () => ({ event: series, revision: REV_B }),
      'events.upsert': () => ({ event: series, revision: REV_B }),
      'events.recurrence_from_options': () => ({ rrule: 'FREQ=WEEKLY;INTERVAL=1;BYDAY=TH;COUNT=3', rdates: [], exdates: [] }),
    });
    fireEvent.click(await appointment(/^Sprint review ?, /));
    const details = await screen.findByRole('complementary', { name: 'Appointment details' });
    await waitFor(() => expect((within(details).getByRole('button', { name: 'Edit appointment' }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(details).getByRole('button', { name: 'Edit appointment' }));
    const dialog = await screen.findByRole('dialog', { name: 'Edit appointment' });
    const kept = 'This existing series is preserved unless you choose a new repeat pattern.';
    expect(within(dialog).getByText(kept)).toBeTruthy();
    const days = within(dialog).getByRole('group', { name: 'Repeat on weekdays' });
    expect((within(days).getByLabelText('Thu') as HTMLInputElement).checked).toBe(true);
    expect((within(days).getByLabelText('Thu') as HTMLInputElement).disabled).toBe(true);
    fill(dialog, 'Repeat ends', 'count');
    fill(dialog, 'Occurrences', '3');
    expect(within(dialog).queryByText(kept)).toBeNull();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'events.upsert')).toBe(true));
    expect(box.calls.find((c) => c.cmd === 'events.recurrence_from_options')!.args.options).toMatchObject({ frequency: 'Weekly', weekdays: [4], count: 3 });
    expect((box.calls.find((c) => c.cmd === 'events.upsert')!.args as { event: EventDraft }).event.recurrence!.rrule).toContain('COUNT=3');
  });

  it('takes the end along when the start moves and changes the length when the end alone moves', async () => {
    const { box } = await open([work()], []);
    fireEvent.click(screen.getByRole('button', { name: 'New Appointment' }));
    const dialog = await screen.findByRole('dialog', { name: 'New appointment' });
    const shown = () =>
      [within(dialog).getByLabelText('End date') as HTMLInputElement, within(dialog).getByLabelText('End time')].map((f) =>
        f instanceof HTMLInputElement ? f.value : timeIn(f),
      );
    fill(dialog, 'Title', 'Late call');
    fill(dialog, 'Start date', '2026-03-12');
    fill(dialog, 'Start time', '21:30');
    expect(shown()).toEqual(['2026-03-12', '22:30']);
    // Typed digit by digit, the hour passes through other times on the way: the length stays an hour.
    fill(dialog, 'Start time', '23:00');
    expect(shown()).toEqual(['2026-03-13', '00:00']);
    fill(dialog, 'End time', '00:45');
    fill(dialog, 'Start time', '14:15');
    expect(shown()).toEqual(['2026-03-12', '16:00']);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'events.upsert')).toBe(true));
    const sent = box.calls.find((c) => c.cmd === 'events.upsert')!.args as { event: EventDraft };
    expect([sent.event.start, sent.event.end]).toEqual([iso(local(2026, 3, 12, 14, 15)), iso(local(2026, 3, 12, 16))]);
  });

  it('refuses an end before the start without saving', async () => {
    const { box } = await open([work()], []);
    fireEvent.click(screen.getByRole('button', { name: 'New Appointment' }));
    const dialog = await screen.findByRole('dialog', { name: 'New appointment' });
    fill(dialog, 'Start time', '14:00');
    fill(dialog, 'End time', '13:00');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    expect((await within(dialog).findByRole('alert')).textContent).toBe('The end time must be after the start time.');
    fireEvent.click(within(dialog).getByRole('checkbox', { name: 'All day' }));
    fill(dialog, 'End date (exclusive)', dateIn(within(dialog).getByLabelText('Start date')));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(within(dialog).getByRole('alert').textContent).toBe('The end date is exclusive and must be after the start date.'));
    expect(box.calls.some((c) => c.cmd === 'events.upsert')).toBe(false);
  });

  it('opens a new meeting while the period is still loading, asking for the calendars itself', async () => {
    resetPaletteCache();
    const fake = calendarBackend([work()], []);
    setTransport(fakeTransport(fake.box, { ...fake.h, 'events.range': () => new Promise(() => undefined) }));
    render(<CalendarSurface accounts={fake.box.accounts} shownAccountIds={null} now={NOW} />);
    fireEvent.click(await screen.findByRole('button', { name: 'New Meeting' }));
    const dialog = await screen.findByRole('dialog', { name: 'New meeting' });
    expect((within(dialog).getByLabelText('Calendar') as HTMLSelectElement).value).toBe('5');
    expect(screen.queryByText('Choose a writable destination calendar.')).toBeNull();
  });

  it('sends invitations for a new meeting only when it has invitees', async () => {
    const { box } = await open([work()], []);
    fireEvent.click(screen.getByRole('button', { name: 'New Meeting' }));
    const dialog = await screen.findByRole('dialog', { name: 'New meeting' });
    fill(dialog, 'Title', 'Planning');
    fill(dialog, 'Invitees', 'ann@example.org, bob@example.org');
    const invite = within(dialog).getByRole('checkbox', { name: 'Send invitations' }) as HTMLInputElement;
    expect(invite.checked).toBe(true);
    expect(document.getElementById(invite.getAttribute('aria-describedby')!)!.textContent).toBe(
      'Send invitations or updates to attendees after synchronization',
    );
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'events.upsert')).toBe(true));
    const sent = box.calls.find((c) => c.cmd === 'events.upsert')!.args as { event: EventDraft; sendInvites: boolean };
    expect(sent.sendInvites).toBe(true);
    expect(sent.event.attendees.map((a) => [a.address.email, a.role, a.partstat, a.rsvp])).toEqual([
      ['ann@example.org', 'Required', 'NeedsAction', true],
      ['bob@example.org', 'Required', 'NeedsAction', true],
    ]);
    expect(sent.event.reminders).toEqual([{ minutes_before: 15, description: null }]);
  });

  it('lists each invitee with a way to take them off again', async () => {
    const { box } = await open([work()], []);
    fireEvent.click(screen.getByRole('button', { name: 'New Meeting' }));
    const dialog = await screen.findByRole('dialog', { name: 'New meeting' });
    fill(dialog, 'Title', 'Planning');
    const field = within(dialog).getByLabelText('Invitees') as HTMLInputElement;
    expect(field.placeholder).toBe('Name or email address');
    expect(document.getElementById(field.getAttribute('aria-describedby')!)!.textContent).toBe('Separate email addresses with commas.');
    fill(dialog, 'Invitees', 'ann@example.org; bob@example.org, ANN@example.org, car');
    const removers = within(dialog).getAllByRole('button', { name: 'Remove attendee' });
    expect(removers.map((b) => document.getElementById(b.getAttribute('aria-describedby')!)!.textContent)).toEqual(['ann@example.org', 'bob@example.org']);
    fireEvent.click(removers[0]);
    expect(field.value).toBe('bob@example.org, car');
    fill(dialog, 'Invitees', 'bob@example.org, ');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'events.upsert')).toBe(true));
    const sent = box.calls.find((c) => c.cmd === 'events.upsert')!.args as { event: EventDraft };
    expect(sent.event.attendees.map((a) => a.address.email)).toEqual(['bob@example.org']);
  });

  it('names the people a stored appointment already invites in its invitee list, and keeps the others', async () => {
    const person = (name: string | null, email: string) =>
      ({ address: { name, email }, kind: 'Individual', role: 'Required', partstat: 'Accepted', rsvp: false }) as const;
    const meeting = event('3', '5', 'Review', iso(local(2026, 3, 12, 9)), iso(local(2026, 3, 12, 10)), {
      attendees: [person('Ann Lee', 'ann@example.org'), person(null, 'bob@example.org')],
    });
    const { box } = await open([work()], [meeting], {
      'events.get': () => ({ event: meeting, revision: REV_B }),
      'events.upsert': () => ({ event: meeting, revision: REV_B }),
    });
    fireEvent.click(await appointment(/^Review ?, /));
    const details = await screen.findByRole('complementary', { name: 'Appointment details' });
    await waitFor(() => expect((within(details).getByRole('button', { name: 'Edit appointment' }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(details).getByRole('button', { name: 'Edit appointment' }));
    const dialog = await screen.findByRole('dialog', { name: 'Edit appointment' });
    const removers = within(dialog).getAllByRole('button', { name: 'Remove attendee' });
    expect(removers.map((b) => document.getElementById(b.getAttribute('aria-describedby')!)!.textContent)).toEqual([
      'Ann Lee <ann@example.org>',
      'bob@example.org',
    ]);
    fireEvent.click(removers[1]);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'events.upsert')).toBe(true));
    const sent = box.calls.find((c) => c.cmd === 'events.upsert')!.args as { event: EventDraft };
    expect(sent.event.attendees).toEqual([person('Ann Lee', 'ann@example.org')]);
  });

  it('suggests invitees from the address books 180 ms after typing, at most 8, and searches the directory where there is one', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const people = Array.from({ length: 12 }, (_, n) => ({ display_name: `Ann ${n}`, emails: [{ label: 'work', value: `ann${n}@example.org` }] }));
      const fake = calendarBackend([work()], []);
      fake.box.accounts[0] = { ...fake.box.accounts[0], capabilities: { ...fake.box.accounts[0].capabilities, directory_search: true } };
      resetPaletteCache();
      setTransport(
        fakeTransport(fake.box, {
          ...fake.h,
          'contacts.list': () => people as never,
          'contacts.directory_search': () => [{ display_name: 'Ann Directory', emails: ['ann.dir@example.org'], phones: [], org: null }],
        }),
      );
      render(<CalendarSurface accounts={fake.box.accounts} shownAccountIds={null} now={NOW} />);
      await waitFor(() => expect(screen.queryByText('Loading appointments…')).toBeNull());
      fireEvent.click(await screen.findByRole('button', { name: 'New Meeting' }));
      const dialog = await screen.findByRole('dialog', { name: 'New meeting' });
      fill(dialog, 'Invitees', 'bob@example.org, an');
      expect(fake.box.calls.some((c) => c.cmd === 'contacts.list')).toBe(false);
      await act(async () => vi.advanceTimersByTime(200));
      const list = await within(dialog).findByRole('list', { name: 'Choose invitees' });
      expect(fake.box.calls.filter((c) => c.cmd === 'contacts.list').map((c) => c.args)).toEqual([{ abIds: null, query: 'an', offset: 0, limit: 20 }]);
      expect(within(list).getAllByRole('button')).toHaveLength(8);
      fireEvent.click(within(list).getByRole('button', { name: 'Ann 3 <ann3@example.org>' }));
      expect((within(dialog).getByLabelText('Invitees') as HTMLInputElement).value).toBe('bob@example.org, ann3@example.org, ');

      fill(dialog, 'Invitees', 'bob@example.org, ann.d');
      fireEvent.click(within(dialog).getByRole('button', { name: 'Search Exchange directory' }));
      const found = await within(dialog).findByRole('button', { name: 'Ann Directory <ann.dir@example.org>' });
      expect(fake.box.calls.find((c) => c.cmd === 'contacts.directory_search')!.args).toEqual({ accountId: fake.box.accounts[0].id, q: 'ann.d' });
      fireEvent.click(found);
      expect((within(dialog).getByLabelText('Invitees') as HTMLInputElement).value).toBe('bob@example.org, ann.dir@example.org, ');
    } finally {
      vi.useRealTimers();
    }
  });

  it('books a room for a meeting as a room that does not take part, and shows it in the editor again', async () => {
    const { box, events } = await open([work()], []);
    fireEvent.click(screen.getByRole('button', { name: 'New Meeting' }));
    const dialog = await screen.findByRole('dialog', { name: 'New meeting' });
    fill(dialog, 'Title', 'Planning');
    fill(dialog, 'Invitees', 'ann@example.org');
    fill(within(dialog).getByRole('group', { name: 'Rooms and equipment' }), 'Room email address', 'room1@example.org');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'events.upsert')).toBe(true));
    const sent = box.calls.find((c) => c.cmd === 'events.upsert')!.args as { event: EventDraft };
    expect(sent.event.attendees.map((a) => [a.address.email, a.kind, a.role])).toEqual([
      ['ann@example.org', 'Individual', 'Required'],
      ['room1@example.org', 'Room', 'NonParticipant'],
    ]);
    const saved = [...events.values()].find((d) => d.event.title === 'Planning')!;
    expect([fieldsOf(saved.event).invitees, fieldsOf(saved.event).rooms]).toEqual(['ann@example.org', 'room1@example.org']);
  });

  it('starts a new meeting without invitations on an account without scheduling, and sends them when chosen', async () => {
    const fake = calendarBackend([work()], []);
    // A CalDAV server without scheduling.
    fake.box.accounts[0] = withKind({ ...fake.box.accounts[0], capabilities: { ...fake.box.accounts[0].capabilities, scheduling: false } }, 'CalDav');
    resetPaletteCache();
    setTransport(fakeTransport(fake.box, fake.h));
    render(<CalendarSurface accounts={fake.box.accounts} shownAccountIds={null} now={NOW} />);
    await screen.findByRole('region', { name: 'Calendar workspace' });
    fireEvent.click(await screen.findByRole('button', { name: 'New Meeting' }));
    const dialog = await screen.findByRole('dialog', { name: 'New meeting' });
    fill(dialog, 'Title', 'Planning');
    fill(dialog, 'Invitees', 'ann@example.org');
    const invite = within(dialog).getByRole('checkbox', { name: 'Send invitations' }) as HTMLInputElement;
    expect([invite.checked, invite.disabled]).toEqual([false, false]);
    fireEvent.click(invite);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(fake.box.calls.some((c) => c.cmd === 'events.upsert')).toBe(true));
    const sent = fake.box.calls.find((c) => c.cmd === 'events.upsert')!.args as { event: EventDraft; sendInvites: boolean };
    expect(sent.sendInvites).toBe(true);
    expect(sent.event.attendees.map((a) => a.address.email)).toEqual(['ann@example.org']);
  });

  it('shows a refused save beside the buttons, at the bottom of the dialog however far its fields scroll', async () => {
    await open([work()], [], {
      'events.upsert': () => {
        throw new FakeError('Unsupported', 'Not supported: Calendar invitations for this account');
      },
    });
    fireEvent.click(screen.getByRole('button', { name: 'New Meeting' }));
    const dialog = await screen.findByRole('dialog', { name: 'New meeting' });
    fill(dialog, 'Title', 'Planning');
    fill(dialog, 'Invitees', 'ann@example.org');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    const refusal = await within(dialog).findByRole('alert');
    expect(refusal.textContent).toBe('Not supported: Calendar invitations for this account');
    // The footer that stays in view holds the refusal and the Save button together.
    const footer = refusal.closest('.editor-dialog-footer');
    expect(footer).not.toBeNull();
    expect(within(footer as HTMLElement).getByRole('button', { name: 'Save' })).toBeTruthy();
  });

  it('edits an appointment against the revision it loaded and reports a conflict', async () => {
    const { box, events } = await open([work()], [dentist()]);
    fireEvent.click(await appointment(/^Dentist ?, /));
    const details = await screen.findByRole('complementary', { name: 'Appointment details' });
    expect(within(details).getByText('Main Street')).toBeTruthy();
    await waitFor(() => expect((within(details).getByRole('button', { name: 'Edit appointment' }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(details).getByRole('button', { name: 'Edit appointment' }));
    const dialog = await screen.findByRole('dialog', { name: 'Edit appointment' });
    expect((within(dialog).getByLabelText('Title') as HTMLInputElement).value).toBe('Dentist');
    fill(dialog, 'Title', 'Dentist (check-up)');
    // Another device saves the appointment while the editor is open.
    events.set('1', { event: dentist(), revision: REV_B });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    expect((await within(dialog).findByRole('alert')).textContent).toBe('Event changed in another editor; reload before saving');
    const sent = box.calls.find((c) => c.cmd === 'events.upsert')!.args as { event: EventDraft };
    expect([sent.event.id, sent.event.expected_revision, sent.event.creation_token, sent.event.uid]).toEqual(['1', REV_A, null, 'uid-1']);
    expect(events.get('1')!.event.title).toBe('Dentist');
  });

  it('opens the details over the calendar list, or over the view when chosen in the list, and a double click opens the appointment', async () => {
    // The view starts at x 230, right of the list.
    const box = vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      return (
        this.classList.contains('calendar-main')
          ? { left: 230, right: 1230, width: 1000, top: 0, bottom: 600, height: 600 }
          : { left: 0, right: 0, width: 0, top: 0, bottom: 0, height: 0 }
      ) as DOMRect;
    });
    try {
      const invited = event('3', '5', 'Offsite', iso(local(2026, 3, 13, 10)), iso(local(2026, 3, 13, 12)), {
        organizer: { name: 'Ann', email: 'ann@example.org' },
        my_partstat: 'NeedsAction',
      });
      await open(
        [work(), calendarView('6', '1', 'Holidays', { can_write: false })],
        [dentist(), invited, event('2', '6', 'Easter', iso(local(2026, 3, 12, 8)), iso(local(2026, 3, 12, 9)))],
      );
      const details = () => screen.getByRole('complementary', { name: 'Appointment details' });
      const dentistButton = await appointment(/^Dentist ?, /);
      for (const x of [1100, 300]) {
        fireEvent.click(dentistButton, { detail: 1, clientX: x });
        await screen.findByRole('heading', { name: 'Dentist' });
        // Beside the view, over the list: the view keeps its width and nothing in it moves.
        expect(details().classList.contains('over-view')).toBe(false);
        expect(details().closest('.calendar-main')).toBeNull();
      }
      // Chosen from the list of invitations, they leave the list in view.
      fireEvent.click(within(screen.getByRole('complementary', { name: 'Calendars' })).getByRole('button', { name: /^Offsite/ }));
      await screen.findByRole('heading', { name: 'Offsite' });
      expect(details().classList.contains('over-view')).toBe(true);

      fireEvent.doubleClick(dentistButton);
      const dialog = await screen.findByRole('dialog', { name: 'Edit appointment' });
      expect((within(dialog).getByLabelText('Title') as HTMLInputElement).value).toBe('Dentist');
      fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
      await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Edit appointment' })).toBeNull());
      // An appointment of a calendar that takes no changes shows its details and opens no editor.
      const easter = await appointment(/^Easter ?, /);
      fireEvent.click(easter, { detail: 1, clientX: 600 });
      fireEvent.doubleClick(easter);
      await screen.findByRole('heading', { name: 'Easter' });
      await act(async () => undefined);
      expect(screen.queryByRole('dialog', { name: 'Edit appointment' })).toBeNull();
      expect(screen.queryByRole('dialog', { name: 'New appointment' })).toBeNull();
    } finally {
      box.mockRestore();
    }
  });

  it('deletes one occurrence of a series or the whole series', async () => {
    const series = event('3', '5', 'Stand-up', iso(local(2026, 3, 9, 9)), iso(local(2026, 3, 9, 9, 15)), {
      recurrence: { rrule: 'FREQ=DAILY', rdates: [], exdates: [] },
    });
    const thursday = occurrence(series, iso(local(2026, 3, 12, 9)), iso(local(2026, 3, 12, 9, 15)), '20260312T090000Z');
    const { box } = await open([work()], [], {
      'events.range': () => listed([thursday]),
      'events.get': () => ({ event: series, revision: REV_B }),
    });
    fireEvent.click(await appointment(/^Stand-up ?, /));
    const details = await screen.findByRole('complementary', { name: 'Appointment details' });
    await waitFor(() => expect((within(details).getByRole('button', { name: 'Delete appointment' }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(details).getByRole('button', { name: 'Delete appointment' }));
    const ask = await screen.findByRole('alertdialog', { name: 'Delete appointment' });
    fireEvent.click(within(ask).getByRole('button', { name: 'Delete occurrence' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'events.delete')).toBe(true));
    expect(await screen.findByText('Removed')).toBeTruthy();
    expect(box.calls.find((c) => c.cmd === 'events.delete')!.args).toEqual({
      id: '3',
      expectedRevision: REV_B,
      recurrenceId: '20260312T090000Z',
      notify: false,
    });

    fireEvent.click(await appointment(/^Stand-up ?, /));
    const again = await screen.findByRole('complementary', { name: 'Appointment details' });
    await waitFor(() => expect((within(again).getByRole('button', { name: 'Delete appointment' }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(again).getByRole('button', { name: 'Delete appointment' }));
    fireEvent.click(within(await screen.findByRole('alertdialog', { name: 'Delete appointment' })).getByRole('button', { name: 'Delete entire series' }));
    await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'events.delete')).toHaveLength(2));
    expect(box.calls.filter((c) => c.cmd === 'events.delete')[1].args).toMatchObject({ id: '3', recurrenceId: null });
  });

  it('says a series moves to another calendar as a whole, with its changed occurrences', async () => {
    const rule = { rrule: 'FREQ=DAILY', rdates: [], exdates: [] };
    const series = event('3', '5', 'Stand-up', iso(local(2026, 3, 2, 9)), iso(local(2026, 3, 2, 9, 15)), { recurrence: rule });
    const thursday = occurrence(series, iso(local(2026, 3, 12, 9)), iso(local(2026, 3, 12, 9, 15)), '20260312T090000Z');
    const { box } = await open([work(), calendarView('7', '1', 'Personal')], [], {
      'events.range': () => listed([thursday]),
      'events.get': () => ({ event: series, revision: REV_B }),
    });
    fireEvent.click(await appointment(/^Stand-up ?, /));
    const details = await screen.findByRole('complementary', { name: 'Appointment details' });
    await waitFor(() => expect((within(details).getByRole('button', { name: 'Move to calendar…' }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(details).getByRole('button', { name: 'Move to calendar…' }));
    const dialog = await screen.findByRole('dialog', { name: 'Move to calendar' });
    expect(within(dialog).getByText('The entire series, including changed occurrences, will move.')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Move' }));
    await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'events.move').map((c) => c.args)).toEqual([{ ids: ['3'], targetCalendarId: '7' }]));
  });

  it('edits a series as a whole from one of its occurrences', async () => {
    const rule = { rrule: 'FREQ=DAILY', rdates: [], exdates: [] };
    const series = event('3', '5', 'Stand-up', iso(local(2026, 3, 2, 9)), iso(local(2026, 3, 2, 9, 15)), { recurrence: rule, location: 'Room 1' });
    const thursday = occurrence(series, iso(local(2026, 3, 12, 9)), iso(local(2026, 3, 12, 9, 15)), '20260312T090000Z');
    const { box } = await open([work()], [], {
      'events.range': () => listed([thursday]),
      'events.get': () => ({ event: series, revision: REV_B }),
      'events.upsert': () => ({ event: series, revision: REV_B }),
    });
    fireEvent.click(await appointment(/^Stand-up ?, /));
    const details = await screen.findByRole('complementary', { name: 'Appointment details' });
    expect(within(details).getByText('Editing updates the entire series. Deleting can target this occurrence.')).toBeTruthy();
    await waitFor(() => expect((within(details).getByRole('button', { name: 'Edit appointment' }) as HTMLButtonElement).disabled).toBe(false));
    expect(within(details).queryByRole('button', { name: 'Edit occurrence' })).toBeNull();
    fireEvent.click(within(details).getByRole('button', { name: 'Edit appointment' }));
    const whole = await screen.findByRole('dialog', { name: 'Edit appointment' });
    // The series' own first day, not the chosen occurrence's.
    expect(dateIn(within(whole).getByLabelText('Start date'))).toBe('2026-03-02');
    fill(whole, 'Title', 'Team stand-up');
    fireEvent.click(within(whole).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'events.upsert')).toBe(true));
    const sent = (box.calls.find((c) => c.cmd === 'events.upsert')!.args as { event: EventDraft }).event;
    expect(sent).toMatchObject({
      id: '3',
      expected_revision: REV_B,
      recurrence_id: null,
      recurrence: rule,
      title: 'Team stand-up',
      location: 'Room 1',
      start: series.start,
    });
  });

  it('deletes a single appointment and it leaves the view', async () => {
    const { box } = await open([work()], [dentist()]);
    fireEvent.click(await appointment(/^Dentist ?, /));
    const details = await screen.findByRole('complementary', { name: 'Appointment details' });
    await waitFor(() => expect((within(details).getByRole('button', { name: 'Delete appointment' }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(details).getByRole('button', { name: 'Delete appointment' }));
    const ask = await screen.findByRole('alertdialog', { name: 'Delete appointment' });
    expect(within(ask).queryByRole('button', { name: 'Delete occurrence' })).toBeNull();
    fireEvent.click(within(ask).getByRole('button', { name: 'Delete' }));
    await waitFor(() => expect(screen.queryByRole('button', { name: /^Dentist ?, / })).toBeNull());
    expect(box.calls.find((c) => c.cmd === 'events.delete')!.args).toEqual({ id: '1', expectedRevision: REV_A, recurrenceId: null, notify: false });
  });

  it('keeps what it shows when a reload fails, says why, and retries', async () => {
    let fail = false;
    const cal = calendarBackend([work()], [dentist()]);
    const range = cal.h['events.range']!;
    const { box } = await open([work()], [dentist()], {
      'events.range': (a) => {
        if (fail) throw new FakeError('Busy', 'The local database is busy. Quillpost will try again shortly.', true);
        return range(a);
      },
    });
    await appointment(/^Dentist ?, /);
    fail = true;
    act(() => dispatch('store:changed', { scope: 'events', account_id: '1', folder_id: null, ids: null }));
    expect((await screen.findByRole('alert')).textContent).toContain('The local database is busy.');
    expect(screen.getByRole('button', { name: /^Dentist ?, / })).toBeTruthy();
    fail = false;
    const before = box.calls.filter((c) => c.cmd === 'events.range').length;
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    expect(box.calls.filter((c) => c.cmd === 'events.range').length).toBe(before + 1);
  });

  it('gathers a burst of store changes into one reload', async () => {
    const { box } = await open([work()], [dentist()]);
    await appointment(/^Dentist ?, /);
    const before = box.calls.filter((c) => c.cmd === 'events.range').length;
    act(() => {
      for (let i = 0; i < 5; i++) dispatch('store:changed', { scope: 'events', account_id: '1', folder_id: null, ids: null });
      dispatch('store:changed', { scope: 'messages', account_id: '1', folder_id: null, ids: null });
    });
    await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'events.range').length).toBe(before + 1));
    await new Promise((r) => setTimeout(r, 150));
    expect(box.calls.filter((c) => c.cmd === 'events.range').length).toBe(before + 1);
  });

  it('reloads at least once a second while changes keep coming, and once after the last one', async () => {
    const { box } = await open([work()], [dentist()]);
    await appointment(/^Dentist ?, /);
    const reloads = () => box.calls.filter((c) => c.cmd === 'events.range').length;
    const before = reloads();
    vi.useFakeTimers({ shouldAdvanceTime: false });
    try {
      // A change every 50 ms for three seconds, as a calendar's first sync announces its batches.
      for (let t = 0; t < 3000; t += 50) {
        act(() => dispatch('store:changed', { scope: 'events', account_id: '1', folder_id: null, ids: null }));
        await act(async () => vi.advanceTimersByTimeAsync(50));
      }
      const during = reloads() - before;
      expect(during).toBeGreaterThanOrEqual(2);
      expect(during).toBeLessThanOrEqual(Math.ceil(3000 / RELOAD_SPACING_MS) + 1);
      await act(async () => vi.advanceTimersByTimeAsync(RELOAD_SPACING_MS + 100));
      const after = reloads() - before;
      expect(after).toBeLessThanOrEqual(during + 1);
      // Nothing more without changes.
      await act(async () => vi.advanceTimersByTimeAsync(5 * RELOAD_SPACING_MS));
      expect(reloads() - before).toBe(after);
    } finally {
      vi.useRealTimers();
    }
  });

  it('moves an occurrence of a series by dragging and from its details, naming the occurrence, and shows what the save answers', async () => {
    const series = event('3', '5', 'Stand-up', iso(local(2026, 3, 9, 9)), iso(local(2026, 3, 9, 9, 15)), {
      recurrence: { rrule: 'FREQ=DAILY', rdates: [], exdates: [] },
    });
    const thursday = occurrence(series, iso(local(2026, 3, 11, 9)), iso(local(2026, 3, 11, 9, 15)), '20260311T090000Z');
    const refusal = 'Not supported: Editing an individual calendar occurrence';
    const { box } = await open([work()], [], {
      'events.range': () => listed([thursday]),
      'events.get': () => ({ event: series, revision: series.ical_blob_ref }),
      'events.upsert': () => {
        throw new FakeError('Unsupported', refusal);
      },
    });
    const button = await appointment(/^Stand-up ?, /);
    fireEvent.pointerDown(button, { clientY: 200, button: 0, pointerId: 1 });
    fireEvent.pointerMove(button, { clientY: 248, pointerId: 1 });
    fireEvent.pointerUp(button, { clientY: 248, pointerId: 1 });
    await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'events.upsert')).toHaveLength(1));
    expect(box.calls.find((c) => c.cmd === 'events.upsert')!.args).toMatchObject({
      event: { id: '3', recurrence_id: '20260311T090000Z', start: iso(local(2026, 3, 11, 10)), end: iso(local(2026, 3, 11, 10, 15)) },
    });
    expect((await screen.findByRole('alert')).textContent).toContain(refusal);

    fireEvent.click(await appointment(/^Stand-up ?, /));
    const details = await screen.findByRole('complementary', { name: 'Appointment details' });
    await waitFor(() => expect((within(details).getByRole('button', { name: 'Change date and time…' }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(details).getByRole('button', { name: 'Change date and time…' }));
    const dialog = await screen.findByRole('dialog', { name: 'Move appointment' });
    expect(within(dialog).getByText('Only this occurrence moves.')).toBeTruthy();
    enterDate(within(dialog).getByLabelText('Local date'), '2026-03-12');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Move' }));
    await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'events.upsert')).toHaveLength(2));
    expect(box.calls.filter((c) => c.cmd === 'events.upsert')[1].args).toMatchObject({
      event: { id: '3', recurrence_id: '20260311T090000Z', start: iso(local(2026, 3, 12, 9)) },
    });
  });

  it('moves an appointment dragged an hour later, and refuses one another device changed meanwhile', async () => {
    const { box, events } = await open([work()], [dentist()]);
    const drag = async (pixels: number) => {
      const button = await appointment(/^Dentist ?, /);
      fireEvent.pointerDown(button, { clientY: 200, button: 0, pointerId: 1 });
      fireEvent.pointerMove(button, { clientY: 200 + pixels, pointerId: 1 });
      fireEvent.pointerUp(button, { clientY: 200 + pixels, pointerId: 1 });
    };
    // Another device saved the appointment after it was shown: nothing is saved.
    events.set('1', { event: dentist(), revision: REV_B });
    await drag(48);
    expect((await screen.findByRole('alert')).textContent).toContain('This appointment changed. Refresh the calendar and try moving it again.');
    expect(box.calls.some((c) => c.cmd === 'events.upsert')).toBe(false);

    events.set('1', { event: dentist(), revision: REV_A });
    await drag(48);
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'events.upsert')).toBe(true));
    const sent = box.calls.find((c) => c.cmd === 'events.upsert')!.args as { event: EventDraft; sendInvites: boolean };
    expect(sent).toMatchObject({
      sendInvites: false,
      event: { id: '1', expected_revision: REV_A, start: iso(local(2026, 3, 11, 10)), end: iso(local(2026, 3, 11, 10, 30)), title: 'Dentist' },
    });
  });

  describe('dragging in the week view', () => {
    // jsdom lays nothing out: each day column of the week is 100 pixels wide, the first from x = 100.
    const laidOut = () => {
      const columns = [...document.querySelectorAll<HTMLElement>('.day-column')];
      columns.forEach((c, i) => {
        c.getBoundingClientRect = () => ({
          left: 100 + i * 100,
          right: 200 + i * 100,
          top: 0,
          bottom: 1152,
          width: 100,
          height: 1152,
          x: 100 + i * 100,
          y: 0,
          toJSON: () => ({}),
        });
      });
      return columns;
    };
    const sentTimes = (box: { calls: { cmd: string; args: unknown }[] }) =>
      box.calls
        .filter((c) => c.cmd === 'events.upsert')
        .map((c) => {
          const e = (c.args as { event: EventDraft }).event;
          return [e.start, e.end];
        });

    // Points as (days from the appointment's day, pixels down from where it was taken).
    it.each<[string, [number, number][], [number, number] | null, [Date, Date]]>([
      ['two days later and an hour earlier', [[2, -48]], [2, -48], [local(2026, 3, 13, 8), local(2026, 3, 13, 8, 30)]],
      ['to the day before, same time', [[-1, 0]], [-1, 0], [local(2026, 3, 10, 9), local(2026, 3, 10, 9, 30)]],
      // The pointer is let go where no move was reported before: where it is let go counts.
      ['let go an hour lower with no move between', [], [0, 48], [local(2026, 3, 11, 10), local(2026, 3, 11, 10, 30)]],
    ])('moves an appointment %s', async (_, moves, last, expected) => {
      const { box } = await open([work()], [dentist()]);
      const button = await appointment(/^Dentist ?, /);
      const own = laidOut().indexOf(button.closest<HTMLElement>('.day-column')!);
      const x = (days: number) => 150 + (own + days) * 100;
      fireEvent.pointerDown(button, { clientX: x(0), clientY: 200, button: 0, pointerId: 1 });
      for (const [days, dy] of moves) fireEvent.pointerMove(button, { clientX: x(days), clientY: 200 + dy, pointerId: 1 });
      fireEvent.pointerUp(button, { clientX: x(last![0]), clientY: 200 + last![1], pointerId: 1 });
      await waitFor(() => expect(sentTimes(box)).toEqual([[iso(expected[0]), iso(expected[1])]]));
    });

    it('moves an appointment dropped on the name of another calendar into it, and nothing on its own', async () => {
      const personal = calendarView('7', '1', 'Personal');
      const { box } = await open([work(), personal], [dentist()]);
      const button = await appointment(/^Dentist ?, /);
      laidOut();
      const entry = (id: string) => document.querySelector<HTMLElement>(`[data-calendar-drop="${id}"]`)!;
      // The details, open over the list, step out of the way of the calendar names while the appointment is dragged.
      fireEvent.click(button);
      const details = await screen.findByRole('complementary', { name: 'Appointment details' });
      const drop = async (id: string) => {
        const original = document.elementFromPoint;
        document.elementFromPoint = () => entry(id);
        try {
          fireEvent.pointerDown(button, { clientX: 350, clientY: 200, button: 0, pointerId: 1 });
          expect(details.classList.contains('out-of-the-way')).toBe(false);
          fireEvent.pointerMove(button, { clientX: 20, clientY: 300, pointerId: 1 });
          expect(entry(id).classList.contains('drop-target')).toBe(true);
          expect(details.classList.contains('out-of-the-way')).toBe(true);
          fireEvent.pointerUp(button, { clientX: 20, clientY: 300, pointerId: 1 });
        } finally {
          document.elementFromPoint = original;
        }
        expect(entry(id).classList.contains('drop-target')).toBe(false);
        await waitFor(() => expect(details.classList.contains('out-of-the-way')).toBe(false));
      };
      await drop('5');
      await drop('7');
      await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'events.move').map((c) => c.args)).toEqual([{ ids: ['1'], targetCalendarId: '7' }]));
      expect(box.calls.some((c) => c.cmd === 'events.upsert')).toBe(false);
    });
  });

  it('shows the title of a short appointment first, in one line with its time', async () => {
    const quick = event('2', '5', 'Quick call', iso(local(2026, 3, 11, 11)), iso(local(2026, 3, 11, 11, 23)));
    await open([work()], [quick]);
    const button = await appointment(/^Quick call ?, /);
    expect(button.classList.contains('short')).toBe(true);
    expect(button.firstElementChild?.textContent).toBe('Quick call');
    expect((await appointment(/^Quick call ?, /)).classList.contains('short')).toBe(true);
  });

  it('moves appointments chosen together', async () => {
    const personal = calendarView('7', '1', 'Personal');
    const lunch = event('2', '5', 'Lunch', iso(local(2026, 3, 12, 12)), iso(local(2026, 3, 12, 13)));
    const { box } = await open([work(), personal], [dentist(), lunch]);
    fireEvent.click(await appointment(/^Dentist ?, /));
    const details = await screen.findByRole('complementary', { name: 'Appointment details' });
    // A copy into another calendar is not offered; moving is.
    await waitFor(() => expect((within(details).getByRole('button', { name: 'Move to calendar…' }) as HTMLButtonElement).disabled).toBe(false));
    expect(within(details).queryByRole('button', { name: 'Copy to…' })).toBeNull();

    // Ctrl-click adds Lunch to the selected Dentist; the two move together.
    fireEvent.click(await appointment(/^Lunch ?, /), { ctrlKey: true });
    const bar = await screen.findByRole('toolbar', { name: 'Appointment actions' });
    expect(bar.textContent).toContain('2 selected');
    fireEvent.click(within(bar).getByRole('button', { name: 'Move to calendar…' }));
    expect(within(bar).queryByRole('button', { name: 'Copy to…' })).toBeNull();
    const dialog = await screen.findByRole('dialog', { name: 'Move appointments' });
    expect(within(dialog).getByText(/^Current calendar/).textContent).toBe('Current calendar: Team');
    expect(within(dialog).queryByText('The entire series, including changed occurrences, will move.')).toBeNull();
    fireEvent.change(within(dialog).getByLabelText('Destination calendar'), { target: { value: '7' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Move' }));
    await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'events.move').map((c) => c.args)).toEqual([{ ids: ['1', '2'], targetCalendarId: '7' }]));
    await waitFor(() => expect(screen.queryByRole('toolbar', { name: 'Appointment actions' })).toBeNull());
  });

  it('asks whether to send an update before moving a meeting', async () => {
    const meeting = event('4', '5', 'Sync', iso(local(2026, 3, 11, 9)), iso(local(2026, 3, 11, 10)), {
      attendees: [{ address: { name: null, email: 'ann@example.org' }, kind: 'Individual', role: 'Required', partstat: 'Accepted', rsvp: false }],
    });
    const { box } = await open([work()], [meeting]);
    const button = await appointment(/^Sync ?, /);
    fireEvent.pointerDown(button, { clientY: 100, button: 0, pointerId: 1 });
    fireEvent.pointerMove(button, { clientY: 124, pointerId: 1 });
    fireEvent.pointerUp(button, { clientY: 124, pointerId: 1 });
    const ask = await screen.findByRole('alertdialog', { name: 'Move appointment' });
    fireEvent.click(within(ask).getByRole('button', { name: 'Move and send update' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'events.upsert')).toBe(true));
    expect(box.calls.find((c) => c.cmd === 'events.upsert')!.args).toMatchObject({ sendInvites: true, event: { start: iso(local(2026, 3, 11, 9, 30)) } });
  });

  it.each([
    [
      'moving it',
      130,
      'Drop on a day or another calendar',
      'Move appointment',
      'Move and send update',
      { start: iso(local(2026, 3, 11, 9, 30)), end: iso(local(2026, 3, 11, 10, 30)) },
    ],
    [
      'dragging its end',
      157,
      'Changing appointment duration',
      'Change appointment duration',
      'Save and send update',
      { start: iso(local(2026, 3, 11, 9)), end: iso(local(2026, 3, 11, 10, 30)) },
    ],
  ])('says what a drag of a meeting does when %s, and asks before sending the update', async (_, pressY, during, title, button, times) => {
    // The appointment is drawn from 100 to 160: a press in its lowest 6 pixels takes its end.
    const rect = vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      return (
        this.classList.contains('appointment')
          ? { left: 0, right: 100, width: 100, top: 100, bottom: 160, height: 60 }
          : { left: 0, right: 0, width: 0, top: 0, bottom: 0, height: 0 }
      ) as DOMRect;
    });
    try {
      const meeting = event('4', '5', 'Sync', iso(local(2026, 3, 11, 9)), iso(local(2026, 3, 11, 10)), {
        attendees: [{ address: { name: null, email: 'ann@example.org' }, kind: 'Individual', role: 'Required', partstat: 'Accepted', rsvp: false }],
      });
      const { box } = await open([work()], [meeting]);
      const appointmentButton = await appointment(/^Sync ?, /);
      fireEvent.pointerDown(appointmentButton, { clientY: pressY, button: 0, pointerId: 1 });
      fireEvent.pointerMove(appointmentButton, { clientY: pressY + 24, pointerId: 1 });
      expect(screen.getByText(during).getAttribute('role')).toBe('status');
      fireEvent.pointerUp(appointmentButton, { clientY: pressY + 24, pointerId: 1 });
      const ask = await screen.findByRole('alertdialog', { name: title });
      fireEvent.click(within(ask).getByRole('button', { name: button }));
      await waitFor(() => expect(box.calls.some((c) => c.cmd === 'events.upsert')).toBe(true));
      expect(box.calls.find((c) => c.cmd === 'events.upsert')!.args).toMatchObject({ sendInvites: true, event: times });
    } finally {
      rect.mockRestore();
    }
  });

  // The move read the period again right after a refusal, and the read took the refusal's banner away: the
  // appointment jumped back without a word.
  it('keeps a refused move with an update in view after the period is read again', async () => {
    const meeting = event('4', '5', 'Sync', iso(local(2026, 3, 11, 9)), iso(local(2026, 3, 11, 10)), {
      attendees: [{ address: { name: null, email: 'ann@example.org' }, kind: 'Individual', role: 'Required', partstat: 'Accepted', rsvp: false }],
    });
    const { box } = await open([work()], [meeting], {
      'events.upsert': () => {
        throw new FakeError('Unsupported', 'Not supported: Calendar invitations for this account');
      },
    });
    const button = await appointment(/^Sync ?, /);
    fireEvent.pointerDown(button, { clientY: 100, button: 0, pointerId: 1 });
    fireEvent.pointerMove(button, { clientY: 124, pointerId: 1 });
    fireEvent.pointerUp(button, { clientY: 124, pointerId: 1 });
    const ask = await screen.findByRole('alertdialog', { name: 'Move appointment' });
    const reads = box.calls.filter((c) => c.cmd === 'events.range').length;
    fireEvent.click(within(ask).getByRole('button', { name: 'Move and send update' }));
    await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'events.range').length).toBeGreaterThan(reads));
    await waitFor(() => expect(screen.queryByText('Loading appointments…')).toBeNull());
    expect((await screen.findByRole('alert')).textContent).toContain('Not supported: Calendar invitations for this account');
  });

  it('offers the update for a dragged meeting on an account without scheduling, and sends the choice', async () => {
    const meeting = event('4', '5', 'Sync', iso(local(2026, 3, 11, 9)), iso(local(2026, 3, 11, 10)), {
      attendees: [{ address: { name: null, email: 'ann@example.org' }, kind: 'Individual', role: 'Required', partstat: 'Accepted', rsvp: false }],
    });
    const fake = calendarBackend([work()], [meeting]);
    // A CalDAV server without scheduling.
    fake.box.accounts[0] = withKind({ ...fake.box.accounts[0], capabilities: { ...fake.box.accounts[0].capabilities, scheduling: false } }, 'CalDav');
    resetPaletteCache();
    setTransport(fakeTransport(fake.box, fake.h));
    render(<CalendarSurface accounts={fake.box.accounts} shownAccountIds={null} now={NOW} />);
    const button = await appointment(/^Sync ?, /);
    fireEvent.pointerDown(button, { clientY: 100, button: 0, pointerId: 1 });
    fireEvent.pointerMove(button, { clientY: 124, pointerId: 1 });
    fireEvent.pointerUp(button, { clientY: 124, pointerId: 1 });
    const ask = await screen.findByRole('alertdialog', { name: 'Move appointment' });
    const send = within(ask).getByRole('button', { name: 'Move and send update' }) as HTMLButtonElement;
    expect(send.disabled).toBe(false);
    fireEvent.click(send);
    await waitFor(() => expect(fake.box.calls.some((c) => c.cmd === 'events.upsert')).toBe(true));
    expect(fake.box.calls.find((c) => c.cmd === 'events.upsert')!.args).toMatchObject({ sendInvites: true, event: { start: iso(local(2026, 3, 11, 9, 30)) } });
  });

  it('shows an additional time zone beside local time in the week, refusing an unknown one, and zooms the hours', async () => {
    const w = window as unknown as { __quillpostRegional?: object };
    const before = w.__quillpostRegional;
    w.__quillpostRegional = { hourCycle: 'h23' };
    try {
      await open([work()], [dentist()]);
      const hourAt = (labels: Element, h: number) => labels.querySelectorAll('span')[h].textContent;
      fireEvent.click(screen.getByRole('button', { name: 'Manage Additional Time Zones…' }));
      let dialog = await screen.findByRole('dialog', { name: 'Additional time zone' });
      fireEvent.change(within(dialog).getByLabelText('Additional time zone'), { target: { value: 'Mars/Olympus_Mons' } });
      fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
      expect((await within(dialog).findByRole('alert')).textContent).toBe('Choose a valid time zone.');
      expect(document.querySelector('.zone-hours')).toBeNull();
      // Nine hours ahead of UTC all year: the label of each local hour is that instant's time there.
      fireEvent.change(within(dialog).getByLabelText('Additional time zone'), { target: { value: 'Etc/GMT-9' } });
      fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
      await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Additional time zone' })).toBeNull());
      const zone = document.querySelector('.zone-hours')!;
      const first = local(2026, 3, Number(document.querySelector('.day-head .day-number')!.textContent));
      for (const h of [0, 9, 23]) {
        const at = new Date(first.getFullYear(), first.getMonth(), first.getDate(), h);
        const there = new Date(at.getTime() + 9 * 3600_000);
        expect(hourAt(zone, h)).toBe(`${String(there.getUTCHours()).padStart(2, '0')}:${String(there.getUTCMinutes()).padStart(2, '0')}`);
      }
      expect(screen.getByText('Etc/GMT-9')).toBeTruthy();
      // Cleared, the zone goes.
      fireEvent.click(screen.getByRole('button', { name: 'Manage Additional Time Zones…' }));
      dialog = await screen.findByRole('dialog', { name: 'Additional time zone' });
      expect((within(dialog).getByLabelText('Additional time zone') as HTMLInputElement).value).toBe('Etc/GMT-9');
      fireEvent.change(within(dialog).getByLabelText('Additional time zone'), { target: { value: '' } });
      fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
      await waitFor(() => expect(document.querySelector('.zone-hours')).toBeNull());

      // The zoom makes an hour taller: the dentist's half hour grows with it.
      const height = () => parseFloat((screen.getByRole('button', { name: /^Dentist ?, / }) as HTMLElement).style.height);
      expect(height()).toBe(24);
      fireEvent.change(screen.getByRole('slider', { name: 'Calendar zoom' }), { target: { value: '3' } });
      await waitFor(() => expect(height()).toBe(48));
      fireEvent.click(screen.getByRole('button', { name: 'Month' }));
      expect((screen.getByRole('slider', { name: 'Calendar zoom' }) as HTMLInputElement).disabled).toBe(true);
    } finally {
      w.__quillpostRegional = before;
    }
  });

  it('keeps the additional time zone and the zoom when the window shows another surface and comes back', async () => {
    const shown = await open([work()], [dentist()]);
    fireEvent.click(screen.getByRole('button', { name: 'Manage Additional Time Zones…' }));
    const dialog = await screen.findByRole('dialog', { name: 'Additional time zone' });
    fireEvent.change(within(dialog).getByLabelText('Additional time zone'), { target: { value: 'Etc/GMT-9' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(document.querySelector('.zone-hours')).not.toBeNull());
    fireEvent.change(screen.getByRole('slider', { name: 'Calendar zoom' }), { target: { value: '3' } });
    // Mail is shown: the calendar surface goes; back in the calendar, a new one shows both choices.
    cleanup();
    render(<CalendarSurface accounts={shown.box.accounts} shownAccountIds={null} now={NOW} />);
    await screen.findByRole('button', { name: /^Dentist ?, / });
    expect(screen.getByText('Etc/GMT-9')).toBeTruthy();
    expect(document.querySelector('.zone-hours')).not.toBeNull();
    expect((screen.getByRole('slider', { name: 'Calendar zoom' }) as HTMLInputElement).value).toBe('3');
  });

  it('refuses to move an appointment to a local time the clock skips', async () => {
    const zone = process.env.TZ;
    // Amsterdam's clocks go from 02:00 to 03:00 on 29 March 2026.
    process.env.TZ = 'Europe/Amsterdam';
    try {
      const { box } = await open([work()], [dentist()]);
      fireEvent.click(await appointment(/^Dentist ?, /));
      const details = await screen.findByRole('complementary', { name: 'Appointment details' });
      await waitFor(() => expect((within(details).getByRole('button', { name: 'Change date and time…' }) as HTMLButtonElement).disabled).toBe(false));
      fireEvent.click(within(details).getByRole('button', { name: 'Change date and time…' }));
      const dialog = await screen.findByRole('dialog', { name: 'Move appointment' });
      enterDate(within(dialog).getByLabelText('Local date'), '2026-03-29');
      enterTime(within(dialog).getByRole('group', { name: 'Local time' }), '02:30');
      fireEvent.click(within(dialog).getByRole('button', { name: 'Move' }));
      expect(await within(dialog).findByText('This time does not exist in the selected time zone.')).toBeTruthy();
      expect(box.calls.some((c) => c.cmd === 'events.upsert')).toBe(false);
    } finally {
      process.env.TZ = zone;
    }
  });

  it('changes the date and time of an appointment from its details, keeping its length, after checking its revision', async () => {
    const { box } = await open([work()], [dentist()]);
    fireEvent.click(await appointment(/^Dentist ?, /));
    const details = await screen.findByRole('complementary', { name: 'Appointment details' });
    await waitFor(() => expect((within(details).getByRole('button', { name: 'Change date and time…' }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(details).getByRole('button', { name: 'Change date and time…' }));
    const dialog = await screen.findByRole('dialog', { name: 'Move appointment' });
    expect(within(dialog).queryByText('Only this occurrence moves.')).toBeNull();
    enterDate(within(dialog).getByLabelText('Local date'), '2026-03-13');
    enterTime(within(dialog).getByRole('group', { name: 'Local time' }), '14:15');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Move' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'events.upsert')).toBe(true));
    expect(box.calls.find((c) => c.cmd === 'events.upsert')!.args).toMatchObject({
      sendInvites: false,
      event: { id: '1', start: iso(local(2026, 3, 13, 14, 15)), end: iso(local(2026, 3, 13, 14, 45)) },
    });
    expect(box.calls.filter((c) => c.cmd === 'events.get').length).toBeGreaterThanOrEqual(2);
  });

  it('moves an all-day appointment from its details by whole days, as dates', async () => {
    const trip = event('6', '5', 'Trip', '2026-03-11T00:00:00Z', '2026-03-13T00:00:00Z', { all_day: true });
    const { box } = await open([work()], [trip]);
    fireEvent.click((await screen.findAllByRole('button', { name: /^Trip ?, / }))[0]);
    const details = await screen.findByRole('complementary', { name: 'Appointment details' });
    await waitFor(() => expect((within(details).getByRole('button', { name: 'Change date and time…' }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(details).getByRole('button', { name: 'Change date and time…' }));
    const dialog = await screen.findByRole('dialog', { name: 'Move appointment' });
    expect(within(dialog).queryByRole('group', { name: 'Local time' })).toBeNull();
    enterDate(within(dialog).getByLabelText('Local date'), '2026-03-30');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Move' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'events.upsert')).toBe(true));
    expect(box.calls.find((c) => c.cmd === 'events.upsert')!.args).toMatchObject({
      event: { id: '6', all_day: true, start: '2026-03-30T00:00:00Z', end: '2026-04-01T00:00:00Z' },
    });
  });

  it('hides and shows calendars one by one and per account, changing only those that differ', async () => {
    const personal = calendarView('7', '1', 'Personal', {}, false);
    const { box } = await open([work(), personal], [dentist()]);
    const list = screen.getByRole('complementary', { name: 'Calendars' });
    fireEvent.click(within(list).getByRole('checkbox', { name: 'Team' }));
    await waitFor(() => expect(screen.queryByRole('button', { name: /^Dentist ?, / })).toBeNull());
    fireEvent.click(within(list).getByRole('checkbox', { name: 'Show all calendars for Work' }));
    await appointment(/^Dentist ?, /);
    expect(box.calls.filter((c) => c.cmd === 'calendars.set_visible').map((c) => c.args)).toEqual([
      { id: '5', visible: false },
      { id: '5', visible: true },
      { id: '7', visible: true },
    ]);
  });

  it('gives a calendar a colour from the palette', async () => {
    const { box } = await open([work()], []);
    fireEvent.click(screen.getByRole('button', { name: 'Colour for Team' }));
    const palette = await screen.findByRole('group', { name: '64 calendar colours' });
    fireEvent.click(await within(palette).findByRole('button', { name: '#88116A' }));
    await waitFor(() => expect(box.calls.find((c) => c.cmd === 'calendars.set_colour')?.args).toEqual({ id: '5', colour: '#88116A' }));
    expect(screen.queryByRole('group', { name: '64 calendar colours' })).toBeNull();
  });

  it('asks before discarding typed changes and keeps them on "Keep editing"', async () => {
    await open([work()], []);
    fireEvent.click(screen.getByRole('button', { name: 'New Appointment' }));
    const dialog = await screen.findByRole('dialog', { name: 'New appointment' });
    fill(dialog, 'Title', 'Half written');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    const ask = await screen.findByRole('alertdialog', { name: 'Discard your unsaved changes?' });
    fireEvent.click(within(ask).getByRole('button', { name: 'Keep editing' }));
    expect((within(dialog).getByLabelText('Title') as HTMLInputElement).value).toBe('Half written');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    fireEvent.click(within(await screen.findByRole('alertdialog', { name: 'Discard your unsaved changes?' })).getByRole('button', { name: 'Discard changes' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'New appointment' })).toBeNull());
  });

  it("opens a reminder's appointment on its day with the nearest occurrence selected", async () => {
    const series = event('8', '5', 'Yoga', iso(local(2026, 3, 1, 18)), iso(local(2026, 3, 1, 19)), {
      recurrence: { rrule: 'FREQ=DAILY', rdates: [], exdates: [] },
    });
    const on = (d: number) => occurrence(series, iso(local(2026, 3, d, 18)), iso(local(2026, 3, d, 19)), `202603${d}T180000Z`);
    const fake = calendarBackend([work()], []);
    fake.h['events.range'] = () => listed([on(17), on(18)]);
    fake.h['events.get'] = () => ({ event: series, revision: REV_A });
    setTransport(fakeTransport(fake.box, fake.h));
    render(<CalendarSurface accounts={fake.box.accounts} shownAccountIds={null} now={NOW} target={{ id: '8', when: iso(local(2026, 3, 18, 17, 45)) }} />);
    const details = await screen.findByRole('complementary', { name: 'Appointment details' });
    expect(within(details).getByText(/18:00|6:00/)).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Day' }).getAttribute('aria-pressed')).toBe('true');
    const ranges = fake.box.calls.filter((c) => c.cmd === 'events.range').map((c) => c.args);
    expect(ranges[ranges.length - 1]).toMatchObject({ from: iso(local(2026, 3, 18)), to: iso(local(2026, 3, 19)) });
  });

  it("shows the back end's refusal in the notice line when it has no calendar", async () => {
    const fake = calendarBackend([], []);
    delete fake.h['calendars.list'];
    delete fake.h['events.range'];
    setTransport(fakeTransport(fake.box, fake.h));
    render(<CalendarSurface accounts={fake.box.accounts} shownAccountIds={null} now={NOW} />);
    expect((await screen.findByRole('alert')).textContent).toContain('Not supported: calendars.list is not available in Phase 0');
  });
});

describe('agenda and year views', () => {
  const ranges = (box: { calls: { cmd: string; args: unknown }[] }) => box.calls.filter((c) => c.cmd === 'events.range').map((c) => c.args);

  it('lists two weeks of appointments day by day from the shown day, and says when there are none', async () => {
    const holiday = event('2', '5', 'Holiday', '2026-03-13T00:00:00Z', '2026-03-15T00:00:00Z', { all_day: true });
    const late = event('3', '5', 'Review', iso(local(2026, 3, 24, 16)), iso(local(2026, 3, 24, 17)));
    const { box } = await open([work()], [dentist(), holiday, late]);
    fireEvent.click(screen.getByRole('button', { name: 'Agenda' }));
    expect(screen.getByRole('button', { name: 'Agenda' }).getAttribute('title')).toBe('List Format');
    await waitFor(() => expect(ranges(box)).toHaveLength(2));
    expect(ranges(box)[1]).toEqual({ from: iso(local(2026, 3, 11)), to: iso(local(2026, 3, 25)), calendarIds: null });
    // One section per day that holds something, in order; the two-day holiday on both of its days, with "All day" in view.
    await waitFor(() => expect(screen.getAllByRole('region').filter((d) => d.classList.contains('agenda-day'))).toHaveLength(4));
    const sections = screen.getAllByRole('region').filter((d) => d.classList.contains('agenda-day'));
    expect(
      sections.map((d) =>
        within(d)
          .getAllByRole('button')
          .map((b) => b.querySelector('.appointment-title')!.textContent),
      ),
    ).toEqual([['Dentist'], ['Holiday'], ['Holiday'], ['Review']]);
    const allDay = within(sections[1]).getByRole('button', { name: /^Holiday/ });
    expect(allDay.querySelector('.appointment-time')!.textContent).toBe('All day');
    // An appointment of the list opens its details.
    fireEvent.click(within(sections[0]).getByRole('button', { name: /^Dentist ?, / }));
    expect(await screen.findByRole('complementary', { name: 'Appointment details' })).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Next period' }));
    await waitFor(() => expect(ranges(box)).toHaveLength(3));
    expect(ranges(box)[2]).toMatchObject({ from: iso(local(2026, 3, 25)), to: iso(local(2026, 4, 8)) });
    expect((await screen.findByText('No appointments')).getAttribute('role')).toBe('status');
  });

  it('shows the year with the days that hold appointments, and opens a day or a month from it', async () => {
    const { box } = await open([work()], [dentist(), event('4', '5', 'Audit', iso(local(2026, 3, 11, 14)), iso(local(2026, 3, 11, 15)))]);
    fireEvent.click(screen.getByRole('button', { name: 'Year' }));
    await waitFor(() => expect(ranges(box)).toHaveLength(2));
    expect(ranges(box)[1]).toEqual({ from: iso(local(2026, 1, 1)), to: iso(local(2027, 1, 1)), calendarIds: null });
    const months = screen.getAllByRole('region').filter((r) => r.classList.contains('year-month'));
    expect(months).toHaveLength(12);
    // Every day of March is a button; the 11th is today and says it holds two appointments.
    const march = months[2];
    expect(
      within(march)
        .getAllByRole('button', { name: /\d/ })
        .filter((b) => b.classList.contains('year-day')),
    ).toHaveLength(31);
    const busy = within(march)
      .getAllByRole('button')
      .filter((b) => b.classList.contains('has-appointments'));
    expect(busy).toHaveLength(1);
    expect(busy[0].getAttribute('aria-label')).toMatch(/, 2 appointments$/);
    expect(busy[0].getAttribute('aria-current')).toBe('date');

    // The days are one Tab stop, on today; the arrow keys and Page Down move within the year.
    const dayButtons = () =>
      months.flatMap((m) =>
        within(m)
          .getAllByRole('button')
          .filter((b) => b.classList.contains('year-day')),
      );
    expect(dayButtons()).toHaveLength(365);
    expect(dayButtons().filter((b) => b.tabIndex === 0)).toEqual([busy[0]]);
    const focusedDay = () => (document.activeElement as HTMLElement).getAttribute('data-day');
    busy[0].focus();
    for (const [key, expected] of [
      ['ArrowRight', local(2026, 3, 12)],
      ['ArrowDown', local(2026, 3, 19)],
      ['PageDown', local(2026, 4, 19)],
      ['ArrowUp', local(2026, 4, 12)],
      ['ArrowLeft', local(2026, 4, 11)],
    ] as const) {
      fireEvent.keyDown(document.activeElement!, { key });
      expect([key, focusedDay()]).toEqual([key, String(expected.getTime())]);
    }
    expect(
      dayButtons()
        .filter((b) => b.tabIndex === 0)
        .map((b) => b.getAttribute('data-day')),
    ).toEqual([String(local(2026, 4, 11).getTime())]);

    fireEvent.click(busy[0]);
    await waitFor(() => expect(screen.getByRole('button', { name: 'Day' }).getAttribute('aria-pressed')).toBe('true'));
    expect(ranges(box)[ranges(box).length - 1]).toMatchObject({ from: iso(local(2026, 3, 11)), to: iso(local(2026, 3, 12)) });
    expect(await appointment(/^Audit ?, /)).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Year' }));
    fireEvent.click(screen.getByRole('button', { name: 'Previous period' }));
    await waitFor(() => expect(ranges(box)[ranges(box).length - 1]).toMatchObject({ from: iso(local(2025, 1, 1)), to: iso(local(2026, 1, 1)) }));
    const may = screen.getAllByRole('region').filter((r) => r.classList.contains('year-month'))[4];
    fireEvent.click(within(may).getAllByRole('button')[0]);
    await waitFor(() => expect(screen.getByRole('button', { name: 'Month' }).getAttribute('aria-pressed')).toBe('true'));
    expect(ranges(box)[ranges(box).length - 1]).toMatchObject({ to: expect.stringMatching(/^2025-06-0/) });
  });
});

describe('online meeting link in the appointment editor', () => {
  const saved = (box: { calls: { cmd: string; args: unknown }[] }) =>
    (box.calls.filter((c) => c.cmd === 'events.upsert').pop()!.args as { event: EventDraft }).event;

  it.each<[string, string, string]>([
    // notes typed, the description saved
    ['without notes', '', 'Join Corvane Meet: {url}'],
    ['after the notes', 'Agenda first', 'Agenda first  Join Corvane Meet: {url}'],
  ])('a new meeting asks for one link as it opens, puts it in the empty location and the notes (%s)', async (_, notes, description) => {
    const { box } = await open([work()], []);
    fireEvent.click(screen.getByRole('button', { name: 'New Meeting' }));
    const dialog = await screen.findByRole('dialog', { name: 'New meeting' });
    const url = `https://meet.example.org/${'1'.padStart(32, 'a')}`;
    await waitFor(() => expect((within(dialog).getByLabelText('Location') as HTMLInputElement).value).toBe(url));
    expect(within(dialog).getByLabelText('Link address').textContent).toBe(url);
    fill(dialog, 'Title', 'Planning');
    fill(dialog, 'Notes and URL', notes);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'events.upsert')).toBe(true));
    expect(box.calls.filter((c) => c.cmd === 'events.new_meet_link')).toHaveLength(1);
    expect(saved(box)).toMatchObject({ location: url, description: description.replace('{url}', url), meet: { provider: 'Corvane', url } });
  });

  it('a new meeting whose link arrived is not a change to discard; closing asks nothing', async () => {
    await open([work()], []);
    fireEvent.click(screen.getByRole('button', { name: 'New Meeting' }));
    const dialog = await screen.findByRole('dialog', { name: 'New meeting' });
    await within(dialog).findByLabelText('Link address');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'New meeting' })).toBeNull());
  });

  it('adds a link to a new appointment on request, takes it off again, and retries after a failure', async () => {
    let fail = true;
    const { box } = await open([work()], [], {
      'events.new_meet_link': () => {
        if (fail) throw new FakeError('Protocol', 'The system could not generate a secure meeting link');
        return { provider: 'Corvane', url: 'https://meet.example.org/0123456789abcdef0123456789abcdef', room_id: '0123456789abcdef0123456789abcdef' };
      },
    });
    fireEvent.click(screen.getByRole('button', { name: 'New Appointment' }));
    const dialog = await screen.findByRole('dialog', { name: 'New appointment' });
    expect(box.calls.some((c) => c.cmd === 'events.new_meet_link')).toBe(false);
    fill(dialog, 'Location', 'Room 4');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Add Corvane Meet' }));
    expect((await within(dialog).findByRole('alert')).textContent).toBe('The system could not generate a secure meeting link');
    fail = false;
    fireEvent.click(within(dialog).getByRole('button', { name: 'Retry link' }));
    await within(dialog).findByLabelText('Link address');
    expect(within(dialog).queryByRole('alert')).toBeNull();
    // The typed location stays.
    expect((within(dialog).getByLabelText('Location') as HTMLInputElement).value).toBe('Room 4');
    expect(within(dialog).getByLabelText('Location').getAttribute('placeholder')).toBe('Location or address');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Remove link' }));
    expect(within(dialog).queryByLabelText('Link address')).toBeNull();
    fill(dialog, 'Title', 'Offline only');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'events.upsert')).toBe(true));
    expect(saved(box)).toMatchObject({ meet: null, location: 'Room 4', description: '' });
  });

  it('adds a link to a stored appointment through the back end and saves later edits on the new revision', async () => {
    const { box, events } = await open([work()], [dentist()]);
    fireEvent.click(await appointment(/^Dentist ?, /));
    const details = await screen.findByRole('complementary', { name: 'Appointment details' });
    await waitFor(() => expect((within(details).getByRole('button', { name: 'Edit appointment' }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(details).getByRole('button', { name: 'Edit appointment' }));
    const dialog = await screen.findByRole('dialog', { name: 'Edit appointment' });
    fill(dialog, 'Title', 'Dentist (online)');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Add Corvane Meet' }));
    const url = `https://meet.example.org/${'1'.padStart(32, 'a')}`;
    await waitFor(() => expect(within(dialog).getByLabelText('Link address').textContent).toBe(url));
    expect(box.calls.find((c) => c.cmd === 'events.add_meet')!.args).toEqual({ id: '1' });
    // The link is stored with the appointment: kept, not removable here; the notes show what the back end wrote.
    expect(within(dialog).queryByRole('button', { name: 'Remove link' })).toBeNull();
    expect((within(dialog).getByLabelText('Notes and URL') as HTMLTextAreaElement).value).toBe(`Join Corvane Meet: ${url}`);
    expect((within(dialog).getByLabelText('Location') as HTMLInputElement).value).toBe('Main Street');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Edit appointment' })).toBeNull());
    expect(saved(box)).toMatchObject({ expected_revision: REV_B, title: 'Dentist (online)', description: `Join Corvane Meet: ${url}`, meet: { url } });
    expect(events.get('1')!.event.title).toBe('Dentist (online)');
  });

  it('keeps a link the appointment already has, of any service, and offers no other', async () => {
    const other: MeetLink = { provider: 'Other', url: 'https://video.example.com/r/42', room_id: null };
    const { box } = await open(
      [work()],
      [event('6', '5', 'Vendor call', iso(local(2026, 3, 12, 9)), iso(local(2026, 3, 12, 10)), { meet: other, description: 'Bring figures' })],
    );
    fireEvent.click(await appointment(/^Vendor call ?, /));
    const details = await screen.findByRole('complementary', { name: 'Appointment details' });
    await waitFor(() => expect((within(details).getByRole('button', { name: 'Edit appointment' }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(details).getByRole('button', { name: 'Edit appointment' }));
    const dialog = await screen.findByRole('dialog', { name: 'Edit appointment' });
    expect(within(dialog).getByLabelText('Link address').textContent).toBe(other.url);
    expect(within(dialog).queryByRole('button', { name: /Add Corvane Meet|Remove link/ })).toBeNull();
    fill(dialog, 'Title', 'Vendor call (moved)');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'events.upsert')).toBe(true));
    expect(saved(box)).toMatchObject({ meet: other, description: 'Bring figures' });
  });
});

describe('the texts at the calendar controls', () => {
  it('names each appointment and when it runs in its tooltip, all-day ones marked as such', async () => {
    const holiday = event('2', '5', 'Holiday', iso(local(2026, 3, 12)), iso(local(2026, 3, 14)), { all_day: true, tz: null });
    await open([work()], [dentist(), holiday]);
    const timed = await appointment(/^Dentist ?, /);
    expect(timed.title).toBe(`Dentist · ${formatTime(local(2026, 3, 11, 9))} to ${formatTime(local(2026, 3, 11, 9, 30))}`);
    const allDay = screen.getAllByRole('button', { name: /^Holiday ?, / })[0];
    expect(allDay.title).toBe(`Holiday · ${formatDate(local(2026, 3, 12))} to ${formatDate(local(2026, 3, 13))} · All day`);
  });

  it('shows a reminder at the start as such in the details', async () => {
    await open([work()], [{ ...dentist(), reminders: [{ minutes_before: 0, description: null }] }]);
    fireEvent.click(await appointment(/^Dentist ?, /));
    const details = await screen.findByRole('complementary', { name: 'Appointment details' });
    expect(within(details).getByText('Alert at start')).toBeTruthy();
  });

  it('moves an appointment by a chosen offset, or to dates of the user’s own', async () => {
    const { box } = await open([work()], [dentist()]);
    const moveBy = async (offset: string) => {
      fireEvent.click(await appointment(/^Dentist ?, /));
      const details = await screen.findByRole('complementary', { name: 'Appointment details' });
      await waitFor(() => expect((within(details).getByRole('button', { name: 'Change date and time…' }) as HTMLButtonElement).disabled).toBe(false));
      fireEvent.click(within(details).getByRole('button', { name: 'Change date and time…' }));
      const dialog = await screen.findByRole('dialog', { name: 'Move appointment' });
      const by = within(dialog).getByLabelText('Move appointment by') as HTMLSelectElement;
      // Dates of the user's own come first, with the present start filled in.
      expect(by.selectedOptions[0].textContent).toBe('Custom dates');
      expect(within(dialog).getByLabelText('Local date')).toBeTruthy();
      fireEvent.change(by, { target: { value: [...by.options].find((o) => o.textContent === offset)!.value } });
      expect(within(dialog).queryByLabelText('Local date')).toBeNull();
      fireEvent.click(within(dialog).getByRole('button', { name: 'Move' }));
    };
    const upserts = () => box.calls.filter((c) => c.cmd === 'events.upsert').map((c) => (c.args as { event: EventDraft }).event);
    await moveBy('1 day');
    await waitFor(() => expect(upserts()).toHaveLength(1));
    expect(upserts()[0]).toMatchObject({ start: iso(local(2026, 3, 12, 9)), end: iso(local(2026, 3, 12, 9, 30)) });
  });

  it('moves an appointment by minutes and hours as a span of time', async () => {
    const { box } = await open([work()], [dentist()]);
    fireEvent.click(await appointment(/^Dentist ?, /));
    const details = await screen.findByRole('complementary', { name: 'Appointment details' });
    await waitFor(() => expect((within(details).getByRole('button', { name: 'Change date and time…' }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(details).getByRole('button', { name: 'Change date and time…' }));
    const dialog = await screen.findByRole('dialog', { name: 'Move appointment' });
    const by = within(dialog).getByLabelText('Move appointment by') as HTMLSelectElement;
    expect([...by.options].map((o) => o.textContent)).toEqual(['Custom dates', '15 minutes', '30 minutes', '1 hour', '1 day', '1 week']);
    fireEvent.change(by, { target: { value: '60' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Move' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'events.upsert')).toBe(true));
    expect((box.calls.find((c) => c.cmd === 'events.upsert')!.args as { event: EventDraft }).event).toMatchObject({
      start: iso(local(2026, 3, 11, 10)),
      end: iso(local(2026, 3, 11, 10, 30)),
    });
  });

  it('names the editor’s groups of fields and invites notes or a link in its notes field', async () => {
    await open([work()], [dentist()]);
    fireEvent.click(screen.getByRole('button', { name: 'New Appointment' }));
    const dialog = await screen.findByRole('dialog', { name: 'New appointment' });
    expect((within(dialog).getByLabelText('Notes and URL') as HTMLTextAreaElement).placeholder).toBe('Add notes or a URL');
    expect(within(within(dialog).getByRole('group', { name: 'Choose date and time' })).getByLabelText('Start date')).toBeTruthy();
    expect(within(within(dialog).getByRole('group', { name: 'Add invitees' })).getByLabelText('Invitees')).toBeTruthy();
    expect(within(within(dialog).getByRole('group', { name: 'Add alert or repeat' })).getByLabelText('Reminder')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'New appointment' })).toBeNull());

    // A stored appointment's times are edited, not chosen.
    fireEvent.click(await appointment(/^Dentist ?, /));
    const details = await screen.findByRole('complementary', { name: 'Appointment details' });
    await waitFor(() => expect((within(details).getByRole('button', { name: 'Edit appointment' }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(details).getByRole('button', { name: 'Edit appointment' }));
    const editor = await screen.findByRole('dialog', { name: 'Edit appointment' });
    expect(within(within(editor).getByRole('group', { name: 'Edit date and time' })).getByLabelText('End date')).toBeTruthy();
  });

  it('moves an appointment’s end in 15-minute steps from the keyboard, and Escape puts it back', async () => {
    const review = event('1', '5', 'Review', iso(local(2026, 3, 11, 9)), iso(local(2026, 3, 11, 10)));
    const { box } = await open([work()], [review]);
    await appointment(/^Review ?, /);
    const end = screen.getByRole('button', { name: 'End time: drag or use arrow keys' });
    // Escape puts the edge back: nothing is saved when it is left.
    fireEvent.keyDown(end, { key: 'ArrowDown' });
    fireEvent.keyDown(end, { key: 'Escape' });
    fireEvent.focusOut(end);
    fireEvent.keyDown(end, { key: 'ArrowDown' });
    fireEvent.keyDown(end, { key: 'ArrowDown' });
    fireEvent.keyDown(end, { key: 'ArrowUp' });
    expect(box.calls.some((c) => c.cmd === 'events.upsert')).toBe(false);
    fireEvent.keyDown(end, { key: 'Enter' });
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'events.upsert')).toBe(true));
    expect((box.calls.find((c) => c.cmd === 'events.upsert')!.args as { event: EventDraft }).event).toMatchObject({
      start: iso(local(2026, 3, 11, 9)),
      end: iso(local(2026, 3, 11, 10, 15)),
    });
  });

  it('keeps the start 15 minutes before the end however far it is stepped, and saves it when the edge is left', async () => {
    const review = event('1', '5', 'Review', iso(local(2026, 3, 11, 9)), iso(local(2026, 3, 11, 10)));
    const { box } = await open([work()], [review]);
    await appointment(/^Review ?, /);
    const start = screen.getByRole('button', { name: 'Start time: drag or use arrow keys' });
    for (let n = 0; n < 6; n++) fireEvent.keyDown(start, { key: 'ArrowDown' });
    fireEvent.keyDown(start, { key: 'ArrowUp' });
    fireEvent.focusOut(start);
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'events.upsert')).toBe(true));
    expect((box.calls.find((c) => c.cmd === 'events.upsert')!.args as { event: EventDraft }).event).toMatchObject({
      start: iso(local(2026, 3, 11, 9, 30)),
      end: iso(local(2026, 3, 11, 10)),
    });
  });

  it('changes an appointment’s end dragged by its edge', async () => {
    const review = event('1', '5', 'Review', iso(local(2026, 3, 11, 9)), iso(local(2026, 3, 11, 10)));
    const { box } = await open([work()], [review]);
    await appointment(/^Review ?, /);
    const end = screen.getByRole('button', { name: 'End time: drag or use arrow keys' });
    fireEvent.pointerDown(end, { clientY: 300, button: 0, pointerId: 1 });
    fireEvent.pointerMove(end, { clientY: 324, pointerId: 1 });
    fireEvent.pointerUp(end, { clientY: 324, pointerId: 1 });
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'events.upsert')).toBe(true));
    expect((box.calls.find((c) => c.cmd === 'events.upsert')!.args as { event: EventDraft }).event).toMatchObject({
      start: iso(local(2026, 3, 11, 9)),
      end: iso(local(2026, 3, 11, 10, 30)),
    });
  });

  it('gives each invitee’s address in the details, and says in an invitation’s tooltip when it runs', async () => {
    const offsite = event('3', '5', 'Offsite', iso(local(2026, 3, 12, 10)), iso(local(2026, 3, 12, 12)), {
      organizer: { name: 'Ann', email: 'ann@example.org' },
      my_partstat: 'NeedsAction',
      attendees: [{ address: { name: 'Bob Lee', email: 'bob@example.org' }, kind: 'Individual', role: 'Required', partstat: 'Accepted', rsvp: false }],
    });
    await open([work()], [offsite]);
    const invitations = await screen.findByRole('region', { name: 'Invitations in this period' });
    const entry = await within(invitations).findByRole('button', { name: /^Offsite/ });
    expect(entry.title).toBe(`Offsite, ${formatDate(local(2026, 3, 12))} ${formatTime(local(2026, 3, 12, 10))} to ${formatTime(local(2026, 3, 12, 12))}`);
    fireEvent.click(entry);
    const details = await screen.findByRole('complementary', { name: 'Appointment details' });
    expect(within(details).getByText(/^Bob Lee ·/).title).toBe('Attendee: bob@example.org');
  });

  it('groups the steps through the periods under one name', async () => {
    await open([work()], []);
    const actions = screen.getByRole('group', { name: 'Calendar actions' });
    for (const name of ['Previous period', 'Today', 'Next period']) expect(within(actions).getByRole('button', { name })).toBeTruthy();
  });
});
