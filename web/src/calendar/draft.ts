// The appointment editor's fields and the record "events.upsert" receives from them.
import type { Attendee, Event, EventDetail, EventDraft, MeetLink, RecurrenceOptions, Reminder } from '../bindings';
import { msg, t } from '../i18n';
import { addDays, allDayDate, instant, parseInstant } from './period';

/** What the editor shows; dates as "YYYY-MM-DD" and times as "HH:MM" in local time. */
export interface EditorFields {
  calendarId: string;
  title: string;
  location: string;
  notes: string;
  allDay: boolean;
  startDate: string;
  startTime: string;
  /** For all-day appointments the exclusive end date. */
  endDate: string;
  endTime: string;
  /** Minutes before the start, or null for no reminder. */
  reminder: number | null;
  /** Invitees' addresses separated by commas or semicolons. */
  invitees: string;
  /** The booking addresses of rooms and equipment, separated the same way. */
  rooms: string;
  /** "None", "Daily", "Weekly", "Monthly", "Yearly" for a new rule; "Custom" keeps the appointment's own rule. */
  repeat: string;
  /** A new rule's pattern: every how many periods, on which ISO weekdays (1 Monday … 7 Sunday, joined by
   * commas; empty for the start's own day) when weekly, and how it ends. */
  repeatEvery: number;
  repeatDays: string;
  repeatEnd: RepeatEnd;
  /** The last date of the series (with the end "date"), and the number of occurrences (with "count"). */
  repeatUntil: string;
  repeatCount: number;
  /** The online-meeting link the appointment carries. */
  meet: MeetLink | null;
}

export type RepeatEnd = 'never' | 'date' | 'count';

/** A rule the editor writes anew repeats every period from the start's own day, without end. */
const PLAIN_PATTERN = { repeatEvery: 1, repeatDays: '', repeatEnd: 'never' as RepeatEnd, repeatUntil: '', repeatCount: 10 };

/** The ISO weekday (1 Monday … 7 Sunday) of a date. */
export const isoWeekday = (d: Date) => ((d.getDay() + 6) % 7) + 1;

/** The weekdays of a weekly pattern: those chosen, else the start's own day. */
export function patternDays(f: Pick<EditorFields, 'repeatDays' | 'startDate'>): number[] {
  if (f.repeatDays) return f.repeatDays.split(',').map(Number);
  const start = localDate(f.startDate);
  return start ? [isoWeekday(start)] : [];
}

/** The days text with one weekday switched on or off, in weekday order. */
export function toggledDays(f: Pick<EditorFields, 'repeatDays' | 'startDate'>, day: number, on: boolean): string {
  const days = new Set(patternDays(f));
  if (on) days.add(day);
  else days.delete(day);
  return [...days].sort((a, b) => a - b).join(',');
}

/** Whether the repeat pattern differs: a new pattern replaces the appointment's stored rule. */
export function patternChanged(a: EditorFields, b: EditorFields): boolean {
  return (['repeatEvery', 'repeatDays', 'repeatEnd', 'repeatUntil', 'repeatCount'] as const).some((k) => a[k] !== b[k]);
}

/** Whether saving keeps the appointment's stored rule: the same repeat choice, first day, kind of day and pattern. */
export function keepsStoredRule(f: EditorFields, initial: EditorFields): boolean {
  return f.repeat === initial.repeat && f.startDate === initial.startDate && f.allDay === initial.allDay && !patternChanged(f, initial);
}

/** The pattern part of the options "events.recurrence_from_options" takes: weekdays only when weekly, one end. */
export function patternOptions(f: EditorFields): Pick<RecurrenceOptions, 'interval' | 'weekdays' | 'count' | 'until_date'> {
  return {
    interval: f.repeatEvery,
    weekdays: f.repeat === 'Weekly' ? patternDays(f) : [],
    count: f.repeatEnd === 'count' ? f.repeatCount : null,
    until_date: f.repeatEnd === 'date' ? f.repeatUntil : null,
  };
}

const pad = (n: number) => String(n).padStart(2, '0');
export const dateText = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
export const timeText = (d: Date) => `${pad(d.getHours())}:${pad(d.getMinutes())}`;

function localDate(date: string, time = '00:00'): Date | null {
  const dm = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  const tm = /^(\d{2}):(\d{2})$/.exec(time);
  if (!dm || !tm) return null;
  const d = new Date(Number(dm[1]), Number(dm[2]) - 1, Number(dm[3]), Number(tm[1]), Number(tm[2]));
  return Number.isNaN(d.getTime()) ? null : d;
}

