// The frame the appointment, contact and task editors share: a modal form with its error line, Cancel and
// Save, and the question before unsaved changes are discarded (the window's close waits while there are any).
// FormDialog is the smaller frame of a dialog of a few fields.
import { useEffect, useRef, useState } from 'react';
import { t } from '../i18n';
import { ModalBackdrop, ModalFrame, useModalFocus } from '../app/common';

/** A failure line inside a panel or dialog; the text is already translated and shown only as text. */
export function ErrorLine(props: { text: string | null }) {
  if (!props.text) return null;
  return (
    <p role="alert" className="error-text">
      {props.text}
    </p>
  );
}

/** A small dialog of a few fields: its title, the fields, the refusal of what was entered, and Cancel beside the
 * button that submits them (Enter submits too). */
export function FormDialog(props: {
  id: string;
  title: string;
  submitLabel: string;
  error: string | null;
  onCancel: () => void;
  onSubmit: () => void;
  children: React.ReactNode;
}) {
  return (
    <ModalFrame labelledBy={`${props.id}-title`} onEscape={props.onCancel}>
      <h2 id={`${props.id}-title`}>{props.title}</h2>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          props.onSubmit();
        }}
      >
        {props.children}
        <ErrorLine text={props.error} />
        <div className="dialog-buttons">
          <button type="button" onClick={props.onCancel}>
            {t('Cancel')}
          </button>
          <button type="submit">{props.submitLabel}</button>
        </div>
      </form>
    </ModalFrame>
  );
}

export function EditorDialog(props: {
  id: string;
  title: string;
  className: string;
  changed: boolean;
  busy: boolean;
  error: string | null;
  /** The question asked before unsaved changes are thrown away. */
  discardQuestion: string;
  onSubmit: () => void;
  onClose: () => void;
  children: React.ReactNode;
}) {
  const [confirmDiscard, setConfirmDiscard] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useModalFocus(box);
  const { changed } = props;

  useEffect(() => {
    if (!changed) return;
    const hold = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', hold);
    return () => window.removeEventListener('beforeunload', hold);
  }, [changed]);

  const close = () => (changed ? setConfirmDiscard(true) : props.onClose());

  return (
    <ModalBackdrop onEscape={() => (confirmDiscard ? setConfirmDiscard(false) : close())}>
      <div ref={box} role="dialog" aria-modal="true" aria-labelledby={`${props.id}-title`} className={`dialog ${props.className}`}>
        <h2 id={`${props.id}-title`}>{props.title}</h2>
        <form
          aria-busy={props.busy}
          onSubmit={(e) => {
            e.preventDefault();
            if (!props.busy) props.onSubmit();
          }}
        >
          {props.children}
          {/* The refusal of a save and the buttons stay at the dialog's visible bottom, however far the
              fields scroll: a refusal below the fold made Save look dead. */}
          <div className="editor-dialog-footer">
            <ErrorLine text={props.error} />
            <div className="dialog-buttons">
              <button type="button" onClick={close}>
                {t('Cancel')}
              </button>
              <button type="submit" disabled={props.busy}>
                {t('Save')}
              </button>
            </div>
          </div>
        </form>
        {confirmDiscard && (
          <div role="alertdialog" aria-modal="true" aria-labelledby={`${props.id}-discard`} className="dialog discard-question">
            <h2 id={`${props.id}-discard`}>{props.discardQuestion}</h2>
            <div className="dialog-buttons">
              <button type="button" autoFocus onClick={() => setConfirmDiscard(false)}>
                {t('Keep editing')}
              </button>
              <button type="button" className="destructive" onClick={props.onClose}>
                {t('Discard changes')}
              </button>
            </div>
          </div>
        )}
      </div>
    </ModalBackdrop>
  );
}
