import { act, createEvent, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { MessageDetail } from '../bindings';
import { setTransport } from '../bridge';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox, partial, withKind, type FakeMailbox } from '../fake_bridge';
import { MainWindow } from './MainWindow';

const NOW = () => new Date(Date.UTC(2026, 2, 10, 13, 0, 0));

async function openMain(count = 5, change?: (box: FakeMailbox, h: ReturnType<typeof fakeHandlers>) => void) {
  const box = makeMailbox(count);
  const handlers = fakeHandlers(box);
  change?.(box, handlers);
  setTransport(fakeTransport(box, handlers));
  render(<MainWindow now={NOW} />);
  const list = await screen.findByRole('listbox', { name: 'Messages' });
  await waitFor(() => expect(within(list).getAllByRole('option').length).toBeGreaterThan(0));
  await screen.findByText('Work');
  return { box, list };
}

const row = (list: HTMLElement, id: string) => list.querySelector<HTMLElement>(`#message-row-${id}`)!;
const calls = (box: FakeMailbox, cmd: string) => box.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe('replying from the main window', () => {
  it('opens the editor for the selected message with Ctrl R, Ctrl Shift R and Ctrl Shift F', async () => {
    const { box, list } = await openMain();
    fireEvent.click(row(list, '1001'));
    fireEvent.keyDown(document.body, { key: 'r', ctrlKey: true });
    fireEvent.keyDown(document.body, { key: 'R', ctrlKey: true, shiftKey: true });
    fireEvent.keyDown(document.body, { key: 'F', ctrlKey: true, shiftKey: true });
    await waitFor(() => expect(calls(box, 'shell.open_window')).toHaveLength(3));
    const urls = calls(box, 'shell.open_window').map((a) => new URLSearchParams(String(a.url).split('?')[1]));
    expect(urls.map((q) => [q.get('view'), q.get('kind'), q.get('source')])).toEqual([
      ['compose', 'Reply', '1001'],
      ['compose', 'ReplyAll', '1001'],
      ['compose', 'Forward', '1001'],
    ]);
    expect(calls(box, 'shell.open_window').every((a) => String(a.label).startsWith('compose-'))).toBe(true);
  });

  it('names the keys of the writing and command buttons in their tooltips', async () => {
    await openMain();
    const ribbon = screen.getByRole('toolbar', { name: 'Home' });
    for (const [name, tip] of [
      ['New', 'New message (Cmd/Ctrl N)'],
      ['Reply', 'Reply (Cmd/Ctrl R)'],
      ['Reply all', 'Reply all (Cmd/Ctrl Shift R)'],
      ['Forward', 'Forward (Cmd/Ctrl Shift F)'],
      ['Send & Receive', 'Sync mail (F9)'],
    ]) {
      expect(within(ribbon).getByRole('button', { name }).getAttribute('title')).toBe(tip);
    }
    expect(document.querySelector('header [aria-keyshortcuts="Control+K"]')?.getAttribute('title')).toBe('Commands (Cmd/Ctrl K)');
  });

  it('does not reply to a message whose body is not downloaded, nor to two messages', async () => {
    const { box, list } = await openMain(8);
    const reply = screen.getByRole('button', { name: 'Reply' }) as HTMLButtonElement;
    fireEvent.click(row(list, '1005')); // body not downloaded
    await waitFor(() => expect(reply.disabled).toBe(true));
    fireEvent.click(row(list, '1001'));
    await waitFor(() => expect(reply.disabled).toBe(false));
    fireEvent.click(row(list, '1002'), { ctrlKey: true });
    await waitFor(() => expect(reply.disabled).toBe(true));
    fireEvent.keyDown(document.body, { key: 'r', ctrlKey: true });
    expect(calls(box, 'shell.open_window')).toEqual([]);
  });

  it('addresses a new message from the account of the selected folder', async () => {
    const { box } = await openMain();
    fireEvent.click(screen.getAllByText('Inbox', { selector: '.folder-name' })[1]);
    fireEvent.keyDown(document.body, { key: 'n', ctrlKey: true });
    await waitFor(() => expect(calls(box, 'shell.open_window')).toHaveLength(1));
    expect(String(calls(box, 'shell.open_window')[0].url)).toContain('kind=New&account=1');
  });
});

