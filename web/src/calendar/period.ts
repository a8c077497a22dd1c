// The calendar's periods (day, work week, week, month, agenda, year) and how appointments fall into their days.
import { msg } from '../i18n';
import type { EventInstance } from '../bindings';

export type PeriodView = 'day' | 'workweek' | 'week' | 'month' | 'agenda' | 'year';

/** The days the agenda lists from its first day on. */
export const AGENDA_DAYS = 14;

const DAY_MS = 86_400_000;

/** Local midnight of the day of `d`. */
export function startOfDay(d: Date): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate());
}

export function addDays(d: Date, n: number): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + n, d.getHours(), d.getMinutes());
}

/** The first day of the week in the formatting locale (0 Sunday … 6 Saturday); Monday when the locale does not say. */
export function firstDayOfWeek(locale: string | undefined): number {
  try {
    const loc = new Intl.Locale(locale ?? (typeof navigator !== 'undefined' ? navigator.language : 'en-GB'));
    const withInfo = loc as Intl.Locale & { getWeekInfo?: () => { firstDay: number }; weekInfo?: { firstDay: number } };
    const info = withInfo.getWeekInfo?.() ?? withInfo.weekInfo;
    if (info && info.firstDay >= 1 && info.firstDay <= 7) return info.firstDay % 7;
    const region = loc.maximize().region;
    if (region && SUNDAY_REGIONS.has(region)) return 0;
  } catch {
    // An unknown locale name: Monday, as in most of the interface's languages.
  }
  return 1;
}

const SUNDAY_REGIONS = new Set(['US', 'CA', 'JP', 'BR', 'MX', 'IL', 'PH', 'KR', 'TW', 'HK', 'ZA', 'AU', 'IN']);

function startOfWeek(d: Date, firstDay: number): Date {
  const day = startOfDay(d);
  return addDays(day, -((day.getDay() - firstDay + 7) % 7));
}

/**
 * The days a view shows around `anchor`: the day, the five working days, seven days, whole weeks covering the
 * month, the agenda's two weeks from the anchor's day, or every day of the anchor's year.
 */
export function periodDays(view: PeriodView, anchor: Date, firstDay: number): Date[] {
  const count = (from: Date, n: number) => Array.from({ length: n }, (_, i) => addDays(from, i));
  switch (view) {
    case 'day':
      return [startOfDay(anchor)];
    case 'week':
      return count(startOfWeek(anchor, firstDay), 7);
    case 'workweek': {
      // Monday to Friday of the week that holds the anchor, whichever day the week starts on.
      const week = count(startOfWeek(anchor, firstDay), 7);
      return week.filter((d) => d.getDay() >= 1 && d.getDay() <= 5).sort((a, b) => a.getTime() - b.getTime());
    }
    case 'month': {
      const first = new Date(anchor.getFullYear(), anchor.getMonth(), 1);
      const last = new Date(anchor.getFullYear(), anchor.getMonth() + 1, 0);
      const from = startOfWeek(first, firstDay);
      const weeks = Math.ceil((Math.round((startOfDay(last).getTime() - from.getTime()) / DAY_MS) + 1) / 7);
      return count(from, weeks * 7);
    }
    case 'agenda':
      return count(startOfDay(anchor), AGENDA_DAYS);
    case 'year': {
      const first = new Date(anchor.getFullYear(), 0, 1);
      return count(first, Math.round((new Date(anchor.getFullYear() + 1, 0, 1).getTime() - first.getTime()) / DAY_MS));
    }
  }
}

/** The anchor one period earlier (-1) or later (+1). */
export function stepAnchor(view: PeriodView, anchor: Date, direction: -1 | 1): Date {
  if (view === 'day') return addDays(startOfDay(anchor), direction);
  if (view === 'month') return new Date(anchor.getFullYear(), anchor.getMonth() + direction, 1);
  if (view === 'year') return new Date(anchor.getFullYear() + direction, 0, 1);
  if (view === 'agenda') return addDays(startOfDay(anchor), AGENDA_DAYS * direction);
  return addDays(startOfDay(anchor), 7 * direction);
}

