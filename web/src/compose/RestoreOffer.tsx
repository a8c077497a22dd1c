// At the start, the messages a crash left unsaved on this computer are offered back one at a time:
// restored into an editor window, thrown away, or left for a later start.
import { useEffect, useState } from 'react';
import { backend, inShell } from '../bridge';
import { failureText, t } from '../i18n';
import { ModalFrame } from '../app/common';
import { unsavedCopiesLeft, type UnsavedCopy } from './unsaved';

export function RestoreOffer(props: { onRestore: (copy: UnsavedCopy) => void; onError: (text: string) => void }) {
  const [copies, setCopies] = useState<UnsavedCopy[]>([]);
  useEffect(() => {
    if (!inShell()) return;
    let live = true;
    unsavedCopiesLeft().then(
      (list) => live && setCopies(list),
      (e) => live && props.onError(failureText(e)),
    );
    return () => {
      live = false;
    };
    // Asked once, when the main window opens.
  }, []);
  const copy = copies[0];
  if (!copy) return null;
  const next = () => setCopies((list) => list.slice(1));
  const to = copy.fields.to.trim();
  return (
    <ModalFrame role="alertdialog" labelledBy="restore-title" onEscape={next}>
      <h2 id="restore-title">{t('Restore the message you were writing?')}</h2>
      <p>
        <strong>{copy.fields.subject.trim() || t('No subject')}</strong>
        {to && <> · {to}</>}
      </p>
      <div className="dialog-buttons">
        <button type="button" onClick={next}>
          {t('Later')}
        </button>
        <button
          type="button"
          onClick={() => {
            next();
            backend.composeForgetUnsaved({ key: copy.key }).catch((e) => props.onError(failureText(e)));
          }}
        >
          {t('Discard')}
        </button>
        <button
          type="button"
          autoFocus
          onClick={() => {
            next();
            props.onRestore(copy);
          }}
        >
          {t('Restore')}
        </button>
      </div>
    </ModalFrame>
  );
}
