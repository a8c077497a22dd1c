// The people surface: address books by account, the contact list with search and pages of 100, the contact
// card and the contact editor.
import { useEffect, useRef, useState } from 'react';
import type { Account, AddressBook, Contact } from '../bindings';
import { backend } from '../bridge';
import { openEditorWindow } from '../compose/editor_windows';
import { t } from '../i18n';
import { useLanguage } from '../app/common';
import { ContactEditor } from './ContactEditor';
import { ListEditorFrame, useListEditor } from './ListEditorFrame';
import './people.css';
import { behaviourOf } from '../accounts/behaviour';

export function PeopleSurface(props: { accounts: Account[]; shownAccountIds: string[] | null }) {
  useLanguage();
  const [selected, setSelectedState] = useState<Contact | null>(null);
  // The list that was on screen when the selection was made: a contact saved just now is not in it yet, and
  // its card must wait for the reload that brings it rather than vanish at once.
  const selectedAgainst = useRef<Contact[] | null>(null);
  const frame = useListEditor({
    lists: backend.addressbooksList,
    page: (abIds, at) => backend.contactsList({ abIds, ...at }),
    scopes: ['contacts', 'accounts'],
    shownAccountIds: props.shownAccountIds,
  });
  const { lists: books, items: contacts } = frame;

  const setSelected = (c: Contact | null) => {
    selectedAgainst.current = contacts;
    setSelectedState(c);
  };

  // The card follows reloads: the same contact with its new revision, or nothing when a newer list lacks it.
  useEffect(() => {
    if (!selected || !contacts) return;
    const same = contacts.find((c) => c.id === selected.id);
    if (same === selected) return;
    if (same) {
      selectedAgainst.current = contacts;
      setSelectedState(same);
    } else if (contacts !== selectedAgainst.current) {
      setSelectedState(null);
    }
  }, [contacts, selected]);

  const bookOf = (c: Contact) => books?.find((b) => b.id === c.addressbook_id) ?? null;
  const accountName = (id: string) => props.accounts.find((a) => a.id === id)?.display_name || t('Address book');
  /** The account the surface shows: the selected contact's, else the one account whose books are all that is shown. */
  const surfaceAccount = (): string | null => {
    const own = selected ? bookOf(selected)?.account_id : undefined;
    if (own) return own;
    const shown = new Set(frame.visibleLists.filter((b) => !frame.hidden.has(b.id)).map((b) => b.account_id));
    return shown.size === 1 ? [...shown][0] : null;
  };

  const emailContact = (c: Contact) => {
    const to = c.emails[0]?.value;
    if (!to) return;
    const params = new URLSearchParams({ view: 'compose', kind: 'New', to });
    openEditorWindow(`compose-${crypto.randomUUID()}`, params).catch((e: Error) => frame.setError(e.message));
  };

  return (
    <ListEditorFrame
      state={frame}
      icon="people"
      className="people-surface"
      accounts={props.accounts}
      texts={{
        surface: t('People'),
        lists: t('Address books'),
        noLists: t('No address books available yet.'),
        unnamedAccount: t('Address book'),
        workspace: t('Contacts workspace'),
        toolbar: t('Contact actions'),
        newItem: t('New contact'),
        search: t('Search contacts'),
        noItems: t('No contacts found.'),
        previousPage: t('Previous contact page'),
        nextPage: t('Next contact page'),
        details: t('Contact details'),
        selectTitle: t('Select a contact'),
        selectText: t('Select a contact to see their details.'),
        deleteTitle: t('Delete contact'),
        note: t('Contacts are available offline. Changes in supported server address books synchronize automatically.'),
      }}
      list={(shown) => (
        <ul className="pim-items" role="listbox" aria-label={t('Contacts')}>
          {shown.map((c) => (
            <li
              key={c.id}
              role="option"
              tabIndex={selected?.id === c.id || (!selected && c === shown[0]) ? 0 : -1}
              aria-selected={selected?.id === c.id}
              className={selected?.id === c.id ? 'selected' : ''}
              onClick={() => setSelected(c)}
              onKeyDown={(e) => {
                const i = shown.indexOf(c);
                const next = e.key === 'ArrowDown' ? shown[i + 1] : e.key === 'ArrowUp' ? shown[i - 1] : null;
                if (e.key === 'Enter' || e.key === ' ') {
                  e.preventDefault();
                  setSelected(c);
                } else if (next) {
                  e.preventDefault();
                  setSelected(next);
                  (e.currentTarget.parentElement?.children[shown.indexOf(next)] as HTMLElement | undefined)?.focus();
                }
              }}
            >
              <span className="pim-item-title">{c.display_name || t('Unnamed contact')}</span>
              <span className="pim-item-detail">{c.emails[0]?.value ?? c.org}</span>
            </li>
          ))}
        </ul>
      )}
      details={
        selected && (
          <ContactCard
            contact={selected}
            book={bookOf(selected)}
            onEdit={() => frame.setEditing({ item: selected })}
            onEmail={() => emailContact(selected)}
            onDelete={() => frame.setDeleting(selected)}
          />
        )
      }
      editor={(editing) => (
        <ContactEditor
          contact={editing.item}
          books={frame.writable}
          preferredAccountId={surfaceAccount()}
          accountOrder={[...props.accounts].sort((a, b) => Number(behaviourOf(a).built_in) - Number(behaviourOf(b).built_in)).map((a) => a.id)}
          accountName={accountName}
          onClose={() => frame.setEditing(null)}
          onSaved={(saved) => {
            frame.saved(t('Contact saved'));
            setSelected(saved);
          }}
        />
      )}
      deleteBody={(c) => `${t('This contact will be removed from')} ${bookOf(c)?.name ?? t('the address book')}.`}
      onDelete={(c) =>
        void frame.perform(async () => {
          await backend.contactsDelete({ id: c.id, expectedRevision: c.vcard_blob_ref });
          setSelected(null);
        }, t('Removed'))
      }
    />
  );
}

