import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { Account, DriveNode, MessageRow } from '../bindings';
import { setTransport } from '../bridge';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox, newDraft, partial, withKind, type FakeMailbox } from '../fake_bridge';
import { Editor } from '../compose/Editor';
import { DrivePanel, driveSavable, linkDays } from './DrivePanel';

const node = (id: string, name: string, kind: 'folder' | 'file', space = 's1'): DriveNode => ({
  id,
  space_id: space,
  parent_id: null,
  name,
  kind,
  size_bytes: kind === 'file' ? 2048 : 0,
});

/** A drive with a writable personal space, a read-only team space and a root listed in two pages. */
function driveBackEnd(box: FakeMailbox, h: ReturnType<typeof fakeHandlers>) {
  h['drive.spaces'] = () => [
    { id: 's1', name: 'My files', kind: 'personal', permission: 'write', root_node_id: 'root-1' },
    { id: 's2', name: 'Team', kind: 'team', permission: 'read', root_node_id: 'root-2' },
  ];
  h['drive.recent_folders'] = () => [{ folder_id: 'f9', space_id: 's1', space_name: 'My files', path: ['Mail', '2026'] }];
  h['drive.children'] = (a) => {
    if (a.folder === 'root-1' && a.pageToken === null) return [[node('f1', 'Invoices', 'folder')], 'page-2'];
    if (a.folder === 'root-1' && a.pageToken === 'page-2') return [[node('n1', 'Plan.pdf', 'file')], null];
    return [[], null];
  };
  h['drive.search'] = (a) => [node('n2', `Found ${String(a.query)}`, 'file')];
  h['drive.save_messages'] = () => partial<'drive.save_messages'>({ id: '77', kind: 'SaveDrive', state: 'queued' });
  return box;
}

const calls = (box: FakeMailbox, cmd: string) => box.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

function renderPanel(mode: 'save' | 'pick', change?: (h: ReturnType<typeof fakeHandlers>) => void) {
  const box = makeMailbox(0);
  const h = fakeHandlers(box);
  driveBackEnd(box, h);
  change?.(h);
  setTransport(fakeTransport(box, h));
  const onSaved = vi.fn();
  const onPick = vi.fn();
  if (mode === 'save') {
    render(<DrivePanel mode="save" accountId="1" messageIds={['1001', '1002']} onCancel={() => {}} onSaved={onSaved} />);
  } else {
    render(<DrivePanel mode="pick" accountId="1" busy={false} onCancel={() => {}} onPick={onPick} />);
  }
  return { box, onSaved, onPick };
}

describe('driveSavable', () => {
  const corvane = { id: '1', kind: 'Corvane' } as Account;
  const imap = { id: '2', kind: 'Imap' } as Account;
  const row = (id: number, account = '1', cached = true) => ({ id: String(id), account_id: account, body_cached: cached }) as MessageRow;
  it.each([
    ['one downloaded message of a Corvane account', [row(1)], '1'],
    ['fifty messages', Array.from({ length: 50 }, (_, i) => row(i)), '1'],
    ['fifty-one messages', Array.from({ length: 51 }, (_, i) => row(i)), null],
    ['a message not downloaded', [row(1), row(2, '1', false)], null],
    ['an account without a drive', [row(1, '2')], null],
    ['two accounts', [row(1), row(2, '2')], null],
    ['nothing', [], null],
  ])('%s', (_, rows, expected) => {
    expect(driveSavable(rows, [corvane, imap])?.id ?? null).toBe(expected);
  });
});

describe('linkDays', () => {
  it.each([
    ['1', 1],
    ['30', 30],
    [' 7 ', 7],
    ['0', null],
    ['31', null],
    ['2.5', null],
    ['', null],
  ])('%j', (text, days) => expect(linkDays(text)).toBe(days));
});

