// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { Account, MailDownloadPolicy, SyncStatusEvent } from '../bindings';
import { makeMailbox } from '../fake_bridge';
import { initialAccountsWindow, reduceAccountsWindow, samePolicy, type AccountsWindowEvent, type AccountsWindowState } from './accounts_window_state';

const box = makeMailbox(0);
const account = (id: string, order: number): Account => ({ ...box.accounts[0], id, order, display_name: `Account ${id}`, colour: '#000000' });
const ACCOUNTS = [account('3', 2), account('1', 0), account('2', 1)];

function run(events: AccountsWindowEvent[], start: Partial<AccountsWindowState> = {}): AccountsWindowState {
  return events.reduce(reduceAccountsWindow, { ...initialAccountsWindow(null), ...start });
}

const loaded: AccountsWindowEvent = { type: 'loaded', accounts: ACCOUNTS, states: [] };

describe('account list', () => {
  it.each([
    ['no selection takes the first in stored order', null, '1'],
    ['a selection still listed stays', '3', '3'],
    ['a selection no longer listed falls back to the first', '9', '1'],
  ])('%s', (_, selected, expected) => {
    const s = run([loaded], { selected });
    expect(s.accounts.map((a) => a.id)).toEqual(['1', '2', '3']);
    expect(s.selected).toBe(expected);
  });

  it('selects nothing when no account is left', () => {
    expect(run([{ type: 'loaded', accounts: [], states: [] }], { selected: '1' }).selected).toBeNull();
  });

  it('keeps the sync states by account', () => {
    const state: SyncStatusEvent = { account_id: '2', state: 'idle', detail: null, progress: null };
    expect(run([{ type: 'loaded', accounts: ACCOUNTS, states: [state] }]).sync.get('2')).toBe(state);
  });
});

describe('changing the selected account', () => {
  const edited: AccountsWindowEvent = { type: 'edited', patch: { name: 'Work' } };
  it.each<[string, AccountsWindowEvent[], string | null, string | null]>([
    ['a click without changes selects at once', [{ type: 'chosen', id: '2' }], '2', null],
    ['a click with changes asks first', [edited, { type: 'chosen', id: '2' }], '1', '2'],
    ['a click on the shown account asks nothing', [edited, { type: 'chosen', id: '1' }], '1', null],
    ['discarding the changes shows the asked account', [edited, { type: 'chosen', id: '2' }, { type: 'leaveAsked', answer: 'discard' }], '2', null],
    ['keeping the changes stays', [edited, { type: 'chosen', id: '2' }, { type: 'leaveAsked', answer: 'keep' }], '1', null],
  ])('%s', (_, events, selected, askLeave) => {
    const s = run([loaded, ...events]);
    expect([s.selected, s.askLeave]).toEqual([selected, askLeave]);
  });

  const asked = (id: string): AccountsWindowEvent => ({ type: 'selectionAsked', id, notice: 'busy' });
  it.each<[string, AccountsWindowEvent[], string, string | null]>([
    ["the shell's account is shown", [asked('3')], '3', null],
    ['an unknown account is ignored', [asked('9')], '1', null],
    ['unsaved changes keep the account and say why', [{ type: 'edited', patch: { colour: '#ffffff' } }, asked('3')], '1', 'busy'],
    ['an open dialog keeps the account and says why', [{ type: 'oof', open: true }, asked('3')], '1', 'busy'],
    ['the set-up dialog keeps the account too', [{ type: 'setup', dialog: 'update' }, asked('3')], '1', 'busy'],
  ])('%s', (_, events, selected, notice) => {
    const s = run([loaded, ...events]);
    expect([s.selected, s.notice]).toEqual([selected, notice]);
  });
});

describe('the form', () => {
  const policy: MailDownloadPolicy = { download_on_open: false, window: { Days: 30 } };
  const all: MailDownloadPolicy = { download_on_open: false, window: 'All' };

  it('starts from the stored values and takes the policy once read', () => {
    const s = run([loaded, { type: 'formReset', account: ACCOUNTS[1] }, { type: 'policyRead', policy }]);
    expect(s.form).toEqual({ name: 'Account 1', colour: '#000000', policy });
    expect(s.dirty).toBe(false);
  });

  it('reverts to the stored values and the stored policy', () => {
    const s = run([
      loaded,
      { type: 'formReset', account: ACCOUNTS[1] },
      { type: 'policyRead', policy },
      { type: 'edited', patch: { name: 'Work', policy: all } },
      { type: 'reverted', account: ACCOUNTS[1] },
    ]);
    expect([s.form, s.dirty]).toEqual([{ name: 'Account 1', colour: '#000000', policy }, false]);
  });

  it('stays unsaved when a save fails, and is saved with the new account and policy when it does not', () => {
    const started = run([loaded, { type: 'edited', patch: { name: 'Work' } }, { type: 'saveStarted' }]);
    const failed = [{ type: 'failed', error: 'Too long' }, { type: 'saveEnded' }] as AccountsWindowEvent[];
    expect(failed.reduce(reduceAccountsWindow, started)).toMatchObject({ dirty: true, saving: false, error: 'Too long' });
    const saved = [
      { type: 'accountUpdated', account: { ...ACCOUNTS[1], display_name: 'Work' } },
      { type: 'policySaved', policy: all },
      { type: 'saved', notice: 'Saved' },
      { type: 'saveEnded' },
    ] as AccountsWindowEvent[];
    const s = saved.reduce(reduceAccountsWindow, started);
    expect(s).toMatchObject({ dirty: false, saving: false, policy: all, notice: 'Saved' });
    expect(s.accounts.map((a) => a.display_name)).toEqual(['Work', 'Account 2', 'Account 3']);
  });

  it.each<[MailDownloadPolicy | null, MailDownloadPolicy | null, boolean]>([
    [policy, { download_on_open: false, window: { Days: 30 } }, true],
    [policy, { download_on_open: true, window: { Days: 30 } }, false],
    [policy, all, false],
    [null, null, true],
    [policy, null, false],
  ])('policy %j is the same as %j: %s', (a, b, same) => {
    expect(samePolicy(a, b)).toBe(same);
  });
});
