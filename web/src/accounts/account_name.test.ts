import { afterEach, describe, expect, it } from 'vitest';
import { setCatalogueLoaders, setLanguage } from '../i18n';
import { accountName } from './account_name';

describe('account names', () => {
  afterEach(async () => {
    await setLanguage('en');
  });

  it('show the Local Folders default in the interface language and every other name as it is', async () => {
    setCatalogueLoaders({ './locales/de.json': async () => ({ default: { 'Local Folders': 'Lokale Ordner' } }) });
    await setLanguage('de');
    const cases: [Parameters<typeof accountName>[0], string][] = [
      [{ kind: 'Local', display_name: 'Local Folders', email: '' }, 'Lokale Ordner'],
      [{ kind: 'Local', display_name: '', email: '' }, 'Lokale Ordner'],
      [{ kind: 'Local', display_name: 'Archiv 2019', email: '' }, 'Archiv 2019'],
      [{ kind: 'Imap', display_name: 'Local Folders', email: 'a@example.org' }, 'Local Folders'],
      [{ kind: 'Imap', display_name: '', email: 'a@example.org' }, 'a@example.org'],
    ];
    for (const [account, shown] of cases) expect(accountName(account)).toBe(shown);
  });
});
