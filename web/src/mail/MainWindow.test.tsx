import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { dispatch, setTransport } from '../bridge';
import type { SyncStatus } from '../bindings';
import { FakeError, fakeHandlers, fakeTransport, job, makeMailbox, withKind } from '../fake_bridge';
import { calendarView } from '../calendar/test_records';
import { MainWindow } from './MainWindow';
import { oncePerSecond, pageNeedsReload } from './mail_view';

type SyncState = SyncStatus['state'];

const NOW = () => new Date(Date.UTC(2026, 2, 10, 13, 0, 0));

async function openMain(count = 30) {
  const box = makeMailbox(count);
  setTransport(fakeTransport(box));
  render(<MainWindow now={NOW} />);
  const list = await screen.findByRole('listbox', { name: 'Messages' });
  await waitFor(() => expect(within(list).getAllByRole('option').length).toBeGreaterThan(0));
  return { box, list };
}

describe('MainWindow', () => {
  it('asks the user to open the desktop app outside the shell and calls nothing', () => {
    render(<MainWindow />);
    expect(screen.getByRole('alert').textContent).toBe('Open the Quillpost desktop app to access your local mail.');
    expect(screen.getByRole('main', { name: 'Desktop app required' })).toBeTruthy();
  });

  it('says in the reading pane how to act on several selected messages', async () => {
    const { list } = await openMain();
    fireEvent.click(within(list).getAllByRole('option')[0]);
    fireEvent.click(within(list).getAllByRole('option')[2], { shiftKey: true });
    await waitFor(() =>
      expect([...document.querySelectorAll('.reading-empty p')].map((p) => p.textContent)).toEqual([
        '3 messages selected',
        'Use the mail commands to act on your selection.',
      ]),
    );
  });

  it('names its workspaces and says what the sort field and the dividers do', async () => {
    await openMain();
    expect(screen.getByRole('main', { name: 'Mail workspace' })).toBeTruthy();
    const places = within(screen.getByRole('group', { name: 'Workspaces' }));
    expect(places.getAllByRole('button').map((b) => b.textContent)).toEqual(['Mail', 'Calendar', 'People', 'Tasks']);
    expect((screen.getByLabelText('By') as HTMLSelectElement).title).toBe('Arrange messages by');
    for (const divider of screen.getAllByRole('separator')) expect(divider.title).toContain('Drag the dividers between folders, messages and the reading pane');
    expect(document.querySelector<HTMLElement>('.folder-trees')!.title).toBe(
      'Drag mail to a folder. Hold Ctrl or Option to copy. Import .eml files into Local Folders.',
    );
  });

  it('moves and extends the selection with the arrow keys and opens the message', async () => {
    const { box, list } = await openMain();
    list.focus();
    fireEvent.keyDown(list, { key: 'ArrowDown' });
    fireEvent.keyDown(list, { key: 'ArrowDown' });
    await waitFor(() => expect(list.getAttribute('aria-activedescendant')).toBe('message-row-1001'));
    fireEvent.keyDown(list, { key: 'ArrowDown', shiftKey: true });
    const selected = within(list)
      .getAllByRole('option')
      .filter((o) => o.getAttribute('aria-selected') === 'true');
    expect(selected.map((o) => o.id)).toEqual(['message-row-1001', 'message-row-1002']);
    fireEvent.keyDown(list, { key: 'Enter' });
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'shell.open_window' && c.args.label === 'message-1002')).toBe(true));
  });

  it('selects the page with Ctrl A', async () => {
    const { list } = await openMain(5);
    fireEvent.keyDown(list, { key: 'a', ctrlKey: true });
    expect(
      within(list)
        .getAllByRole('option')
        .every((o) => o.getAttribute('aria-selected') === 'true'),
    ).toBe(true);
  });

  it('shows the message body in a frame without scripts and with its own policy', async () => {
    const { list } = await openMain();
    fireEvent.click(within(list).getAllByRole('option')[0]);
    const frame = await screen.findByTitle('Message');
    expect(frame.tagName).toBe('IFRAME');
    expect(frame.getAttribute('sandbox')).toBe('allow-same-origin');
    expect(frame.getAttribute('referrerpolicy')).toBe('no-referrer');
    const doc = frame.getAttribute('srcdoc') ?? '';
    expect(doc).toContain('Content-Security-Policy');
    // Inline pictures and styles only: no script, no remote resource, no font, no form.
    expect(doc).toContain(`content="default-src 'none'; img-src data:; style-src 'unsafe-inline'; form-action 'none'; base-uri 'none'"`);
    expect(doc.indexOf('Content-Security-Policy')).toBeLessThan(doc.indexOf('Hello from message'));
  });

  it('marks an unread message read once when it is opened', async () => {
    const { box, list } = await openMain();
    fireEvent.click(within(list).getAllByRole('option')[0]); // message 1000 is unread
    await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'messages.set_flags')).toHaveLength(1));
    expect(box.calls.find((c) => c.cmd === 'messages.set_flags')!.args).toEqual({ ids: ['1000'], patch: { seen: true } });
  });

  // The read mark and the flags are offered only where the account's kind changes them.
  it.each([
    ['Imap', 1, false],
    ['MicrosoftGraph', 0, true],
    ['Pop3', 0, true],
  ] as const)('a %s message opened is marked read %i times, its flag buttons disabled: %s', async (kind, marks, disabled) => {
    const box = makeMailbox(30);
    box.accounts[0] = withKind(box.accounts[0], kind);
    setTransport(fakeTransport(box, fakeHandlers(box)));
    render(<MainWindow now={NOW} />);
    const list = await screen.findByRole('listbox', { name: 'Messages' });
    await waitFor(() => expect(within(list).getAllByRole('option').length).toBeGreaterThan(0));
    fireEvent.click(within(list).getAllByRole('option')[0]);
    await screen.findByTitle('Message');
    await waitFor(() => expect((screen.getByRole('button', { name: 'Flag message' }) as HTMLButtonElement).disabled).toBe(disabled));
    expect(box.calls.filter((c) => c.cmd === 'messages.set_flags')).toHaveLength(marks);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('downloads a body that is not cached at once instead of showing an error', async () => {
    const { box, list } = await openMain();
    fireEvent.click(list.querySelector('#message-row-1005')!);
    await screen.findByTitle('Message');
    expect(screen.queryByRole('alert')).toBeNull();
    expect(box.calls.filter((c) => c.cmd === 'messages.download').map((c) => c.args)).toEqual([{ id: '1005' }]);
    await screen.findByText('Content downloaded. Updating this message…');
  });

  it('renders back-end error texts literally', async () => {
    const box = makeMailbox(3);
    const handlers = fakeHandlers(box);
    handlers['folders.tree'] = () => {
      throw Object.assign(new (class extends Error {})(), {});
    };
    const evil = '<img src=x onerror="window.__pwned=1">Broken';
    setTransport({
      post: async (m) =>
        m.cmd === 'folders.tree' ? { ok: false, error: { code: 'Protocol', message: evil, retryable: false } } : fakeTransport(box, handlers).post(m),
    });
    render(<MainWindow now={NOW} />);
    const alert = await screen.findByRole('alert');
    expect(alert.querySelector('.error-text')!.textContent).toBe(evil);
    expect(alert.querySelector('img')).toBeNull();
  });

  it('shows a "notification" error event in the banner', async () => {
    await openMain(3);
    act(() => dispatch('notification', { kind: 'error', title: 'Reminder', body: '<b>failed</b>', action: null }));
    expect((await screen.findByRole('alert')).querySelector('.error-text')!.textContent).toBe('Reminder: <b>failed</b>');
  });

  it("shows the back end's refusal on a surface whose feature it does not have", async () => {
    const { box } = await openMain(3);
    fireEvent.click(screen.getByRole('button', { name: 'Calendar' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'calendars.list')).toBe(true));
    expect((await screen.findByRole('alert')).textContent).toContain('is not available in Phase 0');
  });

  it('names the calendars and address books of a calendar-only account after it, outside the mail folders', async () => {
    const box = makeMailbox(3);
    const caldav = { ...withKind(box.accounts[0], 'CalDav'), id: '9', display_name: 'Team server', order: 9 };
    box.accounts.push(caldav);
    const h = fakeHandlers(box);
    h['calendars.list'] = () => [calendarView('40', '9', 'Shared plans')];
    h['contacts.list'] = () => [];
    h['addressbooks.list'] = () => [
      {
        id: '50',
        account_id: '9',
        name: 'Team cards',
        remote: { account_id: '9', remote_id: 'cards', remote_rev: null },
        sync_token: null,
        is_default: true,
        can_write: true,
        kind: 'Personal' as const,
      },
    ];
    setTransport(fakeTransport(box, h));
    render(<MainWindow now={NOW} />);
    await screen.findByRole('listbox', { name: 'Messages' });
    expect(screen.queryByRole('group', { name: 'Team server' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Calendar' }));
    const calendars = await screen.findByRole('group', { name: 'Team server' });
    expect(within(calendars).getByText('Shared plans')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'People' }));
    const books = await screen.findByRole('group', { name: 'Team server' });
    expect(within(books).getByText('Team cards')).toBeTruthy();
  });

  it('still shows a real failure of a surface in the banner', async () => {
    const box = makeMailbox(3);
    const h = fakeHandlers(box);
    h['addressbooks.list'] = () => {
      throw new FakeError('Storage', 'Local storage operation failed');
    };
    setTransport(fakeTransport(box, h));
    render(<MainWindow now={NOW} />);
    await screen.findByRole('listbox', { name: 'Messages' });
    fireEvent.click(screen.getByRole('button', { name: 'People' }));
    expect((await screen.findByRole('alert')).textContent).toContain('Local storage operation failed');
  });

  it('opens the calendar for an event link from the shell and ignores other links', async () => {
    await openMain(3);
    const calendar = screen.getByRole('button', { name: 'Calendar' });
    act(() => dispatch('route:open', { kind: 'message', id: '1000' }));
    expect(calendar.getAttribute('aria-pressed')).toBe('false');
    act(() => dispatch('route:open', { kind: 'event', id: '7' }));
    expect(calendar.getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByRole('button', { name: 'Mail' }).getAttribute('aria-pressed')).toBe('false');
    expect((await screen.findByRole('alert')).textContent).toContain('is not available in Phase 0');
  });

  it('shows the text body of a message without HTML, literally', async () => {
    const box = makeMailbox(3);
    box.bodies.set('1000', { html: null, text: 'Plain <b>text</b> only', cached: true });
    setTransport(fakeTransport(box));
    render(<MainWindow now={NOW} />);
    const list = await screen.findByRole('listbox', { name: 'Messages' });
    fireEvent.click((await within(list).findAllByRole('option'))[0]);
    const body = await screen.findByText('Plain <b>text</b> only');
    expect(body.tagName).toBe('PRE');
    expect(screen.queryByTitle('Message')).toBeNull();
  });

  it('says the total is being counted until the count of the shown query answers', async () => {
    const box = makeMailbox(30);
    const handlers = fakeHandlers(box);
    const count = handlers['messages.count']!;
    let release!: () => void;
    const released = new Promise<void>((resolve) => (release = resolve));
    const calls = vi.fn();
    handlers['messages.count'] = async (args) => {
      calls();
      await released;
      return count(args);
    };
    setTransport(fakeTransport(box, handlers));
    render(<MainWindow now={NOW} />);
    const bar = () => document.querySelector('.page-bar span')!.textContent;
    await waitFor(() => expect(calls).toHaveBeenCalled());
    expect(bar()).toBe('Counting…');
    act(() => release());
    await waitFor(() => expect(bar()).toBe('1–30 of 30'));
  });

  it('pages forward by cursor and back to a visited page', async () => {
    const { box } = await openMain(250);
    await screen.findByText('1–100 of 250');
    fireEvent.click(screen.getByRole('button', { name: 'Next page' }));
    await screen.findByText('101–200 of 250');
    fireEvent.click(screen.getByRole('button', { name: 'Previous page' }));
    await screen.findByText('1–100 of 250');
    const cursors = box.calls.filter((c) => c.cmd === 'messages.page').map((c) => c.args.cursor);
    expect(cursors).toContain('100');
  });
});

describe('pageNeedsReload', () => {
  const notice = (folder: string | null) => ({ scope: 'messages', account_id: '1', folder_id: folder, ids: ['5'] });
  it('ignores message notices of another folder for a normal folder but not for a unified one', () => {
    expect(pageNeedsReload([notice('11')], { folder: '10' })).toBe(false);
    expect(pageNeedsReload([notice('10')], { folder: '10' })).toBe(true);
    expect(pageNeedsReload([notice('11')], { unified: 'unified_inbox' })).toBe(true);
    expect(pageNeedsReload([{ ...notice('11'), scope: 'folders' }], { folder: '10' })).toBe(true);
  });
});

describe('start-up', () => {
  it('tells the shell once that the folder tree is drawn', async () => {
    const { box } = await openMain(3);
    await screen.findByRole('tree', { name: 'Folders' });
    await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'shell.page_painted')).toHaveLength(1));
    act(() => dispatch('store:changed', { scope: 'folders', kind: 'Upserted', account_id: '1', folder_id: null, ids: null }));
    await new Promise((r) => setTimeout(r, 200));
    expect(box.calls.filter((c) => c.cmd === 'shell.page_painted')).toHaveLength(1);
  });
});