export type NewKind = 'appointment' | 'meeting' | 'allday';

/** The fields of a new appointment at `start` (an hour long; a whole day for an all-day one). */
export function newFields(kind: NewKind, start: Date, calendarId: string): EditorFields {
  const end = new Date(start.getTime() + 3_600_000);
  const allDay = kind === 'allday';
  return {
    calendarId,
    title: '',
    location: '',
    notes: '',
    allDay,
    startDate: dateText(start),
    startTime: timeText(start),
    endDate: allDay ? dateText(addDays(start, 1)) : dateText(end),
    endTime: timeText(end),
    // A new meeting reminds 15 minutes before; a new appointment does not remind.
    reminder: kind === 'meeting' ? 15 : null,
    invitees: '',
    rooms: '',
    repeat: 'None',
    ...PLAIN_PATTERN,
    meet: null,
  };
}

/** The fields of a stored appointment. */
export function fieldsOf(event: Event): EditorFields {
  const start = event.all_day ? allDayDate(event.start) : parseInstant(event.start);
  const end = event.all_day ? allDayDate(event.end) : parseInstant(event.end);
  const s = start ?? new Date();
  const e = end ?? s;
  return {
    calendarId: event.calendar_id,
    title: event.title,
    location: event.location,
    notes: event.description,
    allDay: event.all_day,
    startDate: dateText(s),
    startTime: timeText(s),
    endDate: dateText(event.all_day && e <= s ? addDays(s, 1) : e),
    endTime: timeText(e),
    reminder: event.reminders.length ? event.reminders[0].minutes_before : null,
    invitees: event.attendees
      .filter((a) => a.kind === 'Individual')
      .map((a) => a.address.email)
      .join(', '),
    rooms: event.attendees
      .filter((a) => a.kind !== 'Individual')
      .map((a) => a.address.email)
      .join(', '),
    repeat: event.recurrence ? repeatOf(event.recurrence, s) : 'None',
    ...PLAIN_PATTERN,
    meet: event.meet,
  };
}

const WEEKDAY_CODES = ['SU', 'MO', 'TU', 'WE', 'TH', 'FR', 'SA'];

/**
 * The editor's choice for a stored rule: "Daily", "Weekly", "Monthly" or "Yearly" for a rule that choice
 * writes again unchanged (every period from the start's own day on, without end or extra dates), in any order
 * of its parts; "Custom" for any other rule, which the editor then keeps as it is.
 */
export function repeatOf(recurrence: NonNullable<Event['recurrence']>, start: Date): string {
  if (!recurrence.rrule || recurrence.rdates.length || recurrence.exdates.length) return 'Custom';
  const parts = new Map<string, string>();
  for (const piece of recurrence.rrule.toUpperCase().split(';')) {
    const eq = piece.indexOf('=');
    if (eq <= 0 || parts.has(piece.slice(0, eq))) return 'Custom';
    parts.set(piece.slice(0, eq), piece.slice(eq + 1));
  }
  const interval = parts.get('INTERVAL');
  if (interval !== undefined && interval !== '1') return 'Custom';
  const own: Record<string, string> = {
    BYDAY: WEEKDAY_CODES[start.getDay()],
    BYMONTHDAY: String(start.getDate()),
    BYMONTH: String(start.getMonth() + 1),
  };
  const allowed: Record<string, string[]> = { DAILY: [], WEEKLY: ['BYDAY'], MONTHLY: ['BYMONTHDAY'], YEARLY: ['BYMONTH', 'BYMONTHDAY'] };
  const frequency = parts.get('FREQ') ?? '';
  const keys = allowed[frequency];
  if (!keys) return 'Custom';
  for (const [key, value] of parts) {
    if (key === 'FREQ' || key === 'INTERVAL') continue;
    if (!keys.includes(key) || value !== own[key]) return 'Custom';
  }
  return frequency.charAt(0) + frequency.slice(1).toLowerCase();
}

/** The start and end instants of the fields, or the text that says why they cannot be saved. */
/**
 * Whether a typed local time is one the clock skips (the hour a change to daylight saving leaves out): the
 * date made from it shows another time, and saving it would store a time the user did not type.
 */
export function skippedLocalTime(made: Date, time: string): boolean {
  const m = /^(\d{2}):(\d{2})$/.exec(time);
  return m !== null && (made.getHours() !== Number(m[1]) || made.getMinutes() !== Number(m[2]));
}