describe('saving messages to the drive', () => {
  it('browses a space page by page into a folder and saves the messages there', async () => {
    const { box, onSaved } = renderPanel('save');
    fireEvent.click(await screen.findByRole('button', { name: 'My files' }));
    const list = await screen.findByRole('listbox', { name: 'Drive files and folders' });
    await within(list).findByText('Invoices');
    fireEvent.click(screen.getByRole('button', { name: 'Load more' }));
    await within(list).findByText('Plan.pdf');
    expect(calls(box, 'drive.children')).toEqual([
      { account: '1', folder: 'root-1', pageToken: null },
      { account: '1', folder: 'root-1', pageToken: 'page-2' },
    ]);
    fireEvent.click(within(list).getByText('Invoices'));
    await screen.findByText(/My files \/ Invoices/);
    fireEvent.click(screen.getByRole('button', { name: 'Save to Drive' }));
    await waitFor(() => expect(onSaved).toHaveBeenCalled());
    expect(calls(box, 'drive.save_messages')).toEqual([{ account: '1', ids: ['1001', '1002'], folder: 'f1' }]);
    // The window offers to open the folder the messages go to.
    expect(onSaved.mock.calls[0][1]).toBe('f1');
  });

  it('saves into a recent folder, and not into a space the user may only read', async () => {
    const { box } = renderPanel('save');
    fireEvent.click(await screen.findByRole('button', { name: 'Team' }));
    await screen.findByText('This Drive folder is read only');
    expect((screen.getByRole('button', { name: 'Save to Drive' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'My files / Mail / 2026' }));
    await waitFor(() => expect((screen.getByRole('button', { name: 'Save to Drive' }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByRole('button', { name: 'Save to Drive' }));
    await waitFor(() => expect(calls(box, 'drive.save_messages')).toEqual([{ account: '1', ids: ['1001', '1002'], folder: 'f9' }]));
  });

  it("shows the back end's refusal, never a blank panel", async () => {
    renderPanel('save', (h) => {
      delete h['drive.spaces'];
    });
    expect((await screen.findByRole('alert')).textContent).toContain('Not supported: drive.spaces is not available in Phase 0');
  });

  it('keeps the panel open with the error when saving fails', async () => {
    const { onSaved } = renderPanel('save', (h) => {
      h['drive.save_messages'] = () => {
        throw new FakeError('Protocol', 'Drive is full');
      };
    });
    fireEvent.click(await screen.findByRole('button', { name: 'My files / Mail / 2026' }));
    fireEvent.click(screen.getByRole('button', { name: 'Save to Drive' }));
    expect((await screen.findByRole('alert')).textContent).toContain('Drive is full');
    expect(onSaved).not.toHaveBeenCalled();
  });
});

describe('searching the drive', () => {
  it('refuses a blank or overlong query before asking, and sends a query as typed', async () => {
    const { box } = renderPanel('pick');
    const field = await screen.findByRole('searchbox', { name: 'Search Drive' });
    for (const query of ['   ', 'é'.repeat(101)]) {
      fireEvent.change(field, { target: { value: query } });
      fireEvent.submit(field);
      expect((await screen.findByRole('alert')).textContent).toContain('Enter a short Drive search');
    }
    expect(calls(box, 'drive.search')).toEqual([]);
    fireEvent.change(field, { target: { value: ' plan ' } });
    fireEvent.submit(field);
    await screen.findByText('Found  plan ', { normalizer: (s) => s });
    expect(calls(box, 'drive.search')).toEqual([{ account: '1', query: ' plan ' }]);
  });
});

describe('From Drive in the editor', () => {
  async function openCorvaneEditor(change?: (h: ReturnType<typeof fakeHandlers>) => void) {
    const box = makeMailbox(0);
    box.accounts[0] = withKind(box.accounts[0], 'Corvane');
    const h = fakeHandlers(box);
    driveBackEnd(box, h);
    h['drive.attach_copy'] = (a) => ({
      ...newDraft(a.account),
      id: a.draft,
      revision: 2,
      attachments: [{ source_id: a.draft, fingerprint: [], part_id: 'p1', filename: 'Plan.pdf', mime_type: 'application/pdf', size: 2048, content_id: null }],
    });
    h['drive.create_link'] = () => 'https://drive.example.org/s/abc';
    change?.(h);
    setTransport(fakeTransport(box, h));
    render(<Editor kind="New" source={null} to="friend@example.org" account={null} now={() => new Date('2026-03-10T12:00:00')} />);
    await waitFor(() => expect((screen.getByLabelText('To') as HTMLInputElement).value).toBe('friend@example.org'));
    return box;
  }

  async function pickPlan() {
    fireEvent.click(await screen.findByRole('button', { name: 'From Drive' }));
    fireEvent.click(await screen.findByRole('button', { name: 'My files' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Load more' }));
    fireEvent.click(await screen.findByText('Plan.pdf'));
  }

  it('saves the draft, then attaches a copy of the picked file to it', async () => {
    const box = await openCorvaneEditor();
    await pickPlan();
    fireEvent.click(screen.getByRole('button', { name: 'Attach a copy' }));
    await screen.findByText('Drive file attached to draft.');
    const saved = calls(box, 'compose.save');
    expect(saved.length).toBe(1);
    const attach = calls(box, 'drive.attach_copy');
    expect(attach).toHaveLength(1);
    expect(attach[0].account).toBe('1');
    expect((attach[0].node as DriveNode).id).toBe('n1');
    expect(box.calls.findIndex((c) => c.cmd === 'compose.save')).toBeLessThan(box.calls.findIndex((c) => c.cmd === 'drive.attach_copy'));
  });

  it('inserts a share link for the chosen number of days, refusing days outside 1 to 30', async () => {
    const box = await openCorvaneEditor();
    await pickPlan();
    const days = screen.getByLabelText('Link days');
    fireEvent.change(days, { target: { value: '31' } });
    fireEvent.click(screen.getByRole('button', { name: 'Insert link' }));
    expect(await screen.findByText('Choose 1 to 30 days')).toBeTruthy();
    expect(calls(box, 'drive.create_link')).toEqual([]);
    fireEvent.change(days, { target: { value: '14' } });
    fireEvent.click(screen.getByRole('button', { name: 'Insert link' }));
    await screen.findByText('Drive link added to draft.');
    expect(calls(box, 'drive.create_link')).toEqual([{ account: '1', node: 'n1', days: 14 }]);
    expect((screen.getByLabelText('Write your message') as HTMLTextAreaElement).value).toContain('https://drive.example.org/s/abc');
  });

  it('is not offered for an account without a drive', async () => {
    const box = makeMailbox(0);
    setTransport(fakeTransport(box, fakeHandlers(box)));
    render(<Editor kind="New" source={null} to="friend@example.org" account={null} />);
    await screen.findByRole('button', { name: 'Attach' });
    expect(screen.queryByRole('button', { name: 'From Drive' })).toBeNull();
  });
});
