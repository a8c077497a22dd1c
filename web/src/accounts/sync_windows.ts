// The mail download windows an account can keep offline.
import type { SyncWindow } from '../bindings';
import { msg, t } from '../i18n';

/** The download windows offered, in days ("All" for everything). */
export const WINDOW_CHOICES: [SyncWindow, string][] = [
  [{ Days: 7 }, msg('1 week')],
  [{ Days: 30 }, msg('Last 30 days')],
  [{ Days: 90 }, msg('Last 90 days')],
  [{ Days: 180 }, msg('6 months')],
  [{ Days: 365 }, msg('Last year')],
  ['All', msg('All mail')],
];

export function windowKey(w: SyncWindow): string {
  return w === 'All' ? 'All' : String(w.Days);
}

/** The choices for a stored window: the offered ones, plus the stored one when it is another number of days,
 * shown as "Last", the number and "days". */
export function windowChoices(stored: SyncWindow | null): { key: string; window: SyncWindow; label: string }[] {
  const list = WINDOW_CHOICES.map(([w, label]) => ({ key: windowKey(w), window: w, label: t(label) }));
  if (stored && !list.some((c) => c.key === windowKey(stored)) && stored !== 'All') {
    list.push({ key: windowKey(stored), window: stored, label: `${t('Last')} ${stored.Days} ${t('days')}` });
  }
  return list;
}