export function checkTimes(f: EditorFields): { start: string; end: string } | { error: string } {
  if (f.allDay) {
    const s = localDate(f.startDate);
    const e = localDate(f.endDate);
    if (!s || !e) return { error: msg('Choose a valid date and time.') };
    if (e <= s) return { error: msg('The end date is exclusive and must be after the start date.') };
    // All-day dates travel as midnight UTC of the date.
    return { start: `${f.startDate}T00:00:00Z`, end: `${f.endDate}T00:00:00Z` };
  }
  const s = localDate(f.startDate, f.startTime);
  const e = localDate(f.endDate, f.endTime);
  if (!s || !e) return { error: msg('Choose a valid date and time.') };
  if (skippedLocalTime(s, f.startTime) || skippedLocalTime(e, f.endTime))
    return { error: msg('Choose a valid date and time. This time may not exist because of daylight saving.') };
  if (e <= s) return { error: msg('The end time must be after the start time.') };
  return { start: instant(s), end: instant(e) };
}

const DAY_MS = 86_400_000;

/**
 * How long the fields' appointment lasts: milliseconds, or whole days for an all-day one; null while its times
 * do not make a span (one is not filled in, or the end is not after the start).
 */
export function spanOf(f: EditorFields): number | null {
  const s = localDate(f.startDate, f.allDay ? '00:00' : f.startTime);
  const e = localDate(f.endDate, f.allDay ? '00:00' : f.endTime);
  if (!s || !e || e <= s) return null;
  return f.allDay ? Math.round((e.getTime() - s.getTime()) / DAY_MS) : e.getTime() - s.getTime();
}

/**
 * The fields with the start's date or time changed: the end moves with the start and the appointment keeps
 * `span` (spanOf before the change, or the last span the fields had while they make none). Without a span, or
 * while the new start is not a whole date and time, the end stays as it is. Changing the end alone changes
 * the length.
 */
export function withStart(f: EditorFields, change: Partial<Pick<EditorFields, 'startDate' | 'startTime'>>, span: number | null): EditorFields {
  const next = { ...f, ...change };
  if (span === null) return next;
  if (next.allDay) {
    const s = localDate(next.startDate);
    return s ? { ...next, endDate: dateText(addDays(s, span)) } : next;
  }
  const s = localDate(next.startDate, next.startTime);
  if (!s) return next;
  const e = new Date(s.getTime() + span);
  return { ...next, endDate: dateText(e), endTime: timeText(e) };
}

const ADDRESS = /^[^\s@<>,;]+@[^\s@<>,;]+$/;

/** A person offered while an invitee is typed. */
export interface Suggestion {
  name: string;
  email: string;
}

/** The invitee being typed: the text after the last separator, trimmed. */
export function lastInvitee(text: string): string {
  return (text.split(/[,;\n]/).pop() ?? '').trim();
}

/** The invitees' text with the one being typed replaced by the chosen address, ready for the next. */
export function withInvitee(text: string, email: string): string {
  const cut = Math.max(text.lastIndexOf(','), text.lastIndexOf(';'), text.lastIndexOf('\n'));
  const before = cut >= 0 ? `${text.slice(0, cut + 1).trimEnd()} ` : '';
  return `${before}${email}, `;
}

/** The addresses listed in the invitees' text, each once (compared without case), in order; text that is not an address is left out. */
export function listedInvitees(text: string): string[] {
  const seen = new Set<string>();
  return text
    .split(/[,;\n]/)
    .map((raw) => raw.trim())
    .filter((item) => ADDRESS.test(item) && !seen.has(item.toLowerCase()) && seen.add(item.toLowerCase()));
}

/** The invitees' text without `email` (compared without case), the others kept in their order. */
export function withoutInvitee(text: string, email: string): string {
  return text
    .split(/[,;\n]/)
    .map((raw) => raw.trim())
    .filter((item) => item && item.toLowerCase() !== email.toLowerCase())
    .join(', ');
}

/** The invitees' addresses, each once (compared without case), or the first text that is not an address. */
export function readInvitees(text: string): { emails: string[] } | { invalid: string } {
  const seen = new Set<string>();
  const emails: string[] = [];
  for (const raw of text.split(/[,;\n]/)) {
    const item = raw.trim();
    if (!item) continue;
    if (!ADDRESS.test(item)) return { invalid: item };
    if (seen.has(item.toLowerCase())) continue;
    seen.add(item.toLowerCase());
    emails.push(item);
  }
  return { emails };
}

