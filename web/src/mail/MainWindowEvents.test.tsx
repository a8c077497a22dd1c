import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { dispatch, setTransport } from '../bridge';
import { fakeHandlers, fakeTransport, job, makeMailbox } from '../fake_bridge';
import { FILES_DROPPED_EVENT } from '../files_dropped';
import { MainWindow } from './MainWindow';
import { emlDropTarget } from './mail_view';

const NOW = () => new Date(Date.UTC(2026, 2, 10, 13, 0, 0));
const originalElementFromPoint = document.elementFromPoint;

afterEach(() => {
  document.elementFromPoint = originalElementFromPoint;
});

async function openMain() {
  const box = makeMailbox(3);
  const handlers = fakeHandlers(box);
  handlers['messages.import_files'] = () => job('30', 'queued');
  setTransport(fakeTransport(box, handlers));
  render(<MainWindow now={NOW} />);
  await screen.findByRole('tree', { name: 'Folders' });
  await waitFor(() => expect(document.getElementById('folder-20')).not.toBeNull());
  return box;
}

/** Drops files at the place of one element, the way the shell reports it (device pixels). */
function dropOn(element: Element | null, paths: string[]) {
  document.elementFromPoint = ((x: number, y: number) => (x === 50 && y === 20 ? element : null)) as typeof document.elementFromPoint;
  Object.defineProperty(window, 'devicePixelRatio', { configurable: true, value: 2 });
  act(() => dispatch(FILES_DROPPED_EVENT, { paths, x: 100, y: 40 }));
}

describe('emlDropTarget', () => {
  const box = makeMailbox(0);
  const local = box.folders.find((f) => f.id === '20')!;
  const imap = box.folders.find((f) => f.id === '10')!;
  it.each([
    [['/home/me/a.eml', '/home/me/B.EML'], local, '20'],
    [['/home/me/a.eml', '/home/me/notes.txt'], local, null],
    [[], local, null],
    [['/home/me/a.eml'], imap, null],
    [['/home/me/a.eml'], null, null],
  ])('%j on %#', (paths, folder, expected) => {
    expect(emlDropTarget(paths, folder, box.accounts)?.id ?? null).toBe(expected);
  });
});

describe('MainWindow file drops', () => {
  it('imports .eml files dropped on a Local folder into that folder', async () => {
    const box = await openMain();
    dropOn(document.getElementById('folder-20')!.querySelector('.folder-name'), ['/home/me/one.eml', '/home/me/two.EML']);
    await screen.findByText('Import queued: 2 .eml files.');
    expect(box.calls.filter((c) => c.cmd === 'messages.import_files').map((c) => c.args)).toEqual([
      { paths: ['/home/me/one.eml', '/home/me/two.EML'], folderId: '20' },
    ]);
  });

  it.each([
    ['a mixed drop on a Local folder', 'folder-20', ['/home/me/one.eml', '/home/me/notes.txt']],
    ['.eml files on a folder of a mail server', 'folder-10', ['/home/me/one.eml']],
    ['.eml files outside the folders', null, ['/home/me/one.eml']],
  ])('imports nothing for %s and says where to drop', async (_, target, paths) => {
    const box = await openMain();
    dropOn(target ? document.getElementById(target) : document.body, paths);
    await screen.findByText('To import these email files, drop them onto a folder under Local Folders, or choose Import mail.');
    expect(box.calls.some((c) => c.cmd === 'messages.import_files')).toBe(false);
  });
});

