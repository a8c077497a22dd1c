import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge';
import type { AccountKind } from '../bindings';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox, partial } from '../fake_bridge';
import { AccountSetup, manualEndpoints } from './AccountSetup';
import { forgetPalette } from '../calendar/colours';

afterEach(() => vi.useRealTimers());

function open(change: (h: ReturnType<typeof fakeHandlers>) => void) {
  const box = makeMailbox(0);
  const handlers = fakeHandlers(box);
  change(handlers);
  setTransport(fakeTransport(box, handlers));
  const added: unknown[] = [];
  const view = render(<AccountSetup onClose={() => undefined} onAdded={(a) => added.push(a)} />);
  fireEvent.change(screen.getByLabelText('Email address'), { target: { value: ' me@example.net ' } });
  return { box, added, view };
}

describe('manualEndpoints', () => {
  it.each([
    ['Imap', 'mail.example.net', 'imaps://mail.example.net:993', '', { imap_host: 'mail.example.net', smtp_url: 'imaps://mail.example.net:993' }],
    ['Pop3', 'pop3s://pop.example.net', 'smtp.example.net', '', { pop3_url: 'pop3s://pop.example.net', smtp_host: 'smtp.example.net' }],
    ['ExchangeEws', '', '', ' https://ex.example.net/EWS/Exchange.asmx ', { ews_url: 'https://ex.example.net/EWS/Exchange.asmx' }],
    ['CalDav', 'ignored', '', 'https://dav.example.net/', { caldav_url: 'https://dav.example.net/' }],
    ['Corvane', '', '', '', {}],
  ] as const)('%s', (kind, incoming, outgoing, url, expected) => {
    expect(manualEndpoints(kind, incoming, outgoing, url)).toEqual(expected);
  });
});

