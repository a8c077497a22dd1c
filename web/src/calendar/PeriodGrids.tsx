// The day and week grid (with appointments dragged to new times or onto a calendar's name) and the month grid
// of the calendar surface.
import { Fragment, useEffect, useRef, useState, type RefObject } from 'react';
import type { EventInstance } from '../bindings';
import { t } from '../i18n';
import { formatDate, formatTime } from '../format';
import { AppointmentButton, WeekdayHead, sameDate, weekdayName, type DragHandlers, type PeriodViewProps } from './AppointmentButton';
import { dragMinutes, draggedTimes, edgeScrollStep, instanceKey, occurrenceSpan, type DayPiece, type DragMode } from './period';

export function TimeGrid(
  props: PeriodViewProps & {
    /** Pixels per hour (the zoom). */
    hourHeight: number;
    /** A time zone whose times are shown beside the local ones, or null. */
    extraZone: string | null;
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
  const hourHeight = props.hourHeight;
  const scroller = useRef<HTMLDivElement>(null);
  const columns = useRef<(HTMLElement | null)[]>([]);
  // The drag in progress, read here by the pointer's handlers: one of an earlier render would see an older state.
  const dragging = useRef<Drag | null>(null);
  const [drag, setDrag] = useState<Drag | null>(null);
  const moving = drag !== null && (drag.delta !== 0 || drag.day !== drag.from || drag.drop !== null);
  const { onDragging } = props;
  useEffect(() => onDragging?.(moving), [moving, onDragging]);
  useHourInView(scroller, hourHeight);
  const selectedKey = props.selected ? instanceKey(props.selected) : null;
  const isSelected = (key: string) => selectedKey === key || !!props.chosen?.has(key);
  const zone = props.extraZone;
  const grid = { gridTemplateColumns: `${zone ? '76px ' : ''}76px repeat(${props.days.length}, minmax(0, 1fr))` };
  const follow = (x: number, y: number) => {
    const g = dragging.current;
    if (!g) return;
    const moved = y - g.y0 + (scroller.current?.scrollTop ?? 0) - g.scroll0; // the grid scrolled under it counts too
    const next = { ...g, delta: (moved / hourHeight) * 60, day: g.mode === 'move' ? dayAt(columns.current, x, g.day) : g.from, drop: calendarDropAt(x, y) };
    if (next.drop !== g.drop) markDropTarget(g.drop, next.drop);
    dragging.current = next;
    setDrag(next);
  };
  const edge = useEdgeScroll(scroller, follow);
  const drags: GridDrag = {
    dragging,
    setDrag,
    scrollTop: () => scroller.current?.scrollTop ?? 0,
    edge,
    follow,
    days: props.days,
    onMove: props.onMove,
    onMoveToCalendar: props.onMoveToCalendar,
  };
  return (
    <div className="time-grid" aria-describedby="time-grid-help">
      <GridHelp dragging={moving ? drag.mode : null} />
      <div className="time-grid-head" style={grid}>
        {zone && <span className="zone-name">{zone}</span>}
        <span className={zone ? 'zone-name' : undefined}>{zone ? t('Local time') : ''}</span>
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
        <div className="time-grid-rows" style={{ ...grid, height: 24 * hourHeight, backgroundSize: `100% ${hourHeight}px` }}>
          {zone && <HourLabels day={props.days[0]} hourHeight={hourHeight} timeZone={zone} />}
          <HourLabels day={props.days[0]} hourHeight={hourHeight} />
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
                const minutes = Math.max(0, Math.min(1425, Math.floor((y / hourHeight) * 4) * 15));
                props.onNew(new Date(d.getFullYear(), d.getMonth(), d.getDate(), 0, minutes));
              }}
            >
              {props.pieces[i]
                .filter((p) => !p.allDay)
                .map((p) => {
                  const draggable = !!props.onMove && props.canMove(p.instance);
                  const mine = drag && drag.key === p.key && drag.from === i ? drag : null;
                  const shown = mine ? { ...p, ...dragMinutes(mine.mode, p.top, p.bottom, mine.delta) } : p;
                  const height = Math.max(((shown.bottom - shown.top) / 60) * hourHeight, 18);
                  const width = columns.current[i]?.getBoundingClientRect().width ?? 0;
                  const place = { left: `${(p.lane / p.lanes) * 100}%`, width: `${100 / p.lanes}%` };
                  const { handlers, step, land } = pieceDrag(drags, p, i, d, draggable);
                  return (
                    <Fragment key={p.key}>
                      <AppointmentButton
                        piece={p}
                        colour={props.colours.get(p.instance.event.calendar_id)}
                        selected={isSelected(p.key)}
                        short={height < 36}
                        style={{
                          top: (shown.top / 60) * hourHeight,
                          height,
                          ...place,
                          ...(mine && mine.day !== i ? { transform: `translateX(${(mine.day - i) * width}px)`, zIndex: 2 } : {}),
                        }}
                        onSelect={(extend, x) => props.onSelect(p.instance, extend, x)}
                        onOpen={props.onOpen && (() => props.onOpen!(p.instance))}
                        drag={handlers}
                      />
                      {/* Edges of their own on an appointment tall enough as it stands; one dragged short keeps them. */}
                      {handlers &&
                        ((p.bottom - p.top) / 60) * hourHeight > 24 &&
                        (['start', 'end'] as const).map((mode) => (
                          <EdgeHandle
                            key={mode}
                            mode={mode}
                            style={{ ...place, top: ((mode === 'start' ? shown.top : shown.bottom) / 60) * hourHeight - (mode === 'start' ? 0 : 6) }}
                            drag={handlers}
                            onStep={(minutes) => step(mode, minutes)}
                            onLand={() => land(mode)}
                            onCancel={() => dragging.current?.key === p.key && handlers.cancel()}
                          />
                        ))}
                    </Fragment>
                  );
                })}
            </section>
          ))}
        </div>
      </div>
    </div>
  );
}

