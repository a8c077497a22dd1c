// What the selected rows and the chosen folder allow in the main window: writing, replying, moving,
// archiving, flags, deletion, Drive, folder creation, import and "Not spam". The ribbon, the menus,
// the command list and the keys all ask here.
import type { Account, Folder, MessageRow } from '../bindings';
import { driveSavable } from '../drive/DrivePanel';
import { archiveTarget, canChangeFlag, canWriteFrom, isEditableDraft, transferable } from './actions';
import { planDelete } from './deletion';
import type { FolderChoice } from './mail_view';
import { behaviourOf } from '../accounts/behaviour';

export function selectionRules(input: {
  selectedRows: readonly MessageRow[];
  choice: FolderChoice;
  folders: readonly Folder[];
  accounts: readonly Account[];
  /** The accounts of the active profile (every account without one). */
  shownAccounts: readonly Account[];
  /** Messages a running job still moves. */
  pending: ReadonlySet<string>;
}) {
  const { selectedRows, choice, folders, accounts, shownAccounts, pending } = input;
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
  const selectedFolder = 'folder' in choice ? (folders.find((f) => f.id === choice.folder) ?? null) : null;
  const selectedFolderAccount = selectedFolder ? (accounts.find((a) => a.id === selectedFolder.account_id) ?? null) : null;
  const inLocalFolder = behaviourOf(selectedFolderAccount)?.mail_kept_locally === true;
  /** "Create folder" works at the root of the selected folder's account, else of the first shown mail account. */
  const createRoot =
    selectedFolderAccount ?? shownAccounts.find((a) => behaviourOf(a).mail_kept_locally || (a.capabilities.mail && a.capabilities.folder_hierarchy)) ?? null;
  const notSpamAllowed =
    selectedRows.length > 0 &&
    selectedFolder?.role === 'junk' &&
    !!selectedFolderAccount &&
    behaviourOf(selectedFolderAccount).marks_not_spam &&
    selectedFolderAccount.capabilities.mail_import &&
    selectedRows.every((r) => r.account_id === selectedFolderAccount.id);

  return {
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
  };
}
