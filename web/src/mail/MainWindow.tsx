// The main window: navigation rail, header, error banner and the mail surface. The surfaces draw
// themselves (Rail, AppHeader, FolderPane, Ribbon, MessageListPane, ReadingPane); the hooks keep the
// mailbox, the pages of the list, the open message and the window's events.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { Account, Folder, MessageRow } from '../bindings';
import { backend, call, inShell, pickDirectory, pickFiles, reportPagePainted } from '../bridge';
import { failureText, msg, t, translateBackendMessage } from '../i18n';
import { readSettings, saveSettings, type CheckedSettings } from '../settings';
import { CalendarOverview } from './CalendarOverview';
import { CalendarSurface } from '../calendar/CalendarSurface';
import { PeopleSurface } from '../people/PeopleSurface';
import { TasksSurface } from '../tasks/TasksSurface';
import { AiReminder } from '../app/assistant';
import { AssistantPanel } from '../app/AssistantPanel';
import { AiIntroduction, introductionWanted } from '../app/AiIntroduction';
import { ConfirmDialog, OutsideShell, useLanguage } from '../app/common';
import { CommandList } from '../app/CommandList';
import { PopupMenu } from '../app/menu';
import { canWriteFrom, exportable, isEditableDraft, pendingSources, setFlags } from './actions';
import { FolderDialog, type FolderDialogRequest } from './FolderDialog';
import { MoveDialog } from './MoveDialog';
import { DrivePanel } from '../drive/DrivePanel';
import { ViewControls } from './ViewControls';
import { usePaneSize } from './Divider';
import { AccountSetup } from '../accounts/AccountSetup';
import { FolderPane } from './FolderPane';
import { buildQuery, isEmlFile, type FolderChoice, type Surface } from './mail_view';
import { MessageListPane } from './MessageListPane';
import { ReadingPane } from './ReadingPane';
import { loadImages } from './ReadingView';
import { Ribbon, type MailActs, type MailAllowed, type RibbonTab } from './Ribbon';
import { EMPTY_SELECTION, selectAll, type Selection } from './selection';
import { useMailbox } from './use_mailbox';
import { useMailEvents } from './use_mail_events';
import { useMessagePages } from './use_message_pages';
import { useOpenMessage } from './use_open_message';
import { serverSearchPlan, useServerSearch } from './use_server_search';
import { useWindowKeys } from './use_window_keys';
import { AppHeader, Rail, StatusArea } from './WindowFrame';
import { selectionRules } from './selection_rules';
import { commandEntries, folderMenuItems, mailKey, rowMenuItems, type WindowActs } from './mail_commands';
import { useDeletion } from './use_deletion';
import { useTransfer } from './use_transfer';
import { useMailWindows } from './use_mail_windows';
import { useAppearance } from '../ui/appearance';
import { RestoreOffer } from '../compose/RestoreOffer';

