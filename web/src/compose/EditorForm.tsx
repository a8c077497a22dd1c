// The editor's form: the sender ("From", with the shared mailboxes an account may send for), the
// recipients, subject, options, attachments and the body, plain or formatted.
import type { RefObject } from 'react';
import type { Account, Draft, DraftAttachment, Folder, Importance } from '../bindings';
import { t } from '../i18n';
import { sizeText } from '../mail/ReadingView';
import { AttachmentName, shownAttachmentName } from '../mail/attachment_names';
import { behaviourOf } from '../accounts/behaviour';
import { delegatedMailboxes, identityFor, readSenderValue, senderValue, type Fields } from './draft_fields';
import { RichBody, type RichBodyHandle } from './RichBody';
import { DateInput } from '../ui/DateInput';
import { TimeInput } from '../ui/TimeInput';

export function EditorForm(props: {
  draft: Draft | null;
  accounts: readonly Account[];
  folders: readonly Folder[];
  fields: Fields;
  edit: (patch: Partial<Fields>) => void;
  busy: boolean;
  off: boolean;
  sendLater: boolean;
  onSendLater: (on: boolean) => void;
  sendAt: string;
  onSendAt: (local: string) => void;
  formatted: boolean;
  onFormatSwitch: () => void;
  /** The formatted body: a new key starts it again from `initialHtml`. */
  bodyKey: number;
  body: RefObject<RichBodyHandle | null>;
  initialHtml: string;
  pictures: ReadonlyMap<string, string>;
  onBodyEdit: () => void;
  plainBody: RefObject<HTMLTextAreaElement | null>;
  toField?: RefObject<HTMLInputElement | null>;
  onRemoveAttachment: (part: DraftAttachment) => void;
}) {
  const { draft, accounts, folders, fields, edit, busy, off, formatted } = props;
  // The send-later time is "YYYY-MM-DDTHH:MM"; either half is empty while its field holds none.
  const [sendDay = '', sendTime = ''] = props.sendAt.split('T');
  return (
    <form className="editor-fields" onSubmit={(e) => e.preventDefault()} aria-busy={busy}>
      <label>
        {t('From')}
        <select
          value={senderValue(fields.accountId, fields.senderMode, fields.delegatedOwner)}
          aria-describedby={fields.senderMode === 'SendAs' ? 'send-as-hint' : undefined}
          onChange={(e) => {
            const chosen = readSenderValue(e.target.value);
            edit({ accountId: chosen.accountId, senderMode: chosen.mode, delegatedOwner: chosen.owner });
          }}
        >
          {accounts.map((a) => {
            const shared = delegatedMailboxes(folders, a.id);
            // A reopened draft keeps its delegated sender even when the folder list does not show it (yet).
            if (a.id === fields.accountId && fields.delegatedOwner && !shared.some((m) => m.owner.toLowerCase() === fields.delegatedOwner?.toLowerCase())) {
              shared.push({ owner: fields.delegatedOwner, name: fields.delegatedOwner.split('@')[0] });
            }
            return [
              <option key={a.id} value={a.id}>
                {identityFor(a, draft)?.email ?? a.email}
              </option>,
              ...shared.flatMap((m) => [
                <option key={`${a.id}|OnBehalf|${m.owner}`} value={senderValue(a.id, 'OnBehalf', m.owner)}>
                  {t('On behalf of {0} <{1}>', m.name, m.owner)}
                </option>,
                <option key={`${a.id}|SendAs|${m.owner}`} value={senderValue(a.id, 'SendAs', m.owner)}>
                  {t('As {0} <{1}> (server permission required)', m.name, m.owner)}
                </option>,
              ]),
            ];
          })}
        </select>
      </label>
      {fields.senderMode === 'SendAs' && (
        <p id="send-as-hint" className="hint">
          {t('Without Send As permission, the server may deliver this on behalf of the owner instead.')}
        </p>
      )}
      <label>
        {t('To')}
        <input ref={props.toField} value={fields.to} onChange={(e) => edit({ to: e.target.value })} aria-describedby="recipients-hint" />
      </label>
      <fieldset className="cc-bcc">
        <legend>{t('Cc / Bcc')}</legend>
        <label>
          {t('Cc')}
          <input value={fields.cc} onChange={(e) => edit({ cc: e.target.value })} aria-describedby="recipients-hint" />
        </label>
        <label>
          {t('Bcc')}
          <input value={fields.bcc} onChange={(e) => edit({ bcc: e.target.value })} aria-describedby="recipients-hint" />
        </label>
      </fieldset>
      <p id="recipients-hint" className="hint">
        {t('Separate email addresses with commas.')}
      </p>
      <label>
        {t('Subject')}
        <input
          value={fields.subject}
          onChange={(e) => edit({ subject: e.target.value })}
          onKeyDown={(e) => {
            // Tab goes on to the body, where writing goes on; the options between stay a Shift+Tab away.
            if (e.key !== 'Tab' || e.shiftKey || e.altKey || e.ctrlKey || e.metaKey) return;
            e.preventDefault();
            if (formatted) props.body.current?.focusStart();
            else props.plainBody.current?.focus();
          }}
        />
      </label>
      <div className="editor-options">
        <label>
          {t('Priority')}
          <select value={fields.priority} onChange={(e) => edit({ priority: e.target.value as Importance })}>
            <option value="Normal">{t('Normal')}</option>
            <option value="High">{t('High')}</option>
            <option value="Low">{t('Low')}</option>
          </select>
        </label>
        <label>
          <input type="checkbox" checked={fields.readReceipt} onChange={(e) => edit({ readReceipt: e.target.checked })} />
          {t('Request read receipt')}
        </label>
        <DeliveryReceiptOption account={accounts.find((a) => a.id === fields.accountId)} asked={fields.deliveryReceipt} edit={edit} />
        <label className="send-later">
          <input type="checkbox" checked={props.sendLater} onChange={(e) => props.onSendLater(e.target.checked)} />
          {t('Send later')}
        </label>
        {props.sendLater && (
          // A date and a time field of their own: a combined field holds no value until every part is set, so
          // a time typed before a day was picked was lost while the field looked filled.
          <span role="group" aria-label={t('Date and time')} className="send-later-at">
            <DateInput label={t('Send later date')} required value={sendDay} onChange={(value) => props.onSendAt(`${value}T${sendTime}`)} />
            <TimeInput label={t('Send later time')} value={sendTime} onChange={(value) => props.onSendAt(`${sendDay}T${value}`)} />
          </span>
        )}
      </div>
      {draft && draft.attachments.length > 0 && (
        <ul className="draft-attachments" aria-label={t('Attachments')}>
          {draft.attachments.map((a) => (
            <li key={a.part_id}>
              <AttachmentName name={a.filename ?? ''} /> · <span>{sizeText(a.size)}</span>
              <button
                type="button"
                aria-label={t('Remove {0}', shownAttachmentName(a.filename ?? '').shown)}
                disabled={busy}
                onClick={() => props.onRemoveAttachment(a)}
              >
                {t('Remove')}
              </button>
            </li>
          ))}
        </ul>
      )}
      <button type="button" className="format-switch" disabled={off} onClick={props.onFormatSwitch}>
        {formatted ? t('Switch to plain text') : t('Format text')}
      </button>
      {formatted ? (
        <RichBody key={props.bodyKey} ref={props.body} initial={props.initialHtml} pictures={props.pictures} onEdit={props.onBodyEdit} disabled={!draft} />
      ) : (
        <textarea
          ref={props.plainBody}
          aria-label={t('Write your message')}
          placeholder={t('Write your message…')}
          value={fields.text}
          onChange={(e) => edit({ text: e.target.value })}
        />
      )}
    </form>
  );
}

/**
 * "Request delivery receipt", with what it needs of the server. An account that cannot ask for one does not
 * offer it and says why; a request a reopened draft carries can still be taken back (the send would be
 * refused with it). Whether any receipt comes back is up to the recipient and the servers.
 */
function DeliveryReceiptOption(props: { account: Account | undefined; asked: boolean; edit: (patch: Partial<Fields>) => void }) {
  const refused = behaviourOf(props.account)?.requests_delivery_receipts === false;
  return (
    <>
      <label>
        <input
          type="checkbox"
          checked={props.asked}
          disabled={refused && !props.asked}
          aria-describedby="delivery-receipt-hint"
          onChange={(e) => props.edit({ deliveryReceipt: e.target.checked })}
        />
        {t('Request delivery receipt')}
      </label>
      <span id="delivery-receipt-hint" className="hint">
        {refused ? t('Gmail does not support delivery receipt requests') : t('Requires delivery notification support on the mail server')}
      </span>
      <span className="hint">{t('Receipt requests depend on the recipient and mail server.')}</span>
    </>
  );
}
