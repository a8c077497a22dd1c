// The calendar surface of the main window: the calendar list, the day, work week, week, month, agenda and
// year views, the appointment details and the editor. Its state is calendar_surface_state.ts, what it does
// use_calendar_surface.ts; this file draws (the day, week and month grids are PeriodGrids.tsx).
import { useMemo, useRef, useState } from 'react';
import { formattingLocale, t } from '../i18n';
import { formatDate } from '../format';
import { ErrorBanner, ModalFrame, Notice, useLanguage } from '../app/common';
import { Icon } from '../ui/icons';
import { AppointmentEditor } from './AppointmentEditor';
import { AppointmentDetails, TransferDialog } from './AppointmentDetails';
import { AgendaList, YearGrid } from './AgendaYear';
import { CalendarList } from './CalendarList';
import { MonthGrid, TimeGrid } from './PeriodGrids';
import { ZOOM_HOUR_HEIGHTS, checkTimeZone, instanceKey, layoutDays, occurrenceSpan, startOfDay, type PeriodView } from './period';
import { FormDialog } from './EditorDialog';
import type { CalendarSurfaceState } from './calendar_surface_state';
import { at9, useCalendarSurface, type CalendarSurfaceProps } from './use_calendar_surface';
import './calendar.css';
import { DateInput } from '../ui/DateInput';

export { RELOAD_SPACING_MS, type CalendarTarget } from './use_calendar_surface';

const VIEWS: { view: PeriodView; label: string; title: string }[] = [
  { view: 'day', label: 'Day', title: 'Day View' },
  { view: 'workweek', label: 'Work week', title: 'Work Week View' },
  { view: 'week', label: 'Week', title: 'Week View' },
  { view: 'month', label: 'Month', title: 'Month View' },
  { view: 'agenda', label: 'Agenda', title: 'List Format' },
  { view: 'year', label: 'Year', title: 'Year' },
];

type Surface = ReturnType<typeof useCalendarSurface>;

export function CalendarSurface(props: CalendarSurfaceProps) {
  useLanguage();
  const viewArea = useRef<HTMLElement>(null);
  const surface = useCalendarSurface(props, viewArea);
  const { state, dispatch, openable, load } = surface;
  const { calendars, chosen, selected } = state;
  const chosenKeys = useMemo(() => new Set(chosen.length > 1 ? chosen.map(instanceKey) : []), [chosen]);
  // Occurrences of one series are one appointment to move or copy.
  const chosenIds = [...new Set(chosen.map((c) => c.event.id))];
  const chosenCalendars = new Set(chosen.map((c) => c.event.calendar_id));
  const invitations = openable.filter((i) => i.event.my_partstat === 'NeedsAction' && i.event.organizer !== null);
  const target = props.target ?? null;
  return (
    <main className="calendar-surface" data-appointment={target?.id} data-around={target?.when}>
      <CalendarList
        accounts={props.accounts}
        calendars={calendars}
        invitations={invitations}
        // Chosen in the list: the details lie over the view, not over the list.
        onSelectInvitation={(instance) => dispatch({ type: 'clicked', instance, extend: false, overView: true })}
        onChanged={() => void load()}
        onError={surface.fail}
      />
      <section className="calendar-main" ref={viewArea} aria-label={t('Calendar workspace')}>
        <CalendarCommands surface={surface} />
        <ErrorBanner text={state.error} onRetry={() => void load()}>
          <button
            type="button"
            aria-label={t('Dismiss calendar notice')}
            title={t('Dismiss calendar notice')}
            onClick={() => dispatch({ type: 'errorDismissed' })}
          >
            ×
          </button>
        </ErrorBanner>
        <Notice text={state.notice} />
        {chosen.length > 1 && (
          <div className="toolbar calendar-selection" role="toolbar" aria-label={t('Appointment actions')}>
            <span>{t('{0} selected ·', String(chosen.length))}</span>
            <button
              type="button"
              disabled={!surface.writable.some((c) => !chosenCalendars.has(c.calendar.id) || chosenCalendars.size > 1)}
              onClick={() => dispatch({ type: 'transfer', mode: 'move' })}
            >
              {t('Move to calendar…')}
            </button>
            <button type="button" onClick={() => dispatch({ type: 'chosenCleared' })}>
              {t('Clear selection')}
            </button>
          </div>
        )}
        <PeriodArea surface={surface} chosenKeys={chosenKeys} />
        {!state.loaded && (
          <p role="status" className="calendar-loading">
            {t('Loading appointments…')}
          </p>
        )}
      </section>
      {selected && (
        <AppointmentDetails
          instance={selected}
          overView={state.detailsOverView}
          hidden={state.draggingAway}
          calendars={calendars ?? []}
          accounts={props.accounts}
          onClose={() => dispatch({ type: 'selected', instance: null })}
          onEdit={(detail) => dispatch({ type: 'editor', request: { kind: 'edit', detail } })}
          onDone={surface.done}
          onDeleted={(text) => {
            dispatch({ type: 'selected', instance: null });
            surface.done(text);
          }}
          onReschedule={surface.canMove(selected) ? (i, start, end) => void surface.move(i, start, end) : undefined}
        />
      )}
      {state.transfer && (
        <TransferDialog
          ids={chosenIds}
          from={chosenCalendars.size === 1 ? [...chosenCalendars][0] : null}
          series={chosen.some((c) => c.event.recurrence !== null)}
          calendars={calendars ?? []}
          onCancel={() => dispatch({ type: 'transfer', mode: null })}
          onDone={(text) => {
            dispatch({ type: 'transfer', mode: null });
            dispatch({ type: 'chosenCleared' });
            surface.done(text);
          }}
        />
      )}
      <MoveQuestion surface={surface} />
      {state.zoneDialog && (
        <ZoneDialog
          zone={state.extraZone}
          onDone={(zone) => dispatch({ type: 'extraZone', zone })}
          onCancel={() => dispatch({ type: 'zoneDialog', open: false })}
        />
      )}
      {state.editor && (
        <AppointmentEditor
          request={state.editor}
          calendars={calendars ?? []}
          accounts={props.accounts}
          onClose={() => dispatch({ type: 'editor', request: null })}
          onSaved={(detail) => {
            dispatch({ type: 'saved', detail, days: surface.days, notice: t('Appointment saved') });
            void load();
          }}
        />
      )}
    </main>
  );
}