describe('read and flag', () => {
  it('flags the whole selection after the primary message and clears it again, offering to remove the flag while set', async () => {
    const { box, list } = await openMain();
    fireEvent.click(row(list, '1001'));
    fireEvent.click(row(list, '1002'), { shiftKey: true });
    const flag = screen.getByRole('button', { name: 'Flag message' });
    const state = () => [flag.getAttribute('aria-pressed'), flag.title];
    await waitFor(() => expect(state()).toEqual(['false', 'Flag message']));
    fireEvent.click(flag);
    await waitFor(() => expect(state()).toEqual(['true', 'Remove flag']));
    fireEvent.click(flag);
    await waitFor(() => expect(state()).toEqual(['false', 'Flag message']));
    expect(calls(box, 'messages.set_flags')).toEqual([
      { ids: ['1001', '1002'], patch: { flagged: true } },
      { ids: ['1001', '1002'], patch: { flagged: false } },
    ]);
  });

  it('applies flag changes in the order they were asked even when the first answer is slow', async () => {
    const order: string[] = [];
    let release: () => void = () => undefined;
    const { list } = await openMain(5, (_, h) => {
      const plain = h['messages.set_flags'];
      h['messages.set_flags'] = async (a) => {
        const patch = JSON.stringify(a.patch);
        if (patch.includes('flagged')) await new Promise<void>((r) => (release = r));
        order.push(patch);
        return plain!(a);
      };
    });
    fireEvent.click(row(list, '1001'));
    fireEvent.click(screen.getByRole('button', { name: 'Flag message' }));
    fireEvent.click(screen.getByRole('button', { name: 'Mark unread' }));
    await act(async () => new Promise((r) => setTimeout(r, 20)));
    expect(order).toEqual([]);
    await act(async () => release());
    await waitFor(() => expect(order).toEqual(['{"flagged":true}', '{"seen":false}']));
  });

  it('keeps flag actions off in a folder that refuses keyword changes', async () => {
    const { list } = await openMain(5, (box) => {
      box.folders[0].can_mark_keywords = false;
    });
    fireEvent.click(row(list, '1001'));
    await waitFor(() => expect((screen.getByRole('button', { name: 'Mark unread' }) as HTMLButtonElement).disabled).toBe(false));
    expect((screen.getByRole('button', { name: 'Flag message' }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('move and copy', () => {
  it('moves through the folder chooser, reports it and selects the next message', async () => {
    const { box, list } = await openMain();
    fireEvent.click(row(list, '1001'));
    fireEvent.click(screen.getByRole('button', { name: 'Move to…' }));
    const dialog = await screen.findByRole('dialog', { name: 'Move selected messages to a folder' });
    const options = within(dialog).getAllByRole('option');
    const inbox = options.find((o) => o.textContent?.startsWith('Inbox'))!;
    expect(inbox.getAttribute('aria-disabled')).toBe('true');
    expect(inbox.title).toBe('Unavailable folder');
    expect(inbox.textContent).toContain('1 here');
    expect(dialog.textContent).toContain('1 selected. Choose a destination folder.');
    expect(dialog.textContent).not.toContain('The original messages stay in their current folders.');
    fireEvent.change(within(dialog).getByRole('combobox', { name: 'Find a folder' }), { target: { value: 'arch' } });
    expect(
      within(dialog)
        .getAllByRole('option')
        .map((o) => o.querySelector('.folder-name')!.textContent),
    ).toEqual(['Archive']);
    fireEvent.click(within(dialog).getAllByRole('option')[0]);
    expect(within(dialog).getByRole('button', { name: 'Move' }).title).toBe('Move to Archive');
    fireEvent.keyDown(within(dialog).getByRole('combobox'), { key: 'Enter' });
    await screen.findByText('Moved: 1');
    expect(calls(box, 'messages.move')).toEqual([{ ids: ['1001'], targetFolderId: '13' }]);
    expect(screen.queryByRole('dialog')).toBeNull();
    await waitFor(() => expect(list.getAttribute('aria-activedescendant')).toBe('message-row-1002'));
  });

  it('says in the copy chooser that the originals stay where they are', async () => {
    const { list } = await openMain();
    fireEvent.click(row(list, '1001'));
    fireEvent.click(screen.getByRole('button', { name: 'Copy to…' }));
    const dialog = await screen.findByRole('dialog', { name: 'Copy selected messages to a folder' });
    expect(dialog.textContent).toContain('1 selected. Choose a destination folder. The original messages stay in their current folders.');
  });

  it('reports a move that became a job as queued', async () => {
    const { box, list } = await openMain();
    box.moveJob = { id: '70', state: 'running' };
    fireEvent.click(row(list, '1000'));
    fireEvent.click(screen.getByRole('button', { name: 'Archive' }));
    await screen.findByText('Move queued: 1');
  });

  it('queues only one transfer request at a time', async () => {
    let moves = 0;
    const { list } = await openMain(5, (_, h) => {
      h['messages.move'] = () => {
        moves += 1;
        return new Promise(() => undefined);
      };
    });
    fireEvent.click(row(list, '1001'));
    fireEvent.click(screen.getByRole('button', { name: 'Archive' }));
    fireEvent.click(screen.getByRole('button', { name: 'Archive' }));
    await screen.findByText('A transfer request is already being queued.');
    expect(moves).toBe(1);
  });

  it('refuses to move or delete messages that a running transfer still holds', async () => {
    const { box, list } = await openMain(5, (box) => {
      box.jobs = [jobHolding('1001')];
    });
    fireEvent.click(row(list, '1001'));
    await waitFor(() => expect((screen.getByRole('button', { name: 'Move to…' }) as HTMLButtonElement).disabled).toBe(true));
    expect((screen.getByRole('button', { name: 'Delete' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(document.body, { key: 'Delete' });
    await act(async () => new Promise((r) => setTimeout(r, 20)));
    expect(calls(box, 'messages.move')).toEqual([]);
  });

  it.each([
    ['a plain drop moves', {}, 'messages.move'],
    ['Ctrl copies', { ctrlKey: true }, 'messages.copy'],
    ['Option copies', { altKey: true }, 'messages.copy'],
  ])('dragging rows onto a folder: %s', async (_, keys, command) => {
    const { box, list } = await openMain();
    fireEvent.click(row(list, '1001'));
    const dataTransfer = { setData: () => undefined, effectAllowed: '', dropEffect: '' };
    fireEvent.dragStart(row(list, '1001'), { dataTransfer });
    expect(screen.getByText('Drop on a mail folder')).toBeTruthy();
    const archive = screen.getByText('Archive', { selector: '.folder-name' }).closest('[role="treeitem"]')!;
    // jsdom has no DragEvent: the modifier keys are set on the plain event.
    const withKeys = (event: Event) => Object.assign(event, keys);
    fireEvent(archive, withKeys(createEvent.dragOver(archive, { dataTransfer })));
    expect(dataTransfer.dropEffect).toBe(command === 'messages.move' ? 'move' : 'copy');
    fireEvent(archive, withKeys(createEvent.drop(archive, { dataTransfer })));
    await waitFor(() => expect(calls(box, command)).toEqual([{ ids: ['1001'], targetFolderId: '13' }]));
  });

  it('takes the drag hint away when the rows are let go outside the folders', async () => {
    const { list } = await openMain();
    const dataTransfer = { setData: () => undefined, effectAllowed: '', dropEffect: '' };
    fireEvent.dragStart(row(list, '1001'), { dataTransfer });
    expect(screen.getByText('Drop on a mail folder')).toBeTruthy();
    fireEvent.dragEnd(row(list, '1001'), { dataTransfer });
    await waitFor(() => expect(screen.queryByText('Drop on a mail folder')).toBeNull());
  });

  it('says when the drop folder cannot receive the selection', async () => {
    const { box, list } = await openMain();
    const dataTransfer = { setData: () => undefined, effectAllowed: '', dropEffect: '' };
    fireEvent.dragStart(row(list, '1001'), { dataTransfer });
    const inbox = screen.getAllByText('Inbox', { selector: '.folder-name' })[1].closest('[role="treeitem"]')!;
    fireEvent.dragOver(inbox, { dataTransfer });
    expect(dataTransfer.dropEffect).toBe('none');
    fireEvent.drop(inbox, { dataTransfer });
    await screen.findByText('This folder cannot receive this selection');
    expect(calls(box, 'messages.move')).toEqual([]);
  });
});

describe('menus and commands', () => {
  it('opens the row menu with Shift F10, runs an item and returns the focus to the list', async () => {
    const { box, list } = await openMain();
    fireEvent.click(row(list, '1000'));
    list.focus();
    fireEvent.keyDown(list, { key: 'F10', shiftKey: true });
    const menu = await screen.findByRole('menu', { name: 'Mail commands' });
    expect(document.activeElement).toBe(within(menu).getAllByRole('menuitem')[0]);
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    expect(document.activeElement!.textContent).toContain('Reply');
    fireEvent.keyDown(menu, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    expect(document.activeElement).toBe(list);
    fireEvent.contextMenu(row(list, '1002'));
    fireEvent.click(within(await screen.findByRole('menu')).getByRole('menuitem', { name: 'Flag' }));
    await waitFor(() =>
      expect(calls(box, 'messages.set_flags').filter((a) => 'flagged' in (a.patch as object))).toEqual([{ ids: ['1002'], patch: { flagged: true } }]),
    );
    // The menu's first item opens the message in its own window, as a double-click does.
    fireEvent.contextMenu(row(list, '1002'));
    fireEvent.click(within(await screen.findByRole('menu')).getByRole('menuitem', { name: 'Open message' }));
    await waitFor(() => expect(calls(box, 'shell.open_window').map((a) => a.label)).toEqual(['message-1002']));
  });

  it('lists the commands with Ctrl K, filters them and runs the chosen one', async () => {
    const { box, list } = await openMain();
    fireEvent.click(row(list, '1001'));
    fireEvent.keyDown(document.body, { key: 'k', ctrlKey: true });
    const dialog = await screen.findByRole('dialog', { name: 'Commands' });
    const options = within(dialog).getAllByRole('option');
    expect(options[0].textContent).toContain('Ask Quillpost');
    expect(options[1].textContent).toContain('Import mail');
    expect(options[1].getAttribute('aria-disabled')).toBe('true');
    fireEvent.change(within(dialog).getByRole('combobox'), { target: { value: 'forw' } });
    fireEvent.keyDown(within(dialog).getByRole('combobox'), { key: 'Enter' });
    await waitFor(() => expect(String(calls(box, 'shell.open_window')[0]?.url)).toContain('kind=Forward&source=1001'));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('creates a folder below the folder whose menu was opened', async () => {
    const { box } = await openMain();
    fireEvent.contextMenu(screen.getByText('Archive', { selector: '.folder-name' }));
    fireEvent.click(within(await screen.findByRole('menu', { name: 'Folder actions' })).getByRole('menuitem', { name: 'New folder' }));
    const dialog = await screen.findByRole('dialog', { name: 'New folder' });
    fireEvent.change(within(dialog).getByLabelText('Folder name'), { target: { value: '  Projects ' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Create folder' }));
    await waitFor(() => expect(calls(box, 'folders.create')).toEqual([{ accountId: '1', parentId: '13', name: 'Projects' }]));
  });
});

describe('attachments and downloads', () => {
  it('saves every attachment into the chosen directory and lists the parts that failed', async () => {
    const { box, list } = await openMain(3, (box, h) => {
      box.picked.directory = '/home/me/Downloads';
      const get = h['messages.get'];
      h['messages.get'] = (a) => {
        const detail = get!(a) as MessageDetail;
        const attachments = [
          { part_id: '2', filename: 'report.pdf', mime_type: 'application/pdf', size: 300, content_id: null, blob_ref: null },
          { part_id: '3', filename: '<b>x</b>.txt', mime_type: 'text/plain', size: 4096, content_id: null, blob_ref: null },
        ];
        return { ...detail, headers: { ...detail.headers, attachments } };
      };
      h['messages.save_parts'] = (a) => ({ saved: [{ part_id: '2', path: `${a.dir}/report.pdf` }], failed: [{ part_id: '3', message: 'Disk full' }] });
    });
    fireEvent.click(row(list, '1001'));
    const attachments = await screen.findByRole('region', { name: 'Attachments' });
    expect(within(attachments).getAllByText('1 KB')).toHaveLength(1);
    fireEvent.click(within(attachments).getByRole('button', { name: 'Save all' }));
    await screen.findByText('Saved to /home/me/Downloads.');
    expect(calls(box, 'messages.save_parts')).toEqual([{ id: '1001', partIds: ['2', '3'], dir: '/home/me/Downloads' }]);
    expect(within(attachments).getByRole('alert').textContent).toBe('<b>x</b>.txt: Disk full');
  });

  it('saves nothing when the directory choice is cancelled', async () => {
    const { box, list } = await openMain(3, (_, h) => {
      const get = h['messages.get'];
      h['messages.get'] = (a) => {
        const detail = get!(a) as MessageDetail;
        const attachments = [{ part_id: '2', filename: 'a.pdf', mime_type: 'application/pdf', size: 1, content_id: null, blob_ref: null }];
        return { ...detail, headers: { ...detail.headers, attachments } };
      };
    });
    fireEvent.click(row(list, '1001'));
    fireEvent.click(await screen.findByRole('button', { name: 'Save a.pdf' }));
    await waitFor(() => expect(calls(box, 'shell.pick_directory')).toHaveLength(1));
    // The folder chooser says what it is for: the file's name and a Save button.
    expect(calls(box, 'shell.pick_directory')).toEqual([{ title: 'Save a.pdf', accept: 'Save' }]);
    expect(calls(box, 'messages.save_parts')).toEqual([]);
  });

  it('downloads a missing body at once and offers the content settings when that fails', async () => {
    const { box, list } = await openMain(8, (_, h) => {
      h['messages.download'] = () => {
        throw new FakeError('Protocol', 'Content budget is full');
      };
    });
    fireEvent.click(row(list, '1005'));
    await screen.findByRole('button', { name: 'Open content settings' });
    expect(calls(box, 'messages.download')).toEqual([{ id: '1005' }]);
    // The reason stays beside the offer, whatever the banner shows later.
    expect(within(screen.getByRole('region', { name: 'Reading pane' })).getByRole('alert').textContent).toBe('Content budget is full');
  });
});

function jobHolding(id: string) {
  return {
    id: '61',
    kind: 'MoveMessages' as const,
    state: 'running' as const,
    source: { account_id: '1', folder_ids: [], calendar_ids: [], addressbook_ids: [], recursive: false },
    target: { account_id: '1', folder_ids: [], calendar_ids: [], addressbook_ids: [], recursive: false },
    options: { version: 1, sources: [{ id, subject: 'x' }] },
    created_at: '2026-03-10T12:00:00Z',
    updated_at: '2026-03-10T12:00:00Z',
    progress: { total: 1, done: 0, failed: 0, skipped: 0 },
    error: null,
  };
}

describe('list states and pane sizes', () => {
  it('tells an empty folder from a search without results', async () => {
    const { list } = await openMain(3);
    fireEvent.click(screen.getByText('Archive', { selector: '.folder-name' }));
    await screen.findByText('This folder is empty.');
    fireEvent.click(screen.getAllByText('Inbox', { selector: '.folder-name' })[1]);
    await waitFor(() => expect(within(list).getAllByRole('option').length).toBe(3));
    fireEvent.change(screen.getByRole('searchbox', { name: 'Search this folder' }), { target: { value: 'nothing like this' } });
    await screen.findByText('No messages found');
    expect(screen.getByText('Try another word or search a different folder.')).toBeTruthy();
    expect(document.querySelector('.page-bar > span')!.textContent).toBe('0 messages · Search');
  });

  it('says in the page bar that a view filter narrows the list', async () => {
    await openMain(3, (box) => {
      box.settings['mail.view_unread'] = true;
    });
    await waitFor(() => expect(document.querySelector('.page-bar > span')!.textContent).toMatch(/ · Filtered$/));
  });

  it('saves a pane size changed with the keyboard, within its limits', async () => {
    const { box } = await openMain(3);
    const divider = screen.getByRole('separator', { name: 'Resize message list width' });
    expect(divider.getAttribute('aria-valuenow')).toBe('320');
    fireEvent.keyDown(divider, { key: 'ArrowRight' });
    await waitFor(() => expect(calls(box, 'settings.set')).toEqual([{ patch: { 'layout.list_width': 336 } }]));
    await waitFor(() => expect(divider.getAttribute('aria-valuenow')).toBe('336'));
    for (let i = 0; i < 60; i += 1) fireEvent.keyDown(divider, { key: 'ArrowRight', shiftKey: true });
    await waitFor(() => expect(calls(box, 'settings.set').at(-1)).toEqual({ patch: { 'layout.list_width': 900 } }));
  });
});

describe('account profiles', () => {
  it('limits the tree and the query to the active profile and returns to the unified inbox when it changes', async () => {
    const box = makeMailbox(3);
    box.profiles = {
      profiles: [{ id: '7', name: 'Home', icon: 'house', colour: '#aa0000', account_ids: ['2'] }],
      active_profile_id: '7',
      icons: [],
      colours: [],
    };
    setTransport(fakeTransport(box));
    render(<MainWindow now={NOW} />);
    await screen.findByText('All Accounts in Home');
    expect(screen.getByRole('heading', { name: 'Home' })).toBeTruthy();
    expect(screen.queryByText('Work')).toBeNull();
    await waitFor(() => expect(calls(box, 'messages.page').at(-1)).toMatchObject({ query: { profile_id: '7' } }));
    expect(calls(box, 'messages.folder_counts').at(-1)).toEqual({ profileId: '7' });
    fireEvent.click(screen.getByText('Local Folders', { selector: '.folder-name' }));
    fireEvent.change(screen.getByRole('combobox', { name: 'Account profiles' }), { target: { value: '' } });
    await screen.findByText('Work');
    expect(calls(box, 'profiles.select')).toEqual([{ id: null }]);
    await waitFor(() => expect(calls(box, 'messages.page').at(-1)).toMatchObject({ query: { profile_id: null, virtual: 'unified_inbox', folder_id: null } }));
  });

  it('says where to add accounts when the active profile holds none', async () => {
    const box = makeMailbox(3);
    box.profiles = {
      profiles: [{ id: '7', name: 'Empty', icon: 'house', colour: '#aa0000', account_ids: [] }],
      active_profile_id: '7',
      icons: [],
      colours: [],
    };
    setTransport(fakeTransport(box));
    render(<MainWindow now={NOW} />);
    await screen.findByText('No accounts selected. Add accounts in profile settings.');
    expect(screen.queryByText('Add an account to get started.')).toBeNull();
  });
});

describe('managing profiles from the rail', () => {
  it('opens the profiles dialog, and a profile created there shows in the switcher', async () => {
    const box = makeMailbox(1);
    box.profiles = { profiles: [], active_profile_id: null, icons: ['house'], colours: ['#aa0000'] };
    const h = fakeHandlers(box);
    h['profiles.save'] = (a) => {
      box.profiles = { ...box.profiles, profiles: [{ ...a.input, id: '8' }] };
      return box.profiles;
    };
    setTransport(fakeTransport(box, h));
    render(<MainWindow now={NOW} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Profiles' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Create a profile' }));
    fireEvent.change(screen.getByLabelText('Profile name'), { target: { value: 'Home' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save profile' }));
    const switcher = await screen.findByRole('combobox', { name: 'Account profiles' });
    expect(within(switcher).getByRole('option', { name: 'Home' })).toBeTruthy();
  });
});

describe('saving to Drive', () => {
  it('offers to open the Drive folder the messages go to', async () => {
    const box = makeMailbox(2);
    box.accounts[0] = withKind(box.accounts[0], 'Corvane');
    for (const m of box.messages) m.body_cached = true;
    const h = fakeHandlers(box);
    h['drive.spaces'] = () => [{ id: 's1', name: 'My files', kind: 'personal', permission: 'write', root_node_id: 'root-1' }];
    h['drive.recent_folders'] = () => [{ folder_id: 'f9', space_id: 's1', space_name: 'My files', path: ['Mail'] }];
    h['drive.children'] = () => [[], null];
    h['drive.save_messages'] = () => partial<'drive.save_messages'>({ id: '77', kind: 'SaveDrive', state: 'queued' });
    h['drive.open_item'] = () => null;
    setTransport(fakeTransport(box, h));
    render(<MainWindow now={NOW} />);
    const list = await screen.findByRole('listbox', { name: 'Messages' });
    fireEvent.click(await within(list).findByText(box.messages[0].subject));
    fireEvent.click(screen.getByRole('tab', { name: 'Organize' }));
    fireEvent.click(within(screen.getByRole('toolbar', { name: 'Organize' })).getByRole('button', { name: 'Save to Drive' }));
    fireEvent.click(await screen.findByRole('button', { name: 'My files / Mail' }));
    const dialog = screen.getByRole('dialog');
    await waitFor(() => expect((within(dialog).getByRole('button', { name: 'Save to Drive' }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save to Drive' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Open in Drive' }));
    await waitFor(() => expect(calls(box, 'drive.open_item')).toEqual([{ account: '1', node: 'f9' }]));
  });
});

describe('permanent deletion in Gmail', () => {
  it('asks for the Google permission when the back end needs it, and deletes nothing meanwhile', async () => {
    const box = makeMailbox(2);
    box.accounts[0] = withKind(box.accounts[0], 'Gmail');
    for (const m of box.messages) m.folder_id = '12';
    const handlers = fakeHandlers(box);
    handlers['messages.delete'] = () => {
      throw new FakeError('GoogleDeletionPermissionRequired', 'Permission required');
    };
    handlers['accounts.google_authorize_deletion'] = () => null;
    setTransport(fakeTransport(box, handlers));
    render(<MainWindow now={NOW} />);
    await screen.findByText('Work');
    fireEvent.click(screen.getAllByText('Deleted Items', { selector: '.folder-name' })[1]);
    const list = screen.getByRole('listbox', { name: 'Messages' });
    await waitFor(() => expect(within(list).getAllByRole('option')).toHaveLength(2));
    fireEvent.click(screen.getByRole('button', { name: 'Select page' }));
    fireEvent.keyDown(document.body, { key: 'Delete' });
    fireEvent.click(within(await screen.findByRole('alertdialog')).getByRole('button', { name: 'Delete permanently' }));
    await screen.findByText('Google needs additional permission for permanent deletion. After granting access, confirm deletion again.');
    fireEvent.click(screen.getByRole('button', { name: 'Allow permanent deletion in Google' }));
    await screen.findByText('Complete permission in your browser. No mail is deleted yet.');
    expect(calls(box, 'accounts.google_authorize_deletion')).toEqual([{ id: '1' }]);
    expect(box.messages).toHaveLength(2);
  });
});

describe('dialog focus', () => {
  it('keeps Tab inside the move dialog and gives the focus back to the list when it closes', async () => {
    const { list } = await openMain();
    fireEvent.click(row(list, '1001'));
    list.focus();
    fireEvent.keyDown(list, { key: 'F10', shiftKey: true });
    fireEvent.click(within(await screen.findByRole('menu')).getByRole('menuitem', { name: 'Move to…' }));
    const dialog = await screen.findByRole('dialog', { name: 'Move selected messages to a folder' });
    const find = within(dialog).getByRole('combobox', { name: 'Find a folder' });
    expect(document.activeElement).toBe(find);
    fireEvent.keyDown(find, { key: 'Tab', shiftKey: true });
    expect(dialog.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: 'Tab' });
    expect(document.activeElement).toBe(find);
    fireEvent.keyDown(dialog, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(document.activeElement).toBe(list);
  });
});

describe('sign-in from the folder pane', () => {
  it('offers Sign in for an account that needs it and renews only its credentials', async () => {
    const { box } = await openMain(3, (box, h) => {
      box.sync = [{ account_id: '1', state: 'auth_required', detail: null, progress: null }];
      h['accounts.setup'] = () => box.accounts[0];
    });
    await screen.findByText('Sign in required');
    fireEvent.click(screen.getByRole('button', { name: 'Sign in · Work' }));
    const dialog = await screen.findByRole('dialog', { name: 'Update sign-in' });
    fireEvent.change(within(dialog).getByLabelText('Password'), { target: { value: 'pw' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Sign in' }));
    await waitFor(() => expect(calls(box, 'accounts.setup')).toHaveLength(1));
    expect(calls(box, 'accounts.setup')[0]).toMatchObject({ settings: null, accountId: '1' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });
});

describe('profiles unavailable', () => {
  it('still shows every account and folder when "profiles.get" fails, with the back end error', async () => {
    const box = makeMailbox(3);
    const h = fakeHandlers(box);
    h['profiles.get'] = () => {
      throw new FakeError('Storage', 'Local storage operation failed');
    };
    setTransport(fakeTransport(box, h));
    render(<MainWindow now={NOW} />);
    await screen.findByText('Work');
    expect(screen.getByText('Archive', { selector: '.folder-name' })).toBeTruthy();
    expect((await screen.findByRole('alert')).textContent).toContain('Local storage operation failed');
  });

  it('shows every account and no error banner when the back end has no profiles yet', async () => {
    const box = makeMailbox(3);
    const h = fakeHandlers(box);
    delete h['profiles.get'];
    setTransport(fakeTransport(box, h));
    render(<MainWindow now={NOW} />);
    await screen.findByText('Work');
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'profiles.get')).toBe(true));
    expect(screen.getByText('Archive', { selector: '.folder-name' })).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('creating a top-level folder', () => {
  it('creates it at the root of the selected folder account', async () => {
    const { box } = await openMain();
    fireEvent.click(screen.getAllByText('Inbox', { selector: '.folder-name' })[1]);
    fireEvent.click(screen.getByRole('button', { name: 'Create folder' }));
    const dialog = await screen.findByRole('dialog', { name: 'New folder' });
    fireEvent.change(within(dialog).getByLabelText('Folder name'), { target: { value: 'Receipts' } });
    fireEvent.submit(within(dialog).getByLabelText('Folder name').closest('form')!);
    await waitFor(() => expect(calls(box, 'folders.create')).toEqual([{ accountId: '1', parentId: null, name: 'Receipts' }]));
  });
});

describe('ribbon, command order and account lines', () => {
  it('lists the commands in their fixed order', async () => {
    await openMain();
    fireEvent.keyDown(document.body, { key: 'k', ctrlKey: true });
    const dialog = await screen.findByRole('dialog', { name: 'Commands' });
    const labels = within(dialog)
      .getAllByRole('option')
      .map((o) => o.querySelector('.command-label')?.textContent ?? o.textContent);
    const order = [
      'Ask Quillpost',
      'Import mail',
      'Export selected message',
      'Search this folder',
      'Sync accounts',
      'Add account',
      'Accounts',
      'Settings',
      'Appearance',
      'New message',
      'Reply',
      'Reply all',
      'Forward',
      'Edit draft',
      'Archive',
      'Move',
      'Copy',
      'Delete',
      'Calendar',
      'People',
    ];
    expect(labels.map((l, i) => l.startsWith(order[i]))).toEqual(order.map(() => true));
  });

  it('switches the ribbon between Home, Organize and Tools', async () => {
    const { box, list } = await openMain();
    fireEvent.click(row(list, '1001'));
    expect(screen.getByRole('toolbar', { name: 'Home' })).toBeTruthy();
    fireEvent.click(screen.getByRole('tab', { name: 'Organize' }));
    const organize = screen.getByRole('toolbar', { name: 'Organize' });
    expect(screen.queryByRole('toolbar', { name: 'Home' })).toBeNull();
    fireEvent.click(within(organize).getByRole('button', { name: 'Flag message' }));
    await waitFor(() => expect(calls(box, 'messages.set_flags')).toContainEqual({ ids: ['1001'], patch: { flagged: true } }));
    const tab = screen.getByRole('tab', { name: 'Organize' });
    tab.focus();
    fireEvent.keyDown(tab, { key: 'ArrowRight' });
    const tools = screen.getByRole('toolbar', { name: 'Tools' });
    expect(screen.getByRole('tab', { name: 'Tools' }).getAttribute('aria-selected')).toBe('true');
    expect((within(tools).getByRole('button', { name: 'Import mail' }) as HTMLButtonElement).disabled).toBe(true);
  });

  // A disabled move, copy or export says what it needs of the selection; an enabled export says what it does.
  it.each([
    ['nothing', null, 'Select messages from one account to move or copy them.', 'Select available messages from one account'],
    ['a downloaded message', '1001', null, 'Export selected messages from one account'],
    ['a message not downloaded', '1005', null, 'Select available messages from one account'],
  ])('with %s selected, the transfer and export tooltips say so', async (_name, selected, transfer, exportTip) => {
    const { list } = await openMain(8);
    if (selected) fireEvent.click(row(list, selected));
    const home = screen.getByRole('toolbar', { name: 'Home' });
    await waitFor(() => expect(within(home).getByRole('button', { name: 'Move to…' }).getAttribute('title')).toBe(transfer));
    expect(within(home).getByRole('button', { name: 'Copy to…' }).getAttribute('title')).toBe(transfer);
    fireEvent.click(screen.getByRole('tab', { name: 'Tools' }));
    const tools = screen.getByRole('toolbar', { name: 'Tools' });
    expect(within(tools).getByRole('button', { name: 'Export selected message' }).getAttribute('title')).toBe(exportTip);
  });

  it('reads a Local folder again instead of asking the servers on Send & Receive', async () => {
    const { box } = await openMain();
    fireEvent.click(screen.getByText('Local Folders', { selector: '.folder-name' }));
    await screen.findByText('This folder is empty.');
    const pages = calls(box, 'messages.page').length;
    fireEvent.keyDown(document.body, { key: 'F9' });
    await waitFor(() => expect(calls(box, 'messages.page').length).toBeGreaterThan(pages));
    expect(calls(box, 'sync.now')).toEqual([]);
    fireEvent.click(screen.getAllByText('Inbox', { selector: '.folder-name' })[1]);
    fireEvent.keyDown(document.body, { key: 'F9' });
    await waitFor(() => expect(calls(box, 'sync.now')).toEqual([{ accountId: null }]));
  });

  it('opens the account details from its status line, named for the account and its state, telling an open accounts window', async () => {
    const { box } = await openMain(5, (_, h) => {
      h['shell.open_window'] = () => ({ created: false });
      h['shell.emit_to'] = () => null;
    });
    fireEvent.click(screen.getByRole('button', { name: 'Open sync status: Work, Up to date' }));
    await waitFor(() => expect(calls(box, 'shell.emit_to')).toEqual([{ label: 'accounts', event: 'quillpost:select-account', payload: '1' }]));
    expect(String(calls(box, 'shell.open_window')[0].url)).toBe('index.html?view=accounts&account=1');
  });
});
