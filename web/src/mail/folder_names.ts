// How a folder is named and placed in the folder tree. A folder with a role is shown under the role's
// name in the user's language (a server's "INBOX" or "Sent Messages" reads "Inbox" and "Sent"); a
// shared folder or one without a role keeps the name its server gave it.
import type { Folder, FolderRole } from '../bindings';
import { msg, t } from '../i18n';

export const ROLE_NAMES: Record<FolderRole, string> = {
  inbox: msg('Inbox'),
  drafts: msg('Drafts'),
  sent: msg('Sent'),
  junk: msg('Junk'),
  trash: msg('Deleted Items'),
  archive: msg('Archive'),
  outbox: msg('Outbox'),
  all: msg('All Mail'),
  flagged: msg('Flagged'),
  important: msg('Important'),
};

export function folderDisplayName(folder: Pick<Folder, 'name' | 'role' | 'is_shared'>): string {
  if (folder.role && !folder.is_shared && folder.role in ROLE_NAMES) return t(ROLE_NAMES[folder.role]);
  return folder.name;
}

/** The tree level of every folder (an account's top folders are at level 2, under the account's group). */
export function folderDepths(folders: readonly Folder[]): Map<string, number> {
  const byId = new Map(folders.map((f) => [f.id, f]));
  const depths = new Map<string, number>();
  const depthOf = (folder: Folder, seen: Set<string>): number => {
    const known = depths.get(folder.id);
    if (known !== undefined) return known;
    const parent = folder.parent_id ? byId.get(folder.parent_id) : undefined;
    // A parent missing from the list, or a loop in bad data, ends the walk.
    const depth = parent && !seen.has(parent.id) ? depthOf(parent, seen.add(folder.id)) + 1 : 2;
    depths.set(folder.id, depth);
    return depth;
  };
  for (const f of folders) depthOf(f, new Set());
  return depths;
}