/** What a drag of an appointment needs of its grid. */
interface GridDrag {
  /** The drag in progress, read by the handlers (one of an earlier render would see an older state), and set. */
  dragging: { current: Drag | null };
  setDrag: (drag: Drag | null) => void;
  scrollTop: () => number;
  edge: { follow: (x: number, y: number) => void; stop: () => void };
  follow: (x: number, y: number) => void;
  days: Date[];
  onMove?: (i: EventInstance, start: Date, end: Date) => void;
  onMoveToCalendar?: (i: EventInstance, calendarId: string) => void;
}

/**
 * The drag of one timed piece in column `i` (day `d`): the pointer's handlers (none where it cannot move), the
 * keyboard's steps of an edge, and the landing of an edge taken with the keyboard.
 */
function pieceDrag(grid: GridDrag, p: DayPiece, i: number, d: Date, draggable: boolean) {
  const { dragging, setDrag, edge } = grid;
  // Lets go of the drag: onto a calendar's name, or at the new times (none when nothing changed).
  const finish = (g: Drag | null) => {
    dragging.current = null;
    setDrag(null);
    if (!g || g.key !== p.key) return;
    markDropTarget(g.drop, null);
    if (g.drop) {
      grid.onMoveToCalendar?.(p.instance, g.drop);
      return;
    }
    const span = occurrenceSpan(p.instance);
    if (!span) return;
    const to = draggedTimes(g.mode, span, p, d, grid.days[g.day] ?? d, g.delta);
    if (to.start.getTime() === span.start.getTime() && to.end.getTime() === span.end.getTime()) return;
    grid.onMove?.(p.instance, to.start, to.end);
  };
  const handlers: DragHandlers | undefined = draggable
    ? {
        begin: (mode, x, y) => {
          const g: Drag = { key: p.key, mode, x0: x, y0: y, scroll0: grid.scrollTop(), delta: 0, from: i, day: i, drop: null };
          dragging.current = g;
          setDrag(g);
        },
        follow: edge.follow,
        end: (x, y) => {
          edge.stop();
          grid.follow(x, y);
          finish(dragging.current);
        },
        cancel: () => {
          edge.stop();
          markDropTarget(dragging.current?.drop ?? null, null);
          dragging.current = null;
          setDrag(null);
        },
      }
    : undefined;
  // An edge taken with the keyboard moves a step at a time, and lands on Enter or when left.
  const taken = (mode: DragMode) => (dragging.current?.key === p.key && dragging.current.mode === mode ? dragging.current : null);
  const step = (mode: DragMode, minutes: number) => {
    const g = taken(mode);
    // The steps stop where the edge does (the day's bounds, 15 minutes from the other edge).
    const placed = dragMinutes(mode, p.top, p.bottom, (g?.delta ?? 0) + minutes);
    const delta = mode === 'start' ? placed.top - p.top : placed.bottom - p.bottom;
    const next: Drag = { ...(g ?? { key: p.key, mode, x0: 0, y0: 0, scroll0: 0, delta: 0, from: i, day: i, drop: null }), delta };
    dragging.current = next;
    setDrag(next);
  };
  const land = (mode: DragMode) => {
    const g = taken(mode);
    if (g) finish(g);
  };
  return { handlers, step, land };
}

/**
 * The start or end edge of an appointment in the day and week grids: dragged with the pointer, or moved in
 * 15-minute steps with Up and Down, landing on Enter or when the edge is left (Escape puts it back).
 */
