// The main window: navigation rail, header, error banner and the mail surface.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import type {
  Account,
  AccountProfileState,
  CursorMessagePage,
  Folder,
  MessageDetail,
  MessageQuery,
  Job,
  MessageRow,
  StoreChanged,
  SyncStatusEvent,
} from '../bindings';
import { backend, call, CommandError, emitTo, inShell, listen, listenShell, openWindow, pickDirectory, pickFiles } from '../bridge';
import { failureText, msg, t, translateBackendMessage } from '../i18n';
import { readSettings, saveSettings, type CheckedSettings } from '../settings';
import { CalendarOverview } from './CalendarOverview';
import { AiIndicator, AiReminder, AssistantPanel } from '../app/assistant';
import { AiIntroduction, introductionWanted } from '../app/AiIntroduction';
import { FILES_DROPPED_EVENT, readFilesDropped } from '../files_dropped';
import { ConfirmDialog, ErrorBanner, Notice, OutsideShell, openSettingsWindow, useLanguage } from '../app/common';
import { CommandList, type CommandEntry } from '../app/CommandList';
import { PopupMenu, type MenuItem } from '../app/menu';
import {
  archiveTarget,
  canChangeFlag,
  canReceive,
  canWriteFrom,
  exportable,
  isEditableDraft,
  pendingSources,
  setFlags,
  transferable,
  type TransferMode,
} from './actions';
import { FolderDialog, type FolderDialogRequest } from './FolderDialog';
import { flattenFolderNodes } from './folder_nodes';
import { MoveDialog } from './MoveDialog';
import { DrivePanel, driveSavable } from '../drive/DrivePanel';
import { ViewControls } from './ViewControls';
import { usePaneSize } from './Divider';
import { inDeletedItems, moveToDeletedItems, planDelete, pushUndo, rowAfterDeletion, undoDeletion, type UndoEntry } from './deletion';
import { AccountSetup } from '../accounts/AccountSetup';
import { Activity } from './Activity';
import { MessageList } from './MessageList';
import { BodyMissing, loadImages, ReadingView } from './ReadingView';
import { EMPTY_SELECTION, keepExisting, selectAll, selectOne, type Selection } from './selection';

const PAGE_SIZE = 100;

/** The unified folders, by the `virtual` name of a message query. The back end does not declare these names yet. */
type UnifiedFolder = 'unified_inbox' | 'unified_drafts' | 'unified_sent' | 'unified_trash';

/**
 * The answer of "messages.folder_counts": unread mail of the unified Inbox, Sent and Deleted Items, and all
 * unified drafts. The back end does not declare its members yet; a missing role shows no count.
 */
type UnifiedFolderCounts = Partial<Record<'inbox' | 'drafts' | 'sent' | 'trash', number>>;

/** The shell's deep link into the main window; the back end's events do not include it. */
const ROUTE_OPEN_EVENT = 'route:open';
/** What the link names: its kind and row id. The shell opens message links in their own window itself. */
interface RouteOpen {
  kind: 'event' | 'message';
  id: string;
}

/** Where a drop of files lands: every file must be an .eml file and the target a folder of a Local account. */
export function emlDropTarget(paths: readonly string[], target: Folder | null, accounts: readonly Account[]): Folder | null {
  if (paths.length === 0 || !paths.every((p) => /\.eml$/i.test(p))) return null;
  if (!target || target.is_virtual) return null;
  return accounts.find((a) => a.id === target.account_id)?.kind === 'Local' ? target : null;
}

const UNIFIED: { id: UnifiedFolder; label: string; count?: 'inbox' | 'drafts' }[] = [
  { id: 'unified_inbox', label: msg('Inbox'), count: 'inbox' },
  { id: 'unified_drafts', label: msg('Drafts'), count: 'drafts' },
  { id: 'unified_sent', label: msg('Sent') },
  { id: 'unified_trash', label: msg('Deleted Items') },
];

type FolderChoice = { unified: UnifiedFolder } | { folder: string };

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

type RibbonTab = 'home' | 'organize' | 'tools';
const RIBBON_TABS: [RibbonTab, string][] = [
  ['home', msg('Home')],
  ['organize', msg('Organize')],
  ['tools', msg('Tools')],
];

/** Left and Right move between the ribbon's tabs and choose the one reached. */
function moveRibbonTab(e: React.KeyboardEvent<HTMLElement>): void {
  if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
  const tabs = [...e.currentTarget.querySelectorAll<HTMLElement>('[role="tab"]')];
  const at = tabs.indexOf(document.activeElement as HTMLElement);
  if (at < 0) return;
  e.preventDefault();
  const next = tabs[(at + (e.key === 'ArrowRight' ? 1 : tabs.length - 1)) % tabs.length];
  next.focus();
  next.click();
}

