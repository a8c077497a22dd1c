// What the main window's mail surface derives from its state without drawing anything: the message
// query of a folder choice, which store notices make the page or the open message stale, account
// status lines, the list's state line and the once-a-second gate of follow-up reads.
import type { Account, CursorMessagePage, Folder, FolderRole, MessageQuery, StoreChanged, SyncStatusEvent } from '../bindings';
import { useEffect, useState } from 'react';
import { msg, t } from '../i18n';
import type { CheckedSettings } from '../settings';
import { behaviourOf } from '../accounts/behaviour';

export const PAGE_SIZE = 100;

/** The unified folders, by the `virtual` name of a message query. The back end does not declare these names yet. */
export type UnifiedFolder = 'unified_inbox' | 'unified_drafts' | 'unified_sent' | 'unified_trash';

/** The shell's deep link into the main window; the back end's events do not include it. */
export const ROUTE_OPEN_EVENT = 'route:open';
/** What the link names: its kind and row id. The shell opens message links in their own window itself. */
export interface RouteOpen {
  kind: 'event' | 'message';
  id: string;
}

/**
 * Whether a path names an .eml file: the extension of its last component (after the last dot, where that
 * dot is not the name's first character) is "eml" in any case. REPORT.EML is one; report.eml.txt, .eml and
 * mail.mbox are not.
 */
export function isEmlFile(path: string): boolean {
  const name = path.split(/[\\/]/).pop() ?? '';
  const dot = name.lastIndexOf('.');
  return dot > 0 && name.slice(dot + 1).toLowerCase() === 'eml';
}

/** Whether dropped .eml files can be imported into the folder: a real folder of a Local account. */
export function takesEmlFiles(folder: Folder, accounts: readonly Account[]): boolean {
  return !folder.is_virtual && behaviourOf(accounts.find((a) => a.id === folder.account_id))?.mail_kept_locally === true;
}

/** Where a drop of files lands: every file must be an .eml file and the target a folder of a Local account. */
export function emlDropTarget(paths: readonly string[], target: Folder | null, accounts: readonly Account[]): Folder | null {
  if (paths.length === 0 || !paths.every(isEmlFile)) return null;
  return target && takesEmlFiles(target, accounts) ? target : null;
}

export const UNIFIED: { id: UnifiedFolder; label: string; role: FolderRole; count?: 'inbox' | 'drafts' }[] = [
  { id: 'unified_inbox', label: msg('Inbox'), role: 'inbox', count: 'inbox' },
  { id: 'unified_drafts', label: msg('Drafts'), role: 'drafts', count: 'drafts' },
  { id: 'unified_sent', label: msg('Sent'), role: 'sent' },
  { id: 'unified_trash', label: msg('Deleted Items'), role: 'trash' },
];

/** The folder the list shows: a unified folder or one folder of an account. */
export type FolderChoice = { unified: UnifiedFolder } | { folder: string };

export function buildQuery(choice: FolderChoice, search: string, settings: CheckedSettings | null, profileId: string | null = null): MessageQuery {
  const trimmed = search.trim();
  return {
    profile_id: profileId,
    folder_id: 'folder' in choice ? choice.folder : null,
    virtual: 'unified' in choice ? choice.unified : null,
    search: trimmed ? trimmed : null,
    sort: settings?.sort ?? 'received_desc',
    group_by: null,
    filters: {
      unread: settings?.filters.unread ? true : null,
      flagged: settings?.filters.flagged ? true : null,
      attachments: settings?.filters.attachments ? true : null,
    },
    conversation: false,
    offset: 0,
    limit: PAGE_SIZE,
  };
}

/** Whether a batch of store notices makes the shown page stale. */
export function pageNeedsReload(notices: readonly StoreChanged[], choice: FolderChoice): boolean {
  return notices.some((n) => n.scope !== 'messages' || n.folder_id === null || 'unified' in choice || n.folder_id === choice.folder);
}

export function messageNeedsReload(notices: readonly StoreChanged[], openId: string | null): boolean {
  if (!openId) return false;
  return notices.some((n) => n.scope !== 'messages' || n.ids === null || n.ids.includes(openId));
}

/**
 * How the back end starts the text of a failure to reach a server (a refused or broken connection, a name
 * that does not resolve, a time-out), alone or after the step that met it ("Calendar: ").
 */
const NETWORK_FAILURE = 'Network unavailable: ';

export function isNetworkFailure(detail: string | null | undefined): boolean {
  return !!detail && (detail.startsWith(NETWORK_FAILURE) || detail.includes(`: ${NETWORK_FAILURE}`));
}

/** What an account's line shows: its state, the failure behind it in the back end's words, and whether "Retry" is offered. */
export interface AccountStatusLine {
  line: string;
  detail: string | null;
  retry: boolean;
}

/**
 * The status of an account: the sync engine's state when it has one, else the stored status. A failure to
 * reach the server reads "Offline" while the computer has no network (`online` false) and "Connection failed"
 * otherwise, whether the engine waits to retry or has stopped; either way its text is given, as is the text
 * of any other failure. "Retry" is offered while the engine waits.
 */
