// The details of the selected appointment, with edit, delete, move and the answer to an invitation.
import { useEffect, useState } from 'react';
import type { Account, CalendarView, EventDetail, EventInstance, PartStat } from '../bindings';
import { backend } from '../bridge';
import { failureText, msg, t } from '../i18n';
import { formatDate, formatTime } from '../format';
import { ModalFrame } from '../app/common';
import { Icon } from '../ui/icons';
import { DateInput } from '../ui/DateInput';
import { TimeInput } from '../ui/TimeInput';
import { localZone, openableMeetingLink, otherWallTime, skippedLocalTime } from './draft';
import { ErrorLine, FormDialog } from './EditorDialog';
import { occurrenceSpan, addDays, startOfDay } from './period';
import { behaviourOf } from '../accounts/behaviour';

const PARTSTAT_TEXT: Record<PartStat, string> = {
  NeedsAction: msg('Not responded'),
  Accepted: msg('Accepted'),
  Declined: msg('Declined'),
  Tentative: msg('Tentative'),
  Delegated: msg('Delegated'),
};

/** Whether the user may answer the invitation: the account schedules, the organizer is someone else and the user is invited. */
export function canRespond(event: EventDetail['event'], account: Account | undefined): boolean {
  if (!account || !account.capabilities.scheduling || !event.organizer || event.remote.remote_id === '') return false;
  const mine = new Set([account.email, ...account.identities.map((i) => i.email)].map((e) => e.toLowerCase()));
  if (mine.has(event.organizer.email.toLowerCase())) return false;
  return event.attendees.some((a) => mine.has(a.address.email.toLowerCase()));
}

export function whenText(instance: EventInstance): string {
  const span = occurrenceSpan(instance);
  if (!span) return '';
  if (instance.event.all_day) {
    const last = addDays(span.end, -1);
    return last > span.start ? `${formatDate(span.start)} – ${formatDate(last)}, ${t('All day')}` : `${formatDate(span.start)}, ${t('All day')}`;
  }
  const sameDay = span.start.toDateString() === span.end.toDateString();
  return sameDay
    ? `${formatDate(span.start)} ${formatTime(span.start)}–${formatTime(span.end)}`
    : `${formatDate(span.start)} ${formatTime(span.start)} – ${formatDate(span.end)} ${formatTime(span.end)}`;
}

