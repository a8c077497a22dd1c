import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { dispatch, setTransport } from './bridge';
import { fakeHandlers, fakeTransport, makeMailbox, withKind } from './fake_bridge';
import { App } from './app/App';
import { AccountsWindow } from './accounts/AccountsWindow';
import { SettingsWindow, listedSections } from './settings/SettingsWindow';
import { MessageWindow, canWrite } from './message/MessageWindow';
import { restoreDisplay, resetNudgeClock } from './display';

afterEach(() => {
  vi.useRealTimers();
});

describe('App', () => {
  it('renders only the alert for an invalid request and calls nothing', () => {
    const box = makeMailbox(0);
    setTransport(fakeTransport(box));
    render(<App request={{ view: 'invalid', message: 'This message window has an invalid message reference.' }} />);
    expect(screen.getByRole('alert').textContent).toBe('This message window has an invalid message reference.');
    expect(box.calls).toEqual([]);
  });
});

describe('the theme of every window', () => {
  it.each([
    ['accounts', { view: 'accounts', account: null }],
    ['settings', { view: 'settings' }],
    ['editor', { view: 'compose', kind: 'New', source: null, to: null, account: null, theme: 'system' }],
  ] as const)('the %s window follows the stored dark theme', async (_, request) => {
    const box = makeMailbox(1);
    box.settings['appearance.theme'] = 'dark';
    setTransport(fakeTransport(box));
    render(<App request={request as never} />);
    await waitFor(() => expect(document.documentElement.dataset.theme).toBe('dark'));
    delete document.documentElement.dataset.theme;
  });
});

describe('AccountsWindow', () => {
  it('selects an account on "quillpost:select-account" and ignores unknown ids', async () => {
    setTransport(fakeTransport(makeMailbox(0)));
    render(<AccountsWindow account={null} />);
    const list = await screen.findByRole('listbox', { name: 'Your accounts' });
    await waitFor(() => expect(within(list).getAllByRole('option')[0].getAttribute('aria-selected')).toBe('true'));
    act(() => dispatch('quillpost:select-account', '404'));
    expect(within(list).getAllByRole('option')[0].getAttribute('aria-selected')).toBe('true');
    act(() => dispatch('quillpost:select-account', '2'));
    await screen.findByText('Local Folders cannot be removed.');
  });

  it('moves an account down through "accounts.update" with its new position', async () => {
    const box = makeMailbox(0);
    setTransport(fakeTransport(box));
    render(<AccountsWindow account={null} />);
    const down = await screen.findAllByRole('button', { name: 'Move account down' });
    fireEvent.click(down[0]);
    await waitFor(() => expect(box.calls.find((c) => c.cmd === 'accounts.update')?.args).toEqual({ id: '1', patch: { order: 1 } }));
  });

  it('asks before leaving an account with unsaved changes', async () => {
    setTransport(fakeTransport(makeMailbox(0)));
    render(<AccountsWindow account="1" />);
    fireEvent.change(await screen.findByLabelText('Account name'), { target: { value: 'Renamed' } });
    fireEvent.click(screen.getByText('Local Folders'));
    const dialog = await screen.findByRole('alertdialog', { name: 'Discard unsaved changes?' });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect((screen.getByLabelText('Account name') as HTMLInputElement).value).toBe('Renamed');
  });
});

