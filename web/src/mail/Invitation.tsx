// A calendar invitation carried by a message: its details, accepting it, and the appointments it overlaps.
import { useEffect, useState } from 'react';
import type { AttachmentMeta, InvitationAcceptance, MailInvitation } from '../bindings';
import { backend } from '../bridge';
import { failureText, t } from '../i18n';
import { formatDate, formatTime } from '../format';
import { senderText } from '../app/common';

/** Whether a message's parts include a calendar invitation worth asking the back end about. */
export function carriesInvitation(attachments: readonly AttachmentMeta[]): boolean {
  return attachments.some((a) => a.mime_type.toLowerCase().startsWith('text/calendar') || (a.filename ?? '').toLowerCase().endsWith('.ics'));
}

/** The sentence that reports an acceptance, from what the back end did. */
export function acceptanceText(result: InvitationAcceptance, canRespond: boolean): string {
  if (result.accepted) return t('Accepted and added to your calendar.');
  if (!canRespond) return t('Added to your calendar. This account cannot send an RSVP from Quillpost.');
  return t('Added to your calendar, but the RSVP was not sent. Try again.');
}

function when(start: string, end: string): string {
  const s = new Date(start);
  const e = new Date(end);
  if (Number.isNaN(s.getTime())) return start;
  const sameDay = !Number.isNaN(e.getTime()) && s.toDateString() === e.toDateString();
  return sameDay
    ? `${formatDate(s)} ${formatTime(s)}–${formatTime(e)}`
    : `${formatDate(s)} ${formatTime(s)} – ${Number.isNaN(e.getTime()) ? end : `${formatDate(e)} ${formatTime(e)}`}`;
}

export function InvitationPanel(props: { messageId: string; onNotice?: (text: string) => void }) {
  const [invitation, setInvitation] = useState<MailInvitation | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [showAvailability, setShowAvailability] = useState(false);
  // The overlaps were looked up when the invitation was read, not when they are shown.
  const availability = t('Availability at invitation time');

  useEffect(() => {
    let live = true;
    setInvitation(null);
    setError(null);
    setResult(null);
    setShowAvailability(false);
    backend.messagesInvitation({ id: props.messageId }).then(
      (answer) => live && setInvitation(answer ?? null),
      (e) => live && setError(failureText(e)),
    );
    return () => {
      live = false;
    };
  }, [props.messageId]);

  if (!invitation && !error) return null;

  const accept = async () => {
    if (!invitation || busy) return;
    setBusy(true);
    setError(null);
    try {
      const answer = await backend.messagesAcceptInvitation({ id: props.messageId });
      const text = acceptanceText(answer, invitation.can_respond);
      setResult(text);
      props.onNotice?.(text);
      setInvitation({ ...invitation, already_in_calendar: true, already_accepted: invitation.already_accepted || answer.accepted });
      const fresh = await backend.messagesInvitation({ id: props.messageId }).catch(() => null);
      if (fresh) setInvitation(fresh);
    } catch (e) {
      setError(failureText(e));
    } finally {
      setBusy(false);
    }
  };

  const conflicts = invitation?.conflicts ?? null;
  return (
    <section className="invitation" aria-label={t('Calendar invitation')}>
      {invitation && (
        <>
          <h3>{invitation.title || t('Calendar invitation')}</h3>
          <dl>
            <dt>{t('When')}</dt>
            <dd>{when(invitation.start, invitation.end)}</dd>
            <dt>{t('Organizer')}</dt>
            <dd>{senderText([invitation.organizer])}</dd>
          </dl>
          <p className="invitation-response">
            {t('Your response:')} {invitation.already_accepted ? t('Accepted') : t('Not responded')}
          </p>
          {!invitation.already_accepted && invitation.already_in_calendar && <p>{t('Already in calendar')}</p>}
          {!invitation.already_accepted && invitation.can_respond && (
            <p className="hint">{`${t('Send this response to')} ${senderText([invitation.organizer])}`}</p>
          )}
          <div className="invitation-actions" role="group" aria-label={t('Invitation response')}>
            {!invitation.already_accepted && (
              <button type="button" disabled={busy} onClick={() => void accept()}>
                {busy ? t('Sending response…') : t('Accept and add to calendar')}
              </button>
            )}
            <button type="button" aria-expanded={showAvailability} onClick={() => setShowAvailability((v) => !v)}>
              {t('Check availability')}
            </button>
          </div>
          {showAvailability &&
            (conflicts === null ? (
              <p role="note" aria-label={availability}>
                {t('Availability could not be checked. Open your calendar before adding this appointment.')}
              </p>
            ) : conflicts.length === 0 ? (
              <p role="note" aria-label={availability}>
                {t('No overlapping appointments in your visible calendars.')}
              </p>
            ) : (
              <div role="note" aria-label={availability}>
                <p>{t('This time overlaps with appointments in your visible calendars:')}</p>
                <ul aria-label={t('{0} conflicts', invitation.conflict_count)}>
                  {conflicts.map((c, i) => (
                    <li key={i}>{`${c.title} · ${when(c.start, c.end)} · ${c.calendar}`}</li>
                  ))}
                </ul>
                {invitation.conflict_count > conflicts.length && <p>{t('{0} more conflicts', invitation.conflict_count - conflicts.length)}</p>}
              </div>
            ))}
        </>
      )}
      {result && <p role="status">{result}</p>}
      {error && (
        <p role="alert" className="error-text">
          {error}
        </p>
      )}
    </section>
  );
}
