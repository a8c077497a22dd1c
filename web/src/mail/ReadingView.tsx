// One message: headers, attachments, image notice and the body.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { AttachmentMeta, MessageDetail, WholeBodyPart } from '../bindings';
import { backend, pickDirectory } from '../bridge';
import { failureText, t } from '../i18n';
import { addressList, senderText } from '../app/common';
import { formatDate, formatTime } from '../format';
import { InvitationPanel, carriesInvitation } from './Invitation';
import { bodyLinks, LINK_ERROR_EVENT, LINK_REQUEST_EVENT, LinkedText, openLink } from './links';
import { shellInterceptsLinks, useFrameLinkClicks } from './frame_links';

// The link overlay loads when a body is first shown where the shell intercepts its links.
const LinkOverlay = lazy(() => import('./link_overlay').then((m) => ({ default: m.LinkOverlay })));
import { AttachmentName, listedAttachments, shownAttachmentName } from './attachment_names';

/** Policy of the body frame: nothing may load except inline data (images already fetched by the back end). */
export const BODY_POLICY = "default-src 'none'; img-src data:; style-src 'unsafe-inline'; form-action 'none'; base-uri 'none'";

/** The document shown in the body frame. The frame runs no scripts and loads nothing from elsewhere. */
export function bodyDocument(html: string): string {
  return (
    '<!doctype html><html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${BODY_POLICY}">` +
    '<meta name="referrer" content="no-referrer"></head><body>' +
    html +
    '</body></html>'
  );
}

/**
 * The sanitised HTML body when the message has one, else its plain text with its links. Links open
 * outside the program; a link that could not be opened is reported above the body with a retry.
 */
export function MessageBody(props: {
  html: string | null;
  text: string | null;
  truncated?: boolean;
  /** Asks for the whole of a shortened body; absent where that cannot be offered. */
  onOpenWhole?: () => void;
  wholeBusy?: boolean;
  /** Which part of a body shown in parts this is, and how to move to another (not while one is coming). */
  part?: { index: number; count: number; busy?: boolean; onMove: (index: number) => void };
}) {
  const [failure, setFailure] = useState<{ url: string; message: string } | null>(null);
  const frame = useRef<HTMLIFrameElement>(null);
  const intercepted = shellInterceptsLinks();
  // A very large body arrives shortened; its formatted form can then give way to the plain text.
  const [asText, setAsText] = useState(false);
  const html = asText ? null : props.html;
  const links = useMemo(() => bodyLinks(html, props.text), [html, props.text]);
  useEffect(() => setFailure(null), [html, props.text]);
  useEffect(() => setAsText(false), [props.html, props.text]);
  const open = useCallback((address: string) => {
    openLink(address).then(
      () => setFailure(null),
      (e) => setFailure({ url: address, message: failureText(e) }),
    );
  }, []);
  useEffect(() => {
    const onError = (e: Event) => {
      const detail = (e as CustomEvent<unknown>).detail as { url?: unknown; message?: unknown } | null;
      if (!detail || typeof detail.url !== 'string' || typeof detail.message !== 'string') return;
      let url = detail.url;
      try {
        url = new URL(detail.url).href;
      } catch {
        // compared as it came
      }
      if (links.has(url)) setFailure({ url: detail.url, message: failureText(detail.message) });
    };
    const onRequest = (e: Event) => {
      const detail = (e as CustomEvent<unknown>).detail;
      if (typeof detail === 'string') open(detail);
    };
    window.addEventListener(LINK_ERROR_EVENT, onError);
    window.addEventListener(LINK_REQUEST_EVENT, onRequest);
    return () => {
      window.removeEventListener(LINK_ERROR_EVENT, onError);
      window.removeEventListener(LINK_REQUEST_EVENT, onRequest);
    };
  }, [links, open]);

  useFrameLinkClicks(frame, !intercepted && html !== null && html !== undefined, open);

  const notice = failure && (
    <div className="link-failure" role="alert">
      <span>{`${t('Could not open link:')} ${failure.message}`}</span>
      <button type="button" onClick={() => open(failure.url)}>
        {t('Retry link')}
      </button>
    </div>
  );
  const shortened = props.truncated && (
    <div className="body-truncated" role="note">
      <p>{t('This message is too large to show in full. Only its beginning is shown.')}</p>
      {html !== null && html !== undefined && (
        <button type="button" onClick={() => setAsText(true)}>
          {t('Show as plain text')}
        </button>
      )}
      {props.onOpenWhole && (
        <button type="button" onClick={props.onOpenWhole} disabled={props.wholeBusy}>
          {t('Show the whole message')}
        </button>
      )}
    </div>
  );
  const { part } = props;
  const pager = part && part.count > 1 && (
    <nav className="body-parts" aria-label={t('Message parts')}>
      <button type="button" disabled={part.busy || part.index === 0} onClick={() => part.onMove(part.index - 1)}>
        {t('Previous part')}
      </button>
      <span>{t('Part {0} of {1}', part.index + 1, part.count)}</span>
      <button type="button" disabled={part.busy || part.index + 1 >= part.count} onClick={() => part.onMove(part.index + 1)}>
        {t('Next part')}
      </button>
    </nav>
  );
  if (html !== null && html !== undefined) {
    return (
      <>
        {notice}
        {shortened}
        {pager}
        <div className="message-body-frame">
          <iframe
            ref={frame}
            className="message-body"
            title={t('Message')}
            sandbox="allow-same-origin"
            referrerPolicy="no-referrer"
            srcDoc={bodyDocument(html)}
          />
          {intercepted && (
            <Suspense fallback={null}>
              <LinkOverlay key={html} frame={frame} onOpen={open} />
            </Suspense>
          )}
        </div>
      </>
    );
  }
  if (!props.truncated && !(props.text ?? '').trim()) {
    return (
      <p className="message-body-empty" role="note">
        {t('This message has no text body.')}
      </p>
    );
  }
  return (
    <>
      {notice}
      {shortened}
      {pager}
      {/* Long lines wrap at the pane's edge instead of running out of sight. */}
      <pre className="message-body-text" style={{ whiteSpace: 'pre-wrap', overflowWrap: 'anywhere' }}>
        <LinkedText text={props.text ?? ''} onOpen={open} />
      </pre>
    </>
  );
}

