// The page's language layer: the language choice, catalogue loading and translation.
//
// Catalogues are JSON objects from source text to shown text, one per language in ./locales/.
// English is bundled with the entry; the others load on demand. The shell compiles the same files.
import en from './locales/en.json';

export interface Language {
  code: string;
  name: string;
  locale: string;
}

/** The 24 interface languages in the order the settings list them (by English language name). */
export const LANGUAGES: readonly Language[] = [
  { code: 'bg', name: 'Български', locale: 'bg-BG' },
  { code: 'hr', name: 'Hrvatski', locale: 'hr-HR' },
  { code: 'cs', name: 'Čeština', locale: 'cs-CZ' },
  { code: 'da', name: 'Dansk', locale: 'da-DK' },
  { code: 'nl', name: 'Nederlands', locale: 'nl-NL' },
  { code: 'en', name: 'English', locale: 'en-GB' },
  { code: 'et', name: 'Eesti', locale: 'et-EE' },
  { code: 'fi', name: 'Suomi', locale: 'fi-FI' },
  { code: 'fr', name: 'Français', locale: 'fr-FR' },
  { code: 'de', name: 'Deutsch', locale: 'de-DE' },
  { code: 'el', name: 'Ελληνικά', locale: 'el-GR' },
  { code: 'hu', name: 'Magyar', locale: 'hu-HU' },
  { code: 'ga', name: 'Gaeilge', locale: 'ga-IE' },
  { code: 'it', name: 'Italiano', locale: 'it-IT' },
  { code: 'lv', name: 'Latviešu', locale: 'lv-LV' },
  { code: 'lt', name: 'Lietuvių', locale: 'lt-LT' },
  { code: 'mt', name: 'Malti', locale: 'mt-MT' },
  { code: 'pl', name: 'Polski', locale: 'pl-PL' },
  { code: 'pt', name: 'Português', locale: 'pt-PT' },
  { code: 'ro', name: 'Română', locale: 'ro-RO' },
  { code: 'sk', name: 'Slovenčina', locale: 'sk-SK' },
  { code: 'sl', name: 'Slovenščina', locale: 'sl-SI' },
  { code: 'es', name: 'Español', locale: 'es-ES' },
  { code: 'sv', name: 'Svenska', locale: 'sv-SE' },
];

const CODES = new Set(LANGUAGES.map((l) => l.code));

type Catalogue = Record<string, string>;
type Loader = () => Promise<{ default: Catalogue }>;

const english: Catalogue = en as Catalogue;
let loaders: Record<string, Loader> = import.meta.glob<{ default: Catalogue }>(['./locales/*.json', '!./locales/en.json']);
const loaded = new Map<string, Catalogue>([['en', english]]);
const pending = new Map<string, Promise<Catalogue>>();

let settingValue = 'system';
let current = 'en';
let active: Catalogue = english;
let sequence = 0;
const subscribers = new Set<() => void>();

/** Tests replace the on-demand loaders to observe loading and failure. */
export function setCatalogueLoaders(next: Record<string, Loader>): void {
  loaders = next;
  pending.clear();
  for (const code of [...loaded.keys()]) if (code !== 'en') loaded.delete(code);
}

export function isSupportedLanguageSetting(value: unknown): value is string {
  return value === 'system' || (typeof value === 'string' && CODES.has(value));
}

export function currentLanguage(): string {
  return current;
}

/** The locale for dates and numbers: none (the web view's own) while following the system. */
export function formattingLocale(): string | undefined {
  if (settingValue === 'system') return undefined;
  return LANGUAGES.find((l) => l.code === current)?.locale;
}

function systemLanguage(): string {
  const preferred = (typeof navigator !== 'undefined' && navigator.language) || 'en';
  const cut = preferred.split(/[-_]/)[0].toLowerCase();
  return CODES.has(cut) ? cut : 'en';
}

function loadCatalogue(code: string): Promise<Catalogue> {
  const have = loaded.get(code);
  if (have) return Promise.resolve(have);
  const waiting = pending.get(code);
  if (waiting) return waiting;
  const loader = loaders[`./locales/${code}.json`];
  if (!loader) {
    return Promise.reject(new Error(msg('This interface language is unavailable. Choose another language or retry.')));
  }
  const p = loader()
    .then((m) => {
      loaded.set(code, m.default);
      return m.default;
    })
    .catch(() => {
      throw new Error(msg('This interface language is unavailable. Choose another language or retry.'));
    })
    .finally(() => pending.delete(code));
  pending.set(code, p);
  return p;
}

/** Sets the interface language from a setting value ("system" or a code). */
export async function setLanguage(value: string): Promise<void> {
  if (!isSupportedLanguageSetting(value)) throw new Error('Unsupported interface language');
  const mine = ++sequence;
  const code = value === 'system' ? systemLanguage() : value;
  const catalogue = await loadCatalogue(code);
  if (mine !== sequence) return;
  if (value === settingValue && code === current) return;
  settingValue = value;
  current = code;
  active = catalogue;
  document.documentElement.lang = code;
  for (const s of [...subscribers]) s();
  window.dispatchEvent(new Event('quillpost:language'));
}

export function onLanguageChange(handler: () => void): () => void {
  subscribers.add(handler);
  return () => subscribers.delete(handler);
}

if (typeof window !== 'undefined') {
  window.addEventListener('languagechange', () => {
    if (settingValue === 'system') setLanguage('system').catch(() => undefined);
  });
}

function fill(text: string, args: readonly unknown[]): string {
  return text.replace(/\{(\d+)\}/g, (whole, digits: string) => {
    const n = Number(digits);
    if (n >= args.length) return whole;
    const a = args[n];
    return a === undefined || a === null ? '' : String(a);
  });
}

/** Marks a source text that is translated later with t(); the catalogue test finds it by this call. */
export function msg<T extends string>(text: T): T {
  return text;
}

/** Translates a source text; "{n}" placeholders take the arguments. */
export function t(text: string, ...args: unknown[]): string {
  const shown = active[text] ?? english[text] ?? text;
  return args.length ? fill(shown, args) : shown;
}

let patterns: { regex: RegExp; order: number[]; key: string }[] | null = null;

function escapeRegex(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function buildPatterns() {
  patterns = [];
  for (const key of Object.keys(english)) {
    if (!/\{\d+\}/.test(key)) continue;
    const order: number[] = [];
    const source = key
      .split(/(\{\d+\})/)
      .map((part) => {
        const m = /^\{(\d+)\}$/.exec(part);
        if (!m) return escapeRegex(part);
        order.push(Number(m[1]));
        return '([\\s\\S]*?)';
      })
      .join('');
    patterns.push({ regex: new RegExp(`^${source}$`), order, key });
  }
  return patterns;
}

/** Translates a user-facing message that came from the back end. */
export function translateBackendMessage(message: string): string {
  if (Object.prototype.hasOwnProperty.call(english, message)) return t(message);
  if (message.length >= 16384) return message;
  for (const p of patterns ?? buildPatterns()) {
    const m = p.regex.exec(message);
    if (!m) continue;
    const args: string[] = [];
    let consistent = true;
    p.order.forEach((n, i) => {
      const matched = m[i + 1];
      if (args[n] !== undefined && args[n] !== matched) consistent = false;
      args[n] = matched;
    });
    if (!consistent) continue;
    return t(p.key, ...Array.from({ length: Math.max(...p.order) + 1 }, (_, i) => args[i] ?? ''));
  }
  return message;
}

/** The text a view shows for a failure. */
export function failureText(error: unknown): string {
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  if (!message) return t('The operation could not be completed. Please try again.');
  return translateBackendMessage(message);
}
