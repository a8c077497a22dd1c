// Small records for the calendar tests.
import type { CalendarView, Event, EventDetail, EventInstance } from '../bindings';

export const REV_A = Array.from({ length: 32 }, () => 1);
export const REV_B = Array.from({ length: 32 }, () => 2);

export function calendarView(id: string, accountId: string, name: string, over: Partial<CalendarView['calendar']> = {}, visible = true): CalendarView {
  return {
    calendar: {
      id,
      account_id: accountId,
      name,
      colour: '#E1190E',
      remote: { account_id: accountId, remote_id: name, remote_rev: null },
      sync_token: null,
      is_default: false,
      can_write: true,
      is_shared: false,
      owner: null,
      ...over,
    },
    is_visible: visible,
    display_colour: '#1773CF',
  };
}

export function event(id: string, calendarId: string, title: string, start: string, end: string, over: Partial<Event> = {}): Event {
  return {
    id,
    calendar_id: calendarId,
    remote: { account_id: '1', remote_id: `r${id}`, remote_rev: null },
    uid: `uid-${id}`,
    ical_blob_ref: REV_A,
    title,
    description: '',
    location: '',
    start,
    end,
    all_day: false,
    tz: 'UTC',
    recurrence: null,
    recurrence_id: null,
    master_id: null,
    organizer: null,
    attendees: [],
    my_partstat: null,
    reminders: [],
    status: 'Confirmed',
    transparency: 'Busy',
    meet: null,
    attachments: [],
    etag: null,
    os_index_state: null,
    os_index_at: null,
    ...over,
  };
}

export function occurrence(e: Event, start = e.start, end = e.end, recurrenceId: string | null = null): EventInstance {
  return { event: e, start, end, recurrence_id: recurrenceId };
}

export function detail(e: Event, revision = REV_A): EventDetail {
  return { event: e, revision };
}

/** A range answer holding these occurrences. */
export function listed(instances: EventInstance[]): EventInstance[] {
  return instances;
}