/** The offer to download a message's blocked remote images, saying so while they download. */
function BlockedImages(props: { onLoad?: () => Promise<unknown> }) {
  const [loading, setLoading] = useState(false);
  const { onLoad } = props;
  return (
    <div className="images-blocked" role="note">
      <p>{t('External images are blocked.')}</p>
      <p>{t('Downloading images can tell the sender you opened this message.')}</p>
      {onLoad && (
        <button
          type="button"
          disabled={loading}
          onClick={() => {
            setLoading(true);
            void onLoad().finally(() => setLoading(false));
          }}
        >
          {t('Download images')}
        </button>
      )}
      {loading && <p role="status">{t('Downloading images…')}</p>}
    </div>
  );
}

export function ReadingView(props: {
  message: MessageDetail;
  /** Downloads the message's remote images; the offer says so until the returned promise settles. */
  onLoadImages?: () => Promise<unknown>;
  onNotice?: (text: string) => void;
  onError?: (error: unknown) => void;
}) {
  // A shortened body is replaced by the whole one when the reader asks for it, for this message only.
  // The whole body comes from the back end one part (about a megabyte) at a time, so that neither an
  // answer nor the frame ever holds all of a very large message; leaving the message lets go of it.
  const [whole, setWhole] = useState<(WholeBodyPart & { id: string }) | null>(null);
  const [wholeBusy, setWholeBusy] = useState(false);
  const messageId = props.message.headers.id;
  // Answers to an earlier request, or for a message left meanwhile, are dropped.
  const request = useRef(0);
  // The back end keeps the whole body it cleaned for the parts of the message opened whole (tens of
  // megabytes for a very large message) until it is told the message was left.
  const wholeAsked = useRef<string | null>(null);
  useEffect(() => {
    request.current += 1;
    setWhole(null);
    setWholeBusy(false);
    return () => {
      if (wholeAsked.current !== messageId) return;
      wholeAsked.current = null;
      backend.messagesLeaveWhole({ id: messageId }).catch(() => undefined);
    };
  }, [messageId]);
  const { onError } = props;
  const showPart = useCallback(
    (part: number) => {
      const asked = ++request.current;
      wholeAsked.current = messageId;
      setWholeBusy(true);
      backend.messagesGetWholePart({ id: messageId, part }).then(
        (answer) => {
          if (asked !== request.current) return;
          setWholeBusy(false);
          setWhole({ ...answer, id: messageId });
        },
        (error: unknown) => {
          if (asked !== request.current) return;
          setWholeBusy(false);
          onError?.(error);
        },
      );
    },
    [messageId, onError],
  );
  const openWhole = useCallback(() => showPart(0), [showPart]);
  const shownWhole = whole && whole.id === messageId ? whole : null;
  const { headers } = props.message;
  const subject = headers.subject && headers.subject.trim() ? headers.subject : t('(No subject)');
  // The date the message bears (its Date header), as a reply quotes it; the arrival only when it has none.
  const dated = new Date(headers.sent_at ?? headers.received_at);
  // The pictures of a formatted body show in the body; they are not listed again as attachments.
  const listed = listedAttachments(props.message.headers.attachments, props.message.body_html_sanitised !== null);
  return (
    <article className="reading-view" aria-label={subject}>
      <header>
        <h2 className="reading-subject">{subject}</h2>
        <dl className="reading-headers">
          {/* The address as well as the name: a name alone is what a forged sender shows. */}
          <dt>{t('From')}</dt>
          <dd>{headers.from.length > 0 ? addressList(headers.from) : senderText(headers.from)}</dd>
          {/* Sent to Bcc addresses only, the message names no recipient: that is said. */}
          {(headers.to.length > 0 || headers.cc.length === 0) && (
            <>
              <dt>{t('To')}</dt>
              <dd>{headers.to.length > 0 ? addressList(headers.to) : t('Undisclosed recipients')}</dd>
            </>
          )}
          {headers.cc.length > 0 && (
            <>
              <dt>{t('Cc')}</dt>
              <dd>{addressList(headers.cc)}</dd>
            </>
          )}
          <dt>{t('Date')}</dt>
          <dd>{`${formatDate(dated)} ${formatTime(dated)}`}</dd>
        </dl>
      </header>
      {listed.length > 0 && <AttachmentList id={headers.id} attachments={listed} onNotice={props.onNotice} onError={props.onError} />}
      {carriesInvitation(props.message.headers.attachments) && <InvitationPanel messageId={headers.id} onNotice={props.onNotice} />}
      {props.message.remote_content_blocked && <BlockedImages key={`images-${messageId}`} onLoad={props.onLoadImages} />}
      {wholeBusy && !shownWhole ? (
        // The shortened body goes before the whole one is built, so that the two never take memory at once.
        <p className="body-loading" role="status">
          {t('Loading details…')}
        </p>
      ) : (
        <MessageBody
          // A new frame for every message: the last one's document goes with its frame.
          key={messageId}
          html={shownWhole ? (shownWhole.html ?? null) : props.message.body_html_sanitised}
          text={shownWhole ? (shownWhole.text ?? null) : props.message.body_text}
          truncated={shownWhole ? false : props.message.body_truncated}
          onOpenWhole={!shownWhole && props.message.body_truncated ? openWhole : undefined}
          wholeBusy={wholeBusy}
          part={shownWhole ? { index: shownWhole.part, count: shownWhole.count, busy: wholeBusy, onMove: showPart } : undefined}
        />
      )}
    </article>
  );
}

