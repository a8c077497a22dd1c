// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { AccountKind, ProbeResult } from '../bindings';
import { makeMailbox, withKind } from '../fake_bridge';
import { initialAccountSetup, reduceAccountSetup, settingsRecord, setupView, type AccountSetupEvent, type AccountSetupState } from './account_setup_state';

const box = makeMailbox(0);
const probe = (kind: AccountKind, endpoints: Record<string, string>): ProbeResult => ({
  kind,
  settings: { kind, email: 'me@example.net', display_name: '', colour: '', sync_window: 'All', endpoints },
  suggested_username: null,
  needs: [],
});
const IMAP = probe('Imap', { imap_host: 'mail.example.net', smtp_host: 'smtp.example.net' });

function run(events: AccountSetupEvent[], start: Partial<AccountSetupState> = {}): AccountSetupState {
  return events.reduce(reduceAccountSetup, { ...initialAccountSetup(null), ...start });
}

describe('entering and detecting', () => {
  it('forgets what was detected when the address changes, not when another field does', () => {
    const detected = run([{ type: 'detected', result: IMAP }]);
    expect(reduceAccountSetup(detected, { type: 'changed', patch: { name: 'Me' } }).detected).toBe(IMAP);
    expect(reduceAccountSetup(detected, { type: 'changed', patch: { email: 'other@example.net' } }).detected).toBeNull();
  });

  it.each<[string, AccountSetupEvent[], string]>([
    ['the fresh colour is taken', [{ type: 'freshColour', colour: '#00aa00' }], '#00aa00'],
    [
      'a colour the user chose stays',
      [
        { type: 'colourChosen', colour: '#123456' },
        { type: 'freshColour', colour: '#00aa00' },
      ],
      '#123456',
    ],
  ])('%s', (_, events, colour) => {
    expect(run(events).colour).toBe(colour);
  });

  it('toggles a profile once, in the order chosen', () => {
    const s = run([
      { type: 'profileToggled', id: '2', on: true },
      { type: 'profileToggled', id: '1', on: true },
      { type: 'profileToggled', id: '2', on: true },
      { type: 'profileToggled', id: '1', on: false },
    ]);
    expect(s.chosenProfiles).toEqual(['2']);
  });

  it('opens the manual entry after a failed detection and closes it after a found one', () => {
    const failed = run([{ type: 'detectStarted' }, { type: 'detectFailed', error: 'Not detected', retryable: false }, { type: 'ended' }]);
    expect(failed).toMatchObject({ manual: true, error: 'Not detected', phase: 'entry' });
    const found = run(
      [
        { type: 'changed', patch: { serversConfirmed: true } },
        { type: 'detected', result: IMAP },
      ],
      failed,
    );
    expect(found).toMatchObject({ manual: false, serversConfirmed: false, detected: IMAP });
  });

  it.each<[string, AccountSetupEvent, Partial<AccountSetupState>]>([
    [
      'an unencrypted server offers to allow it',
      { type: 'connectFailed', error: 'Unencrypted', unencrypted: true, hint: 'Review' },
      { offerUnencrypted: true, hint: null },
    ],
    [
      'any other failure gives the hint',
      { type: 'connectFailed', error: 'Refused', unencrypted: false, hint: 'Review' },
      { offerUnencrypted: false, hint: 'Review' },
    ],
  ])('%s', (_, failure, expected) => {
    expect(run([{ type: 'connectStarted', fresh: true }, failure])).toMatchObject(expected);
  });

  it('clears the offer of the try before only when a password sign-in starts again', () => {
    const offered = run([{ type: 'connectFailed', error: 'Unencrypted', unencrypted: true, hint: '' }]);
    expect(reduceAccountSetup(offered, { type: 'connectStarted', fresh: false }).offerUnencrypted).toBe(true);
    expect(reduceAccountSetup(offered, { type: 'connectStarted', fresh: true }).offerUnencrypted).toBe(false);
  });
});

describe('the settings record', () => {
  const entry = { email: ' me@example.net ', name: '', incoming: 'imap.example.net', outgoing: 'smtp.example.net' };
  it.each<[string, AccountSetupEvent[], boolean, object]>([
    [
      'detected endpoints and kind',
      [{ type: 'detected', result: probe('Corvane', { jmap_session_url: 'https://jmap.example.net/session' }) }],
      false,
      { kind: 'Corvane', endpoints: { jmap_session_url: 'https://jmap.example.net/session' } },
    ],
    ['entered servers', [{ type: 'manual' }], false, { kind: 'Imap', endpoints: { imap_host: 'imap.example.net', smtp_host: 'smtp.example.net' } }],
    [
      'entered servers win over detected ones once the entry is manual',
      [{ type: 'detected', result: IMAP }, { type: 'manual' }],
      true,
      { kind: 'Imap', endpoints: { imap_host: 'imap.example.net', smtp_host: 'smtp.example.net', allow_unencrypted: 'true' } },
    ],
  ])('%s', (_, events, unencrypted, expected) => {
    const record = settingsRecord(run([{ type: 'changed', patch: entry }, ...events]), unencrypted);
    expect(record).toMatchObject({ ...expected, email: 'me@example.net', display_name: 'me@example.net' });
  });
});

describe('what the dialog offers', () => {
  const gmail = withKind(box.accounts[0], 'Gmail');
  const microsoft = withKind(box.accounts[0], 'MicrosoftGraph');
  const imap = withKind(box.accounts[0], 'Imap');
  it.each<[string, AccountSetupEvent[], typeof gmail | null, string, boolean, boolean]>([
    ['a new address is detected first', [], null, 'Continue', false, false],
    ['a detected server asks for the password', [{ type: 'detected', result: IMAP }], null, 'Connect account', true, false],
    ['a detected Google account signs in with Google', [{ type: 'detected', result: probe('Gmail', {}) }], null, 'Continue with Google', false, false],
    ['a manual entry asks for a user name too', [{ type: 'manual' }], null, 'Connect account', true, true],
    ['a Google account renews its sign-in with Google', [], gmail, 'Continue with Google', false, false],
    ['a Microsoft account renews its sign-in with Microsoft', [], microsoft, 'Continue with Microsoft 365', false, false],
    ['a password account renews with password and user name', [], imap, 'Sign in', true, true],
  ])('%s', (_, events, update, submit, password, userName) => {
    const view = setupView(run(events), update);
    expect([view.submit, view.asksPassword, view.asksUserName]).toEqual([submit, password, userName]);
  });

  it.each<[string, string, Record<string, string>, boolean]>([
    ["servers in the address's domain", 'me@example.net', { imap_host: 'mail.example.net' }, false],
    ['a server elsewhere', 'me@example.net', { imap_url: 'imaps://mail.elsewhere.org:993' }, true],
    ['a look-alike domain', 'me@example.net', { imap_host: 'mailexample.net' }, true],
    ["iCloud's own servers", 'me@icloud.com', { imap_host: 'imap.mail.me.com' }, false],
  ])('%s must be confirmed: %s', (_, email, endpoints, confirm) => {
    const s = run([
      { type: 'changed', patch: { email } },
      { type: 'detected', result: probe('Imap', endpoints) },
    ]);
    expect(setupView(s, null).awaitingConfirmation).toBe(confirm);
    if (confirm) expect(setupView(reduceAccountSetup(s, { type: 'changed', patch: { serversConfirmed: true } }), null).awaitingConfirmation).toBe(false);
  });
});