describe('AccountSetup', () => {
  const twoProfiles = () => ({
    profiles: [
      { id: '7', name: 'Work', icon: 'briefcase', colour: '#0E78E1', account_ids: [] },
      { id: '9', name: 'Home', icon: 'house', colour: '#2E7D32', account_ids: [] },
    ],
    active_profile_id: null,
    icons: [],
    colours: [],
  });

  it.each([
    ['no profile chosen', [] as string[], null],
    ['the profiles ticked, in the order ticked', ['Home', 'Work'], { profile_ids: ['9', '7'], new_profile: null }],
    ['a profile ticked and unticked again', ['Work', 'Work'], null],
  ])('sends %s as the profile selection', async (_, ticked, expected) => {
    const { box } = open((h) => {
      h['accounts.setup'] = () => box.accounts[0];
      h['profiles.get'] = twoProfiles;
    });
    await screen.findByRole('group', { name: 'Profiles' });
    for (const name of ticked) fireEvent.click(screen.getByRole('checkbox', { name }));
    fireEvent.click(screen.getByRole('button', { name: 'Configure manually' }));
    fireEvent.change(screen.getByLabelText('Incoming server'), { target: { value: 'imap.example.net' } });
    fireEvent.change(screen.getByLabelText('Outgoing server'), { target: { value: 'smtp.example.net' } });
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: 'Connect account' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'accounts.setup')).toBe(true));
    expect(box.calls.find((c) => c.cmd === 'accounts.setup')!.args.profileSelection).toEqual(expected);
  });

  it('sends the chosen profiles with a Google sign-in', async () => {
    const { box } = open((h) => {
      h['profiles.get'] = twoProfiles;
      h['accounts.google_availability'] = () => ({ available: true, detail: null });
      h['accounts.google_sign_in'] = () => box.accounts[0];
    });
    fireEvent.click(await screen.findByRole('checkbox', { name: 'Home' }));
    fireEvent.click(screen.getByRole('button', { name: 'Continue with Google' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'accounts.google_sign_in')).toBe(true));
    expect(box.calls.find((c) => c.cmd === 'accounts.google_sign_in')!.args.profileSelection).toEqual({ profile_ids: ['9'], new_profile: null });
  });

  it('offers no profile choice without profiles or when only the sign-in is renewed', async () => {
    const { box } = open(() => undefined);
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'profiles.get')).toBe(true));
    expect(screen.queryByRole('group', { name: 'Profiles' })).toBeNull();
    cleanup();
    render(<AccountSetup onClose={() => undefined} onAdded={() => undefined} update={box.accounts[0]} />);
    expect(screen.queryByRole('group', { name: 'Profiles' })).toBeNull();
    expect(box.calls.filter((c) => c.cmd === 'profiles.get')).toHaveLength(1);
  });

  it('signs in with the servers and user name of the manual form, a server with a port as its address', async () => {
    const { box } = open((h) => {
      h['accounts.setup'] = () => box.accounts[0];
    });
    fireEvent.click(screen.getByRole('button', { name: 'Configure manually' }));
    fireEvent.change(screen.getByLabelText('Incoming server'), { target: { value: 'imaps://imap.example.net:1993' } });
    expect(screen.queryByLabelText('Incoming port')).toBeNull();
    fireEvent.change(screen.getByLabelText('Outgoing server'), { target: { value: 'smtp.example.net' } });
    fireEvent.change(screen.getByLabelText('Username'), { target: { value: ' me ' } });
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: 'Connect account' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'accounts.setup')).toBe(true));
    const args = box.calls.find((c) => c.cmd === 'accounts.setup')!.args;
    expect((args.settings as { endpoints: unknown }).endpoints).toEqual({
      imap_url: 'imaps://imap.example.net:1993',
      smtp_host: 'smtp.example.net',
    });
    expect(args.credentials).toEqual({ Password: { username: 'me', password: 'pw' } });
  });

  it.each([
    ['a user name of its own', ' alice ', 'alice'],
    ['the address when left empty', '', 'me@example.net'],
  ])('signs in to a CalDAV server with %s', async (_, typed, expected) => {
    const { box } = open((h) => {
      h['accounts.setup'] = () => box.accounts[0];
    });
    fireEvent.click(screen.getByRole('button', { name: 'Configure manually' }));
    fireEvent.change(screen.getByLabelText('Account type'), { target: { value: 'CalDav' } });
    fireEvent.change(screen.getByLabelText('CalDAV URL'), { target: { value: 'https://dav.example.net/alice/' } });
    expect((screen.getByLabelText('Username') as HTMLInputElement).placeholder).toBe('me@example.net');
    fireEvent.change(screen.getByLabelText('Username'), { target: { value: typed } });
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: 'Connect account' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'accounts.setup')).toBe(true));
    const args = box.calls.find((c) => c.cmd === 'accounts.setup')!.args;
    expect(args).toMatchObject({ settings: { kind: 'CalDav', endpoints: { caldav_url: 'https://dav.example.net/alice/' } } });
    expect(args.credentials).toEqual({ Password: { username: expected, password: 'pw' } });
  });

  it('reports a probe slower than 15 s as not detected and offers manual configuration', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    open((h) => {
      h['accounts.probe'] = () => new Promise(() => undefined);
    });
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    await screen.findByText('Finding your mail server…');
    await act(async () => vi.advanceTimersByTime(15_001));
    expect((await screen.findByRole('alert')).textContent).toBe(
      'Account settings could not be detected. Enter the incoming and outgoing server hostnames below.',
    );
    expect(screen.getByLabelText('Incoming server')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Try automatic detection again' })).toBeTruthy();
  });

  // A failure that may pass another time (the page's own time limit, a retryable refusal) offers detection
  // again from the manual entry; one that will not pass (no Workspace discovery) offers only the manual entry.
  it.each([
    [true, true],
    [false, false],
  ])('after a failed detection (retryable: %s) offers trying it again: %s', async (retryable, offered) => {
    let probes = 0;
    const { box } = open((h) => {
      h['accounts.probe'] = () => {
        probes += 1;
        if (probes === 1)
          throw new FakeError(
            'DiscoveryNotFound',
            'Account settings could not be detected. Enter the incoming and outgoing server hostnames below.',
            retryable,
          );
        return partial<'accounts.probe'>({ kind: 'Imap', settings: { endpoints: { imap_host: 'mail.example.net' } } });
      };
    });
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    await screen.findByRole('alert');
    expect(screen.getByLabelText('Incoming server')).toBeTruthy();
    const again = screen.queryByRole('button', { name: 'Try automatic detection again' });
    expect(again !== null).toBe(offered);
    if (!again) return;
    fireEvent.click(again);
    await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'accounts.probe')).toHaveLength(2));
    await waitFor(() => expect(screen.queryByLabelText('Incoming server')).toBeNull());
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Try automatic detection again' })).toBeNull();
  });

  it('refuses a server type that is not supported', async () => {
    open((h) => {
      h['accounts.probe'] = () => partial<'accounts.probe'>({ kind: 'MicrosoftGraph', settings: { endpoints: {} } });
    });
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    expect((await screen.findByRole('alert')).textContent).toBe('This server type is not supported yet.');
  });

  it('cancels a running sign-in with the attempt id that "accounts.setup" received', async () => {
    const { box } = open((h) => {
      h['accounts.probe'] = () => partial<'accounts.probe'>({ kind: 'Imap', settings: { endpoints: { imap_host: 'mail.example.net' } } });
      h['accounts.setup'] = () => new Promise(() => undefined);
      h['accounts.cancel_setup'] = () => true;
    });
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    fireEvent.change(await screen.findByLabelText('Password'), { target: { value: 'secret' } });
    fireEvent.click(screen.getByRole('button', { name: 'Connect account' }));
    await screen.findByText('Signing in and checking access before saving. This can take up to a minute.');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'accounts.cancel_setup')).toBe(true));
    expect(screen.getByText('Your account settings have not been saved.').getAttribute('role')).toBe('status');
    const setup = box.calls.find((c) => c.cmd === 'accounts.setup')!.args;
    expect(box.calls.find((c) => c.cmd === 'accounts.cancel_setup')!.args).toEqual({ attemptId: setup.attemptId });
    expect(setup).toMatchObject({
      settings: { kind: 'Imap', email: 'me@example.net', display_name: 'me@example.net', endpoints: { imap_host: 'mail.example.net' } },
      credentials: { Password: { username: 'me@example.net', password: 'secret' } },
      accountId: null,
    });
  });

  it("shows the detected servers and asks before signing in to servers outside the address's domain", async () => {
    const { box, added } = open((h) => {
      h['accounts.probe'] = () =>
        partial<'accounts.probe'>({
          kind: 'Imap',
          settings: { endpoints: { imap_url: 'imaps://Mail.Elsewhere.example:993', smtp_url: 'smtp+starttls://smtp.example.net:587' } },
        });
      h['accounts.setup'] = () => box.accounts[0];
    });
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    fireEvent.change(await screen.findByLabelText('Password'), { target: { value: 'secret' } });
    expect(screen.getByText('mail.elsewhere.example')).toBeTruthy();
    expect(screen.getByText('smtp.example.net')).toBeTruthy();
    screen.getByText('These servers are not at example.net. Sign in only if you expected them.');
    const signIn = screen.getByRole('button', { name: 'Connect account' }) as HTMLButtonElement;
    expect(signIn.disabled).toBe(true);
    // Enter in a field does not get round the question either.
    fireEvent.submit(signIn.closest('form')!);
    fireEvent.click(screen.getByRole('checkbox', { name: 'Use these servers' }));
    expect(signIn.disabled).toBe(false);
    fireEvent.click(signIn);
    await waitFor(() => expect(added).toHaveLength(1));
    expect(box.calls.filter((c) => c.cmd === 'accounts.setup')).toHaveLength(1);
  });

  it.each([
    ['the domain itself', 'imaps://example.net', false],
    ['a host in the domain', 'imaps://imap.mail.example.net:993', false],
    ['a name that only ends like it', 'imaps://badexample.net', true],
    ['another domain', 'imaps://example.net.attacker.test', true],
  ])('asks about %s: %s', async (_, url, asks) => {
    open((h) => {
      h['accounts.probe'] = () => partial<'accounts.probe'>({ kind: 'Imap', settings: { endpoints: { imap_url: url } } });
    });
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    await screen.findByLabelText('Password');
    expect(screen.queryByRole('checkbox', { name: 'Use these servers' }) !== null).toBe(asks);
  });

  it('offers an unencrypted connection only after the back end asks, then retries with it allowed', async () => {
    let tries = 0;
    const { box, added } = open((h) => {
      h['accounts.probe'] = () => partial<'accounts.probe'>({ kind: 'Imap', settings: { endpoints: { imap_host: 'mail.example.net' } } });
      h['accounts.setup'] = (a) => {
        tries += 1;
        const endpoints = (a.settings as { endpoints: Record<string, string> }).endpoints;
        if (endpoints.allow_unencrypted !== 'true') throw new FakeError('UnencryptedConnection', 'The incoming mail server does not offer encryption');
        return box.accounts[0];
      };
    });
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Connect account' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Allow an unencrypted connection' }));
    await waitFor(() => expect(added).toHaveLength(1));
    expect(tries).toBe(2);
  });
});

