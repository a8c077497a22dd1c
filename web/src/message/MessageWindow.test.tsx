import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { dispatch, setTransport } from '../bridge';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox, type FakeMailbox } from '../fake_bridge';
import { MessageWindow } from './MessageWindow';

afterEach(() => {
  vi.useRealTimers();
  Object.defineProperty(document, 'hidden', { configurable: true, value: false });
});

function open(id: string, change?: (box: FakeMailbox) => void, handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const box = makeMailbox(10);
  change?.(box);
  setTransport(fakeTransport(box, { ...fakeHandlers(box), ...handlers }));
  render(<MessageWindow id={id} theme="dark" />);
  return box;
}

const calls = (box: FakeMailbox, cmd: string) => box.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe('MessageWindow', () => {
  it('downloads a body that is not downloaded at once, then shows the message', async () => {
    const box = open('1005');
    await screen.findByRole('article', { name: 'Message number 5' });
    expect(calls(box, 'messages.download')).toEqual([{ id: '1005' }]);
    expect(screen.getByRole('status').textContent).toBe('Content downloaded. Updating this message…');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('shows why the download failed and offers the content settings', async () => {
    const box = open('1005', undefined, {
      'messages.download': () => {
        throw new FakeError('Unsupported', 'Not supported: messages.download is not available in Phase 0');
      },
    });
    expect((await screen.findByRole('alert')).textContent).toBe('Not supported: messages.download is not available in Phase 0');
    fireEvent.click(screen.getByRole('button', { name: 'Open content settings' }));
    await waitFor(() => expect(calls(box, 'shell.open_window').map((a) => [a.label, a.url])).toEqual([['settings', 'index.html?view=settings']]));
    // Only the first download starts by itself; the button tries again.
    fireEvent.click(screen.getByRole('button', { name: 'Download message' }));
    await waitFor(() => expect(calls(box, 'messages.download')).toHaveLength(2));
  });

  it.each([
    ['the folder allows it', () => undefined, 1],
    ['the folder refuses the seen flag', (box: FakeMailbox) => (box.folders[0].can_mark_seen = false), 0],
    ['the account cannot hold mail', (box: FakeMailbox) => (box.accounts[0].capabilities.mail = false), 0],
  ])('marks an unread message read on opening only when %s', async (_, change, marks) => {
    const box = open('1000', change);
    await screen.findByRole('article', { name: 'Message number 0' });
    await waitFor(() => expect(calls(box, 'folders.tree')).toHaveLength(1));
    await act(async () => undefined);
    expect(calls(box, 'messages.set_flags')).toEqual(marks ? [{ ids: ['1000'], patch: { seen: true } }] : []);
  });

  it('shows the sender with the address, as the recipients, under labels of one kind', async () => {
    open('1005', (box) => {
      box.messages[5].from = [{ name: 'Bob Builder', email: 'bob@example.test' }];
    });
    const article = await screen.findByRole('article', { name: 'Message number 5' });
    const lines = [...article.querySelectorAll('.reading-headers dt')].map((dt) => [dt.textContent, dt.nextElementSibling!.textContent]);
    expect(lines).toEqual([
      ['From', 'Bob Builder <bob@example.test>'],
      ['To', 'Me <me@example.org>'],
      ['Date', expect.any(String)],
    ]);
  });

  it('says so when the message is gone', async () => {
    open('4242');
    expect((await screen.findByRole('alert')).textContent).toBe('The message is unavailable. It may have been moved or deleted.');
    expect(screen.getByRole('main', { name: 'Message window' }).contains(screen.getByRole('alert'))).toBe(true);
  });

  it.each([
    ['Imap', false],
    ['Corvane', false],
    ['ExchangeEws', false],
    ['Gmail', false],
    ['MicrosoftGraph', true],
    ['Pop3', true],
  ] as const)('offers Reply, Reply all and Forward for an account of kind %s: disabled %s', async (kind, disabled) => {
    open('1001', (b) => {
      b.accounts[0].kind = kind;
    });
    await screen.findByRole('article', { name: 'Message number 1' });
    for (const name of ['Reply', 'Reply all', 'Forward']) {
      expect((screen.getByRole('button', { name }) as HTMLButtonElement).disabled).toBe(disabled);
    }
  });

  it('opens the reply with the window theme', async () => {
    const box = open('1001');
    await screen.findByRole('article', { name: 'Message number 1' });
    fireEvent.click(screen.getByRole('button', { name: 'Reply' }));
    await waitFor(() => expect(calls(box, 'shell.open_window')).toHaveLength(1));
    const url = String(calls(box, 'shell.open_window')[0].url);
    expect(url).toContain('kind=Reply&source=1001');
    expect(url).toContain('theme=system');
  });

  it('reloads after a notice naming its message only once it is visible again', async () => {
    const box = open('1001');
    await screen.findByRole('article', { name: 'Message number 1' });
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const gets = () => calls(box, 'messages.get').length;
    const before = gets();
    Object.defineProperty(document, 'hidden', { configurable: true, value: true });
    act(() => dispatch('store:changed', { scope: 'messages', account_id: '1', folder_id: '10', ids: ['1001'] }));
    await act(async () => vi.advanceTimersByTime(1000));
    expect(gets()).toBe(before);
    // A notice about another message does nothing at all.
    Object.defineProperty(document, 'hidden', { configurable: true, value: false });
    act(() => dispatch('store:changed', { scope: 'messages', account_id: '1', folder_id: '10', ids: ['1002'] }));
    await act(async () => vi.advanceTimersByTime(1000));
    expect(gets()).toBe(before);
    act(() => document.dispatchEvent(new Event('visibilitychange')));
    await act(async () => vi.advanceTimersByTime(300));
    await waitFor(() => expect(gets()).toBe(before + 1));
  });
});

describe('MessageWindow under a stream of its message notices', () => {
  it('shows a message that answers slower than the notices come, reading it once at a time', async () => {
    const waiting: (() => void)[] = [];
    let mostAtOnce = 0;
    const box = makeMailbox(10);
    const read = fakeHandlers(box)['messages.get']!;
    setTransport(
      fakeTransport(box, {
        ...fakeHandlers(box),
        'messages.get': async (args) => {
          await new Promise<void>((r) => {
            waiting.push(r);
            mostAtOnce = Math.max(mostAtOnce, waiting.length);
          });
          return read(args);
        },
      }),
    );
    render(<MessageWindow id="1001" theme="dark" />);
    await waitFor(() => expect(waiting.length).toBe(1));
    const shown = () => screen.queryByRole('article', { name: 'Message number 1' }) !== null;
    let shownDuring = false;
    for (let i = 0; i < 5; i += 1) {
      act(() => dispatch('store:changed', { scope: 'messages', account_id: '1', folder_id: '10', ids: ['1001'] }));
      await act(() => new Promise((r) => setTimeout(r, 300)));
      await act(async () => waiting.shift()?.());
      await act(() => new Promise((r) => setTimeout(r, 20)));
      shownDuring ||= shown();
    }
    expect(shownDuring).toBe(true);
    expect(mostAtOnce).toBe(1);
    while (waiting.length > 0) {
      await act(async () => waiting.shift()?.());
      await act(() => new Promise((r) => setTimeout(r, 50)));
    }
    expect(shown()).toBe(true);
  }, 15_000);
});
