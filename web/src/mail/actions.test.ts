// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { Account, Folder, MessageRow } from '../bindings';
import { job, makeMailbox, withKind } from '../fake_bridge';
import { archiveTarget, canChangeFlag, canReceive, canWriteFrom, isEditableDraft, pendingSources, transferable } from './actions';

const box = makeMailbox(0);
const [imap, local] = box.accounts;
const byId = (id: string) => box.folders.find((f) => f.id === id)!;

function rows(n: number, folder = '10', account = '1', extra: Partial<MessageRow> = {}): MessageRow[] {
  return makeMailbox(n).messages.map((m) => ({ ...m, folder_id: folder, account_id: account, ...extra }));
}

function withCaps(a: Account, caps: Partial<Account['capabilities']>, kind = a.kind): Account {
  return { ...withKind(a, kind), capabilities: { ...a.capabilities, ...caps } };
}

describe('transferable', () => {
  it.each([
    ['one row', rows(1), true],
    ['256 rows', rows(256), true],
    ['257 rows', rows(257), false],
    ['no rows', [], false],
    ['rows of two accounts', [...rows(1), ...rows(1, '20', '2')], false],
    ['rows of an unknown account', rows(1, '10', '99'), false],
  ])('%s', (_, selected, ok) => {
    expect(transferable(selected, box.accounts, new Set()) !== null).toBe(ok);
  });

  it('refuses a message that a transfer still holds', () => {
    const selected = rows(2);
    expect(transferable(selected, box.accounts, new Set([selected[1].id]))).toBeNull();
  });

  it('refuses an account without mail', () => {
    expect(transferable(rows(1), [withCaps(imap, { mail: false }), local], new Set())).toBeNull();
  });
});

describe('pendingSources', () => {
  const transfer = (state: Parameters<typeof job>[1], failed = 0, kind: 'MoveMessages' | 'CopyMessages' | 'ImportFile' = 'MoveMessages') => ({
    ...job('1', state),
    kind,
    progress: { total: 2, done: 1, failed, skipped: 0 },
    options: { version: 1, sources: [{ id: '5', subject: 'a' }] },
  });
  it.each([
    ['a running move', transfer('running'), true],
    ['a queued copy', transfer('queued', 0, 'CopyMessages'), true],
    ['a finished move', transfer('done'), false],
    ['a finished move with failures', transfer('done', 1), true],
    ['a cancelled move with failures', transfer('cancelled', 1), false],
    ['an import', transfer('running', 0, 'ImportFile'), false],
    ['a move of an unknown options version', { ...transfer('running'), options: { version: 2, sources: [{ id: '5' }] } }, false],
  ])('%s', (_, j, held) => {
    expect(pendingSources([j]).has('5')).toBe(held);
  });
});

describe('canReceive', () => {
  const selected = rows(1);
  const local20 = byId('20');
  it.each<[string, Folder, Account[], 'move' | 'copy', boolean]>([
    ['another folder of the account', byId('13'), box.accounts, 'move', true],
    ['the folder the message is in', byId('10'), box.accounts, 'move', false],
    ['a folder that refuses new items', { ...byId('13'), can_add_items: false }, box.accounts, 'move', false],
    ['a virtual folder', { ...byId('13'), is_virtual: true }, box.accounts, 'move', false],
    ['the outbox', { ...byId('13'), role: 'outbox' }, box.accounts, 'copy', false],
    ['Local Folders', local20, box.accounts, 'copy', true],
    ['an account without import', byId('13'), [withCaps(imap, { mail_import: false }), local], 'move', false],
    ['a move within one Graph account', byId('13'), [withCaps(imap, { mail_import: false, move_within_account: true }, 'MicrosoftGraph'), local], 'move', true],
    [
      'a copy within one Graph account',
      byId('13'),
      [withCaps(imap, { mail_import: false, move_within_account: true }, 'MicrosoftGraph'), local],
      'copy',
      false,
    ],
  ])('%s', (_, target, accounts, mode, ok) => {
    expect(canReceive(target, selected, accounts[0], accounts, mode)).toBe(ok);
  });
});

describe('archiveTarget', () => {
  it('archives into the account archive, never from the archive itself', () => {
    expect(archiveTarget(rows(2), box.folders, box.accounts, new Set())?.id).toBe('13');
    expect(archiveTarget(rows(1, '13'), box.folders, box.accounts, new Set())).toBeUndefined();
  });

  it('archives Gmail messages into All Mail, and only from the inbox', () => {
    const gmail = [withCaps(imap, {}, 'Gmail'), local];
    const folders = [...box.folders, { ...byId('13'), id: '14', name: 'All Mail', role: 'all' as const }];
    expect(archiveTarget(rows(1), folders, gmail, new Set())?.id).toBe('14');
    expect(archiveTarget(rows(1, '11'), folders, gmail, new Set())).toBeUndefined();
  });

  it('archives shared mailbox messages into the owner archive', () => {
    const shared = (id: string, role: Folder['role']) => ({ ...byId('10'), id, is_shared: true, owner: 'boss@example.org', shared_role: role, role: null });
    const folders = [...box.folders, shared('30', 'inbox'), shared('31', 'archive')];
    expect(archiveTarget(rows(1, '30'), folders, box.accounts, new Set())?.id).toBe('31');
  });
});

describe('flags, writing and drafts', () => {
  it('allows flag changes only where the folder allows them', () => {
    const folders = box.folders.map((f) => (f.id === '10' ? { ...f, can_mark_keywords: false } : f));
    expect(canChangeFlag('seen', rows(1), folders, box.accounts)).toBe(true);
    expect(canChangeFlag('flagged', rows(1), folders, box.accounts)).toBe(false);
    expect(canChangeFlag('seen', [], folders, box.accounts)).toBe(false);
  });

  it('writes from mail accounts with drafts and an identity, Graph included', () => {
    expect(canWriteFrom(imap)).toBe(true);
    expect(canWriteFrom(withCaps(imap, {}, 'MicrosoftGraph'))).toBe(true);
    expect(canWriteFrom(withCaps(imap, { drafts_on_server: false }))).toBe(false);
    expect(canWriteFrom({ ...imap, identities: [] })).toBe(false);
    expect(canWriteFrom(local)).toBe(false);
  });

  it('opens drafts in the editor only from a drafts folder', () => {
    const draft = rows(1, '11', '1')[0];
    draft.flags = { ...draft.flags, draft: true };
    expect(isEditableDraft(draft, box.folders, box.accounts)).toBe(true);
    expect(isEditableDraft({ ...draft, folder_id: '10' }, box.folders, box.accounts)).toBe(false);
    expect(isEditableDraft({ ...draft, flags: { ...draft.flags, draft: false } }, box.folders, box.accounts)).toBe(false);
  });
});
