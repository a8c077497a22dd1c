// The invitees of an appointment: each listed person, who can be taken off again, and suggestions for the one
// being typed: the address books' people whose name or address holds the text, and, where the calendar's account
// has a directory, its people on request.
import { useEffect, useId, useRef, useState } from 'react';
import type { Attendee } from '../bindings';
import { backend } from '../bridge';
import { failureText, t } from '../i18n';
import { lastInvitee, listedInvitees, withoutInvitee, type Suggestion } from './draft';

/** How long typing must rest before the address books are asked. */
export const SUGGESTION_DELAY_MS = 180;
/** The most suggestions shown. */
export const SUGGESTIONS_SHOWN = 8;

export function InviteeSuggestions(props: { text: string; directoryAccount: string | null; onPick: (email: string) => void }) {
  const term = lastInvitee(props.text);
  const [found, setFound] = useState<Suggestion[]>([]);
  const [directory, setDirectory] = useState<{ busy: boolean; error: string | null }>({ busy: false, error: null });
  // Only the answer to the latest request is shown.
  const sequence = useRef(0);
  const taken = props.text.toLowerCase();
  const fresh = (list: Suggestion[]) => list.filter((s) => !taken.includes(s.email.toLowerCase()));

  useEffect(() => {
    const mine = ++sequence.current;
    setFound([]);
    setDirectory({ busy: false, error: null });
    if (!term) return;
    const timer = setTimeout(() => {
      backend
        .contactsList({ abIds: null, query: term, offset: 0, limit: 20 })
        .then((contacts) => {
          if (mine === sequence.current) setFound(contacts.flatMap((c) => c.emails.map((e) => ({ name: c.display_name, email: e.value }))));
        })
        .catch(() => undefined);
    }, SUGGESTION_DELAY_MS);
    return () => clearTimeout(timer);
  }, [term]);

  const searchDirectory = () => {
    if (!props.directoryAccount) return;
    const mine = ++sequence.current;
    setDirectory({ busy: true, error: null });
    backend.contactsDirectorySearch({ accountId: props.directoryAccount, q: term }).then(
      (entries) => {
        if (mine !== sequence.current) return;
        setDirectory({ busy: false, error: null });
        setFound(entries.flatMap((e) => e.emails.map((email) => ({ name: e.display_name, email }))));
      },
      (e) => mine === sequence.current && setDirectory({ busy: false, error: failureText(e) }),
    );
  };

  const shown = fresh(found).slice(0, SUGGESTIONS_SHOWN);
  if (!term) return null;
  return (
    <div className="invitee-suggestions">
      {shown.length > 0 && (
        <ul aria-label={t('Choose invitees')}>
          {shown.map((s) => (
            <li key={s.email}>
              <button type="button" onClick={() => props.onPick(s.email)}>
                {s.name ? `${s.name} <${s.email}>` : s.email}
              </button>
            </li>
          ))}
        </ul>
      )}
      {props.directoryAccount && (
        <button type="button" disabled={directory.busy} onClick={searchDirectory}>
          {directory.busy ? t('Searching directory…') : t('Search Exchange directory')}
        </button>
      )}
      {directory.error && (
        <p role="alert" className="error-text">
          {directory.error}
        </p>
      )}
    </div>
  );
}

/** The people the invitees' text lists, each with its name where the appointment already knows it. */
export function InviteeList(props: { text: string; known: Attendee[]; onChange: (text: string) => void }) {
  const base = useId();
  const listed = listedInvitees(props.text);
  if (listed.length === 0) return null;
  const nameOf = (email: string) => props.known.find((a) => a.address.email.toLowerCase() === email.toLowerCase())?.address.name ?? null;
  return (
    <ul className="invitee-list">
      {listed.map((email, at) => {
        const name = nameOf(email);
        // The button says what it does; the person it takes off is its description.
        const person = `${base}-${at}`;
        return (
          <li key={email.toLowerCase()}>
            <span id={person}>{name ? `${name} <${email}>` : email}</span>
            <button
              type="button"
              aria-label={t('Remove attendee')}
              aria-describedby={person}
              title={t('Remove attendee')}
              onClick={() => props.onChange(withoutInvitee(props.text, email))}
            >
              ×
            </button>
          </li>
        );
      })}
    </ul>
  );
}