/** An instant as the back end writes it: RFC 3339 in UTC, whole seconds. */
export function instant(d: Date): string {
  return d.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

/** The range "events.range" is asked for: the first instant of the first day to the instant after the last day. */
export function rangeOf(days: Date[]): { from: string; to: string } {
  return { from: instant(days[0]), to: instant(addDays(startOfDay(days[days.length - 1]), 1)) };
}

/**
 * The local calendar day an all-day appointment's date stands for. All-day dates travel as midnight UTC of
 * the date; the date is read in UTC so that it is the same day in every time zone.
 */
export function allDayDate(text: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(text);
  if (!m) return null;
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
}

export function parseInstant(text: string): Date | null {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? null : d;
}

/** One appointment as a day column draws it. */
export interface DayPiece {
  instance: EventInstance;
  key: string;
  allDay: boolean;
  /** Minutes after the day's midnight where the piece begins and ends inside this day (0 to 1440). */
  top: number;
  bottom: number;
  /** Side-by-side placement among overlapping pieces. */
  lane: number;
  lanes: number;
  /** How many occurrences of a gathered series the piece stands for (from its first one's start to the last one's end). */
  count?: number;
}

export function instanceKey(i: EventInstance): string {
  return `${i.event.id}|${i.recurrence_id ?? ''}|${i.start}`;
}

/** The local start and (exclusive) end of an occurrence; all-day ones as whole local days. */
export function occurrenceSpan(i: EventInstance): { start: Date; end: Date } | null {
  if (i.event.all_day) {
    const start = allDayDate(i.start);
    if (!start) return null;
    const endDay = allDayDate(i.end);
    return { start, end: endDay && endDay > start ? endDay : addDays(start, 1) };
  }
  const start = parseInstant(i.start);
  if (!start) return null;
  const end = parseInstant(i.end);
  return { start, end: end && end > start ? end : start };
}

/**
 * Places the occurrences into the shown days: each day lists its all-day pieces first (by title), then its
 * timed pieces by start and title, with overlapping timed pieces put side by side in lanes. An occurrence that
 * crosses midnight appears in every day it touches, clipped to that day.
 *
 * The timed occurrences of one series that would overlap one another as drawn (each takes at least 15 minutes
 * of the grid) are one piece on their day, from the first one's start to the latest end, with their count:
 * thousands of them side by side would cover everything else of the day.
 */
export function layoutDays(instances: EventInstance[], days: Date[]): DayPiece[][] {
  return days.map((day) => {
    const dayStart = day.getTime();
    const next = addDays(day, 1).getTime();
    const pieces: DayPiece[] = [];
    const series = new Map<string, DayPiece[]>();
    for (const instance of instances) {
      const span = occurrenceSpan(instance);
      if (!span) continue;
      const s = span.start.getTime();
      const e = span.end.getTime();
      const touches = s === e ? s >= dayStart && s < next : s < next && e > dayStart;
      if (!touches) continue;
      const top = Math.max(0, Math.round((s - dayStart) / 60_000));
      const bottom = Math.max(top, Math.min(1440, Math.round((e - dayStart) / 60_000)));
      const piece: DayPiece = { instance, key: instanceKey(instance), allDay: instance.event.all_day, top, bottom, lane: 0, lanes: 1 };
      if (piece.allDay) {
        pieces.push(piece);
        continue;
      }
      const same = series.get(instance.event.id);
      if (same) same.push(piece);
      else series.set(instance.event.id, [piece]);
    }
    for (const own of series.values()) {
      if (own.length > 1 && overlapsItself(own)) {
        const block = own.reduce((first, p) => (p.top < first.top ? p : first), own[0]);
        pieces.push({ ...block, bottom: own.reduce((end, p) => Math.max(end, p.bottom), block.bottom), count: own.length });
      } else {
        pieces.push(...own);
      }
    }
    pieces.sort(
      (a, b) => Number(b.allDay) - Number(a.allDay) || a.top - b.top || b.bottom - a.bottom || a.instance.event.title.localeCompare(b.instance.event.title),
    );
    assignLanes(pieces.filter((p) => !p.allDay));
    return pieces;
  });
}

/** Whether pieces of one series would overlap as drawn: a piece takes at least 15 minutes of the grid. */
function overlapsItself(own: DayPiece[]): boolean {
  const sorted = [...own].sort((a, b) => a.top - b.top);
  for (let i = 1; i < sorted.length; i += 1) {
    if (sorted[i].top < Math.max(sorted[i - 1].bottom, sorted[i - 1].top + 15)) return true;
  }
  return false;
}

function assignLanes(timed: DayPiece[]): void {
  let cluster: DayPiece[] = [];
  let clusterEnd = -1;
  const close = () => {
    const lanes = cluster.reduce((n, p) => Math.max(n, p.lane + 1), 1);
    for (const p of cluster) p.lanes = lanes;
    cluster = [];
  };
  for (const piece of timed) {
    // A zero-length piece still takes a visible slot of 15 minutes.
    const end = Math.max(piece.bottom, piece.top + 15);
    if (cluster.length && piece.top >= clusterEnd) close();
    const used = new Set(cluster.filter((p) => Math.max(p.bottom, p.top + 15) > piece.top).map((p) => p.lane));
    let lane = 0;
    while (used.has(lane)) lane += 1;
    piece.lane = lane;
    cluster.push(piece);
    clusterEnd = Math.max(clusterEnd, end);
  }
  if (cluster.length) close();
}

export type DragMode = 'move' | 'start' | 'end';

const STEP = 15;
const snap = (m: number) => Math.round(m / STEP) * STEP;

/**
 * Where a timed piece ends up in its day after being dragged by `delta` minutes: moved whole, or by its start
 * or end edge, in 15-minute steps inside the day (0 to 1440), with at least 15 minutes between start and end.
 */
export function dragMinutes(mode: DragMode, top: number, bottom: number, delta: number): { top: number; bottom: number } {
  if (mode === 'move') {
    const length = Math.min(bottom - top, 1440);
    const start = Math.max(0, Math.min(1440 - length, snap(top + delta)));
    return { top: start, bottom: start + length };
  }
  if (mode === 'start') return { top: Math.max(0, Math.min(bottom - STEP, snap(top + delta))), bottom };
  return { top, bottom: Math.min(1440, Math.max(top + STEP, snap(bottom + delta))) };
}

/**
 * The new start and end of an appointment dragged from its piece in day `from` to day `to` of the grid, moved
 * whole (by whole days and by the piece's new place in its day) or by the edge the piece shows in its day.
 * `delta` is in minutes; the place in the day follows dragMinutes.
 */
export function draggedTimes(
  mode: DragMode,
  span: { start: Date; end: Date },
  piece: { top: number; bottom: number },
  from: Date,
  to: Date,
  delta: number,
): { start: Date; end: Date } {
  const place = dragMinutes(mode, piece.top, piece.bottom, delta);
  const at = (day: Date, minutes: number) => new Date(day.getFullYear(), day.getMonth(), day.getDate(), 0, minutes);
  if (mode === 'start') return { start: at(from, place.top), end: span.end };
  if (mode === 'end') return { start: span.start, end: at(from, place.bottom) };
  // Whole days first, then the minutes within the day, so that a clock change between the days keeps the
  // appointment at its wall-clock time.
  const shifted = at(to, place.top).getTime() - at(from, piece.top).getTime();
  return { start: new Date(span.start.getTime() + shifted), end: new Date(span.end.getTime() + shifted) };
}

/** Pixels per hour of the day and week grids at each step of the zoom. */
export const ZOOM_HOUR_HEIGHTS = [32, 48, 72, 96] as const;
export const DEFAULT_ZOOM = 1;

/**
 * An additional time zone as typed: its IANA name as the formatting engine spells it, null to remove it (an
 * empty field), or the refusal of a name the engine does not know.
 */
export function checkTimeZone(text: string): { zone: string | null } | { error: string } {
  const name = text.trim();
  if (!name) return { zone: null };
  try {
    return { zone: new Intl.DateTimeFormat('en', { timeZone: name }).resolvedOptions().timeZone };
  } catch {
    return { error: msg('Choose a valid time zone.') };
  }
}

/** Near the top or bottom edge of the day and week grids (this many pixels), a dragged appointment scrolls them. */
export const EDGE_SCROLL_ZONE = 24;
/** Pixels the grid scrolls a frame while the pointer stays there. */
export const EDGE_SCROLL_STEP = 12;

/** How far the grid scrolls this frame with the pointer at `y` in a grid whose view spans `top` to `bottom`. */
export function edgeScrollStep(y: number, top: number, bottom: number): number {
  if (bottom - top <= 2 * EDGE_SCROLL_ZONE) return 0;
  if (y < top + EDGE_SCROLL_ZONE) return -EDGE_SCROLL_STEP;
  if (y > bottom - EDGE_SCROLL_ZONE) return EDGE_SCROLL_STEP;
  return 0;
}
