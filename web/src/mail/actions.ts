// The rules that enable the mail actions for a selection: write, flag, move, copy, archive, export.
import type { Account, FlagsPatch, Folder, Job, MessageRow } from '../bindings';
import { backend } from '../bridge';
import { MAX_SELECTION, mailCapable } from './deletion';
import { behaviourOf } from '../accounts/behaviour';

/** Whether new mail can be written from this account. */
export function canWriteFrom(account: Account): boolean {
  return behaviourOf(account).writes_mail && account.capabilities.mail && account.capabilities.drafts_on_server && account.identities.length > 0;
}

/** The messages that a copy or move job still holds: they cannot be moved, deleted or dragged again. */
export function pendingSources(jobs: readonly Job[]): Set<string> {
  const ids = new Set<string>();
  for (const job of jobs) {
    if (job.kind !== 'CopyMessages' && job.kind !== 'MoveMessages') continue;
    if (job.state === 'cancelled' || (job.state === 'done' && job.progress.failed === 0)) continue;
    const options = job.options as { version?: unknown; sources?: unknown } | null;
    if (!options || options.version !== 1 || !Array.isArray(options.sources)) continue;
    for (const s of options.sources) {
      if (s && typeof (s as { id?: unknown }).id === 'string') ids.add((s as { id: string }).id);
    }
  }
  return ids;
}

/** 1 to 256 messages, all of one mail-capable account, none held by a transfer. */
export function transferable(rows: readonly MessageRow[], accounts: readonly Account[], pending: ReadonlySet<string>): Account | null {
  if (rows.length < 1 || rows.length > MAX_SELECTION) return null;
  const account = accounts.find((a) => a.id === rows[0].account_id);
  if (!account || !mailCapable(account) || rows.some((r) => r.account_id !== account.id || pending.has(r.id))) return null;
  return account;
}

export type TransferMode = 'move' | 'copy';

/** Whether `target` can receive the selection (already found transferable from `source`). */
export function canReceive(target: Folder, rows: readonly MessageRow[], source: Account, accounts: readonly Account[], mode: TransferMode): boolean {
  if (!target.can_add_items || target.is_virtual || target.role === 'outbox') return false;
  if (rows.some((r) => r.folder_id === target.id)) return false;
  const owner = accounts.find((a) => a.id === target.account_id);
  if (!owner) return false;
  if (mailCapable(owner) && (behaviourOf(owner).mail_kept_locally || owner.capabilities.mail_import)) return true;
  return mode === 'move' && owner.id === source.id && behaviourOf(owner).moves_within_account_without_import && owner.capabilities.move_within_account;
}

function isShared(folder: Folder): boolean {
  return folder.is_shared === true;
}

/** Where Archive puts messages of `source`, or undefined when they cannot be archived from there. */
export function archiveFolder(folders: readonly Folder[], source: Folder, account: Account): Folder | undefined {
  if (isShared(source)) {
    return folders.find((f) => f.account_id === source.account_id && isShared(f) && f.owner === source.owner && f.shared_role === 'archive');
  }
  if (behaviourOf(account).labels_as_folders) {
    if (source.role !== 'inbox') return undefined;
    return folders.find((f) => f.account_id === account.id && !isShared(f) && f.role === 'all');
  }
  return folders.find((f) => f.account_id === account.id && !isShared(f) && f.role === 'archive');
}

/** The archive destination for the whole selection, when every message has the same one. */
export function archiveTarget(
  rows: readonly MessageRow[],
  folders: readonly Folder[],
  accounts: readonly Account[],
  pending: ReadonlySet<string>,
): Folder | undefined {
  const account = transferable(rows, accounts, pending);
  if (!account) return undefined;
  let target: Folder | undefined;
  for (const r of rows) {
    const source = folders.find((f) => f.id === r.folder_id);
    const t = source ? archiveFolder(folders, source, account) : undefined;
    if (!t || (target && t.id !== target.id) || t.id === r.folder_id) return undefined;
    target = t;
  }
  return target;
}

/** Whether the flag `which` may change for every selected message. */
export function canChangeFlag(
  which: 'seen' | 'flagged',
  rows: readonly { account_id: string; folder_id: string }[],
  folders: readonly Folder[],
  accounts: readonly Account[],
): boolean {
  if (!rows.length) return false;
  return rows.every((r) => {
    const folder = folders.find((f) => f.id === r.folder_id);
    const account = accounts.find((a) => a.id === r.account_id);
    if (!folder || !account || !mailCapable(account) || !behaviourOf(account).changes_flags) return false;
    return which === 'seen' ? folder.can_mark_seen === true : folder.can_mark_keywords === true;
  });
}

/** A draft that opens in the editor: draft flag, in a drafts folder of an account that writes mail. */
export function isEditableDraft(row: MessageRow, folders: readonly Folder[], accounts: readonly Account[]): boolean {
  if (!row.flags.draft) return false;
  const folder = folders.find((f) => f.id === row.folder_id);
  const account = accounts.find((a) => a.id === row.account_id);
  if (!folder || !account || !behaviourOf(account).writes_mail) return false;
  return (isShared(folder) ? folder.shared_role : folder.role) === 'drafts';
}

/** Export needs one account and every body downloaded. */
export function exportable(rows: readonly MessageRow[]): boolean {
  return rows.length > 0 && rows.length <= MAX_SELECTION && rows.every((r) => r.account_id === rows[0].account_id && r.body_cached);
}

let flagQueue: Promise<unknown> = Promise.resolve();

/** "messages.set_flags"; all flag changes of the page run one after another in the order asked. */
export function setFlags(ids: readonly string[], patch: { seen?: boolean; flagged?: boolean }): Promise<void> {
  // The back end reads a flag left out of the patch as unchanged, the same as null.
  const run = flagQueue.then(() => backend.messagesSetFlags({ ids: [...ids], patch: patch as FlagsPatch }));
  flagQueue = run.catch(() => undefined);
  return run.then(() => undefined);
}