describe('AccountSetup choices', () => {
  it.each<[AccountKind, string]>([
    ['Imap', 'IMAP'],
    ['ExchangeEws', 'Microsoft Exchange'],
    ['Pop3', 'POP3'],
    ['CalDav', 'CalDAV'],
  ])('names a detected %s provider by its shown name', async (kind, name) => {
    open((h) => {
      h['accounts.probe'] = () => partial<'accounts.probe'>({ kind, settings: { endpoints: { imap_host: 'mail.example.net' } } });
    });
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    expect((await screen.findByText(/^Detected account provider:/)).textContent).toBe(`Detected account provider: ${name}`);
  });

  it('starts a new account in a palette colour no account has, unless one was chosen', async () => {
    forgetPalette();
    const palette = ['#E1190E', '#E1710E', '#E1B70E'];
    const accounts = makeMailbox(0).accounts;
    open((h) => {
      h['calendars.palette'] = () => palette;
      h['accounts.list'] = () => [
        { ...accounts[0], colour: '#185b94' },
        { ...accounts[0], id: '7', colour: '#e1190e' },
      ];
    });
    // Taken colours are compared without regard to letter case.
    await screen.findByText('Colour: #E1710E');
    cleanup();
    forgetPalette();
    // A colour the user picked before the other accounts were read stays.
    let answer: (list: typeof accounts) => void = () => undefined;
    let lists = 0;
    const { box } = open((h) => {
      h['calendars.palette'] = () => palette;
      h['accounts.list'] = () =>
        ++lists === 1
          ? new Promise<typeof accounts>((resolve) => {
              answer = resolve;
            })
          : accounts;
    });
    fireEvent.click(screen.getByRole('button', { name: 'Choose account colour' }));
    fireEvent.click(within(await screen.findByRole('group', { name: 'Account colours' })).getByRole('button', { name: '#E1B70E' }));
    await act(async () => answer(accounts));
    expect(screen.getByText('Colour: #E1B70E')).toBeTruthy();
    expect(box.calls.some((c) => c.cmd === 'calendars.palette')).toBe(true);
  });

  it('sends the colour chosen from the palette and the download window with the new account', async () => {
    forgetPalette();
    const { box } = open((h) => {
      h['calendars.palette'] = () => ['#E1190E', '#AA3300'];
      h['accounts.probe'] = () => partial<'accounts.probe'>({ kind: 'Imap', settings: { endpoints: { imap_host: 'mail.example.net' } } });
      h['accounts.setup'] = () => box.accounts[0];
    });
    fireEvent.click(screen.getByRole('button', { name: 'Choose account colour' }));
    fireEvent.click(await screen.findByRole('button', { name: '#AA3300' }));
    expect(screen.queryByRole('group', { name: 'Account colours' })).toBeNull();
    fireEvent.change(screen.getByLabelText('Offline mail'), { target: { value: '90' } });
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    fireEvent.change(await screen.findByLabelText('Password'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: 'Connect account' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'accounts.setup')).toBe(true));
    expect(box.calls.find((c) => c.cmd === 'accounts.setup')!.args.settings).toMatchObject({ colour: '#AA3300', sync_window: { Days: 90 } });
  });

  // The back end explains why with a detail of its own; the window says the one thing the user can act on.
  it.each([null, 'Microsoft sign-in is currently available on desktop'])(
    'says when Microsoft sign-in is not offered by this build and signs in nothing (detail %s)',
    async (detail) => {
      const { box } = open((h) => {
        h['accounts.microsoft_availability'] = () => ({ available: false, detail });
      });
      fireEvent.click(screen.getByRole('button', { name: 'Continue with Microsoft 365' }));
      expect((await screen.findByRole('alert')).textContent).toBe('Microsoft sign-in is unavailable in this build');
      expect(box.calls.some((c) => c.cmd === 'accounts.microsoft_sign_in')).toBe(false);
    },
  );
});