export function AppointmentDetails(props: {
  instance: EventInstance;
  /** They lie over the view's right side instead of over the calendar list. */
  overView?: boolean;
  /** Out of the way for a moment (an appointment is being dragged onto a calendar's name). */
  hidden?: boolean;
  calendars: CalendarView[];
  accounts: Account[];
  onClose: () => void;
  onEdit: (detail: EventDetail) => void;
  onDone: (notice: string) => void;
  onDeleted: (notice: string) => void;
  /** Saves the appointment at new times (as a drag does); absent where its calendar takes no changes. */
  onReschedule?: (instance: EventInstance, start: Date, end: Date) => void;
}) {
  const { instance } = props;
  const [detail, setDetail] = useState<EventDetail | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [asking, setAsking] = useState<'delete' | 'move' | 'reschedule' | null>(null);
  const id = instance.event.id;

  useEffect(() => {
    let live = true;
    setDetail(null);
    setError(null);
    backend.eventsGet({ id }).then(
      (d) => live && setDetail(d),
      (e) => live && setError(failureText(e)),
    );
    return () => {
      live = false;
    };
  }, [id, instance.event.ical_blob_ref]);

  const event = detail?.event ?? instance.event;
  const calendar = props.calendars.find((c) => c.calendar.id === event.calendar_id);
  const account = props.accounts.find((a) => a.id === calendar?.calendar.account_id);
  const link = openableMeetingLink(event.meet?.url);
  const people = event.attendees.filter((a) => a.kind === 'Individual');
  const rooms = event.attendees.filter((a) => a.kind !== 'Individual');

  const respond = (partstat: PartStat) => {
    setError(null);
    backend.eventsRespond({ id, partstat, comment: null }).then(
      () => props.onDone(t('Response sent')),
      (e) => setError(failureText(e)),
    );
  };

  return (
    <aside className={`appointment-details${props.overView ? ' over-view' : ''}${props.hidden ? ' out-of-the-way' : ''}`} aria-label={t('Appointment details')}>
      <header>
        <h2>{event.title.trim() || t('Untitled appointment')}</h2>
        <button type="button" className="flat" aria-label={t('Close')} onClick={props.onClose}>
          <Icon name="close" />
        </button>
      </header>
      <ErrorLine text={error} />
      {!detail && !error && <p role="status">{t('Opening appointment…')}</p>}
      <dl>
        <dt>{t('Calendar')}</dt>
        <dd>
          <span className="swatch" style={{ background: calendar?.display_colour }} /> {calendar?.calendar.name ?? ''}
        </dd>
        <dt>{t('Time')}</dt>
        <dd>
          {whenText(instance)}
          {/* An appointment made in another time zone says which; its times are shown in local time. */}
          {!event.all_day && event.tz && otherWallTime(event.tz, new Date(event.start)) && <span className="hint"> {t('Time zone: {0}', event.tz)}</span>}
        </dd>
        {event.location && (
          <>
            <dt>{t('Location')}</dt>
            <dd>{event.location}</dd>
          </>
        )}
        {event.organizer && (
          <>
            <dt>{t('Organizer')}</dt>
            <dd>{event.organizer.name || event.organizer.email}</dd>
          </>
        )}
        {people.length > 0 && (
          <>
            <dt>{t('Invitees')}</dt>
            <dd>
              <ul>
                {people.map((a) => (
                  <li key={a.address.email} title={t('Attendee: {0}', a.address.email)}>
                    {a.address.name || a.address.email} · {t(PARTSTAT_TEXT[a.partstat])}
                  </li>
                ))}
              </ul>
            </dd>
          </>
        )}
        {rooms.length > 0 && (
          <>
            <dt>{t('Rooms and equipment')}</dt>
            <dd>
              <ul>
                {rooms.map((a) => (
                  <li key={a.address.email}>
                    {a.address.name || a.address.email} ·{' '}
                    {a.partstat === 'Accepted'
                      ? t('Available and booked')
                      : a.partstat === 'Declined'
                        ? t('This room is busy at this time.')
                        : t('Waiting for room response')}
                  </li>
                ))}
              </ul>
            </dd>
          </>
        )}
        <dt>{t('Reminder')}</dt>
        <dd>
          {event.reminders.length === 0
            ? t('None')
            : event.reminders[0].minutes_before === 0
              ? t('Alert at start')
              : t('{0} minutes before', event.reminders[0].minutes_before)}
        </dd>
        {event.recurrence && (
          <>
            <dt>{t('Repeat')}</dt>
            <dd>{instance.recurrence_id ? t('Editing updates the entire series. Deleting can target this occurrence.') : t('Repeats')}</dd>
          </>
        )}
        {event.description && (
          <>
            <dt>{t('Notes')}</dt>
            <dd className="appointment-notes">{event.description}</dd>
          </>
        )}
        {event.my_partstat && (
          <>
            <dt>{t('Your response')}</dt>
            <dd>{t(PARTSTAT_TEXT[event.my_partstat])}</dd>
          </>
        )}
      </dl>
      {canRespond(event, account) && (
        <div className="appointment-actions" role="group" aria-label={t('Send response')}>
          <button type="button" onClick={() => respond('Accepted')}>
            {t('Accepted')}
          </button>
          <button type="button" onClick={() => respond('Tentative')}>
            {t('Tentative')}
          </button>
          <button type="button" onClick={() => respond('Declined')}>
            {t('Declined')}
          </button>
        </div>
      )}
      <div className="appointment-actions" role="group" aria-label={t('Appointment actions')}>
        {link && (
          <button type="button" onClick={() => backend.appOpenExternal({ url: link }).catch((e) => setError(failureText(e)))}>
            {t('Open meeting link')}
          </button>
        )}
        <button type="button" disabled={!detail || !calendar?.calendar.can_write} onClick={() => detail && props.onEdit(detail)}>
          {t('Edit appointment')}
        </button>
        {props.onReschedule && (
          <button type="button" disabled={!detail || !calendar?.calendar.can_write} onClick={() => setAsking('reschedule')}>
            {t('Change date and time…')}
          </button>
        )}
        <button
          type="button"
          disabled={!detail || !calendar?.calendar.can_write || !props.calendars.some((c) => c.calendar.can_write && c.calendar.id !== event.calendar_id)}
          onClick={() => setAsking('move')}
        >
          {t('Move to calendar…')}
        </button>
        <button type="button" className="destructive" disabled={!detail || !calendar?.calendar.can_write} onClick={() => setAsking('delete')}>
          {t('Delete appointment')}
        </button>
      </div>
      {asking === 'delete' && detail && (
        <DeleteDialog
          instance={instance}
          detail={detail}
          remote={behaviourOf(account)?.syncs_with_server !== false}
          onCancel={() => setAsking(null)}
          onDeleted={() => {
            setAsking(null);
            props.onDeleted(t('Removed'));
          }}
        />
      )}
      {asking === 'reschedule' && props.onReschedule && (
        <RescheduleDialog
          instance={instance}
          onCancel={() => setAsking(null)}
          onMove={(start, end) => {
            setAsking(null);
            props.onReschedule?.(instance, start, end);
          }}
        />
      )}
      {asking === 'move' && detail && (
        <TransferDialog
          ids={[detail.event.id]}
          from={detail.event.calendar_id}
          series={detail.event.recurrence !== null}
          calendars={props.calendars}
          onCancel={() => setAsking(null)}
          onDone={(text) => {
            setAsking(null);
            props.onDone(text);
          }}
        />
      )}
    </aside>
  );
}

