// Suggestions for the invitee being typed: the address books' people whose name or address holds the text, and,
// where the calendar's account has a directory, its people on request.
import { useEffect, useRef, useState } from 'react';
import { backend } from '../bridge';
import { failureText, t } from '../i18n';
import { lastInvitee, type Suggestion } from './draft';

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
