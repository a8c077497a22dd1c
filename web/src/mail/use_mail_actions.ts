// The main window's mail actions: writing, opening a row, read and flag, archive, not spam, import and
// export, synchronising and reconnecting; what the selection allows of them, as the ribbon, the menus, the
// command list and the keys take them.
import { useCallback, useRef, type RefObject } from 'react';
import type { AccountKind, Folder, MessageRow } from '../bindings';
import { backend, pickDirectory, pickFiles } from '../bridge';
import { t } from '../i18n';
import { canWriteFrom, exportable, isEditableDraft, setFlags } from './actions';
import type { MainWindowEvent, MainWindowState } from './main_window_state';
import { mailKeysQuiet } from './main_window_state';
import { isEmlFile, type FolderChoice } from './mail_view';
import { mailKey, type WindowActs } from './mail_commands';
import type { MailActs, MailAllowed } from './Ribbon';
import type { selectionRules } from './selection_rules';
import { EMPTY_SELECTION } from './selection';
import type { useMailbox } from './use_mailbox';
import type { useMailWindows } from './use_mail_windows';
import type { useTransfer } from './use_transfer';
import { useWindowKeys } from './use_window_keys';
import type { useDeletion } from './use_deletion';
import { behaviourOf } from '../accounts/behaviour';

interface MailActionContext {
  state: MainWindowState;
  dispatch: (e: MainWindowEvent) => void;
  mailbox: ReturnType<typeof useMailbox>;
  windows: ReturnType<typeof useMailWindows>;
  rules: ReturnType<typeof selectionRules>;
  selectedRows: readonly MessageRow[];
  primaryRow: MessageRow | null;
  transfers: ReturnType<typeof useTransfer>;
  latest: RefObject<{
    choice: FolderChoice;
    folders: readonly Folder[];
    accounts: readonly { id: string; kind: AccountKind }[];
    loadTree: () => Promise<void>;
    loadPage: () => Promise<void>;
  }>;
  watchJob: (id: string) => void;
  loadPage: () => Promise<void>;
  report: (e: unknown) => void;
}

/** Import, export and synchronisation: each says in the notice what it queued. */
function useFileAndSyncActions(ctx: MailActionContext) {
  const { dispatch, rules, selectedRows, mailbox, latest, watchJob, report } = ctx;
  const { selectedFolder, inLocalFolder } = rules;
  const { loadJobs } = mailbox;
  const notice = (text: string) => dispatch({ type: 'notice', text });
  const reconnecting = useRef(new Set<string>());

  const reconnect = useCallback(
    (id: string) => {
      if (reconnecting.current.has(id)) return;
      reconnecting.current.add(id);
      backend
        .accountsReconnect({ id })
        .then(() => dispatch({ type: 'notice', text: t('Retry requested. Any server waiting period is respected.') }), report)
        .finally(() => reconnecting.current.delete(id));
    },
    [report],
  );

  const syncAll = useCallback(() => {
    // Local Folders has no server: there the view is read again instead.
    const l = latest.current;
    const chosen = l.choice;
    const folder = 'folder' in chosen ? l.folders.find((f) => f.id === chosen.folder) : undefined;
    if (folder && behaviourOf(l.accounts.find((a) => a.id === folder.account_id))?.syncs_with_server === false) {
      void l.loadTree();
      void l.loadPage();
      return;
    }
    backend.syncNow({ accountId: null }).then(() => dispatch({ type: 'notice', text: t('Sync requested.') }), report);
  }, [report]);

  const importMail = async () => {
    if (!selectedFolder || !inLocalFolder) return;
    try {
      const picked = await pickFiles({ multiple: true, filterName: t('Email messages'), extensions: ['eml'] });
      if (!picked || !picked.length) return;
      // Only .eml files are imported; the others are named as refused, not counted as queued.
      const paths = picked.filter(isEmlFile);
      if (paths.length < picked.length) dispatch({ type: 'failed', error: t('Only .eml files can be imported in Phase 0') });
      if (!paths.length) return;
      const job = await backend.messagesImportFiles({ paths, folderId: selectedFolder.id });
      watchJob(job.id);
      notice(t('Import queued: {0} {1}.', paths.length, paths.length === 1 ? t('.eml file') : t('.eml files')));
      loadJobs();
    } catch (e) {
      report(e);
    }
  };

  const exportSelection = async () => {
    if (!exportable(selectedRows)) return;
    try {
      const dir = await pickDirectory({ title: t('Export mail'), accept: t('Export') });
      if (!dir) return;
      await backend.messagesExportEml({ ids: selectedRows.map((r) => r.id), dir });
      notice(t('Export queued.'));
      loadJobs();
    } catch (e) {
      report(e);
    }
  };

  const markAllRead = (folder: Folder) =>
    void backend.foldersMarkAllRead({ id: folder.id }).then(() => notice(t('Folder action queued. Synchronization applies server changes.')), report);

  return { reconnect, syncAll, importMail, exportSelection, markAllRead };
}

