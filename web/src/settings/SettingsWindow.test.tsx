import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { dispatch, setTransport } from '../bridge';
import { SETTINGS_SECTION_EVENT } from '../app/common';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox } from '../fake_bridge';
import { SettingsWindow, budgetBytes } from './SettingsWindow';
import { ICloudSection } from './ICloudSection';
import { formatDate, formatTime } from '../format';

const GIB = 1024 ** 3;

describe('budgetBytes', () => {
  it.each([
    ['0.25', 0.25 * GIB],
    ['2,5', 2.5 * GIB],
    ['8', 8 * GIB],
    ['0.2', null],
    ['0.3', null],
    ['8.25', null],
    ['', null],
    ['lots', null],
  ])('%j', (text, bytes) => {
    expect(budgetBytes(text, 8 * GIB)).toBe(bytes);
  });
});

describe('storage settings', () => {
  it('saves the budget in bytes and warns when protected content exceeds it', async () => {
    const box = makeMailbox(0);
    const h = fakeHandlers(box);
    let limit = 4 * GIB;
    h['storage.status'] = () => ({ cached_bytes: 3 * GIB, cache_limit: limit, max_limit: 8 * GIB, over_limit: limit < 3 * GIB });
    h['storage.set_cache_limit'] = (a) => {
      limit = Number(a.bytes);
      return { cached_bytes: 3 * GIB, cache_limit: limit, max_limit: 8 * GIB, over_limit: limit < 3 * GIB };
    };
    setTransport(fakeTransport(box, h));
    render(<SettingsWindow />);
    fireEvent.click(await screen.findByRole('button', { name: /Storage on this device/ }));
    const field = (await screen.findByLabelText('Content budget (GiB)')) as HTMLInputElement;
    expect(field.value).toBe('4');
    fireEvent.change(field, { target: { value: '1.1' } });
    expect((screen.getByRole('button', { name: 'Save budget' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(field, { target: { value: '1.5' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save budget' }));
    await screen.findByText('Protected content exceeds this budget. New downloads will wait until space is available or the budget is increased.');
    expect(box.calls.filter((c) => c.cmd === 'storage.set_cache_limit').map((c) => c.args)).toEqual([{ bytes: 1.5 * GIB }]);
  });

  it('says it makes space while a smaller budget is saved, and what the budget keeps', async () => {
    const box = makeMailbox(0);
    const h = fakeHandlers(box);
    h['storage.status'] = () => ({ cached_bytes: GIB, cache_limit: 4 * GIB, max_limit: 8 * GIB, over_limit: false });
    h['storage.set_cache_limit'] = () => new Promise(() => undefined);
    setTransport(fakeTransport(box, h));
    render(<SettingsWindow />);
    fireEvent.click(await screen.findByRole('button', { name: /Storage on this device/ }));
    const field = await screen.findByLabelText('Content budget (GiB)');
    expect(screen.getByText('Local drafts, unfinished changes and transfers are kept. This budget stays on this device.')).toBeTruthy();
    fireEvent.change(field, { target: { value: '2' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save budget' }));
    expect((await screen.findByRole('button', { name: 'Making space…' })).hasAttribute('disabled')).toBe(true);
  });

  it('says it checks the downloaded content, offers to read it again after a failure, then shows the figures', async () => {
    const box = makeMailbox(0);
    const h = fakeHandlers(box);
    let reads = 0;
    h['storage.status'] = () => {
      if (++reads === 1) throw new FakeError('Busy', 'Database is busy', true);
      return { cached_bytes: GIB, cache_limit: 2 * GIB, max_limit: 8 * GIB, over_limit: false };
    };
    setTransport(fakeTransport(box, h));
    render(<SettingsWindow />);
    fireEvent.click(await screen.findByRole('button', { name: /Storage on this device/ }));
    fireEvent.click(await screen.findByRole('button', { name: 'Reload content settings' }));
    await screen.findByText('Cached mail content: 1.00 GiB downloaded of 2.00 GiB');
    expect(reads).toBe(2);
  });

  it.each([
    ['while the settings are read', () => new Promise<never>(() => undefined), 'Loading settings…'],
    [
      'when they cannot be read',
      () => {
        throw new FakeError('Busy', 'Database is busy', true);
      },
      'Settings are unavailable.',
    ],
  ])('says so in the Mail section %s', async (_, read, text) => {
    const box = makeMailbox(0);
    const h = fakeHandlers(box);
    h['settings.get'] = read;
    setTransport(fakeTransport(box, h));
    render(<SettingsWindow />);
    expect((await screen.findByText(text)).getAttribute('role')).toBe('status');
    expect(screen.queryByLabelText('Mark messages as read when opened')).toBeNull();
  });

  it('reads the settings again from the failure banner', async () => {
    const box = makeMailbox(0);
    const h = fakeHandlers(box);
    let reads = 0;
    h['settings.get'] = () => {
      if (++reads === 1) throw new FakeError('Busy', 'Database is busy', true);
      return { ...box.settings };
    };
    setTransport(fakeTransport(box, h));
    render(<SettingsWindow />);
    fireEvent.click(await screen.findByRole('button', { name: 'Reload settings' }));
    await screen.findByLabelText('Mark messages as read when opened');
    expect(screen.queryByText('Settings are unavailable.')).toBeNull();
  });

  it('resets the pane sizes to their defaults in one save', async () => {
    const box = makeMailbox(0);
    setTransport(fakeTransport(box));
    render(<SettingsWindow />);
    fireEvent.click(await screen.findByRole('button', { name: /Layout/ }));
    fireEvent.click(await screen.findByRole('button', { name: 'Reset pane sizes' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'settings.set')).toBe(true));
    expect(box.calls.find((c) => c.cmd === 'settings.set')!.args).toEqual({
      patch: { 'layout.folder_width': 208, 'layout.list_width': 320, 'layout.list_height': 300 },
    });
  });
});

describe('account statistics', () => {
  const CHECKED_AT = 1_767_300_000;

  it('says there is no account to show figures for, and asks for none', async () => {
    const box = makeMailbox(0);
    box.accounts.length = 0;
    setTransport(fakeTransport(box));
    render(<SettingsWindow />);
    fireEvent.click(await screen.findByRole('button', { name: /^Accounts/ }));
    const section = await screen.findByRole('region', { name: 'Account storage' });
    expect(within(section).getByText('No accounts available. Add an account first.')).toBeTruthy();
    expect(box.calls.some((c) => c.cmd === 'accounts.statistics')).toBe(false);
  });

  it('reads the figures at once, again 5 s after each answer, and at once when asked to refresh', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const box = makeMailbox(0);
      const h = fakeHandlers(box);
      let reads = 0;
      h['accounts.statistics'] = () => {
        reads += 1;
        return {
          messages: 10 * reads,
          unread: 2,
          cached_messages: 4,
          known_message_bytes: GIB,
          cached_message_bytes: GIB / 2,
          folders: 5,
          checkpointed_folders: 3,
          // Until every folder is checked there is no time since which all of them are.
          last_checked_at: reads === 1 ? null : CHECKED_AT,
        };
      };
      setTransport(fakeTransport(box, h));
      render(<SettingsWindow />);
      fireEvent.click(await screen.findByRole('button', { name: /^Accounts/ }));
      await screen.findByText('4 / 10');
      expect(screen.getByText('First complete check pending')).toBeTruthy();
      const discovering = 'Folder discovery is still in progress. The number of known messages can increase.';
      expect(screen.getByText(discovering)).toBeTruthy();
      expect(box.calls.find((c) => c.cmd === 'accounts.statistics')!.args).toEqual({ id: '1' });
      await act(async () => vi.advanceTimersByTime(4000));
      expect(reads).toBe(1);
      await act(async () => vi.advanceTimersByTime(1500));
      await screen.findByText('4 / 20');
      const at = new Date(CHECKED_AT * 1000);
      expect(screen.getByText(`All folders checked since ${formatDate(at)} ${formatTime(at)}`)).toBeTruthy();
      expect(screen.queryByText('First complete check pending')).toBeNull();
      expect(screen.queryByText(discovering)).toBeNull();
      fireEvent.click(screen.getByRole('button', { name: 'Refresh statistics' }));
      await screen.findByText('4 / 30');
      fireEvent.click(screen.getByRole('button', { name: /^Mail/ }));
      await act(async () => vi.advanceTimersByTime(20_000));
      expect(reads).toBe(3);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('the settings window outside the desktop app', () => {
  it.each([
    ['mail', 'Open Quillpost to change settings.'],
    ['ai', 'AI settings are available in the desktop app.'],
    ['agents', 'Open Quillpost to change settings.'],
    ['storage', 'Open Quillpost to change settings.'],
  ])('asked for %s, says "%s" and calls nothing', (section, text) => {
    window.history.replaceState(null, '', `/index.html?view=settings&section=${section}`);
    try {
      render(<SettingsWindow />);
      expect(screen.getByRole('alert').textContent).toBe(text);
      expect(screen.getByRole('main', { name: 'Desktop app required' })).toBeTruthy();
    } finally {
      window.history.replaceState(null, '', '/');
    }
  });
});

describe('settings sections', () => {
  const config = (available: boolean) => ({
    configuration_sync_available: available,
    enabled: false,
    directory: null,
    suggested_directory: '/home/me/iCloud Drive/Quillpost',
    state: 'off',
    last_exchange_at: null,
    detail: null,
    pending_removals: 0,
    credential_sync_available: false,
    credential_sync_detail: null,
  });

  async function open(available: boolean, change?: (h: ReturnType<typeof fakeHandlers>) => void) {
    const box = makeMailbox(0);
    const h = fakeHandlers(box);
    h['configuration.status'] = () => config(available);
    change?.(h);
    setTransport(fakeTransport(box, h));
    render(<SettingsWindow />);
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'configuration.status')).toBe(true));
    return box;
  }
  const listed = () => screen.queryAllByRole('listitem').map((li) => li.querySelector('span')!.textContent);

  it('opens on Mail and lists every section but iCloud in order', async () => {
    await open(false);
    expect(screen.getByRole('main', { name: 'Mail' })).toBeTruthy();
    await screen.findByLabelText('Mark messages as read when opened');
    expect(listed()).toEqual(['Accounts', 'Mail', 'Storage on this device', 'Layout', 'Appearance', 'AI agents', 'AI assistant']);
  });

  it('says when opening marks a message read, names the new-mail notifications, and names the row densities', async () => {
    await open(false);
    const markRead = await screen.findByLabelText('Mark messages as read when opened');
    expect(markRead.closest('label')!.nextElementSibling!.textContent).toBe(
      'Only after the message content is displayed. You can still mark an open message unread.',
    );
    expect(screen.getByRole('heading', { name: 'Notifications' })).toBeTruthy();
    expect(screen.getByLabelText('Notify me about new email')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /^Appearance/ }));
    const density = (await screen.findByLabelText('Message density')) as HTMLSelectElement;
    expect([...density.options].map((o) => o.textContent)).toEqual(['Normal rows', 'Compact rows']);
  });

  it.each(['icloud', 'sync', 'computers', 'devices'])('does not find iCloud through "%s" where sharing is unavailable', async (term) => {
    await open(false);
    fireEvent.change(screen.getByRole('searchbox', { name: 'Search settings' }), { target: { value: term } });
    expect(listed()).not.toContain('iCloud');
  });

  it('opens on the AI section when its address asks for it, and turns to it when an event asks', async () => {
    window.history.replaceState(null, '', '/index.html?view=settings&section=ai');
    try {
      await open(false);
      expect(screen.getByRole('main', { name: 'AI assistant' })).toBeTruthy();
      fireEvent.click(screen.getByRole('button', { name: /^Layout/ }));
      act(() => dispatch(SETTINGS_SECTION_EVENT, 'ai'));
      expect(screen.getByRole('main', { name: 'AI assistant' })).toBeTruthy();
    } finally {
      window.history.replaceState(null, '', '/');
    }
  });

  it.each(['storage', 'agents', 'accounts', 'icloud', 'nonsense'])(
    'opens on Mail when its address asks for "%s", and an event naming it changes nothing',
    async (asked) => {
      window.history.replaceState(null, '', `/index.html?view=settings&section=${asked}`);
      try {
        await open(false);
        expect(screen.getByRole('main', { name: 'Mail' })).toBeTruthy();
        fireEvent.click(screen.getByRole('button', { name: /^Layout/ }));
        act(() => dispatch(SETTINGS_SECTION_EVENT, asked));
        expect(screen.getByRole('main', { name: 'Layout' })).toBeTruthy();
      } finally {
        window.history.replaceState(null, '', '/');
      }
    },
  );

  it('finds sections through their extra search terms', async () => {
    await open(true);
    await screen.findByRole('button', { name: /^iCloud/ });
    fireEvent.change(screen.getByRole('searchbox', { name: 'Search settings' }), { target: { value: 'MCP' } });
    expect(listed()).toEqual(['AI agents']);
    fireEvent.change(screen.getByRole('searchbox', { name: 'Search settings' }), { target: { value: 'devices' } });
    expect(listed()).toEqual(['iCloud']);
  });

  it('says when a search finds no section, and shows a found one rather than the page left behind', async () => {
    await open(false);
    await screen.findByLabelText('Mark messages as read when opened');
    const search = screen.getByRole('searchbox', { name: 'Search settings' });
    fireEvent.change(search, { target: { value: 'no such setting' } });
    expect(listed()).toEqual([]);
    expect(screen.getByRole('status').textContent).toBe('No settings found.');
    expect(screen.queryByLabelText('Mark messages as read when opened')).toBeNull();
    expect(screen.queryByRole('heading', { level: 1 })).toBeNull();
    fireEvent.change(search, { target: { value: 'theme' } });
    expect(listed()).toEqual(['Appearance']);
    expect(screen.getByRole('main', { name: 'Appearance' })).toBeTruthy();
    expect(screen.queryByText('No settings found.')).toBeNull();
    fireEvent.change(search, { target: { value: '' } });
    expect(screen.getByRole('main', { name: 'Mail' })).toBeTruthy();
  });

  it('switches iCloud sharing on with the proposed folder and shows the refusal of an exchange', async () => {
    const box = await open(true, (h) => {
      h['configuration.configure'] = (a) => ({ ...config(true), enabled: a.enabled as boolean, directory: a.directory as string | null });
    });
    fireEvent.click(await screen.findByRole('button', { name: /^iCloud/ }));
    fireEvent.click(await screen.findByLabelText('Sync accounts, profiles and settings with iCloud'));
    fireEvent.click(await screen.findByRole('button', { name: 'Synchronize now' }));
    expect((await screen.findByRole('alert')).textContent).toContain('Not supported: configuration.sync_now is not available in Phase 0');
    expect(box.calls.filter((c) => c.cmd === 'configuration.configure').map((c) => c.args)).toEqual([
      { enabled: true, directory: '/home/me/iCloud Drive/Quillpost' },
    ]);
    fireEvent.click(screen.getByLabelText('Sync accounts, profiles and settings with iCloud'));
    await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'configuration.configure')).toHaveLength(2));
    // Switching off sends no folder: the back end refuses a folder with "off".
    expect(box.calls.filter((c) => c.cmd === 'configuration.configure')[1].args).toEqual({ enabled: false, directory: null });
  });
});

describe('iCloud section states', () => {
  const base = {
    configuration_sync_available: true,
    enabled: true,
    directory: '/home/me/iCloud Drive/Quillpost',
    suggested_directory: null,
    state: 'waiting',
    last_exchange_at: null,
    detail: null,
    pending_removals: 0,
    credential_sync_available: false,
    credential_sync_detail: null,
  };
  const TURN_OFF =
    'Turning this off stops new account, settings and password exchanges on this computer. It keeps local sign-ins and existing shared copies. Your mail continues to synchronize normally.';
  const ON_BY_DEFAULT =
    'On by default. Account and profile additions, changes and removals are shared between updated devices using the same iCloud Drive. You can turn this off for this computer.';
  const SIGN_IN_HERE = 'Sign in to imported accounts on this computer. Automatic password sharing requires the signed macOS app and iCloud Keychain.';
  it.each([
    ['a pass running', { state: 'syncing' }, ['Checking iCloud Drive…', TURN_OFF, SIGN_IN_HERE]],
    ['the last pass done', { state: 'ready' }, ['Configuration files are up to date on this computer', TURN_OFF, SIGN_IN_HERE]],
    ['no folder known', { directory: null }, ['Enable iCloud Drive, then choose its folder.', TURN_OFF, SIGN_IN_HERE]],
    ['removals waiting', { pending_removals: 2 }, ['Pending account removals: 2', TURN_OFF, SIGN_IN_HERE]],
    ['sign-ins shared as well', { credential_sync_available: true }, [TURN_OFF]],
    ['switched off', { enabled: false, state: 'ready', directory: null }, [ON_BY_DEFAULT]],
  ])('with %s', (_, change, texts) => {
    const view = render(<ICloudSection config={{ ...base, ...change }} onChanged={() => undefined} onReload={() => undefined} />);
    const all = [
      'Checking iCloud Drive…',
      'Configuration files are up to date on this computer',
      'Enable iCloud Drive, then choose its folder.',
      'Pending account removals: 2',
      TURN_OFF,
      ON_BY_DEFAULT,
      SIGN_IN_HERE,
    ];
    expect(all.filter((text) => view.queryByText(text) !== null)).toEqual(all.filter((text) => texts.includes(text)));
  });
});

describe('shared mailboxes', () => {
  it("turns synchronisation of one owner's shared folders on with one of its folders", async () => {
    const box = makeMailbox(0);
    const shared = (id: string, name: string, subscribed: boolean) => ({
      ...structuredClone(box.folders[0]),
      id,
      name,
      full_path: `Shared/${name}`,
      role: null,
      is_shared: true,
      owner: 'boss@example.org',
      is_subscribed: subscribed,
    });
    box.folders.push(shared('40', 'Inbox', false), shared('41', 'Sent', false));
    const h = fakeHandlers(box);
    h['folders.set_shared_sync'] = () => null;
    h['accounts.statistics'] = () => {
      throw new FakeError('Busy', 'Database is busy', true);
    };
    setTransport(fakeTransport(box, h));
    render(<SettingsWindow />);
    fireEvent.click(await screen.findByRole('button', { name: /^Accounts/ }));
    const box1 = (await screen.findByLabelText('boss@example.org · Work')) as HTMLInputElement;
    expect(box1.checked).toBe(false);
    fireEvent.click(box1);
    await waitFor(() => expect(box1.checked).toBe(true));
    expect(box.calls.filter((c) => c.cmd === 'folders.set_shared_sync').map((c) => c.args)).toEqual([{ id: '40', enabled: true }]);
  });
});

describe('AI writing preferences', () => {
  it('saves each choice on its own and stores an emptied greeting as automatic', async () => {
    const box = makeMailbox(0);
    Object.assign(box.settings, { 'ai.writing_greeting': 'Hi there', 'ai.appointment_minutes': 240 });
    setTransport(fakeTransport(box));
    render(<SettingsWindow />);
    fireEvent.click(await screen.findByRole('button', { name: /^AI assistant/ }));
    const minutes = (await screen.findByLabelText('Default appointment length')) as HTMLSelectElement;
    // A length stored by a newer version stays selectable.
    expect(minutes.value).toBe('240');
    fireEvent.change(screen.getByLabelText('Tone'), { target: { value: 'formal' } });
    await waitFor(() => expect(box.settings['ai.writing_tone']).toBe('formal'));
    const greeting = screen.getByLabelText('Greeting') as HTMLInputElement;
    await waitFor(() => expect(greeting.value).toBe('Hi there'));
    fireEvent.change(greeting, { target: { value: '  ' } });
    fireEvent.blur(greeting);
    await screen.findByText('Writing preferences saved.');
    const patches = box.calls.filter((c) => c.cmd === 'settings.set').map((c) => c.args.patch);
    expect(patches).toEqual([{ 'ai.writing_tone': 'formal' }, { 'ai.writing_greeting': 'auto' }]);
  });

  // The back end counts these limits in bytes of UTF-8: a field never holds more than it would take.
  it.each([
    ['My style in one sentence', 'ai.writing_instruction', 'é'.repeat(600), 'é'.repeat(500)],
    ['Greeting', 'ai.writing_greeting', '€'.repeat(60), '€'.repeat(53)],
    ['Sign off', 'ai.writing_signoff', 'a' + '😀'.repeat(45), 'a' + '😀'.repeat(39)],
    ['Sign off', 'ai.writing_signoff', 'b'.repeat(160), 'b'.repeat(160)],
  ])('cuts %s at its byte limit, never inside a character', async (label, key, typed, kept) => {
    const box = makeMailbox(0);
    setTransport(fakeTransport(box));
    render(<SettingsWindow />);
    fireEvent.click(await screen.findByRole('button', { name: /^AI assistant/ }));
    const field = (await screen.findByLabelText(label)) as HTMLInputElement;
    await waitFor(() => expect(field.disabled).toBe(false));
    fireEvent.change(field, { target: { value: typed } });
    expect(field.value).toBe(kept);
    fireEvent.blur(field);
    await waitFor(() => expect(box.settings[key]).toBe(kept));
  });
});