/**
 * A new start for an appointment: start and end shift by the same offset, so its length stays. An all-day
 * appointment (`time` null) shifts by whole days, whatever the clocks do between.
 */
export function shiftedTimes(span: { start: Date; end: Date }, date: string, time: string | null): { start: Date; end: Date } | null {
  const d = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  const h = /^(\d{2}):(\d{2})$/.exec(time ?? '00:00');
  if (!d || !h) return null;
  const start = new Date(Number(d[1]), Number(d[2]) - 1, Number(d[3]), Number(h[1]), Number(h[2]));
  if (Number.isNaN(start.getTime())) return null;
  if (time === null) return { start, end: addDays(span.end, Math.round((start.getTime() - startOfDay(span.start).getTime()) / 86_400_000)) };
  return { start, end: new Date(span.end.getTime() + (start.getTime() - span.start.getTime())) };
}

const two = (n: number) => String(n).padStart(2, '0');
const dateText = (d: Date) => `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
const timeText = (d: Date) => `${two(d.getHours())}:${two(d.getMinutes())}`;

/** The offsets an appointment can be moved by, in minutes; whole days keep the time of day. */
const MOVE_OFFSETS: { minutes: number; label: string }[] = [
  { minutes: 15, label: msg('15 minutes') },
  { minutes: 30, label: msg('30 minutes') },
  { minutes: 60, label: msg('1 hour') },
  { minutes: 1440, label: msg('1 day') },
  { minutes: 10080, label: msg('1 week') },
];

function RescheduleDialog(props: { instance: EventInstance; onCancel: () => void; onMove: (start: Date, end: Date) => void }) {
  const span = occurrenceSpan(props.instance);
  const from = span?.start ?? new Date();
  const allDay = props.instance.event.all_day;
  const offsets = MOVE_OFFSETS.filter((o) => !allDay || o.minutes % 1440 === 0);
  // The chosen offset in minutes, or null for a start date and time of the user's own.
  const [by, setBy] = useState<number | null>(null);
  const [date, setDate] = useState(dateText(from));
  const [time, setTime] = useState(timeText(from));
  const [error, setError] = useState<string | null>(null);
  const zone = localZone();
  /** The new start's date and time: whole days from the present start (its time of day stays), or the dates entered. */
  const target = (days: number | null): { date: string; time: string } =>
    days === null ? { date, time } : { date: dateText(addDays(from, days)), time: timeText(from) };
  return (
    <FormDialog
      id="reschedule"
      title={t('Move appointment')}
      submitLabel={t('Move')}
      error={error}
      onCancel={props.onCancel}
      onSubmit={() => {
        // Minutes and hours move both ends by the same span of time, whatever the clocks do between.
        if (span && by !== null && by % 1440 !== 0) {
          props.onMove(new Date(span.start.getTime() + by * 60_000), new Date(span.end.getTime() + by * 60_000));
          return;
        }
        const chosen = target(by === null ? null : by / 1440);
        const to = span ? shiftedTimes(span, chosen.date, allDay ? null : chosen.time) : null;
        if (!to) setError(t('Choose a valid date and time.'));
        else if (!allDay && skippedLocalTime(to.start, chosen.time)) setError(t('This time does not exist in the selected time zone.'));
        else props.onMove(to.start, to.end);
      }}
    >
      <label>
        {t('Move appointment by')}
        <select value={by === null ? '' : String(by)} onChange={(e) => setBy(e.target.value === '' ? null : Number(e.target.value))}>
          <option value="">{t('Custom dates')}</option>
          {offsets.map((o) => (
            <option key={o.minutes} value={String(o.minutes)}>
              {t(o.label)}
            </option>
          ))}
        </select>
      </label>
      {by === null && (
        <>
          <div className="date-field">
            <span className="field-label" aria-hidden="true">
              {t('Local date')}
            </span>
            <DateInput label={t('Local date')} value={date} onChange={setDate} />
          </div>
          {!allDay && (
            <div className="time-field">
              <span className="field-label" aria-hidden="true">
                {t('Local time')}
              </span>
              <TimeInput label={t('Local time')} value={time} onChange={setTime} />
            </div>
          )}
        </>
      )}
      <p className="hint">
        {t('The duration stays the same.')}
        {zone && !allDay && ` ${t('Local time zone:')} ${zone}`}
      </p>
      {props.instance.recurrence_id && <p className="hint">{t('Only this occurrence moves.')}</p>}
    </FormDialog>
  );
}

function DeleteDialog(props: { instance: EventInstance; detail: EventDetail; remote: boolean; onCancel: () => void; onDeleted: () => void }) {
  const [notify, setNotify] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const attendees = props.detail.event.attendees.length;
  const occurrence = props.instance.recurrence_id;

  const run = async (recurrenceId: string | null) => {
    setBusy(true);
    setError(null);
    try {
      await backend.eventsDelete({ id: props.detail.event.id, expectedRevision: props.detail.revision, recurrenceId, notify: notify && attendees > 0 });
      props.onDeleted();
    } catch (e) {
      setError(failureText(e));
      setBusy(false);
    }
  };

  return (
    <ModalFrame role="alertdialog" labelledBy="delete-appointment-title" onEscape={props.onCancel}>
      <h2 id="delete-appointment-title">{t('Delete appointment')}</h2>
      <p>{props.detail.event.title.trim() || t('Untitled appointment')}</p>
      {props.remote && <p className="hint">{t('The change will synchronize with the appointment’s account.')}</p>}
      {attendees > 0 && (
        <label className="toggle">
          <input type="checkbox" checked={notify} onChange={(e) => setNotify(e.target.checked)} />
          {t('Send a cancellation to')} {attendees}
        </label>
      )}
      <ErrorLine text={error} />
      <div className="dialog-buttons">
        <button type="button" onClick={props.onCancel}>
          {t('Cancel')}
        </button>
        {occurrence ? (
          <>
            <button type="button" className="destructive" disabled={busy} onClick={() => void run(occurrence)}>
              {t('Delete occurrence')}
            </button>
            <button type="button" className="destructive" disabled={busy} onClick={() => void run(null)}>
              {t('Delete entire series')}
            </button>
          </>
        ) : (
          <button type="button" className="destructive" autoFocus disabled={busy} onClick={() => void run(null)}>
            {t('Delete')}
          </button>
        )}
      </div>
    </ModalFrame>
  );
}

/**
 * Moves appointments into another writable calendar ("events.move"). `from` is the calendar they are all in,
 * which is no destination, or null when they come from several.
 */
export function TransferDialog(props: {
  ids: string[];
  from: string | null;
  /** Whether a series is among them: it moves as a whole. */
  series: boolean;
  calendars: CalendarView[];
  onCancel: () => void;
  onDone: (notice: string) => void;
}) {
  const current = props.calendars.find((c) => c.calendar.id === props.from);
  const targets = props.calendars.filter((c) => c.calendar.can_write && c.calendar.id !== props.from);
  const [target, setTarget] = useState(targets.find((c) => c.calendar.id !== props.from)?.calendar.id ?? targets[0]?.calendar.id ?? '');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(
    targets.length ? null : t('No other writable calendars are available. Add an account with a calendar to move this appointment.'),
  );
  const run = () => {
    if (!target) {
      setError(t('Choose a writable destination calendar.'));
      return;
    }
    setBusy(true);
    const args = { ids: props.ids, targetCalendarId: target };
    backend.eventsMove(args).then(
      () => props.onDone(t('Moving appointment')),
      (e) => {
        setBusy(false);
        setError(failureText(e));
      },
    );
  };
  return (
    <ModalFrame labelledBy="transfer-appointment-title" onEscape={props.onCancel}>
      <h2 id="transfer-appointment-title">{props.ids.length > 1 ? t('Move appointments') : t('Move to calendar')}</h2>
      {current && (
        <p>
          {t('Current calendar')}: {current.calendar.name}
        </p>
      )}
      <label>
        {t('Destination calendar')}
        <select value={target} onChange={(e) => setTarget(e.target.value)}>
          {targets.map((c) => (
            <option key={c.calendar.id} value={c.calendar.id}>
              {c.calendar.name}
            </option>
          ))}
        </select>
      </label>
      <p className="hint">
        {t('The date and time stay the same. The original is removed after the destination copy is verified. No attendee updates are sent.')}
      </p>
      {props.series && <p className="hint">{t('The entire series, including changed occurrences, will move.')}</p>}
      <ErrorLine text={error} />
      <div className="dialog-buttons">
        <button type="button" onClick={props.onCancel}>
          {t('Cancel')}
        </button>
        <button type="button" disabled={!targets.length || busy} onClick={run}>
          {t('Move')}
        </button>
      </div>
    </ModalFrame>
  );
}