describe('AccountSetup server discovery', () => {
  it('asks "accounts.icloud_settings" for an iCloud address and asks for an app-specific password', async () => {
    const { box } = open((h) => {
      h['accounts.icloud_settings'] = () =>
        partial<'accounts.icloud_settings'>({
          kind: 'Imap',
          settings: { endpoints: { imap_url: 'imaps://imap.mail.example:993', smtp_url: 'smtp+starttls://smtp.mail.example:587' } },
        });
      h['accounts.setup'] = () => box.accounts[0];
    });
    expect(screen.getByText('Gmail, Google Workspace and iCloud Mail are recognized automatically after you continue.')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Email address'), { target: { value: 'someone@ICloud.com' } });
    expect(screen.getByRole('heading').textContent).toBe('Add iCloud Mail');
    expect(screen.getByLabelText('iCloud Mail sign-in address')).toBeTruthy();
    expect(within(screen.getByRole('region', { name: 'iCloud Mail settings' })).getByRole('list', { name: 'Account setup steps' }).textContent).toBe(
      'Open your Apple Account, then Sign-In and Security.Choose App-Specific Passwords and create one for Quillpost.Paste it below. Do not enter your main Apple Account password.',
    );
    expect(screen.queryByText('Gmail, Google Workspace and iCloud Mail are recognized automatically after you continue.')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    fireEvent.change(await screen.findByLabelText('App-specific password'), { target: { value: 'abcd-efgh' } });
    fireEvent.click(screen.getByRole('button', { name: 'Connect account' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'accounts.setup')).toBe(true));
    expect(box.calls.some((c) => c.cmd === 'accounts.probe')).toBe(false);
    expect(box.calls.find((c) => c.cmd === 'accounts.icloud_settings')!.args).toEqual({ email: 'someone@ICloud.com' });
    expect(box.calls.find((c) => c.cmd === 'accounts.setup')!.args.settings).toMatchObject({
      kind: 'Imap',
      endpoints: { imap_url: 'imaps://imap.mail.example:993', smtp_url: 'smtp+starttls://smtp.mail.example:587' },
    });
  });

  it('asks "accounts.probe_exchange" with an empty text, never null, when no EWS address was entered', async () => {
    const { box } = open((h) => {
      h['accounts.probe_exchange'] = () =>
        partial<'accounts.probe_exchange'>({ kind: 'ExchangeEws', settings: { endpoints: { ews_url: 'https://ex.example.net/EWS/Exchange.asmx' } } });
      h['accounts.setup'] = () => box.accounts[0];
    });
    fireEvent.click(screen.getByRole('button', { name: 'Configure manually' }));
    fireEvent.change(screen.getByLabelText('Account type'), { target: { value: 'ExchangeEws' } });
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: 'Connect account' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'accounts.setup')).toBe(true));
    expect(box.calls.find((c) => c.cmd === 'accounts.probe_exchange')!.args).toEqual({ email: 'me@example.net', ewsUrl: '' });
  });

  it('takes a manual Exchange entry\'s endpoints from "accounts.probe_exchange" with the EWS address', async () => {
    const { box } = open((h) => {
      h['accounts.probe'] = () => {
        throw new FakeError('DiscoveryNotFound', 'Account settings could not be detected. Enter the incoming and outgoing server hostnames below.');
      };
      h['accounts.probe_exchange'] = () =>
        partial<'accounts.probe_exchange'>({
          kind: 'ExchangeEws',
          settings: { endpoints: { ews_url: 'https://ex.example.net/EWS/Exchange.asmx', ews_version: '2016' } },
        });
      h['accounts.setup'] = () => box.accounts[0];
    });
    fireEvent.click(screen.getByRole('button', { name: 'Configure manually' }));
    fireEvent.change(screen.getByLabelText('Account type'), { target: { value: 'ExchangeEws' } });
    fireEvent.change(screen.getByLabelText('EWS server URL'), { target: { value: ' https://ex.example.net/EWS/Exchange.asmx ' } });
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: 'Connect account' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'accounts.setup')).toBe(true));
    expect(box.calls.find((c) => c.cmd === 'accounts.probe_exchange')!.args).toEqual({
      email: 'me@example.net',
      ewsUrl: 'https://ex.example.net/EWS/Exchange.asmx',
    });
    expect(box.calls.find((c) => c.cmd === 'accounts.setup')!.args.settings).toMatchObject({
      kind: 'ExchangeEws',
      endpoints: { ews_url: 'https://ex.example.net/EWS/Exchange.asmx', ews_version: '2016' },
    });
  });

  it("shows the back end's error when Workspace discovery fails, and saves nothing", async () => {
    const { box } = open((h) => {
      h['accounts.probe_workspace'] = () => {
        throw new FakeError('Unsupported', 'Not supported: accounts.probe_workspace is not available in Phase 0');
      };
      h['accounts.setup'] = () => box.accounts[0];
    });
    fireEvent.click(screen.getByRole('button', { name: 'Configure manually' }));
    fireEvent.change(screen.getByLabelText('Account type'), { target: { value: 'Corvane' } });
    expect(screen.getByText('Workspace server settings are detected automatically from your email address.')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: 'Connect account' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Not supported: accounts.probe_workspace is not available in Phase 0');
    expect(box.calls.some((c) => c.cmd === 'accounts.setup')).toBe(false);
  });

  it('uses an entered Workspace session URL without discovery', async () => {
    const { box } = open((h) => {
      h['accounts.setup'] = () => box.accounts[0];
    });
    fireEvent.click(screen.getByRole('button', { name: 'Configure manually' }));
    fireEvent.change(screen.getByLabelText('Account type'), { target: { value: 'Corvane' } });
    fireEvent.change(screen.getByLabelText('JMAP session URL'), { target: { value: 'https://jmap.example.net/.well-known/jmap' } });
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: 'Connect account' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'accounts.setup')).toBe(true));
    expect(box.calls.some((c) => c.cmd === 'accounts.probe_workspace')).toBe(false);
    expect(box.calls.find((c) => c.cmd === 'accounts.setup')!.args.settings).toMatchObject({
      endpoints: { jmap_session_url: 'https://jmap.example.net/.well-known/jmap' },
    });
  });
});

