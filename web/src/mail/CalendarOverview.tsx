// The calendar overview beside the mail: today's appointments of the visible calendars.
import { useCallback, useEffect, useState } from 'react';
import { backend, listen } from '../bridge';
import { failureText, t } from '../i18n';
import { formatTime } from '../format';
import { Icon } from '../ui/icons';
import { isNotBuilt } from '../ui/not_built';

/** What the overview reads of an appointment of "events.range". */
export interface OverviewAppointment {
  key: string;
  title: string;
  start: Date;
  end: Date | null;
  allDay: boolean;
}

/** Reads the appointments of an "events.range" answer; entries without a readable start are left out. */
export function readAppointments(answer: unknown): OverviewAppointment[] {
  if (!Array.isArray(answer)) return [];
  const out: OverviewAppointment[] = [];
  answer.forEach((item, i) => {
    if (typeof item !== 'object' || item === null) return;
    const v = item as Record<string, unknown>;
    const start = typeof v.start === 'string' ? new Date(v.start) : null;
    if (!start || Number.isNaN(start.getTime())) return;
    const end = typeof v.end === 'string' && !Number.isNaN(new Date(v.end).getTime()) ? new Date(v.end) : null;
    const title = typeof v.title === 'string' ? v.title : typeof v.summary === 'string' ? v.summary : '';
    const id = typeof v.id === 'string' || typeof v.id === 'number' ? String(v.id) : String(i);
    out.push({ key: `${id}|${v.start as string}`, title, start, end, allDay: v.all_day === true });
  });
  return out.sort((a, b) => Number(b.allDay) - Number(a.allDay) || a.start.getTime() - b.start.getTime());
}

/** The local day around `now`, as the instants sent to "events.range". */
export function dayRange(now: Date): { from: string; to: string } {
  const start = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const end = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
  const iso = (d: Date) => d.toISOString().replace(/\.\d{3}Z$/, 'Z');
  return { from: iso(start), to: iso(end) };
}

export function CalendarOverview(props: { now: () => Date; onClose: () => void }) {
  const [appointments, setAppointments] = useState<OverviewAppointment[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notBuilt, setNotBuilt] = useState(false);
  const { now } = props;

  const load = useCallback(async () => {
    try {
      const answer = await backend.eventsRange({ ...dayRange(now()), calendarIds: null });
      setAppointments(readAppointments(answer));
      setError(null);
      setNotBuilt(false);
    } catch (e) {
      if (isNotBuilt(e)) {
        setNotBuilt(true);
        setError(null);
      } else setError(failureText(e));
    }
  }, [now]);

  useEffect(() => {
    let live = true;
    void load();
    const off = listen('store:changed', (n) => {
      if (live && (n.scope === 'events' || n.scope === 'calendars' || n.scope === 'accounts')) void load();
    });
    return () => {
      live = false;
      off();
    };
  }, [load]);

  return (
    <aside className="calendar-overview" aria-label={t('Calendar overview')}>
      <header>
        <h2>{t('Today')}</h2>
        <button type="button" aria-label={t('Close calendar overview')} onClick={props.onClose}>
          <Icon name="close" />
        </button>
      </header>
      {notBuilt ? (
        <p className="hint">{t('This feature is not available yet.')}</p>
      ) : error ? (
        <p role="alert" className="error-text">
          {error}
        </p>
      ) : appointments === null ? (
        <p role="status">{t('Loading appointments…')}</p>
      ) : appointments.length === 0 ? (
        <p>{t('No appointments on this day.')}</p>
      ) : (
        <ul>
          {appointments.map((a) => (
            <li key={a.key}>
              <span className="overview-time">{a.allDay ? t('All day') : `${formatTime(a.start)}${a.end ? `–${formatTime(a.end)}` : ''}`}</span>{' '}
              <span className="overview-title">{a.title.trim() || t('Untitled appointment')}</span>
            </li>
          ))}
        </ul>
      )}
    </aside>
  );
}
