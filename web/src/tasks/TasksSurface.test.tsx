import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { Task, TaskDetail, TaskDraft, TaskList } from '../bindings';
import { dispatch, setTransport } from '../bridge';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox, type FakeHandlers } from '../fake_bridge';
import { TasksSurface } from './TasksSurface';
import { completionDraft, taskDraft, taskFields } from './task_draft';
import { enterDate } from '../test/time_input';

const REV = Array.from({ length: 32 }, () => 3);
const REV2 = Array.from({ length: 32 }, () => 4);
const TOKEN = '0b7d3c1e-8a59-4c4e-9a44-2f3a2b8c9d10';

function list(id: string, name: string, canWrite = true): TaskList {
  return {
    id,
    account_id: '1',
    remote: { account_id: '1', remote_id: name, remote_rev: null },
    name,
    colour: '#E1190E',
    can_write: canWrite,
    sync_token: null,
  };
}

function task(id: string, title: string, over: Partial<Task> = {}): TaskDetail {
  return {
    task: {
      id,
      list_id: '1',
      uid: `t${id}`,
      remote: { account_id: '1', remote_id: `t${id}`, remote_rev: null },
      vtodo_blob_ref: REV,
      title,
      description: '',
      start: null,
      due: null,
      tz: null,
      status: 'NeedsAction',
      percent_complete: 0,
      priority: 0,
      completed_at: null,
      ...over,
    },
    revision: REV,
    sync_state: 'Synced',
  };
}

describe('task drafts', () => {
  it('starts a new task as needing action, with a creation token and nothing else set', () => {
    expect(taskDraft({ ...taskFields(null, '1'), title: ' Pay rent ' }, null, TOKEN)).toEqual({
      id: null,
      list_id: '1',
      expected_revision: null,
      creation_token: TOKEN,
      title: 'Pay rent',
      description: '',
      start: null,
      due: null,
      tz: null,
      status: 'NeedsAction',
      percent_complete: 0,
      priority: 0,
    });
  });

  it("keeps an edited task's fields and revision, and its due time when the date is unchanged", () => {
    const d = task('5', 'Report', { due: { Instant: '2026-03-20T15:00:00Z' }, tz: 'Europe/Berlin', priority: 3, percent_complete: 40, status: 'InProgress' });
    const f = taskFields(d.task, '1');
    expect(taskDraft(f, d, TOKEN)).toMatchObject({
      id: '5',
      expected_revision: REV,
      creation_token: null,
      due: { Instant: '2026-03-20T15:00:00Z' },
      tz: 'Europe/Berlin',
      priority: 3,
      percent_complete: 40,
    });
    expect(taskDraft({ ...f, due: '2026-03-25' }, d, TOKEN).due).toEqual({ Date: '2026-03-25' });
    expect(taskDraft({ ...f, due: '' }, d, TOKEN).due).toBeNull();
    expect(taskDraft({ ...f, status: 'Completed' }, d, TOKEN).percent_complete).toBe(100);
  });

  it.each([
    [true, 'Completed', 100],
    [false, 'NeedsAction', 0],
  ] as const)('the completion switch set to %s saves %s at %i %%', (done, status, percent) => {
    const d = task('5', 'Report', { status: 'InProgress', percent_complete: 40, priority: 2 });
    expect(completionDraft(d, done)).toMatchObject({ id: '5', expected_revision: REV, status, percent_complete: percent, priority: 2, title: 'Report' });
  });
});