describe('AccountSetup sign-in routes', () => {
  it('adds the account directly where the checked setup is not offered', async () => {
    const { box, added } = open((h) => {
      h['accounts.probe'] = () => partial<'accounts.probe'>({ kind: 'Imap', settings: { endpoints: { imap_host: 'mail.example.net' } } });
      h['accounts.setup'] = () => {
        throw new FakeError('Unsupported', 'Not supported: accounts.setup is not available in Phase 0');
      };
      h['accounts.add'] = () => box.accounts[0];
    });
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    fireEvent.change(await screen.findByLabelText('Password'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: 'Connect account' }));
    await waitFor(() => expect(added).toHaveLength(1));
    const setup = box.calls.find((c) => c.cmd === 'accounts.setup')!.args;
    expect(box.calls.find((c) => c.cmd === 'accounts.add')!.args).toEqual({
      settings: setup.settings,
      credentials: { Password: { username: 'me@example.net', password: 'pw' } },
      profileSelection: null,
    });
  });

  it('does not fall back to adding when the checked setup refuses the sign-in', async () => {
    const { box } = open((h) => {
      h['accounts.probe'] = () => partial<'accounts.probe'>({ kind: 'Imap', settings: { endpoints: { imap_host: 'mail.example.net' } } });
      h['accounts.setup'] = () => {
        throw new FakeError('Auth', 'Authentication failed');
      };
      h['accounts.add'] = () => box.accounts[0];
    });
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    fireEvent.change(await screen.findByLabelText('Password'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: 'Connect account' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Authentication failed');
    expect(screen.getByText('Review the error above and try again. Your account has not been changed.')).toBeTruthy();
    expect(box.calls.some((c) => c.cmd === 'accounts.add')).toBe(false);
  });

  it.each([
    ['a wrong password', 'Auth', 'Sign in required', 'Sign in required', false],
    [
      'an unreachable server',
      'Network',
      'Network unavailable: Mail server could not be reached. Check the hostname and your network connection.',
      'Network unavailable: Mail server could not be reached. Check the hostname and your network connection.',
      false,
    ],
    [
      'a connection timed out',
      'Network',
      'Network unavailable: Mail server connection timed out',
      'Network unavailable: Mail server connection timed out',
      false,
    ],
    [
      'a refused certificate',
      'Tls',
      'TLS certificate validation failed: Check the server hostname and certificate. Encryption was not disabled.',
      'TLS certificate validation failed: Check the server hostname and certificate. Encryption was not disabled.',
      false,
    ],
    [
      'a server without encryption',
      'UnencryptedConnection',
      'Could not connect securely to mail. Check the hostname or explicitly allow an unencrypted connection.',
      'Could not connect securely to mail. Check the hostname or explicitly allow an unencrypted connection.',
      true,
    ],
  ] as const)('tells %s apart and offers to turn encryption off only for a server without it', async (_, code, message, shown, offer) => {
    open((h) => {
      h['accounts.probe'] = () => partial<'accounts.probe'>({ kind: 'Imap', settings: { endpoints: { imap_host: 'mail.example.net' } } });
      h['accounts.setup'] = () => {
        throw new FakeError(code, message);
      };
    });
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    fireEvent.change(await screen.findByLabelText('Password'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: 'Connect account' }));
    expect((await screen.findByRole('alert')).textContent).toBe(shown);
    expect(screen.getByText('Account not saved.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Allow an unencrypted connection' }) !== null).toBe(offer);
  });

  it('offers the Google sign-in on its own, with the entered name, colour and window', async () => {
    const { box, added } = open((h) => {
      h['accounts.google_availability'] = () => ({ available: true, detail: null });
      h['accounts.google_sign_in'] = () => box.accounts[0];
    });
    fireEvent.change(screen.getByLabelText('Display name'), { target: { value: 'Me' } });
    fireEvent.click(screen.getByRole('button', { name: 'Continue with Google' }));
    await waitFor(() => expect(added).toHaveLength(1));
    expect(box.calls.find((c) => c.cmd === 'accounts.google_sign_in')!.args).toEqual({
      id: null,
      displayName: 'Me',
      colour: '#185b94',
      syncWindow: 'All',
      loginHint: 'me@example.net',
      profileSelection: null,
    });
  });
});

