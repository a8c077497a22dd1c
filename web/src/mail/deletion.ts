// Deleting messages: permanent deletion inside Deleted Items, otherwise a move there with undo.
import type { Account, CursorMessagePage, Folder, FolderNode, MessageQuery, MessageRow, SyncStatus } from '../bindings';
import { backend } from '../bridge';
import { behaviourOf } from '../accounts/behaviour';

export const UNDO_LIMIT = 50;
export const MAX_SELECTION = 256;

export interface UndoGroup {
  sourceFolderId: string;
  trashFolderId: string;
  ids: string[];
  /**
   * The Message-ID of each of `ids` (same order), null where a message has none. A move that the server
   * makes as a copy and a deletion leaves a new row with a new id in Deleted Items: its Message-ID finds it.
   */
  messageIds?: (string | null)[];
  jobId: string | null;
  /** The account of Deleted Items: its sync is asked for when a moved message has not arrived there yet. */
  accountId?: string;
  /**
   * Deleted Items' sync token when an undo last found some of `ids` missing there. A message still missing
   * after Deleted Items has synchronized again is gone from it; before that it may not have arrived yet.
   */
  missedAtToken?: string | null;
}
export type UndoEntry = UndoGroup[];

/** Adds an entry; the oldest is dropped beyond the limit. */
export function pushUndo(stack: readonly UndoEntry[], entry: UndoEntry): UndoEntry[] {
  return [...stack, entry].slice(-UNDO_LIMIT);
}

function isTrash(folder: Folder): boolean {
  return folder.is_shared ? folder.shared_role === 'trash' : folder.role === 'trash';
}

/** Whether the folder is Deleted Items or lies below it. */
export function inDeletedItems(folders: readonly Folder[], folderId: string): boolean {
  const byId = new Map(folders.map((f) => [f.id, f]));
  const seen = new Set<string>();
  for (let f = byId.get(folderId); f && !seen.has(f.id); f = f.parent_id ? byId.get(f.parent_id) : undefined) {
    seen.add(f.id);
    if (isTrash(f)) return true;
  }
  return false;
}

/** The Deleted Items folder a message of `source` goes to: the owner's shared trash for shared mailboxes. */
export function trashFor(folders: readonly Folder[], source: Folder): Folder | undefined {
  if (source.is_shared) {
    return folders.find((f) => f.account_id === source.account_id && f.is_shared && f.owner === source.owner && f.shared_role === 'trash');
  }
  return folders.find((f) => f.account_id === source.account_id && !f.is_shared && f.role === 'trash');
}

export function mailCapable(account: Account): boolean {
  return behaviourOf(account).mail_kept_locally || (behaviourOf(account).files_mail && account.capabilities.mail);
}

export type DeletePlan =
  | { kind: 'permanent'; ids: string[] }
  | { kind: 'move'; ids: string[]; groups: { source: Folder; trash: Folder; ids: string[]; messageIds: (string | null)[] }[] }
  | { kind: 'refused' };

/** Decides what Delete does with the selected rows. */
export function planDelete(rows: readonly MessageRow[], folders: readonly Folder[], accounts: readonly Account[]): DeletePlan {
  if (rows.length < 1 || rows.length > MAX_SELECTION) return { kind: 'refused' };
  const accountId = rows[0].account_id;
  const account = accounts.find((a) => a.id === accountId);
  if (!account || rows.some((r) => r.account_id !== accountId) || !mailCapable(account)) return { kind: 'refused' };
  const byId = new Map(folders.map((f) => [f.id, f]));
  const ids = rows.map((r) => r.id);
  if (rows.every((r) => inDeletedItems(folders, r.folder_id))) {
    const removable = rows.every((r) => byId.get(r.folder_id)?.can_remove_items);
    return behaviourOf(account).deletes_permanently && removable ? { kind: 'permanent', ids } : { kind: 'refused' };
  }
  const groups = new Map<string, { source: Folder; trash: Folder; ids: string[]; messageIds: (string | null)[] }>();
  for (const r of rows) {
    const source = byId.get(r.folder_id);
    const trash = source ? trashFor(folders, source) : undefined;
    if (!source || !trash || !source.can_remove_items) return { kind: 'refused' };
    const g = groups.get(source.id) ?? { source, trash, ids: [], messageIds: [] };
    g.ids.push(r.id);
    g.messageIds.push(r.message_id);
    groups.set(source.id, g);
  }
  return { kind: 'move', ids, groups: [...groups.values()] };
}

