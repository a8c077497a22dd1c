// The reading pane beside or under the list: the open message, the offer to download a body that is not
// on this computer yet, or a hint to select a message.
import type { MessageDetail } from '../bindings';
import { t } from '../i18n';
import { BodyMissing, ReadingView } from './ReadingView';

export function ReadingPane(props: {
  message: MessageDetail | null;
  /** The selected message whose body is not downloaded, if any. */
  bodyMissing: string | null;
  downloadFailed: string | null;
  /** How many messages are selected: with more than one, the pane says how to act on them. */
  selected: number;
  onLoadImages: (message: MessageDetail) => Promise<unknown>;
  onDownload: (id: string) => void;
  onOpenContentSettings: () => void;
  onNotice: (text: string) => void;
  onError: (error: unknown) => void;
}) {
  const { message, bodyMissing } = props;
  return (
    <section className="reading-pane" aria-label={t('Reading pane')}>
      {message ? (
        <ReadingView message={message} onLoadImages={() => props.onLoadImages(message)} onNotice={props.onNotice} onError={props.onError} />
      ) : bodyMissing ? (
        <BodyMissing failed={props.downloadFailed} onDownload={() => props.onDownload(bodyMissing)} onOpenSettings={props.onOpenContentSettings} />
      ) : (
        <div className="reading-empty">
          {props.selected > 1 ? (
            <>
              <p>{`${props.selected} ${t('messages selected')}`}</p>
              <p>{t('Use the mail commands to act on your selection.')}</p>
            </>
          ) : (
            <p>{t('Select a message to read')}</p>
          )}
        </div>
      )}
    </section>
  );
}
