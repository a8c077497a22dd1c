// The contact editor: names, company, labelled e-mail addresses, phone numbers and postal addresses, notes.
import { useEffect, useState } from 'react';
import type { AddressBook, Contact, ContactDraft, Labelled } from '../bindings';
import { backend } from '../bridge';
import { msg, t } from '../i18n';
import { EditorDialog } from '../calendar/EditorDialog';
import { ListChoice, useEditorForm } from './ListEditorFrame';

export interface ContactFields {
  addressbookId: string;
  displayName: string;
  given: string;
  family: string;
  org: string;
  title: string;
  notes: string;
  emails: Labelled[];
  phones: Labelled[];
  addresses: Labelled[];
}

export function contactFields(c: Contact | null, addressbookId: string): ContactFields {
  return {
    addressbookId: c?.addressbook_id ?? addressbookId,
    displayName: c?.display_name ?? '',
    given: c?.given ?? '',
    family: c?.family ?? '',
    org: c?.org ?? '',
    title: c?.title ?? '',
    notes: c?.notes ?? '',
    emails: c ? c.emails.map((e) => ({ ...e })) : [],
    phones: c ? c.phones.map((e) => ({ ...e })) : [],
    addresses: c ? c.addresses.map((e) => ({ ...e })) : [],
  };
}

/** The shown name: the typed one, else first and last name, else the company, else the first address. */
export function displayNameOf(f: ContactFields): string {
  return (
    f.displayName.trim() ||
    [f.given.trim(), f.family.trim()].filter(Boolean).join(' ') ||
    f.org.trim() ||
    f.emails.find((e) => e.value.trim())?.value.trim() ||
    ''
  );
}

/** The lists of labelled entries, with the title each is shown under. */
export const ENTRY_LISTS = [
  { key: 'emails', title: msg('Email addresses') },
  { key: 'phones', title: msg('Phone numbers') },
  { key: 'addresses', title: msg('Postal addresses') },
] as const;

/** The record "contacts.upsert" receives; entries without a value are left out. */
export function contactDraft(f: ContactFields, contact: Contact | null, creationToken: string): ContactDraft {
  const entries = (list: Labelled[]) => list.map((e) => ({ label: e.label, value: e.value.trim() })).filter((e) => e.value);
  return {
    id: contact ? contact.id : null,
    addressbook_id: f.addressbookId,
    expected_revision: contact ? contact.vcard_blob_ref : null,
    creation_token: contact ? null : creationToken,
    display_name: displayNameOf(f),
    given: f.given.trim(),
    family: f.family.trim(),
    org: f.org.trim(),
    title: f.title.trim(),
    notes: f.notes,
    emails: entries(f.emails),
    phones: entries(f.phones),
    addresses: entries(f.addresses),
  };
}

const LABELS = [
  { value: '', text: msg('None') },
  { value: 'home', text: msg('Home') },
  { value: 'work', text: msg('Work') },
  { value: 'cell', text: msg('Mobile') },
  { value: 'other', text: msg('Other') },
];

/**
 * The address book a new contact goes to: the default book of the preferred account (else its first), else the
 * default book of the first account in `accountOrder` that has one, else the first book.
 */
export function preselectedBook(books: AddressBook[], preferredAccountId: string | null, accountOrder: string[]): AddressBook | undefined {
  const ofAccount = (id: string) => {
    const own = books.filter((b) => b.account_id === id);
    return own.find((b) => b.is_default) ?? own[0];
  };
  if (preferredAccountId) {
    const preferred = ofAccount(preferredAccountId);
    if (preferred) return preferred;
  }
  for (const id of accountOrder) {
    const found = ofAccount(id);
    if (found) return found;
  }
  return books.find((b) => b.is_default) ?? books[0];
}

