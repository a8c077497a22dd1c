// The calendar surface of the main window: the calendar list, the day, work week, week, month, agenda and
// year views, the appointment details and the editor.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { Account, CalendarView, EventDetail, EventInstance, RangeListing } from '../bindings';
import { backend, listen } from '../bridge';
import { failureText, formattingLocale, t } from '../i18n';
import { formatDate, formatTime } from '../format';
import { ErrorBanner, ModalFrame, Notice, useLanguage } from '../app/common';
import { EmptyState } from '../ui/EmptyState';
import { Icon } from '../ui/icons';
import { isNotBuilt } from '../ui/not_built';
import { AppointmentEditor, type EditorRequest } from './AppointmentEditor';
import { AppointmentDetails } from './AppointmentDetails';
import { AppointmentButton, WeekdayHead, sameDate, weekdayName, type PeriodViewProps } from './AppointmentButton';
import { AgendaList, YearGrid } from './AgendaYear';
import { CalendarList } from './CalendarList';
import { buildDraft, fieldsOf, newFields, type NewKind } from './draft';
import {
  dragMinutes,
  draggedTimes,
  firstDayOfWeek,
  instant,
  layoutDays,
  occurrenceSpan,
  instanceKey,
  periodDays,
  placeBlocks,
  rangeOf,
  startOfDay,
  stepAnchor,
  type DragMode,
  type PeriodView,
  type PlacedBlock,
} from './period';
import { TransferDialog } from './AppointmentDetails';
import './calendar.css';

/**
 * What the period does not show in full: the series of which only the first occurrences are listed, and the
 * appointments that could not be read, with why; null when everything is shown.
 */
export function leftOutText(listing: RangeListing): string | null {
  const parts: string[] = [];
  for (const c of listing.cut) parts.push(t('Only the first {0} occurrences of “{1}” are shown here.', c.shown.toLocaleString(formattingLocale()), c.title));
  for (const s of listing.skipped) parts.push(t('“{0}” could not be shown: {1}', s.title, t(s.error.message)));
  return parts.length ? parts.join(' ') : null;
}

const VIEWS: { view: PeriodView; label: string; title: string }[] = [
  { view: 'day', label: 'Day', title: 'Day View' },
  { view: 'workweek', label: 'Work week', title: 'Work Week View' },
  { view: 'week', label: 'Week', title: 'Week View' },
  { view: 'month', label: 'Month', title: 'Month View' },
  { view: 'agenda', label: 'Agenda', title: 'List Format' },
  { view: 'year', label: 'Year', title: 'Year' },
];

/** The longest that changes coming one after another put off the reload they ask for. */
export const RELOAD_SPACING_MS = 1000;

/** Pixels per hour in the day and week grids. */
const HOUR_HEIGHT = 48;

export interface CalendarTarget {
  id: string;
  when: string;
}

