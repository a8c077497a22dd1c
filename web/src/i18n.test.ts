import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { beforeEach, describe, expect, it } from 'vitest';
import kindTable from './accounts/kind_behaviours.json';
import { LANGUAGES, currentLanguage, setCatalogueLoaders, setLanguage, t, translateBackendMessage } from './i18n';

const dir = join(__dirname, 'locales');
const catalogues: Record<string, Record<string, string>> = Object.fromEntries(
  readdirSync(dir)
    .filter((f) => f.endsWith('.json'))
    .map((f) => [f.replace('.json', ''), JSON.parse(readFileSync(join(dir, f), 'utf8'))]),
);

// Texts that stay in English in every language: product, service, protocol and font names, units and symbols.
const SAME_IN_EVERY_LANGUAGE = new Set([
  'Quillpost',
  '{0}, Quillpost',
  'Corvane Workspace',
  'Corvane Workspace / JMAP',
  'Corvane Drive',
  'Corvane Meet',
  'iCloud',
  'iCloud Mail',
  'Gmail',
  'Google Gmail',
  'Exchange',
  'Microsoft Exchange',
  'Microsoft Exchange (EWS)',
  'Microsoft Exchange (EWS URL)',
  'IMAP',
  'IMAP + SMTP',
  'POP3',
  'CalDAV',
  'CalDAV URL',
  'SSL/TLS',
  'STARTTLS',
  'Cc',
  'Bcc',
  'Cc / Bcc',
  'Courier New',
  'Times New Roman',
  'Trebuchet MS',
  '{0} B',
  'KB',
  '{0} KB',
  'GiB',
  '{0} MiB',
  '{0}/s',
  '5 min',
  '15 min',
  '⌘ F',
  'A+',
  'A−',
]);

// Words a language writes exactly as English does.
const SAME_AS_ENGLISH: Record<string, string[]> = {
  bg: ['AI'],
  cs: ['AI', 'Agenda', 'Offline'],
  da: [
    'AI',
    'Agenda',
    'Filter',
    'Layout',
    'Mail',
    'Normal',
    'Note',
    'Offline',
    'Original',
    'Send',
    'Send (Cmd/Ctrl Enter)',
    'Status',
    'Status:',
    'System',
    'Tone',
    'Version',
    'Zoom',
  ],
  de: [
    '(optional)',
    'Agenda',
    'Filter',
    'Labels',
    'Layout',
    'Minute',
    'Name',
    'Normal',
    'Offline',
    'Original',
    'Position',
    'Status',
    'Status:',
    'System',
    'Version',
    'Zoom',
  ],
  el: ['Email', 'email'],
  es: ['Agenda', 'Error', 'Formal', 'Natural', 'Normal', 'Original', 'Personal', 'Zoom'],
  et: ['Filter'],
  fi: ['Agenda', 'Offline'],
  fr: [
    'Minute',
    '{0} messages',
    '{0} minutes',
    '5 minutes',
    '15 minutes',
    '30 minutes',
    'Agenda',
    'Applications',
    'Contacts',
    'Date',
    'Description',
    'Direct',
    'Important',
    'Invitations',
    'long',
    'Message',
    'message',
    'Message, Quillpost',
    'Messages',
    'messages',
    'Mobile',
    'Note',
    'Notes',
    'Notifications',
    'Occurrences',
    'Original',
    'Position',
    'Services',
    'Signature',
    'Suggestion',
    'Version',
    'Zoom',
  ],
  hr: ['AI', 'Agenda', 'Status', 'Status:'],
  hu: ['Offline'],
  it: ['Account', 'account', 'Agenda', 'Email', 'email', 'File', 'file', 'Home', 'Layout', 'Offline', 'Password', 'Zoom'],
  mt: [
    'Default',
    'Email',
    'email',
    'Folder',
    'Folders',
    'Inbox',
    'Junk',
    'Offline',
    'Outbox',
    'Password',
    'Settings',
    'Settings, Quillpost',
    'Settings…',
    'Status',
    'Status:',
    'Zoom',
  ],
  nl: [
    '1 week',
    '{0} accounts in {1}',
    'Account',
    'account',
    'Accounts',
    'accounts',
    'Accounts (',
    'Accounts in {0}',
    'Accounts, Quillpost',
    'Accounts…',
    'AI',
    'Compact',
    'Direct',
    'Filter',
    'Help',
    'Items: {0}',
    'label',
    'Labels',
    'Later',
    'Offline',
    'Spelling',
    'Status',
    'Status:',
    'Subscript',
    'Superscript',
    'Week',
  ],
  pl: ['AI', 'Agenda', 'Folder', 'Offline'],
  pt: ['Agenda', 'Formal', 'Natural', 'Normal', 'Offline', 'Original', 'Zoom'],
  ro: ['AI', 'Calendar', 'Direct', 'Folder', 'Formal', 'Natural', 'numeric', 'Offline', 'Original', 'Personal', 'Zoom'],
  sk: ['AI', 'Agenda', 'Filter', 'Offline'],
  sl: ['Filter'],
  sv: ['AI', 'Agenda', 'Filter', 'Layout', 'Normal', 'Offline', 'Original', 'Position', 'Status', 'Status:', 'System', 'Version', 'Zoom'],
};

