// The automatic replies of one account: read when the dialog opens, saved as one record.
import { useEffect, useState } from 'react';
import type { OofSettings } from '../bindings';
import { backend } from '../bridge';
import { failureText, t } from '../i18n';
import { ModalFrame } from '../app/common';
import { DateInput } from '../ui/DateInput';
import { TimeInput } from '../ui/TimeInput';

/** A stored instant as the value of a local date-time field ("" when none or unreadable). */
export function localInputValue(instant: string | null): string {
  if (!instant) return '';
  const d = new Date(instant);
  if (Number.isNaN(d.getTime())) return '';
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** A local date-time field's value as an instant, or null when it is empty or not a date. */
export function instantFromInput(local: string): string | null {
  if (!local) return null;
  const d = new Date(local);
  return Number.isNaN(d.getTime()) ? null : d.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

/** A local date-time ("YYYY-MM-DDTHH:MM") as a date field and a time field, in the interface's order of dates. */
function LocalDateTime(props: { label: string; value: string; onChange: (value: string) => void }) {
  const [day = '', time = ''] = props.value.split('T');
  const changed = (nextDay: string, nextTime: string) => props.onChange(nextDay || nextTime ? `${nextDay}T${nextTime}` : '');
  return (
    <div className="date-field">
      <span className="field-label" aria-hidden="true">
        {props.label}
      </span>
      <span role="group" aria-label={props.label} className="send-later-at">
        <DateInput label={t('Date')} value={day} onChange={(value) => changed(value, time)} />
        <TimeInput label={t('Time')} value={time} onChange={(value) => changed(day, value)} />
      </span>
    </div>
  );
}

export function AutomaticReplies(props: { accountId: string; accountName: string; onClose: (saved: boolean) => void }) {
  const [loaded, setLoaded] = useState<OofSettings | null>(null);
  const [enabled, setEnabled] = useState(false);
  const [scheduled, setScheduled] = useState(false);
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const [subject, setSubject] = useState('');
  const [text, setText] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(true);

  useEffect(() => {
    let live = true;
    backend.oofGet({ accountId: props.accountId }).then(
      (s) => {
        if (!live) return;
        setLoaded(s);
        setEnabled(s.enabled);
        setScheduled(s.from !== null || s.to !== null);
        setFrom(localInputValue(s.from));
        setTo(localInputValue(s.to));
        setSubject(s.subject);
        setText(s.text);
        setBusy(false);
      },
      (e) => {
        if (!live) return;
        setError(failureText(e));
        setBusy(false);
      },
    );
    return () => {
      live = false;
    };
  }, [props.accountId]);

  const save = async () => {
    if (!loaded) return;
    const settings: OofSettings = {
      ...loaded,
      enabled,
      from: scheduled ? instantFromInput(from) : null,
      to: scheduled ? instantFromInput(to) : null,
      subject,
      text,
      // The reply is edited as plain text; a formatted copy from elsewhere would no longer match it.
      html: text === loaded.text ? loaded.html : null,
    };
    setBusy(true);
    setError(null);
    try {
      await backend.oofSet({ accountId: props.accountId, settings });
      props.onClose(true);
    } catch (e) {
      setError(failureText(e));
      setBusy(false);
    }
  };

  return (
    <ModalFrame labelledBy="oof-title" onEscape={() => props.onClose(false)}>
      <h2 id="oof-title">{`${t('Automatic replies')} · ${props.accountName}`}</h2>
      <p className="hint">{t('Let people know when you are away. Replies are sent by your mail server.')}</p>
      {!loaded && busy && <p role="status">{t('Loading automatic replies…')}</p>}
      {error && (
        <p role="alert" className="error-text">
          {error}
        </p>
      )}
      {loaded && (
        <form
          aria-busy={busy}
          onSubmit={(e) => {
            e.preventDefault();
            if (!busy) void save();
          }}
        >
          <label className="toggle">
            <input type="checkbox" checked={enabled} disabled={busy} onChange={(e) => setEnabled(e.target.checked)} />
            {t('Send automatic replies')}
          </label>
          <label className="toggle">
            <input type="checkbox" checked={scheduled} disabled={busy || !enabled} onChange={(e) => setScheduled(e.target.checked)} />
            {t('Scheduled from')}
          </label>
          {scheduled && (
            <fieldset disabled={busy || !enabled}>
              <LocalDateTime label={t('Start time')} value={from} onChange={setFrom} />
              <LocalDateTime label={t('End time')} value={to} onChange={setTo} />
              <button
                type="button"
                onClick={() => {
                  setScheduled(false);
                  setFrom('');
                  setTo('');
                }}
              >
                {t('Remove schedule')}
              </button>
            </fieldset>
          )}
          <label>
            {t('Subject')}
            <input value={subject} disabled={busy || !enabled} onChange={(e) => setSubject(e.target.value)} />
          </label>
          <label>
            {t('Reply message')}
            <textarea value={text} disabled={busy || !enabled} aria-describedby="oof-reply-reach" onChange={(e) => setText(e.target.value)} />
          </label>
          <p id="oof-reply-reach" className="hint">
            {t('The server sends this reply to people who email you, including external senders.')}
          </p>
          <div className="dialog-buttons">
            <button type="button" onClick={() => props.onClose(false)}>
              {t('Cancel')}
            </button>
            <button type="submit" disabled={busy}>
              {t('Save automatic replies')}
            </button>
          </div>
        </form>
      )}
      {!loaded && !busy && (
        <div className="dialog-buttons">
          <button type="button" onClick={() => props.onClose(false)}>
            {t('Close')}
          </button>
        </div>
      )}
    </ModalFrame>
  );
}