const imageLoads = new Map<string, Promise<unknown>>();

/** "messages.load_images"; concurrent requests for one message share one call. */
export function loadImages(id: string, mode: 'once' | 'automatic'): Promise<unknown> {
  const running = imageLoads.get(id);
  if (running) return running;
  const p = backend.messagesLoadImages({ id, mode }).finally(() => imageLoads.delete(id));
  imageLoads.set(id, p);
  return p;
}

/** The answer of "messages.save_parts", which the back end's records do not describe yet. */
interface SaveResult {
  saved: { path: string }[];
  failed: { part_id: string; message: string }[];
}

export function sizeText(bytes: number): string {
  return t('{0} KB', Math.max(1, Math.round(bytes / 1024)));
}

/** The attachments of one message: open one in its application, save one or all to a chosen directory. */
export function AttachmentList(props: {
  id: string;
  attachments: readonly AttachmentMeta[];
  onNotice?: (text: string) => void;
  onError?: (error: unknown) => void;
}) {
  const [failed, setFailed] = useState<{ name: string; message: string }[]>([]);
  const [busy, setBusy] = useState(false);
  const notice = (text: string) => props.onNotice?.(text);
  const fail = (e: unknown) => (props.onError ? props.onError(e) : undefined);
  const name = (a: AttachmentMeta) => (a.filename ? shownAttachmentName(a.filename).shown : t('Unnamed attachment'));

  const open = (a: AttachmentMeta) =>
    backend.messagesOpenPart({ id: props.id, partId: a.part_id }).then(() => notice(t('Opened in the default application.')), fail);

  const save = async (parts: readonly AttachmentMeta[]) => {
    if (busy) return;
    setBusy(true);
    try {
      const dir = await pickDirectory({
        title: parts.length === 1 ? t('Save {0}', name(parts[0])) : t('Save all'),
        accept: t('Save'),
      });
      if (!dir) return;
      const result = (await backend.messagesSaveParts({ id: props.id, partIds: parts.map((p) => p.part_id), dir })) as SaveResult | null;
      const byPart = new Map(parts.map((p) => [p.part_id, p]));
      setFailed(
        (result?.failed ?? []).map((f) => {
          const part = byPart.get(f.part_id);
          return { name: part ? name(part) : f.part_id, message: failureText(f.message) };
        }),
      );
      if (result?.saved?.length) notice(t('Saved to {0}.', dir));
    } catch (e) {
      fail(e);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="attachments" aria-label={t('Attachments')}>
      <ul>
        {props.attachments.map((a) => (
          <li key={a.part_id}>
            {a.filename ? <AttachmentName name={a.filename} /> : <span className="attachment-name">{name(a)}</span>} ·{' '}
            <span className="attachment-size">{sizeText(a.size)}</span>
            <button type="button" aria-label={t('Open {0} in its default application', name(a))} onClick={() => void open(a)}>
              {t('Open')}
            </button>
            <button type="button" aria-label={t('Save {0}', name(a))} disabled={busy} onClick={() => void save([a])}>
              {t('Save attachment')}
            </button>
          </li>
        ))}
      </ul>
      {props.attachments.length > 1 && (
        <button type="button" disabled={busy} onClick={() => void save(props.attachments)}>
          {t('Save all')}
        </button>
      )}
      {failed.length > 0 && (
        <ul className="attachment-failures" role="alert">
          {failed.map((f) => (
            <li key={f.name}>{`${f.name}: ${f.message}`}</li>
          ))}
        </ul>
      )}
    </section>
  );
}

/** The offer shown while a message's body is not downloaded: download it, or the failure with a way to
 *  the content settings. */
export function BodyMissing(props: { busy?: boolean; failed: string | null; onDownload: () => void; onOpenSettings: () => void }) {
  return (
    <div className="body-missing">
      <p>{t('Message content has not downloaded yet. Download it to read offline. Older eligible downloads may be replaced to make room.')}</p>
      <button type="button" disabled={props.busy} onClick={props.onDownload}>
        {t('Download message')}
      </button>
      {props.failed !== null && (
        <>
          <p role="alert" className="error-text">
            {props.failed}
          </p>
          <button type="button" onClick={props.onOpenSettings}>
            {t('Open content settings')}
          </button>
        </>
      )}
    </div>
  );
}
