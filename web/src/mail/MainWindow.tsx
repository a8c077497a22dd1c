// The main window: navigation rail, header, error banner and the mail surface.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import type {
  Account,
  Folder,
  FolderCountsByRole,
  MessageDetail,
  MessagePage,
  MessageQuery,
  Job,
  MessageRow,
  StoreChanged,
  SyncStatusEvent,
  UnifiedFolder,
} from '../bindings';
import { CommandError, inShell, invoke, listen, openWindow } from '../bridge';
import { failureText, msg, t, translateBackendMessage } from '../i18n';
import { readSettings, type CheckedSettings } from '../settings';
import { ConfirmDialog, ErrorBanner, Notice, OutsideShell, useLanguage } from '../app/common';
import { moveToDeletedItems, planDelete, pushUndo, rowAfterDeletion, undoDeletion, type UndoEntry } from './deletion';
import { AccountSetup } from '../accounts/AccountSetup';
import { Activity } from './Activity';
import { MessageList } from './MessageList';
import { loadImages, ReadingView } from './ReadingView';
import { EMPTY_SELECTION, keepExisting, selectOne, type Selection } from './selection';

const PAGE_SIZE = 100;
const UNIFIED: { id: UnifiedFolder; label: string; count?: 'inbox' | 'drafts' }[] = [
  { id: 'unified_inbox', label: msg('Inbox'), count: 'inbox' },
  { id: 'unified_drafts', label: msg('Drafts'), count: 'drafts' },
  { id: 'unified_sent', label: msg('Sent') },
  { id: 'unified_trash', label: msg('Deleted Items') },
];

type FolderChoice = { unified: UnifiedFolder } | { folder: string };