function tasksBackend(lists: TaskList[], tasks: TaskDetail[], over: FakeHandlers = {}) {
  const box = makeMailbox(1);
  let next = 50;
  const h: FakeHandlers = {
    ...fakeHandlers(box),
    'tasklists.list': () => lists,
    'tasks.list': (a) =>
      tasks.filter(
        (d) =>
          (a.listIds == null || a.listIds.includes(d.task.list_id)) &&
          (!a.status || d.task.status === a.status) &&
          d.task.title.toLowerCase().includes(a.query?.toLowerCase() ?? ''),
      ),
    'tasks.upsert': (a) => {
      const draft: TaskDraft = a.draft;
      const id = draft.id ?? String(next++);
      const saved: TaskDetail = { ...task(id, draft.title), task: { ...task(id, draft.title).task, ...draft, id }, revision: REV2 };
      const i = tasks.findIndex((d) => d.task.id === id);
      if (i >= 0) tasks[i] = saved;
      else tasks.push(saved);
      return saved;
    },
    'tasks.delete': (a) => {
      tasks.splice(
        tasks.findIndex((d) => d.task.id === a.id),
        1,
      );
      return null;
    },
    ...over,
  };
  setTransport(fakeTransport(box, h));
  return box;
}

const queries = (box: ReturnType<typeof makeMailbox>) => box.calls.filter((c) => c.cmd === 'tasks.list').map((c) => c.args);

