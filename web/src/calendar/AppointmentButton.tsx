// An appointment as the calendar views draw it: one button whose text is its accessible name.
import type { EventInstance } from '../bindings';
import { formattingLocale, t } from '../i18n';
import { formatDate, formatTime } from '../format';
import { addDays, occurrenceSpan, type DayPiece, type DragMode } from './period';

export function weekdayName(d: Date, style: 'narrow' | 'short' | 'long'): string {
  return new Intl.DateTimeFormat(formattingLocale(), { weekday: style }).format(d);
}

/** What every view of a period draws from: its days, the appointments placed in them, and the selection. */
export interface PeriodViewProps {
  days: Date[];
  pieces: DayPiece[][];
  colours: Map<string, string>;
  selected: EventInstance | null;
  /** The keys of the appointments chosen together (Ctrl- or Shift-click), besides the selected one. */
  chosen?: ReadonlySet<string>;
  today: Date;
  /**
   * `extend`: the appointment joins the chosen ones (or leaves them) instead of being selected alone; `x`: where
   * the pointer clicked (client coordinates), so that the details open away from it.
   */
  onSelect: (i: EventInstance, extend?: boolean, x?: number) => void;
  /** A double click: the appointment opens in the editor. */
  onOpen?: (i: EventInstance) => void;
}

/** The head row of a month table: the names of the days of its first week, short or as one letter. */
export function WeekdayHead(props: { week: Date[]; style: 'narrow' | 'short' }) {
  return (
    <thead>
      <tr>
        {props.week.map((d) => (
          <th key={d.getDay()} scope="col" abbr={props.style === 'narrow' ? weekdayName(d, 'long') : undefined}>
            {weekdayName(d, props.style)}
          </th>
        ))}
      </tr>
    </thead>
  );
}

/** The time an appointment shows: "All day", or its start and end within the day. */
export function pieceTime(p: DayPiece): string {
  if (p.allDay) return t('All day');
  const span = occurrenceSpan(p.instance);
  if (!span) return '';
  // A gathered series runs from its first occurrence of the day to the end of its last one.
  const end = p.count !== undefined ? new Date(span.start.getTime() + (p.bottom - p.top) * 60_000) : span.end;
  return `${formatTime(span.start)}–${formatTime(end)}`;
}

/**
 * The tooltip of an appointment: its title and when it runs, "Lunch · 12:00 to 13:00", with the dates where it
 * runs over several days, and an all-day appointment from its first to its last day, marked as all day.
 */
export function appointmentTooltip(p: DayPiece): string {
  const title = p.instance.event.title.trim() || t('Untitled appointment');
  const span = occurrenceSpan(p.instance);
  if (!span) return title;
  if (p.instance.event.all_day) return t('{0} · {1} to {2}{3}', title, formatDate(span.start), formatDate(addDays(span.end, -1)), ` ${t('· All day')}`);
  // A gathered series runs from its first occurrence of the day to the end of its last one.
  const end = p.count !== undefined ? new Date(span.start.getTime() + (p.bottom - p.top) * 60_000) : span.end;
  const sameDay = span.start.toDateString() === end.toDateString();
  const at = (d: Date) => (sameDay ? formatTime(d) : `${formatDate(d)} ${formatTime(d)}`);
  return t('{0} · {1} to {2}{3}', title, at(span.start), at(end), '');
}

/** "Occurrences: 9,998" for a gathered series. */
export function pieceCount(p: DayPiece): string | null {
  return p.count !== undefined ? `${t('Occurrences')}: ${p.count.toLocaleString(formattingLocale())}` : null;
}

// The button's text is its accessible name ("title, time, location"); the commas are for screen readers only.
export interface DragHandlers {
  begin: (mode: DragMode, x: number, y: number) => void;
  follow: (x: number, y: number) => void;
  /** The pointer was let go there. */
  end: (x: number, y: number) => void;
  cancel: () => void;
}

export function AppointmentButton(props: {
  piece: DayPiece;
  colour: string | undefined;
  selected: boolean;
  style?: React.CSSProperties;
  /** Drawn in one line, title first: too short for a line each. */
  short?: boolean;
  onSelect: (extend: boolean, x?: number) => void;
  onOpen?: () => void;
  drag?: DragHandlers;
  /** The agenda says "All day" in view too; the grids show all-day appointments in a strip of their own. */
  allDayShown?: boolean;
}) {
  const p = props.piece;
  const location = p.instance.event.location.trim();
  const count = pieceCount(p);
  const drag = props.drag;
  // Pressing on the top or bottom 6 pixels drags that edge; elsewhere the whole appointment moves.
  const begin = (e: React.PointerEvent<HTMLButtonElement>) => {
    if (!drag || e.button !== 0) return;
    const box = e.currentTarget.getBoundingClientRect();
    const mode: DragMode = box.height > 24 && e.clientY - box.top < 6 ? 'start' : box.height > 24 && box.bottom - e.clientY < 6 ? 'end' : 'move';
    e.currentTarget.setPointerCapture?.(e.pointerId);
    drag.begin(mode, e.clientX, e.clientY);
  };
  return (
    <button
      type="button"
      className={`appointment${props.selected ? ' selected' : ''}${p.allDay ? ' all-day' : ''}${props.short ? ' short' : ''}${count ? ' gathered' : ''}`}
      aria-pressed={props.selected}
      title={appointmentTooltip(p)}
      data-event={p.instance.event.id}
      style={{ ...props.style, ['--calendar-colour' as string]: props.colour ?? 'var(--accent)' }}
      // A click from the keyboard has no place of its own (detail 0).
      onClick={(e) => props.onSelect(e.ctrlKey || e.metaKey || e.shiftKey, e.detail > 0 ? e.clientX : undefined)}
      onDoubleClick={props.onOpen && ((e) => !(e.ctrlKey || e.metaKey || e.shiftKey) && props.onOpen!())}
      onPointerDown={drag ? begin : undefined}
      onPointerMove={drag ? (e) => drag.follow(e.clientX, e.clientY) : undefined}
      onPointerUp={drag ? (e) => drag.end(e.clientX, e.clientY) : undefined}
      onPointerCancel={drag ? () => drag.cancel() : undefined}
    >
      <span className="appointment-title">{p.instance.event.title.trim() || t('Untitled appointment')}</span>
      <span className="visually-hidden">, </span>
      <span className={p.allDay && !props.allDayShown ? 'visually-hidden' : 'appointment-time'}>{pieceTime(p)}</span>
      {count && (
        <>
          <span className="visually-hidden">, </span>
          <span className="appointment-count">{count}</span>
        </>
      )}
      {location && (
        <>
          <span className="visually-hidden">, </span>
          <span className="appointment-location">{location}</span>
        </>
      )}
    </button>
  );
}

export function sameDate(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}
