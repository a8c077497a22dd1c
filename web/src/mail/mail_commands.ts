// The main window's mail commands as the row menu, the folder menu, the command list and the keyboard
// offer them. What each may do comes from the same allowances the ribbon shows.
import type { Account, Folder, MessageRow } from '../bindings';
import { msg, t } from '../i18n';
import type { CommandEntry } from '../app/CommandList';
import type { MenuItem } from '../app/menu';
import { inDeletedItems } from './deletion';
import type { FolderDialogRequest } from './FolderDialog';
import type { MailActs, MailAllowed } from './Ribbon';

/** The menu of the selected rows (right click, context-menu key or Shift F10 in the list). */
export function rowMenuItems(allowed: MailAllowed, act: MailActs, primary: MessageRow | null, open: (row: MessageRow) => void): MenuItem[] {
  return [
    { label: t('Open message'), run: () => primary && open(primary), disabled: !primary },
    { label: t('Reply'), hint: 'Ctrl R', run: () => act.respond('Reply'), disabled: !allowed.reply },
    { label: t('Reply all'), hint: 'Ctrl Shift R', run: () => act.respond('ReplyAll'), disabled: !allowed.reply },
    { label: t('Forward'), hint: 'Ctrl Shift F', run: () => act.respond('Forward'), disabled: !allowed.reply },
    { label: primary?.flags.seen ? t('Mark unread') : t('Mark read'), run: act.toggleSeen, disabled: !allowed.seen },
    { label: primary?.flags.flagged ? t('Clear flag') : t('Flag'), run: act.toggleFlag, disabled: !allowed.flag },
    { label: t('Move to…'), run: () => act.transfer('move'), disabled: !allowed.transfer },
    { label: t('Copy to…'), run: () => act.transfer('copy'), disabled: !allowed.transfer },
    { label: t('Archive'), run: act.archive, disabled: !allowed.archive },
    { label: t('Delete'), hint: 'Delete', run: act.delete, disabled: !allowed.delete },
  ];
}

/** The menu of one folder of the tree: what the folder's rights allow. */
export function folderMenuItems(
  folder: Folder,
  folders: readonly Folder[],
  accounts: readonly Account[],
  on: { markAllRead: (folder: Folder) => void; dialog: (request: FolderDialogRequest) => void },
): MenuItem[] {
  const account = accounts.find((a) => a.id === folder.account_id) ?? null;
  const inTrash = inDeletedItems(folders, folder.id);
  return [
    { label: t('Mark all as read'), run: () => on.markAllRead(folder), disabled: !folder.can_mark_seen },
    { label: t('New folder'), run: () => on.dialog({ kind: 'create', folder, account }), disabled: folder.can_create_child === false },
    { label: t('Rename folder'), run: () => on.dialog({ kind: 'rename', folder, account }), disabled: folder.role !== null || folder.can_rename === false },
    {
      label: folder.role === 'trash' ? t('Empty Deleted Items') : folder.role === 'junk' ? t('Empty Junk folder') : t('Empty folder'),
      run: () => on.dialog({ kind: 'empty', folder, account, permanent: inTrash }),
      disabled: folder.counts.total === 0 || !folder.can_remove_items,
    },
    {
      label: t('Delete folder'),
      run: () => on.dialog({ kind: 'delete', folder, account, permanent: inTrash }),
      disabled: folder.role !== null || folder.can_delete === false,
    },
  ];
}

/** What the command list offers besides the mail commands: the window's own places and tools. */
export interface WindowActs {
  assistant(): void;
  search(): void;
  addAccount(): void;
  accounts(): void;
  settings(): void;
  surface(surface: 'calendar' | 'people'): void;
  editDraft(): void;
  undo(): void;
}