describe('AccountSetup browser sign-in progress', () => {
  function deferred<T>() {
    let resolve!: (v: T) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<T>((res, rej) => {
      resolve = res;
      reject = rej;
    });
    return { promise, resolve, reject };
  }

  it.each([
    [
      'Continue with Google',
      'accounts.google_availability',
      'accounts.google_sign_in',
      'Add Google account',
      'Checking Google sign-in availability…',
      'Sign in to Google in your browser.',
    ],
    [
      'Continue with Microsoft 365',
      'accounts.microsoft_availability',
      'accounts.microsoft_sign_in',
      'Add Microsoft 365 account',
      'Signing in and checking access before saving. This can take up to a minute.',
      'Sign in to Microsoft 365 in your browser.',
    ],
  ] as const)(
    '%s says what runs: the availability check, then the wait for the browser, then a failure',
    async (button, check, signIn, title, checking, inBrowser) => {
      const availability = deferred<{ available: boolean; detail: null }>();
      const browser = deferred<never>();
      open((h) => {
        h[check] = () => availability.promise;
        h[signIn] = () => browser.promise;
      });
      fireEvent.click(screen.getByRole('button', { name: button }));
      expect((await screen.findByRole('status')).textContent).toBe(checking);
      expect(screen.getByRole('heading').textContent).toBe(title);
      await act(async () => availability.resolve({ available: true, detail: null }));
      expect((await screen.findByRole('status')).textContent).toContain(inBrowser);
      expect(screen.getByRole('status').textContent).toContain('Continue in your browser');
      await act(async () => browser.reject(new FakeError('Auth', 'Sign in required')));
      expect((await screen.findByRole('alert')).textContent).toBe('Sign in required');
      expect(screen.getByText('Sign-in failed.')).toBeTruthy();
      expect(screen.queryByRole('status')).toBeNull();
    },
  );
});