/** Moves the groups to Deleted Items; returns the undo entry and whether a job does the work. */
export async function moveToDeletedItems(plan: Extract<DeletePlan, { kind: 'move' }>): Promise<{ entry: UndoEntry; queued: boolean }> {
  const entry: UndoEntry = [];
  let queued = false;
  const byTrash = new Map<string, typeof plan.groups>();
  for (const g of plan.groups) byTrash.set(g.trash.id, [...(byTrash.get(g.trash.id) ?? []), g]);
  for (const [trashId, groups] of byTrash) {
    const ids = groups.flatMap((g) => g.ids);
    const job = await backend.messagesMove({ ids, targetFolderId: trashId });
    if (job) queued = true;
    for (const g of groups) {
      entry.push({
        sourceFolderId: g.source.id,
        trashFolderId: trashId,
        ids: g.ids,
        messageIds: g.messageIds,
        jobId: job?.id ?? null,
        accountId: g.trash.account_id,
      });
    }
  }
  return { entry, queued };
}

export type UndoOutcome =
  | { kind: 'not_finished' }
  /** Everything still in Deleted Items went back; what had left it stays where it is. */
  | { kind: 'restored' }
  /**
   * Some moved messages have not reached the local copy of Deleted Items yet (its sync has not brought them):
   * they are not restored, a sync is asked for, and `left` is the entry to undo once it has run.
   */
  | { kind: 'not_synced'; left: UndoEntry };

/** Deleted Items' current sync token (null before its first sync). */
async function syncTokenOf(accountId: string | undefined, folderId: string): Promise<string | null> {
  const nodes: FolderNode[] = [...(await backend.foldersTree({ accountId: accountId ?? null }))];
  while (nodes.length) {
    const node = nodes.pop()!;
    if (node.folder.id === folderId) return node.folder.sync_token;
    nodes.push(...node.children);
  }
  return null;
}

/**
 * Undoes one deletion: waits for its jobs, then moves back what is in Deleted Items. A message the move
 * took there that the local copy of Deleted Items does not list yet is not reported as restored: the
 * outcome says so and keeps it for another undo after Deleted Items has synchronized.
 */
export async function undoDeletion(entry: UndoEntry): Promise<UndoOutcome> {
  const jobIds = [...new Set(entry.map((g) => g.jobId).filter((id): id is string => id !== null))];
  for (const id of jobIds) {
    const { job } = await backend.jobsGet({ id });
    if (job.state !== 'done' && job.state !== 'cancelled') return { kind: 'not_finished' };
  }
  const left: UndoEntry = [];
  const syncs = new Set<string | undefined>();
  let states: readonly SyncStatus[] | null = null;
  for (const g of entry) {
    const { restore, missing } = await stillInFolder(g.trashFolderId, g.ids, g.messageIds ?? []);
    if (restore.length) await backend.messagesMove({ ids: restore, targetFolderId: g.sourceFolderId });
    if (!missing.length) continue;
    // Without a job the move was made in the store itself: what is missing has left Deleted Items. After a
    // miss, Deleted Items synchronized again (its token moved on, or the sync asked for has run and the
    // account is idle) and what is still missing has left it since.
    let left_it = g.jobId === null;
    const token = left_it ? null : await syncTokenOf(g.accountId, g.trashFolderId);
    if (!left_it && g.missedAtToken !== undefined) {
      states ??= await backend.syncStatus();
      const idle = states.some((s) => s.account_id === g.accountId && s.state === 'idle');
      left_it = g.missedAtToken !== token || idle;
    }
    if (left_it) continue;
    left.push({
      ...g,
      ids: missing.map((i) => g.ids[i]),
      messageIds: g.messageIds ? missing.map((i) => g.messageIds![i]) : undefined,
      missedAtToken: token,
    });
    syncs.add(g.accountId);
  }
  if (!left.length) return { kind: 'restored' };
  for (const accountId of syncs) await backend.syncNow({ accountId: accountId ?? null });
  return { kind: 'not_synced', left };
}