export function CalendarSurface(props: {
  accounts: Account[];
  /** The active profile's accounts, or null when every account is shown. */
  shownAccountIds: string[] | null;
  now?: () => Date;
  /** An appointment a reminder asked to show. */
  target?: CalendarTarget | null;
}) {
  useLanguage();
  const now = props.now ?? (() => new Date());
  const [view, setView] = useState<PeriodView>('week');
  const [anchor, setAnchor] = useState<Date>(() => startOfDay(now()));
  const [calendars, setCalendars] = useState<CalendarView[] | null>(null);
  const [instances, setInstances] = useState<EventInstance[]>([]);
  // The crowded series of the listing (cut short, or too dense for a day): one block a day each.
  const [blocks, setBlocks] = useState<PlacedBlock[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [notBuilt, setNotBuilt] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [leftOut, setLeftOut] = useState<string | null>(null);
  const [selected, setSelected] = useState<EventInstance | null>(null);
  // Appointments chosen together with Ctrl- or Shift-click, to move or copy them at once.
  const [chosen, setChosen] = useState<EventInstance[]>([]);
  const [transfer, setTransfer] = useState<'move' | 'copy' | null>(null);
  const [editor, setEditor] = useState<EditorRequest | null>(null);
  const [moving, setMoving] = useState<{ instance: EventInstance; start: Date; end: Date; attendees: number } | null>(null);
  const firstDay = firstDayOfWeek(formattingLocale());
  const days = useMemo(() => periodDays(view, anchor, firstDay), [view, anchor, firstDay]);
  const range = useMemo(() => rangeOf(days), [days]);
  const sequence = useRef(0);

  const shown = props.shownAccountIds;
  const inProfile = useCallback((accountId: string) => shown === null || shown.includes(accountId), [shown]);

  const load = useCallback(async () => {
    const mine = ++sequence.current;
    try {
      const [list, found] = await Promise.all([
        backend.calendarsList(),
        backend.eventsRangeListing({ ...range, calendarIds: null, dayStarts: days.map(instant) }),
      ]);
      if (mine !== sequence.current) return;
      const kept = list.filter((c) => inProfile(c.calendar.account_id));
      const ids = new Set(kept.map((c) => c.calendar.id));
      setCalendars(kept);
      setInstances(found.instances.filter((i) => ids.has(i.event.calendar_id)));
      setBlocks(
        placeBlocks(
          found.blocks.filter((b) => ids.has(b.first.event.calendar_id)),
          days,
        ),
      );
      setLeftOut(leftOutText(found));
      setNotBuilt(false);
      setError(null);
    } catch (e) {
      if (mine !== sequence.current) return;
      // What is already shown stays; the failure is said above it.
      if (isNotBuilt(e)) setNotBuilt(true);
      else setError(failureText(e));
    } finally {
      if (mine === sequence.current) setLoaded(true);
    }
  }, [range, days, inProfile]);

  useEffect(() => {
    void load();
  }, [load]);

  // Store changes come in bursts: they are gathered until 80 ms pass without one, then one reload. A
  // calendar's first sync announces its appointments in batches for seconds on end: then a reload comes at
  // least every RELOAD_SPACING_MS, so that the view follows.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    let first = 0;
    const off = listen('store:changed', (n) => {
      if (!['events', 'calendars', 'folders', 'accounts'].includes(n.scope)) return;
      const now = Date.now();
      if (timer) clearTimeout(timer);
      else first = now;
      timer = setTimeout(
        () => {
          timer = null;
          void load();
        },
        Math.max(0, Math.min(80, first + RELOAD_SPACING_MS - now)),
      );
    });
    return () => {
      off();
      if (timer) clearTimeout(timer);
    };
  }, [load]);

  // Every occurrence that can be opened: those listed one by one and the first of each block.
  const openable = useMemo(() => (blocks.length ? [...instances, ...blocks.map((b) => b.block.first)] : instances), [instances, blocks]);

  // A reminder's appointment: the day of its time, with its occurrence nearest to that time selected.
  const target = props.target ?? null;
  const targetDone = useRef<string | null>(null);
  useEffect(() => {
    if (!target) return;
    const when = new Date(target.when);
    if (Number.isNaN(when.getTime())) return;
    setView('day');
    setAnchor(startOfDay(when));
  }, [target]);
  useEffect(() => {
    if (!target || !loaded) return;
    const stamp = `${target.id}|${target.when}`;
    if (targetDone.current === stamp) return;
    const when = new Date(target.when).getTime();
    const candidates = openable.filter((i) => i.event.id === target.id);
    if (!candidates.length) return;
    targetDone.current = stamp;
    const distance = (i: EventInstance) => Math.abs((occurrenceSpan(i)?.start.getTime() ?? 0) - when);
    setSelected(candidates.reduce((best, i) => (distance(i) < distance(best) ? i : best)));
  }, [target, loaded, openable]);

  // The selection follows reloads: the same occurrence in the new answer, or nothing.
  useEffect(() => {
    if (!selected) return;
    const same = openable.find((i) => instanceKey(i) === instanceKey(selected));
    if (!same) setSelected(openable.find((i) => i.event.id === selected.event.id && i.recurrence_id === selected.recurrence_id) ?? null);
    else if (same !== selected) setSelected(same);
  }, [openable, selected]);

  const writable = (calendars ?? []).filter((c) => c.calendar.can_write);
  const defaultCalendar = writable.find((c) => c.calendar.is_default && c.is_visible) ?? writable.find((c) => c.is_visible) ?? writable[0] ?? null;

  const startNew = (kind: NewKind, at?: Date) => {
    if (!defaultCalendar) {
      setError(t('Choose a writable destination calendar.'));
      return;
    }
    const base = at ?? nextHalfHour(now(), days);
    setEditor({ kind: 'new', fields: newFields(kind, base, defaultCalendar.calendar.id), meeting: kind === 'meeting' });
  };

  // Only single appointments of writable calendars move by dragging; a series is changed in the editor.
  const canMove = (i: EventInstance) =>
    i.recurrence_id === null && !i.event.recurrence && !!calendars?.find((c) => c.calendar.id === i.event.calendar_id)?.calendar.can_write;

  /** Saves new times of a dragged appointment, unless another device changed it since it was shown. */
  const move = async (instance: EventInstance, start: Date, end: Date, sendUpdate: boolean | null = null) => {
    try {
      const detail = await backend.eventsGet({ id: instance.event.id });
      if (JSON.stringify(detail.revision) !== JSON.stringify(instance.event.ical_blob_ref)) {
        setError(t('This appointment changed. Refresh the calendar and try moving it again.'));
        return;
      }
      if (detail.event.attendees.length > 0 && sendUpdate === null) {
        setMoving({ instance, start, end, attendees: detail.event.attendees.length });
        return;
      }
      const fields = fieldsOf(detail.event);
      const draft = buildDraft(fields, detail, { start: instant(start), end: instant(end) }, detail.event.attendees, detail.event.recurrence, '');
      await backend.eventsUpsert({ event: draft, sendInvites: sendUpdate === true });
      setNotice(t('Appointment saved'));
    } catch (e) {
      setError(failureText(e));
    }
    void load();
  };

  /** Moves a dragged appointment into the calendar it was dropped on. */
  const moveToCalendar = async (instance: EventInstance, calendarId: string) => {
    const target = calendars?.find((c) => c.calendar.id === calendarId);
    if (!target || calendarId === instance.event.calendar_id) return;
    if (!target.calendar.can_write) {
      setError(t('Choose a writable destination calendar.'));
      return;
    }
    try {
      await backend.eventsMove({ ids: [instance.event.id], targetCalendarId: calendarId });
      setNotice(t('Moving appointment'));
    } catch (e) {
      setError(failureText(e));
    }
    void load();
  };

  // The details lie over the calendar list, or over the view's right side when the click that opened them was
  // in the list (an invitation): the view keeps its width, so that nothing under the pointer moves and a second
  // click lands where the first did, and no appointment lies under them.
  const viewArea = useRef<HTMLElement>(null);
  const [detailsOverView, setDetailsOverView] = useState(false);
  // An appointment being dragged: the details step out of the way of the calendar names it may be dropped on.
  const [draggingAway, setDraggingAway] = useState(false);
  const select = (i: EventInstance, extend = false, x?: number) => {
    const box = viewArea.current?.getBoundingClientRect();
    setDetailsOverView(x !== undefined && !!box && box.width > 0 && x < box.left);
    if (!extend) {
      setChosen([]);
      setSelected(i);
      return;
    }
    // The appointment selected before joins the chosen ones; choosing one again takes it out.
    const base = chosen.length ? chosen : selected ? [selected] : [];
    const key = instanceKey(i);
    const next = base.some((c) => instanceKey(c) === key) ? base.filter((c) => instanceKey(c) !== key) : [...base, i];
    setChosen(next);
    setSelected(next.length === 1 ? next[0] : null);
  };
  /** A double click: the appointment opens in the editor, where its calendar takes changes. */
  const openInEditor = (i: EventInstance) => {
    if (!calendars?.find((c) => c.calendar.id === i.event.calendar_id)?.calendar.can_write) return;
    backend.eventsGet({ id: i.event.id }).then(
      (detail) => setEditor({ kind: 'edit', detail }),
      (e) => setError(failureText(e)),
    );
  };
  const chosenKeys = useMemo(() => new Set(chosen.length > 1 ? chosen.map(instanceKey) : []), [chosen]);
  // Occurrences of one series are one appointment to move or copy.
  const chosenIds = [...new Set(chosen.map((c) => c.event.id))];
  const chosenCalendars = new Set(chosen.map((c) => c.event.calendar_id));

  const colours = useMemo(() => new Map((calendars ?? []).map((c) => [c.calendar.id, c.display_colour])), [calendars]);
  const pieces = useMemo(() => layoutDays(instances, days, blocks), [instances, days, blocks]);
  const invitations = openable.filter((i) => i.event.my_partstat === 'NeedsAction' && i.event.organizer !== null);

  const title = periodTitle(view, days, anchor);

  return (
    <main className="calendar-surface" data-appointment={target?.id} data-around={target?.when}>
      <CalendarList
        accounts={props.accounts}
        calendars={calendars}
        invitations={invitations}
        onSelectInvitation={(i) => {
          // Chosen in the list: the details lie over the view, not over the list.
          select(i);
          setDetailsOverView(true);
        }}
        onChanged={() => void load()}
        onError={(e) => setError(failureText(e))}
      />
      <section className="calendar-main" ref={viewArea} aria-label={t('Calendar workspace')}>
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
            <button key={v.view} type="button" title={t(v.title)} aria-pressed={view === v.view} onClick={() => setView(v.view)}>
              {t(v.label)}
            </button>
          ))}
        </div>
        <div className="calendar-period">
          <button type="button" aria-label={t('Previous period')} title={t('Previous period')} onClick={() => setAnchor((a) => stepAnchor(view, a, -1))}>
            ‹
          </button>
          <button type="button" onClick={() => setAnchor(startOfDay(now()))}>
            {t('Today')}
          </button>
          <button type="button" aria-label={t('Next period')} title={t('Next period')} onClick={() => setAnchor((a) => stepAnchor(view, a, 1))}>
            ›
          </button>
          <h2 aria-live="polite">{title}</h2>
          <label className="go-to-date">
            {t('Go to date')}
            <input
              type="date"
              value={dateValue(anchor)}
              onChange={(e) => {
                const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(e.target.value);
                if (m) setAnchor(new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
              }}
            />
          </label>
        </div>
        <ErrorBanner text={error} onRetry={() => void load()} onDismiss={() => setError(null)} />
        <Notice text={notice} />
        {chosen.length > 1 && (
          <div className="toolbar calendar-selection" role="toolbar" aria-label={t('Appointment actions')}>
            <span>{t('{0} selected ·', String(chosen.length))}</span>
            <button
              type="button"
              disabled={!writable.some((c) => !chosenCalendars.has(c.calendar.id) || chosenCalendars.size > 1)}
              onClick={() => setTransfer('move')}
            >
              {t('Move to calendar…')}
            </button>
            <button type="button" disabled={!writable.length} onClick={() => setTransfer('copy')}>
              {t('Copy to…')}
            </button>
            <button type="button" onClick={() => setChosen([])}>
              {t('Clear selection')}
            </button>
          </div>
        )}
        {leftOut && (
          <p className="calendar-left-out" role="note">
            {leftOut}
          </p>
        )}
        {notBuilt && !calendars ? (
          <EmptyState icon="calendar" title={t('Calendar')} text={t('This feature is not available yet.')} />
        ) : view === 'agenda' ? (
          <AgendaList
            days={days}
            pieces={pieces}
            colours={colours}
            selected={selected}
            chosen={chosenKeys}
            today={now()}
            onSelect={select}
            onOpen={openInEditor}
          />
        ) : view === 'year' ? (
          <YearGrid
            days={days}
            pieces={pieces}
            firstDay={firstDay}
            today={now()}
            onOpenDay={(d) => {
              setView('day');
              setAnchor(d);
            }}
            onOpenMonth={(d) => {
              setView('month');
              setAnchor(d);
            }}
          />
        ) : view === 'month' ? (
          <MonthGrid
            days={days}
            anchor={anchor}
            pieces={pieces}
            colours={colours}
            selected={selected}
            chosen={chosenKeys}
            today={now()}
            onSelect={select}
            onOpen={openInEditor}
            onNew={(d) => startNew('appointment', at9(d))}
          />
        ) : (
          <TimeGrid
            days={days}
            pieces={pieces}
            colours={colours}
            selected={selected}
            chosen={chosenKeys}
            today={now()}
            onSelect={select}
            onOpen={openInEditor}
            onNew={(d) => startNew('appointment', d)}
            canMove={canMove}
            onMove={(i, start, end) => void move(i, start, end)}
            onMoveToCalendar={(i, calendarId) => void moveToCalendar(i, calendarId)}
            onDragging={setDraggingAway}
          />
        )}
        {!loaded && (
          <p role="status" className="calendar-loading">
            {t('Loading appointments…')}
          </p>
        )}
      </section>
      {selected && (
        <AppointmentDetails
          instance={selected}
          overView={detailsOverView}
          hidden={draggingAway}
          calendars={calendars ?? []}
          accounts={props.accounts}
          onClose={() => setSelected(null)}
          onEdit={(detail) => setEditor({ kind: 'edit', detail })}
          onDone={(text) => {
            setNotice(text);
            void load();
          }}
          onDeleted={(text) => {
            setSelected(null);
            setNotice(text);
            void load();
          }}
        />
      )}
      {transfer && (
        <TransferDialog
          copy={transfer === 'copy'}
          ids={chosenIds}
          from={chosenCalendars.size === 1 ? [...chosenCalendars][0] : null}
          calendars={calendars ?? []}
          onCancel={() => setTransfer(null)}
          onDone={(text) => {
            setTransfer(null);
            setChosen([]);
            setNotice(text);
            void load();
          }}
        />
      )}
      {moving && (
        <ModalFrame role="alertdialog" labelledBy="move-update-title" onEscape={() => setMoving(null)}>
          <h2 id="move-update-title">{t('Move appointment')}</h2>
          <p>
            {t('Send an update to')} {moving.attendees}
          </p>
          <div className="dialog-buttons">
            <button type="button" onClick={() => setMoving(null)}>
              {t('Cancel')}
            </button>
            {[false, true].map((send) => (
              <button
                key={String(send)}
                type="button"
                autoFocus={!send}
                onClick={() => {
                  setMoving(null);
                  void move(moving.instance, moving.start, moving.end, send);
                }}
              >
                {t('Move')} {send ? t('and send update') : t('without update')}
              </button>
            ))}
          </div>
        </ModalFrame>
      )}
      {editor && (
        <AppointmentEditor
          request={editor}
          calendars={calendars ?? []}
          onClose={() => setEditor(null)}
          onSaved={(saved: EventDetail) => {
            setEditor(null);
            setNotice(t('Appointment saved'));
            const start = saved.event.all_day ? null : new Date(saved.event.start);
            if (start && !Number.isNaN(start.getTime()) && !days.some((d) => d.getTime() === startOfDay(start).getTime())) setAnchor(startOfDay(start));
            void load();
          }}
        />
      )}
    </main>
  );
}

