// The people surface: address books by account, the contact list with search and pages of 100, the contact
// card and the contact editor.
import { useEffect, useState } from 'react';
import type { Account, AddressBook, Contact } from '../bindings';
import { backend, openWindow } from '../bridge';
import { failureText, t } from '../i18n';
import { ErrorBanner, Notice, useLanguage, ConfirmDialog } from '../app/common';
import { EmptyState } from '../ui/EmptyState';
import { Icon } from '../ui/icons';
import { ContactEditor } from './ContactEditor';
import { PAGE_SIZE, queryText } from './people_query';
import { ListsSidebar, PageBar, useHiddenLists, useListsAndPage } from './ListPanes';
import './people.css';

export function PeopleSurface(props: { accounts: Account[]; shownAccountIds: string[] | null }) {
  useLanguage();
  const [search, setSearch] = useState('');
  const [offset, setOffset] = useState(0);
  const [selected, setSelected] = useState<Contact | null>(null);
  const [editing, setEditing] = useState<{ contact: Contact | null } | null>(null);
  const [deleting, setDeleting] = useState<Contact | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const shown = props.shownAccountIds;
  const [hidden, toggle] = useHiddenLists(() => setOffset(0));
  const {
    lists: books,
    items: contacts,
    error,
    setError,
    notBuilt,
    load,
  } = useListsAndPage({
    lists: backend.addressbooksList,
    page: (abIds) => backend.contactsList({ abIds, query: queryText(search), offset, limit: PAGE_SIZE }),
    scopes: ['contacts', 'accounts'],
    hidden,
    shownAccountIds: shown,
    query: JSON.stringify([search, offset]),
  });

  // The card follows reloads: the same contact with its new revision, or nothing when it is gone.
  useEffect(() => {
    if (!selected || !contacts) return;
    const same = contacts.find((c) => c.id === selected.id);
    if (same !== selected) setSelected(same ?? null);
  }, [contacts, selected]);

  const accountName = (id: string) => props.accounts.find((a) => a.id === id)?.display_name || t('Address book');
  const visibleBooks = (books ?? []).filter((b) => shown === null || shown.includes(b.account_id));
  const writable = visibleBooks.filter((b) => b.can_write);

  const emailContact = (c: Contact) => {
    const to = c.emails[0]?.value;
    if (!to) return;
    const params = new URLSearchParams({ view: 'compose', kind: 'New', to });
    openWindow({
      label: `compose-${crypto.randomUUID()}`,
      url: `index.html?${params.toString()}`,
      title: t('{0}, Quillpost', t('New message')),
      width: 800,
      height: 720,
      minWidth: 600,
      minHeight: 500,
    }).catch(() => setError(t('The message window could not be opened. Try again.')));
  };

  const remove = async (c: Contact) => {
    setDeleting(null);
    try {
      await backend.contactsDelete({ id: c.id, expectedRevision: c.vcard_blob_ref });
      setSelected(null);
      setNotice(t('Contact deleted'));
      void load();
    } catch (e) {
      setError(failureText(e));
    }
  };

  if (notBuilt && !books) {
    return (
      <main className="pim-surface">
        <EmptyState icon="people" title={t('People')} text={t('This feature is not available yet.')} />
      </main>
    );
  }

  return (
    <main className="pim-surface people-surface">
      <ListsSidebar
        title={t('Address books')}
        emptyText={t('No address books available yet.')}
        lists={books ? visibleBooks : null}
        accountName={accountName}
        hidden={hidden}
        onToggle={toggle}
      />
      <section className="pim-list-pane" aria-label={t('Contacts workspace')}>
        <div className="toolbar" role="toolbar" aria-label={t('Contact actions')}>
          <button type="button" disabled={!writable.length} onClick={() => setEditing({ contact: null })}>
            <Icon name="people" />
            {t('New contact')}
          </button>
          <input
            type="search"
            aria-label={t('Search contacts')}
            placeholder={t('Search contacts')}
            value={search}
            onChange={(e) => {
              setSearch(e.target.value);
              setOffset(0);
            }}
          />
        </div>
        <ErrorBanner text={error} onRetry={() => void load()} onDismiss={() => setError(null)} />
        <Notice text={notice} />
        {contacts === null ? (
          <p role="status" className="list-state-text">
            {t('Loading…')}
          </p>
        ) : contacts.length === 0 ? (
          <p role="status" className="list-state-text">
            {t('No contacts found.')}
          </p>
        ) : (
          <ul className="pim-items" role="listbox" aria-label={t('Contacts')}>
            {contacts.map((c) => (
              <li
                key={c.id}
                role="option"
                tabIndex={selected?.id === c.id || (!selected && c === contacts[0]) ? 0 : -1}
                aria-selected={selected?.id === c.id}
                className={selected?.id === c.id ? 'selected' : ''}
                onClick={() => setSelected(c)}
                onKeyDown={(e) => {
                  const i = contacts.indexOf(c);
                  const next = e.key === 'ArrowDown' ? contacts[i + 1] : e.key === 'ArrowUp' ? contacts[i - 1] : null;
                  if (e.key === 'Enter' || e.key === ' ') {
                    e.preventDefault();
                    setSelected(c);
                  } else if (next) {
                    e.preventDefault();
                    setSelected(next);
                    (e.currentTarget.parentElement?.children[contacts.indexOf(next)] as HTMLElement | undefined)?.focus();
                  }
                }}
              >
                <span className="pim-item-title">{c.display_name || t('Unnamed contact')}</span>
                <span className="pim-item-detail">{c.emails[0]?.value ?? c.org}</span>
              </li>
            ))}
          </ul>
        )}
        <PageBar
          offset={offset}
          shown={contacts ? contacts.length : null}
          pageSize={PAGE_SIZE}
          previousLabel={t('Previous contact page')}
          nextLabel={t('Next contact page')}
          onOffset={setOffset}
        />
      </section>
      <section className="pim-detail" aria-label={t('Contact details')}>
        {selected ? (
          <ContactCard
            contact={selected}
            book={books?.find((b) => b.id === selected.addressbook_id) ?? null}
            onEdit={() => setEditing({ contact: selected })}
            onEmail={() => emailContact(selected)}
            onDelete={() => setDeleting(selected)}
          />
        ) : (
          <EmptyState icon="people" title={t('Select a contact')} text={t('Select a contact to see their details.')} />
        )}
      </section>
      {editing && (
        <ContactEditor
          contact={editing.contact}
          books={writable}
          onClose={() => setEditing(null)}
          onSaved={(saved) => {
            setEditing(null);
            setSelected(saved);
            setNotice(t('Contact saved'));
            void load();
          }}
        />
      )}
      {deleting && (
        <ConfirmDialog
          title={t('Delete contact')}
          body={`${t('This contact will be removed from')} ${books?.find((b) => b.id === deleting.addressbook_id)?.name ?? t('the address book')}.`}
          confirmLabel={t('Delete')}
          onCancel={() => setDeleting(null)}
          onConfirm={() => void remove(deleting)}
        />
      )}
    </main>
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
        <button type="button" disabled={!c.emails.length} onClick={props.onEmail}>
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