describe('MainWindow Import mail', () => {
  async function importPicked(box: ReturnType<typeof makeMailbox>, files: string[]) {
    box.picked.files = files;
    fireEvent.click(document.getElementById('folder-20')!.querySelector('.folder-name')!);
    fireEvent.click(screen.getByRole('tab', { name: 'Tools' }));
    const tools = screen.getByRole('toolbar', { name: 'Tools' });
    await waitFor(() => expect((within(tools).getByRole('button', { name: 'Import mail' }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(tools).getByRole('button', { name: 'Import mail' }));
  }

  it('offers only .eml files, imports only those and counts what it queued', async () => {
    const box = await openMain();
    await importPicked(box, ['/home/me/one.eml', '/home/me/archive.mbox']);
    await screen.findByText('Import queued: 1 .eml file.');
    expect((await screen.findByRole('alert')).textContent).toContain('Only .eml files can be imported in Phase 0');
    expect(box.calls.filter((c) => c.cmd === 'shell.pick_files').map((c) => c.args)).toEqual([
      { multiple: true, filterName: 'Email messages', extensions: ['eml'] },
    ]);
    expect(box.calls.filter((c) => c.cmd === 'messages.import_files').map((c) => c.args)).toEqual([{ paths: ['/home/me/one.eml'], folderId: '20' }]);
  });

  it('queues nothing for an .mbox file and says why', async () => {
    const box = await openMain();
    await importPicked(box, ['/home/me/archive.mbox']);
    expect((await screen.findByRole('alert')).textContent).toContain('Only .eml files can be imported in Phase 0');
    expect(box.calls.some((c) => c.cmd === 'messages.import_files')).toBe(false);
    expect(screen.queryByText(/^Import queued/)).toBeNull();
  });

  it('shows the error of an import job it started once the job fails', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const box = await openMain();
      await importPicked(box, ['/home/me/one.eml']);
      await screen.findByText('Import queued: 1 .eml file.');
      expect(screen.queryByRole('alert')).toBeNull();
      box.jobs = [{ ...job('30', 'failed'), kind: 'ImportFile', error: 'The file could not be read' }];
      act(() => dispatch('job:progress', { job_id: '30', state: 'failed', progress: { total: 1, done: 0, failed: 1, skipped: 0 } }));
      await act(async () => vi.advanceTimersByTime(100));
      expect((await screen.findByRole('alert')).textContent).toContain('The file could not be read');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('MainWindow job events', () => {
  it('shows each new count and state of a working job as its event arrives, then reads the list again', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const box = await openMain();
      const local = { account_id: '2', folder_ids: ['20'], calendar_ids: [], addressbook_ids: [], recursive: false };
      // A save to the drive, which pauses itself while the drive asks it to wait.
      box.jobs = [{ ...job('31', 'running'), kind: 'SaveDrive', source: local, target: local, progress: { total: 40, done: 0, failed: 0, skipped: 0 } }];
      act(() => dispatch('job:progress', { job_id: '31', state: 'running', progress: { total: 40, done: 0, failed: 0, skipped: 0 } }));
      await act(async () => vi.advanceTimersByTime(100));
      const activity = await screen.findByRole('region', { name: 'Activity' });
      await within(activity).findByText('0/40');
      const reads = () => box.calls.filter((c) => c.cmd === 'jobs.list').length;
      const before = reads();
      // Three events within one burst: each count shows without waiting for a read of the list.
      for (const [done, failed] of [
        [1, 0],
        [2, 0],
        [2, 1],
      ]) {
        act(() => dispatch('job:progress', { job_id: '31', state: 'running', progress: { total: 40, done, failed, skipped: 0 } }));
        expect(within(activity).getByText(`${done}/40`)).toBeTruthy();
      }
      expect(reads()).toBe(before);
      act(() => dispatch('job:progress', { job_id: '31', state: 'paused', progress: { total: 40, done: 2, failed: 1, skipped: 0 } }));
      expect(within(activity).getByText('Drive will retry when available')).toBeTruthy();
      expect(within(activity).getByRole('button', { name: 'Resume' })).toBeTruthy();
      // The burst ends with one read of the list, which brings what the events do not carry.
      box.jobs = [{ ...box.jobs[0], state: 'paused', progress: { total: 40, done: 2, failed: 1, skipped: 0 }, error: 'Drive is temporarily unavailable' }];
      await act(async () => vi.advanceTimersByTime(100));
      await waitFor(() => expect(reads()).toBe(before + 1));
      await within(activity).findByText('Drive is temporarily unavailable');
      // An event of a job the list does not hold yet changes nothing until the list is read.
      act(() => dispatch('job:progress', { job_id: '99', state: 'running', progress: { total: 5, done: 1, failed: 0, skipped: 0 } }));
      expect(within(activity).queryByText('1/5')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('MainWindow reminder events', () => {
  it('shows the tasks for a task reminder and the calendar around the appointment for an event reminder', async () => {
    await openMain();
    const rail = screen.getByRole('navigation', { name: 'Quillpost' });
    act(() => dispatch('reminder:open', { source_id: '77', when: '2026-03-11T09:00:00Z', task: true }));
    await waitFor(() => expect(within(rail).getByRole('button', { name: 'Tasks' }).getAttribute('aria-pressed')).toBe('true'));
    act(() => dispatch('reminder:open', { source_id: '78', when: '2026-03-12T10:00:00Z', task: false }));
    await waitFor(() => expect(within(rail).getByRole('button', { name: 'Calendar' }).getAttribute('aria-pressed')).toBe('true'));
    const target = document.querySelector('[data-appointment]');
    expect(target?.getAttribute('data-appointment')).toBe('78');
    expect(target?.getAttribute('data-around')).toBe('2026-03-12T10:00:00Z');
  });
});

describe('MainWindow store notices', () => {
  it('reloads the page for each burst of notices but the counts at most once a second', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const box = await openMain();
      await waitFor(() => expect(box.calls.some((c) => c.cmd === 'messages.count')).toBe(true));
      const count = (cmd: string) => box.calls.filter((c) => c.cmd === cmd).length;
      const before = { page: count('messages.page'), total: count('messages.count'), folders: count('messages.folder_counts') };
      for (let i = 0; i < 4; i += 1) {
        act(() => dispatch('store:changed', { scope: 'messages', account_id: '1', folder_id: '10', ids: null }));
        await act(async () => vi.advanceTimersByTime(150));
      }
      await waitFor(() => expect(count('messages.page')).toBeGreaterThanOrEqual(before.page + 4));
      expect(count('messages.count') - before.total).toBeLessThanOrEqual(2);
      expect(count('messages.folder_counts') - before.folders).toBeLessThanOrEqual(2);
      // The last burst is counted once the second is over.
      await act(async () => vi.advanceTimersByTime(1200));
      await waitFor(() => expect(count('messages.count') - before.total).toBeGreaterThanOrEqual(1));
      const pages = count('messages.page');
      const last = box.calls.map((c) => c.cmd).lastIndexOf('messages.count');
      expect(box.calls.slice(0, last).filter((c) => c.cmd === 'messages.page').length).toBe(pages);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('MainWindow open message under a stream of store notices', () => {
  it('shows a message that answers slower than the notices come, reading it once at a time', async () => {
    const box = makeMailbox(3);
    const handlers = fakeHandlers(box);
    const read = handlers['messages.get']!;
    // A large message: each read answers only when the test lets it, after the next notice has come.
    const waiting: (() => void)[] = [];
    let mostAtOnce = 0;
    handlers['messages.get'] = async (args) => {
      await new Promise<void>((r) => {
        waiting.push(r);
        mostAtOnce = Math.max(mostAtOnce, waiting.length);
      });
      return read(args);
    };
    setTransport(fakeTransport(box, handlers));
    render(<MainWindow now={NOW} />);
    const list = await screen.findByRole('listbox', { name: 'Messages' });
    await waitFor(() => expect(within(list).getAllByRole('option').length).toBeGreaterThan(0));
    fireEvent.click(list.querySelector('#message-row-1001')!);
    await waitFor(() => expect(waiting.length).toBe(1));
    const pane = screen.getByRole('region', { name: 'Reading pane' });
    const shown = () => within(pane).queryByRole('article', { name: 'Message number 1' }) !== null;
    // A folder notice (a sync pass in the background) comes before each read answers.
    let shownDuring = false;
    for (let i = 0; i < 5; i += 1) {
      act(() => dispatch('store:changed', { scope: 'folders', kind: 'Upserted', account_id: '1', folder_id: null, ids: null }));
      await act(() => new Promise((r) => setTimeout(r, 150)));
      await act(async () => waiting.shift()?.());
      await act(() => new Promise((r) => setTimeout(r, 20)));
      shownDuring ||= shown();
    }
    expect(shownDuring).toBe(true);
    expect(mostAtOnce).toBe(1);
    // The notices still lead to a read after the last of them: the pane shows what the store holds now.
    while (waiting.length > 0) {
      await act(async () => waiting.shift()?.());
      await act(() => new Promise((r) => setTimeout(r, 50)));
    }
    expect(box.calls.filter((c) => c.cmd === 'messages.get').length).toBeLessThanOrEqual(6);
    expect(shown()).toBe(true);
  }, 15_000);
});