/** The notices that offer the Undo button: each promises that undo is, or will be, available. */
const UNDO_NOTICES = [
  'Moved to Deleted Items. Undo is available.',
  'Moving to Deleted Items. Undo is available after the move finishes.',
  'Not restored yet: Deleted Items has not synchronized. Try Undo again in a moment.',
];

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
  const [introOpen, setIntroOpen] = useState(false);
  /** The appointment a reminder asked to show, for the calendar surface. */
  const [calendarTarget, setCalendarTarget] = useState<{ id: string; when: string } | null>(null);
  const [settings, setSettings] = useState<CheckedSettings | null>(null);
  useAppearance(settings?.theme, settings?.density);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const reconnecting = useRef(new Set<string>());
  const [choice, setChoice] = useState<FolderChoice>({ unified: 'unified_inbox' });
  const [searchText, setSearchText] = useState('');
  const [search, setSearch] = useState('');
  const [selection, setSelection] = useState<Selection>(EMPTY_SELECTION);
  const searchRef = useRef<HTMLInputElement>(null);
  const settingsSeq = useRef(0);
  const [setupOpen, setSetupOpen] = useState(false);
  const [menu, setMenu] = useState<{ folder: Folder | null; x: number; y: number } | null>(null);
  const [driveSave, setDriveSave] = useState<{ accountId: string; ids: string[] } | null>(null);
  const [commandsOpen, setCommandsOpen] = useState(false);
  const [ribbonTab, setRibbonTab] = useState<RibbonTab>('home');
  const [folderDialog, setFolderDialog] = useState<FolderDialogRequest | null>(null);
  const [signInFor, setSignInFor] = useState<Account | null>(null);
  const openingDrafts = useRef(new Set<string>());

  const report = useCallback((e: unknown) => setError(failureText(e)), []);
  const mailbox = useMailbox(report, setChoice);
  const { accounts, allAccounts, folders, jobs, profiles, loadTree, loadSync, loadJobs, applyJobProgress } = mailbox;
  // Once offered, the introduction stays until the user closes or answers it, or a choice is seen to
  // have been made elsewhere: a status read that fails meanwhile does not take it away.
  useEffect(() => {
    if (introductionWanted(aiChoice, allAccounts)) setIntroOpen(true);
    else if (aiChoice !== null && aiChoice !== 'undecided') setIntroOpen(false);
  }, [aiChoice, allAccounts]);

  const activeProfile = profiles?.profiles.find((p) => p.id === profiles.active_profile_id) ?? null;
  const profileId = activeProfile?.id ?? null;
  /** The profile scope: a change returns the surface to the unified inbox with nothing selected or searched. */
  const scopeKey = activeProfile ? `${activeProfile.id}:${activeProfile.account_ids.join(',')}` : 'all';
  const query = useMemo(() => buildQuery(choice, search, settings, profileId), [choice, search, settings, profileId]);
  const pending = useMemo(() => pendingSources(jobs), [jobs]);
  const latestTree = useRef({ folders, accounts });
  latestTree.current = { folders, accounts };
  const shell = inShell();

  const loadSettings = useCallback(async () => {
    const mine = ++settingsSeq.current;
    try {
      const s = await readSettings();
      if (mine === settingsSeq.current) setSettings(s);
    } catch (e) {
      if (mine === settingsSeq.current) report(e);
    }
  }, [report]);

  /** Server search results shown in place of the page, for the page's reloads to keep their selection. */
  const resultRows = useRef<readonly MessageRow[] | null>(null);
  const pages = useMessagePages(settings, query, report, setSelection, resultRows);
  const { page, loadPage } = pages;
  const shownAccounts = activeProfile ? accounts.filter((a) => activeProfile.account_ids.includes(a.id)) : accounts;
  const server = useServerSearch(
    JSON.stringify([search.trim(), choice, scopeKey]),
    shownAccounts.map((a) => a.id),
    report,
  );
  const serverPlan = serverSearchPlan(choice, folders, accounts, shownAccounts);
  /** The rows the list shows: the server's results while they are open, else the page. */
  const rows = server.state.kind === 'results' ? server.state.rows : page.rows;
  resultRows.current = server.state.kind === 'results' ? server.state.rows : null;
  const searchServer = () => {
    setSelection(EMPTY_SELECTION);
    void server.start(search, serverPlan.scope);
  };
  const closeServerResults = () => {
    setSelection(EMPTY_SELECTION);
    server.close();
  };

  const openId = selection.selected.size === 1 ? selection.primary : null;
  const reading = useOpenMessage(openId, settings, report, setNotice, latestTree);
  const { loadMessage, downloadBody } = reading;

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

  // The first picture worth waiting for is the folder tree: once it is drawn (two frames later), the
  // shell is told, and start-up is measured to that moment.
  const painted = useRef(false);
  useEffect(() => {
    if (!shell || painted.current || accounts.length === 0) return;
    painted.current = true;
    requestAnimationFrame(() => requestAnimationFrame(() => void reportPagePainted().catch(() => undefined)));
  }, [shell, accounts]);

  useEffect(() => {
    if (shell) void loadMessage();
  }, [shell, loadMessage]);

  // The handlers read the latest state when an event arrives.
  const latest = useRef({ choice, openId, loadTree, loadPage, loadMessage, loadSettings, loadJobs, applyJobProgress, loadSync, folders, accounts });
  latest.current = { choice, openId, loadTree, loadPage, loadMessage, loadSettings, loadJobs, applyJobProgress, loadSync, folders, accounts };
  // The jobs started from this window whose outcome is still awaited: a failure shows its error here.
  const watchedJobs = useRef(new Set<string>());
  const watchJob = useCallback((id: string) => {
    watchedJobs.current.add(id);
  }, []);
  useEffect(() => {
    for (const id of [...watchedJobs.current]) {
      const job = jobs.find((j) => j.id === id);
      if (!job || (job.state !== 'failed' && job.state !== 'done' && job.state !== 'cancelled')) continue;
      watchedJobs.current.delete(id);
      if (job.error && job.state !== 'cancelled') setError(translateBackendMessage(job.error));
    }
  }, [jobs]);
  useMailEvents(shell, latest, { error: setError, notice: setNotice, surface: setSurface, calendarTarget: setCalendarTarget, watchJob });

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

  // The first scope read with the profiles is where the window starts, not a change: a folder chosen or a
  // search typed before the profiles arrived stays.
  const lastScope = useRef<string | null>(profiles ? scopeKey : null);
  useEffect(() => {
    if (!profiles) return;
    if (lastScope.current === null) {
      lastScope.current = scopeKey;
      return;
    }
    if (lastScope.current === scopeKey) return;
    lastScope.current = scopeKey;
    setChoice({ unified: 'unified_inbox' });
    setSelection(EMPTY_SELECTION);
    setSearchText('');
    setSearch('');
  }, [scopeKey, profiles]);

  // Any change of folder, search, sort or filters starts again at the first page.
  const restartPages = pages.restart;
  useEffect(() => {
    restartPages();
  }, [restartPages, choice, search, scopeKey, settings?.sort, settings?.filters.unread, settings?.filters.flagged, settings?.filters.attachments]);

  const windows = useMailWindows(settings, setError, report);
  const { openMessageWindow, openCompose, openRestored, openAccounts, openSettings, openAiSettings, openContentSettings } = windows;
  const deletion = useDeletion({ rows, selection, folders, accounts, pending, jobs, notice, setSelection, setNotice, setError, report });
  const { deleteSelection, deletePermanently, authorizeGoogleDeletion, undo, canUndo, askPermanent, setAskPermanent, googlePermission, setGooglePermission } =
    deletion;

  const reconnect = useCallback(
    (id: string) => {
      if (reconnecting.current.has(id)) return;
      reconnecting.current.add(id);
      backend
        .accountsReconnect({ id })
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
    if (folder && l.accounts.find((a) => a.id === folder.account_id)?.behaviour.syncs_with_server === false) {
      void l.loadTree();
      void l.loadPage();
      return;
    }
    backend.syncNow({ accountId: null }).then(() => setNotice(t('Sync requested.')), report);
  }, [report]);

  // --- What the selection allows ------------------------------------------------------------------
  const selectedRows = useMemo(() => rows.filter((r) => selection.selected.has(r.id)), [rows, selection.selected]);
  const primaryRow = rows.find((r) => r.id === selection.primary) ?? null;
  const {
    canNew,
    canReply,
    canEditDraft,
    transferAccount,
    driveAccount,
    archiveTo,
    seenAllowed,
    flagAllowed,
    deleteAllowed,
    selectedFolder,
    selectedFolderAccount,
    inLocalFolder,
    createRoot,
    notSpamAllowed,
  } = selectionRules({ selectedRows, choice, folders, accounts, shownAccounts, pending });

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
    setFlags(
      selectedRows.map((r) => r.id),
      { seen: !primaryRow.flags.seen },
    ).then(() => loadPage(), report);
  }, [seenAllowed, primaryRow, selectedRows, loadPage, report]);

  const toggleFlag = useCallback(() => {
    if (!flagAllowed || !primaryRow) return;
    setFlags(
      selectedRows.map((r) => r.id),
      { flagged: !primaryRow.flags.flagged },
    ).then(() => loadPage(), report);
  }, [flagAllowed, primaryRow, selectedRows, loadPage, report]);

  const transfers = useTransfer({ rows, selection, selectedRows, accounts, pending, setSelection, setNotice, loadJobs, loadPage, report });
  const { transferMode, setTransferMode, transferBusy, transfer } = transfers;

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
      const picked = await pickFiles({ multiple: true, filterName: t('Email messages'), extensions: ['eml'] });
      if (!picked || !picked.length) return;
      // Only .eml files are imported; the others are named as refused, not counted as queued.
      const paths = picked.filter(isEmlFile);
      if (paths.length < picked.length) setError(t('Only .eml files can be imported in Phase 0'));
      if (!paths.length) return;
      const job = await backend.messagesImportFiles({ paths, folderId: selectedFolder.id });
      watchJob(job.id);
      setNotice(t('Import queued: {0} {1}.', paths.length, paths.length === 1 ? t('.eml file') : t('.eml files')));
      loadJobs();
    } catch (e) {
      report(e);
    }
  }, [selectedFolder, inLocalFolder, loadJobs, report, watchJob]);

  const exportSelection = useCallback(async () => {
    if (!exportable(selectedRows)) return;
    try {
      const dir = await pickDirectory({ title: t('Export mail'), accept: t('Export') });
      if (!dir) return;
      await backend.messagesExportEml({ ids: selectedRows.map((r) => r.id), dir });
      setNotice(t('Export queued.'));
      loadJobs();
    } catch (e) {
      report(e);
    }
  }, [selectedRows, loadJobs, report]);

  const allowed: MailAllowed = {
    newMessage: canNew,
    reply: canReply,
    delete: deleteAllowed,
    transfer: !!transferAccount,
    archive: !!archiveTo,
    seen: seenAllowed,
    flag: flagAllowed,
    notSpam: notSpamAllowed,
    saveToDrive: !!driveAccount,
    createFolder: !!createRoot,
    importMail: inLocalFolder,
    exportMail: exportable(selectedRows),
    primaryUnread: !!primaryRow && !primaryRow.flags.seen,
    primaryFlagged: primaryRow?.flags.flagged ?? false,
  };
  const act: MailActs = {
    newMessage: () => newMessage(),
    respond,
    delete: () => void deleteSelection(),
    transfer: (mode) => setTransferMode(mode),
    archive: () => archive(),
    toggleSeen: () => toggleSeen(),
    toggleFlag: () => toggleFlag(),
    notSpam: () => notSpam(),
    sync: () => syncAll(),
    importMail: () => void importMail(),
    exportMail: () => void exportSelection(),
    saveToDrive: () => driveAccount && setDriveSave({ accountId: driveAccount.id, ids: selectedRows.map((r) => r.id) }),
    newFolder: () => createRoot && setFolderDialog({ kind: 'create', folder: selectedFolder, account: selectedFolder ? selectedFolderAccount : createRoot }),
    commands: () => setCommandsOpen(true),
  };

  const win: WindowActs = {
    assistant: () => setAssistantOpen(true),
    search: () => searchRef.current?.focus(),
    addAccount: () => setSetupOpen(true),
    accounts: () => openAccounts(),
    settings: () => openSettings(),
    surface: (s) => setSurface(s),
    editDraft: () => primaryRow && void openRow(primaryRow),
    undo: () => void undo(),
  };
  const markAllRead = (folder: Folder) =>
    void backend.foldersMarkAllRead({ id: folder.id }).then(() => setNotice(t('Folder action queued. Synchronization applies server changes.')), report);

  // Mail keys while no dialog or text field has focus. The handler of the latest render answers,
  // so a key pressed right after a change already sees it.
  const quiet = surface === 'mail' && !askPermanent && !setupOpen && !signInFor && !transferMode && !commandsOpen && !menu && !folderDialog;
  useWindowKeys((e) => mailKey(e, quiet, selection.selected.size > 0, act, win));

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

  const pick = (next: FolderChoice) => {
    setChoice(next);
    setSelection(EMPTY_SELECTION);
  };

  return (
    <div data-window="main" className={`app theme-${settings?.theme ?? 'system'} density-${settings?.density ?? 'normal'}`}>
      <Rail
        profiles={profiles}
        surface={surface}
        onProfile={(id) => {
          backend.profilesSelect({ id }).then(() => loadTree(), report);
        }}
        onSurface={setSurface}
        onAccounts={() => openAccounts()}
        onSettings={openSettings}
      />
      <AppHeader
        surface={surface}
        searchRef={searchRef}
        searchText={searchText}
        onSearchText={setSearchText}
        onAssistant={() => setAssistantOpen(true)}
        onCommands={() => setCommandsOpen(true)}
        onAiSettings={openAiSettings}
        onAiChoice={setAiChoice}
        calendarOverview={settings ? settings.calendarOverview : null}
        onCalendarOverview={(shown) => void setCalendarOverview(shown)}
      />
      <StatusArea
        error={error}
        onDismissError={() => {
          setError(null);
          setGooglePermission(null);
        }}
        googlePermission={googlePermission}
        onAuthorizeGoogle={authorizeGoogleDeletion}
        notice={notice}
        onUndo={canUndo && UNDO_NOTICES.some((text) => notice === t(text)) ? () => void undo() : undefined}
      />
      {setupOpen && (
        <AccountSetup
          onClose={() => setSetupOpen(false)}
          onAdded={(account) => {
            setSetupOpen(false);
            mailbox.openWhenListed(account.id);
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
          items={
            menu.folder
              ? folderMenuItems(menu.folder, folders, accounts, { markAllRead, dialog: setFolderDialog })
              : rowMenuItems(allowed, act, primaryRow, (row) => void openRow(row))
          }
          x={menu.x}
          y={menu.y}
          onClose={() => setMenu(null)}
        />
      )}
      <AiReminder later={aiChoice === 'later'} onOpenSettings={openAiSettings} />
      {introOpen && !introDone && !setupOpen && !signInFor && !assistantOpen && (
        <AiIntroduction onClose={() => setIntroDone(true)} onChosen={() => setIntroDone(true)} />
      )}
      {!setupOpen && !(introOpen && !introDone) && <RestoreOffer onRestore={openRestored} onError={setError} />}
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
      {commandsOpen && (
        <CommandList
          entries={commandEntries({ ...allowed, sync: accounts.some((a) => a.behaviour.syncs_with_server), editDraft: canEditDraft }, act, win)}
          onClose={() => setCommandsOpen(false)}
        />
      )}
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
      {surface === 'calendar' ? (
        <CalendarSurface accounts={allAccounts} shownAccountIds={activeProfile ? activeProfile.account_ids : null} target={calendarTarget} now={props.now} />
      ) : surface === 'people' ? (
        <PeopleSurface accounts={allAccounts} shownAccountIds={activeProfile ? activeProfile.account_ids : null} />
      ) : surface === 'tasks' ? (
        <TasksSurface accounts={allAccounts} shownAccountIds={activeProfile ? activeProfile.account_ids : null} />
      ) : (
        <main className={`mail-surface pane-${settings?.readingPane ?? 'right'}`}>
          <FolderPane
            width={folderPane.value}
            profileName={activeProfile ? activeProfile.name : null}
            shownAccounts={shownAccounts}
            accounts={accounts}
            folders={folders}
            counts={mailbox.counts}
            syncStates={mailbox.syncStates}
            unconfirmed={mailbox.unconfirmed}
            onDismissUnconfirmed={mailbox.dismissUnconfirmed}
            jobs={jobs}
            choice={choice}
            dropTarget={transfers.dropTarget}
            createRoot={createRoot}
            onPick={pick}
            onFolderMenu={(folder, x, y) => setMenu({ folder, x, y })}
            dropHandlers={transfers.dropHandlers}
            onCreateFolder={(account) => setFolderDialog({ kind: 'create', folder: null, account })}
            onAddAccount={() => setSetupOpen(true)}
            onOpenAccount={(id) => openAccounts(id)}
            onReconnect={reconnect}
            onSignIn={setSignInFor}
            onJobControl={(command, id) => call(command, { id }).then(loadJobs, report)}
          />
          {folderPane.divider}
          <section
            className="list-pane"
            aria-label={t('Messages')}
            style={
              settings?.readingPane === 'bottom'
                ? { flex: `0 0 ${listHeight.value}px`, height: listHeight.value, width: '100%' }
                : settings?.readingPane === 'off'
                  ? { flex: '1 1 auto' }
                  : { flex: `0 0 ${listWidth.value}px` }
            }
          >
            <Ribbon tab={ribbonTab} onTab={setRibbonTab} allowed={allowed} act={act} />
            {settings && <ViewControls settings={settings} onSave={(patch) => saveSettings(patch).then(loadSettings, report)} />}
            <MessageListPane
              listState={pages.listState}
              range={pages.range}
              hasPrevious={pages.pageIndex > 0}
              hasNext={!!page.next_cursor}
              onSelectPage={() => setSelection(selectAll(rows.map((r) => r.id)))}
              onPrevious={pages.previous}
              onNext={pages.next}
              serverSearch={
                search.trim() ? { state: server.state, refusal: serverPlan.refusal, onSearch: searchServer, onClose: closeServerResults } : undefined
              }
              rows={rows}
              selection={selection}
              onSelect={setSelection}
              onOpen={(row) => void openRow(row)}
              onRowMenu={(_, x, y) => setMenu({ folder: null, x, y })}
              onDragRows={transfers.startDrag}
              onDragEnd={transfers.endDrag}
              compact={settings?.density === 'compact'}
              grouped={(settings?.groups ?? true) && (settings?.sort ?? 'received_desc').startsWith('received_')}
              now={now()}
            />
          </section>
          {settings?.readingPane === 'bottom' ? listHeight.divider : settings?.readingPane !== 'off' ? listWidth.divider : null}
          {settings?.readingPane !== 'off' && (
            <ReadingPane
              message={reading.message}
              bodyMissing={reading.bodyMissing}
              downloadFailed={reading.downloadFailed}
              several={selection.selected.size > 1}
              onLoadImages={(message) => loadImages(message.headers.id, 'once').then(() => loadMessage(), report)}
              onDownload={(id) => void downloadBody(id)}
              onOpenContentSettings={openContentSettings}
              onNotice={setNotice}
              onError={report}
            />
          )}
          {settings?.calendarOverview && (
            <CalendarOverview now={overviewNow} onClose={() => setCalendarOverview(false)} onOpenCalendar={() => setSurface('calendar')} />
          )}
        </main>
      )}
    </div>
  );
}
