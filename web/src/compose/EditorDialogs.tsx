// The editor's own dialogs: "Save changes before closing?" and the signature editor.
import { t } from '../i18n';
import { ModalFrame } from '../app/common';

export function CloseDialog(props: { onKeep: () => void; onDiscard: () => void; onSaveAndClose: () => void }) {
  return (
    <ModalFrame role="alertdialog" labelledBy="close-title" onEscape={props.onKeep}>
      <h2 id="close-title">{t('Save changes before closing?')}</h2>
      <div className="dialog-buttons">
        <button type="button" autoFocus onClick={props.onKeep}>
          {t('Keep editing')}
        </button>
        <button type="button" onClick={props.onDiscard}>
          {t('Discard changes')}
        </button>
        <button type="button" onClick={props.onSaveAndClose}>
          {t('Save and close')}
        </button>
      </div>
    </ModalFrame>
  );
}

export function SignatureDialog(props: {
  value: string;
  onChange: (text: string) => void;
  onCancel: () => void;
  onSave: () => void;
  onSaveAndInsert: () => void;
}) {
  return (
    <ModalFrame labelledBy="signature-title" onEscape={props.onCancel}>
      <h2 id="signature-title">{t('Reusable signature')}</h2>
      <textarea aria-label={t('Signature')} autoFocus value={props.value} onChange={(e) => props.onChange(e.target.value)} />
      <div className="dialog-buttons">
        <button type="button" onClick={props.onCancel}>
          {t('Cancel')}
        </button>
        <button type="button" onClick={props.onSave}>
          {t('Save')}
        </button>
        <button type="button" onClick={props.onSaveAndInsert}>
          {t('Save and insert')}
        </button>
      </div>
    </ModalFrame>
  );
}
