// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { Account, Folder, MessageRow } from '../bindings';
import { makeMailbox, withKind } from '../fake_bridge';
import type { FolderChoice } from './mail_view';
import { selectionRules } from './selection_rules';

const box = makeMailbox(3);
const imap = box.accounts[0];
const local = box.accounts[1];
const corvane: Account = { ...withKind(imap, 'Corvane'), id: '3', capabilities: { ...imap.capabilities, mail_import: true } };
const junk: Folder = { ...box.folders[0], id: '30', account_id: '3', name: 'Junk', role: 'junk' };
const folders = [...box.folders, junk];
const accounts = [imap, local, corvane];
const inJunk = (row: MessageRow): MessageRow => ({ ...row, account_id: '3', folder_id: '30' });

function rules(rows: MessageRow[], choice: FolderChoice, extra: { pending?: string[]; shown?: Account[] } = {}) {
  return selectionRules({
    selectedRows: rows,
    choice,
    folders,
    accounts,
    shownAccounts: extra.shown ?? accounts,
    pending: new Set(extra.pending ?? []),
  });
}

describe('selection rules', () => {
  it.each<[string, MessageRow[], FolderChoice, boolean]>([
    ['junk of a Corvane account that imports mail', [inJunk(box.messages[0])], { folder: '30' }, true],
    ['nothing selected', [], { folder: '30' }, false],
    ['a row of another account', [inJunk(box.messages[0]), box.messages[1]], { folder: '30' }, false],
    ['an inbox', [box.messages[0]], { folder: '10' }, false],
    ['a unified folder', [inJunk(box.messages[0])], { unified: 'unified_inbox' }, false],
  ])('offers "Not spam" only for %s', (_, rows, choice, expected) => {
    expect(rules(rows, choice).notSpamAllowed).toBe(expected);
  });

  it('replies to one downloaded message only', () => {
    const [downloaded, other] = box.messages;
    expect(rules([downloaded], { folder: '10' }).canReply).toBe(true);
    expect(rules([downloaded, other], { folder: '10' }).canReply).toBe(false);
    expect(rules([{ ...downloaded, body_cached: false }], { folder: '10' }).canReply).toBe(false);
    expect(rules([downloaded], { folder: '10' }, { shown: [local] }).canReply).toBe(false);
  });

  it('refuses deletion and moves of a row that a running job still moves', () => {
    const row = box.messages[0];
    expect(rules([row], { folder: '10' }).deleteAllowed).toBe(true);
    const busy = rules([row], { folder: '10' }, { pending: [row.id] });
    expect(busy.deleteAllowed).toBe(false);
    expect(busy.transferAccount).toBeNull();
  });

  it("creates folders in the chosen folder's account, else in the first shown account with folders", () => {
    expect(rules([], { folder: '20' }).createRoot?.id).toBe(local.id);
    expect(rules([], { unified: 'unified_inbox' }).createRoot?.id).toBe(imap.id);
    expect(rules([], { unified: 'unified_inbox' }, { shown: [] }).createRoot).toBeNull();
  });
});
