// The calendar surface's state and how each event changes it: the view and the day it shows, the calendars
// and occurrences of the shown period, the selected and chosen appointments, and the dialogs over the surface.
import type { CalendarView, EventDetail, EventInstance, LocalId } from '../bindings';
import type { EditorRequest } from './AppointmentEditor';
import { DEFAULT_ZOOM, ZOOM_HOUR_HEIGHTS, instanceKey, occurrenceSpan, startOfDay, stepAnchor, type PeriodView } from './period';

/** A dragged appointment with attendees: whether to send them an update is asked first. */
export interface MoveQuestion {
  instance: EventInstance;
  start: Date;
  end: Date;
  attendees: number;
}

export interface CalendarSurfaceState {
  view: PeriodView;
  /** A day of the shown period; the period is worked out from it and the view. */
  anchor: Date;
  /** The calendars of the profile's accounts; null before the first answer. */
  calendars: CalendarView[] | null;
  instances: EventInstance[];
  loaded: boolean;
  error: string | null;
  /** The error is the period's read failing: the next read that succeeds clears it. An action's refusal stays
   * until it is dismissed or another takes its place, so a reload right after a refused change keeps it in view. */
  errorFromLoad: boolean;
  notice: string | null;
  selected: EventInstance | null;
  /** Appointments chosen together with Ctrl- or Shift-click, to move or copy them at once. */
  chosen: EventInstance[];
  transfer: 'move' | null;
  editor: EditorRequest | null;
  moving: MoveQuestion | null;
  /** The details lie over the view's right side (opened from the list) instead of over the calendar list. */
  detailsOverView: boolean;
  /** An appointment is being dragged: the details step out of the way of the calendar names it may be dropped on. */
  draggingAway: boolean;
  /** The step of the day and week grids' zoom (an index of ZOOM_HOUR_HEIGHTS). */
  zoom: number;
  /** A time zone whose times the day and week grids show beside the local ones, for the window's life (only
   *  clearing it removes it). */
  extraZone: string | null;
  zoneDialog: boolean;
}

export type CalendarSurfaceEvent =
  | { type: 'viewChosen'; view: PeriodView }
  | { type: 'anchored'; day: Date }
  | { type: 'stepped'; direction: -1 | 1 }
  /** A day or month opened from the year view. */
  | { type: 'opened'; view: PeriodView; day: Date }
  /** The period's calendars and occurrences; `shown` the profile's accounts (null for all). */
  | { type: 'listed'; calendars: CalendarView[]; instances: EventInstance[]; shown: readonly LocalId[] | null }
  // The calendars alone, read before the period's first answer came (a new appointment asked for early).
  | { type: 'calendars'; calendars: CalendarView[]; shown: readonly LocalId[] | null }
  | { type: 'loadFailed'; error: string }
  | { type: 'loadEnded' }
  | { type: 'failed'; error: string }
  | { type: 'errorDismissed' }
  | { type: 'notice'; text: string | null }
  /** A click on an appointment; with `extend` (Ctrl or Shift) it joins or leaves the chosen ones. */
  | { type: 'clicked'; instance: EventInstance; extend: boolean; overView: boolean }
  | { type: 'selected'; instance: EventInstance | null }
  /** After a reload: the same occurrence in the new answer, or nothing. */
  | { type: 'reloaded'; openable: readonly EventInstance[] }
  | { type: 'chosenCleared' }
  | { type: 'transfer'; mode: 'move' | null }
  | { type: 'editor'; request: EditorRequest | null }
  /** The editor saved: the period moves to the appointment's day when it is not shown. */
  | { type: 'saved'; detail: EventDetail; days: Date[]; notice: string }
  | { type: 'moving'; question: MoveQuestion | null }
  | { type: 'dragging'; away: boolean }
  | { type: 'zoomed'; zoom: number }
  | { type: 'zoneDialog'; open: boolean }
  /** The additional time zone chosen (null: none); the dialog closes. */
  | { type: 'extraZone'; zone: string | null };

export function initialCalendarSurface(today: Date): CalendarSurfaceState {
  return {
    view: 'week',
    anchor: startOfDay(today),
    calendars: null,
    instances: [],
    loaded: false,
    error: null,
    errorFromLoad: false,
    notice: null,
    selected: null,
    chosen: [],
    transfer: null,
    editor: null,
    moving: null,
    detailsOverView: false,
    draggingAway: false,
    ...kept,
    zoneDialog: false,
  };
}

/** The zoom and the additional time zone outlive the surface: they stay while the window shows another one. */
const kept: Pick<CalendarSurfaceState, 'zoom' | 'extraZone'> = { zoom: DEFAULT_ZOOM, extraZone: null };

