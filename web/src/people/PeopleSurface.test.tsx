import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { AddressBook, Contact, ContactDraft } from '../bindings';
import { dispatch, setTransport } from '../bridge';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox, type FakeHandlers } from '../fake_bridge';
import { PeopleSurface } from './PeopleSurface';
import { contactDraft, contactFields } from './ContactEditor';
import { shownListIds } from './people_query';

const REV = Array.from({ length: 32 }, () => 7);
const TOKEN = '0b7d3c1e-8a59-4c4e-9a44-2f3a2b8c9d10';

function book(id: string, accountId: string, name: string, canWrite = true): AddressBook {
  return {
    id,
    account_id: accountId,
    name,
    remote: { account_id: accountId, remote_id: name, remote_rev: null },
    sync_token: null,
    is_default: id === '1',
    can_write: canWrite,
    kind: 'Personal' as AddressBook['kind'],
  };
}

function contact(id: string, bookId: string, name: string, email: string | null): Contact {
  return {
    id,
    addressbook_id: bookId,
    remote: { account_id: '1', remote_id: `c${id}`, remote_rev: null },
    uid: `u${id}`,
    vcard_blob_ref: REV,
    display_name: name,
    given: '',
    family: '',
    org: '',
    title: '',
    emails: email ? [{ label: 'work', value: email }] : [],
    phones: [],
    addresses: [],
    photo_blob_ref: null,
    notes: '',
    etag: null,
  };
}

function people(books: AddressBook[], contacts: Contact[], over: FakeHandlers = {}) {
  const box = makeMailbox(1);
  let next = 500;
  const h: FakeHandlers = {
    ...fakeHandlers(box),
    'addressbooks.list': () => books,
    'contacts.list': (a) => {
      const q = a.query?.toLowerCase() ?? '';
      return contacts
        .filter((c) => (a.abIds == null || a.abIds.includes(c.addressbook_id)) && c.display_name.toLowerCase().includes(q))
        .slice(a.offset, a.offset + a.limit);
    },
    'contacts.upsert': (a) => {
      const d: ContactDraft = a.contact;
      const saved = { ...contact(d.id ?? String(next++), d.addressbook_id, d.display_name, null), ...d, id: d.id ?? String(next - 1) } as unknown as Contact;
      const i = contacts.findIndex((c) => c.id === saved.id);
      if (i >= 0) contacts[i] = saved;
      else contacts.push(saved);
      return saved;
    },
    'contacts.delete': (a) => {
      const i = contacts.findIndex((c) => c.id === a.id);
      contacts.splice(i, 1);
      return null;
    },
    ...over,
  };
  setTransport(fakeTransport(box, h));
  return box;
}

const lists = (box: ReturnType<typeof makeMailbox>) => box.calls.filter((c) => c.cmd === 'contacts.list').map((c) => c.args);

describe('which address books a contact query names', () => {
  const books = [book('1', '1', 'Mine'), book('2', '1', 'Team'), book('3', '2', 'Family')];
  it.each<[string, string[], string[] | null, string[] | null]>([
    ['all shown, no profile', [], null, null],
    ['one hidden', ['2'], null, ['1', '3']],
    ['a profile, nothing hidden', [], ['1'], ['1', '2']],
    ['a profile and a hidden book', ['1'], ['1'], ['2']],
    ['everything hidden', ['1', '2', '3'], null, []],
  ])('%s', (_, hidden, profile, expected) => {
    expect(shownListIds(books, new Set(hidden), profile)).toEqual(expected);
  });
});

describe('contact draft', () => {
  it('names a new contact from its parts and leaves out empty entries', () => {
    const f = {
      ...contactFields(null, '1'),
      given: ' Ann ',
      family: 'Lee',
      emails: [
        { label: 'work', value: ' ann@example.org ' },
        { label: 'home', value: '  ' },
      ],
    };
    expect(contactDraft(f, null, TOKEN)).toMatchObject({
      id: null,
      expected_revision: null,
      creation_token: TOKEN,
      addressbook_id: '1',
      display_name: 'Ann Lee',
      given: 'Ann',
      family: 'Lee',
      emails: [{ label: 'work', value: 'ann@example.org' }],
      phones: [],
      addresses: [],
    });
  });

  it('saves an edited contact against its vCard revision, without a creation token', () => {
    const c = contact('9', '2', 'Bob', 'bob@example.org');
    expect(contactDraft(contactFields(c, '1'), c, TOKEN)).toMatchObject({
      id: '9',
      addressbook_id: '2',
      expected_revision: REV,
      creation_token: null,
      display_name: 'Bob',
    });
  });
});

