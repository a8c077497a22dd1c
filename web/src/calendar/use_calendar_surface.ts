// What the calendar surface does: reads the shown period's calendars and occurrences (again after store
// changes, gathered), shows the appointment a reminder asked for, and starts, moves and opens appointments.
import { useCallback, useEffect, useMemo, useReducer, useRef, type RefObject } from 'react';
import type { Account, CalendarView, EventInstance } from '../bindings';
import { backend, listen } from '../bridge';
import { failureText, formattingLocale, t } from '../i18n';
import { sameDate } from './AppointmentButton';
import { buildDraft, dateText, fieldsOf, newFields, type NewKind } from './draft';
import { firstDayOfWeek, instant, periodDays, rangeOf, startOfDay } from './period';
import { initialCalendarSurface, keepWindowChoices, nearestOccurrence, reduceCalendarSurface, type CalendarSurfaceEvent } from './calendar_surface_state';

/** The longest that changes coming one after another put off the reload they ask for. */
export const RELOAD_SPACING_MS = 1000;

export interface CalendarTarget {
  id: string;
  when: string;
}

export interface CalendarSurfaceProps {
  accounts: Account[];
  /** The active profile's accounts, or null when every account is shown. */
  shownAccountIds: string[] | null;
  now?: () => Date;
  /** An appointment a reminder asked to show. */
  target?: CalendarTarget | null;
}

export function at9(day: Date): Date {
  return new Date(day.getFullYear(), day.getMonth(), day.getDate(), 9, 0);
}

/** Where a new appointment starts: the next half hour today when today is shown, else 9:00 on the first shown day. */
function nextHalfHour(now: Date, days: Date[]): Date {
  if (!days.some((d) => sameDate(d, now))) return at9(days[0]);
  const m = now.getMinutes() < 30 ? 30 : 60;
  return new Date(now.getFullYear(), now.getMonth(), now.getDate(), now.getHours(), m);
}

/**
 * Store changes come in bursts: they are gathered until 80 ms pass without one, then one reload. A
 * calendar's first sync announces its appointments in batches for seconds on end: then a reload comes at
 * least every RELOAD_SPACING_MS, so that the view follows.
 */
function useReloadOnChanges(load: () => Promise<void>) {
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
}

/** A reminder's appointment: the day of its time, with its occurrence nearest to that time selected. */
function useTarget(target: CalendarTarget | null, loaded: boolean, openable: readonly EventInstance[], dispatch: (e: CalendarSurfaceEvent) => void) {
  const targetDone = useRef<string | null>(null);
  useEffect(() => {
    if (!target) return;
    const when = new Date(target.when);
    if (Number.isNaN(when.getTime())) return;
    dispatch({ type: 'opened', view: 'day', day: startOfDay(when) });
  }, [target]);
  useEffect(() => {
    if (!target || !loaded) return;
    const stamp = `${target.id}|${target.when}`;
    if (targetDone.current === stamp) return;
    const nearest = nearestOccurrence(openable, target.id, new Date(target.when).getTime());
    if (!nearest) return;
    targetDone.current = stamp;
    dispatch({ type: 'selected', instance: nearest });
  }, [target, loaded, openable]);
}

/** The calendar a new appointment goes to: the shown default, else a shown writable one, else any writable one.
 * Until the period's first answer the calendars are not known (a slow listing): they are asked for here rather
 * than the user told that there is no calendar to write to. */
async function newAppointmentCalendar(
  calendars: CalendarView[] | null,
  shown: CalendarSurfaceProps['shownAccountIds'],
  dispatch: (e: CalendarSurfaceEvent) => void,
): Promise<CalendarView | null> {
  let known = calendars;
  if (!known) {
    const all = await backend.calendarsList();
    known = all.filter((c) => shown === null || shown.includes(c.calendar.account_id));
    dispatch({ type: 'calendars', calendars: all, shown });
  }
  const choices = known.filter((c) => c.calendar.can_write);
  return choices.find((c) => c.calendar.is_default && c.is_visible) ?? choices.find((c) => c.is_visible) ?? choices[0] ?? null;
}

