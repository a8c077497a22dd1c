// Due reminders beside the mail, for a desktop that does not show them as notifications: at most three
// (appointments first) with snooze and dismiss, and a count of the others. Where the desktop shows them
// itself the panel stays hidden.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { ReminderNotice, TaskReminderNotice } from '../bindings';
import { backend, listen, reminderFallbackEnabled } from '../bridge';
import { failureText, t } from '../i18n';
import { formatDate, formatTime } from '../format';
import { openLink } from './links';
import { useCoalescedLoad } from './coalesced_load';

export const REMINDER_RELOAD_MS = 60_000;
const SHOWN = 3;

export interface DueReminder {
  task: boolean;
  key: string;
  title: string;
  when: Date | null;
  meetingUrl: string | null;
}

/** The due appointments and then the due tasks, as the panel lists them. */
export function dueReminders(events: readonly ReminderNotice[], tasks: readonly TaskReminderNotice[]): DueReminder[] {
  const when = (text: string) => {
    const date = new Date(text);
    return Number.isNaN(date.getTime()) ? null : date;
  };
  return [
    ...events.map((e) => ({ task: false, key: e.key, title: e.title, when: when(e.start), meetingUrl: e.meeting_url })),
    ...tasks.map((x) => ({ task: true, key: x.key, title: x.title, when: when(x.due), meetingUrl: null })),
  ];
}

export function ReminderPanel() {
  const [enabled, setEnabled] = useState(false);
  const [items, setItems] = useState<DueReminder[]>([]);
  const [error, setError] = useState<string | null>(null);
  const enabledRef = useRef(false);

  const loadOnce = useCallback(async () => {
    if (!enabledRef.current) return;
    try {
      const [events, tasks] = await Promise.all([backend.eventsRemindersDue(), backend.tasksRemindersDue()]);
      setItems(dueReminders(events, tasks));
      setError(null);
    } catch (e) {
      setError(failureText(e));
    }
  }, []);

  // A load asked for while one runs is performed once after it.
  const load = useCoalescedLoad(loadOnce);

  useEffect(() => {
    let live = true;
    const refresh = async () => {
      const on = await reminderFallbackEnabled();
      if (!live) return;
      enabledRef.current = on;
      setEnabled(on);
      if (on) void load();
    };
    void refresh();
    const onFocus = () => void refresh();
    window.addEventListener('focus', onFocus);
    const off = listen('store:changed', (n) => {
      if (live && n.scope === 'settings') void load();
    });
    const timer = setInterval(() => void load(), REMINDER_RELOAD_MS);
    return () => {
      live = false;
      window.removeEventListener('focus', onFocus);
      off();
      clearInterval(timer);
    };
  }, [load]);

  const act = (item: DueReminder, minutes: number | null) => {
    setItems((list) => list.filter((x) => x.key !== item.key));
    const key = { key: item.key };
    const done =
      minutes === null
        ? item.task
          ? backend.tasksReminderDismiss(key)
          : backend.eventsReminderDismiss(key)
        : item.task
          ? backend.tasksReminderSnooze({ ...key, minutes })
          : backend.eventsReminderSnooze({ ...key, minutes });
    done.catch((e) => setError(`${minutes === null ? t('Reminder could not be dismissed') : t('Reminder could not be postponed')}: ${failureText(e)}`));
  };

  if (!enabled || (items.length === 0 && error === null)) return null;
  const more = items.length - SHOWN;
  return (
    <aside className="reminder-panel" aria-label={t('Reminders')}>
      <h2>{t('Reminders')}</h2>
      {error !== null && <p role="alert">{error}</p>}
      <ul>
        {items.slice(0, SHOWN).map((item) => (
          <li key={item.key}>
            <span className="reminder-title">{item.title.trim() || t(item.task ? 'Task reminder' : 'Appointment reminder')}</span>
            {item.when && <span className="reminder-when"> {`${formatDate(item.when)} ${formatTime(item.when)}`}</span>}
            <button type="button" onClick={() => act(item, 5)}>
              {t('5 min')}
            </button>
            <button type="button" onClick={() => act(item, 15)}>
              {t('15 min')}
            </button>
            <button type="button" onClick={() => act(item, null)}>
              {t('Dismiss')}
            </button>
            {item.meetingUrl && (
              <button type="button" onClick={() => openLink(item.meetingUrl!).catch((e) => setError(`${t('Could not open link:')} ${failureText(e)}`))}>
                {t('Open link')}
              </button>
            )}
          </li>
        ))}
      </ul>
      {more > 0 && <p className="hint">{`${more} ${t('more reminders')}`}</p>}
    </aside>
  );
}