export function ContactEditor(props: {
  contact: Contact | null;
  books: AddressBook[];
  /** The account the surface is about, whose address book a new contact goes to. */
  preferredAccountId?: string | null;
  /** Account ids, server accounts before the computer's own, for when the preferred one has no book. */
  accountOrder?: string[];
  accountName?: (id: string) => string;
  onClose: () => void;
  onSaved: (c: Contact) => void;
}) {
  const defaultBook = preselectedBook(props.books, props.preferredAccountId ?? null, props.accountOrder ?? []);
  const form = useEditorForm(() => contactFields(props.contact, defaultBook?.id ?? ''));
  const { fields: f, set } = form;
  // The entry field to take the focus once drawn: a row just added, or the empty one that stopped a save.
  const [focusField, setFocusField] = useState<string | null>(null);
  useEffect(() => {
    if (!focusField) return;
    document.getElementById(focusField)?.focus();
    setFocusField(null);
  }, [focusField]);
  const entryId = (key: string, i: number) => `contact-${key}-${i}`;

  const save = () => {
    if (!displayNameOf(f)) {
      form.setError(t('Enter a name or email address'));
      return;
    }
    if (!f.addressbookId) {
      form.setError(t('No address books available yet.'));
      return;
    }
    void form.save(() => backend.contactsUpsert({ contact: contactDraft(f, props.contact, form.token) }), props.onSaved);
  };

  const entries = (key: 'emails' | 'phones' | 'addresses', title: string, multiline = false) => (
    <fieldset className="contact-entries">
      <legend>{title}</legend>
      {f[key].map((e, i) => (
        <div key={i} className="contact-entry">
          <select
            aria-label={`${title} ${i + 1}: ${t('Labels')}`}
            value={e.label}
            onChange={(ev) =>
              set(
                key,
                f[key].map((x, j) => (j === i ? { ...x, label: ev.target.value } : x)),
              )
            }
          >
            {(LABELS.some((l) => l.value === e.label) ? LABELS : [...LABELS, { value: e.label, text: e.label }]).map((l) => (
              <option key={l.value} value={l.value}>
                {t(l.text)}
              </option>
            ))}
          </select>
          {multiline ? (
            <textarea
              id={entryId(key, i)}
              aria-label={`${title} ${i + 1}`}
              rows={2}
              value={e.value}
              onChange={(ev) =>
                set(
                  key,
                  f[key].map((x, j) => (j === i ? { ...x, value: ev.target.value } : x)),
                )
              }
            />
          ) : (
            <input
              id={entryId(key, i)}
              aria-label={`${title} ${i + 1}`}
              value={e.value}
              onChange={(ev) =>
                set(
                  key,
                  f[key].map((x, j) => (j === i ? { ...x, value: ev.target.value } : x)),
                )
              }
            />
          )}
          <button
            type="button"
            aria-label={`${t('Remove')} ${title} ${i + 1}`}
            onClick={() =>
              set(
                key,
                f[key].filter((_, j) => j !== i),
              )
            }
          >
            ×
          </button>
        </div>
      ))}
      <button
        type="button"
        className="link-button"
        onClick={() => {
          // The new row takes the focus: what is typed next goes into it.
          set(key, [...f[key], { label: '', value: '' }]);
          setFocusField(entryId(key, f[key].length));
        }}
      >
        {t('Add')}
      </button>
    </fieldset>
  );

  return (
    <EditorDialog
      id="contact-editor"
      title={props.contact ? t('Edit contact') : t('New contact')}
      className="contact-editor"
      {...form.dialog}
      discardQuestion={t('Discard unsaved contact changes?')}
      onSubmit={save}
      onClose={props.onClose}
    >
      {!props.contact && props.books.length > 1 && (
        <ListChoice
          label={t('Address book')}
          lists={props.books}
          accountName={props.accountName}
          value={f.addressbookId}
          onChange={(id) => set('addressbookId', id)}
        />
      )}
      <label>
        {t('Display name')}
        <input autoFocus value={f.displayName} onChange={(e) => set('displayName', e.target.value)} />
      </label>
      <div className="editor-times">
        <label>
          {t('First name')}
          <input value={f.given} onChange={(e) => set('given', e.target.value)} />
        </label>
        <label>
          {t('Last name')}
          <input value={f.family} onChange={(e) => set('family', e.target.value)} />
        </label>
        <label>
          {t('Company')}
          <input value={f.org} placeholder={t('Company or group name')} onChange={(e) => set('org', e.target.value)} />
        </label>
        <label>
          {t('Job title')}
          <input value={f.title} onChange={(e) => set('title', e.target.value)} />
        </label>
      </div>
      {entries('emails', t(ENTRY_LISTS[0].title))}
      {entries('phones', t(ENTRY_LISTS[1].title))}
      {entries('addresses', t(ENTRY_LISTS[2].title), true)}
      <label>
        {t('Notes')}
        <textarea rows={3} value={f.notes} onChange={(e) => set('notes', e.target.value)} />
      </label>
    </EditorDialog>
  );
}