/** Keeps the surface's zoom and additional time zone for the next surface of this window. */
export function keepWindowChoices(s: Pick<CalendarSurfaceState, 'zoom' | 'extraZone'>): void {
  kept.zoom = s.zoom;
  kept.extraZone = s.extraZone;
}

/** The calendars of the accounts shown (all when `shown` is null). */
function shownCalendars(calendars: CalendarView[], shown: readonly LocalId[] | null): CalendarView[] {
  return calendars.filter((c) => shown === null || shown.includes(c.calendar.account_id));
}

/** The occurrence of appointment `id` nearest to `when`, among those that can be opened. */
export function nearestOccurrence(openable: readonly EventInstance[], id: LocalId, when: number): EventInstance | null {
  const candidates = openable.filter((i) => i.event.id === id);
  if (!candidates.length) return null;
  const distance = (i: EventInstance) => Math.abs((occurrenceSpan(i)?.start.getTime() ?? 0) - when);
  return candidates.reduce((best, i) => (distance(i) < distance(best) ? i : best));
}

function clicked(s: CalendarSurfaceState, instance: EventInstance, extend: boolean): CalendarSurfaceState {
  if (!extend) return { ...s, chosen: [], selected: instance };
  // The appointment selected before joins the chosen ones; choosing one again takes it out.
  const base = s.chosen.length ? s.chosen : s.selected ? [s.selected] : [];
  const key = instanceKey(instance);
  const chosen = base.some((c) => instanceKey(c) === key) ? base.filter((c) => instanceKey(c) !== key) : [...base, instance];
  return { ...s, chosen, selected: chosen.length === 1 ? chosen[0] : null };
}

function followed(s: CalendarSurfaceState, openable: readonly EventInstance[]): CalendarSurfaceState {
  const { selected } = s;
  if (!selected) return s;
  const same = openable.find((i) => instanceKey(i) === instanceKey(selected));
  if (same) return same === selected ? s : { ...s, selected: same };
  return { ...s, selected: openable.find((i) => i.event.id === selected.event.id && i.recurrence_id === selected.recurrence_id) ?? null };
}

export function reduceCalendarSurface(s: CalendarSurfaceState, e: CalendarSurfaceEvent): CalendarSurfaceState {
  switch (e.type) {
    case 'viewChosen':
      return { ...s, view: e.view };
    case 'anchored':
      return { ...s, anchor: e.day };
    case 'stepped':
      return { ...s, anchor: stepAnchor(s.view, s.anchor, e.direction) };
    case 'opened':
      return { ...s, view: e.view, anchor: e.day };
    case 'calendars':
      return s.calendars ? s : { ...s, calendars: shownCalendars(e.calendars, e.shown) };
    case 'listed': {
      const calendars = shownCalendars(e.calendars, e.shown);
      const ids = new Set(calendars.map((c) => c.calendar.id));
      return {
        ...s,
        calendars,
        instances: e.instances.filter((i) => ids.has(i.event.calendar_id)),
        error: s.errorFromLoad ? null : s.error,
        errorFromLoad: false,
      };
    }
    case 'loadFailed':
      // What is already shown stays; the failure is said above it.
      return { ...s, error: e.error, errorFromLoad: true };
    case 'loadEnded':
      return { ...s, loaded: true };
    case 'failed':
      return { ...s, error: e.error, errorFromLoad: false };
    case 'errorDismissed':
      return { ...s, error: null, errorFromLoad: false };
    case 'notice':
      return { ...s, notice: e.text };
    case 'clicked':
      return { ...clicked(s, e.instance, e.extend), detailsOverView: e.overView };
    case 'selected':
      return { ...s, selected: e.instance };
    case 'reloaded':
      return followed(s, e.openable);
    case 'chosenCleared':
      return { ...s, chosen: [] };
    case 'transfer':
      return { ...s, transfer: e.mode };
    case 'editor':
      return { ...s, editor: e.request };
    case 'saved': {
      const start = e.detail.event.all_day ? null : new Date(e.detail.event.start);
      const shown = !start || Number.isNaN(start.getTime()) || e.days.some((d) => d.getTime() === startOfDay(start).getTime());
      return { ...s, editor: null, notice: e.notice, anchor: shown ? s.anchor : startOfDay(start) };
    }
    case 'moving':
      return { ...s, moving: e.question };
    case 'dragging':
      return e.away === s.draggingAway ? s : { ...s, draggingAway: e.away };
    case 'zoomed':
      return { ...s, zoom: Math.max(0, Math.min(ZOOM_HOUR_HEIGHTS.length - 1, Math.round(e.zoom))) };
    case 'zoneDialog':
      return { ...s, zoneDialog: e.open };
    case 'extraZone':
      return { ...s, extraZone: e.zone, zoneDialog: false };
  }
}