export function MainWindow(props: { surface?: Surface; now?: () => Date }) {
  useLanguage();
  const now = props.now ?? (() => new Date());
  // The overview reloads when its clock changes; the window's clock stays the same for its life.
  const overviewNow = useCallback(() => (props.now ? props.now() : new Date()), [props.now]);
  const [surface, setSurface] = useState<Surface>(props.surface ?? 'mail');
  const [assistantOpen, setAssistantOpen] = useState(false);
  const [aiChoice, setAiChoice] = useState<string | null>(null);
  /** The introduction was closed or answered in this window; it is not offered again. */
  const [introDone, setIntroDone] = useState(false);
  /** The kinds of all accounts, calendar-only ones included (the mail surface leaves those out). */
  const [accountKinds, setAccountKinds] = useState<Account['kind'][]>([]);
  const [introOpen, setIntroOpen] = useState(false);
  // Once offered, the introduction stays until the user closes or answers it, or a choice is seen to
  // have been made elsewhere: a status read that fails meanwhile does not take it away.
  useEffect(() => {
    if (introductionWanted(aiChoice, accountKinds)) setIntroOpen(true);
    else if (aiChoice !== null && aiChoice !== 'undecided') setIntroOpen(false);
  }, [aiChoice, accountKinds]);
  /** The appointment a reminder asked to show, for the calendar surface. */
  const [calendarTarget, setCalendarTarget] = useState<{ id: string; when: string } | null>(null);
  const [settings, setSettings] = useState<CheckedSettings | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [accounts, setAccounts] = useState<Account[]>([]);
  const [folders, setFolders] = useState<Folder[]>([]);
  const [counts, setCounts] = useState<UnifiedFolderCounts>({});
  const [syncStates, setSyncStates] = useState<Map<string, SyncStatusEvent>>(new Map());
  const [jobs, setJobs] = useState<Job[]>([]);
  const reconnecting = useRef(new Set<string>());
  const [choice, setChoice] = useState<FolderChoice>({ unified: 'unified_inbox' });
  const [searchText, setSearchText] = useState('');
  const [search, setSearch] = useState('');
  const [page, setPage] = useState<CursorMessagePage>({ rows: [], next_cursor: null });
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
  const [menu, setMenu] = useState<{ folder: Folder | null; x: number; y: number } | null>(null);
  const [transferMode, setTransferMode] = useState<TransferMode | null>(null);
  const [driveSave, setDriveSave] = useState<{ accountId: string; ids: string[] } | null>(null);
  const [transferBusy, setTransferBusy] = useState(false);
  const transferRunning = useRef(false);
  const [commandsOpen, setCommandsOpen] = useState(false);
  const [ribbonTab, setRibbonTab] = useState<RibbonTab>('home');
  const [folderDialog, setFolderDialog] = useState<FolderDialogRequest | null>(null);
  /** Why the last download of the open message failed; shown beside the download offer. */
  const [downloadFailed, setDownloadFailed] = useState<string | null>(null);
  const [loadedQuery, setLoadedQuery] = useState<string | null>(null);
  const [googlePermission, setGooglePermission] = useState<string | null>(null);
  const [profiles, setProfiles] = useState<AccountProfileState | null>(null);
  const [signInFor, setSignInFor] = useState<Account | null>(null);
  const dragging = useRef<MessageRow[] | null>(null);
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  const openingDrafts = useRef(new Set<string>());
  /** The count after a page reload, and the folder counts after a tree reload: each at most once a second. */
  const countGate = useRef(oncePerSecond());
  const folderCountGate = useRef(oncePerSecond());
  useEffect(() => {
    const gates = [countGate.current, folderCountGate.current];
    return () => gates.forEach((g) => g.cancel());
  }, []);

  const activeProfile = profiles?.profiles.find((p) => p.id === profiles.active_profile_id) ?? null;
  const profileId = activeProfile?.id ?? null;
  /** The profile scope: a change returns the surface to the unified inbox with nothing selected or searched. */
  const scopeKey = activeProfile ? `${activeProfile.id}:${activeProfile.account_ids.join(',')}` : 'all';
  const query = useMemo(() => buildQuery(choice, search, settings, profileId), [choice, search, settings, profileId]);
  const pending = useMemo(() => pendingSources(jobs), [jobs]);
  const latestTree = useRef({ folders, accounts });
  latestTree.current = { folders, accounts };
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
      // Profiles only narrow what is shown: without them (or when they fail) every account shows.
      const profileCall = backend.profilesGet().catch((e) => {
        report(e);
        return null;
      });
      const [a, f, p] = await Promise.all([
        backend.accountsList(),
        backend.foldersTree({ accountId: null }).then((nodes) => flattenFolderNodes(nodes)),
        profileCall,
      ]);
      setAccounts(a.filter((x) => x.kind !== 'CalDav'));
      setAccountKinds(a.map((x) => x.kind));
      setProfiles(p);
      setFolders(f);
      const added = addedAccount.current;
      const inbox = added ? f.find((x) => x.account_id === added && x.role === 'inbox' && !x.is_shared) : undefined;
      if (inbox) {
        addedAccount.current = null;
        setChoice({ folder: inbox.id });
      } else {
        setChoice((c) => ('folder' in c && !f.some((x) => x.id === c.folder) ? { unified: 'unified_inbox' } : c));
      }
      const profile = p?.active_profile_id ?? null;
      folderCountGate.current.request(String(profile), () => {
        backend.messagesFolderCounts({ profileId: profile }).then(setCounts, report);
      });
    } catch (e) {
      report(e);
    }
  }, [report]);

  const loadSync = useCallback(() => {
    backend.syncStatus().then((list) => setSyncStates(new Map(list.map((x) => [x.account_id, x]))), report);
  }, [report]);

  const loadJobs = useCallback(() => {
    backend.jobsList().then(setJobs, report);
  }, [report]);

  const loadPage = useCallback(async () => {
    if (!settings) return;
    const mine = ++pageSeq.current;
    try {
      const cursor = cursors[pageIndex] ?? null;
      const queryKey = `${JSON.stringify(query)}|${cursor}`;
      const result = await backend.messagesPage({ query, cursor });
      if (mine !== pageSeq.current) return;
      setPage(result);
      setLoadedQuery(queryKey);
      setSelection((sel) => keepExisting(sel, result.rows.map((r) => r.id)));
      countGate.current.request(JSON.stringify(query), () => {
        backend.messagesCount({ query }).then((n) => {
          if (mine === pageSeq.current) setTotal(n);
        }, report);
      });
    } catch (e) {
      if (mine !== pageSeq.current) return;
      setLoadedQuery(`failed|${JSON.stringify(query)}|${cursors[pageIndex] ?? null}`);
      report(e);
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
      const detail = await backend.messagesGet({ id: openId });
      if (mine !== messageSeq.current) return;
      setMessage(detail);
      setBodyMissing(null);
      if (detail.remote_content_blocked && settings?.downloadExternalImages && autoImages.current !== openId) {
        autoImages.current = openId;
        loadImages(openId, 'automatic').then(() => loadMessage(), report);
      }
      const mayMark = canChangeFlag('seen', [detail.headers], latestTree.current.folders, latestTree.current.accounts);
      if (settings?.markReadOnOpen && !detail.headers.flags.seen && markedRead.current !== openId && mayMark) {
        markedRead.current = openId;
        setFlags([openId], { seen: true }).catch(report);
      }
    } catch (e) {
      if (mine !== messageSeq.current) return;
      setMessage(null);
      if (e instanceof CommandError && e.code === 'BodyNotCached') setBodyMissing(openId);
      else report(e);
    }
  }, [openId, settings, report]);

  const downloadBody = useCallback(
    async (id: string) => {
      setDownloadFailed(null);
      try {
        await backend.messagesDownload({ id });
        setNotice(t('Content downloaded. Updating this message…'));
        await loadMessage();
      } catch (e) {
        setDownloadFailed(failureText(e));
        report(e);
      }
    },
    [loadMessage, report],
  );

  // A body that is not downloaded yet is fetched at once, once per message.
  const autoDownloaded = useRef<string | null>(null);
  useEffect(() => {
    if (bodyMissing && autoDownloaded.current !== bodyMissing) {
      autoDownloaded.current = bodyMissing;
      void downloadBody(bodyMissing);
    }
  }, [bodyMissing, downloadBody]);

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
  const latest = useRef({ choice, openId, loadTree, loadPage, loadMessage, loadSettings, loadJobs, loadSync, folders, accounts });
  latest.current = { choice, openId, loadTree, loadPage, loadMessage, loadSettings, loadJobs, loadSync, folders, accounts };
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
      // An event link: events belong to the calendar, which cannot show one event yet, so it opens there.
      listenShell<RouteOpen>(ROUTE_OPEN_EVENT, (r) => {
        if (r?.kind === 'event') setSurface('calendar');
      }),
      // A reminder's "open": a task goes to the tasks, an appointment to the calendar around its time.
      listen('reminder:open', (r) => {
        if (!r) return;
        if (r.task) {
          setSurface('tasks');
        } else {
          setCalendarTarget({ id: r.source_id, when: r.when });
          setSurface('calendar');
        }
      }),
      listenShell<unknown>(FILES_DROPPED_EVENT, (payload) => {
        const drop = readFilesDropped(payload);
        if (!drop) return;
        const ratio = window.devicePixelRatio || 1;
        const under = document.elementFromPoint(drop.x / ratio, drop.y / ratio)?.closest('[role="treeitem"]');
        const l = latest.current;
        const folder = under ? (l.folders.find((f) => `folder-${f.id}` === under.id) ?? null) : null;
        const target = emlDropTarget(drop.paths, folder, l.accounts);
        if (!target) {
          setNotice(t('To import these email files, drop them onto a folder under Local Folders, or choose Import mail.'));
          return;
        }
        const count = drop.paths.length;
        backend.messagesImportFiles({ paths: drop.paths, folderId: target.id }).then(() => {
          setNotice(t('Import queued: {0} {1}.', count, count === 1 ? t('.eml file') : t('.eml files')));
          l.loadJobs();
        }, (e) => setError(failureText(e)));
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

  const [, setDay] = useState(0);
  useEffect(() => {
    const current = now();
    const midnight = new Date(current.getFullYear(), current.getMonth(), current.getDate() + 1).getTime();
    const id = setTimeout(() => setDay((d) => d + 1), Math.max(1000, midnight - current.getTime() + 1000));
    return () => clearTimeout(id);
  });

  const lastScope = useRef(scopeKey);
  useEffect(() => {
    if (lastScope.current === scopeKey) return;
    lastScope.current = scopeKey;
    setChoice({ unified: 'unified_inbox' });
    setSelection(EMPTY_SELECTION);
    setSearchText('');
    setSearch('');
  }, [scopeKey]);

  // Any change of folder, search, sort or filters starts again at the first page.
  useEffect(() => {
    setCursors([null]);
    setPageIndex(0);
  }, [choice, search, scopeKey, settings?.sort, settings?.filters.unread, settings?.filters.flagged, settings?.filters.attachments]);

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

  const openCompose = useCallback((kind: 'New' | 'Reply' | 'ReplyAll' | 'Forward' = 'New', source: string | null = null, account: string | null = null) => {
    const id = crypto.randomUUID();
    const params = new URLSearchParams({ view: 'compose', kind });
    if (source) params.set('source', source);
    if (account && !source && kind === 'New') params.set('account', account);
    params.set('theme', settings?.theme ?? 'system');
    const titles = { New: msg('New message'), Reply: msg('Reply'), ReplyAll: msg('Reply all'), Forward: msg('Forward') };
    openWindow({
      label: `compose-${id}`,
      url: `index.html?${params.toString()}`,
      title: t('{0}, Quillpost', t(titles[kind])),
      width: 800,
      height: 720,
      minWidth: 600,
      minHeight: 500,
    }).catch(() => setError(t('The message window could not be opened. Try again.')));
  }, [settings]);

  const deleteSelection = useCallback(async () => {
    const rows = page.rows.filter((r) => selection.selected.has(r.id));
    if (rows.some((r) => pending.has(r.id))) return;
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
  }, [page, selection, folders, accounts, pending, report]);

  const deletePermanently = useCallback(
    async (ids: string[]) => {
      setAskPermanent(null);
      try {
        await backend.messagesDelete({ ids, permanent: true });
        setSelection(EMPTY_SELECTION);
      } catch (e) {
        // Gmail asks for a separate permission before anything is deleted for good.
        const account = page.rows.find((r) => r.id === ids[0])?.account_id ?? null;
        if (e instanceof CommandError && e.code === 'GoogleDeletionPermissionRequired' && account) {
          setGooglePermission(account);
          setError(t('Google needs additional permission for permanent deletion. After granting access, confirm deletion again.'));
        } else {
          report(e);
        }
      }
    },
    [page.rows, report],
  );

  const authorizeGoogleDeletion = useCallback(
    (account: string) => {
      setGooglePermission(null);
      setError(null);
      setNotice(t('Complete permission in your browser. No mail is deleted yet.'));
      backend.accountsGoogleAuthorizeDeletion({ id: account }).catch(report);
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
      backend.accountsReconnect({ id })
        .then(() => setNotice(t('Retry requested. Any server waiting period is respected.')), report)
        .finally(() => reconnecting.current.delete(id));
    },
    [report],
  );

  const syncAll = useCallback(() => {
    // Local Folders has no server: there the view is read again instead.
    const l = latest.current;
    const chosen = l.choice;
    const folder = 'folder' in chosen ? l.folders.find((f) => f.id === chosen.folder) : undefined;
    if (folder && l.accounts.find((a) => a.id === folder.account_id)?.kind === 'Local') {
      void l.loadTree();
      void l.loadPage();
      return;
    }
    backend.syncNow({ accountId: null }).then(() => setNotice(t('Sync requested.')), report);
  }, [report]);

  // --- What the selection allows ------------------------------------------------------------------
  const selectedRows = useMemo(() => page.rows.filter((r) => selection.selected.has(r.id)), [page.rows, selection.selected]);
  const primaryRow = page.rows.find((r) => r.id === selection.primary) ?? null;
  const shownAccounts = activeProfile ? accounts.filter((a) => activeProfile.account_ids.includes(a.id)) : accounts;
  const writers = shownAccounts.filter(canWriteFrom);
  const canNew = writers.length > 0;
  const canReply = canNew && selectedRows.length === 1 && selectedRows[0].body_cached;
  const canEditDraft = canReply && isEditableDraft(selectedRows[0], folders, accounts);
  const transferAccount = transferable(selectedRows, accounts, pending);
  const driveAccount = driveSavable(selectedRows, accounts);
  const archiveTo = archiveTarget(selectedRows, folders, accounts, pending);
  const seenAllowed = canChangeFlag('seen', selectedRows, folders, accounts);
  const flagAllowed = canChangeFlag('flagged', selectedRows, folders, accounts);
  const deleteAllowed = selectedRows.every((r) => !pending.has(r.id)) && planDelete(selectedRows, folders, accounts).kind !== 'refused';
  const selectedFolder = 'folder' in choice ? folders.find((f) => f.id === choice.folder) ?? null : null;
  const selectedFolderAccount = selectedFolder ? accounts.find((a) => a.id === selectedFolder.account_id) ?? null : null;
  const inLocalFolder = selectedFolderAccount?.kind === 'Local';
  /** "Create folder" works at the root of the selected folder's account, else of the first shown mail account. */
  const createRoot = selectedFolderAccount ?? shownAccounts.find((a) => a.kind === 'Local' || (a.capabilities.mail && a.capabilities.folder_hierarchy)) ?? null;
  const notSpamAllowed =
    selectedRows.length > 0 &&
    selectedFolder?.role === 'junk' &&
    selectedFolderAccount?.kind === 'Corvane' &&
    selectedFolderAccount.capabilities.mail_import &&
    selectedRows.every((r) => r.account_id === selectedFolderAccount.id);

  const newMessage = useCallback(() => {
    if (!canNew) return;
    const from = selectedFolderAccount && canWriteFrom(selectedFolderAccount) ? selectedFolderAccount.id : null;
    openCompose('New', null, from);
  }, [canNew, selectedFolderAccount, openCompose]);

  const respond = useCallback(
    (kind: 'Reply' | 'ReplyAll' | 'Forward') => {
      if (canReply) openCompose(kind, selectedRows[0].id);
    },
    [canReply, selectedRows, openCompose],
  );

  /** Double-click or Enter: a draft opens in the editor (downloaded first), anything else in its own window. */
  const openRow = useCallback(
    async (row: MessageRow) => {
      if (!isEditableDraft(row, folders, accounts)) {
        openMessageWindow(row);
        return;
      }
      if (openingDrafts.current.has(row.id)) return;
      openingDrafts.current.add(row.id);
      try {
        if (!row.body_cached) {
          setNotice(t('Downloading…'));
          await backend.messagesDownload({ id: row.id });
        }
        openCompose('New', row.id);
      } catch (e) {
        report(e);
      } finally {
        openingDrafts.current.delete(row.id);
      }
    },
    [folders, accounts, openMessageWindow, openCompose, report],
  );

  const toggleSeen = useCallback(() => {
    if (!seenAllowed || !primaryRow) return;
    setFlags(selectedRows.map((r) => r.id), { seen: !primaryRow.flags.seen }).then(() => loadPage(), report);
  }, [seenAllowed, primaryRow, selectedRows, loadPage, report]);

  const toggleFlag = useCallback(() => {
    if (!flagAllowed || !primaryRow) return;
    setFlags(selectedRows.map((r) => r.id), { flagged: !primaryRow.flags.flagged }).then(() => loadPage(), report);
  }, [flagAllowed, primaryRow, selectedRows, loadPage, report]);

  /** Queues one move or copy; only one request is on its way at a time. */
  const transfer = useCallback(
    async (mode: TransferMode, rows: readonly MessageRow[], target: Folder) => {
      if (transferRunning.current) {
        setNotice(t('A transfer request is already being queued.'));
        return;
      }
      const source = transferable(rows, accounts, pending);
      if (!source || !canReceive(target, rows, source, accounts, mode)) {
        setNotice(t('This folder cannot receive this selection'));
        return;
      }
      transferRunning.current = true;
      setTransferBusy(true);
      try {
        const ids = rows.map((r) => r.id);
        const next = mode === 'move' ? rowAfterDeletion(page.rows.map((r) => r.id), new Set(ids)) : null;
        const job = await (mode === 'move' ? backend.messagesMove({ ids, targetFolderId: target.id }) : backend.messagesCopy({ ids, targetFolderId: target.id }));
        const label = mode === 'copy' ? t('Copy queued') : job ? t('Move queued') : t('Moved');
        setNotice(`${label}: ${ids.length}`);
        setTransferMode(null);
        if (mode === 'move') setSelection(next ? selectOne(next) : EMPTY_SELECTION);
        loadJobs();
        void loadPage();
      } catch (e) {
        report(e);
      } finally {
        transferRunning.current = false;
        setTransferBusy(false);
      }
    },
    [accounts, pending, page.rows, loadJobs, loadPage, report],
  );

  const archive = useCallback(() => {
    if (archiveTo) void transfer('move', selectedRows, archiveTo);
  }, [archiveTo, selectedRows, transfer]);

  const notSpam = useCallback(() => {
    if (!notSpamAllowed) return;
    backend.messagesMarkNotJunk({ ids: selectedRows.map((r) => r.id) }).then(() => {
      setSelection(EMPTY_SELECTION);
      void loadPage();
    }, report);
  }, [notSpamAllowed, selectedRows, loadPage, report]);

  const importMail = useCallback(async () => {
    if (!selectedFolder || !inLocalFolder) return;
    try {
      const paths = await pickFiles({ multiple: true, filterName: t('Email messages'), extensions: ['eml'] });
      if (!paths || !paths.length) return;
      await backend.messagesImportFiles({ paths, folderId: selectedFolder.id });
      setNotice(t('Import queued: {0} {1}.', paths.length, paths.length === 1 ? t('.eml file') : t('.eml files')));
      loadJobs();
    } catch (e) {
      report(e);
    }
  }, [selectedFolder, inLocalFolder, loadJobs, report]);

  const exportSelection = useCallback(async () => {
    if (!exportable(selectedRows)) return;
    try {
      const dir = await pickDirectory();
      if (!dir) return;
      await backend.messagesExportEml({ ids: selectedRows.map((r) => r.id), dir });
      setNotice(t('Export queued.'));
      loadJobs();
    } catch (e) {
      report(e);
    }
  }, [selectedRows, loadJobs, report]);

  /** Opens the accounts window; with an account, on that account's details (an open window is told to show it). */
  const openAccounts = useCallback((account?: string) => {
    const url = account ? `index.html?view=accounts&account=${account}` : 'index.html?view=accounts';
    openWindow({ label: 'accounts', url, title: t('Accounts, Quillpost'), width: 860, height: 700, minWidth: 660, minHeight: 500 }).then(
      (r) => {
        if (account && !r.created) return emitTo('accounts', 'quillpost:select-account', account);
      },
      () => setError(t('Accounts could not be opened. Please retry.')),
    ).catch(report);
  }, [report]);

  const openSettings = useCallback(() => {
    openSettingsWindow().catch((e: Error) => setError(e.message));
  }, []);
  const openAiSettings = useCallback(() => {
    openSettingsWindow('ai').catch((e: Error) => setError(e.message));
  }, []);
  const openContentSettings = useCallback(() => {
    openSettingsWindow('storage').catch((e: Error) => setError(e.message));
  }, []);

  const rowMenuItems = (): MenuItem[] => [
    { label: t('Open'), run: () => primaryRow && void openRow(primaryRow), disabled: !primaryRow },
    { label: t('Reply'), hint: 'Ctrl R', run: () => respond('Reply'), disabled: !canReply },
    { label: t('Reply all'), hint: 'Ctrl Shift R', run: () => respond('ReplyAll'), disabled: !canReply },
    { label: t('Forward'), hint: 'Ctrl Shift F', run: () => respond('Forward'), disabled: !canReply },
    { label: primaryRow?.flags.seen ? t('Mark unread') : t('Mark read'), run: toggleSeen, disabled: !seenAllowed },
    { label: primaryRow?.flags.flagged ? t('Clear flag') : t('Flag'), run: toggleFlag, disabled: !flagAllowed },
    { label: t('Move to…'), run: () => setTransferMode('move'), disabled: !transferAccount },
    { label: t('Copy to…'), run: () => setTransferMode('copy'), disabled: !transferAccount },
    { label: t('Archive'), run: archive, disabled: !archiveTo },
    { label: t('Delete'), hint: 'Delete', run: () => void deleteSelection(), disabled: !deleteAllowed },
  ];

  const folderMenuItems = (folder: Folder): MenuItem[] => {
    const account = accounts.find((a) => a.id === folder.account_id);
    const inTrash = inDeletedItems(folders, folder.id);
    return [
      { label: t('Mark all as read'), run: () => void backend.foldersMarkAllRead({ id: folder.id }).then(() => setNotice(t('Folder action queued. Synchronization applies server changes.')), report), disabled: !folder.can_mark_seen },
      { label: t('New folder'), run: () => setFolderDialog({ kind: 'create', folder, account: account ?? null }), disabled: folder.can_create_child === false },
      { label: t('Rename folder'), run: () => setFolderDialog({ kind: 'rename', folder, account: account ?? null }), disabled: folder.role !== null || folder.can_rename === false },
      { label: t('Empty folder'), run: () => setFolderDialog({ kind: 'empty', folder, account: account ?? null, permanent: inTrash }), disabled: folder.counts.total === 0 || !folder.can_remove_items },
      { label: t('Delete folder'), run: () => setFolderDialog({ kind: 'delete', folder, account: account ?? null, permanent: inTrash }), disabled: folder.role !== null || folder.can_delete === false },
    ];
  };

  const commandEntries = (): CommandEntry[] => {
    const e = (id: string, label: string, hint: string, enabled: boolean, run: () => void): CommandEntry => ({ id, label: t(label), hint: t(hint), enabled, run });
    return [
      e('assistant', msg('Ask Quillpost'), 'Cmd / Ctrl J', true, () => setAssistantOpen(true)),
      e('import', msg('Import mail'), msg('.eml files'), inLocalFolder, () => void importMail()),
      e('export', msg('Export selected message'), msg('.eml file'), exportable(selectedRows), () => void exportSelection()),
      e('search', msg('Search this folder'), '⌘ / Ctrl F', true, () => searchRef.current?.focus()),
      e('sync', msg('Sync accounts'), 'F9', accounts.some((a) => a.kind !== 'Local'), syncAll),
      e('add-account', msg('Add account'), msg('Corvane Workspace / JMAP'), true, () => setSetupOpen(true)),
      e('accounts', msg('Accounts'), msg('Sign in and manage accounts'), true, () => openAccounts()),
      e('settings', msg('Settings'), msg('Reading and appearance'), true, openSettings),
      e('appearance', msg('Appearance'), msg('Theme and density'), true, openSettings),
      e('new', msg('New message'), 'Cmd / Ctrl N', canNew, newMessage),
      e('reply', msg('Reply'), 'Cmd / Ctrl R', canReply, () => respond('Reply')),
      e('reply-all', msg('Reply all'), 'Cmd / Ctrl Shift R', canReply, () => respond('ReplyAll')),
      e('forward', msg('Forward'), 'Cmd / Ctrl Shift F', canReply, () => respond('Forward')),
      e('edit-draft', msg('Edit draft'), msg('Open saved draft'), canEditDraft, () => primaryRow && void openRow(primaryRow)),
      e('archive', msg('Archive'), msg('Move to Archive'), archiveTo !== undefined, archive),
      e('move', msg('Move'), msg('Choose a folder in any account'), transferAccount !== null, () => setTransferMode('move')),
      e('copy', msg('Copy'), msg('Keep originals and choose a destination'), transferAccount !== null, () => setTransferMode('copy')),
      e('delete', msg('Delete'), msg('Move to Deleted Items'), deleteAllowed, () => void deleteSelection()),
      e('calendar', msg('Calendar'), msg('Appointments and local calendars'), true, () => setSurface('calendar')),
      e('people', msg('People'), msg('Contacts and address books'), true, () => setSurface('people')),
    ];
  };

  // Dragging rows onto a folder moves them; Ctrl (or Option) held copies.
  const startDrag = (row: MessageRow, e: React.DragEvent<HTMLDivElement>) => {
    const rows = selection.selected.has(row.id) ? selectedRows : [row];
    if (!selection.selected.has(row.id)) setSelection(selectOne(row.id));
    if (!transferable(rows, accounts, pending)) {
      e.preventDefault();
      return;
    }
    dragging.current = rows;
    e.dataTransfer.effectAllowed = 'copyMove';
    e.dataTransfer.setData('application/x-quillpost-messages', JSON.stringify(rows.map((r) => r.id)));
  };

  const dropHandlers = (folder: Folder) => ({
    onDragOver: (e: React.DragEvent<HTMLElement>) => {
      const rows = dragging.current;
      if (!rows) return;
      e.preventDefault();
      const mode: TransferMode = e.ctrlKey || e.altKey ? 'copy' : 'move';
      const source = transferable(rows, accounts, pending);
      const ok = source !== null && canReceive(folder, rows, source, accounts, mode);
      e.dataTransfer.dropEffect = ok ? mode : 'none';
      setDropTarget(folder.id);
    },
    onDragLeave: () => setDropTarget((d) => (d === folder.id ? null : d)),
    onDrop: (e: React.DragEvent<HTMLElement>) => {
      const rows = dragging.current;
      dragging.current = null;
      setDropTarget(null);
      if (!rows) return;
      e.preventDefault();
      void transfer(e.ctrlKey || e.altKey ? 'copy' : 'move', rows, folder);
    },
  });

  // Mail keys while no dialog or text field has focus. The handler of the latest render answers,
  // so a key pressed right after a change already sees it.
  const onMailKey = (e: KeyboardEvent) => {
    const target = e.target as HTMLElement | null;
    const typing = target && (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA' || target.isContentEditable);
    const mod = e.ctrlKey || e.metaKey;
    // Ctrl or Cmd J opens the assistant from anywhere in the window.
    if (mod && !e.shiftKey && (e.key === 'j' || e.key === 'J')) {
      e.preventDefault();
      setAssistantOpen(true);
      return;
    }
    if (typing || surface !== 'mail' || askPermanent || setupOpen || signInFor || transferMode || commandsOpen || menu || folderDialog) return;
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    if (mod && key === 'k') {
      e.preventDefault();
      setCommandsOpen(true);
    } else if (mod && key === 'r') {
      e.preventDefault();
      respond(e.shiftKey ? 'ReplyAll' : 'Reply');
    } else if (mod && e.shiftKey && key === 'f') {
      e.preventDefault();
      respond('Forward');
    } else if ((mod && (key === 'f' || key === 'e')) || e.key === 'F3') {
      e.preventDefault();
      searchRef.current?.focus();
    } else if (e.key === 'F9' || (mod && e.shiftKey && (e.key === 'N' || e.key === 'n'))) {
      e.preventDefault();
      syncAll();
    } else if (mod && key === 'n') {
      e.preventDefault();
      newMessage();
    } else if ((e.key === 'Delete' || e.key === 'Backspace') && selection.selected.size > 0) {
      e.preventDefault();
      void deleteSelection();
    } else if (mod && !e.shiftKey && (e.key === 'z' || e.key === 'Z')) {
      e.preventDefault();
      void undo();
    }
  };
  const mailKey = useRef(onMailKey);
  mailKey.current = onMailKey;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => mailKey.current(e);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const setCalendarOverview = (shown: boolean) => saveSettings({ 'layout.calendar_overview': shown }).then(loadSettings, report);
  const savePane = (key: string) => (value: number) => saveSettings({ [key]: value }).then(loadSettings, report);
  const folderPane = usePaneSize({
    stored: settings?.folderWidth ?? 208,
    min: 160,
    max: () => Math.max(160, Math.min(420, window.innerWidth - 600)),
    orientation: 'vertical',
    label: t('Resize folder pane'),
    save: savePane('layout.folder_width'),
  });
  const listWidth = usePaneSize({
    stored: settings?.listWidth ?? 320,
    min: 240,
    max: () => 900,
    orientation: 'vertical',
    label: t('Resize message list width'),
    save: savePane('layout.list_width'),
  });
  const listHeight = usePaneSize({
    stored: settings?.listHeight ?? 300,
    min: 160,
    max: () => 1000,
    orientation: 'horizontal',
    label: t('Resize message list height'),
    save: savePane('layout.list_height'),
  });

  if (!shell) return <OutsideShell text={msg('Open the Quillpost desktop app to access your local mail.')} />;


  const first = total === 0 ? 0 : pageIndex * PAGE_SIZE + 1;
  const currentKey = `${JSON.stringify(query)}|${cursors[pageIndex] ?? null}`;
  const filtered = !!query.filters && (query.filters.unread || query.filters.flagged || query.filters.attachments);
  const listState: string[] | null =
    page.rows.length > 0 || loadedQuery === `failed|${currentKey}`
      ? null
      : loadedQuery !== currentKey
        ? [t('Loading messages…')]
        : query.search
          ? [t('No messages found'), t('Try another word or search a different folder.')]
          : filtered
            ? [t('No messages to show'), t('Choose another folder or adjust your filters.')]
            : [t('This folder is empty.')];
  const last = pageIndex * PAGE_SIZE + page.rows.length;

  const folderItem = (key: string, label: string, selected: boolean, onSelect: () => void, badge?: number, depth = 1, folder?: Folder): ReactNode => (
    <li
      key={key}
      id={folder ? `folder-${folder.id}` : `folder-${key}`}
      role="treeitem"
      aria-level={depth}
      aria-selected={selected}
      tabIndex={selected ? 0 : -1}
      className={`folder${selected ? ' selected' : ''}${folder && dropTarget === folder.id ? ' drop-target' : ''}`}
      onClick={onSelect}
      onContextMenu={
        folder
          ? (e) => {
              e.preventDefault();
              setMenu({ folder, x: e.clientX, y: e.clientY });
            }
          : undefined
      }
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          onSelect();
        } else if (folder && (e.key === 'ContextMenu' || (e.shiftKey && e.key === 'F10'))) {
          e.preventDefault();
          const box = e.currentTarget.getBoundingClientRect();
          setMenu({ folder, x: box.left + 16, y: box.bottom });
        }
      }}
      {...(folder ? dropHandlers(folder) : {})}
    >
      <span className="folder-name">{label}</span>
      {badge ? <span className="badge" aria-label={`${badge} ${t('unread messages')}`}>{badge}</span> : null}
    </li>
  );

  const pick = (next: FolderChoice) => {
    setChoice(next);
    setSelection(EMPTY_SELECTION);
  };

  // Mail actions that more than one ribbon tab offers.
  const moveButton = (
    <button type="button" disabled={!transferAccount} onClick={() => setTransferMode('move')}>
      {t('Move to…')}
    </button>
  );
  const copyButton = (
    <button type="button" disabled={!transferAccount} onClick={() => setTransferMode('copy')}>
      {t('Copy to…')}
    </button>
  );
  const archiveButton = (
    <button type="button" disabled={!archiveTo} onClick={archive}>
      {t('Archive')}
    </button>
  );
  const flagButtons = (
    <>
      <button type="button" disabled={!seenAllowed} onClick={toggleSeen}>
        {primaryRow && !primaryRow.flags.seen ? t('Mark read') : t('Mark unread')}
      </button>
      <button type="button" disabled={!flagAllowed} aria-pressed={primaryRow?.flags.flagged ?? false} onClick={toggleFlag}>
        {t('Flag message')}
      </button>
      {notSpamAllowed && (
        <button type="button" onClick={notSpam}>
          {t('Not spam')}
        </button>
      )}
    </>
  );

  return (
    <div data-window="main" className={`app theme-${settings?.theme ?? 'system'} density-${settings?.density ?? 'normal'}`}>
      <nav className="rail" aria-label={t('Quillpost')}>
        {profiles && profiles.profiles.length > 0 && (
          <label className="profile-switcher">
            <span className="visually-hidden">{t('Account profiles')}</span>
            <select
              aria-label={t('Account profiles')}
              value={profiles.active_profile_id ?? ''}
              onChange={(e) => {
                backend.profilesSelect({ id: e.target.value || null }).then(() => loadTree(), report);
              }}
            >
              <option value="">{t('All accounts')}</option>
              {profiles.profiles.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name}
                </option>
              ))}
            </select>
          </label>
        )}
        {(['mail', 'calendar', 'people', 'tasks'] as const).map((s) => (
          <button key={s} type="button" aria-pressed={surface === s} onClick={() => setSurface(s)}>
            {t({ mail: msg('Mail'), calendar: msg('Calendar'), people: msg('People'), tasks: msg('Tasks') }[s])}
          </button>
        ))}
        <button type="button" onClick={() => openAccounts()}>
          {t('Accounts')}
        </button>
        <button type="button" onClick={openSettings}>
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
        <button type="button" aria-keyshortcuts="Control+J" onClick={() => setAssistantOpen(true)}>
          {t('Ask Quillpost')}
        </button>
        <button type="button" aria-keyshortcuts="Control+K" onClick={() => setCommandsOpen(true)}>
          {t('Commands')}
        </button>
        <AiIndicator onOpenSettings={openAiSettings} onChoice={setAiChoice} />
        {surface === 'mail' && settings && (
          <button type="button" aria-pressed={settings.calendarOverview} onClick={() => setCalendarOverview(!settings.calendarOverview)}>
            {settings.calendarOverview ? t('Hide calendar overview') : t('Show calendar overview')}
          </button>
        )}
      </header>
      <ErrorBanner text={error} onDismiss={() => { setError(null); setGooglePermission(null); }} />
      {googlePermission && (
        <button type="button" className="google-permission" onClick={() => authorizeGoogleDeletion(googlePermission)}>
          {t('Allow permanent deletion in Google')}
        </button>
      )}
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
      {signInFor && (
        <AccountSetup
          update={signInFor}
          onClose={() => setSignInFor(null)}
          onAdded={() => {
            setSignInFor(null);
            void loadTree();
            loadSync();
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
      {menu && (
        <PopupMenu
          label={menu.folder ? t('Folder actions') : t('Mail commands')}
          items={menu.folder ? folderMenuItems(menu.folder) : rowMenuItems()}
          x={menu.x}
          y={menu.y}
          onClose={() => setMenu(null)}
        />
      )}
      <AiReminder later={aiChoice === 'later'} onOpenSettings={openAiSettings} />
      {introOpen && !introDone && !setupOpen && !signInFor && !assistantOpen && (
        <AiIntroduction onClose={() => setIntroDone(true)} onChosen={() => setIntroDone(true)} />
      )}
      {assistantOpen && (
        <AssistantPanel
          sourceMessageId={openId}
          accounts={accounts}
          onClose={() => setAssistantOpen(false)}
          onOpenSettings={openAiSettings}
          onOpenDraft={(draftId) => openCompose('New', draftId)}
          onReport={setNotice}
        />
      )}
      {commandsOpen && <CommandList entries={commandEntries()} onClose={() => setCommandsOpen(false)} />}
      {driveSave && (
        <DrivePanel
          mode="save"
          accountId={driveSave.accountId}
          messageIds={driveSave.ids}
          onCancel={() => setDriveSave(null)}
          onSaved={() => {
            setDriveSave(null);
            setNotice(t('Saving to Drive…'));
            loadJobs();
          }}
        />
      )}
      {transferMode && transferAccount && (
        <MoveDialog
          mode={transferMode}
          rows={selectedRows}
          source={transferAccount}
          folders={folders}
          accounts={accounts}
          busy={transferBusy}
          onCancel={() => setTransferMode(null)}
          onChoose={(target) => void transfer(transferMode, selectedRows, target)}
        />
      )}
      {folderDialog && (
        <FolderDialog
          request={folderDialog}
          onClose={() => setFolderDialog(null)}
          onDone={(text) => {
            setFolderDialog(null);
            if (text) setNotice(text);
            void loadTree();
          }}
        />
      )}
      {surface !== 'mail' ? (
        <main className="surface-placeholder">
          <SurfaceUnavailable surface={surface} target={surface === 'calendar' ? calendarTarget : null} />
        </main>
      ) : (
        <main className={`mail-surface pane-${settings?.readingPane ?? 'right'}`}>
          <section className="folder-pane" style={{ width: folderPane.value }} aria-label={t('Folders')}>
            <h2>{activeProfile ? activeProfile.name : t('Folders')}</h2>
            <button
              type="button"
              disabled={!createRoot}
              onClick={() => createRoot && setFolderDialog({ kind: 'create', folder: null, account: createRoot })}
            >
              {t('Create folder')}
            </button>
            <button type="button" onClick={() => setSetupOpen(true)}>
              {t('Add account')}
            </button>
            {shownAccounts.length === 0 ? (
              <p className="tree-hint">{t('Add an account to get started.')}</p>
            ) : shownAccounts.every((a) => a.kind === 'Local') ? (
              <p className="tree-hint">{t('Local Folders is available offline. Add an account to synchronize mail.')}</p>
            ) : null}
            <ul role="tree" aria-label={t('Folders')} onKeyDown={moveTreeFocus}>
              <li role="none" className="group">
                <span className="group-label">{activeProfile ? t('All Accounts in {0}', activeProfile.name) : t('All Accounts')}</span>
                <ul role="group" aria-label={activeProfile ? t('All Accounts in {0}', activeProfile.name) : t('All Accounts')}>
                  {UNIFIED.map((u) =>
                    folderItem(u.id, t(u.label), 'unified' in choice && choice.unified === u.id, () => pick({ unified: u.id }), u.count ? counts[u.count] : undefined, 2),
                  )}
                </ul>
              </li>
              {shownAccounts.map((a) => (
                <li role="none" className="group" key={a.id}>
                  <span className="group-label">{a.display_name || a.email}</span>
                  <button
                    type="button"
                    className="account-status link-button"
                    title={t('Show synchronization details')}
                    onClick={() => openAccounts(a.id)}
                  >
                    {accountStatusLine(a, syncStates.get(a.id))}
                  </button>
                  {syncStates.get(a.id)?.state === 'backoff' && (
                    <button type="button" onClick={() => reconnect(a.id)}>
                      {t('Retry')}
                    </button>
                  )}
                  {a.kind !== 'Local' && (syncStates.get(a.id)?.state === 'auth_required' || (!syncStates.get(a.id) && a.status === 'AuthRequired')) && (
                    <button type="button" aria-label={`${t('Sign in')} · ${a.display_name || a.email}`} onClick={() => setSignInFor(a)}>
                      {t('Sign in')}
                    </button>
                  )}
                  <ul role="group" aria-label={a.display_name || a.email}>
                    {folders
                      .filter((f) => f.account_id === a.id)
                      .map((f) =>
                        folderItem(f.id, f.name, 'folder' in choice && choice.folder === f.id, () => pick({ folder: f.id }), f.counts.unread || undefined, 2, f),
                      )}
                  </ul>
                </li>
              ))}
            </ul>
            <Activity jobs={jobs} folders={folders} accounts={accounts} onControl={(command, id) => call(command, { id }).then(loadJobs, report)} />
            <p className="stored-here">{t('Stored on this computer')}</p>
          </section>
          {folderPane.divider}
          <section
            className="list-pane"
            aria-label={t('Messages')}
            style={
              settings?.readingPane === 'bottom'
                ? { flex: `0 0 ${listHeight.value}px`, width: '100%' }
                : settings?.readingPane === 'off'
                  ? { flex: '1 1 auto' }
                  : { flex: `0 0 ${listWidth.value}px` }
            }
          >
            <div className="ribbon-tabs" role="tablist" onKeyDown={moveRibbonTab}>
              {RIBBON_TABS.map(([tab, label]) => (
                <button
                  key={tab}
                  type="button"
                  role="tab"
                  id={`ribbon-tab-${tab}`}
                  aria-selected={ribbonTab === tab}
                  aria-controls={`ribbon-${tab}`}
                  tabIndex={ribbonTab === tab ? 0 : -1}
                  onClick={() => setRibbonTab(tab)}
                >
                  {t(label)}
                </button>
              ))}
            </div>
            {ribbonTab === 'home' && (
              <div className="toolbar ribbon" role="toolbar" id="ribbon-home" aria-label={t('Home')}>
                <button type="button" disabled={!canNew} aria-keyshortcuts="Control+N" onClick={newMessage}>
                  {t('New message')}
                </button>
                <button type="button" disabled={!canReply} aria-keyshortcuts="Control+R" onClick={() => respond('Reply')}>
                  {t('Reply')}
                </button>
                <button type="button" disabled={!canReply} aria-keyshortcuts="Control+Shift+R" onClick={() => respond('ReplyAll')}>
                  {t('Reply all')}
                </button>
                <button type="button" disabled={!canReply} aria-keyshortcuts="Control+Shift+F" onClick={() => respond('Forward')}>
                  {t('Forward')}
                </button>
                <button type="button" disabled={!deleteAllowed} aria-keyshortcuts="Delete" onClick={() => void deleteSelection()}>
                  {t('Delete')}
                </button>
                {archiveButton}
                {moveButton}
                {copyButton}
                {flagButtons}
                <button type="button" onClick={syncAll} aria-keyshortcuts="F9">
                  {t('Send &amp; Receive')}
                </button>
                {inLocalFolder && (
                  <button type="button" onClick={() => void importMail()}>
                    {t('Import mail')}
                  </button>
                )}
              </div>
            )}
            {ribbonTab === 'organize' && (
              <div className="toolbar ribbon" role="toolbar" id="ribbon-organize" aria-label={t('Organize')}>
                {moveButton}
                {copyButton}
                {archiveButton}
                {flagButtons}
                <button
                  type="button"
                  disabled={!driveAccount}
                  title={t('Save selected messages to Drive')}
                  onClick={() => driveAccount && setDriveSave({ accountId: driveAccount.id, ids: selectedRows.map((r) => r.id) })}
                >
                  {t('Save to Drive')}
                </button>
                <button
                  type="button"
                  disabled={!createRoot}
                  onClick={() => createRoot && setFolderDialog({ kind: 'create', folder: selectedFolder, account: selectedFolder ? selectedFolderAccount : createRoot })}
                >
                  {t('New folder')}
                </button>
              </div>
            )}
            {ribbonTab === 'tools' && (
              <div className="toolbar ribbon" role="toolbar" id="ribbon-tools" aria-label={t('Tools')}>
                <button type="button" disabled={!inLocalFolder} onClick={() => void importMail()}>
                  {t('Import mail')}
                </button>
                <button type="button" disabled={!exportable(selectedRows)} onClick={() => void exportSelection()}>
                  {t('Export selected message')}
                </button>
                <button type="button" onClick={syncAll} aria-keyshortcuts="F9">
                  {t('Send &amp; Receive')}
                </button>
                <button type="button" aria-keyshortcuts="Control+K" onClick={() => setCommandsOpen(true)}>
                  {t('Commands')}
                </button>
              </div>
            )}
            {settings && (
              <ViewControls
                settings={settings}
                onSave={(patch) => saveSettings(patch).then(loadSettings, report)}
              />
            )}
            <div className="list-body">
              {listState && (
                <div className="list-state" role="status">
                  {listState.map((line) => (
                    <p key={line}>{line}</p>
                  ))}
                </div>
              )}
              <MessageList
                rows={page.rows}
                selection={selection}
                onSelect={setSelection}
                onOpen={(row) => void openRow(row)}
                onRowMenu={(_, x, y) => setMenu({ folder: null, x, y })}
                onDragRows={startDrag}
                onDragEnd={() => {
                  dragging.current = null;
                  setDropTarget(null);
                }}
                compact={settings?.density === 'compact'}
                grouped={(settings?.groups ?? true) && (settings?.sort ?? 'received_desc').startsWith('received_')}
                now={now()}
              />
            </div>
            <div className="page-bar">
              <span>{total === 0 ? t('0 messages') : `${first}–${last} ${t('of {0}', total)}`}</span>
              <button type="button" disabled={page.rows.length === 0} aria-keyshortcuts="Control+A" onClick={() => setSelection(selectAll(page.rows.map((r) => r.id)))}>
                {t('Select page')}
              </button>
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
          {settings?.readingPane === 'bottom' ? listHeight.divider : settings?.readingPane !== 'off' ? listWidth.divider : null}
          {settings?.readingPane !== 'off' && (
            <section className="reading-pane" aria-label={t('Reading pane')}>
              {message ? (
                <ReadingView
                  message={message}
                  onLoadImages={() => loadImages(message.headers.id, 'once').then(() => loadMessage(), report)}
                  onNotice={setNotice}
                  onError={report}
                />
              ) : bodyMissing ? (
                <BodyMissing failed={downloadFailed} onDownload={() => void downloadBody(bodyMissing)} onOpenSettings={openContentSettings} />
              ) : (
                <p className="reading-empty">{selection.selected.size > 1 ? null : t('Select a message to read')}</p>
              )}
            </section>
          )}
          {settings?.calendarOverview && <CalendarOverview now={overviewNow} onClose={() => setCalendarOverview(false)} />}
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
function SurfaceUnavailable(props: { surface: Surface; target: { id: string; when: string } | null }) {
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    const command = { calendar: backend.calendarsList, people: backend.addressbooksList, tasks: backend.tasklistsList, mail: null }[props.surface];
    if (!command) return;
    let live = true;
    command().then(
      () => live && setText(null),
      (e) => live && setText(failureText(e)),
    );
    return () => {
      live = false;
    };
  }, [props.surface]);
  return (
    <div data-appointment={props.target?.id} data-around={props.target?.when}>
      <ErrorBanner text={text} />
    </div>
  );
}