export function useCalendarSurface(props: CalendarSurfaceProps, viewArea: RefObject<HTMLElement | null>) {
  const now = props.now ?? (() => new Date());
  const [state, dispatch] = useReducer(reduceCalendarSurface, undefined, () => initialCalendarSurface(now()));
  const { zoom, extraZone } = state;
  useEffect(() => keepWindowChoices({ zoom, extraZone }), [zoom, extraZone]);
  const { view, anchor, calendars } = state;
  const firstDay = firstDayOfWeek(formattingLocale());
  const days = useMemo(() => periodDays(view, anchor, firstDay), [view, anchor, firstDay]);
  const range = useMemo(() => rangeOf(days), [days]);
  const sequence = useRef(0);
  const shown = props.shownAccountIds;

  const load = useCallback(async () => {
    const mine = ++sequence.current;
    try {
      const [list, instances] = await Promise.all([backend.calendarsList(), backend.eventsRange({ ...range, calendarIds: null })]);
      if (mine !== sequence.current) return;
      dispatch({ type: 'listed', calendars: list, instances, shown });
    } catch (e) {
      if (mine !== sequence.current) return;
      dispatch({ type: 'loadFailed', error: failureText(e) });
    } finally {
      if (mine === sequence.current) dispatch({ type: 'loadEnded' });
    }
  }, [range, shown]);

  useEffect(() => {
    void load();
  }, [load]);
  useReloadOnChanges(load);

  const openable = state.instances;
  useTarget(props.target ?? null, state.loaded, openable, dispatch);
  // The selection follows reloads: the same occurrence in the new answer, or nothing.
  useEffect(() => dispatch({ type: 'reloaded', openable }), [openable, state.selected]);

  const fail = (e: unknown) => dispatch({ type: 'failed', error: failureText(e) });
  const writable = (calendars ?? []).filter((c) => c.calendar.can_write);
  const canWrite = (calendarId: string) => !!calendars?.find((c) => c.calendar.id === calendarId)?.calendar.can_write;

  const startNew = (kind: NewKind, at?: Date) => {
    newAppointmentCalendar(calendars, shown, dispatch).then((chosen) => {
      if (!chosen) {
        dispatch({ type: 'failed', error: t('Choose a writable destination calendar.') });
        return;
      }
      const base = at ?? nextHalfHour(now(), days);
      dispatch({ type: 'editor', request: { kind: 'new', fields: newFields(kind, base, chosen.calendar.id), meeting: kind === 'meeting' } });
    }, fail);
  };

  // Appointments of writable calendars move by dragging, an occurrence of a series too (what the save answers
  // for it is shown).
  const canMove = (i: EventInstance) => canWrite(i.event.calendar_id);

  /** Saves new times of a dragged appointment, unless another device changed it since it was shown. */
  const move = async (instance: EventInstance, start: Date, end: Date, sendUpdate: boolean | null = null) => {
    try {
      const detail = await backend.eventsGet({ id: instance.event.id });
      if (JSON.stringify(detail.revision) !== JSON.stringify(instance.event.ical_blob_ref)) {
        dispatch({ type: 'failed', error: t('This appointment changed. Refresh the calendar and try moving it again.') });
        return;
      }
      if (detail.event.attendees.length > 0 && sendUpdate === null) {
        dispatch({ type: 'moving', question: { instance, start, end, attendees: detail.event.attendees.length } });
        return;
      }
      const fields = fieldsOf(detail.event);
      // All-day dates travel as midnight UTC of the date, as the editor sends them.
      const times = fields.allDay ? { start: `${dateText(start)}T00:00:00Z`, end: `${dateText(end)}T00:00:00Z` } : { start: instant(start), end: instant(end) };
      // An occurrence of a series is named by its own recurrence id.
      const draft = {
        ...buildDraft(fields, detail, times, detail.event.attendees, detail.event.recurrence, ''),
        recurrence_id: instance.recurrence_id ?? detail.event.recurrence_id,
      };
      await backend.eventsUpsert({ event: draft, sendInvites: sendUpdate === true });
      dispatch({ type: 'notice', text: t('Appointment saved') });
    } catch (e) {
      fail(e);
    }
    void load();
  };

  /** Moves a dragged appointment into the calendar it was dropped on. */
  const moveToCalendar = async (instance: EventInstance, calendarId: string) => {
    const target = calendars?.find((c) => c.calendar.id === calendarId);
    if (!target || calendarId === instance.event.calendar_id) return;
    if (!target.calendar.can_write) {
      dispatch({ type: 'failed', error: t('Choose a writable destination calendar.') });
      return;
    }
    try {
      await backend.eventsMove({ ids: [instance.event.id], targetCalendarId: calendarId });
      dispatch({ type: 'notice', text: t('Moving appointment') });
    } catch (e) {
      fail(e);
    }
    void load();
  };

  // The details lie over the calendar list, or over the view's right side when the click that opened them was
  // in the list (an invitation): the view keeps its width, so that nothing under the pointer moves and a second
  // click lands where the first did, and no appointment lies under them.
  const select = (instance: EventInstance, extend = false, x?: number) => {
    const box = viewArea.current?.getBoundingClientRect();
    dispatch({ type: 'clicked', instance, extend, overView: x !== undefined && !!box && box.width > 0 && x < box.left });
  };

  /** A double click: the appointment opens in the editor, where its calendar takes changes. */
  const openInEditor = (i: EventInstance) => {
    if (!canWrite(i.event.calendar_id)) return;
    backend.eventsGet({ id: i.event.id }).then((detail) => dispatch({ type: 'editor', request: { kind: 'edit', detail } }), fail);
  };

  /** Told by the grid whenever a drag starts or stops moving an appointment away (a callback that stays the same). */
  const dragging = useCallback((away: boolean) => dispatch({ type: 'dragging', away }), []);

  /** A change made elsewhere (a dialog, the calendar list) that says so and reads the period again. */
  const done = (text: string | null) => {
    if (text !== null) dispatch({ type: 'notice', text });
    void load();
  };

  return {
    state,
    dispatch,
    now,
    days,
    firstDay,
    openable,
    writable,
    load,
    startNew,
    canMove,
    move,
    moveToCalendar,
    select,
    openInEditor,
    done,
    fail,
    dragging,
  };
}