export function accountStatus(account: Account, sync: SyncStatusEvent | undefined, online: boolean): AccountStatusLine {
  if (!behaviourOf(account).syncs_with_server) return { line: t('Available offline'), detail: null, retry: false };
  const detail = sync?.detail ?? null;
  const failed = (line: string) => ({
    line: isNetworkFailure(detail) ? (online ? t('Connection failed') : t('Offline')) : line,
    detail,
    retry: sync?.state === 'backoff',
  });
  switch (sync?.state) {
    case 'auth_required':
      return { line: t('Sign in required'), detail: null, retry: false };
    case 'connecting':
      return { line: t('Connecting…'), detail: null, retry: false };
    case 'syncing':
      return { line: behaviourOf(account).has_mail ? t('Syncing mail…') : t('Syncing calendars…'), detail: null, retry: false };
    case 'backoff':
      return failed(t('Waiting to retry'));
    case 'idle':
      return { line: t('Up to date'), detail: null, retry: false };
    case 'error':
      return failed(t('Sync needs attention'));
    default:
      break;
  }
  const s = account.status;
  if (s === 'AuthRequired') return { line: t('Sign in required'), detail: null, retry: false };
  if (s === 'Connected') return { line: t('Connected'), detail: null, retry: false };
  if (s === 'Offline') return { line: t('Offline'), detail: null, retry: false };
  return { line: t('Connection failed'), detail: null, retry: false };
}

/** The status line of an account (accountStatus's line). */
export function accountStatusLine(account: Account, sync: SyncStatusEvent | undefined, online = true): string {
  return accountStatus(account, sync, online).line;
}

/** Whether the web view finds the computer on a network, following the changes it reports. */
export function useOnline(): boolean {
  const [online, setOnline] = useState(() => typeof navigator === 'undefined' || navigator.onLine !== false);
  useEffect(() => {
    const changed = () => setOnline(navigator.onLine !== false);
    window.addEventListener('online', changed);
    window.addEventListener('offline', changed);
    return () => {
      window.removeEventListener('online', changed);
      window.removeEventListener('offline', changed);
    };
  }, []);
  return online;
}

/** What the main window shows beside its rail. */
export type Surface = 'mail' | 'calendar' | 'people' | 'tasks';

/**
 * Runs a follow-up read at most once a second per key: a new key runs at once; the same key again within
 * the second runs once when the second is over, with the newest work asked for.
 */
export function oncePerSecond(clock: () => number = Date.now) {
  let key: string | null = null;
  let until = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let waiting: (() => void) | null = null;
  const request = (k: string, work: () => void) => {
    const now = clock();
    if (k !== key || now >= until) {
      if (timer) clearTimeout(timer);
      timer = null;
      waiting = null;
      key = k;
      until = now + 1000;
      work();
      return;
    }
    waiting = work;
    if (timer) return;
    timer = setTimeout(() => {
      timer = null;
      const next = waiting;
      waiting = null;
      until = clock() + 1000;
      next?.();
    }, until - now);
  };
  const cancel = () => {
    if (timer) clearTimeout(timer);
    timer = null;
    waiting = null;
  };
  return { request, cancel };
}

/** The key of one page of one query: what a loaded page is compared with to tell whether it is current. */
export function pageKey(query: MessageQuery, cursor: string | null): string {
  return `${JSON.stringify(query)}|${cursor}`;
}

/**
 * The list's state line: null while rows are shown (or the load failed, which the error banner reports),
 * else loading, nothing found, nothing matching the filters, or an empty folder.
 */
export function listStateLines(page: CursorMessagePage, query: MessageQuery, loadedQuery: string | null, currentKey: string): string[] | null {
  const filtered = !!query.filters && (query.filters.unread || query.filters.flagged || query.filters.attachments);
  if (page.rows.length > 0 || loadedQuery === `failed|${currentKey}`) return null;
  if (loadedQuery !== currentKey) return [t('Loading messages…')];
  if (query.search) return [t('No messages found'), t('Try another word or search a different folder.')];
  if (filtered) return [t('No messages to show'), t('Choose another folder or adjust your filters.')];
  return [t('This folder is empty.')];
}

/** Up and Down move the focus between the folders of the tree; Home and End go to its ends. */
export function moveTreeFocus(e: React.KeyboardEvent<HTMLElement>): void {
  if (!['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(e.key)) return;
  const items = [...e.currentTarget.querySelectorAll<HTMLElement>('[role="treeitem"]')];
  if (!items.length) return;
  e.preventDefault();
  const at = items.indexOf(document.activeElement as HTMLElement);
  const next = e.key === 'Home' ? 0 : e.key === 'End' ? items.length - 1 : Math.min(items.length - 1, Math.max(0, at + (e.key === 'ArrowDown' ? 1 : -1)));
  items.forEach((item, i) => (item.tabIndex = i === next ? 0 : -1));
  items[next].focus();
}