/** The commands above the period: new appointments, the views, the period's steps and the date to go to. */
function CalendarCommands(props: { surface: Surface }) {
  const { state, dispatch, startNew, now, days } = props.surface;
  const { view, anchor } = state;
  return (
    <>
      <div className="toolbar calendar-toolbar" role="toolbar" aria-label={t('Calendar commands')}>
        <button type="button" onClick={() => startNew('appointment')}>
          <Icon name="calendar" />
          {t('New Appointment')}
        </button>
        <button type="button" onClick={() => startNew('meeting')}>
          {t('New Meeting')}
        </button>
        <button type="button" onClick={() => startNew('allday')}>
          {t('New All Day Appointment')}
        </button>
        <span className="toolbar-separator" />
        {VIEWS.map((v) => (
          <button key={v.view} type="button" title={t(v.title)} aria-pressed={view === v.view} onClick={() => dispatch({ type: 'viewChosen', view: v.view })}>
            {t(v.label)}
          </button>
        ))}
        <span className="toolbar-separator" />
        <button type="button" onClick={() => dispatch({ type: 'zoneDialog', open: true })}>
          {t('Manage Additional Time Zones…')}
        </button>
        <span className="toolbar-separator" />
        <button type="button" onClick={() => void props.surface.load()}>
          {t('Refresh calendar')}
        </button>
      </div>
      <div className="calendar-period" role="group" aria-label={t('Calendar actions')}>
        <button type="button" aria-label={t('Previous period')} title={t('Previous period')} onClick={() => dispatch({ type: 'stepped', direction: -1 })}>
          ‹
        </button>
        <button type="button" onClick={() => dispatch({ type: 'anchored', day: startOfDay(now()) })}>
          {t('Today')}
        </button>
        <button type="button" aria-label={t('Next period')} title={t('Next period')} onClick={() => dispatch({ type: 'stepped', direction: 1 })}>
          ›
        </button>
        <h2 aria-live="polite">{periodTitle(view, days, anchor)}</h2>
        <label className="calendar-zoom">
          {t('Zoom')}
          <input
            type="range"
            aria-label={t('Calendar zoom')}
            min={0}
            max={ZOOM_HOUR_HEIGHTS.length - 1}
            step={1}
            value={state.zoom}
            disabled={!timeViews.has(view)}
            onChange={(e) => dispatch({ type: 'zoomed', zoom: Number(e.target.value) })}
          />
        </label>
        <span className="go-to-date">
          <span aria-hidden="true">{t('Go to date')}</span>
          <DateInput
            label={t('Go to date')}
            value={dateValue(anchor)}
            onChange={(value) => {
              const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value);
              if (m) dispatch({ type: 'anchored', day: new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) });
            }}
          />
        </span>
      </div>
    </>
  );
}

