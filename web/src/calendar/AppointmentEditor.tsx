// The appointment editor: a new appointment, meeting or all-day appointment, or a stored one loaded with its
// revision; its online-meeting link.
import { useEffect, useRef, useState } from 'react';
import type { Account, CalendarView, EventDetail, EventDraft, MeetLink, MeetProvider } from '../bindings';
import { backend } from '../bridge';
import { failureText, msg, t } from '../i18n';
import { DateInput } from '../ui/DateInput';
import { TimeInput } from '../ui/TimeInput';
import { EditorDialog, ErrorLine } from './EditorDialog';
import {
  attendeesFor,
  buildDraft,
  checkTimes,
  fieldsChanged,
  fieldsOf,
  localZone,
  readInvitees,
  spanOf,
  withInvitee,
  withStart,
  keepsStoredRule,
  patternOptions,
  type EditorFields,
} from './draft';
import { RepeatOptions } from './RepeatOptions';
import { InviteeList, InviteeSuggestions } from './InviteeSuggestions';
import { behaviourOf } from '../accounts/behaviour';

export type EditorRequest = { kind: 'new'; fields: EditorFields; meeting: boolean } | { kind: 'edit'; detail: EventDetail };

const REMINDERS: (number | null)[] = [null, 0, 5, 15, 30, 60, 1440];
const FREQUENCIES = ['None', 'Daily', 'Weekly', 'Monthly', 'Yearly'] as const;

function reminderText(m: number | null): string {
  if (m === null) return t('None');
  if (m === 0) return t('At start');
  if (m === 60) return t('1 hour');
  if (m === 1440) return t('1 day');
  return t('{0} minutes', m);
}

/** Whether a calendar's account can send invitations (a server account with scheduling): where it cannot, a
 * new meeting starts with the choice off, since the account would refuse the save that asks for it. */
function sendsInvitations(calendarId: string, calendars: readonly CalendarView[], accounts: readonly Account[]): boolean {
  const calendar = calendars.find((c) => c.calendar.id === calendarId)?.calendar;
  const account = calendar ? accounts.find((a) => a.id === calendar.account_id) : undefined;
  return account !== undefined && behaviourOf(account).syncs_with_server && account.capabilities.scheduling;
}

/** The account of a calendar whose directory can be searched for invitees, or null. */
function directoryAccount(calendarId: string, calendars: readonly CalendarView[], accounts: readonly Account[]): string | null {
  const calendar = calendars.find((c) => c.calendar.id === calendarId)?.calendar;
  const account = calendar ? accounts.find((a) => a.id === calendar.account_id) : undefined;
  return account?.capabilities.directory_search ? account.id : null;
}

