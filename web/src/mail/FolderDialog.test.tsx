import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { Folder } from '../bindings';
import { setTransport } from '../bridge';
import { fakeHandlers, fakeTransport, makeMailbox, withKind } from '../fake_bridge';
import { FolderDialog, type FolderDialogRequest } from './FolderDialog';
import { folderMenuItems } from './mail_commands';

const box = makeMailbox(3);
const byRole = (role: Folder['role']) => box.folders.find((f) => f.role === role)!;

describe('the folder menu', () => {
  it.each([
    ['trash', 'Empty Deleted Items'],
    ['junk', 'Empty Junk folder'],
    ['inbox', 'Empty folder'],
  ] as const)('names emptying a folder of role %s "%s"', (role, label) => {
    const folder = { ...byRole('inbox'), role };
    const items = folderMenuItems(folder, box.folders, box.accounts, { markAllRead: () => undefined, dialog: () => undefined });
    expect(items.map((i) => i.label)).toContain(label);
  });
});

describe('the folder dialog', () => {
  function open(request: FolderDialogRequest, hold = false) {
    const mailbox = makeMailbox(0);
    const handlers = fakeHandlers(mailbox);
    // Held: the request never answers, so the dialog stays busy.
    if (hold)
      for (const cmd of ['folders.create', 'folders.delete', 'folders.empty']) (handlers as Record<string, unknown>)[cmd] = () => new Promise(() => undefined);
    setTransport(fakeTransport(mailbox, handlers));
    render(<FolderDialog request={request} onClose={() => undefined} onDone={() => undefined} />);
  }
  const account = box.accounts[0];
  const inbox = byRole('inbox');
  const trash = byRole('trash');

  it.each([
    [{ kind: 'create', folder: inbox, account }, 'After creating the folder, drag messages onto it in the folder list.'],
    [{ kind: 'create', folder: inbox, account }, 'Create inside Inbox'],
    [{ kind: 'create', folder: null, account }, 'Create inside Account root'],
    [
      { kind: 'delete', folder: inbox, account: withKind(account, 'Gmail'), permanent: false },
      'Delete this Gmail label? Messages keep their other labels and remain in Gmail. Only the label is removed.',
    ],
    [
      { kind: 'delete', folder: inbox, account, permanent: false },
      'Move this folder, all its messages and all subfolders to Deleted Items? This includes items not downloaded to this computer. You can find the folder in Deleted Items after synchronization.',
    ],
    // Local Folders keeps its mail here and removes only a folder that holds nothing.
    [{ kind: 'delete', folder: inbox, account: withKind(account, 'Local'), permanent: false }, 'Only an empty folder without subfolders can be deleted.'],
    [
      { kind: 'empty', folder: inbox, account, permanent: false },
      'Applies to all locally synchronized messages in this folder, not subfolders. Older server-only mail outside your history setting is not included.',
    ],
    // Where the account's server empties its own trash in one request, or checks a folder's move to the trash
    // itself, the dialog says what that takes, in the words of the account's kind.
    [
      { kind: 'empty', folder: trash, account: withKind(account, 'Gmail'), permanent: true },
      'All messages in Google’s Trash are included, even mail outside your offline history. The Trash folder stays.',
    ],
    [
      { kind: 'empty', folder: trash, account: withKind(account, 'ExchangeEws'), permanent: true },
      'Deleted Items itself stays. Contents disappear here immediately and are removed from Exchange during synchronization, including mail outside your offline history. Items added before the server processes the request are also removed.',
    ],
    [
      { kind: 'delete', folder: inbox, account: withKind(account, 'ExchangeEws'), permanent: false },
      'Exchange checks system folders and deletion permissions before moving anything. If it refuses the request, the folder stays in its original location.',
    ],
  ] as [FolderDialogRequest, string][])('says what a %j does', (request, text) => {
    open(request);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it.each([
    [{ kind: 'create', folder: inbox, account }, 'Create folder', 'Creating…'],
    [{ kind: 'delete', folder: inbox, account, permanent: false }, 'Delete folder', 'Moving…'],
    [{ kind: 'delete', folder: inbox, account, permanent: true }, 'Delete folder', 'Deleting…'],
    [{ kind: 'empty', folder: inbox, account, permanent: false }, 'Empty folder', 'Moving…'],
    [{ kind: 'empty', folder: inbox, account, permanent: true }, 'Empty folder', 'Deleting…'],
  ] as [FolderDialogRequest, string, string][])('says while %j is sent: %s becomes %s', async (request, button, busy) => {
    open(request, true);
    if (request.kind === 'create') fireEvent.change(screen.getByLabelText('Folder name'), { target: { value: 'Projects' } });
    fireEvent.click(screen.getByRole('button', { name: button }));
    await waitFor(() => expect(screen.getByRole('button', { name: busy })).toBeTruthy());
  });

  // The note belongs to the server's own request: a shared trash is emptied by batches, an IMAP server's by
  // its own request without a note, and a folder deleted outright is not moved anywhere.
  it.each([
    [{ kind: 'empty', folder: { ...byRole('trash'), is_shared: true }, account: withKind(account, 'Gmail'), permanent: true }, 'Google’s Trash'],
    [{ kind: 'empty', folder: byRole('trash'), account: withKind(account, 'Imap'), permanent: true }, 'Google’s Trash'],
    [{ kind: 'delete', folder: inbox, account: withKind(account, 'ExchangeEws'), permanent: true }, 'Exchange checks'],
    [{ kind: 'empty', folder: inbox, account: withKind(account, 'ExchangeEws'), permanent: false }, 'Deleted Items itself stays'],
  ] as [FolderDialogRequest, string][])('says nothing of the server for %j', (request, text) => {
    open(request);
    expect(screen.queryByText(new RegExp(text))).toBeNull();
  });
});
