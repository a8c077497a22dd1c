// The frame behind the people and tasks surfaces, run through both: what the surfaces' own tests leave out.
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { Account } from '../bindings';
import { setTransport } from '../bridge';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox, partial, type FakeHandlers } from '../fake_bridge';
import { PeopleSurface } from './PeopleSurface';
import { TasksSurface } from '../tasks/TasksSurface';

interface Surface {
  render: (accounts: Account[]) => React.ReactElement;
  /** The handlers of a back end with one writable list holding `items` (by name); `check` may fail a save or delete. */
  backend: (items: string[], check: Check) => FakeHandlers;
  newItem: string;
  field: string;
  save: 'contacts.upsert' | 'tasks.upsert';
  token: (args: Record<string, unknown>) => unknown;
  select: (name: string) => Promise<HTMLElement>;
  deleteItem: string;
  deleted: string;
}

/** Called before a change is stored; throws to fail it. */
type Check = (change: 'save' | 'delete') => void;

const SURFACES: [string, Surface][] = [
  [
    'people',
    {
      render: (accounts) => <PeopleSurface accounts={accounts} shownAccountIds={null} />,
      backend: (items, check) => ({
        'addressbooks.list': () => partial<'addressbooks.list'>([{ id: '1', account_id: '1', name: 'Mine', can_write: true, is_default: true }]),
        'contacts.list': () =>
          partial<'contacts.list'>(
            items.map((name, i) => ({ id: String(i + 1), addressbook_id: '1', display_name: name, emails: [], phones: [], addresses: [] })),
          ),
        'contacts.upsert': (a) => {
          check('save');
          return partial<'contacts.upsert'>({ ...a.contact, id: '9' } as object);
        },
        'contacts.delete': () => {
          check('delete');
          return null;
        },
      }),
      newItem: 'New contact',
      field: 'Display name',
      save: 'contacts.upsert',
      token: (args) => (args.contact as { creation_token: unknown }).creation_token,
      select: (name) => screen.findByRole('option', { name: new RegExp(name) }),
      deleteItem: 'Delete contact',
      deleted: 'Removed',
    },
  ],
  [
    'tasks',
    {
      render: (accounts) => <TasksSurface accounts={accounts} shownAccountIds={null} />,
      backend: (items, check) => ({
        'tasklists.list': () => partial<'tasklists.list'>([{ id: '1', account_id: '1', name: 'Inbox', can_write: true }]),
        'tasks.list': () =>
          partial<'tasks.list'>(
            items.map((title, i) => ({ task: { id: String(i + 1), list_id: '1', title, status: 'NeedsAction', due: null, description: '' } })),
          ),
        'tasks.upsert': (a) => {
          check('save');
          return partial<'tasks.upsert'>({ task: { ...a.draft, id: '9' } as object });
        },
        'tasks.delete': () => {
          check('delete');
          return null;
        },
      }),
      newItem: 'New task',
      field: 'Title',
      save: 'tasks.upsert',
      token: (args) => (args.draft as { creation_token: unknown }).creation_token,
      select: (name) => screen.findByRole('button', { name: new RegExp(name) }),
      deleteItem: 'Delete task',
      deleted: 'Removed',
    },
  ],
];

function start(s: Surface, items: string[], check: Check) {
  const box = makeMailbox(1);
  setTransport(fakeTransport(box, { ...fakeHandlers(box), ...s.backend(items, check) }));
  render(s.render(box.accounts));
  return box;
}

describe.each(SURFACES)('list-and-editor frame of the %s surface', (_, s) => {
  it('saves a new item again with the same creation token after a failed try', async () => {
    let tries = 0;
    const box = start(s, [], () => {
      if (++tries === 1) throw new FakeError('Network', 'The server could not be reached');
    });
    await screen.findByRole('button', { name: s.newItem });
    await waitFor(() => expect((screen.getByRole('button', { name: s.newItem }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByRole('button', { name: s.newItem }));
    const dialog = await screen.findByRole('dialog', { name: s.newItem });
    fireEvent.change(within(dialog).getByLabelText(s.field), { target: { value: 'Ann' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    expect((await within(dialog).findByRole('alert')).textContent).toBe('The server could not be reached');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: s.newItem })).toBeNull());
    expect(tries).toBe(2);
    const tokens = box.calls.filter((c) => c.cmd === s.save).map((c) => s.token(c.args));
    expect(tokens[0]).toBeTruthy();
    expect(tokens[1]).toBe(tokens[0]);
  });

  it('keeps the item and says why when deleting fails', async () => {
    const box = start(s, ['Ann'], (change) => {
      if (change === 'delete') throw new FakeError('Conflict', 'Changed on another device; reload first');
    });
    fireEvent.click(await s.select('Ann'));
    const details = await screen.findByRole('article', { name: 'Ann' });
    await waitFor(() => expect((within(details).getByRole('button', { name: s.deleteItem }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(details).getByRole('button', { name: s.deleteItem }));
    fireEvent.click(within(await screen.findByRole('alertdialog', { name: s.deleteItem })).getByRole('button', { name: 'Delete' }));
    expect((await screen.findByRole('alert')).textContent).toContain('Changed on another device; reload first');
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(screen.getByRole('article', { name: 'Ann' })).toBeTruthy();
    expect(screen.queryByText(s.deleted)).toBeNull();
    expect(box.calls.filter((c) => c.cmd.endsWith('.delete'))).toHaveLength(1);
  });
});