export function buildQuery(choice: FolderChoice, search: string, settings: CheckedSettings | null): MessageQuery {
  const trimmed = search.trim();
  return {
    profile_id: null,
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
  return notices.some(
    (n) => n.scope !== 'messages' || n.folder_id === null || 'unified' in choice || n.folder_id === choice.folder,
  );
}

export function messageNeedsReload(notices: readonly StoreChanged[], openId: string | null): boolean {
  if (!openId) return false;
  return notices.some((n) => n.scope !== 'messages' || n.ids === null || n.ids.includes(openId));
}

/** The status line of an account: the sync engine's state when it has one, else the stored status. */
export function accountStatusLine(account: Account, sync: SyncStatusEvent | undefined): string {
  if (account.kind === 'Local') return t('Available offline');
  switch (sync?.state) {
    case 'auth_required':
      return t('Sign in required');
    case 'connecting':
      return t('Connecting…');
    case 'syncing':
      return t('Syncing mail…');
    case 'backoff':
      return t('Waiting to retry');
    case 'idle':
      return t('Up to date');
    case 'error':
      return t('Sync needs attention');
    default:
      break;
  }
  const s = account.status;
  if (s === 'AuthRequired') return t('Sign in required');
  if (s === 'Connected') return t('Connected');
  if (s === 'Offline') return t('Offline');
  return t('Connection failed');
}

type Surface = 'mail' | 'calendar' | 'people' | 'tasks';

export function MainWindow(props: { surface?: Surface; now?: () => Date }) {
  useLanguage();
  const now = props.now ?? (() => new Date());
  const [surface, setSurface] = useState<Surface>(props.surface ?? 'mail');
  const [settings, setSettings] = useState<CheckedSettings | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [accounts, setAccounts] = useState<Account[]>([]);
  const [folders, setFolders] = useState<Folder[]>([]);
  const [counts, setCounts] = useState<FolderCountsByRole>({});
  const [syncStates, setSyncStates] = useState<Map<string, SyncStatusEvent>>(new Map());
  const [jobs, setJobs] = useState<Job[]>([]);
  const reconnecting = useRef(new Set<string>());
  const [choice, setChoice] = useState<FolderChoice>({ unified: 'unified_inbox' });
  const [searchText, setSearchText] = useState('');
  const [search, setSearch] = useState('');
  const [page, setPage] = useState<MessagePage>({ rows: [], next_cursor: null });
  const [cursors, setCursors] = useState<(string | null)[]>([null]);
  const [pageIndex, setPageIndex] = useState(0);
  const [total, setTotal] = useState(0);
  const [selection, setSelection] = useState<Selection>(EMPTY_SELECTION);
  const [message, setMessage] = useState<MessageDetail | null>(null);
  const [bodyMissing, setBodyMissing] = useState<string | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const pageSeq = useRef(0);
  const messageSeq = useRef(0);
  const settingsSeq = useRef(0);
  const markedRead = useRef<string | null>(null);
  const autoImages = useRef<string | null>(null);
  const undoStack = useRef<UndoEntry[]>([]);
  const [askPermanent, setAskPermanent] = useState<string[] | null>(null);
  const [setupOpen, setSetupOpen] = useState(false);
  const addedAccount = useRef<string | null>(null);

  const query = useMemo(() => buildQuery(choice, search, settings), [choice, search, settings]);
  const shell = inShell();

  const report = useCallback((e: unknown) => setError(failureText(e)), []);

  const loadSettings = useCallback(async () => {
    const mine = ++settingsSeq.current;
    try {
      const s = await readSettings();
      if (mine === settingsSeq.current) setSettings(s);
    } catch (e) {
      if (mine === settingsSeq.current) report(e);
    }
  }, [report]);

  const loadTree = useCallback(async () => {
    try {
      const [a, f] = await Promise.all([
        invoke<Account[]>('accounts.list'),
        invoke<Folder[]>('folders.tree', { accountId: null }),
      ]);
      setAccounts(a.filter((x) => x.kind !== 'CalDav'));
      setFolders(f);
      const added = addedAccount.current;
      const inbox = added ? f.find((x) => x.account_id === added && x.role === 'inbox' && !x.is_shared) : undefined;
      if (inbox) {
        addedAccount.current = null;
        setChoice({ folder: inbox.id });
      } else {
        setChoice((c) => ('folder' in c && !f.some((x) => x.id === c.folder) ? { unified: 'unified_inbox' } : c));
      }
      invoke<FolderCountsByRole>('messages.folder_counts', { profileId: null }).then(setCounts, report);
    } catch (e) {
      report(e);
    }
  }, [report]);

  const loadSync = useCallback(() => {
    invoke<SyncStatusEvent[]>('sync.status').then((list) => setSyncStates(new Map(list.map((x) => [x.account_id, x]))), report);
  }, [report]);

  const loadJobs = useCallback(() => {
    invoke<Job[]>('jobs.list').then(setJobs, report);
  }, [report]);

  const loadPage = useCallback(async () => {
    if (!settings) return;
    const mine = ++pageSeq.current;
    try {
      const cursor = cursors[pageIndex] ?? null;
      const result = await invoke<MessagePage>('messages.page', { query, cursor });
      if (mine !== pageSeq.current) return;
      setPage(result);
      setSelection((sel) => keepExisting(sel, result.rows.map((r) => r.id)));
      invoke<number>('messages.count', { query }).then((n) => {
        if (mine === pageSeq.current) setTotal(n);
      }, report);
    } catch (e) {
      if (mine === pageSeq.current) report(e);
    }
  }, [settings, query, cursors, pageIndex, report]);

  const openId = selection.selected.size === 1 ? selection.primary : null;

  const loadMessage = useCallback(async () => {
    const mine = ++messageSeq.current;
    if (!openId || settings?.readingPane === 'off') {
      setMessage(null);
      setBodyMissing(null);
      return;
    }
    try {
      const detail = await invoke<MessageDetail>('messages.get', { id: openId });
      if (mine !== messageSeq.current) return;
      setMessage(detail);
      setBodyMissing(null);
      if (detail.remote_content_blocked && settings?.downloadExternalImages && autoImages.current !== openId) {
        autoImages.current = openId;
        loadImages(openId, 'automatic').then(() => loadMessage(), report);
      }
      if (settings?.markReadOnOpen && !detail.headers.flags.seen && markedRead.current !== openId) {
        markedRead.current = openId;
        invoke('messages.set_flags', { ids: [openId], patch: { seen: true } }).catch(report);
      }
    } catch (e) {
      if (mine !== messageSeq.current) return;
      setMessage(null);
      if (e instanceof CommandError && e.code === 'BodyNotCached') setBodyMissing(openId);
      else report(e);
    }
  }, [openId, settings, report]);

  // Opening: settings, then the tree; the page follows once settings are in.
  useEffect(() => {
    if (!shell) return;
    void loadSettings();
    void loadTree();
    loadJobs();
    loadSync();
    const onFocus = () => void loadSettings();
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [shell, loadSettings, loadTree, loadJobs, loadSync]);

  useEffect(() => {
    if (shell) void loadPage();
  }, [shell, loadPage]);

  useEffect(() => {
    if (shell) void loadMessage();
  }, [shell, loadMessage]);

  // Store notices are gathered for 80 ms, then applied together.
  const latest = useRef({ choice, openId, loadTree, loadPage, loadMessage, loadSettings, loadJobs, loadSync });
  latest.current = { choice, openId, loadTree, loadPage, loadMessage, loadSettings, loadJobs, loadSync };
  useEffect(() => {
    if (!shell) return;
    let batch: StoreChanged[] = [];
    let timer: ReturnType<typeof setTimeout> | null = null;
    // Job and sync updates reload their lists once per 80 ms burst.
    const timers: Partial<Record<'loadJobs' | 'loadSync', ReturnType<typeof setTimeout>>> = {};
    const later = (key: 'loadJobs' | 'loadSync') => {
      if (timers[key]) return;
      timers[key] = setTimeout(() => {
        timers[key] = undefined;
        latest.current[key]();
      }, 80);
    };
    const offs = [
      listen('job:progress', () => later('loadJobs')),
      listen('sync:status', () => later('loadSync')),
      listen('store:changed', (n) => {
        if (n.scope === 'settings') {
          void latest.current.loadSettings();
          return;
        }
        if (n.scope !== 'messages' && n.scope !== 'folders' && n.scope !== 'accounts') return;
        batch.push(n);
        if (timer) return;
        timer = setTimeout(() => {
          const notices = batch;
          batch = [];
          timer = null;
          const l = latest.current;
          void l.loadTree();
          if (pageNeedsReload(notices, l.choice)) void l.loadPage();
          if (messageNeedsReload(notices, l.openId)) void l.loadMessage();
        }, 80);
      }),
      listen('notification', (n) => {
        if (n.kind === 'error') setError(`${n.title}: ${n.body}`);
      }),
      listen('send:result', (r) => {
        if (!r.ok && r.error) setError(translateBackendMessage(r.error));
      }),
    ];
    return () => {
      offs.forEach((off) => off());
      if (timer) clearTimeout(timer);
      Object.values(timers).forEach((id) => clearTimeout(id));
    };
  }, [shell]);

  // The search applies 200 ms after the last keystroke.
  useEffect(() => {
    const id = setTimeout(() => setSearch(searchText), 200);
    return () => clearTimeout(id);
  }, [searchText]);

  // Any change of folder, search, sort or filters starts again at the first page.
  useEffect(() => {
    setCursors([null]);
    setPageIndex(0);
  }, [choice, search, settings?.sort, settings?.filters.unread, settings?.filters.flagged, settings?.filters.attachments]);

  const openMessageWindow = useCallback(
    (row: MessageRow) => {
      openWindow({
        label: `message-${row.id}`,
        url: `index.html?view=message&id=${row.id}&theme=${settings?.theme ?? 'system'}`,
        title: t('Message, Quillpost'),
        width: 840,
        height: 720,
        minWidth: 480,
        minHeight: 420,
      }).catch(() => setError(t('The message window could not be opened. Try again.')));
    },
    [settings],
  );

  const openCompose = useCallback(() => {
    const id = crypto.randomUUID();
    openWindow({
      label: `compose-${id}`,
      url: `index.html?view=compose&kind=New&theme=${settings?.theme ?? 'system'}`,
      title: t('New message, Quillpost'),
      width: 800,
      height: 720,
      minWidth: 600,
      minHeight: 500,
    }).catch(() => setError(t('The message window could not be opened. Try again.')));
  }, [settings]);

  const deleteSelection = useCallback(async () => {
    const rows = page.rows.filter((r) => selection.selected.has(r.id));
    const plan = planDelete(rows, folders, accounts);
    if (plan.kind === 'refused') return;
    if (plan.kind === 'permanent') {
      setAskPermanent(plan.ids);
      return;
    }
    try {
      const next = rowAfterDeletion(page.rows.map((r) => r.id), new Set(plan.ids));
      const { entry, queued } = await moveToDeletedItems(plan);
      undoStack.current = pushUndo(undoStack.current, entry);
      setSelection(next ? selectOne(next) : EMPTY_SELECTION);
      setNotice(queued ? t('Moving to Deleted Items. Undo is available after the move finishes.') : t('Moved to Deleted Items. Undo is available.'));
    } catch (e) {
      report(e);
    }
  }, [page, selection, folders, accounts, report]);

  const deletePermanently = useCallback(
    async (ids: string[]) => {
      setAskPermanent(null);
      try {
        await invoke('messages.delete', { ids, permanent: true });
        setSelection(EMPTY_SELECTION);
      } catch (e) {
        report(e);
      }
    },
    [report],
  );

  const undo = useCallback(async () => {
    const entry = undoStack.current[undoStack.current.length - 1];
    if (!entry) return;
    try {
      if ((await undoDeletion(entry)) === 'not_finished') {
        setNotice(t('The deletion has not finished. Check Activity, then try Undo again.'));
        return;
      }
      undoStack.current = undoStack.current.filter((e) => e !== entry);
      setNotice(t('Restore requested to the original folder.'));
    } catch (e) {
      report(e);
    }
  }, [report]);

  const reconnect = useCallback(
    (id: string) => {
      if (reconnecting.current.has(id)) return;
      reconnecting.current.add(id);
      invoke('accounts.reconnect', { id })
        .then(() => setNotice(t('Retry requested. Any server waiting period is respected.')), report)
        .finally(() => reconnecting.current.delete(id));
    },
    [report],
  );

  const syncAll = useCallback(() => {
    invoke('sync.now', { accountId: null }).then(() => setNotice(t('Sync requested.')), report);
  }, [report]);

  // Mail keys while no dialog or text field has focus.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const target = e.target as HTMLElement | null;
      const typing = target && (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA' || target.isContentEditable);
      const mod = e.ctrlKey || e.metaKey;
      if (typing || surface !== 'mail' || askPermanent || setupOpen) return;
      if (mod && (e.key === 'f' || e.key === 'e') || e.key === 'F3') {
        e.preventDefault();
        searchRef.current?.focus();
      } else if (e.key === 'F9' || (mod && e.shiftKey && (e.key === 'N' || e.key === 'n'))) {
        e.preventDefault();
        syncAll();
      } else if (mod && (e.key === 'n' || e.key === 'N')) {
        e.preventDefault();
        openCompose();
      } else if ((e.key === 'Delete' || e.key === 'Backspace') && selection.selected.size > 0) {
        e.preventDefault();
        void deleteSelection();
      } else if (mod && !e.shiftKey && (e.key === 'z' || e.key === 'Z')) {
        e.preventDefault();
        void undo();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [surface, selection, syncAll, openCompose, deleteSelection, undo, askPermanent, setupOpen]);

  if (!shell) return <OutsideShell text={msg('Open the Quillpost desktop app to access your local mail.')} />;

  const downloadBody = async (id: string) => {
    try {
      await invoke('messages.download', { id });
      setNotice(t('Content downloaded. Updating this message…'));
      await loadMessage();
    } catch (e) {
      report(e);
    }
  };

  const first = total === 0 ? 0 : pageIndex * PAGE_SIZE + 1;
  const last = pageIndex * PAGE_SIZE + page.rows.length;

  const folderItem = (key: string, label: string, selected: boolean, onSelect: () => void, badge?: number, depth = 1): ReactNode => (
    <li
      key={key}
      role="treeitem"
      aria-level={depth}
      aria-selected={selected}
      tabIndex={selected ? 0 : -1}
      className={`folder${selected ? ' selected' : ''}`}
      onClick={onSelect}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          onSelect();
        }
      }}
    >
      <span className="folder-name">{label}</span>
      {badge ? <span className="badge" aria-label={`${badge} ${t('unread messages')}`}>{badge}</span> : null}
    </li>
  );

  const pick = (next: FolderChoice) => {
    setChoice(next);
    setSelection(EMPTY_SELECTION);
  };

  return (
    <div data-window="main" className={`app theme-${settings?.theme ?? 'system'} density-${settings?.density ?? 'normal'}`}>
      <nav className="rail" aria-label={t('Quillpost')}>
        {(['mail', 'calendar', 'people', 'tasks'] as const).map((s) => (
          <button key={s} type="button" aria-pressed={surface === s} onClick={() => setSurface(s)}>
            {t({ mail: msg('Mail'), calendar: msg('Calendar'), people: msg('People'), tasks: msg('Tasks') }[s])}
          </button>
        ))}
        <button
          type="button"
          onClick={() =>
            openWindow({ label: 'accounts', url: 'index.html?view=accounts', title: t('Accounts, Quillpost'), width: 860, height: 700, minWidth: 660, minHeight: 500 }).catch(() =>
              setError(t('Accounts could not be opened. Please retry.')),
            )
          }
        >
          {t('Accounts')}
        </button>
        <button
          type="button"
          onClick={() =>
            openWindow({ label: 'settings', url: 'index.html?view=settings', title: t('Settings, Quillpost'), width: 960, height: 760, minWidth: 680, minHeight: 560 }).catch(() =>
              setError(t('Settings could not be opened. Please retry.')),
            )
          }
        >
          {t('Settings')}
        </button>
      </nav>
      <header className="app-header">
        <span className="product">Quillpost</span>
        {surface === 'mail' && (
          <input
            ref={searchRef}
            type="search"
            aria-label={t('Search this folder')}
            placeholder={t('Search this folder')}
            value={searchText}
            onChange={(e) => setSearchText(e.target.value)}
          />
        )}
        <button type="button" onClick={openCompose}>
          {t('New message')}
        </button>
        <button type="button" onClick={syncAll}>
          {t('Send &amp; Receive')}
        </button>
        <button type="button" disabled={planDelete(page.rows.filter((r) => selection.selected.has(r.id)), folders, accounts).kind === 'refused'} onClick={() => void deleteSelection()}>
          {t('Delete')}
        </button>
      </header>
      <ErrorBanner text={error} onDismiss={() => setError(null)} />
      <Notice text={notice} />
      {setupOpen && (
        <AccountSetup
          onClose={() => setSetupOpen(false)}
          onAdded={(account) => {
            setSetupOpen(false);
            addedAccount.current = account.id;
            void loadTree();
          }}
        />
      )}
      {askPermanent && (
        <ConfirmDialog
          title={askPermanent.length === 1 ? t('Permanently delete message?') : t('Permanently delete {0} messages?', askPermanent.length)}
          body={t('The selected mail and its attachments will be permanently deleted. This cannot be undone.')}
          confirmLabel={t('Delete permanently')}
          onCancel={() => setAskPermanent(null)}
          onConfirm={() => void deletePermanently(askPermanent)}
        />
      )}
      {surface !== 'mail' ? (
        <main className="surface-placeholder">
          <SurfaceUnavailable surface={surface} />
        </main>
      ) : (
        <main className={`mail-surface pane-${settings?.readingPane ?? 'right'}`}>
          <section className="folder-pane" style={{ width: settings?.folderWidth ?? 208 }} aria-label={t('Folders')}>
            <h2>{t('Folders')}</h2>
            <button type="button" onClick={() => setSetupOpen(true)}>
              {t('Add account')}
            </button>
            <ul role="tree" aria-label={t('Folders')} onKeyDown={moveTreeFocus}>
              <li role="none" className="group">
                <span className="group-label">{t('All Accounts')}</span>
                <ul role="group">
                  {UNIFIED.map((u) =>
                    folderItem(u.id, t(u.label), 'unified' in choice && choice.unified === u.id, () => pick({ unified: u.id }), u.count ? counts[u.count] : undefined, 2),
                  )}
                </ul>
              </li>
              {accounts.map((a) => (
                <li role="none" className="group" key={a.id}>
                  <span className="group-label">{a.display_name || a.email}</span>
                  <span className="account-status">{accountStatusLine(a, syncStates.get(a.id))}</span>
                  {syncStates.get(a.id)?.state === 'backoff' && (
                    <button type="button" onClick={() => reconnect(a.id)}>
                      {t('Retry')}
                    </button>
                  )}
                  <ul role="group">
                    {folders
                      .filter((f) => f.account_id === a.id)
                      .map((f) =>
                        folderItem(f.id, f.name, 'folder' in choice && choice.folder === f.id, () => pick({ folder: f.id }), f.counts.unread || undefined, 2),
                      )}
                  </ul>
                </li>
              ))}
            </ul>
            <Activity jobs={jobs} onControl={(command, id) => invoke(command, { id }).then(loadJobs, report)} />
            <p className="stored-here">{t('Stored on this computer')}</p>
          </section>
          <section className="list-pane" aria-label={t('Messages')}>
            <div className="list-body">
              <MessageList
                rows={page.rows}
                selection={selection}
                onSelect={setSelection}
                onOpen={openMessageWindow}
                compact={settings?.density === 'compact'}
                grouped={(settings?.groups ?? true) && (settings?.sort ?? 'received_desc').startsWith('received_')}
                now={now()}
              />
            </div>
            <div className="page-bar">
              <span>{total === 0 ? t('0 messages') : `${first}–${last} ${t('of {0}', total)}`}</span>
              <button type="button" disabled={pageIndex === 0} onClick={() => setPageIndex(pageIndex - 1)}>
                {t('Previous page')}
              </button>
              <button
                type="button"
                disabled={!page.next_cursor}
                onClick={() => {
                  const next = cursors.slice(0, pageIndex + 1);
                  next.push(page.next_cursor);
                  setCursors(next);
                  setPageIndex(pageIndex + 1);
                }}
              >
                {t('Next page')}
              </button>
            </div>
          </section>
          {settings?.readingPane !== 'off' && (
            <section className="reading-pane" aria-label={t('Reading pane')}>
              {message ? (
                <ReadingView
                  message={message}
                  onLoadImages={() => loadImages(message.headers.id, 'once').then(() => loadMessage(), report)}
                />
              ) : bodyMissing ? (
                <button type="button" onClick={() => void downloadBody(bodyMissing)}>
                  {t('Download message')}
                </button>
              ) : null}
            </section>
          )}
        </main>
      )}
    </div>
  );
}

/** Up and Down move the focus between the folders of the tree; Home and End go to its ends. */
export function moveTreeFocus(e: React.KeyboardEvent<HTMLElement>): void {
  if (!['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(e.key)) return;
  const items = [...e.currentTarget.querySelectorAll<HTMLElement>('[role="treeitem"]')];
  if (!items.length) return;
  e.preventDefault();
  const at = items.indexOf(document.activeElement as HTMLElement);
  const next =
    e.key === 'Home' ? 0 : e.key === 'End' ? items.length - 1 : Math.min(items.length - 1, Math.max(0, at + (e.key === 'ArrowDown' ? 1 : -1)));
  items.forEach((item, i) => (item.tabIndex = i === next ? 0 : -1));
  items[next].focus();
}

/** The other surfaces are built later; their first command shows the back end's answer. */
function SurfaceUnavailable(props: { surface: Surface }) {
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    const command = { calendar: 'calendars.list', people: 'addressbooks.list', tasks: 'tasklists.list', mail: '' }[props.surface];
    if (!command) return;
    let live = true;
    invoke(command).then(
      () => live && setText(null),
      (e) => live && setText(failureText(e)),
    );
    return () => {
      live = false;
    };
  }, [props.surface]);
  return <ErrorBanner text={text} />;
}

