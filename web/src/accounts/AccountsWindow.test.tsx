import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { dispatch, setTransport } from '../bridge';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox, withKind, type FakeMailbox } from '../fake_bridge';
import { AccountsWindow, windowChoices } from './AccountsWindow';
import { enterDate, enterTime } from '../test/time_input';
import { forgetPalette } from '../calendar/colours';
import { setLanguage } from '../i18n';

afterEach(() => {
  vi.useRealTimers();
  Object.defineProperty(document, 'hidden', { configurable: true, value: false });
});

async function openAccounts(change?: (box: FakeMailbox, h: ReturnType<typeof fakeHandlers>) => void) {
  const box = makeMailbox(0);
  const handlers = fakeHandlers(box);
  change?.(box, handlers);
  setTransport(fakeTransport(box, handlers));
  render(<AccountsWindow account="1" />);
  await screen.findByLabelText('Account name');
  return box;
}

const calls = (box: FakeMailbox, cmd: string) => box.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe('download window choices', () => {
  it('offers the fixed windows and keeps another stored number of days', () => {
    expect(windowChoices('All').map((c) => c.key)).toEqual(['7', '30', '90', '180', '365', 'All']);
    const kept = windowChoices({ Days: 14 });
    expect(kept.map((c) => c.key)).toEqual(['7', '30', '90', '180', '365', 'All', '14']);
    expect(kept[6].label).toBe('Last 14 days');
  });

  it.each([
    ['en', 'Last 45 days'],
    ['fr', 'Derniers 45 jours'],
    ['sv', 'Senaste 45 dagar'],
  ] as const)('%s: another stored number of days shows as %s', async (language, label) => {
    await setLanguage(language);
    try {
      expect(windowChoices({ Days: 45 })[6].label).toBe(label);
    } finally {
      await setLanguage('system');
    }
  });
});

describe('AccountsWindow states', () => {
  it('says it is loading until the accounts are read, then what a signed-out account needs', async () => {
    const box = makeMailbox(0);
    const handlers = fakeHandlers(box);
    let answer: () => void = () => undefined;
    handlers['accounts.list'] = () =>
      new Promise((resolve) => {
        answer = () => resolve(box.accounts.map((a) => (a.id === '1' ? { ...a, status: 'AuthRequired' as const } : a)));
      });
    setTransport(fakeTransport(box, handlers));
    render(<AccountsWindow account="1" />);
    expect((await screen.findByText('Loading accounts…')).getAttribute('role')).toBe('status');
    await act(async () => answer());
    await screen.findByLabelText('Account name');
    expect(screen.queryByText('Loading accounts…')).toBeNull();
    expect(screen.getByText('Sign in again to reconnect this account. Your downloaded mail stays on this computer.')).toBeTruthy();
    expect(
      within(screen.getByRole('group', { name: 'Account actions' }))
        .getAllByRole('button')
        .map((b) => b.textContent),
    ).toEqual(['Remove account…', 'Revert', 'Save changes']);
  });
  it('says it is reading the offline mail settings until they arrive, and not after they could not be read', async () => {
    const box = makeMailbox(0);
    const handlers = fakeHandlers(box);
    let answer: (ok: boolean) => void = () => undefined;
    handlers['mail.download_policy'] = () =>
      new Promise((resolve, reject) => {
        answer = (ok) => (ok ? resolve({ download_on_open: false, window: 'All' }) : reject(new FakeError('Busy', 'Database is busy', true)));
      });
    setTransport(fakeTransport(box, handlers));
    render(<AccountsWindow account="1" />);
    const loading = 'Loading synchronization settings…';
    expect((await screen.findByText(loading)).getAttribute('role')).toBe('status');
    await act(async () => answer(true));
    await screen.findByLabelText('Offline mail', { selector: 'select' });
    expect(screen.queryByText(loading)).toBeNull();

    cleanup();
    render(<AccountsWindow account="1" />);
    await screen.findByText(loading);
    await act(async () => answer(false));
    await screen.findByText(/Database is busy/);
    expect(screen.queryByText(loading)).toBeNull();
  });
});

