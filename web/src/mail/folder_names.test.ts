// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { Folder } from '../bindings';
import { folderDepths, folderDisplayName } from './folder_names';

const folder = (id: string, parent: string | null, extra: Partial<Folder> = {}) =>
  ({ id, parent_id: parent, name: id, role: null, is_shared: false, ...extra }) as Folder;

describe('folderDisplayName', () => {
  it.each([
    ['INBOX', 'inbox', false, 'Inbox'],
    ['Sent Messages', 'sent', false, 'Sent'],
    ['Trash', 'trash', false, 'Deleted Items'],
    ['Spam', 'junk', false, 'Junk'],
    ['[Gmail]/All Mail', 'all', false, 'All Mail'],
    ['Projects', null, false, 'Projects'],
    // A shared mailbox's folders keep the owner's names: "Inbox" of whom would be unclear.
    ['Team inbox', 'inbox', true, 'Team inbox'],
  ] as const)('%s with role %s (shared %s) shows as %s', (name, role, shared, shown) => {
    expect(folderDisplayName({ name, role, is_shared: shared })).toBe(shown);
  });
});

describe('folderDepths', () => {
  it('puts top folders at level 2 and children one deeper, whatever the list order', () => {
    const depths = folderDepths([folder('c', 'b'), folder('a', null), folder('b', 'a'), folder('x', null)]);
    expect(Object.fromEntries(depths)).toEqual({ a: 2, b: 3, c: 4, x: 2 });
  });

  it('ends at a missing parent or a loop in the data', () => {
    const depths = folderDepths([folder('orphan', 'gone'), folder('p', 'q'), folder('q', 'p')]);
    expect(depths.get('orphan')).toBe(2);
    expect([depths.get('p'), depths.get('q')].sort()).toEqual([2, 3]);
  });
});