function dateValue(d: Date): string {
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

function at9(day: Date): Date {
  return new Date(day.getFullYear(), day.getMonth(), day.getDate(), 9, 0);
}

/** Where a new appointment starts: the next half hour today when today is shown, else 9:00 on the first shown day. */
function nextHalfHour(now: Date, days: Date[]): Date {
  if (!days.some((d) => sameDate(d, now))) return at9(days[0]);
  const m = now.getMinutes() < 30 ? 30 : 60;
  return new Date(now.getFullYear(), now.getMonth(), now.getDate(), now.getHours(), m);
}

function periodTitle(view: PeriodView, days: Date[], anchor: Date): string {
  const locale = formattingLocale();
  if (view === 'month') return new Intl.DateTimeFormat(locale, { month: 'long', year: 'numeric' }).format(anchor);
  if (view === 'year') return new Intl.DateTimeFormat(locale, { year: 'numeric' }).format(anchor);
  if (view === 'day') return new Intl.DateTimeFormat(locale, { dateStyle: 'full' }).format(days[0]);
  return `${formatDate(days[0])} – ${formatDate(days[days.length - 1])}`;
}

function TimeGrid(
  props: PeriodViewProps & {
    onNew: (at: Date) => void;
    /** Saves an appointment dragged to new times. */
    onMove?: (i: EventInstance, start: Date, end: Date) => void;
    /** Moves an appointment dropped on the name of another calendar. */
    onMoveToCalendar?: (i: EventInstance, calendarId: string) => void;
    canMove: (i: EventInstance) => boolean;
    /** Whether an appointment is being dragged away from where it was. */
    onDragging?: (moving: boolean) => void;
  },
) {
  const scroller = useRef<HTMLDivElement>(null);
  const columns = useRef<(HTMLElement | null)[]>([]);
  // The drag in progress. The pointer's handlers read it from here: a handler of an earlier render would see
  // a state from before the last moves (a quick drag ends before the page has drawn them).
  const dragging = useRef<Drag | null>(null);
  const [drag, setDrag] = useState<Drag | null>(null);
  const moving = drag !== null && (drag.delta !== 0 || drag.day !== drag.from || drag.drop !== null);
  const { onDragging } = props;
  useEffect(() => onDragging?.(moving), [moving, onDragging]);
  useEffect(() => {
    // The working day is in view at first.
    if (scroller.current) scroller.current.scrollTop = 7 * HOUR_HEIGHT;
  }, []);
  const selectedKey = props.selected ? instanceKey(props.selected) : null;
  const isSelected = (key: string) => selectedKey === key || !!props.chosen?.has(key);
  const grid = { gridTemplateColumns: `76px repeat(${props.days.length}, minmax(0, 1fr))` };
  /** The index of the day column under `x`, or `fallback` beside the columns. */
  const dayAt = (x: number, fallback: number) => {
    const found = columns.current.findIndex((c) => {
      const box = c?.getBoundingClientRect();
      return !!box && x >= box.left && x < box.right;
    });
    return found >= 0 ? found : fallback;
  };
  const follow = (x: number, y: number) => {
    const g = dragging.current;
    if (!g) return;
    const next = { ...g, delta: ((y - g.y0) / HOUR_HEIGHT) * 60, day: g.mode === 'move' ? dayAt(x, g.day) : g.from, drop: calendarDropAt(x, y) };
    if (next.drop !== g.drop) markDropTarget(g.drop, next.drop);
    dragging.current = next;
    setDrag(next);
  };
  return (
    <div className="time-grid">
      <div className="time-grid-head" style={grid}>
        <span />
        {props.days.map((d, i) => (
          <div key={d.getTime()} className={`day-head${sameDate(d, props.today) ? ' today' : ''}`}>
            <span className="weekday">{weekdayName(d, 'short')}</span> <span className="day-number">{d.getDate()}</span>
            <div className="all-day-strip">
              {props.pieces[i]
                .filter((p) => p.allDay)
                .map((p) => (
                  <AppointmentButton
                    key={p.key}
                    piece={p}
                    colour={props.colours.get(p.instance.event.calendar_id)}
                    selected={isSelected(p.key)}
                    onSelect={(extend, x) => props.onSelect(p.instance, extend, x)}
                    onOpen={props.onOpen && (() => props.onOpen!(p.instance))}
                  />
                ))}
            </div>
          </div>
        ))}
      </div>
      <div className="time-grid-body" ref={scroller} tabIndex={-1}>
        <div className="time-grid-rows" style={{ ...grid, height: 24 * HOUR_HEIGHT }}>
          <div className="hour-labels" aria-hidden="true">
            {Array.from({ length: 24 }, (_, h) => (
              <span key={h} style={{ top: h * HOUR_HEIGHT }}>
                {h === 0 ? '' : formatTime(new Date(2000, 0, 1, h))}
              </span>
            ))}
          </div>
          {props.days.map((d, i) => (
            <section
              key={d.getTime()}
              ref={(el) => {
                columns.current[i] = el;
              }}
              className="day-column"
              aria-label={formatDate(d)}
              onDoubleClick={(e) => {
                if (e.target !== e.currentTarget) return;
                const y = e.nativeEvent.offsetY;
                const minutes = Math.max(0, Math.min(1425, Math.floor((y / HOUR_HEIGHT) * 4) * 15));
                props.onNew(new Date(d.getFullYear(), d.getMonth(), d.getDate(), 0, minutes));
              }}
            >
              {props.pieces[i]
                .filter((p) => !p.allDay)
                .map((p) => {
                  const draggable = !!props.onMove && props.canMove(p.instance);
                  const mine = drag && drag.key === p.key && drag.from === i ? drag : null;
                  const shown = mine ? { ...p, ...dragMinutes(mine.mode, p.top, p.bottom, mine.delta) } : p;
                  const height = Math.max(((shown.bottom - shown.top) / 60) * HOUR_HEIGHT, 18);
                  const width = columns.current[i]?.getBoundingClientRect().width ?? 0;
                  return (
                    <AppointmentButton
                      key={p.key}
                      piece={p}
                      colour={props.colours.get(p.instance.event.calendar_id)}
                      selected={isSelected(p.key)}
                      short={height < 36}
                      style={{
                        top: (shown.top / 60) * HOUR_HEIGHT,
                        height,
                        left: `${(p.lane / p.lanes) * 100}%`,
                        width: `${100 / p.lanes}%`,
                        ...(mine && mine.day !== i ? { transform: `translateX(${(mine.day - i) * width}px)`, zIndex: 2 } : {}),
                      }}
                      onSelect={(extend, x) => props.onSelect(p.instance, extend, x)}
                      onOpen={props.onOpen && (() => props.onOpen!(p.instance))}
                      drag={
                        draggable
                          ? {
                              begin: (mode, x, y) => {
                                const g: Drag = { key: p.key, mode, x0: x, y0: y, delta: 0, from: i, day: i, drop: null };
                                dragging.current = g;
                                setDrag(g);
                              },
                              follow,
                              end: (x, y) => {
                                follow(x, y);
                                const g = dragging.current;
                                dragging.current = null;
                                setDrag(null);
                                if (!g || g.key !== p.key) return;
                                markDropTarget(g.drop, null);
                                if (g.drop) {
                                  props.onMoveToCalendar?.(p.instance, g.drop);
                                  return;
                                }
                                const span = occurrenceSpan(p.instance);
                                if (!span) return;
                                const to = draggedTimes(g.mode, span, p, d, props.days[g.day] ?? d, g.delta);
                                if (to.start.getTime() === span.start.getTime() && to.end.getTime() === span.end.getTime()) return;
                                props.onMove!(p.instance, to.start, to.end);
                              },
                              cancel: () => {
                                markDropTarget(dragging.current?.drop ?? null, null);
                                dragging.current = null;
                                setDrag(null);
                              },
                            }
                          : undefined
                      }
                    />
                  );
                })}
            </section>
          ))}
        </div>
      </div>
    </div>
  );
}

/** A drag of an appointment in the day and week grids. */
interface Drag {
  key: string;
  mode: DragMode;
  x0: number;
  y0: number;
  /** Minutes moved up or down. */
  delta: number;
  /** The column the piece was taken from and the one under the pointer. */
  from: number;
  day: number;
  /** The calendar whose name is under the pointer, if any. */
  drop: string | null;
}

/** The calendar of the list whose entry is under the point: a drop there moves the appointment into it. */
function calendarDropAt(x: number, y: number): string | null {
  // The pointer is captured by the dragged appointment; the point says what lies beneath it.
  const under = typeof document.elementFromPoint === 'function' ? document.elementFromPoint(x, y) : null;
  return under?.closest<HTMLElement>('[data-calendar-drop]')?.dataset.calendarDrop ?? null;
}

function markDropTarget(before: string | null, now: string | null) {
  const entry = (id: string | null) =>
    id ? [...document.querySelectorAll<HTMLElement>('[data-calendar-drop]')].find((e) => e.dataset.calendarDrop === id) : null;
  entry(before)?.classList.remove('drop-target');
  entry(now)?.classList.add('drop-target');
}

function MonthGrid(
  props: PeriodViewProps & {
    anchor: Date;
    onNew: (day: Date) => void;
  },
) {
  const selectedKey = props.selected ? instanceKey(props.selected) : null;
  const weeks = Array.from({ length: props.days.length / 7 }, (_, w) => props.days.slice(w * 7, w * 7 + 7));
  return (
    <div className="month-grid-scroll">
      <table className="month-grid">
        <WeekdayHead week={weeks[0]} style="short" />
        <tbody>
          {weeks.map((week, w) => (
            <tr key={week[0].getTime()}>
              {week.map((d, i) => {
                const index = w * 7 + i;
                const outside = d.getMonth() !== props.anchor.getMonth();
                return (
                  <td key={d.getTime()} className={`${outside ? 'outside' : ''}${sameDate(d, props.today) ? ' today' : ''}`} aria-label={formatDate(d)}>
                    <button type="button" className="month-day" aria-label={t('New appointment on {0}', formatDate(d))} onClick={() => props.onNew(d)}>
                      {d.getDate()}
                    </button>
                    <div className="month-day-items">
                      {props.pieces[index].map((p) => (
                        <AppointmentButton
                          key={p.key}
                          piece={p}
                          colour={props.colours.get(p.instance.event.calendar_id)}
                          selected={selectedKey === p.key || !!props.chosen?.has(p.key)}
                          onSelect={(extend, x) => props.onSelect(p.instance, extend, x)}
                          onOpen={props.onOpen && (() => props.onOpen!(p.instance))}
                        />
                      ))}
                    </div>
                  </td>
                );
              })}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
