// The calendar, people and tasks surfaces with content, their details and editors, checked by axe-core.
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { AddressBook, Contact, TaskDetail } from '../bindings';
import { setTransport } from '../bridge';
import { fakeHandlers, fakeTransport, makeMailbox, type FakeHandlers } from '../fake_bridge';
import { seriousViolations } from '../test/axe';
import { CalendarSurface } from './CalendarSurface';
import { PeopleSurface } from '../people/PeopleSurface';
import { TasksSurface } from '../tasks/TasksSurface';
import { REV_A, calendarView, event, listed, occurrence } from './test_records';

const local = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min);
const iso = (d: Date) => d.toISOString().replace(/\.\d{3}Z$/, 'Z');
const NOW = () => local(2026, 3, 11, 10);

function install(over: FakeHandlers) {
  const box = makeMailbox(1);
  setTransport(fakeTransport(box, { ...fakeHandlers(box), ...over }));
  return box;
}

const invited = event('2', '5', 'Board meeting', iso(local(2026, 3, 12, 14)), iso(local(2026, 3, 12, 15)), {
  organizer: { name: 'Chair', email: 'chair@example.org' },
  attendees: [
    { address: { name: null, email: 'alice@example.org' }, kind: 'Individual', role: 'Required', partstat: 'NeedsAction', rsvp: true },
    { address: { name: 'Room 1', email: 'room1@example.org' }, kind: 'Room', role: 'NonParticipant', partstat: 'Accepted', rsvp: false },
  ],
  my_partstat: 'NeedsAction',
  meet: { provider: 'Other', url: 'https://meet.example.org/abc', room_id: null },
});
const holiday = event('3', '5', 'Holiday', '2026-03-10T00:00:00Z', '2026-03-12T00:00:00Z', { all_day: true });

