// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { checkSettings, readSettings } from './settings';
import { setTransport } from './bridge';
import { setCatalogueLoaders } from './i18n';
import { fakeHandlers, fakeTransport, makeMailbox } from './fake_bridge';

const base = {
  'appearance.theme': 'dark',
  'appearance.density': 'compact',
  'mail.mark_read_on_open': true,
  'mail.download_external_images': false,
};

describe('checkSettings', () => {
  it('fills the layout defaults for absent keys', () => {
    const s = checkSettings(base);
    expect([s.readingPane, s.folderWidth, s.listWidth, s.listHeight, s.calendarOverview]).toEqual(['right', 208, 320, 300, true]);
    expect(s.sort).toBe('received_desc');
  });

  it.each([
    ['appearance.language', 'xx', 'Language settings could not be read. Please retry.'],
    ['appearance.theme', 'blue', 'Settings could not be read. Please retry.'],
    ['appearance.density', undefined, 'Settings could not be read. Please retry.'],
    ['mail.mark_read_on_open', 'yes', 'Settings could not be read. Please retry.'],
    ['layout.calendar_overview', 1, 'Calendar overview settings could not be read. Please retry.'],
    ['layout.reading_pane', 'left', 'Layout settings could not be read. Please retry.'],
    ['layout.folder_width', 159, 'Layout settings could not be read. Please retry.'],
    ['layout.folder_width', 420.5, 'Layout settings could not be read. Please retry.'],
    ['layout.list_width', 901, 'Layout settings could not be read. Please retry.'],
    ['layout.list_height', 159, 'Layout settings could not be read. Please retry.'],
  ])('refuses %s = %s', (key, value, message) => {
    expect(() => checkSettings({ ...base, [key]: value })).toThrow(message);
  });

  it('accepts the range ends', () => {
    expect(checkSettings({ ...base, 'layout.folder_width': 160 }).folderWidth).toBe(160);
    expect(checkSettings({ ...base, 'layout.folder_width': 420 }).folderWidth).toBe(420);
  });

  it('checks the language before the other keys', () => {
    expect(() => checkSettings({ 'appearance.language': 'de-DE' })).toThrow('Language settings');
  });

  it('ignores an invalid sort value and keeps the default order', () => {
    expect(checkSettings({ ...base, 'mail.view_sort': 'colour_desc' }).sort).toBe('received_desc');
    expect(checkSettings({ ...base, 'mail.view_sort': 'from_asc' }).sort).toBe('from_asc');
  });
});

describe('readSettings', () => {
  it.each([[null], [[]], ['dark'], [3]])('refuses a preferences answer that is not an object: %j', async (answer) => {
    const box = makeMailbox(0);
    setTransport(fakeTransport(box, { ...fakeHandlers(box), 'settings.get': () => answer }));
    await expect(readSettings()).rejects.toThrow('Settings could not be read. Please retry.');
  });

  it('reads the preferences object', async () => {
    const box = makeMailbox(0);
    setTransport(fakeTransport(box, { ...fakeHandlers(box), 'settings.get': () => ({ ...base, 'mail.view_unread': true }) }));
    const s = await readSettings();
    expect([s.theme, s.density, s.filters.unread]).toEqual(['dark', 'compact', true]);
  });

  it("fails with the language layer's own text when the chosen language cannot be loaded", async () => {
    const box = makeMailbox(0);
    setTransport(fakeTransport(box, { ...fakeHandlers(box), 'settings.get': () => ({ ...base, 'appearance.language': 'fi' }) }));
    setCatalogueLoaders({ './locales/fi.json': () => Promise.reject(new Error('offline')) });
    await expect(readSettings()).rejects.toThrow(/^This interface language is unavailable\. Choose another language or retry\.$/);
  });
});