function EdgeHandle(props: {
  mode: 'start' | 'end';
  style: React.CSSProperties;
  drag: DragHandlers;
  onStep: (minutes: number) => void;
  onLand: () => void;
  onCancel: () => void;
}) {
  const { drag } = props;
  return (
    <span
      role="button"
      tabIndex={0}
      className={`appointment-edge ${props.mode}`}
      aria-label={t('{0}: drag or use arrow keys', props.mode === 'start' ? t('Start time') : t('End time'))}
      style={props.style}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        e.stopPropagation();
        e.currentTarget.setPointerCapture?.(e.pointerId);
        drag.begin(props.mode, e.clientX, e.clientY);
      }}
      onPointerMove={(e) => drag.follow(e.clientX, e.clientY)}
      onPointerUp={(e) => drag.end(e.clientX, e.clientY)}
      onPointerCancel={() => drag.cancel()}
      onKeyDown={(e) => {
        if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
          e.preventDefault();
          props.onStep(e.key === 'ArrowUp' ? -15 : 15);
        } else if (e.key === 'Enter') {
          e.preventDefault();
          props.onLand();
        } else if (e.key === 'Escape') {
          e.stopPropagation();
          props.onCancel();
        }
      }}
      onBlur={props.onLand}
    />
  );
}

/** How the grid is used, and what a drag in progress does (read by screen readers only). */
function GridHelp(props: { dragging: DragMode | null }) {
  return (
    <>
      <p id="time-grid-help" className="visually-hidden">
        {t('Click an appointment to select it. Drag its edges to change the duration, or double-click to edit. Drag onto a calendar name to move it.')}
      </p>
      {props.dragging && (
        <p role="status" className="visually-hidden">
          {props.dragging === 'move' ? t('Drop on a day or another calendar') : t('Changing appointment duration')}
        </p>
      )}
    </>
  );
}

/** The working day is in view at first; a zoom keeps the hour at the top of the view where it was. */
function useHourInView(scroller: RefObject<HTMLDivElement | null>, hourHeight: number) {
  const shownHeight = useRef<number | null>(null);
  useEffect(() => {
    const box = scroller.current;
    if (!box) return;
    box.scrollTop = shownHeight.current === null ? 7 * hourHeight : (box.scrollTop / shownHeight.current) * hourHeight;
    shownHeight.current = hourHeight;
  }, [hourHeight]);
}

/**
 * The hours of the grid's rows, in local time or, with `timeZone`, as that zone has them at the same instants.
 * They are those of the first shown day (a day whose clocks change shows them as that day has them).
 */
function HourLabels(props: { day: Date; hourHeight: number; timeZone?: string }) {
  const { day, timeZone } = props;
  return (
    <div className={`hour-labels${timeZone ? ' zone-hours' : ''}`} aria-hidden="true">
      {Array.from({ length: 24 }, (_, h) => (
        <span key={h} style={{ top: h * props.hourHeight }}>
          {h === 0 && !timeZone ? '' : formatTime(new Date(day.getFullYear(), day.getMonth(), day.getDate(), h), timeZone)}
        </span>
      ))}
    </div>
  );
}

/** A drag of an appointment in the day and week grids. */
interface Drag {
  key: string;
  mode: DragMode;
  x0: number;
  y0: number;
  /** Where the grid was scrolled to when the drag began. */
  scroll0: number;
  /** Minutes moved up or down. */
  delta: number;
  /** The column the piece was taken from and the one under the pointer. */
  from: number;
  day: number;
  /** The calendar whose name is under the pointer, if any. */
  drop: string | null;
}

/** The index of the day column under `x`, or `fallback` beside the columns. */
function dayAt(columns: readonly (HTMLElement | null)[], x: number, fallback: number): number {
  const found = columns.findIndex((c) => {
    const box = c?.getBoundingClientRect();
    return !!box && x >= box.left && x < box.right;
  });
  return found >= 0 ? found : fallback;
}

/**
 * While a dragged appointment's pointer is near the grid's top or bottom edge, the grid scrolls a step each frame
 * and `moved` is told the pointer's place again (the appointment goes along). `follow` is the pointer's move.
 */
function useEdgeScroll(scroller: RefObject<HTMLDivElement | null>, moved: (x: number, y: number) => void) {
  const pointer = useRef<{ x: number; y: number; frame: number | null } | null>(null);
  const latest = useRef(moved);
  latest.current = moved;
  const stop = () => {
    if (pointer.current?.frame != null) cancelAnimationFrame(pointer.current.frame);
    pointer.current = null;
  };
  useEffect(() => stop, []);
  const step = (y: number) => {
    const box = scroller.current?.getBoundingClientRect();
    return box ? edgeScrollStep(y, box.top, box.bottom) : 0;
  };
  const tick = () => {
    const p = pointer.current;
    const box = scroller.current;
    if (!p || !box) return;
    p.frame = null;
    const before = box.scrollTop;
    box.scrollTop += step(p.y);
    if (box.scrollTop === before) return;
    latest.current(p.x, p.y);
    p.frame = requestAnimationFrame(tick);
  };
  const follow = (x: number, y: number) => {
    moved(x, y);
    const p = pointer.current ?? (pointer.current = { x, y, frame: null });
    p.x = x;
    p.y = y;
    if (p.frame === null && step(y) !== 0) p.frame = requestAnimationFrame(tick);
  };
  return { follow, stop };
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

export function MonthGrid(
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
