// What a listing of a period does not show in full, in words: for the calendar surface and the overview.
import type { RangeListing } from '../bindings';
import { formattingLocale, t } from '../i18n';

/**
 * What the period does not show in full: the series of which only the first occurrences are listed, and the
 * appointments that could not be read, with why; null when everything is shown.
 */
export function leftOutText(listing: RangeListing): string | null {
  const parts: string[] = [];
  for (const c of listing.cut) parts.push(t('Only the first {0} occurrences of “{1}” are shown here.', c.shown.toLocaleString(formattingLocale()), c.title));
  for (const s of listing.skipped) parts.push(t('“{0}” could not be shown: {1}', s.title, t(s.error.message)));
  return parts.length ? parts.join(' ') : null;
}
