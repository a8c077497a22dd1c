// Reading and saving the preferences object ("settings.get" / "settings.set").
import { backend } from './bridge';
import type { JsonValue } from './bindings';
import { isSupportedLanguageSetting, msg, setLanguage } from './i18n';

/** The preferences object of "settings.get", and a patch of some of its keys for "settings.set". */
type PreferenceMap = { [key: string]: JsonValue };

export interface CheckedSettings {
  raw: PreferenceMap;
  theme: 'system' | 'light' | 'dark';
  density: 'normal' | 'compact';
  readingPane: 'right' | 'bottom' | 'off';
  folderWidth: number;
  listWidth: number;
  listHeight: number;
  calendarOverview: boolean;
  markReadOnOpen: boolean;
  downloadExternalImages: boolean;
  sort: string;
  filters: { unread: boolean; flagged: boolean; attachments: boolean };
  groups: boolean;
  language: string;
}

export class SettingsCheckError extends Error {}

const SORT_FIELDS = ['received', 'sent', 'from', 'to', 'subject', 'size', 'flagged', 'seen', 'attachments', 'importance'];

function wholeIn(value: unknown, low: number, high: number): boolean {
  return typeof value === 'number' && Number.isInteger(value) && value >= low && value <= high;
}

function flag(raw: PreferenceMap, key: string, fallback: boolean): boolean {
  const v = raw[key];
  return typeof v === 'boolean' ? v : fallback;
}

/** Checks a preferences object in the order the page relies on; throws SettingsCheckError. */
export function checkSettings(raw: PreferenceMap): CheckedSettings {
  const language = raw['appearance.language'];
  if (language !== undefined && !isSupportedLanguageSetting(language)) {
    throw new SettingsCheckError(msg('Language settings could not be read. Please retry.'));
  }
  const theme = raw['appearance.theme'];
  const density = raw['appearance.density'];
  if (
    !(theme === 'system' || theme === 'light' || theme === 'dark') ||
    !(density === 'normal' || density === 'compact') ||
    typeof raw['mail.mark_read_on_open'] !== 'boolean' ||
    typeof raw['mail.download_external_images'] !== 'boolean'
  ) {
    throw new SettingsCheckError(msg('Settings could not be read. Please retry.'));
  }
  const overview = raw['layout.calendar_overview'];
  if (overview !== undefined && typeof overview !== 'boolean') {
    throw new SettingsCheckError(msg('Calendar overview settings could not be read. Please retry.'));
  }
  const pane = raw['layout.reading_pane'] ?? 'right';
  const folderWidth = raw['layout.folder_width'] ?? 208;
  const listWidth = raw['layout.list_width'] ?? 320;
  const listHeight = raw['layout.list_height'] ?? 300;
  if (
    !(pane === 'right' || pane === 'bottom' || pane === 'off') ||
    !wholeIn(folderWidth, 160, 420) ||
    !wholeIn(listWidth, 240, 900) ||
    !wholeIn(listHeight, 160, 1000)
  ) {
    throw new SettingsCheckError(msg('Layout settings could not be read. Please retry.'));
  }
  const sortRaw = raw['mail.view_sort'];
  let sort = 'received_desc';
  if (typeof sortRaw === 'string') {
    const cut = sortRaw.lastIndexOf('_');
    const field = sortRaw.slice(0, cut);
    const dir = sortRaw.slice(cut + 1);
    if (cut > 0 && SORT_FIELDS.includes(field) && (dir === 'asc' || dir === 'desc')) sort = sortRaw;
  }
  return {
    raw,
    theme,
    density,
    readingPane: pane,
    folderWidth: folderWidth as number,
    listWidth: listWidth as number,
    listHeight: listHeight as number,
    calendarOverview: overview ?? true,
    markReadOnOpen: raw['mail.mark_read_on_open'] as boolean,
    downloadExternalImages: raw['mail.download_external_images'] as boolean,
    sort,
    filters: {
      unread: flag(raw, 'mail.view_unread', false),
      flagged: flag(raw, 'mail.view_flagged', false),
      attachments: flag(raw, 'mail.view_attachments', false),
    },
    groups: flag(raw, 'mail.view_groups', true),
    language: (language as string | undefined) ?? 'system',
  };
}

/** "settings.get", checked, then the interface language set from it. */
export async function readSettings(): Promise<CheckedSettings> {
  const raw = await backend.settingsGet();
  // Anything but an object has none of the keys, and fails the check as an empty object does.
  const checked = checkSettings(raw !== null && typeof raw === 'object' && !Array.isArray(raw) ? raw : {});
  // A supported value whose catalogue cannot be loaded fails with the language layer's own text.
  await setLanguage(checked.language);
  return checked;
}

let queue: Promise<unknown> = Promise.resolve();
let pendingSaves = 0;

/** Saves a patch of changed keys; saves run one after another. */
export function saveSettings(patch: PreferenceMap): Promise<void> {
  pendingSaves += 1;
  const run = queue.then(() => backend.settingsSet({ patch }));
  queue = run
    .catch(() => undefined)
    .finally(() => {
      pendingSaves -= 1;
    });
  return run.then(() => undefined);
}

export function savesPending(): boolean {
  return pendingSaves > 0;
}