/**
 * The attendee list: people and rooms already invited keep their record; new people are required individuals
 * and new rooms non-participating rooms, both asked to reply. Without `rooms` the rooms stay as they were.
 */
export function attendeesFor(emails: string[], existing: Attendee[], rooms?: string[]): Attendee[] {
  const listed = (email: string, individual: boolean) =>
    existing.find((a) => (a.kind === 'Individual') === individual && a.address.email.toLowerCase() === email.toLowerCase());
  const asked = (email: string, kind: 'Individual' | 'Room') => ({
    address: { name: null, email },
    kind,
    role: kind === 'Room' ? ('NonParticipant' as const) : ('Required' as const),
    partstat: 'NeedsAction' as const,
    rsvp: true,
  });
  const people = emails.map((email) => listed(email, true) ?? asked(email, 'Individual'));
  const places = rooms ? rooms.map((email) => listed(email, false) ?? asked(email, 'Room')) : existing.filter((a) => a.kind !== 'Individual');
  return [...people, ...places];
}

function remindersFor(f: EditorFields, loaded: Event | null): Reminder[] {
  const before = loaded?.reminders ?? [];
  const firstBefore = before.length ? before[0].minutes_before : null;
  if (loaded && firstBefore === f.reminder) return before;
  return f.reminder === null ? [] : [{ minutes_before: f.reminder, description: null }];
}

/**
 * The record sent to "events.upsert". `loaded` is the appointment the editor opened (null for a new one),
 * `times` what checkTimes answered, `recurrence` the rule to store (already resolved from the options).
 */
export function buildDraft(
  f: EditorFields,
  loaded: EventDetail | null,
  times: { start: string; end: string },
  attendees: Attendee[],
  recurrence: EventDraft['recurrence'],
  creationToken: string,
): EventDraft {
  const e = loaded?.event ?? null;
  // A link attached in the editor is also written into the notes (unless they hold it already) and, for a new
  // appointment without a location, becomes its location.
  const attached = f.meet && f.meet.url !== e?.meet?.url ? f.meet.url : null;
  const description = attached && !f.notes.includes(attached) ? t('{0}{1}Join Corvane Meet: {2}', f.notes, f.notes ? '  ' : '', attached) : f.notes;
  const location = !e && f.meet && !f.location.trim() ? f.meet.url : f.location;
  return {
    id: e ? e.id : null,
    calendar_id: f.calendarId,
    expected_revision: loaded ? loaded.revision : null,
    creation_token: e ? null : creationToken,
    uid: e ? e.uid : null,
    title: f.title.trim(),
    location,
    description,
    start: times.start,
    end: times.end,
    all_day: f.allDay,
    tz: f.allDay ? null : localZone(),
    recurrence,
    recurrence_id: e ? e.recurrence_id : null,
    organizer: e ? e.organizer : null,
    attendees,
    reminders: remindersFor(f, e),
    status: e ? e.status : 'Confirmed',
    transparency: e ? e.transparency : 'Busy',
    meet: f.meet,
    attachments: e ? e.attachments : [],
  };
}

export function localZone(): string | null {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || null;
  } catch {
    return null;
  }
}

/**
 * Whether an instant shows another wall-clock time in the named zone than in local time: "Etc/UTC" on a
 * machine in "UTC" does not. An unknown zone counts as different.
 */
export function otherWallTime(zone: string, at: Date): boolean {
  const wall = (timeZone?: string) =>
    new Intl.DateTimeFormat('en-GB', {
      timeZone,
      year: 'numeric',
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
      hourCycle: 'h23',
    }).format(at);
  try {
    return wall(zone) !== wall();
  } catch {
    return true;
  }
}

/** Whether the editor's fields differ from the ones it opened with. */
export function fieldsChanged(a: EditorFields, b: EditorFields): boolean {
  return (Object.keys(a) as (keyof EditorFields)[]).some((k) => a[k] !== b[k]);
}

/** A meeting link the interface may open: an https address with a host and no embedded sign-in. */
export function openableMeetingLink(url: string | null | undefined): string | null {
  if (!url) return null;
  try {
    const u = new URL(url);
    return u.protocol === 'https:' && u.hostname && !u.username && !u.password ? u.href : null;
  } catch {
    return null;
  }
}