describe('SettingsWindow', () => {
  it('never lists iCloud without configuration sharing, also not through the search', () => {
    expect(listedSections('', false).map((s) => s.id)).not.toContain('icloud');
    expect(listedSections('devices', false)).toEqual([]);
    expect(listedSections('devices', true).map((s) => s.id)).toEqual(['icloud']);
    expect(listedSections('codex', false).map((s) => s.id)).toEqual(['agents']);
  });

  it('saves a control as a patch of its own key, then reads the settings again', async () => {
    const box = makeMailbox(0);
    setTransport(fakeTransport(box));
    render(<SettingsWindow />);
    const toggle = await screen.findByLabelText('Automatically download external images');
    fireEvent.click(toggle);
    await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'settings.get')).toHaveLength(2));
    expect(box.calls.find((c) => c.cmd === 'settings.set')!.args).toEqual({ patch: { 'mail.download_external_images': true } });
  });

  it('re-reads the settings once on a settings store notice', async () => {
    const box = makeMailbox(0);
    setTransport(fakeTransport(box));
    render(<SettingsWindow />);
    await screen.findByLabelText('Automatically download external images');
    act(() => dispatch('store:changed', { scope: 'settings', account_id: null, folder_id: null, ids: null }));
    await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'settings.get')).toHaveLength(2));
  });

  it('shows a failed settings check and disables nothing it cannot save', async () => {
    const box = makeMailbox(0);
    box.settings['layout.folder_width'] = 159;
    setTransport(fakeTransport(box));
    render(<SettingsWindow />);
    expect((await screen.findByRole('alert')).textContent).toContain('Layout settings could not be read. Please retry.');
    expect(screen.queryByLabelText('Automatically download external images')).toBeNull();
  });

  it('shows the back end error of an unbuilt section', async () => {
    setTransport(fakeTransport(makeMailbox(0)));
    render(<SettingsWindow />);
    fireEvent.click(await screen.findByRole('button', { name: /Storage on this device/ }));
    expect((await screen.findByRole('alert')).textContent).toContain('storage.status is not available in Phase 0');
  });
});

describe('MessageWindow', () => {
  it('enables replies for an account of a kind that answers from the window, with an identity', () => {
    const box = makeMailbox(0);
    const imap = box.accounts[0];
    expect(canWrite([imap])).toBe(true);
    expect(canWrite([{ ...imap, identities: [] }])).toBe(false);
    expect(canWrite([withKind(imap, 'MicrosoftGraph')])).toBe(false);
    expect(canWrite([withKind(imap, 'MicrosoftGraph'), imap])).toBe(true);
    expect(canWrite([box.accounts[1]])).toBe(false);
  });

  it('reloads on a notice naming its message only once it is visible again', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const box = makeMailbox(3);
    const handlers = fakeHandlers(box);
    setTransport(fakeTransport(box, handlers));
    render(<MessageWindow id="1001" theme="light" />);
    await screen.findByTitle('Message');
    const gets = () => box.calls.filter((c) => c.cmd === 'messages.get').length;
    const before = gets();
    Object.defineProperty(document, 'hidden', { configurable: true, value: true });
    act(() => dispatch('store:changed', { scope: 'messages', account_id: '1', folder_id: '10', ids: ['1001'] }));
    await act(async () => vi.advanceTimersByTime(1000));
    expect(gets()).toBe(before);
    Object.defineProperty(document, 'hidden', { configurable: true, value: false });
    act(() => document.dispatchEvent(new Event('visibilitychange')));
    await act(async () => vi.advanceTimersByTime(300));
    await waitFor(() => expect(gets()).toBe(before + 1));
  });

  it('says when the message is gone', async () => {
    setTransport(fakeTransport(makeMailbox(1)));
    render(<MessageWindow id="42" theme="system" />);
    expect((await screen.findByRole('alert')).textContent).toBe('The message is unavailable. It may have been moved or deleted.');
  });
});

describe('restoreDisplay', () => {
  it('is protected while the editor is open and reloads an idle main window', async () => {
    resetNudgeClock();
    setTransport(fakeTransport(makeMailbox(1)));
    const { unmount } = render(<App request={{ view: 'compose', kind: 'New', source: null, to: null, account: null, theme: 'system' }} />);
    await screen.findByLabelText('Write your message');
    expect(restoreDisplay()).toBe('protected');
    unmount();
    const reload = vi.fn();
    const original = window.location;
    Object.defineProperty(window, 'location', { configurable: true, value: { ...original, search: '', reload } });
    try {
      render(<App request={{ view: 'main', surface: 'mail' }} />);
      await screen.findByRole('listbox', { name: 'Messages' });
      expect(restoreDisplay()).toBe('reloading');
      expect(reload).toHaveBeenCalledTimes(1);
    } finally {
      Object.defineProperty(window, 'location', { configurable: true, value: original });
    }
  });
});