function placeholders(text: string): string[] {
  return [...text.matchAll(/\{\d+\}/g)].map((m) => m[0]).sort();
}

describe('catalogues', () => {
  it('exist for exactly the 24 interface languages', () => {
    expect(Object.keys(catalogues).sort()).toEqual(LANGUAGES.map((l) => l.code).sort());
  });

  // English holds every English source text; Dutch holds English's and a few texts of its own; the other
  // languages hold English's texts but the assistant's and agent access's, which they show in English.
  it('hold the source texts of their language group, with the same placeholders', () => {
    const english = catalogues.en;
    const others = Object.keys(catalogues).filter((c) => c !== 'en' && c !== 'nl');
    const shared = Object.keys(catalogues[others[0]]).sort();
    for (const [code, catalogue] of Object.entries(catalogues)) {
      const empty = Object.keys(catalogue).filter((k) => typeof catalogue[k] !== 'string' || catalogue[k] === '');
      expect(empty, `empty in ${code}`).toEqual([]);
      for (const key of Object.keys(catalogue)) expect(placeholders(catalogue[key]), `${code}: ${key}`).toEqual(placeholders(key));
    }
    expect(
      Object.keys(english).filter((k) => !(k in catalogues.nl)),
      'missing in nl',
    ).toEqual([]);
    for (const code of others) {
      expect(Object.keys(catalogues[code]).sort(), `source texts of ${code}`).toEqual(shared);
      expect(
        Object.keys(catalogues[code]).filter((k) => !(k in english)),
        `unknown source texts in ${code}`,
      ).toEqual([]);
    }
  });

  // The kinds' table carries texts the page shows as they are given; each must be a source text of every language.
  it('hold every text of the account kinds table', () => {
    const notes = Object.values(kindTable).flatMap((k) => [k.trash_emptying_note, k.folder_to_trash_note].filter((n) => n !== ''));
    expect(notes.length).toBeGreaterThan(0);
    for (const [code, catalogue] of Object.entries(catalogues))
      expect(
        notes.filter((n) => !(n in catalogue)),
        code,
      ).toEqual([]);
  });

  it.each([
    // source text, its English rendering (none: shown as it stands), held by the other languages
    ['Close', 'Close', true],
    ['Sluiten', 'Close', true],
    ['Accept invitation', 'Accept invitation', false],
    ['Open Quillpost to connect an AI agent.', 'Open Quillpost to connect an AI agent.', false],
    ['Refine message', undefined, false],
    ['Signature for {0}', undefined, false],
    ['Local AI runtime could not start', 'Local AI runtime could not start', true],
    ['The local language model is missing', 'The local language model is missing', true],
  ] as const)('hold "%s" in English as %j, in Dutch, and in the other languages: %s', (key, inEnglish, inOthers) => {
    expect(catalogues.en[key]).toBe(inEnglish);
    expect(catalogues.nl[key]).toBeTruthy();
    for (const code of ['de', 'cs', 'mt']) expect(key in catalogues[code], code).toBe(inOthers);
  });

  for (const code of Object.keys(catalogues)
    .filter((c) => c !== 'en')
    .sort()) {
    it(`translate in ${code} every text but names, codes and words written as in English`, () => {
      const english = catalogues.en;
      const shared = new Set(SAME_AS_ENGLISH[code] ?? []);
      const untranslated = Object.keys(catalogues[code]).filter((k) => catalogues[code][k] === english[k] && !SAME_IN_EVERY_LANGUAGE.has(k) && !shared.has(k));
      expect(untranslated, `still in English in ${code}`).toEqual([]);
    });
  }

  it('contain every text the interface passes to t() literally', () => {
    const files: string[] = [];
    const walk = (d: string) => {
      for (const entry of readdirSync(d, { withFileTypes: true })) {
        const p = join(d, entry.name);
        if (entry.isDirectory()) walk(p);
        else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name)) files.push(p);
      }
    };
    walk(join(__dirname));
    const used = new Set<string>();
    for (const f of files) {
      for (const m of readFileSync(f, 'utf8').matchAll(/\b(?:t|msg)\(\s*'((?:[^'\\]|\\.)*)'/g)) used.add(m[1].replace(/\\'/g, "'"));
    }
    expect([...used].filter((k) => !(k in catalogues.en) && !(k in catalogues.nl))).toEqual([]);
  });
});