export function useMailActions(ctx: MailActionContext, deletion: ReturnType<typeof useDeletion>, searchRef: RefObject<HTMLInputElement | null>) {
  const { state, dispatch, windows, rules, selectedRows, primaryRow, transfers, mailbox, loadPage, report } = ctx;
  const { folders, accounts } = mailbox;
  const { openMessageWindow, openCompose, openAccounts, openSettings } = windows;
  const { canNew, canReply, transferAccount, driveAccount, archiveTo, seenAllowed, flagAllowed, deleteAllowed, selectedFolder } = rules;
  const { selectedFolderAccount, inLocalFolder, createRoot, notSpamAllowed } = rules;
  const files = useFileAndSyncActions(ctx);
  const openingDrafts = useRef(new Set<string>());

  const newMessage = () => {
    if (!canNew) return;
    const from = selectedFolderAccount && canWriteFrom(selectedFolderAccount) ? selectedFolderAccount.id : null;
    openCompose('New', null, from);
  };

  const respond = (kind: 'Reply' | 'ReplyAll' | 'Forward') => {
    if (canReply) openCompose(kind, selectedRows[0].id);
  };

  /** Double-click or Enter: a draft opens in the editor (downloaded first), anything else in its own window. */
  const openRow = async (row: MessageRow) => {
    if (!isEditableDraft(row, folders, accounts)) {
      openMessageWindow(row);
      return;
    }
    if (openingDrafts.current.has(row.id)) return;
    openingDrafts.current.add(row.id);
    try {
      if (!row.body_cached) {
        dispatch({ type: 'notice', text: t('Downloading…') });
        await backend.messagesDownload({ id: row.id });
      }
      openCompose('New', row.id);
    } catch (e) {
      report(e);
    } finally {
      openingDrafts.current.delete(row.id);
    }
  };

  const toggle = (allowedHere: boolean, patch: (row: MessageRow) => Parameters<typeof setFlags>[1]) => {
    if (!allowedHere || !primaryRow) return;
    setFlags(
      selectedRows.map((r) => r.id),
      patch(primaryRow),
    ).then(() => loadPage(), report);
  };

  const notSpam = () => {
    if (!notSpamAllowed) return;
    backend.messagesMarkNotJunk({ ids: selectedRows.map((r) => r.id) }).then(() => {
      dispatch({ type: 'selection', update: EMPTY_SELECTION });
      void loadPage();
    }, report);
  };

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
    newMessage,
    respond,
    delete: () => void deletion.deleteSelection(),
    transfer: (mode) => transfers.setTransferMode(mode),
    archive: () => archiveTo && void transfers.transfer('move', selectedRows, archiveTo),
    toggleSeen: () => toggle(seenAllowed, (row) => ({ seen: !row.flags.seen })),
    toggleFlag: () => toggle(flagAllowed, (row) => ({ flagged: !row.flags.flagged })),
    notSpam,
    sync: () => files.syncAll(),
    importMail: () => void files.importMail(),
    exportMail: () => void files.exportSelection(),
    saveToDrive: () => driveAccount && dispatch({ type: 'driveSave', save: { accountId: driveAccount.id, ids: selectedRows.map((r) => r.id) } }),
    newFolder: () =>
      createRoot &&
      dispatch({ type: 'folderDialog', request: { kind: 'create', folder: selectedFolder, account: selectedFolder ? selectedFolderAccount : createRoot } }),
    commands: () => dispatch({ type: 'commands', open: true }),
  };
  const win: WindowActs = {
    assistant: () => dispatch({ type: 'assistant', open: true }),
    search: () => searchRef.current?.focus(),
    addAccount: () => dispatch({ type: 'setup', open: true }),
    accounts: () => openAccounts(),
    settings: () => openSettings(),
    surface: (s) => dispatch({ type: 'surface', surface: s }),
    editDraft: () => primaryRow && void openRow(primaryRow),
    undo: () => void deletion.undo(),
  };

  // Mail keys while no dialog or text field has focus. The handler of the latest render answers,
  // so a key pressed right after a change already sees it.
  const quiet = mailKeysQuiet(state, !!deletion.askPermanent, !!transfers.transferMode);
  useWindowKeys((e) => mailKey(e, quiet, state.selection.selected.size > 0, act, win));

  return { ...files, openRow, allowed, act, win };
}