const LABEL_TEXT: Record<string, string> = { home: 'Home', work: 'Work', cell: 'Mobile', other: 'Other' };

export function labelText(label: string): string {
  const known = LABEL_TEXT[label.toLowerCase()];
  return known ? t(known) : label;
}

function ContactCard(props: { contact: Contact; book: AddressBook | null; onEdit: () => void; onEmail: () => void; onDelete: () => void }) {
  const c = props.contact;
  const writable = props.book?.can_write ?? false;
  const rows = (title: string, list: { label: string; value: string }[]) =>
    list.length > 0 && (
      <>
        <dt>{title}</dt>
        <dd>
          <ul>
            {list.map((e, i) => (
              <li key={i}>
                {e.label && <span className="entry-label">{labelText(e.label)} </span>}
                <span className="entry-value">{e.value}</span>
              </li>
            ))}
          </ul>
        </dd>
      </>
    );
  return (
    <article className="contact-card" aria-label={c.display_name || t('Unnamed contact')}>
      <h2>{c.display_name || t('Unnamed contact')}</h2>
      {(c.title || c.org) && <p className="hint">{[c.title, c.org].filter(Boolean).join(', ')}</p>}
      <dl>
        {(c.given || c.family) && (
          <>
            <dt>{t('First name')}</dt>
            <dd>{c.given}</dd>
            <dt>{t('Last name')}</dt>
            <dd>{c.family}</dd>
          </>
        )}
        {rows(t('Email addresses'), c.emails)}
        {rows(t('Phone numbers'), c.phones)}
        {rows(t('Postal addresses'), c.addresses)}
        {c.notes && (
          <>
            <dt>{t('Notes')}</dt>
            <dd className="contact-notes">{c.notes}</dd>
          </>
        )}
      </dl>
      <div className="appointment-actions">
        <button type="button" disabled={!c.emails.length} title={c.emails.length ? t('Email {0}', c.emails[0].value) : undefined} onClick={props.onEmail}>
          {t('Email contact')}
        </button>
        <button type="button" disabled={!writable} onClick={props.onEdit}>
          {t('Edit contact')}
        </button>
        <button type="button" className="destructive" disabled={!writable} onClick={props.onDelete}>
          {t('Delete contact')}
        </button>
      </div>
    </article>
  );
}