/** The command list (Ctrl K). */
export function commandEntries(allowed: MailAllowed & { sync: boolean; editDraft: boolean }, act: MailActs, win: WindowActs): CommandEntry[] {
  const e = (id: string, label: string, hint: string, enabled: boolean, run: () => void): CommandEntry => ({
    id,
    label: t(label),
    hint: t(hint),
    enabled,
    run,
  });
  return [
    e('assistant', msg('Ask Quillpost'), 'Cmd / Ctrl J', true, win.assistant),
    e('import', msg('Import mail'), msg('.eml files'), allowed.importMail, act.importMail),
    e('export', msg('Export selected message'), msg('.eml file'), allowed.exportMail, act.exportMail),
    e('search', msg('Search this folder'), '⌘ / Ctrl F', true, win.search),
    e('sync', msg('Sync accounts'), 'F9', allowed.sync, act.sync),
    e('add-account', msg('Add account'), msg('Corvane Workspace / JMAP'), true, win.addAccount),
    e('accounts', msg('Accounts'), msg('Sign in and manage accounts'), true, win.accounts),
    e('settings', msg('Settings'), msg('Reading and appearance'), true, win.settings),
    e('appearance', msg('Appearance'), msg('Theme and density'), true, win.settings),
    e('new', msg('New message'), 'Cmd / Ctrl N', allowed.newMessage, act.newMessage),
    e('reply', msg('Reply'), 'Cmd / Ctrl R', allowed.reply, () => act.respond('Reply')),
    e('reply-all', msg('Reply all'), 'Cmd / Ctrl Shift R', allowed.reply, () => act.respond('ReplyAll')),
    e('forward', msg('Forward'), 'Cmd / Ctrl Shift F', allowed.reply, () => act.respond('Forward')),
    e('edit-draft', msg('Edit draft'), msg('Open saved draft'), allowed.editDraft, win.editDraft),
    e('archive', msg('Archive'), msg('Move to Archive'), allowed.archive, act.archive),
    e('move', msg('Move'), msg('Choose a folder in any account'), allowed.transfer, () => act.transfer('move')),
    e('copy', msg('Copy'), msg('Keep originals and choose a destination'), allowed.transfer, () => act.transfer('copy')),
    e('delete', msg('Delete'), msg('Move to Deleted Items'), allowed.delete, act.delete),
    e('calendar', msg('Calendar'), msg('Appointments and local calendars'), true, () => win.surface('calendar')),
    e('people', msg('People'), msg('Contacts and address books'), true, () => win.surface('people')),
  ];
}

/**
 * The mail keys. Ctrl or Cmd J opens the assistant from anywhere in the window; the others act only on
 * the mail surface while no dialog, menu or text field has the focus (`quiet`).
 */
export function mailKey(e: KeyboardEvent, quiet: boolean, hasSelection: boolean, act: MailActs, win: WindowActs): void {
  const target = e.target as HTMLElement | null;
  const typing = target && (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA' || target.isContentEditable);
  const mod = e.ctrlKey || e.metaKey;
  if (mod && !e.shiftKey && (e.key === 'j' || e.key === 'J')) {
    e.preventDefault();
    win.assistant();
    return;
  }
  if (typing || !quiet) return;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (mod && key === 'k') {
    e.preventDefault();
    act.commands();
  } else if (mod && key === 'r') {
    e.preventDefault();
    act.respond(e.shiftKey ? 'ReplyAll' : 'Reply');
  } else if (mod && e.shiftKey && key === 'f') {
    e.preventDefault();
    act.respond('Forward');
  } else if ((mod && (key === 'f' || key === 'e')) || e.key === 'F3') {
    e.preventDefault();
    win.search();
  } else if (e.key === 'F9' || (mod && e.shiftKey && (e.key === 'N' || e.key === 'n'))) {
    e.preventDefault();
    act.sync();
  } else if (mod && key === 'n') {
    e.preventDefault();
    act.newMessage();
  } else if ((e.key === 'Delete' || e.key === 'Backspace') && hasSelection) {
    e.preventDefault();
    act.delete();
  } else if (mod && !e.shiftKey && (e.key === 'z' || e.key === 'Z')) {
    e.preventDefault();
    win.undo();
  }
}
