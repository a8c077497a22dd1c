import type { ComposeKind } from './bindings';
import { msg } from './i18n';
// Which surface a page shows, from its address's query (the shell loads every window with index.html).
export type ViewRequest =
  | { view: 'main'; surface: 'mail' | 'calendar' }
  | { view: 'accounts'; account: string | null }
  | { view: 'message'; id: string; theme: Theme }
  | { view: 'settings' }
  | {
      view: 'compose';
      kind: ComposeKindParam;
      source: string | null;
      to: string | null;
      account: string | null;
      theme: Theme;
    }
  | { view: 'invalid'; message: string };

export type Theme = 'light' | 'dark' | 'system';
/** The editor's kind as the address names it: the draft kinds of "compose.new". */
export type ComposeKindParam = ComposeKind;

const ID = /^[1-9][0-9]{0,18}$/;
const DIGITS = /^[1-9][0-9]*$/;
const ADDRESS = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function isMessageId(value: string | null): value is string {
  return value !== null && ID.test(value);
}

function theme(value: string | null): Theme {
  return value === 'light' || value === 'dark' ? value : 'system';
}

export function parseViewRequest(search: string): ViewRequest {
  const q = new URLSearchParams(search);
  const view = q.get('view');
  if (view === 'calendar') return { view: 'main', surface: 'calendar' };
  if (view === 'accounts') {
    const account = q.get('account');
    return { view: 'accounts', account: account && DIGITS.test(account) ? account : null };
  }
  if (view === 'message') {
    const id = q.get('id');
    if (!isMessageId(id)) return { view: 'invalid', message: msg('This message window has an invalid message reference.') };
    return { view: 'message', id, theme: theme(q.get('theme')) };
  }
  if (view === 'settings') return { view: 'settings' };
  if (view === 'compose') {
    const badRef = { view: 'invalid', message: msg('This compose window has an invalid message reference.') } as const;
    const kind = q.get('kind');
    if (kind !== 'New' && kind !== 'Reply' && kind !== 'ReplyAll' && kind !== 'Forward') return badRef;
    const source = q.get('source');
    if (source !== null && !DIGITS.test(source)) return badRef;
    const to = q.get('to');
    if (to !== null && (kind !== 'New' || !ADDRESS.test(to))) {
      return { view: 'invalid', message: msg('This compose window has an invalid recipient.') };
    }
    const account = q.get('account');
    if (account !== null && (kind !== 'New' || source !== null || !DIGITS.test(account))) return badRef;
    return { view: 'compose', kind, source, to, account, theme: theme(q.get('theme')) };
  }
  return { view: 'main', surface: 'mail' };
}
