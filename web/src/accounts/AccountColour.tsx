// An account's colour, chosen from the palette calendars are drawn in; the colours of other accounts are marked.
import { useCallback, useEffect, useId, useState } from 'react';
import type { LocalId } from '../bindings';
import { backend } from '../bridge';
import { t } from '../i18n';
import { calendarPalette } from '../calendar/colours';
import './accounts.css';

interface Offer {
  colours: string[];
  /** Upper-cased colours of the other accounts. */
  taken: Set<string>;
}

/** The palette and the colours of the accounts other than `self`, read when the palette is opened. */
function usePaletteOffer(open: boolean, self: LocalId | null) {
  const [offer, setOffer] = useState<Offer | null>(null);
  const [failed, setFailed] = useState(false);
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    if (!open) return;
    let live = true;
    setFailed(false);
    Promise.all([calendarPalette(), backend.accountsList()]).then(
      ([colours, accounts]) => {
        if (live) setOffer({ colours, taken: new Set(accounts.filter((a) => a.id !== self).map((a) => a.colour.toUpperCase())) });
      },
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [open, self, attempt]);
  const retry = useCallback(() => setAttempt((n) => n + 1), []);
  return { offer, failed, retry };
}

export function AccountColour(props: {
  value: string;
  onChange: (colour: string) => void;
  disabled?: boolean;
  /** The account whose colour this is (its own colour is not marked as taken), with its name; none while adding. */
  account?: { id: LocalId; name: string };
}) {
  const [open, setOpen] = useState(false);
  const { offer, failed, retry } = usePaletteOffer(open, props.account?.id ?? null);
  const takenNote = useId();
  return (
    <fieldset className="account-colour">
      <legend>{t('Account colour')}</legend>
      <span className="swatch" role="img" aria-label={t('Current colour')} style={{ background: props.value }} />
      <span>{t('Colour: {0}', props.value)}</span>
      <button type="button" aria-expanded={open} disabled={props.disabled} onClick={() => setOpen(!open)}>
        {props.account ? t('Change colour of {0}', props.account.name) : t('Choose account colour')}
      </button>
      {open && failed && (
        <p role="alert">
          {t('Could not load account colours.')}{' '}
          <button type="button" onClick={retry}>
            {t('Retry colours')}
          </button>
        </p>
      )}
      {open && offer && (
        <div
          className="palette"
          role="group"
          aria-label={t('Account colours')}
          onKeyDown={(e) => {
            if (e.key === 'Escape') {
              e.stopPropagation();
              setOpen(false);
            }
          }}
        >
          <span id={takenNote} className="visually-hidden">
            {t('Already used by an account')}
          </span>
          {offer.colours.map((colour, i) => (
            <button
              key={colour}
              type="button"
              className="palette-colour"
              aria-label={colour}
              aria-describedby={offer.taken.has(colour.toUpperCase()) ? takenNote : undefined}
              aria-pressed={colour.toUpperCase() === props.value.toUpperCase()}
              autoFocus={i === 0}
              style={{ background: colour }}
              onClick={() => {
                setOpen(false);
                props.onChange(colour);
              }}
            />
          ))}
        </div>
      )}
      <p className="hint">
        {t('The primary calendar shares its colour with this account in Mail, Contacts and Tasks. Additional calendars can have their own colour.')}
      </p>
    </fieldset>
  );
}