describe('AccountSetup explanations', () => {
  it('says what a new account brings before anything is entered', () => {
    open(() => undefined);
    expect(screen.getByText('Quillpost will synchronize your mail, calendars, contacts and tasks.')).toBeTruthy();
  });

  it.each([
    ['IMAP + SMTP', ['Quillpost tries encrypted connections first. Port numbers are optional.']],
    [
      'POP3 mail',
      ['Quillpost tries encrypted connections first. Port numbers are optional.', 'POP3 receives mail only. Use IMAP to send and synchronize folders.'],
    ],
    ['Corvane Workspace', ['Use the HTTPS address provided by your mail administrator.']],
  ])('explains the manual entry of %s', (type, texts) => {
    open(() => undefined);
    fireEvent.click(screen.getByRole('button', { name: 'Configure manually' }));
    const menu = screen.getByLabelText('Account type') as HTMLSelectElement;
    const option = Array.from(menu.options).find((o) => o.text === type)!;
    fireEvent.change(menu, { target: { value: option.value } });
    for (const text of texts) expect(screen.getByText(text)).toBeTruthy();
  });

  it('renews a password sign-in for the same address only', () => {
    const box = makeMailbox(0);
    setTransport(fakeTransport(box, fakeHandlers(box)));
    const account = { ...box.accounts[0], kind: 'Imap' as const, email: 'ann@example.net' };
    render(<AccountSetup onClose={() => undefined} onAdded={() => undefined} update={account} />);
    expect(screen.getByText('Sign in to check access to your account.')).toBeTruthy();
    expect(screen.getByText('To use a different email address, add another account.')).toBeTruthy();
    expect(screen.queryByText('Quillpost will synchronize your mail, calendars, contacts and tasks.')).toBeNull();
  });
});