describe('MainWindow deletion', () => {
  it('moves to Deleted Items, and Ctrl Z restores only the latest deletion', async () => {
    const { box, list } = await openMain(10);
    fireEvent.click(list.querySelector('#message-row-1000')!);
    fireEvent.keyDown(document.body, { key: 'Delete' });
    await screen.findByText('Moved to Deleted Items. Undo is available.');
    await waitFor(() => expect(list.getAttribute('aria-activedescendant')).toBe('message-row-1001'));
    fireEvent.keyDown(document.body, { key: 'Delete' });
    await waitFor(() => expect(box.messages.find((m) => m.id === '1001')!.folder_id).toBe('12'));
    fireEvent.keyDown(document.body, { key: 'z', ctrlKey: true });
    await screen.findByText('Restore requested to the original folder.');
    expect(box.messages.find((m) => m.id === '1001')!.folder_id).toBe('10');
    expect(box.messages.find((m) => m.id === '1000')!.folder_id).toBe('12');
  });

  it('refuses to undo while the move job is still running', async () => {
    const { box, list } = await openMain(5);
    box.moveJob = { id: '77', state: 'running' };
    fireEvent.click(list.querySelector('#message-row-1000')!);
    fireEvent.keyDown(document.body, { key: 'Delete' });
    await screen.findByText('Moving to Deleted Items. Undo is available after the move finishes.');
    fireEvent.keyDown(document.body, { key: 'z', metaKey: true });
    await screen.findByText('The deletion has not finished. Check Activity, then try Undo again.');
    expect(box.calls.filter((c) => c.cmd === 'messages.move')).toHaveLength(1);
  });

  it('restores once the move job has finished, reading its state from the job detail', async () => {
    const { box, list } = await openMain(5);
    box.moveJob = { id: '78', state: 'running' };
    fireEvent.click(list.querySelector('#message-row-1000')!);
    fireEvent.keyDown(document.body, { key: 'Delete' });
    await screen.findByText('Moving to Deleted Items. Undo is available after the move finishes.');
    box.moveJob = { id: '78', state: 'done' };
    fireEvent.keyDown(document.body, { key: 'z', ctrlKey: true });
    await screen.findByText('Restore requested to the original folder.');
    expect(box.calls.filter((c) => c.cmd === 'jobs.get').map((c) => c.args)).toEqual([{ id: '78' }]);
    expect(box.messages.find((m) => m.id === '1000')!.folder_id).toBe('10');
  });

  it('restores a message that reached Deleted Items as a new row (the server copied it and deleted the original)', async () => {
    const { box, list } = await openMain(5);
    box.moveJob = { id: '80', state: 'running' };
    fireEvent.click(list.querySelector('#message-row-1000')!);
    fireEvent.keyDown(document.body, { key: 'Delete' });
    await screen.findByText('Moving to Deleted Items. Undo is available after the move finishes.');
    // The copy in Deleted Items has an id of its own; an older copy of another message sits beside it.
    const original = box.messages.find((m) => m.id === '1000')!;
    box.messages = box.messages.filter((m) => m.id !== '1000');
    box.messages.push({ ...original, id: '2000', folder_id: '12' });
    box.messages.push({ ...original, id: '2001', folder_id: '12', message_id: '<other@example.org>' });
    box.moveJob = { id: '80', state: 'done' };
    fireEvent.keyDown(document.body, { key: 'z', ctrlKey: true });
    await screen.findByText('Restore requested to the original folder.');
    expect(
      box.calls
        .filter((c) => c.cmd === 'messages.move')
        .map((c) => c.args)
        .at(-1),
    ).toEqual({ ids: ['2000'], targetFolderId: '10' });
    expect(box.messages.find((m) => m.id === '2000')!.folder_id).toBe('10');
    expect(box.messages.find((m) => m.id === '2001')!.folder_id).toBe('12');
  });

  it('restores nothing and says so while Deleted Items has not synchronized the moved message, then restores it', async () => {
    const { box, list } = await openMain(5);
    box.moveJob = { id: '81', state: 'running' };
    box.sync = [{ account_id: '1', state: 'syncing', detail: null, progress: null }];
    fireEvent.click(list.querySelector('#message-row-1000')!);
    fireEvent.keyDown(document.body, { key: 'Delete' });
    await screen.findByText('Moving to Deleted Items. Undo is available after the move finishes.');
    // The server has moved it; the local Deleted Items has not been read since.
    const original = box.messages.find((m) => m.id === '1000')!;
    box.messages = box.messages.filter((m) => m.id !== '1000');
    box.moveJob = { id: '81', state: 'done' };
    fireEvent.keyDown(document.body, { key: 'z', ctrlKey: true });
    await screen.findByText('Not restored yet: Deleted Items has not synchronized. Try Undo again in a moment.');
    expect(screen.queryByText('Restore requested to the original folder.')).toBeNull();
    expect(box.calls.filter((c) => c.cmd === 'messages.move')).toHaveLength(1);
    expect(box.calls.filter((c) => c.cmd === 'sync.now').map((c) => c.args)).toEqual([{ accountId: '1' }]);

    // Deleted Items synchronizes and lists it as a new row: the same undo now restores it.
    box.messages.push({ ...original, id: '2002', folder_id: '12' });
    box.folders.find((f) => f.id === '12')!.sync_token = 'after-move';
    fireEvent.click(screen.getByRole('button', { name: 'Undo delete' }));
    await screen.findByText('Restore requested to the original folder.');
    expect(
      box.calls
        .filter((c) => c.cmd === 'messages.move')
        .map((c) => c.args)
        .at(-1),
    ).toEqual({ ids: ['2002'], targetFolderId: '10' });
    expect(box.messages.find((m) => m.id === '2002')!.folder_id).toBe('10');
  });

  it('says the restore was requested once Deleted Items has synchronized without the deleted messages', async () => {
    const { box, list } = await openMain(5);
    box.moveJob = { id: '82', state: 'running' };
    box.sync = [{ account_id: '1', state: 'syncing', detail: null, progress: null }];
    fireEvent.click(list.querySelector('#message-row-1000')!);
    fireEvent.keyDown(document.body, { key: 'Delete' });
    await screen.findByText('Moving to Deleted Items. Undo is available after the move finishes.');
    box.messages = box.messages.filter((m) => m.id !== '1000');
    box.moveJob = { id: '82', state: 'done' };
    fireEvent.keyDown(document.body, { key: 'z', ctrlKey: true });
    await screen.findByText('Not restored yet: Deleted Items has not synchronized. Try Undo again in a moment.');
    // The sync has run and the account rests: the message was removed from Deleted Items meanwhile.
    box.sync = [{ account_id: '1', state: 'idle', detail: null, progress: null }];
    fireEvent.keyDown(document.body, { key: 'z', ctrlKey: true });
    await screen.findByText('Restore requested to the original folder.');
    expect(box.calls.filter((c) => c.cmd === 'messages.move')).toHaveLength(1);
    expect(screen.queryByRole('button', { name: 'Undo delete' })).toBeNull();
  });

  it('says undo is available once the move job finishes, and offers an Undo button that restores', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const { box, list } = await openMain(5);
      box.moveJob = { id: '79', state: 'running' };
      fireEvent.click(list.querySelector('#message-row-1000')!);
      fireEvent.keyDown(document.body, { key: 'Delete' });
      await screen.findByText('Moving to Deleted Items. Undo is available after the move finishes.');
      box.moveJob = { id: '79', state: 'done' };
      box.messages.find((m) => m.id === '1000')!.folder_id = '12';
      box.jobs = [job('79', 'done')];
      act(() => dispatch('job:progress', { job_id: '79', state: 'done', progress: { total: 1, done: 1, failed: 0, skipped: 0 } }));
      await act(async () => vi.advanceTimersByTime(100));
      await screen.findByText('Moved to Deleted Items. Undo is available.');
      fireEvent.click(screen.getByRole('button', { name: 'Undo delete' }));
      await screen.findByText('Restore requested to the original folder.');
      expect(box.messages.find((m) => m.id === '1000')!.folder_id).toBe('10');
      expect(screen.queryByRole('button', { name: 'Undo delete' })).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('restores a deleted message whose body was never downloaded', async () => {
    const { box, list } = await openMain(5);
    box.bodies.get('1000')!.cached = false;
    fireEvent.click(list.querySelector('#message-row-1000')!);
    fireEvent.keyDown(document.body, { key: 'Delete' });
    await screen.findByText('Moved to Deleted Items. Undo is available.');
    await waitFor(() => expect(box.messages.find((m) => m.id === '1000')!.folder_id).toBe('12'));
    fireEvent.keyDown(document.body, { key: 'z', ctrlKey: true });
    await screen.findByText('Restore requested to the original folder.');
    expect(box.messages.find((m) => m.id === '1000')!.folder_id).toBe('10');
  });

  it('asks before deleting permanently inside Deleted Items and offers no undo', async () => {
    const box = makeMailbox(3);
    for (const m of box.messages) m.folder_id = '12';
    setTransport(fakeTransport(box));
    render(<MainWindow now={NOW} />);
    await screen.findByText('Work');
    // The second "Deleted Items" is the account's own folder (the first is the unified one).
    fireEvent.click(screen.getAllByText('Deleted Items', { selector: '.folder-name' })[1]);
    const list = screen.getByRole('listbox', { name: 'Messages' });
    await waitFor(() => expect(within(list).getAllByRole('option')).toHaveLength(3));
    fireEvent.keyDown(list, { key: 'a', ctrlKey: true });
    fireEvent.keyDown(document.body, { key: 'Delete' });
    const dialog = await screen.findByRole('alertdialog', { name: 'Permanently delete 3 messages?' });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete permanently' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'messages.delete' && c.args.permanent === true)).toBe(true));
    expect(await screen.findByText('Permanent deletion requested.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Undo delete' })).toBeNull();
    fireEvent.keyDown(document.body, { key: 'z', ctrlKey: true });
    expect(box.calls.some((c) => c.cmd === 'jobs.get' || c.cmd === 'messages.move')).toBe(false);
  });
});

