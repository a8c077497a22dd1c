import { afterEach, describe, expect, it } from 'vitest';
import { dayPeriodNames, formatDate, formatTime, timeHourCycle } from './format';
import { setCatalogueLoaders, setLanguage } from './i18n';

const at = new Date(2026, 11, 31, 13, 12);
const local = (locale: string, options: Intl.DateTimeFormatOptions) => new Intl.DateTimeFormat(locale, options).format(at);

describe('formats after a language switch', () => {
  afterEach(async () => {
    await setLanguage('system');
  });

  it('follow the language chosen last, at once, in both directions', async () => {
    setCatalogueLoaders({ './locales/de.json': async () => ({ default: {} }) });
    const system = [formatDate(at), formatTime(at)];
    await setLanguage('de');
    expect([formatDate(at), formatTime(at)]).toEqual([local('de-DE', { dateStyle: 'short' }), local('de-DE', { hour: '2-digit', minute: '2-digit' })]);
    expect(timeHourCycle()).toBe('h23');
    // English is the language's own locale, en-GB, not what German left behind.
    await setLanguage('en');
    expect([formatDate(at), formatTime(at)]).toEqual([local('en-GB', { dateStyle: 'short' }), local('en-GB', { hour: '2-digit', minute: '2-digit' })]);
    // Back to the system language: the web view's own formats again, from the same cache.
    await setLanguage('system');
    expect([formatDate(at), formatTime(at)]).toEqual(system);
  });

  it('type times in the cycle that times are shown in', async () => {
    const cycle = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' }).resolvedOptions().hourCycle;
    expect(timeHourCycle()).toBe(cycle ?? 'h23');
    await setLanguage('en');
    expect(timeHourCycle()).toBe('h23');
    expect(dayPeriodNames()).toEqual([
      new Intl.DateTimeFormat('en-GB', { hour: 'numeric', hourCycle: 'h12' }).formatToParts(new Date(2000, 0, 1, 9)).find((p) => p.type === 'dayPeriod')!.value,
      new Intl.DateTimeFormat('en-GB', { hour: 'numeric', hourCycle: 'h12' }).formatToParts(new Date(2000, 0, 1, 15)).find((p) => p.type === 'dayPeriod')!
        .value,
    ]);
  });
});