export function AppointmentEditor(props: {
  request: EditorRequest;
  calendars: CalendarView[];
  accounts: readonly Account[];
  onClose: () => void;
  onSaved: (saved: EventDetail) => void;
}) {
  const r = props.request;
  // The stored appointment; adding a meeting link to it saves it, and the editor goes on from that revision.
  const [loaded, setLoaded] = useState<EventDetail | null>(r.kind === 'edit' ? r.detail : null);
  const [initial, setInitial] = useState<EditorFields>(() => (r.kind === 'edit' ? fieldsOf(r.detail.event) : r.fields));
  const [fields, setFields] = useState<EditorFields>(initial);
  const [linkState, setLinkState] = useState<{ busy: boolean; error: string | null }>({ busy: false, error: null });
  const [sendInvites, setSendInvites] = useState(() => r.kind === 'new' && r.meeting && sendsInvitations(initial.calendarId, props.calendars, props.accounts));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // One creation token per editor: a retried save of the same new appointment does not make a second one.
  const [token] = useState(() => crypto.randomUUID());
  const changed = fieldsChanged(fields, initial);

  const set = <K extends keyof EditorFields>(key: K, value: EditorFields[K]) => setFields((f) => ({ ...f, [key]: value }));
  // The appointment's length while its times are a span: a start moved while they are not (a time being typed
  // anew) still takes the end along by the length it had.
  const lastSpan = useRef(spanOf(initial));
  useEffect(() => {
    const span = spanOf(fields);
    if (span !== null) lastSpan.current = span;
  }, [fields]);
  const setStart = (change: Partial<Pick<EditorFields, 'startDate' | 'startTime'>>) => setFields((f) => withStart(f, change, spanOf(f) ?? lastSpan.current));

  // A fresh link for an appointment not yet stored; a new meeting asks for one once, as it opens, and it goes
  // into the location when that is empty. Neither counts as a change of the user's.
  const newLink = async (automatic: boolean) => {
    setLinkState({ busy: true, error: null });
    try {
      const link = await backend.eventsNewMeetLink();
      const attach = (f: EditorFields) => ({ ...f, meet: link, location: f.location.trim() ? f.location : link.url });
      if (automatic) setInitial(attach);
      setFields(attach);
      setLinkState({ busy: false, error: null });
    } catch (e) {
      setLinkState({ busy: false, error: failureText(e) });
    }
  };
  const askedOnce = useRef(false);
  useEffect(() => {
    if (r.kind !== 'new' || !r.meeting || askedOnce.current) return;
    askedOnce.current = true;
    void newLink(true);
  }, []);

  // A stored appointment gets its link from the back end, which saves it at once; the editor then continues
  // from the saved revision, keeping what the user typed meanwhile.
  const addToStored = async (stored: EventDetail) => {
    setLinkState({ busy: true, error: null });
    try {
      await backend.eventsAddMeet({ id: stored.event.id });
      const fresh = await backend.eventsGet({ id: stored.event.id });
      const now = fieldsOf(fresh.event);
      setLoaded(fresh);
      setFields((f) => ({
        ...f,
        meet: now.meet,
        location: f.location === initial.location ? now.location : f.location,
        notes: f.notes === initial.notes ? now.notes : f.notes,
      }));
      setInitial(now);
      setLinkState({ busy: false, error: null });
    } catch (e) {
      setLinkState({ busy: false, error: failureText(e) });
    }
  };
  const writable = props.calendars.filter((c) => c.calendar.can_write || c.calendar.id === fields.calendarId);

  const save = async () => {
    setError(null);
    const times = checkTimes(fields);
    if ('error' in times) {
      setError(t(times.error));
      return;
    }
    const invitees = readInvitees(fields.invitees);
    const rooms = readInvitees(fields.rooms);
    if ('invalid' in invitees || 'invalid' in rooms) {
      setError(t('Enter valid attendee email addresses separated by commas.'));
      return;
    }
    setBusy(true);
    try {
      let recurrence: EventDraft['recurrence'] = null;
      // The stored rule stays as it is unless the choice or the first day changed.
      const sameSeries = keepsStoredRule(fields, initial);
      if (fields.repeat === 'Custom' || (sameSeries && fields.repeat !== 'None' && loaded?.event.recurrence)) recurrence = loaded?.event.recurrence ?? null;
      else if (fields.repeat !== 'None') {
        recurrence = await backend.eventsRecurrenceFromOptions({
          options: {
            frequency: fields.repeat,
            ...patternOptions(fields),
            start: times.start,
            all_day: fields.allDay,
            tz: fields.allDay ? null : localZone(),
          },
        });
      }
      const attendees = attendeesFor(invitees.emails, loaded?.event.attendees ?? [], rooms.emails);
      const draft = buildDraft(fields, loaded, times, attendees, recurrence, token);
      const saved = await backend.eventsUpsert({ event: draft, sendInvites: sendInvites && attendees.length > 0 });
      props.onSaved(saved);
    } catch (e) {
      setError(failureText(e));
      setBusy(false);
    }
  };

  const title = r.kind === 'edit' ? t('Edit appointment') : r.meeting ? t('New meeting') : t('New appointment');
  const hasInvitees = fields.invitees.trim().length > 0 || fields.rooms.trim().length > 0;
  // A link stored with the appointment is kept; one attached in this editor may be taken off again.
  const storedLink = loaded?.event.meet ?? null;
  const removable = !!fields.meet && fields.meet.url !== storedLink?.url;

  return (
    <EditorDialog
      id="appointment-editor"
      title={title}
      className="appointment-editor"
      changed={changed}
      busy={busy}
      error={error}
      discardQuestion={t('Discard your unsaved changes?')}
      onSubmit={() => void save()}
      onClose={props.onClose}
    >
      <label>
        {t('Title')}
        <input autoFocus value={fields.title} onChange={(e) => set('title', e.target.value)} />
      </label>
      <label>
        {t('Calendar')}
        <select value={fields.calendarId} onChange={(e) => set('calendarId', e.target.value)}>
          {writable.map((c) => (
            <option key={c.calendar.id} value={c.calendar.id}>
              {c.calendar.name}
            </option>
          ))}
        </select>
      </label>
      <label className="toggle">
        <input type="checkbox" checked={fields.allDay} onChange={(e) => set('allDay', e.target.checked)} />
        {t('All day')}
      </label>
      <div className="editor-times when" role="group" aria-label={r.kind === 'edit' ? t('Edit date and time') : t('Choose date and time')}>
        <div className="date-field">
          <span className="field-label" aria-hidden="true">
            {t('Start date')}
          </span>
          <DateInput label={t('Start date')} required value={fields.startDate} onChange={(value) => setStart({ startDate: value })} />
        </div>
        {!fields.allDay && (
          <div className="time-field">
            <span className="field-label" aria-hidden="true">
              {t('Start time')}
            </span>
            <TimeInput label={t('Start time')} value={fields.startTime} onChange={(value) => setStart({ startTime: value })} />
          </div>
        )}
        <div className="date-field">
          <span className="field-label" aria-hidden="true">
            {fields.allDay ? t('End date (exclusive)') : t('End date')}
          </span>
          <DateInput
            label={fields.allDay ? t('End date (exclusive)') : t('End date')}
            required
            value={fields.endDate}
            onChange={(value) => set('endDate', value)}
          />
        </div>
        {!fields.allDay && (
          <div className="time-field">
            <span className="field-label" aria-hidden="true">
              {t('End time')}
            </span>
            <TimeInput label={t('End time')} value={fields.endTime} onChange={(value) => set('endTime', value)} />
          </div>
        )}
      </div>
      <label>
        {t('Location')}
        <input value={fields.location} placeholder={t('Location or address')} onChange={(e) => set('location', e.target.value)} />
      </label>
      <div className="editor-group" role="group" aria-label={t('Add invitees')}>
        <label>
          {t('Invitees')}
          <input
            value={fields.invitees}
            placeholder={t('Name or email address')}
            aria-describedby="appointment-invitees-hint"
            onChange={(e) => set('invitees', e.target.value)}
          />
        </label>
        <p id="appointment-invitees-hint" className="hint">
          {t('Separate email addresses with commas.')}
        </p>
        <InviteeList text={fields.invitees} known={loaded?.event.attendees ?? []} onChange={(text) => set('invitees', text)} />
        <InviteeSuggestions
          text={fields.invitees}
          directoryAccount={directoryAccount(fields.calendarId, props.calendars, props.accounts)}
          onPick={(email) => set('invitees', withInvitee(fields.invitees, email))}
        />
      </div>
      <fieldset>
        <legend>{t('Rooms and equipment')}</legend>
        <label>
          {t('Room email address')}
          <input value={fields.rooms} placeholder={t('Add room')} aria-describedby="appointment-rooms-hint" onChange={(e) => set('rooms', e.target.value)} />
        </label>
        <p id="appointment-rooms-hint" className="hint">
          {t("Add the room's booking address. Its reply will show whether the room is available.")}
        </p>
      </fieldset>
      {hasInvitees && (
        <label className="toggle">
          <input type="checkbox" checked={sendInvites} aria-describedby="appointment-invitations" onChange={(e) => setSendInvites(e.target.checked)} />
          {t('Send invitations')}
        </label>
      )}
      {hasInvitees && (
        <p id="appointment-invitations" className="hint">
          {t('Send invitations or updates to attendees after synchronization')}
        </p>
      )}
      <MeetingLinkField
        link={fields.meet}
        removable={removable}
        busy={linkState.busy}
        error={linkState.error}
        onAdd={() => void (loaded ? addToStored(loaded) : newLink(false))}
        onRemove={() => set('meet', null)}
      />
      <div className="editor-times" role="group" aria-label={t('Add alert or repeat')}>
        <label>
          {t('Reminder')}
          <select
            value={fields.reminder === null ? '' : String(fields.reminder)}
            onChange={(e) => set('reminder', e.target.value === '' ? null : Number(e.target.value))}
          >
            {[...new Set([...REMINDERS, initial.reminder])].map((m) => (
              <option key={m ?? 'none'} value={m === null ? '' : String(m)}>
                {reminderText(m)}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t('Repeat')}
          <select value={fields.repeat} onChange={(e) => set('repeat', e.target.value)}>
            {initial.repeat === 'Custom' && <option value="Custom">{t('Custom series')}</option>}
            {FREQUENCIES.map((f) => (
              <option key={f} value={f}>
                {t(f)}
              </option>
            ))}
          </select>
        </label>
      </div>
      <RepeatOptions
        fields={fields}
        keepsStoredRule={loaded?.event.recurrence != null && keepsStoredRule(fields, initial)}
        onChange={(patch) => setFields((f) => ({ ...f, ...patch }))}
      />
      <label>
        {t('Notes and URL')}
        <textarea rows={4} value={fields.notes} placeholder={t('Add notes or a URL')} onChange={(e) => set('notes', e.target.value)} />
      </label>
    </EditorDialog>
  );
}

/** How a meeting link is labelled by the service that made it. */
const MEETING_NAMES: Record<MeetProvider, string> = { Corvane: msg('Corvane Meet'), Other: msg('Meeting') };

/** The appointment's online meeting: its link, or "Add Corvane Meet"; a failure to make one can be retried. */
function MeetingLinkField(props: { link: MeetLink | null; removable: boolean; busy: boolean; error: string | null; onAdd: () => void; onRemove: () => void }) {
  const { link } = props;
  return (
    <section className="editor-meeting" aria-labelledby="editor-meeting-title">
      <h3 id="editor-meeting-title">{t('Online meeting')}</h3>
      {link ? (
        <div className="editor-meeting-link">
          <span>{t(MEETING_NAMES[link.provider] ?? MEETING_NAMES.Other)}</span>
          <output aria-label={t('Link address')}>{link.url}</output>
          {props.removable && (
            <button type="button" onClick={props.onRemove}>
              {t('Remove link')}
            </button>
          )}
        </div>
      ) : (
        <button type="button" disabled={props.busy} aria-busy={props.busy} onClick={props.onAdd}>
          {props.error ? t('Retry link') : t('Add Corvane Meet')}
        </button>
      )}
      <ErrorLine text={props.error} />
    </section>
  );
}