/** The shown period in its view. */
function PeriodArea(props: { surface: Surface; chosenKeys: ReadonlySet<string> }) {
  const { surface, chosenKeys } = props;
  const { state, dispatch, days, now, select, openInEditor, startNew } = surface;
  const { view, anchor, selected, calendars } = state;
  const colours = useMemo(() => new Map((calendars ?? []).map((c) => [c.calendar.id, c.display_colour])), [calendars]);
  const pieces = useMemo(() => layoutDays(state.instances, days), [state.instances, days]);
  const shared = { days, pieces, colours, selected, chosen: chosenKeys, today: now(), onSelect: select, onOpen: openInEditor };
  if (view === 'agenda') return <AgendaList {...shared} />;
  if (view === 'year')
    return (
      <YearGrid
        days={days}
        pieces={pieces}
        firstDay={surface.firstDay}
        today={now()}
        onOpenDay={(d) => dispatch({ type: 'opened', view: 'day', day: d })}
        onOpenMonth={(d) => dispatch({ type: 'opened', view: 'month', day: d })}
      />
    );
  if (view === 'month') return <MonthGrid {...shared} anchor={anchor} onNew={(d) => startNew('appointment', at9(d))} />;
  return (
    <TimeGrid
      {...shared}
      onNew={(d) => startNew('appointment', d)}
      canMove={surface.canMove}
      onMove={(i, start, end) => void surface.move(i, start, end)}
      onMoveToCalendar={(i, calendarId) => void surface.moveToCalendar(i, calendarId)}
      onDragging={surface.dragging}
      hourHeight={ZOOM_HOUR_HEIGHTS[state.zoom]}
      extraZone={state.extraZone}
    />
  );
}

/** The views drawn as a grid of hours, which the zoom and the additional time zone apply to. */
const timeViews: ReadonlySet<PeriodView> = new Set(['day', 'workweek', 'week']);

/** The time zone shown beside local time in the day and week views; an empty field removes it. */
function ZoneDialog(props: { zone: string | null; onDone: (zone: string | null) => void; onCancel: () => void }) {
  const [text, setText] = useState(props.zone ?? '');
  const [error, setError] = useState<string | null>(null);
  const save = () => {
    const checked = checkTimeZone(text);
    if ('error' in checked) setError(t(checked.error));
    else props.onDone(checked.zone);
  };
  return (
    <FormDialog id="extra-zone" title={t('Additional time zone')} submitLabel={t('Save')} error={error} onCancel={props.onCancel} onSubmit={save}>
      <label>
        {t('Additional time zone')}
        <input value={text} aria-describedby="extra-zone-example" aria-invalid={error !== null} onChange={(e) => setText(e.target.value)} />
      </label>
      <p id="extra-zone-example" className="hint">
        {t('Example: America/New_York')}
      </p>
      <p className="hint">{t('Its time appears alongside local time in the day and week views. Clear this field to remove it.')}</p>
    </FormDialog>
  );
}

/** Whether to send the attendees of a dragged appointment an update. An account that cannot send one refuses
 * the save that asks for it, and the refusal is shown. */
function MoveQuestion(props: { surface: Surface }) {
  const { state, dispatch, move } = props.surface;
  const moving: CalendarSurfaceState['moving'] = state.moving;
  if (!moving) return null;
  const close = () => dispatch({ type: 'moving', question: null });
  // A dragged edge changes the length: the appointment is saved, not moved.
  const span = occurrenceSpan(moving.instance);
  const resized = span !== null && span.end.getTime() - span.start.getTime() !== moving.end.getTime() - moving.start.getTime();
  return (
    <ModalFrame role="alertdialog" labelledBy="move-update-title" onEscape={close}>
      <h2 id="move-update-title">{resized ? t('Change appointment duration') : t('Move appointment')}</h2>
      <p>
        {t('Send an update to')} {moving.attendees}
      </p>
      <div className="dialog-buttons">
        <button type="button" onClick={close}>
          {t('Cancel')}
        </button>
        {[false, true].map((send) => (
          <button
            key={String(send)}
            type="button"
            autoFocus={!send}
            onClick={() => {
              close();
              void move(moving.instance, moving.start, moving.end, send);
            }}
          >
            {resized ? t('Save') : t('Move')} {send ? t('and send update') : t('without update')}
          </button>
        ))}
      </div>
    </ModalFrame>
  );
}

function dateValue(d: Date): string {
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

function periodTitle(view: PeriodView, days: Date[], anchor: Date): string {
  const locale = formattingLocale();
  if (view === 'month') return new Intl.DateTimeFormat(locale, { month: 'long', year: 'numeric' }).format(anchor);
  if (view === 'year') return new Intl.DateTimeFormat(locale, { year: 'numeric' }).format(anchor);
  if (view === 'day') return new Intl.DateTimeFormat(locale, { dateStyle: 'full' }).format(days[0]);
  return `${formatDate(days[0])} – ${formatDate(days[days.length - 1])}`;
}
