import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { MessagePage } from '../bindings';
import { dispatch, setTransport } from '../bridge';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox, type FakeMailbox } from '../fake_bridge';
import { MainWindow } from './MainWindow';

const NOW = () => new Date(Date.UTC(2026, 2, 10, 13, 0, 0));

/** A promise the test settles itself, to look at the page while a search is under way. */
function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * The main window over a mailbox whose IMAP account searches its server; "messages.search" answers what
 * `answer` gives. Message 1004 only the server finds (its words are in its body, not in the list's text).
 */
async function openMain(answer: (args: { query: string; scope?: string | null }) => Promise<MessagePage> | MessagePage, change?: (box: FakeMailbox) => void) {
  const box = makeMailbox(6);
  box.accounts[0].capabilities.server_search = true;
  change?.(box);
  const handlers = fakeHandlers(box);
  handlers['messages.search'] = (a) => answer(a);
  setTransport(fakeTransport(box, handlers));
  render(<MainWindow now={NOW} />);
  const list = await screen.findByRole('listbox', { name: 'Messages' });
  await waitFor(() => expect(within(list).getAllByRole('option').length).toBe(6));
  // The folder tree and the profiles come in one read, which may end after the first page has shown.
  await waitFor(() => expect(screen.getAllByText('Inbox', { selector: '.folder-name' }).length).toBeGreaterThan(1), LONG);
  return { box, list };
}

function search(text: string) {
  fireEvent.change(screen.getByRole('searchbox', { name: 'Search this folder' }), { target: { value: text } });
}

function pickFolder(name: string, index = 0) {
  fireEvent.click(screen.getAllByText(name, { selector: '.folder-name' })[index]);
}

/** The page shares the machine with many others: waits allow for a slow turn. */
const LONG = { timeout: 5000 };

const rowIds = (list: HTMLElement) =>
  within(list)
    .queryAllByRole('option')
    .map((o) => o.id);

describe('server search', () => {
  it('searches the folder shown on its server, shows progress, then the results in place of the list, and returns', async () => {
    const pending = deferred<MessagePage>();
    const { box, list } = await openMain(() => pending.promise);
    pickFolder('Inbox', 1);
    search('Message number 1');
    await waitFor(() => expect(rowIds(list)).toEqual(['message-row-1001']), LONG);
    fireEvent.click(screen.getByRole('button', { name: 'Search the server' }));
    await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'messages.search').map((c) => c.args)).toEqual([{ query: 'Message number 1', scope: '10' }]));
    expect(screen.getByText('Searching the server…').getAttribute('role')).toBe('status');
    expect((screen.getByRole('button', { name: 'Search the server' }) as HTMLButtonElement).disabled).toBe(true);

    const [local, serverOnly] = [box.messages[1], box.messages[4]];
    pending.resolve({ rows: [local, serverOnly], total: 2 });
    await waitFor(() => expect(rowIds(list)).toEqual(['message-row-1001', 'message-row-1004']), LONG);
    const bar = screen.getByRole('group', { name: 'Search results' });
    expect(within(bar).getByText('2 found')).toBeTruthy();
    expect(screen.getByText('2 found', { selector: '.page-bar span' })).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Next page' }) as HTMLButtonElement).disabled).toBe(true);

    // A result only the server found opens like any other message.
    fireEvent.click(list.querySelector('#message-row-1004')!);
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'messages.get' && c.args.id === '1004')).toBe(true));
    expect((await screen.findByTitle('Message')).getAttribute('srcdoc')).toContain('Hello from message 4.');

    fireEvent.click(within(bar).getByRole('button', { name: 'Back to the folder' }));
    await waitFor(() => expect(rowIds(list)).toEqual(['message-row-1001']), LONG);
    expect(screen.getByRole('button', { name: 'Search the server' })).toBeTruthy();
  });

  it('searches every folder from a unified folder and leaves out accounts outside the active profile', async () => {
    const { box, list } = await openMain(
      () => ({ rows: [box.messages[2], { ...box.messages[3], id: '9000', account_id: '7' }], total: 2 }),
      (b) => {
        b.profiles = {
          profiles: [{ id: 'p1', name: 'Work', icon: null, colour: null, account_ids: ['1', '2'] } as never],
          active_profile_id: 'p1',
          icons: [],
          colours: [],
        };
      },
    );
    await screen.findByText('All Accounts in Work');
    search('Message');
    fireEvent.click(await screen.findByRole('button', { name: 'Search the server' }));
    await waitFor(() => expect(rowIds(list)).toEqual(['message-row-1002']), LONG);
    expect(box.calls.find((c) => c.cmd === 'messages.search')!.args).toEqual({ query: 'Message', scope: null });
    expect(screen.getByText('1 found', { selector: '.server-search span' })).toBeTruthy();
  });

  it.each([
    { where: 'a Local Folders folder', folder: ['Local Folders', 0] as const, capable: true, refusal: 'This folder is not searched on a server.' },
    {
      where: 'a folder of an account whose server does not search',
      folder: ['Inbox', 1] as const,
      capable: false,
      refusal: 'This folder is not searched on a server.',
    },
    { where: 'a unified folder without such an account', folder: null, capable: false, refusal: 'None of these accounts can search on a server.' },
  ])('refuses to ask the server from $where and says why', async ({ folder, capable, refusal }) => {
    const { box } = await openMain(
      () => ({ rows: [], total: 0 }),
      (b) => {
        b.accounts[0].capabilities.server_search = capable;
      },
    );
    if (folder) pickFolder(folder[0], folder[1]);
    search('Message');
    const button = await screen.findByRole('button', { name: 'Search the server' });
    expect((button as HTMLButtonElement).disabled).toBe(true);
    expect(document.getElementById(button.getAttribute('aria-describedby')!)!.textContent).toBe(refusal);
    fireEvent.click(button);
    expect(box.calls.some((c) => c.cmd === 'messages.search')).toBe(false);
  });

  it('offers nothing while the search field holds only blanks', async () => {
    await openMain(() => ({ rows: [], total: 0 }));
    search('   ');
    await new Promise((r) => setTimeout(r, 300));
    expect(screen.queryByRole('button', { name: 'Search the server' })).toBeNull();
  });

  it('shows a failure in the banner, keeps the list and lets the user ask again', async () => {
    let fail = true;
    const { box, list } = await openMain(() => {
      if (fail) throw new FakeError('Network', 'IMAP operation failed', true);
      return { rows: [box.messages[5]], total: 1 };
    });
    pickFolder('Inbox', 1);
    search('Message');
    fireEvent.click(await screen.findByRole('button', { name: 'Search the server' }));
    expect((await screen.findByRole('alert')).textContent).toContain('IMAP operation failed');
    expect(rowIds(list)).toHaveLength(6);
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Search the server' }));
    await waitFor(() => expect(rowIds(list)).toEqual(['message-row-1005']), LONG);
  });

  it('drops results and an answer still on its way when the words or the folder change', async () => {
    const answers: ReturnType<typeof deferred<MessagePage>>[] = [];
    const { box, list } = await openMain(() => {
      answers.push(deferred<MessagePage>());
      return answers[answers.length - 1].promise;
    });
    pickFolder('Inbox', 1);
    search('Message');
    fireEvent.click(await screen.findByRole('button', { name: 'Search the server' }));
    await waitFor(() => expect(answers).toHaveLength(1));
    search('Message number 2');
    await waitFor(() => expect(rowIds(list)).toEqual(['message-row-1002']), LONG);
    answers[0].resolve({ rows: [box.messages[0], box.messages[3]], total: 2 });
    await new Promise((r) => setTimeout(r, 50));
    expect(rowIds(list)).toEqual(['message-row-1002']);
    expect(screen.queryByText('Searching the server…')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Search the server' }));
    await waitFor(() => expect(answers).toHaveLength(2));
    answers[1].resolve({ rows: [box.messages[3]], total: 1 });
    await waitFor(() => expect(rowIds(list)).toEqual(['message-row-1003']), LONG);
    pickFolder('Archive');
    await waitFor(() => expect(screen.queryByRole('group', { name: 'Search results' })).toBeNull());
  });

  it('keeps a selected result selected when the folder page reloads behind the results', async () => {
    const { box, list } = await openMain(() => ({ rows: [box.messages[3]], total: 1 }));
    pickFolder('Inbox', 1);
    search('Message number 1');
    fireEvent.click(await screen.findByRole('button', { name: 'Search the server' }));
    await waitFor(() => expect(rowIds(list)).toEqual(['message-row-1003']), LONG);
    fireEvent.click(list.querySelector('#message-row-1003')!);
    await screen.findByTitle('Message');
    // A change in the folder reloads its page, which does not hold message 1003.
    const pages = box.calls.filter((c) => c.cmd === 'messages.page').length;
    act(() => dispatch('store:changed', { scope: 'messages', account_id: '1', folder_id: '10', ids: null }));
    await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'messages.page').length).toBeGreaterThan(pages), LONG);
    await new Promise((r) => setTimeout(r, 50));
    expect(list.querySelector('#message-row-1003')!.getAttribute('aria-selected')).toBe('true');
    expect(screen.getByTitle('Message')).toBeTruthy();
  });
});