/** Pages of Deleted Items read at most to find the deleted messages (500 rows a page). */
const UNDO_SCAN_PAGES = 40;

/**
 * The rows of `folderId` that are the deleted messages, read from the folder's list: its rows exist for
 * every message, also one whose body was never downloaded (reading such a message itself fails). A message
 * is found by its id, or, when it came to the folder as a new row (the server copied it there and deleted
 * the original), by its Message-ID: each deleted message takes one row, the newest first. `missing` holds
 * the positions in `ids` of the messages found neither way.
 */
async function stillInFolder(
  folderId: string,
  ids: readonly string[],
  messageIds: readonly (string | null)[],
): Promise<{ restore: string[]; missing: number[] }> {
  const wanted = new Set(ids);
  const byMessageId = new Map<string, number>();
  ids.forEach((_, i) => {
    const m = messageIds[i];
    if (m) byMessageId.set(m, (byMessageId.get(m) ?? 0) + 1);
  });
  const found = new Set<string>();
  const copies: MessageRow[] = [];
  const query: MessageQuery = {
    filters: null,
    profile_id: null,
    folder_id: folderId,
    virtual: null,
    search: null,
    sort: null,
    group_by: null,
    conversation: false,
    offset: 0,
    limit: 500,
  };
  let cursor: string | null = null;
  for (let page = 0; page < UNDO_SCAN_PAGES && found.size < wanted.size; page += 1) {
    const result: CursorMessagePage = await backend.messagesPage({ query, cursor });
    for (const row of result.rows) {
      if (wanted.has(row.id)) found.add(row.id);
      else if (row.message_id && byMessageId.has(row.message_id)) copies.push(row);
    }
    cursor = result.next_cursor;
    if (!cursor) break;
  }
  // Messages found by id need no copy; the others take the copies with their Message-ID.
  ids.forEach((id, i) => {
    const m = messageIds[i];
    if (found.has(id) && m) byMessageId.set(m, (byMessageId.get(m) ?? 1) - 1);
  });
  const restore = ids.filter((id) => found.has(id));
  const taken = new Map<string, number>();
  copies.sort((a, b) => (a.received_at < b.received_at ? 1 : a.received_at > b.received_at ? -1 : 0));
  for (const row of copies) {
    const left = byMessageId.get(row.message_id ?? '') ?? 0;
    if (left <= 0) continue;
    byMessageId.set(row.message_id ?? '', left - 1);
    taken.set(row.message_id ?? '', (taken.get(row.message_id ?? '') ?? 0) + 1);
    restore.push(row.id);
  }
  // A message found by neither its id nor a copy of its Message-ID is missing.
  const missing: number[] = [];
  ids.forEach((id, i) => {
    if (found.has(id)) return;
    const m = messageIds[i];
    const copied = m ? (taken.get(m) ?? 0) : 0;
    if (m && copied > 0) taken.set(m, copied - 1);
    else missing.push(i);
  });
  return { restore, missing };
}

/** The row to select after the deleted ones leave: the next one, else the one before. */
export function rowAfterDeletion(order: readonly string[], deleted: ReadonlySet<string>): string | null {
  let last = -1;
  order.forEach((id, i) => {
    if (deleted.has(id)) last = i;
  });
  for (let i = last + 1; i < order.length; i += 1) if (!deleted.has(order[i])) return order[i];
  for (let i = last - 1; i >= 0; i -= 1) if (!deleted.has(order[i])) return order[i];
  return null;
}