describe('account status lines', () => {
  it('follow "sync:status" and offer a retry while waiting', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const { box } = await openMain(3);
      await screen.findByText('Up to date');
      box.sync = [{ account_id: '1', state: 'backoff', detail: null, progress: null }];
      act(() => dispatch('sync:status', box.sync[0]));
      await act(async () => vi.advanceTimersByTime(100));
      await screen.findByText('Waiting to retry');
      const retry = screen.getByRole('button', { name: 'Retry' });
      // Its tooltip names the account it retries.
      const account = retry.closest('.group')!.querySelector('.group-label')!.textContent;
      expect([account, retry.getAttribute('title')]).toEqual(['Work', 'Retry synchronization for Work']);
      fireEvent.click(retry);
      fireEvent.click(retry);
      await screen.findByText('Retry requested. Any server waiting period is respected.');
      expect(box.calls.filter((c) => c.cmd === 'accounts.reconnect')).toEqual([{ cmd: 'accounts.reconnect', args: { id: '1' } }]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('an account whose server cannot be reached', () => {
  const REFUSED = 'Network unavailable: Mail server could not be reached. Check the hostname and your network connection.';
  // The line names the state and the text says what failed; "Retry" while the engine waits to try again.
  it.each<[string, SyncState, string, boolean, string, boolean]>([
    ['refused, waiting', 'backoff', REFUSED, true, 'Connection failed', true],
    ['refused, stopped', 'error', REFUSED, true, 'Connection failed', false],
    ['refused in a step', 'error', 'Calendar: Network unavailable: CalDAV connection failed', true, 'Connection failed', false],
    ['no network on the computer', 'backoff', REFUSED, false, 'Offline', true],
    ['throttled', 'backoff', 'Provider temporarily throttled requests', true, 'Waiting to retry', true],
    ['any other failure', 'error', 'Invalid data or provider response: BAD', true, 'Sync needs attention', false],
  ])('%s', async (_name, state, detail, online, line, retry) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const onLine = vi.spyOn(navigator, 'onLine', 'get').mockReturnValue(online);
    try {
      const { box } = await openMain(3);
      await screen.findByText('Up to date');
      box.sync = [{ account_id: '1', state, detail, progress: null }];
      act(() => dispatch('sync:status', box.sync[0]));
      await act(async () => vi.advanceTimersByTime(100));
      const status = await screen.findByRole('button', { name: `Open sync status: Work, ${line}` });
      expect(status.closest('.group')!.textContent).toContain(detail);
      expect(within(status.closest('.group') as HTMLElement).queryByRole('button', { name: 'Retry' }) !== null).toBe(retry);
    } finally {
      onLine.mockRestore();
      vi.useRealTimers();
    }
  });
});

describe('a send whose delivery is not confirmed', () => {
  const UNCONFIRMED = 'Delivery is not confirmed. Check Sent before sending again to avoid duplicate delivery.';

  it('shows why, keeps the warning through a later "Send & Receive" and lets the user dismiss it', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const box = makeMailbox(3);
      box.folders.push({ ...box.folders[1], id: '14', name: 'Sent', role: 'sent' });
      setTransport(fakeTransport(box));
      render(<MainWindow now={NOW} />);
      await screen.findByText('Up to date');
      const status = async (state: SyncState, detail: string | null) => {
        box.sync = [{ account_id: '1', state, detail, progress: null }];
        act(() => dispatch('sync:status', box.sync[0]));
        await act(async () => vi.advanceTimersByTime(100));
      };
      await status('error', UNCONFIRMED);
      const warning = await screen.findByRole('alert');
      expect(warning.textContent).toContain(UNCONFIRMED);
      // The text says where to look; the warning's one button dismisses it.
      expect(
        within(warning)
          .getAllByRole('button')
          .map((b) => b.textContent),
      ).toEqual(['Dismiss']);
      // The next successful pass reports the account idle again: the warning stays.
      await status('idle', null);
      await screen.findByText('Up to date');
      expect(screen.getByRole('alert').textContent).toContain(UNCONFIRMED);
      fireEvent.click(within(screen.getByRole('alert')).getByRole('button', { name: /^Dismiss/ }));
      await waitFor(() => expect(screen.queryByText(UNCONFIRMED)).toBeNull());
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows the reason of any other sync error beside "Sync needs attention"', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const { box } = await openMain(3);
      box.sync = [{ account_id: '1', state: 'error', detail: 'Folder "Projects" is no longer on the server', progress: null }];
      act(() => dispatch('sync:status', box.sync[0]));
      await act(async () => vi.advanceTimersByTime(100));
      await screen.findByText('Sync needs attention');
      await screen.findByText('Folder "Projects" is no longer on the server');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('a pass that stored some mail but not all', () => {
  it('shows the account up to date with the warning beside it, and drops the warning once a pass gets the rest', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const { box } = await openMain(3);
      const WARNING = '1 message could not be read from the server and will be tried again';
      const status = async (warnings: string[] | null) => {
        box.sync = [{ account_id: '1', state: 'idle', detail: null, progress: null, warnings }];
        act(() => dispatch('sync:status', box.sync[0]));
        await act(async () => vi.advanceTimersByTime(100));
      };
      await status([WARNING]);
      await screen.findByText(WARNING);
      expect(screen.getByText('Up to date')).toBeTruthy();
      await status(null);
      await waitFor(() => expect(screen.queryByText(WARNING)).toBeNull());
      expect(screen.getByText('Up to date')).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('remote images', () => {
  it('offers the download and loads once on request', async () => {
    const { box, list } = await openMain(3);
    box.blockedImages.add('1001');
    fireEvent.click(list.querySelector('#message-row-1001')!);
    const download = await screen.findByRole('button', { name: 'Download images' });
    fireEvent.click(download);
    // While they download it says so, and a second press cannot ask again.
    expect([screen.getByText('Downloading images…').getAttribute('role'), (download as HTMLButtonElement).disabled]).toEqual(['status', true]);
    fireEvent.click(download);
    await waitFor(() => expect(screen.queryByText('External images are blocked.')).toBeNull());
    expect(screen.queryByText('Downloading images…')).toBeNull();
    expect(box.calls.filter((c) => c.cmd === 'messages.load_images').map((c) => c.args)).toEqual([{ id: '1001', mode: 'once' }]);
  });

  it('loads automatically when the preference is on', async () => {
    const box = makeMailbox(3);
    box.settings['mail.download_external_images'] = true;
    box.blockedImages.add('1000');
    setTransport(fakeTransport(box));
    render(<MainWindow now={NOW} />);
    const list = await screen.findByRole('listbox', { name: 'Messages' });
    await waitFor(() => expect(list.querySelector('#message-row-1000')).not.toBeNull());
    fireEvent.click(list.querySelector('#message-row-1000')!);
    await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'messages.load_images').map((c) => c.args)).toEqual([{ id: '1000', mode: 'automatic' }]));
  });
});

describe('folder tree keyboard', () => {
  it('moves the focus with the arrow keys and selects with Enter', async () => {
    const { box } = await openMain(3);
    // The unified folders' tree, then one tree per account: the arrow keys go through all of them.
    screen.getByRole('tree', { name: 'Folders' });
    const items = screen.getAllByRole('treeitem');
    items[0].focus();
    fireEvent.keyDown(items[0], { key: 'ArrowDown' });
    expect(document.activeElement).toBe(items[1]);
    fireEvent.keyDown(items[1], { key: 'End' });
    expect(document.activeElement).toBe(items[items.length - 1]);
    // A folder that imports dropped message files says so to screen readers.
    expect(items.filter((i) => i.textContent!.endsWith('; drop .eml files here to import')).map((i) => i.textContent)).toEqual([
      'Local Folders; drop .eml files here to import',
    ]);
    fireEvent.keyDown(items[4], { key: 'Enter' });
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'messages.page' && (c.args.query as { folder_id: string }).folder_id === '10')).toBe(true));
  });
});

describe('oncePerSecond', () => {
  it('runs a new key at once and the same key at most once a second, with the newest work', () => {
    vi.useFakeTimers();
    try {
      let now = 0;
      const gate = oncePerSecond(() => now);
      const ran: string[] = [];
      gate.request('a', () => ran.push('a1'));
      now = 200;
      gate.request('a', () => ran.push('a2'));
      now = 400;
      gate.request('a', () => ran.push('a3'));
      expect(ran).toEqual(['a1']);
      now = 1000;
      vi.advanceTimersByTime(800);
      expect(ran).toEqual(['a1', 'a3']);
      // Another query is not held back by the last one.
      now = 1100;
      gate.request('b', () => ran.push('b1'));
      expect(ran).toEqual(['a1', 'a3', 'b1']);
      now = 2200;
      gate.request('b', () => ran.push('b2'));
      expect(ran).toEqual(['a1', 'a3', 'b1', 'b2']);
      gate.request('b', () => ran.push('b3'));
      gate.cancel();
      vi.advanceTimersByTime(2000);
      expect(ran).toEqual(['a1', 'a3', 'b1', 'b2']);
    } finally {
      vi.useRealTimers();
    }
  });
});
