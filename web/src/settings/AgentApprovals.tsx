// Send requests that agents left for the user's review: the exact message, then approve or reject.
import { useMemo, useState } from 'react';
import { backend } from '../bridge';
import { failureText, t } from '../i18n';
import { addressList } from '../app/common';
import { sanitizeToBody } from '../compose/sanitize';
import { bodyDocument, sizeText } from '../mail/ReadingView';
import { AttachmentName } from '../mail/attachment_names';
import { formatDate, formatTime } from '../format';
import type { AgentApproval } from './agent_access';

/**
 * Style properties that the approval frame keeps: they change how words look but can never hide one.
 * Colours, sizes, display, visibility, opacity and boxes go, so that text a recipient could be shown is
 * never out of the reviewer's sight (white on white, a font of size zero, a collapsed box).
 */
const HARMLESS_STYLES = ['font-weight', 'font-style', 'text-decoration', 'text-decoration-line', 'text-align', 'font-family'];

/**
 * The approval frame's own rules: no text runs past its right edge (preformatted text wraps, long words
 * break, nothing is wider than the frame), whatever widths the markup gives.
 */
export const APPROVAL_FRAME_STYLE =
  '<style>pre, xmp, listing, plaintext { white-space: pre-wrap !important; }' +
  ' * { overflow-wrap: anywhere !important; max-width: 100% !important; box-sizing: border-box; }' +
  ' table { table-layout: fixed; width: 100% !important; } img { height: auto !important; }</style>';

/** Elements that take lines of their own (a table row as a whole, never a single cell). */
const BLOCKS = new Set(['p', 'div', 'li', 'pre', 'blockquote', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'center', 'tr', 'ul', 'ol', 'hr']);

function noWords(node: Node): boolean {
  return (node.textContent ?? '').replace(/[\s\u00a0]/g, '') === '';
}

/**
 * Empty lines that could only push text below the frame's edge (hundreds of line breaks, empty paragraphs,
 * blank lines of preformatted text) are kept to two in a row; what has words or pictures stays as written.
 * Whether an element shows anything is worked out once for all, children before their parents, so that
 * deeply nested markup costs its size and not its size times its depth.
 */
function collapseBlankRuns(root: Element): void {
  const elements = [root, ...root.querySelectorAll('*')];
  const shows = new Map<Node, boolean>();
  for (let i = elements.length - 1; i >= 0; --i) {
    const el = elements[i];
    let any = el.tagName.toLowerCase() === 'img';
    for (const child of el.childNodes) {
      if (any) break;
      any = child.nodeType === Node.TEXT_NODE ? !noWords(child) : shows.get(child) === true;
    }
    shows.set(el, any);
  }
  const blankLine = (el: Element) => {
    const tag = el.tagName.toLowerCase();
    return tag === 'br' || (BLOCKS.has(tag) && !shows.get(el));
  };
  for (const el of elements) {
    let run = 0;
    for (const child of [...el.childNodes]) {
      if (child.nodeType === Node.TEXT_NODE) {
        if (!noWords(child)) run = 0;
        continue;
      }
      if (child.nodeType !== Node.ELEMENT_NODE) continue;
      if (!blankLine(child as Element)) {
        run = 0;
      } else if (++run > 2) {
        child.remove();
      }
    }
  }
  for (const pre of root.querySelectorAll('pre, xmp, listing, plaintext')) {
    for (const text of [...pre.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE)) {
      text.textContent = (text.textContent ?? '').replace(/\n(?:[ \t\u00a0\r]*\n){2,}/g, '\n\n');
    }
  }
}

/**
 * The formatted body of a send request as the approval frame shows it. The markup was written by an
 * agent, so it passes the editor's cleaning (no scripts, no loads, no refresh or base elements); then
 * every word of it is made visible: colours and hiding styles go, the text of `title` attributes is
 * written out after its element and every link target after its link, in words that cannot be
 * followed: links in a send approval do not open. Runs of empty lines are cut short and widths dropped,
 * so that no word is pushed out past the frame's edges.
 */
export function approvalBodyHtml(html: string): string {
  const body = sanitizeToBody(html);
  const doc = body.ownerDocument;
  for (const el of body.querySelectorAll<HTMLElement>('*')) {
    if (el.hasAttribute('style')) {
      const kept = HARMLESS_STYLES.map((name) => [name, el.style.getPropertyValue(name)] as const).filter(([, value]) => value);
      el.removeAttribute('style');
      for (const [name, value] of kept) el.style.setProperty(name, value);
    }
    for (const name of ['color', 'bgcolor', 'size']) el.removeAttribute(name);
    const title = el.getAttribute('title');
    el.removeAttribute('title');
    if (title?.trim()) el.after(doc.createTextNode(` [${t('Title')}: ${title.trim()}]`));
  }
  for (const link of body.querySelectorAll('a[href]')) {
    const target = (link.getAttribute('href') ?? '').trim();
    if (target) link.after(doc.createTextNode(` <${target}>`));
  }
  for (const el of body.querySelectorAll('[href], [src]:not(img), [action], [formaction]')) {
    el.removeAttribute('href');
    el.removeAttribute('action');
    el.removeAttribute('formaction');
    if (el.tagName.toLowerCase() !== 'img') el.removeAttribute('src');
    el.removeAttribute('target');
  }
  for (const el of body.querySelectorAll('[width], [height]')) {
    el.removeAttribute('width');
    el.removeAttribute('height');
  }
  collapseBlankRuns(body);
  return body.innerHTML;
}

