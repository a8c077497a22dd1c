// The calendar overview beside the mail: today's appointments of the visible calendars.
import { useCallback, useEffect, useState } from 'react';
import type { EventInstance } from '../bindings';
import { backend, listen } from '../bridge';
import { failureText, t } from '../i18n';
import { formatDate, formatTime } from '../format';
import { Icon } from '../ui/icons';
import { isNotBuilt } from '../ui/not_built';
import { useCoalescedLoad } from './coalesced_load';

/** An occurrence of "events.range" as the overview lists it. */
export interface OverviewAppointment {
  key: string;
  title: string;
  start: Date;
  end: Date | null;
  allDay: boolean;
}

/**
 * The occurrences of an "events.range" answer as the overview lists them; one with a start that is no time is
 * left out. All-day ones come first, then by start and title.
 */
export function readAppointments(instances: readonly EventInstance[]): OverviewAppointment[] {
  const out: OverviewAppointment[] = [];
  for (const i of instances) {
    const start = new Date(i.start);
    if (Number.isNaN(start.getTime())) continue;
    const end = new Date(i.end);
    out.push({ key: `${i.event.id}|${i.start}`, title: i.event.title, start, end: Number.isNaN(end.getTime()) ? null : end, allDay: i.event.all_day });
  }
  return out.sort((a, b) => Number(b.allDay) - Number(a.allDay) || a.start.getTime() - b.start.getTime() || a.title.localeCompare(b.title));
}

/** The local day around `now`, as the instants sent to "events.range". */
export function dayRange(now: Date): { from: string; to: string } {
  const start = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const end = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
  const iso = (d: Date) => d.toISOString().replace(/\.\d{3}Z$/, 'Z');
  return { from: iso(start), to: iso(end) };
}

export function CalendarOverview(props: { now: () => Date; onClose: () => void; onOpenCalendar?: () => void }) {
  const [appointments, setAppointments] = useState<OverviewAppointment[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [noneVisible, setNoneVisible] = useState(false);
  const [offset, setOffset] = useState(0);
  const { now } = props;
  const loadOnce = useCallback(async () => {
    const base = now();
    const day = new Date(base.getFullYear(), base.getMonth(), base.getDate() + offset, 12);
    try {
      // The visible calendars first: with none, there is nothing to ask for.
      let calendarIds: string[] | null = null;
      try {
        calendarIds = (await backend.calendarsList()).filter((c) => c.is_visible).map((c) => c.calendar.id);
      } catch (e) {
        // A back end without the calendar list still answers the visible calendars' range by itself.
        if (!isNotBuilt(e)) throw e;
      }
      if (calendarIds !== null && calendarIds.length === 0) {
        setNoneVisible(true);
        setAppointments([]);
      } else {
        const answer = await backend.eventsRange({ ...dayRange(day), calendarIds });
        setNoneVisible(false);
        setAppointments(readAppointments(answer));
      }
      setError(null);
    } catch (e) {
      setError(failureText(e));
    }
  }, [now, offset]);

  // Reloads asked for while one runs are merged into one follow-up.
  const load = useCoalescedLoad(loadOnce);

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

  const base = now();
  const shownDay = new Date(base.getFullYear(), base.getMonth(), base.getDate() + offset);

  return (
    <aside className="calendar-overview" aria-label={t('Calendar overview')}>
      <header>
        <h2>{offset === 0 ? t('Today') : formatDate(shownDay)}</h2>
        <button type="button" aria-label={t('Previous agenda day')} onClick={() => setOffset((o) => o - 1)}>
          ‹
        </button>
        <button type="button" onClick={() => setOffset(0)} disabled={offset === 0}>
          {t('Today')}
        </button>
        <button type="button" aria-label={t('Next agenda day')} onClick={() => setOffset((o) => o + 1)}>
          ›
        </button>
        <button type="button" aria-label={t('Close calendar overview')} onClick={props.onClose}>
          <Icon name="close" />
        </button>
      </header>
      {error ? (
        <div className="error-text">
          {t('Could not load the calendar:')} <span role="alert">{error}</span>{' '}
          <button type="button" onClick={() => void load()}>
            {t('Retry')}
          </button>
        </div>
      ) : appointments === null ? (
        <p role="status">{t('Loading appointments…')}</p>
      ) : noneVisible ? (
        <p>{t('No visible calendars in this profile. Choose calendars in the full calendar.')}</p>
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
      {props.onOpenCalendar && (
        <button type="button" className="link-button" onClick={props.onOpenCalendar}>
          {t('Open full calendar')}
        </button>
      )}
    </aside>
  );
}