describe('AccountSetup renewing a browser sign-in', () => {
  // The "Sign in" offered for an account that needs signing in again opens this dialog with the account.
  it.each([
    [
      'Gmail',
      'Continue with Google',
      'accounts.google_sign_in',
      { id: '1', displayName: 'Ann', colour: '#0865b9', syncWindow: 'All', loginHint: 'ann@gmail.com', profileSelection: null },
    ],
    ['MicrosoftGraph', 'Continue with Microsoft 365', 'accounts.microsoft_sign_in', { id: '1', loginHint: 'ann@gmail.com' }],
  ] as const)('signs a %s account in again in the browser, never with a password', async (kind, button, command, args) => {
    const box = makeMailbox(0);
    const handlers = fakeHandlers(box);
    const account = { ...box.accounts[0], id: '1', kind, display_name: 'Ann', email: 'ann@gmail.com', colour: '#0865b9', sync_window: 'All' as const };
    handlers['accounts.google_availability'] = () => ({ available: true, detail: null });
    handlers['accounts.microsoft_availability'] = () => ({ available: true, detail: null });
    handlers['accounts.google_sign_in'] = () => account;
    handlers['accounts.microsoft_sign_in'] = () => account;
    setTransport(fakeTransport(box, handlers));
    const added: unknown[] = [];
    render(<AccountSetup onClose={() => undefined} onAdded={(a) => added.push(a)} update={account} />);
    expect(screen.queryByLabelText('Password')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: button }));
    await waitFor(() => expect(added).toEqual([account]));
    expect(box.calls.find((c) => c.cmd === command)!.args).toEqual(args);
    expect(box.calls.some((c) => c.cmd === 'accounts.setup' || c.cmd === 'accounts.add')).toBe(false);
  });
});

describe('AccountSetup Workspace discovery time limit', () => {
  it('gives up on a Workspace discovery slower than 15 s and adds nothing', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { box } = open((h) => {
      h['accounts.probe_workspace'] = () => new Promise(() => undefined);
      h['accounts.setup'] = () => box.accounts[0];
    });
    fireEvent.click(screen.getByRole('button', { name: 'Configure manually' }));
    fireEvent.change(screen.getByLabelText('Account type'), { target: { value: 'Corvane' } });
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: 'Connect account' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'accounts.probe_workspace')).toBe(true));
    await act(async () => vi.advanceTimersByTime(15_001));
    expect((await screen.findByRole('alert')).textContent).toBe(
      'Account settings could not be detected. Enter the incoming and outgoing server hostnames below.',
    );
    expect(box.calls.some((c) => c.cmd === 'accounts.setup')).toBe(false);
  });
});