describe('AccountsWindow properties', () => {
  it('keeps a 14-day window stored elsewhere while saving a new name', async () => {
    const box = await openAccounts((box) => box.policies.set('1', { download_on_open: false, window: { Days: 14 } }));
    const window = (await screen.findByLabelText('Offline mail', { selector: 'select' })) as HTMLSelectElement;
    expect(window.value).toBe('14');
    expect(window.selectedOptions[0].textContent).toBe('Last 14 days');
    fireEvent.change(screen.getByLabelText('Account name'), { target: { value: 'Job' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save changes' }));
    await screen.findByText('Account settings saved.');
    expect(calls(box, 'accounts.update')).toEqual([{ id: '1', patch: { display_name: 'Job' } }]);
    expect(calls(box, 'mail.set_download_policy')).toEqual([]);
  });

  it("offers the palette with the other accounts' colours marked, retries a failed read, and saves the colour chosen", async () => {
    forgetPalette();
    let paletteReads = 0;
    const box = await openAccounts((box, h) => {
      box.accounts = box.accounts.map((a, i) => (i === 0 ? a : { ...a, colour: '#101010' }));
      box.accounts.push({ ...box.accounts[0], id: '2', email: 'other@example.org', colour: '#e1190e' });
      h['calendars.palette'] = () => {
        if (++paletteReads === 1) throw new FakeError('Storage', 'Database busy');
        return ['#E1190E', '#E1710E', box.accounts[0].colour.toUpperCase()];
      };
    });
    const account = box.accounts[0];
    fireEvent.click(screen.getByRole('button', { name: `Change colour of ${account.display_name}` }));
    expect((await screen.findByRole('alert')).textContent).toContain('Could not load account colours.');
    fireEvent.click(screen.getByRole('button', { name: 'Retry colours' }));
    const palette = await screen.findByRole('group', { name: 'Account colours' });
    const described = (name: string) => within(palette).getByRole('button', { name }).getAttribute('aria-describedby') !== null;
    // Another account's colour is marked, whatever its letter case; this account's own is not.
    expect([described('#E1190E'), described('#E1710E'), described(account.colour.toUpperCase())]).toEqual([true, false, false]);
    fireEvent.click(within(palette).getByRole('button', { name: '#E1710E' }));
    fireEvent.click(screen.getByRole('button', { name: 'Save changes' }));
    await screen.findByText('Account settings saved.');
    expect(calls(box, 'accounts.update')).toEqual([{ id: account.id, patch: { colour: '#E1710E' } }]);
  });

  it('saves the account fields first, then a changed download policy', async () => {
    const box = await openAccounts();
    const window = (await screen.findByLabelText('Offline mail', { selector: 'select' })) as HTMLSelectElement;
    fireEvent.change(window, { target: { value: '90' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save changes' }));
    await screen.findByText('Account settings saved.');
    expect(calls(box, 'mail.set_download_policy')).toEqual([{ account: '1', policy: { download_on_open: true, window: { Days: 90 } } }]);
    expect(calls(box, 'accounts.update')).toEqual([]);
  });

  it('keeps the changes and says they are unsaved when the update fails', async () => {
    await openAccounts((_, h) => {
      h['accounts.update'] = () => {
        throw new FakeError('Protocol', 'Account name is too long');
      };
    });
    fireEvent.change(screen.getByLabelText('Account name'), { target: { value: 'x'.repeat(300) } });
    fireEvent.click(screen.getByRole('button', { name: 'Save changes' }));
    expect((await screen.findByRole('alert')).textContent).toContain('Account name is too long');
    expect((screen.getByLabelText('Account name') as HTMLInputElement).value).toBe('x'.repeat(300));
    expect(screen.getByText('Unsaved changes')).toBeTruthy();
  });

  it('removes an account only after the question, cancelling its transfers', async () => {
    const box = await openAccounts();
    fireEvent.click(screen.getByRole('button', { name: 'Remove account…' }));
    const dialog = await screen.findByRole('alertdialog', { name: 'Remove account?' });
    expect(calls(box, 'accounts.cancel_transfers_and_remove')).toEqual([]);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel transfers and remove account' }));
    await waitFor(() => expect(calls(box, 'accounts.cancel_transfers_and_remove')).toEqual([{ id: '1' }]));
    expect(calls(box, 'accounts.remove')).toEqual([]);
    await screen.findByText('Local Folders cannot be removed.');
  });

  it('renews the sign-in of the selected account without new settings', async () => {
    const box = await openAccounts((box, h) => {
      h['accounts.setup'] = () => box.accounts[0];
    });
    fireEvent.click(screen.getByRole('button', { name: 'Update sign-in' }));
    const dialog = await screen.findByRole('dialog', { name: 'Update sign-in' });
    fireEvent.change(within(dialog).getByLabelText('Password'), { target: { value: 'new secret' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Sign in' }));
    await waitFor(() => expect(calls(box, 'accounts.setup')).toHaveLength(1));
    expect(calls(box, 'accounts.setup')[0]).toMatchObject({
      settings: null,
      credentials: { Password: { username: 'me@example.org', password: 'new secret' } },
      accountId: '1',
    });
  });

  it.each([
    ['adding an account', 'Add account', 'Connect account', 'Connection checked. Account added.'],
    ['renewing a sign-in', 'Update sign-in', 'Sign in', 'Credentials saved. Reconnecting…'],
  ])('says what %s did once the dialog closes', async (_, button, submit, notice) => {
    await openAccounts((box, h) => {
      h['accounts.probe'] = () => ({ kind: 'Imap', settings: { ...box.accounts[0], endpoints: { imap_host: 'example.org' } } }) as never;
      h['accounts.setup'] = () => box.accounts[0];
    });
    fireEvent.click(screen.getByRole('button', { name: button }));
    const dialog = await screen.findByRole('dialog', { name: button });
    if (button === 'Add account') {
      fireEvent.change(within(dialog).getByLabelText('Email address'), { target: { value: 'new@example.org' } });
      fireEvent.click(within(dialog).getByRole('button', { name: 'Continue' }));
    }
    fireEvent.change(await within(dialog).findByLabelText('Password'), { target: { value: 'secret' } });
    fireEvent.click(within(dialog).getByRole('button', { name: submit }));
    await screen.findByText(notice);
    expect(screen.queryByRole('dialog', { name: button })).toBeNull();
  });

  it('renews the sign-in with another user name than the address', async () => {
    const box = await openAccounts((box, h) => {
      h['accounts.setup'] = () => box.accounts[0];
    });
    fireEvent.click(screen.getByRole('button', { name: 'Update sign-in' }));
    const dialog = await screen.findByRole('dialog', { name: 'Update sign-in' });
    fireEvent.change(within(dialog).getByLabelText('Username'), { target: { value: 'alice' } });
    fireEvent.change(within(dialog).getByLabelText('Password'), { target: { value: 'new secret' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Sign in' }));
    await waitFor(() => expect(calls(box, 'accounts.setup')).toHaveLength(1));
    expect(calls(box, 'accounts.setup')[0]).toMatchObject({
      settings: null,
      credentials: { Password: { username: 'alice', password: 'new secret' } },
      accountId: '1',
    });
  });

  it('keeps the window usable when a refused sign-in update is reported', async () => {
    const box = await openAccounts((_, h) => {
      h['accounts.setup'] = () => {
        throw new FakeError('Auth', 'Sign in required');
      };
    });
    fireEvent.click(screen.getByRole('button', { name: 'Update sign-in' }));
    const dialog = await screen.findByRole('dialog', { name: 'Update sign-in' });
    fireEvent.change(within(dialog).getByLabelText('Password'), { target: { value: 'wrong' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Sign in' }));
    expect((await within(dialog).findByRole('alert')).textContent).toBe('Sign in required');
    expect(within(dialog).getByText('Review the error above and try again. Your account has not been changed.')).toBeTruthy();
    expect(calls(box, 'accounts.setup')).toHaveLength(1);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('dialog', { name: 'Update sign-in' })).toBeNull();
    expect(screen.queryByText('Server settings')).toBeNull();
  });

  it('reloads after store notices only while visible, once when shown again', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const box = await openAccounts();
    const lists = () => calls(box, 'accounts.list').length;
    const before = lists();
    Object.defineProperty(document, 'hidden', { configurable: true, value: true });
    act(() => dispatch('store:changed', { scope: 'accounts', account_id: '1', folder_id: null, ids: null }));
    act(() => dispatch('sync:status', { account_id: '1', state: 'syncing', detail: null }));
    await act(async () => vi.advanceTimersByTime(1000));
    expect(lists()).toBe(before);
    Object.defineProperty(document, 'hidden', { configurable: true, value: false });
    act(() => document.dispatchEvent(new Event('visibilitychange')));
    await act(async () => vi.advanceTimersByTime(300));
    await waitFor(() => expect(lists()).toBe(before + 1));
  });
});

describe('an account whose server refuses connections', () => {
  it('says so in the list and under the sync status, with what failed', async () => {
    const REFUSED = 'Network unavailable: CalDAV connection failed';
    await openAccounts((_box, h) => {
      h['sync.status'] = () => [{ account_id: '1', state: 'backoff', detail: REFUSED, progress: null, transfer: null, warnings: null }];
    });
    const status = await screen.findByRole('group', { name: /^Synchronization for / });
    await within(status).findByText('Connection failed');
    expect(within(status).getByText(REFUSED)).toBeTruthy();
    expect(
      within(within(screen.getByRole('listbox', { name: 'Your accounts' })).getByRole('option', { selected: true })).getByText('Connection failed'),
    ).toBeTruthy();
  });
});

describe('the sync status of an account', () => {
  const state =
    (state: string | null, detail: string | null = null, progress: number | null = null) =>
    (_box: FakeMailbox, h: ReturnType<typeof fakeHandlers>) => {
      h['sync.status'] = () => (state ? [{ account_id: '1', state, detail, progress, transfer: null, warnings: null }] : []);
    };
  it.each([
    [null, null, null, ['Waiting to synchronize'], false],
    ['syncing', null, null, ['Synchronization is running. You can close this window and keep using Quillpost.'], false],
    [
      'syncing',
      null,
      0.4,
      [
        'Synchronization is running. You can close this window and keep using Quillpost.',
        'This progress is for the current step, not the entire mailbox. You can close this window; synchronization continues in the background.',
      ],
      false,
    ],
    [
      'idle',
      null,
      null,
      [
        'Synchronization runs automatically. You can check for new changes at any time.',
        'Waiting for the next check',
        'New changes and offline downloads are checked separately.',
      ],
      false,
    ],
    [
      'backoff',
      'Server asked to slow down',
      null,
      [
        'Temporary connection problem.',
        'Quillpost waits after a temporary connection problem or a server request to slow down. Try again reconnects now when possible; server waiting periods are respected.',
        'Server asked to slow down',
      ],
      true,
    ],
    [
      'error',
      null,
      null,
      [
        'Synchronization needs attention',
        'Try again. If the error returns, reconnect or review this account in Accounts. Downloaded mail remains available offline.',
        'No additional error details are available. Try again or check this account’s settings.',
      ],
      false,
    ],
  ])('in state %s (%s, progress %s) says %j; Try again offered: %s', async (s, detail, progress, lines, retry) => {
    const box = await openAccounts(state(s, detail, progress));
    const panel = await screen.findByRole('group', { name: /^Synchronization for / });
    for (const line of lines) await within(panel).findByText(line);
    expect(within(panel).queryByRole('progressbar') !== null).toBe(progress !== null);
    const tryAgain = within(panel).queryByRole('button', { name: 'Try again' });
    expect(tryAgain !== null).toBe(retry);
    if (tryAgain) {
      expect(tryAgain.title).toBe('Retry synchronization. Temporary connection problem. Server waiting periods are respected.');
      fireEvent.click(tryAgain);
      await waitFor(() => expect(calls(box, 'accounts.reconnect')).toEqual([{ id: '1' }]));
    }
  });

  it('asks for a sync of this account alone and says it waits for the status', async () => {
    const box = await openAccounts(state('idle'));
    const panel = await screen.findByRole('group', { name: /^Synchronization for / });
    fireEvent.click(within(panel).getByRole('button', { name: 'Sync mail' }));
    await screen.findByText('Sync requested. Waiting for the account status to update.');
    expect(calls(box, 'sync.now')).toEqual([{ accountId: '1' }]);
  });

  it('offers a calendar account a refresh of its calendars instead', async () => {
    const box = await openAccounts((box, h) => {
      box.accounts = box.accounts.map((a) => withKind(a, 'CalDav'));
      state('idle')(box, h);
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Refresh calendars' }));
    await waitFor(() => expect(calls(box, 'sync.now')).toEqual([{ accountId: '1' }]));
  });

  it('shows Local Folders as mail on this computer that cannot be removed, and nothing else', async () => {
    const box = makeMailbox(0);
    setTransport(fakeTransport(box, fakeHandlers(box)));
    render(<AccountsWindow account="2" />);
    const properties = await screen.findByRole('region', { name: 'Account properties' });
    await within(properties).findByText('Mail on this computer');
    expect([...properties.children].map((c) => c.textContent)).toEqual(['Mail on this computer', 'Local Folders cannot be removed.']);
  });
});

describe('sender identities', () => {
  it('saves one identity signature with the account and the identity address', async () => {
    const box = await openAccounts((_, h) => {
      h['accounts.set_signature'] = () => box.accounts[0];
    });
    fireEvent.click(screen.getByRole('button', { name: 'Set signature · me@example.org' }));
    const field = screen.getByLabelText('Signature for Work <me@example.org>') as HTMLTextAreaElement;
    const save = screen.getByRole('button', { name: 'Save signature · me@example.org' }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.change(field, { target: { value: 'Kind regards,\nMe' } });
    fireEvent.click(save);
    await waitFor(() =>
      expect(calls(box, 'accounts.set_signature')).toEqual([{ account: '1', identityEmail: 'me@example.org', signatureText: 'Kind regards,\nMe' }]),
    );
  });
});

describe('AccountsWindow automatic replies', () => {
  const stored = { enabled: false, from: null, to: null, subject: 'Away', text: 'Back on Monday.', html: '<p>Back on Monday.</p>' };

  it('reads the replies when the dialog opens and saves the edited record with its schedule', async () => {
    const box = await openAccounts((_, h) => {
      h['oof.get'] = () => stored;
      h['oof.set'] = () => null;
    });
    fireEvent.click(screen.getByRole('button', { name: 'Set automatic replies…' }));
    const dialog = await screen.findByRole('dialog');
    expect(calls(box, 'oof.get')).toEqual([{ accountId: '1' }]);
    // The form comes once the stored replies are read, after the dialog itself.
    fireEvent.click(await within(dialog).findByLabelText('Send automatic replies'));
    fireEvent.click(within(dialog).getByLabelText('Scheduled from'));
    for (const [label, day, time] of [
      ['Start time', '2026-07-01', '08:00'],
      ['End time', '2026-07-15', '18:30'],
    ]) {
      const field = within(dialog).getByRole('group', { name: label });
      enterDate(within(field).getByRole('group', { name: 'Date' }), day);
      enterTime(within(field).getByRole('group', { name: 'Time' }), time);
    }
    const reply = within(dialog).getByLabelText('Reply message');
    // The reply says who receives it.
    expect(document.getElementById(reply.getAttribute('aria-describedby')!)!.textContent).toBe(
      'The server sends this reply to people who email you, including external senders.',
    );
    fireEvent.change(reply, { target: { value: 'On holiday until the 15th.' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save automatic replies' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(calls(box, 'oof.set')).toEqual([
      {
        accountId: '1',
        settings: {
          enabled: true,
          from: new Date('2026-07-01T08:00').toISOString().replace(/\.\d{3}Z$/, 'Z'),
          to: new Date('2026-07-15T18:30').toISOString().replace(/\.\d{3}Z$/, 'Z'),
          subject: 'Away',
          text: 'On holiday until the 15th.',
          // The formatted copy no longer matches the edited text.
          html: null,
        },
      },
    ]);
  });

  it("shows the back end's error when the account has no automatic replies, and saves nothing", async () => {
    const box = await openAccounts((_, h) => {
      h['oof.get'] = () => {
        throw new FakeError('Unsupported', 'Not supported: Automatic replies are not available for this account');
      };
    });
    fireEvent.click(screen.getByRole('button', { name: 'Set automatic replies…' }));
    const dialog = await screen.findByRole('dialog');
    expect((await within(dialog).findByRole('alert')).textContent).toBe('Not supported: Automatic replies are not available for this account');
    expect(within(dialog).queryByRole('button', { name: 'Save automatic replies' })).toBeNull();
    expect(calls(box, 'oof.set')).toEqual([]);
  });

  it('keeps the dialog and the edits when saving fails', async () => {
    await openAccounts((_, h) => {
      h['oof.get'] = () => stored;
      h['oof.set'] = () => {
        throw new FakeError('Network', 'The server could not be reached');
      };
    });
    fireEvent.click(screen.getByRole('button', { name: 'Set automatic replies…' }));
    const dialog = await screen.findByRole('dialog');
    fireEvent.change(await within(dialog).findByLabelText('Subject'), { target: { value: 'Out' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save automatic replies' }));
    expect((await within(dialog).findByRole('alert')).textContent).toBe('The server could not be reached');
    expect((within(dialog).getByLabelText('Subject') as HTMLInputElement).value).toBe('Out');
  });
});

describe('Corvane Drive link', () => {
  const status = (patch: Record<string, unknown> = {}) => ({ url: 'https://drive.corvane.example', linked_as: null, linking: false, error: null, ...patch });

  it('is offered only for Corvane accounts and shows why Drive could not be read', async () => {
    const imap = await openAccounts();
    expect(screen.queryByRole('group', { name: 'Corvane Drive' })).toBeNull();
    expect(calls(imap, 'drive.status')).toEqual([]);
    cleanup();
    await openAccounts((box) => {
      box.accounts[0] = withKind(box.accounts[0], 'Corvane');
    });
    const drive = await screen.findByRole('group', { name: 'Corvane Drive' });
    expect((await within(drive).findByRole('alert')).textContent).toContain('Not supported: drive.status is not available in Phase 0');
  });

  it('starts the link and asks the status every 2 s while the sign-in runs', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let state = status();
    let reads = 0;
    const box = await openAccounts((box, h) => {
      box.accounts[0] = withKind(box.accounts[0], 'Corvane');
      h['drive.status'] = () => {
        reads += 1;
        if (state.linking && reads >= 4) state = status({ linked_as: 'me@corvane.example' });
        return state;
      };
      h['drive.start_link'] = () => {
        state = status({ linking: true });
        return state;
      };
    });
    const drive = await screen.findByRole('group', { name: 'Corvane Drive' });
    fireEvent.click(await within(drive).findByRole('button', { name: 'Link Corvane Drive' }));
    await within(drive).findByText('Complete sign-in in your browser…');
    expect(calls(box, 'drive.start_link')).toEqual([{ account: '1' }]);
    const before = reads;
    await act(async () => vi.advanceTimersByTime(1900));
    expect(reads).toBe(before);
    await act(async () => vi.advanceTimersByTime(200));
    await waitFor(() => expect(reads).toBe(before + 1));
    await act(async () => vi.advanceTimersByTime(4000));
    await within(drive).findByText('Linked as me@corvane.example');
    const settled = reads;
    await act(async () => vi.advanceTimersByTime(10_000));
    expect(reads).toBe(settled);
    expect(calls(box, 'drive.status').every((a) => a.account === '1')).toBe(true);
  });

  it('saves a new Drive address and unlinks', async () => {
    const box = await openAccounts((box, h) => {
      box.accounts[0] = withKind(box.accounts[0], 'Corvane');
      h['drive.status'] = () => status({ linked_as: 'me@corvane.example' });
      h['drive.set_url'] = (a) => status({ linked_as: 'me@corvane.example', url: String(a.url).replace(/\/+$/, '') });
      h['drive.unlink'] = () => status();
    });
    const drive = await screen.findByRole('group', { name: 'Corvane Drive' });
    const field = (await within(drive).findByLabelText('Drive server URL')) as HTMLInputElement;
    expect(field.value).toBe('https://drive.corvane.example');
    fireEvent.change(field, { target: { value: 'https://files.example.org/' } });
    fireEvent.click(within(drive).getByRole('button', { name: 'Save Drive URL' }));
    await waitFor(() => expect(field.value).toBe('https://files.example.org'));
    expect(calls(box, 'drive.set_url')).toEqual([{ account: '1', url: 'https://files.example.org/' }]);
    fireEvent.click(within(drive).getByRole('button', { name: 'Unlink Drive' }));
    await within(drive).findByRole('button', { name: 'Link Corvane Drive' });
    expect(calls(box, 'drive.unlink')).toEqual([{ account: '1' }]);
    // The Drive address is not an account change.
    expect(screen.queryByText('Unsaved changes')).toBeNull();
  });

  it('shows a refused Drive address and keeps it in the field', async () => {
    await openAccounts((box, h) => {
      box.accounts[0] = withKind(box.accounts[0], 'Corvane');
      h['drive.status'] = () => status();
      h['drive.set_url'] = () => {
        throw new FakeError('Protocol', 'Enter a Drive HTTPS URL without sign-in details or a query');
      };
    });
    const drive = await screen.findByRole('group', { name: 'Corvane Drive' });
    const field = (await within(drive).findByLabelText('Drive server URL')) as HTMLInputElement;
    fireEvent.change(field, { target: { value: 'http://files.example.org' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect((await within(drive).findByRole('alert')).textContent).toContain('Enter a Drive HTTPS URL without sign-in details or a query');
    expect(field.value).toBe('http://files.example.org');
  });
});

describe('closing the accounts window', () => {
  it('asks before discarding unsaved changes, then closes', async () => {
    const box = await openAccounts();
    const clean = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(clean);
    expect(clean.defaultPrevented).toBe(false);
    fireEvent.change(screen.getByLabelText('Account name'), { target: { value: 'Job' } });
    const dirty = new Event('beforeunload', { cancelable: true });
    act(() => void window.dispatchEvent(dirty));
    expect(dirty.defaultPrevented).toBe(true);
    const ask = await screen.findByRole('alertdialog', { name: 'Discard unsaved changes?' });
    expect(calls(box, 'shell.close_window')).toEqual([]);
    fireEvent.click(within(ask).getByRole('button', { name: 'Discard changes' }));
    await waitFor(() => expect(calls(box, 'shell.close_window')).toHaveLength(1));
  });
});