function when(text: string | null): string {
  if (!text) return '';
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : `${formatDate(d)} ${formatTime(d)}`;
}

function ApprovalCard(props: { approval: AgentApproval; busy: boolean; onReview: (approve: boolean) => void }) {
  const a = props.approval;
  const html = useMemo(() => (a.html ? approvalBodyHtml(a.html) : null), [a.html]);
  const subject = a.subject || t('(No subject)');
  const recipients = (label: string, list: AgentApproval['to']) =>
    list?.length ? (
      <>
        <dt>{t(label)}</dt>
        <dd>{addressList(list)}</dd>
      </>
    ) : null;
  const noRecipients = !a.to?.length && !a.cc?.length && !a.bcc?.length;
  return (
    <article className="agent-approval" aria-label={subject}>
      <h3>{subject}</h3>
      <p className="hint">{`${a.agent_name} · ${when(a.created_at)}`}</p>
      <dl>
        <dt>{t('From')}</dt>
        <dd>{a.from ?? ''}</dd>
        {recipients('To', a.to)}
        {recipients('Cc', a.cc)}
        {recipients('Bcc', a.bcc)}
        {noRecipients && (
          <>
            <dt>{t('To')}</dt>
            <dd>{t('No recipient')}</dd>
          </>
        )}
        <dt>{t('Subject')}</dt>
        <dd>{subject}</dd>
        {a.send_at && (
          <>
            <dt>{t('Send later')}</dt>
            <dd>{when(a.send_at)}</dd>
          </>
        )}
      </dl>
      <p className="hint">{t('Links are disabled in send approvals.')}</p>
      {html !== null && (
        <section aria-label={t('Formatted message')}>
          <h4>{t('Formatted message')}</h4>
          <iframe
            className="agent-approval-body"
            title={t('Formatted message')}
            sandbox=""
            referrerPolicy="no-referrer"
            srcDoc={bodyDocument(APPROVAL_FRAME_STYLE + html)}
          />
        </section>
      )}
      <section aria-label={t('Plain-text alternative')}>
        <h4>{t('Plain-text alternative')}</h4>
        <pre className="agent-approval-text">{a.text ? a.text : t('(Empty message)')}</pre>
      </section>
      {a.attachments?.length > 0 && (
        <section aria-label={t('Attachments')}>
          <h4>{t('Attachments')}</h4>
          <ul>
            {a.attachments.map((file, i) => (
              <li key={i}>
                {file.filename ? <AttachmentName name={file.filename} /> : t('Unnamed attachment')}
                {` · ${file.mime_type} · ${sizeText(file.size)}`}
              </li>
            ))}
          </ul>
        </section>
      )}
      <p className="hint">{t('Approval applies to this exact message. If it changes, the agent must request approval again.')}</p>
      <p className="hint">{t('Approving queues the message in Quillpost. Delivery may wait for a connection.')}</p>
      <div className="dialog-buttons start">
        <button type="button" disabled={props.busy} onClick={() => props.onReview(false)}>
          {t('Reject request')}
        </button>
        <button type="button" disabled={props.busy} onClick={() => props.onReview(true)}>
          {t('Approve and queue')}
        </button>
      </div>
    </article>
  );
}

/** The "Send approvals" tab. `onReviewed` hears the notice to show and reloads the agent status. */
export function AgentApprovals(props: { approvals: AgentApproval[]; onReviewed: (notice: string) => void }) {
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const review = (id: string, approve: boolean) => {
    if (busy) return;
    setBusy(id);
    setError(null);
    backend
      .agentsReviewApproval({ id, approve })
      .then(
        () => props.onReviewed(approve ? t('Message approved and queued. Check Outbox for delivery status.') : t('Send request rejected.')),
        (e) => setError(failureText(e)),
      )
      .finally(() => setBusy(null));
  };

  return (
    <div className="agent-approvals">
      {error && (
        <p role="alert" className="error-text">
          {error}
        </p>
      )}
      {props.approvals.length === 0 ? (
        <>
          <p>{t('Nothing waiting for approval')}</p>
          <p className="hint">{t('When an agent requests a send, review its message and recipients here.')}</p>
        </>
      ) : (
        <>
          <p className="hint">{t('Review the exact message and recipients in Quillpost.')}</p>
          {props.approvals.map((a) => (
            <ApprovalCard key={a.id} approval={a} busy={busy !== null} onReview={(approve) => review(a.id, approve)} />
          ))}
        </>
      )}
    </div>
  );
}
