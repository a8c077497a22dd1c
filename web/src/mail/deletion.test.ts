// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { MessageRow } from '../bindings';
import { makeMailbox } from '../fake_bridge';
import { planDelete, pushUndo, rowAfterDeletion, UNDO_LIMIT } from './deletion';

function rows(n: number, folder = '10', account = '1'): MessageRow[] {
  return makeMailbox(n).messages.map((m) => ({ ...m, folder_id: folder, account_id: account }));
}

describe('planDelete', () => {
  const box = makeMailbox(0);
  it.each([
    ['256 rows in the inbox move', rows(256), 'move'],
    ['257 rows are refused', rows(257), 'refused'],
    ['no rows are refused', [], 'refused'],
    ['rows in Deleted Items are deleted permanently', rows(2, '12'), 'permanent'],
    ['rows of two accounts are refused', [...rows(1), ...rows(1, '20', '2')], 'refused'],
    ['rows of an unknown folder are refused', rows(1, '99'), 'refused'],
  ])('%s', (_, selected, kind) => {
    expect(planDelete(selected, box.folders, box.accounts).kind).toBe(kind);
  });

  it('counts a folder below Deleted Items as Deleted Items', () => {
    const folders = [...box.folders, { ...box.folders[0], id: '13', name: 'Old', role: null, parent_id: '12' }];
    expect(planDelete(rows(1, '13'), folders, box.accounts).kind).toBe('permanent');
  });

  it('refuses when the account has no Deleted Items folder', () => {
    const folders = box.folders.filter((f) => f.role !== 'trash');
    expect(planDelete(rows(1), folders, box.accounts).kind).toBe('refused');
  });
});

describe('undo stack and next selection', () => {
  it('keeps the newest 50 deletions', () => {
    let stack: ReturnType<typeof pushUndo> = [];
    for (let i = 0; i < UNDO_LIMIT + 5; i += 1) stack = pushUndo(stack, [{ sourceFolderId: String(i), trashFolderId: 't', ids: [], jobId: null }]);
    expect(stack).toHaveLength(UNDO_LIMIT);
    expect(stack[0][0].sourceFolderId).toBe('5');
  });

  it.each([
    [['a', 'b', 'c', 'd'], ['b', 'c'], 'd'],
    [['a', 'b', 'c'], ['c'], 'b'],
    [['a'], ['a'], null],
  ])('after deleting %j minus %j selects %s', (order, deleted, expected) => {
    expect(rowAfterDeletion(order, new Set(deleted))).toBe(expected);
  });
});