describe('accessibility of the calendar, people and tasks surfaces', () => {
  // axe-core is slow in jsdom on a loaded machine: each check gets time of its own.
  const SLOW = 120_000;

  const showCalendar = (target: boolean) => {
    install({
      'calendars.list': () => [calendarView('5', '1', 'Team', { is_default: true }), calendarView('6', '1', 'Read only', { can_write: false }, false)],
      'events.range': () => listed([occurrence(invited), occurrence(holiday)]),
      'events.get': (a) => ({ event: a.id === '2' ? invited : holiday, revision: REV_A }),
      'calendars.palette': () => ['#E1190E', '#88116A'],
      'events.new_meet_link': () => ({
        provider: 'Corvane',
        url: 'https://meet.example.org/0123456789abcdef0123456789abcdef',
        room_id: '0123456789abcdef0123456789abcdef',
      }),
    });
    render(<CalendarSurface accounts={makeMailbox(1).accounts} shownAccountIds={null} now={NOW} target={target ? { id: '2', when: invited.start } : null} />);
  };

  const details = async () => {
    const pane = await screen.findByRole('complementary', { name: 'Appointment details' });
    await waitFor(() => expect((within(pane).getByRole('button', { name: 'Edit appointment' }) as HTMLButtonElement).disabled).toBe(false));
    return pane;
  };

  it.each([['Week'], ['Month'], ['Agenda']])(
    'calendar %s view with appointments and their details',
    async (view) => {
      showCalendar(false);
      fireEvent.click(await screen.findByRole('button', { name: view }));
      fireEvent.click(await screen.findByRole('button', { name: /^Board meeting ?, / }));
      await details();
      expect((await seriousViolations()).join('\n')).toBe('');
    },
    SLOW,
  );

  it(
    'calendar year view',
    async () => {
      showCalendar(false);
      fireEvent.click(await screen.findByRole('button', { name: 'Year' }));
      await waitFor(() => expect(document.querySelectorAll('.year-day.has-appointments').length).toBeGreaterThan(0));
      expect((await seriousViolations()).join('\n')).toBe('');
    },
    SLOW,
  );

  it(
    'appointment editor with a meeting link',
    async () => {
      showCalendar(false);
      // The calendars are loaded (a new meeting needs a writable one) once the week shows its appointments.
      await screen.findByRole('button', { name: /^Board meeting ?, / });
      fireEvent.click(screen.getByRole('button', { name: 'New Meeting' }));
      const dialog = await screen.findByRole('dialog', { name: 'New meeting' });
      await within(dialog).findByLabelText('Link address');
      expect((await seriousViolations()).join('\n')).toBe('');
    },
    SLOW,
  );

  it(
    "calendar day view of a reminder's appointment, the colour palette and the editor",
    async () => {
      showCalendar(true);
      const pane = await details();
      fireEvent.click(screen.getByRole('button', { name: 'Colour for Team' }));
      await screen.findByRole('button', { name: '#88116A' });
      expect((await seriousViolations()).join('\n')).toBe('');
      fireEvent.click(within(pane).getByRole('button', { name: 'Edit appointment' }));
      await screen.findByRole('dialog', { name: 'Edit appointment' });
      expect((await seriousViolations()).join('\n')).toBe('');
    },
    SLOW,
  );

  it(
    'people with a contact card and the editor',
    async () => {
      const book: AddressBook = {
        id: '1',
        account_id: '1',
        name: 'Mine',
        remote: { account_id: '1', remote_id: 'm', remote_rev: null },
        sync_token: null,
        is_default: true,
        can_write: true,
        kind: 'Personal',
      };
      const ann: Contact = {
        id: '1',
        addressbook_id: '1',
        remote: { account_id: '1', remote_id: 'c1', remote_rev: null },
        uid: 'u1',
        vcard_blob_ref: REV_A,
        display_name: 'Ann Lee',
        given: 'Ann',
        family: 'Lee',
        org: 'Example',
        title: 'Engineer',
        emails: [{ label: 'work', value: 'ann@example.org' }],
        phones: [{ label: 'cell', value: '+31 6 1234' }],
        addresses: [{ label: 'home', value: 'Main Street 1' }],
        photo_blob_ref: null,
        notes: 'Likes tea',
        etag: null,
      };
      install({ 'addressbooks.list': () => [book], 'contacts.list': () => [ann] });
      render(<PeopleSurface accounts={makeMailbox(1).accounts} shownAccountIds={null} />);
      fireEvent.click(await screen.findByRole('option', { name: /Ann Lee/ }));
      const card = await screen.findByRole('article', { name: 'Ann Lee' });
      expect((await seriousViolations()).join('\n')).toBe('');
      fireEvent.click(within(card).getByRole('button', { name: 'Edit contact' }));
      await screen.findByRole('dialog', { name: 'Edit contact' });
      expect((await seriousViolations()).join('\n')).toBe('');
    },
    SLOW,
  );

  it(
    'tasks with a task selected and the editor',
    async () => {
      const task: TaskDetail = {
        task: {
          id: '1',
          list_id: '1',
          uid: 't1',
          remote: { account_id: '1', remote_id: 't1', remote_rev: null },
          vtodo_blob_ref: REV_A,
          title: 'Pay rent',
          description: 'Before the 1st',
          start: null,
          due: { Date: '2026-04-01' },
          tz: null,
          status: 'InProgress',
          percent_complete: 50,
          priority: 0,
          completed_at: null,
        },
        revision: REV_A,
        sync_state: 'Synced',
      };
      install({
        'tasklists.list': () => [
          {
            id: '1',
            account_id: '1',
            remote: { account_id: '1', remote_id: 'l', remote_rev: null },
            name: 'Inbox',
            colour: '#E1190E',
            can_write: true,
            sync_token: null,
          },
        ],
        'tasks.list': () => [task],
      });
      render(<TasksSurface accounts={makeMailbox(1).accounts} shownAccountIds={null} />);
      fireEvent.click(await screen.findByRole('button', { name: /Pay rent/ }));
      const card = await screen.findByRole('article', { name: 'Pay rent' });
      expect((await seriousViolations()).join('\n')).toBe('');
      fireEvent.click(within(card).getByRole('button', { name: 'Edit task' }));
      await screen.findByRole('dialog', { name: 'Edit task' });
      expect((await seriousViolations()).join('\n')).toBe('');
    },
    SLOW,
  );
});