describe('translation', () => {
  beforeEach(async () => {
    setCatalogueLoaders({
      './locales/cs.json': async () => ({ default: { Inbox: 'Doručená pošta' } }),
      './locales/de.json': async () => ({ default: catalogues.de }),
    });
    await setLanguage('en');
  });

  it('falls back from the language to English, then to the text itself', async () => {
    await setLanguage('cs');
    expect(t('Inbox')).toBe('Doručená pošta');
    expect(t('Sluiten')).toBe('Close');
    expect(t('Not in any catalogue')).toBe('Not in any catalogue');
  });

  it('shows the Dutch source text "Sluiten" as "Close" in English', () => {
    expect(t('Sluiten')).toBe('Close');
  });

  it('fills placeholders; absent arguments are empty, numbers past the arguments stay', () => {
    expect(t('{0}, Quillpost', 'Reply')).toBe('Reply, Quillpost');
    expect(t('{0} and {1}', 'a')).toBe('a and {1}');
    expect(t('{0}!', undefined)).toBe('!');
  });

  it('translates back-end messages exactly or through placeholder patterns', async () => {
    await setLanguage('de');
    expect(translateBackendMessage('Sync requested.')).toBe(catalogues.de['Sync requested.']);
    expect(translateBackendMessage('12 KB')).toBe(catalogues.de['{0} KB'].replace('{0}', '12'));
    // A refused answer is said in one fixed text.
    expect(translateBackendMessage('Local AI introduced an unsupported date or number')).toBe(
      'Die lokale KI hat ein Datum oder eine Zahl eingefügt, die nicht im Text steht',
    );
    // The local AI's failures are the back end's own texts, translated as they stand.
    expect(translateBackendMessage('The local AI runtime is not available')).toBe('Die lokale KI-Laufzeit ist nicht verfügbar');
    expect(translateBackendMessage('The local AI runtime could not load the model')).toBe('Die lokale KI-Laufzeit konnte das Modell nicht laden');
    expect(translateBackendMessage('messages.invitation is not available in Phase 0')).toBe('messages.invitation is not available in Phase 0');
  });

  it('refuses unknown language values and reports a missing catalogue', async () => {
    await expect(setLanguage('System')).rejects.toThrow('Unsupported interface language');
    await expect(setLanguage('fi')).rejects.toThrow('This interface language is unavailable');
    expect(currentLanguage()).toBe('en');
  });

  it('sets the document language and tells the page', async () => {
    let told = 0;
    const on = () => (told += 1);
    window.addEventListener('quillpost:language', on);
    await setLanguage('de');
    window.removeEventListener('quillpost:language', on);
    expect(document.documentElement.lang).toBe('de');
    expect(told).toBe(1);
  });

  it('keeps only the newest of two overlapping language requests', async () => {
    const first = setLanguage('de');
    const second = setLanguage('cs');
    await Promise.all([first, second]);
    expect(currentLanguage()).toBe('cs');
  });
});
