// Links in received mail: they open outside the program, never inside a window of it.
import { Fragment, type ReactNode } from 'react';
import { backend, CommandError } from '../bridge';
import { msg } from '../i18n';

/** The shell tells the page that it could not open a link of the body (detail: {url, message}). */
export const LINK_ERROR_EVENT = 'quillpost:message-link-error';
/** A request to open a link through the page's opener (detail: the address). */
export const LINK_REQUEST_EVENT = 'quillpost:message-link';

/** Control characters (C0, DEL, C1), blanks, and the characters that break or reorder a line. */
// eslint-disable-next-line no-control-regex
const FORBIDDEN = /[\u0000-\u0020\u007f-\u00a0\u1680\u2000-\u200f\u2028-\u202f\u205f-\u206f\u3000\ufeff]/;

function safeDecode(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

/**
 * Checks an address before it leaves the page: web links with a host name and mail addresses only,
 * never with a user name or password. Returns the normalised address or the reason it is refused. Fields
 * of a mail link that would attach a file are the back end's opener's to drop.
 */
export function checkLink(address: string): { url: string } | { error: string } {
  if (FORBIDDEN.test(address)) return { error: msg('This link has an invalid address.') };
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return { error: msg('This link has an invalid address.') };
  }
  const refused = { error: msg('Only web links and email addresses without embedded credentials can be opened.') };
  if (url.username || url.password) return refused;
  if ((url.protocol === 'http:' || url.protocol === 'https:') && url.hostname) return { url: url.href };
  if (url.protocol === 'mailto:' && /[^@\s]+@[^@\s]+/.test(safeDecode(url.pathname))) return { url: url.href };
  return refused;
}

/** Opens a link through the back end's opener; rejects with the reason when the page refuses it. */
export async function openLink(address: string): Promise<void> {
  const checked = checkLink(address);
  if ('error' in checked) throw new CommandError('InvalidLink', checked.error, false);
  await backend.appOpenExternal({ url: checked.url });
}

const RUN = /(?:https?:\/\/|mailto:)[^\s<>"']+/g;
const CLOSING: Record<string, string> = { ')': '(', ']': '[', '}': '{' };

/** Cuts trailing punctuation, and closing brackets without an opening partner, from a found link. */
export function trimLink(run: string): string {
  let end = run.length;
  for (;;) {
    const last = run[end - 1];
    if ('.,;!?'.includes(last)) {
      end -= 1;
      continue;
    }
    const opening = CLOSING[last];
    if (opening) {
      const body = run.slice(0, end - 1);
      const opened = body.split(opening).length - 1;
      const closed = body.split(last).length - 1;
      if (opened <= closed) {
        end -= 1;
        continue;
      }
    }
    return run.slice(0, end);
  }
}

/** The parts of a plain-text body: text, and links found in it. */
export function splitLinks(text: string): ({ text: string } | { link: string })[] {
  const parts: ({ text: string } | { link: string })[] = [];
  let at = 0;
  for (const m of text.matchAll(RUN)) {
    const link = trimLink(m[0]);
    if (!link.includes(':') || link.endsWith(':')) continue;
    const start = m.index ?? 0;
    if (start > at) parts.push({ text: text.slice(at, start) });
    parts.push({ link });
    at = start + link.length;
  }
  if (at < text.length) parts.push({ text: text.slice(at) });
  return parts;
}

/** A plain-text body with its links made clickable; a click opens the link through `onOpen`. */
export function LinkedText(props: { text: string; onOpen: (address: string) => void }): ReactNode {
  return splitLinks(props.text).map((p, i) =>
    'link' in p ? (
      <a
        key={i}
        href={p.link}
        rel="noopener noreferrer"
        onClick={(e) => {
          e.preventDefault();
          props.onOpen(p.link);
        }}
      >
        {p.link}
      </a>
    ) : (
      <Fragment key={i}>{p.text}</Fragment>
    ),
  );
}

/** The normalised addresses of a body's links (HTML `a[href]` or the links found in text). */
export function bodyLinks(html: string | null, text: string | null): Set<string> {
  const found = new Set<string>();
  const add = (href: string) => {
    try {
      found.add(new URL(href).href);
    } catch {
      found.add(href);
    }
  };
  if (html !== null && html !== undefined) {
    const doc = new DOMParser().parseFromString(html, 'text/html');
    doc.querySelectorAll('a[href]').forEach((a) => add(a.getAttribute('href') ?? ''));
  } else {
    for (const p of splitLinks(text ?? '')) if ('link' in p) add(p.link);
  }
  return found;
}
