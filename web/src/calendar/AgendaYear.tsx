// The calendar's list and year views: the agenda lists the appointments of its days one after another, the
// year shows twelve small months in which the days with appointments stand out.
import { useEffect, useRef, useState } from 'react';
import { formattingLocale, t } from '../i18n';
import { formatDate } from '../format';
import { AppointmentButton, WeekdayHead, sameDate, type PeriodViewProps } from './AppointmentButton';
import { addDays, instanceKey, startOfDay, type DayPiece } from './period';

export function AgendaList(props: PeriodViewProps) {
  const selectedKey = props.selected ? instanceKey(props.selected) : null;
  const long = new Intl.DateTimeFormat(formattingLocale(), { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
  const shown = props.days.map((day, i) => ({ day, pieces: props.pieces[i] })).filter((d) => d.pieces.length > 0);
  if (!shown.length) {
    return (
      <div className="agenda-list">
        <p role="status" className="agenda-empty">
          {t('No appointments')}
        </p>
      </div>
    );
  }
  return (
    <div className="agenda-list">
      {shown.map(({ day, pieces }) => {
        const headingId = `agenda-day-${day.getFullYear()}-${day.getMonth() + 1}-${day.getDate()}`;
        return (
          <section key={day.getTime()} className={`agenda-day${sameDate(day, props.today) ? ' today' : ''}`} aria-labelledby={headingId}>
            <h3 id={headingId}>{long.format(day)}</h3>
            <ul>
              {pieces.map((p) => (
                <li key={p.key}>
                  <AppointmentButton
                    piece={p}
                    colour={props.colours.get(p.instance.event.calendar_id)}
                    selected={selectedKey === p.key || !!props.chosen?.has(p.key)}
                    onSelect={(extend, x) => props.onSelect(p.instance, extend, x)}
                    onOpen={props.onOpen && (() => props.onOpen!(p.instance))}
                    allDayShown
                  />
                </li>
              ))}
            </ul>
          </section>
        );
      })}
    </div>
  );
}

/**
 * Twelve months of the shown year. `days` are every day of the year with their `pieces`; a day button says
 * how many appointments the day holds and opens the day, a month's name opens the month. The days are one
 * stop of the Tab key: the arrow keys move a day or a week, Page Up and Page Down a month, within the year.
 */
export function YearGrid(props: {
  days: Date[];
  pieces: DayPiece[][];
  firstDay: number;
  today: Date;
  onOpenDay: (day: Date) => void;
  onOpenMonth: (first: Date) => void;
}) {
  const counts = new Map(props.days.map((d, i) => [d.getTime(), props.pieces[i].length]));
  const year = props.days[0].getFullYear();
  // The month of today is in view when the year opens (December sits below the fold in a small window).
  const grid = useRef<HTMLDivElement>(null);
  useEffect(() => {
    grid.current?.querySelector('.year-day.today')?.closest('.year-month')?.scrollIntoView?.({ block: 'nearest' });
  }, [year]);
  const inYear = (d: Date) => d.getFullYear() === year;
  const [current, setCurrent] = useState<Date>(() => (inYear(props.today) ? startOfDay(props.today) : new Date(year, 0, 1)));
  const focusDay = inYear(current) ? current : new Date(year, 0, 1);
  const move = (e: React.KeyboardEvent) => {
    const steps: Record<string, (d: Date) => Date> = {
      ArrowLeft: (d) => addDays(d, -1),
      ArrowRight: (d) => addDays(d, 1),
      ArrowUp: (d) => addDays(d, -7),
      ArrowDown: (d) => addDays(d, 7),
      PageUp: (d) => new Date(d.getFullYear(), d.getMonth() - 1, Math.min(d.getDate(), new Date(d.getFullYear(), d.getMonth(), 0).getDate())),
      PageDown: (d) => new Date(d.getFullYear(), d.getMonth() + 1, Math.min(d.getDate(), new Date(d.getFullYear(), d.getMonth() + 2, 0).getDate())),
    };
    const step = steps[e.key];
    if (!step) return;
    e.preventDefault();
    const next = startOfDay(step(focusDay));
    if (!inYear(next)) return;
    setCurrent(next);
    grid.current?.querySelector<HTMLButtonElement>(`[data-day="${next.getTime()}"]`)?.focus();
  };
  const monthName = new Intl.DateTimeFormat(formattingLocale(), { month: 'long' });
  // Weekday names in the order of the locale's week, from a week that starts on its first day.
  const sunday = new Date(2026, 2, 1);
  const weekdays = Array.from({ length: 7 }, (_, i) => addDays(sunday, (props.firstDay + i) % 7));
  return (
    <div className="year-grid" ref={grid} onKeyDown={move}>
      {Array.from({ length: 12 }, (_, m) => {
        const first = new Date(year, m, 1);
        const lead = (first.getDay() - props.firstDay + 7) % 7;
        const length = new Date(year, m + 1, 0).getDate();
        const cells: (Date | null)[] = [...Array.from({ length: lead }, () => null), ...Array.from({ length }, (_, d) => new Date(year, m, d + 1))];
        while (cells.length % 7) cells.push(null);
        const weeks = Array.from({ length: cells.length / 7 }, (_, w) => cells.slice(w * 7, w * 7 + 7));
        const name = monthName.format(first);
        const headingId = `year-month-${m + 1}`;
        return (
          <section key={m} className="year-month" aria-labelledby={headingId}>
            <h3 id={headingId}>
              <button type="button" className="flat" onClick={() => props.onOpenMonth(first)}>
                {name}
              </button>
            </h3>
            <table>
              <WeekdayHead week={weekdays} style="narrow" />
              <tbody>
                {weeks.map((week, w) => (
                  <tr key={w}>
                    {week.map((d, i) =>
                      d ? (
                        <td key={i}>
                          <YearDay
                            day={d}
                            count={counts.get(d.getTime()) ?? 0}
                            today={sameDate(d, props.today)}
                            tabbable={d.getTime() === focusDay.getTime()}
                            onFocus={() => setCurrent(d)}
                            onOpen={() => props.onOpenDay(d)}
                          />
                        </td>
                      ) : (
                        <td key={i} />
                      ),
                    )}
                  </tr>
                ))}
              </tbody>
            </table>
          </section>
        );
      })}
    </div>
  );
}

function YearDay(props: { day: Date; count: number; today: boolean; tabbable: boolean; onFocus: () => void; onOpen: () => void }) {
  const n = props.count;
  const label = n ? `${formatDate(props.day)}, ${n} ${t(n === 1 ? 'appointment' : 'appointments')}` : formatDate(props.day);
  return (
    <button
      type="button"
      className={`year-day${n ? ' has-appointments' : ''}${props.today ? ' today' : ''}`}
      aria-label={label}
      aria-current={props.today ? 'date' : undefined}
      title={label}
      data-day={props.day.getTime()}
      tabIndex={props.tabbable ? 0 : -1}
      onFocus={props.onFocus}
      onClick={props.onOpen}
    >
      {props.day.getDate()}
    </button>
  );
}