describe('people surface', () => {
  it('searches after typing stops, from the first page, and pages by 100', async () => {
    const many = Array.from({ length: 150 }, (_, i) => contact(String(i + 1), '1', `Person ${String(i + 1).padStart(3, '0')}`, null));
    const box = people([book('1', '1', 'Mine')], [...many, contact('900', '1', 'Annika', 'annika@example.org')]);
    render(<PeopleSurface accounts={box.accounts} shownAccountIds={null} />);
    const list = await screen.findByRole('listbox', { name: 'Contacts' });
    expect(within(list).getAllByRole('option')).toHaveLength(100);
    expect(lists(box)).toEqual([{ abIds: null, query: null, offset: 0, limit: 100 }]);

    fireEvent.click(screen.getByRole('button', { name: 'Next contact page' }));
    await waitFor(() => expect(lists(box)).toHaveLength(2));
    expect(lists(box)[1]).toEqual({ abIds: null, query: null, offset: 100, limit: 100 });
    await waitFor(() => expect(within(screen.getByRole('listbox', { name: 'Contacts' })).getAllByRole('option')).toHaveLength(51));
    expect((screen.getByRole('button', { name: 'Next contact page' }) as HTMLButtonElement).disabled).toBe(true);

    const search = screen.getByRole('searchbox', { name: 'Search contacts' });
    for (const text of ['a', 'an', 'ann']) fireEvent.change(search, { target: { value: text } });
    await waitFor(() => expect(lists(box)).toHaveLength(3));
    expect(lists(box)[2]).toEqual({ abIds: null, query: 'ann', offset: 0, limit: 100 });
    expect(await screen.findByRole('option', { name: /Annika/ })).toBeTruthy();
  });

  it('names the shown address books when one is hidden or a profile is active', async () => {
    const box = people([book('1', '1', 'Mine'), book('2', '1', 'Team'), book('3', '2', 'Family')], []);
    render(<PeopleSurface accounts={box.accounts} shownAccountIds={['1']} />);
    await waitFor(() => expect(lists(box)).toHaveLength(1));
    expect(lists(box)[0].abIds).toEqual(['1', '2']);
    expect(screen.queryByRole('checkbox', { name: 'Family' })).toBeNull();
    fireEvent.click(await screen.findByRole('checkbox', { name: 'Team' }));
    await waitFor(() => expect(lists(box)).toHaveLength(2));
    expect(lists(box)[1].abIds).toEqual(['1']);
  });

  it('adds a contact, finds it by search, edits and deletes it', async () => {
    const contacts: Contact[] = [];
    const box = people([book('1', '1', 'Mine'), book('4', '1', 'Shared', false)], contacts);
    render(<PeopleSurface accounts={box.accounts} shownAccountIds={null} />);
    await screen.findByText('No contacts found.');
    expect(screen.getByText('Contacts are available offline. Changes in supported server address books synchronize automatically.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'New contact' }));
    const dialog = await screen.findByRole('dialog', { name: 'New contact' });
    // Only writable address books take a new contact: with one, there is nothing to choose.
    expect(within(dialog).queryByLabelText('Address book')).toBeNull();
    fireEvent.change(within(dialog).getByLabelText('First name'), { target: { value: 'Grace' } });
    fireEvent.change(within(dialog).getByLabelText('Last name'), { target: { value: 'Hopper' } });
    fireEvent.click(within(within(dialog).getByRole('group', { name: 'Email addresses' })).getByRole('button', { name: 'Add' }));
    fireEvent.change(within(dialog).getByLabelText('Email addresses 1'), { target: { value: 'grace@example.org' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'New contact' })).toBeNull());
    const created = box.calls.find((c) => c.cmd === 'contacts.upsert')!.args.contact as ContactDraft;
    expect(created).toMatchObject({ id: null, addressbook_id: '1', display_name: 'Grace Hopper', emails: [{ label: '', value: 'grace@example.org' }] });

    fireEvent.change(screen.getByRole('searchbox', { name: 'Search contacts' }), { target: { value: 'hopper' } });
    await waitFor(() => expect(lists(box).some((a) => a.query === 'hopper')).toBe(true));
    const card = await screen.findByRole('article', { name: 'Grace Hopper' });
    expect(within(card).getByText('grace@example.org')).toBeTruthy();

    fireEvent.click(within(card).getByRole('button', { name: 'Edit contact' }));
    const edit = await screen.findByRole('dialog', { name: 'Edit contact' });
    expect(within(edit).getByLabelText('Company').getAttribute('placeholder')).toBe('Company or group name');
    fireEvent.change(within(edit).getByLabelText('Company'), { target: { value: 'Navy' } });
    fireEvent.click(within(edit).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'contacts.upsert')).toHaveLength(2));
    expect(box.calls.filter((c) => c.cmd === 'contacts.upsert')[1].args.contact).toMatchObject({
      id: '500',
      expected_revision: REV,
      creation_token: null,
      org: 'Navy',
    });

    fireEvent.click(within(await screen.findByRole('article', { name: 'Grace Hopper' })).getByRole('button', { name: 'Delete contact' }));
    fireEvent.click(within(await screen.findByRole('alertdialog', { name: 'Delete contact' })).getByRole('button', { name: 'Delete' }));
    await screen.findByText('No contacts found.');
    expect(await screen.findByText('Removed')).toBeTruthy();
    expect(box.calls.find((c) => c.cmd === 'contacts.delete')!.args).toEqual({ id: '500', expectedRevision: REV });
  });

  it('puts the focus in the row Add adds under its group, and saves the contact without a row left empty', async () => {
    const box = people([book('1', '1', 'Mine')], []);
    render(<PeopleSurface accounts={box.accounts} shownAccountIds={null} />);
    await screen.findByText('No contacts found.');
    fireEvent.click(screen.getByRole('button', { name: 'New contact' }));
    const dialog = await screen.findByRole('dialog', { name: 'New contact' });
    fireEvent.change(within(dialog).getByLabelText('Display name'), { target: { value: 'Ada Byron' } });
    const emails = within(dialog).getByRole('group', { name: 'Email addresses' });
    for (const n of [1, 2]) {
      fireEvent.click(within(emails).getByRole('button', { name: 'Add' }));
      await waitFor(() => expect(document.activeElement).toBe(within(dialog).getByLabelText(`Email addresses ${n}`)));
    }
    // What is typed goes where the focus is: the second row. The first, left empty, is not part of the card.
    fireEvent.change(document.activeElement!, { target: { value: 'ada@example.org' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'New contact' })).toBeNull());
    expect((box.calls.find((c) => c.cmd === 'contacts.upsert')!.args.contact as ContactDraft).emails).toEqual([{ label: '', value: 'ada@example.org' }]);
  });

  it("names each address book with its account and preselects the server account's, or the one account shown", async () => {
    // The computer's own "Contacts" is the default book; the server account has one of the same name.
    const local = { ...book('9', '2', 'Contacts'), is_default: true };
    const server = { ...book('5', '1', 'Contacts'), is_default: false };
    const box = people([local, server], []);
    render(<PeopleSurface accounts={box.accounts} shownAccountIds={null} />);
    await screen.findByText('No contacts found.');
    const picker = async () => {
      fireEvent.click(screen.getByRole('button', { name: 'New contact' }));
      const dialog = await screen.findByRole('dialog', { name: 'New contact' });
      const select = within(dialog).getByLabelText('Address book') as HTMLSelectElement;
      return { dialog, select, names: [...select.options].map((o) => o.textContent) };
    };
    // With only the computer's book shown, a new contact goes there.
    const workToggle = () =>
      screen.getAllByRole('checkbox', { name: 'Contacts' }).find((c) => c.closest('[role=group]')?.getAttribute('aria-label') === 'Work')!;
    fireEvent.click(workToggle());
    let { dialog, select, names } = await picker();
    expect(select.value).toBe('9');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'New contact' })).toBeNull());

    fireEvent.click(workToggle());
    ({ dialog, select, names } = await picker());
    expect(names).toEqual(['Contacts (Local Folders)', 'Contacts (Work)']);
    expect(select.value).toBe('5');
    fireEvent.change(within(dialog).getByLabelText('First name'), { target: { value: 'Grace' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(box.calls.find((c) => c.cmd === 'contacts.upsert')?.args.contact).toMatchObject({ addressbook_id: '5' }));
  });

  it("opens a new message to the contact's first address", async () => {
    const box = people([book('1', '1', 'Mine')], [contact('1', '1', 'Ann', 'ann@example.org')]);
    render(<PeopleSurface accounts={box.accounts} shownAccountIds={null} />);
    fireEvent.click(await screen.findByRole('option', { name: /Ann/ }));
    const email = within(await screen.findByRole('article', { name: 'Ann' })).getByRole('button', { name: 'Email contact' });
    // Its tooltip names the address the message goes to.
    expect(email.title).toBe('Email ann@example.org');
    fireEvent.click(email);
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'shell.open_window')).toBe(true));
    const url = String(box.calls.find((c) => c.cmd === 'shell.open_window')!.args.url);
    expect(new URLSearchParams(url.split('?')[1]).get('to')).toBe('ann@example.org');
  });

  it('shows a failed save in the editor and keeps what was typed', async () => {
    const box = people([book('1', '1', 'Mine')], [], {
      'contacts.upsert': () => {
        throw new FakeError('Protocol', 'Invalid contact field');
      },
    });
    render(<PeopleSurface accounts={box.accounts} shownAccountIds={null} />);
    await screen.findByText('No contacts found.');
    fireEvent.click(screen.getByRole('button', { name: 'New contact' }));
    const dialog = await screen.findByRole('dialog', { name: 'New contact' });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    // Nothing to name the contact by: refused before asking the back end.
    expect((await within(dialog).findByRole('alert')).textContent).toBe('Enter a name or email address');
    fireEvent.change(within(dialog).getByLabelText('Display name'), { target: { value: 'Ann' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(within(dialog).getByRole('alert').textContent).toBe('Invalid contact field'));
    expect((within(dialog).getByLabelText('Display name') as HTMLInputElement).value).toBe('Ann');
    expect(box.calls.filter((c) => c.cmd === 'contacts.upsert')).toHaveLength(1);
  });

  it("keeps a new contact's card up while a slow reload brings it into the list", async () => {
    const contacts = [contact('1', '1', 'Ann', null)];
    let release = () => {};
    let slow = false;
    const box = people([book('1', '1', 'Mine')], contacts, {
      'contacts.list': async (a) => {
        const page = contacts.filter((c) => a.abIds == null || a.abIds.includes(c.addressbook_id)).slice(a.offset, a.offset + a.limit);
        if (slow) await new Promise<void>((r) => (release = r));
        return page;
      },
    });
    render(<PeopleSurface accounts={box.accounts} shownAccountIds={null} />);
    await screen.findByRole('option', { name: /Ann/ });
    slow = true;
    fireEvent.click(screen.getByRole('button', { name: 'New contact' }));
    const dialog = await screen.findByRole('dialog', { name: 'New contact' });
    fireEvent.change(within(dialog).getByLabelText('First name'), { target: { value: 'Grace' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    expect(await screen.findByRole('article', { name: 'Grace' })).toBeTruthy();
    await act(async () => release());
    expect(await screen.findByRole('option', { name: /Grace/ })).toBeTruthy();
    expect(screen.getByRole('article', { name: 'Grace' })).toBeTruthy();
    // A newer list that lacks the contact takes its card away.
    contacts.splice(1, 1);
    slow = false;
    act(() => dispatch('store:changed', { scope: 'contacts', account_id: '1', folder_id: null, ids: null }));
    await waitFor(() => expect(screen.queryByRole('article', { name: 'Grace' })).toBeNull());
  });

  it('reloads when contacts change in the store', async () => {
    const contacts = [contact('1', '1', 'Ann', null)];
    const box = people([book('1', '1', 'Mine')], contacts);
    render(<PeopleSurface accounts={box.accounts} shownAccountIds={null} />);
    await screen.findByRole('option', { name: /Ann/ });
    contacts.push(contact('2', '1', 'Bea', null));
    act(() => dispatch('store:changed', { scope: 'contacts', account_id: '1', folder_id: null, ids: null }));
    expect(await screen.findByRole('option', { name: /Bea/ })).toBeTruthy();
  });
});
