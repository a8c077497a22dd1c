// The editor's "Message" toolbar: send, attach, drive, picture, signature, save, discard and the AI
// writing tools. The menus open under the button that asked for them.
import { t } from '../i18n';

type At = { x: number; y: number };

function below(e: React.MouseEvent<HTMLElement>): At {
  const box = e.currentTarget.getBoundingClientRect();
  return { x: box.left, y: box.bottom };
}

export function EditorToolbar(props: {
  /** No draft yet, or a draft action runs: every button waits. */
  off: boolean;
  /** The account keeps its files in Corvane Drive. */
  drive: boolean;
  onSend: () => void;
  onAttach: () => void;
  onDrive: () => void;
  onPicture: () => void;
  onSignatureMenu: (at: At) => void;
  onSave: () => void;
  onDiscard: () => void;
  onAiMenu: (at: At) => void;
}) {
  const { off } = props;
  return (
    <div className="toolbar" role="toolbar" aria-label={t('Message')}>
      <button type="button" disabled={off} title={t('Send a message')} aria-keyshortcuts="Control+Enter" onClick={props.onSend}>
        {t('Send (Cmd/Ctrl Enter)')}
      </button>
      <button type="button" disabled={off} onClick={props.onAttach}>
        {t('Attach')}
      </button>
      {props.drive && (
        <button type="button" disabled={off} onClick={props.onDrive}>
          {t('From Drive')}
        </button>
      )}
      <button type="button" disabled={off} title={t('Insert a picture from file')} onClick={props.onPicture}>
        {t('Picture')}
      </button>
      <button type="button" disabled={off} aria-haspopup="menu" onClick={(e) => props.onSignatureMenu(below(e))}>
        {t('Signature')}
      </button>
      <button type="button" disabled={off} aria-keyshortcuts="Control+S" onClick={props.onSave}>
        {t('Save (Cmd/Ctrl S)')}
      </button>
      <button type="button" disabled={off} title={t('Discard this draft')} onClick={props.onDiscard}>
        {t('Discard')}
      </button>
      <button type="button" disabled={off} aria-haspopup="menu" onClick={(e) => props.onAiMenu(below(e))}>
        {t('AI writing tools')}
      </button>
    </div>
  );
}