describe('tasks surface', () => {
  it('filters by status and search from the first page', async () => {
    const box = tasksBackend([list('1', 'Inbox')], [task('1', 'Pay rent'), task('2', 'Call mum', { status: 'Completed' })]);
    render(<TasksSurface accounts={box.accounts} shownAccountIds={null} />);
    await screen.findByText('Pay rent');
    expect(queries(box)).toEqual([{ listIds: null, status: null, query: null, offset: 0, limit: 100 }]);
    fireEvent.change(screen.getByRole('combobox', { name: 'Task status filter' }), { target: { value: 'Completed' } });
    await waitFor(() => expect(screen.queryByText('Pay rent')).toBeNull());
    expect(queries(box)[1]).toEqual({ listIds: null, status: 'Completed', query: null, offset: 0, limit: 100 });
    fireEvent.change(screen.getByRole('searchbox', { name: 'Search tasks' }), { target: { value: '  mum ' } });
    await waitFor(() => expect(queries(box)).toHaveLength(3));
    expect(queries(box)[2]).toMatchObject({ status: 'Completed', query: 'mum' });
  });

  it('reloads on its own scope and on a notice of a change of everything', async () => {
    const tasks = [task('1', 'Pay rent')];
    const box = tasksBackend([list('1', 'Inbox')], tasks);
    render(<TasksSurface accounts={box.accounts} shownAccountIds={null} />);
    await screen.findByText('Pay rent');
    tasks.push(task('2', 'Call mum'));
    act(() => dispatch('store:changed', { scope: 'tasks', account_id: '1', folder_id: null, ids: ['2'] }));
    expect(await screen.findByText('Call mum')).toBeTruthy();
    tasks.push(task('3', 'Water plants'));
    act(() => dispatch('store:changed', { scope: 'messages', account_id: '1', folder_id: null, ids: null }));
    act(() => dispatch('store:changed', { scope: 'folders', account_id: null, folder_id: null, ids: null }));
    expect(await screen.findByText('Water plants')).toBeTruthy();
    expect(queries(box)).toHaveLength(3);
  });

  it('completes a task with its switch and reopens it', async () => {
    const box = tasksBackend([list('1', 'Inbox')], [task('1', 'Pay rent')]);
    render(<TasksSurface accounts={box.accounts} shownAccountIds={null} />);
    const done = await screen.findByRole('checkbox', { name: 'Complete Pay rent' });
    await waitFor(() => expect((done as HTMLInputElement).disabled).toBe(false));
    fireEvent.click(done);
    await waitFor(() => expect((screen.getByRole('checkbox', { name: 'Complete Pay rent' }) as HTMLInputElement).checked).toBe(true));
    fireEvent.click(screen.getByRole('checkbox', { name: 'Complete Pay rent' }));
    await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'tasks.upsert')).toHaveLength(2));
    const saves = box.calls.filter((c) => c.cmd === 'tasks.upsert').map((c) => c.args.draft as TaskDraft);
    expect(saves.map((d) => [d.status, d.percent_complete, d.expected_revision])).toEqual([
      ['Completed', 100, REV],
      ['NeedsAction', 0, REV2],
    ]);
  });

  it('adds a task in the editor and deletes it', async () => {
    const tasks: TaskDetail[] = [];
    const box = tasksBackend([list('1', 'Inbox'), list('2', 'Read only', false)], tasks);
    render(<TasksSurface accounts={box.accounts} shownAccountIds={null} />);
    await screen.findByText('No tasks in this view.');
    expect(screen.getByText('Changes are saved on this computer and synchronized with supported server accounts.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'New task' }));
    const dialog = await screen.findByRole('dialog', { name: 'New task' });
    expect((within(dialog).getByLabelText('Description') as HTMLTextAreaElement).placeholder).toBe('Add notes or URL');
    expect(
      within(dialog)
        .getAllByRole('option')
        .map((o) => o.textContent),
    ).toContain('Inbox');
    expect(within(dialog).queryByRole('option', { name: 'Read only' })).toBeNull();
    fireEvent.change(within(dialog).getByLabelText('Title'), { target: { value: 'Water plants' } });
    enterDate(within(dialog).getByLabelText('Due date'), '2026-03-14');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'New task' })).toBeNull());
    const draft = box.calls.find((c) => c.cmd === 'tasks.upsert')!.args.draft as TaskDraft;
    expect(draft).toMatchObject({ id: null, list_id: '1', title: 'Water plants', due: { Date: '2026-03-14' }, status: 'NeedsAction', percent_complete: 0 });
    const card = await screen.findByRole('article', { name: 'Water plants' });
    fireEvent.click(within(card).getByRole('button', { name: 'Delete task' }));
    fireEvent.click(within(await screen.findByRole('alertdialog', { name: 'Delete task' })).getByRole('button', { name: 'Delete' }));
    await screen.findByText('No tasks in this view.');
    expect(await screen.findByText('Removed')).toBeTruthy();
    expect(box.calls.find((c) => c.cmd === 'tasks.delete')!.args).toEqual({ id: '50', expectedRevision: REV2 });
  });

  it('asks before closing the editor with changes', async () => {
    const box = tasksBackend([list('1', 'Inbox')], []);
    render(<TasksSurface accounts={box.accounts} shownAccountIds={null} />);
    await screen.findByText('No tasks in this view.');
    fireEvent.click(screen.getByRole('button', { name: 'New task' }));
    const dialog = await screen.findByRole('dialog', { name: 'New task' });
    fireEvent.change(within(dialog).getByLabelText('Title'), { target: { value: 'Half' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    fireEvent.click(within(await screen.findByRole('alertdialog', { name: 'Discard unsaved task changes?' })).getByRole('button', { name: 'Discard changes' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'New task' })).toBeNull());
    expect(box.calls.some((c) => c.cmd === 'tasks.upsert')).toBe(false);
  });

  it('says why a completion could not be saved and leaves the task as it was', async () => {
    const box = tasksBackend([list('1', 'Inbox')], [task('1', 'Pay rent')], {
      'tasks.upsert': () => {
        throw new FakeError('Conflict', 'Task changed; reload before saving');
      },
    });
    render(<TasksSurface accounts={box.accounts} shownAccountIds={null} />);
    const done = await screen.findByRole('checkbox', { name: 'Complete Pay rent' });
    await waitFor(() => expect((done as HTMLInputElement).disabled).toBe(false));
    fireEvent.click(done);
    expect((await screen.findByRole('alert')).textContent).toContain('Task changed; reload before saving');
    expect((screen.getByRole('checkbox', { name: 'Complete Pay rent' }) as HTMLInputElement).checked).toBe(false);
  });

  it("shows the back end's refusal while it has no tasks", async () => {
    const box = makeMailbox(1);
    setTransport(fakeTransport(box, fakeHandlers(box)));
    render(<TasksSurface accounts={box.accounts} shownAccountIds={null} />);
    expect((await screen.findByRole('alert')).textContent).toContain('is not available in Phase 0');
  });
});
