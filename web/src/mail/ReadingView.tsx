// One message: headers, attachments, image notice and the body.
import type { MessageDetail } from '../bindings';
import { invoke } from '../bridge';
import { t } from '../i18n';
import { addressList, senderText } from '../app/common';
import { formatDate, formatTime } from '../format';

/** Policy of the body frame: nothing may load except inline data (images already fetched by the back end). */
export const BODY_POLICY = "default-src 'none'; img-src data:; style-src 'unsafe-inline'; font-src data:; base-uri 'none'; form-action 'none'";

/** The document shown in the body frame. The frame has no scripts and an opaque origin. */
export function bodyDocument(html: string): string {
  return (
    '<!doctype html><html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${BODY_POLICY}">` +
    '<meta name="referrer" content="no-referrer"></head><body>' +
    html +
    '</body></html>'
  );
}

export function MessageBody(props: { html: string | null; text: string | null }) {
  if (props.html !== null && props.html !== undefined) {
    return (
      <iframe
        className="message-body"
        title={t('Message')}
        sandbox=""
        referrerPolicy="no-referrer"
        srcDoc={bodyDocument(props.html)}
      />
    );
  }
  return <pre className="message-body-text">{props.text ?? ''}</pre>;
}

export function ReadingView(props: {
  message: MessageDetail;
  onLoadImages?: () => void;
  imagesBusy?: boolean;
}) {
  const { headers } = props.message;
  const subject = headers.subject && headers.subject.trim() ? headers.subject : t('(No subject)');
  const received = new Date(headers.received_at);
  return (
    <article className="reading-view" aria-label={subject}>
      <header>
        <h2 className="reading-subject">{subject}</h2>
        <dl className="reading-headers">
          <dt>{t('From:')}</dt>
          <dd>{senderText(headers.from)}</dd>
          {headers.to.length > 0 && (
            <>
              <dt>{t('To')}</dt>
              <dd>{addressList(headers.to)}</dd>
            </>
          )}
          {headers.cc.length > 0 && (
            <>
              <dt>{t('Cc')}</dt>
              <dd>{addressList(headers.cc)}</dd>
            </>
          )}
          <dt>{t('Date')}</dt>
          <dd>{`${formatDate(received)} ${formatTime(received)}`}</dd>
        </dl>
      </header>
      {props.message.attachments.length > 0 && (
        <ul className="attachments" aria-label={t('Attachments')}>
          {props.message.attachments.map((a) => (
            <li key={a.part_id}>
              {a.filename || t('Unnamed attachment')} · {t('{0} KB', Math.max(1, Math.round(a.size / 1024)))}
            </li>
          ))}
        </ul>
      )}
      {props.message.remote_content_blocked && (
        <div className="images-blocked" role="note">
          <p>{t('External images are blocked.')}</p>
          <p>{t('Downloading images can tell the sender you opened this message.')}</p>
          {props.onLoadImages && (
            <button type="button" onClick={props.onLoadImages} disabled={props.imagesBusy}>
              {t('Download images')}
            </button>
          )}
        </div>
      )}
      <MessageBody html={props.message.html} text={props.message.text} />
    </article>
  );
}

const imageLoads = new Map<string, Promise<unknown>>();

/** "messages.load_images"; concurrent requests for one message share one call. */
export function loadImages(id: string, mode: 'once' | 'automatic'): Promise<unknown> {
  const running = imageLoads.get(id);
  if (running) return running;
  const p = invoke('messages.load_images', { id, mode }).finally(() => imageLoads.delete(id));
  imageLoads.set(id, p);
  return p;
}
