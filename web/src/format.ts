// Date and time formatting with the shell's regional preferences (window.__quillpostRegional).
import { formattingLocale } from './i18n';

interface Regional {
  hourCycle?: string;
  datePattern?: string;
}

const HOUR_CYCLES = new Set(['h11', 'h12', 'h23', 'h24']);

function regional(): Regional {
  const r = (window as unknown as { __quillpostRegional?: Regional }).__quillpostRegional;
  return typeof r === 'object' && r !== null ? r : {};
}

type Token = { literal: string } | { run: 'y' | 'M' | 'd'; length: number };

/** Splits a date pattern into runs of y, M, d and quoted literals; null when it is not valid. */
export function parseDatePattern(pattern: string): Token[] | null {
  const tokens: Token[] = [];
  let i = 0;
  while (i < pattern.length) {
    const c = pattern[i];
    if (c === "'") {
      let text = '';
      i += 1;
      for (;;) {
        if (i >= pattern.length) return null;
        if (pattern[i] === "'") {
          if (pattern[i + 1] === "'") {
            text += "'";
            i += 2;
            continue;
          }
          i += 1;
          break;
        }
        text += pattern[i];
        i += 1;
      }
      tokens.push({ literal: text || "'" });
    } else if (c === 'y' || c === 'M' || c === 'd') {
      let n = 0;
      while (pattern[i] === c) {
        n += 1;
        i += 1;
      }
      tokens.push({ run: c, length: n });
    } else if (/\p{L}/u.test(c)) {
      return null;
    } else {
      tokens.push({ literal: c });
      i += 1;
    }
  }
  return tokens;
}

const formatters = new Map<string, Intl.DateTimeFormat>();
if (typeof window !== 'undefined') {
  // The web view's own locale may have changed; formatters built for it are stale.
  window.addEventListener('languagechange', () => formatters.clear());
}

/** Formatters are costly to build; rows reuse them (the key includes the locale). */
function formatter(options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const locale = formattingLocale();
  const key = `${locale ?? ''}|${JSON.stringify(options)}`;
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(locale, options);
    formatters.set(key, f);
  }
  return f;
}

function part(date: Date, options: Intl.DateTimeFormatOptions): string {
  return formatter(options).format(date);
}

export function formatDate(date: Date): string {
  const pattern = regional().datePattern;
  const tokens = typeof pattern === 'string' ? parseDatePattern(pattern) : null;
  if (!tokens) return part(date, { dateStyle: 'short' });
  return tokens
    .map((tk) => {
      if ('literal' in tk) return tk.literal;
      if (tk.run === 'y') return tk.length === 2 ? String(date.getFullYear() % 100).padStart(2, '0') : String(date.getFullYear());
      if (tk.run === 'M') {
        if (tk.length === 1) return String(date.getMonth() + 1);
        if (tk.length === 2) return String(date.getMonth() + 1).padStart(2, '0');
        return part(date, { month: tk.length === 3 ? 'short' : 'long' });
      }
      if (tk.length === 1) return String(date.getDate());
      if (tk.length === 2) return String(date.getDate()).padStart(2, '0');
      return part(date, { weekday: tk.length === 3 ? 'short' : 'long' });
    })
    .join('');
}

export type DateSegment = 'day' | 'month' | 'year';

/** The order of day, month and year in the dates that formatDate() writes, and the mark between them, so
 *  that fields where a date is typed take it in the order dates are shown in. */
export function dateFieldOrder(): { segments: DateSegment[]; separator: string } {
  const names = { d: 'day', M: 'month', y: 'year' } as const;
  const pattern = regional().datePattern;
  const tokens = typeof pattern === 'string' ? parseDatePattern(pattern) : null;
  // A run of three or more d's is the weekday, not the day of the month.
  const runs = (tokens ?? []).filter((tk) => !('literal' in tk) && !(tk.run === 'd' && tk.length >= 3));
  let parts: { type: string; value: string }[] = (tokens ?? []).map((tk) =>
    'literal' in tk || !runs.includes(tk) ? { type: 'literal', value: 'literal' in tk ? tk.literal : '' } : { type: names[tk.run], value: '' },
  );
  const kinds = (list: { type: string }[]) => list.filter((p) => p.type === 'day' || p.type === 'month' || p.type === 'year');
  // Each of the three exactly once.
  const complete = (list: { type: string }[]) => kinds(list).length === 3 && new Set(kinds(list).map((p) => p.type)).size === 3;
  if (!complete(parts)) parts = formatter({ dateStyle: 'short' }).formatToParts(new Date(2000, 10, 22));
  // A locale whose short dates lack a plain day, month or year (another calendar's year) takes them day first.
  if (!complete(parts)) return { segments: ['day', 'month', 'year'], separator: '/' };
  const segments = kinds(parts).map((p) => p.type as DateSegment);
  const first = parts.findIndex((p) => p.type === segments[0]);
  const second = parts.findIndex((p) => p.type === segments[1]);
  const between = parts
    .slice(first + 1, second)
    .map((p) => p.value)
    .join('')
    .trim();
  return { segments, separator: between || ' ' };
}

export type HourCycle = 'h11' | 'h12' | 'h23' | 'h24';

function chosenCycle(): HourCycle | undefined {
  const cycle = regional().hourCycle;
  return cycle && HOUR_CYCLES.has(cycle) ? (cycle as HourCycle) : undefined;
}

/** The time of day, in the local time zone or in `timeZone` (an IANA name). */
export function formatTime(date: Date, timeZone?: string): string {
  const options: Intl.DateTimeFormatOptions = { hour: '2-digit', minute: '2-digit', ...(timeZone ? { timeZone } : {}) };
  const cycle = chosenCycle();
  if (cycle) options.hourCycle = cycle;
  return part(date, options);
}

/** The hour cycle that formatTime() shows times in, so that fields where a time is typed use the same. */
export function timeHourCycle(): HourCycle {
  const resolved = chosenCycle() ?? formatter({ hour: '2-digit', minute: '2-digit' }).resolvedOptions().hourCycle;
  if (resolved && HOUR_CYCLES.has(resolved)) return resolved as HourCycle;
  // Engines that leave the cycle out say it by hour12.
  return formatter({ hour: '2-digit', minute: '2-digit' }).resolvedOptions().hour12 ? 'h12' : 'h23';
}

/** The formatting locale's words for the morning and the afternoon half of a day (as formatTime writes them). */
export function dayPeriodNames(): [string, string] {
  const name = (hour: number) =>
    formatter({ hour: 'numeric', hourCycle: 'h12' })
      .formatToParts(new Date(2000, 0, 1, hour))
      .find((p) => p.type === 'dayPeriod')?.value ?? (hour < 12 ? 'AM' : 'PM');
  return [name(9), name(15)];
}

export function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}
