// The invitees' availability for the time chosen in the appointment editor, as a server answers it
// ("events.freebusy"). The answer belongs to the invitees and times it was asked for: when either changes,
// it is put away and the user asks again.
import { useState } from 'react';
import type { FreeBusy } from '../bindings';
import { backend } from '../bridge';
import { failureText, t } from '../i18n';
import { formatDate, formatTime } from '../format';
import { parseInstant } from './period';
import { busyDuring } from './draft';
import { ErrorLine } from './EditorDialog';

export interface AvailabilityQuestion {
  emails: string[];
  /** The range asked about (whole days around the chosen time). */
  from: string;
  to: string;
  /** The chosen time itself. */
  start: Date;
  end: Date;
}

type Answer = { key: string; state: 'asking' } | { key: string; state: 'answered'; answers: FreeBusy[] } | { key: string; state: 'failed'; text: string };

const keyOf = (q: AvailabilityQuestion) => JSON.stringify([q.emails.map((e) => e.toLowerCase()), q.from, q.to, q.start.getTime(), q.end.getTime()]);

export function AvailabilityPanel(props: {
  /** The question for the editor's current fields, or the text that says why none can be asked. */
  question: () => AvailabilityQuestion | { error: string };
  /** A key that changes whenever the invitees or times change: an older answer is then no longer shown. */
  fieldsKey: string;
}) {
  const [answer, setAnswer] = useState<(Answer & { fieldsKey: string }) | null>(null);
  const [asked, setAsked] = useState<AvailabilityQuestion | null>(null);
  const current = answer && answer.fieldsKey === props.fieldsKey ? answer : null;

  const ask = async () => {
    const q = props.question();
    const fieldsKey = props.fieldsKey;
    if ('error' in q) {
      setAnswer({ key: '', state: 'failed', text: q.error, fieldsKey });
      return;
    }
    const key = keyOf(q);
    setAsked(q);
    setAnswer({ key, state: 'asking', fieldsKey });
    try {
      const answers = await backend.eventsFreebusy({ attendees: q.emails.map((email) => ({ name: null, email })), from: q.from, to: q.to });
      setAnswer((a) => (a && a.key === key ? { key, state: 'answered', answers, fieldsKey } : a));
    } catch (e) {
      setAnswer((a) => (a && a.key === key ? { key, state: 'failed', text: failureText(e), fieldsKey } : a));
    }
  };

  return (
    <section className="editor-availability" aria-labelledby="editor-availability-title">
      <div className="editor-availability-head">
        <h3 id="editor-availability-title">{t('Availability at invitation time')}</h3>
        <button type="button" disabled={current?.state === 'asking'} onClick={() => void ask()}>
          {current?.state === 'failed' ? t('Retry availability') : t('Check availability')}
        </button>
      </div>
      {current?.state === 'asking' && <p role="status">{t('Loading…')}</p>}
      {current?.state === 'failed' && <ErrorLine text={current.text} />}
      {current?.state === 'answered' && asked && <AvailabilityList question={asked} answers={current.answers} />}
    </section>
  );
}

function AvailabilityList(props: { question: AvailabilityQuestion; answers: FreeBusy[] }) {
  const { question } = props;
  const from = parseInstant(question.from)!.getTime();
  const span = parseInstant(question.to)!.getTime() - from;
  const pct = (d: Date) => `${Math.max(0, Math.min(100, ((d.getTime() - from) / span) * 100))}%`;
  const width = (a: Date, b: Date) => `${Math.max(0.5, Math.min(100, ((b.getTime() - a.getTime()) / span) * 100))}%`;
  const byAddress = new Map(props.answers.map((a) => [a.attendee.toLowerCase(), a]));
  const multiDay = span > 86_400_000 + 3_600_000;
  const periodText = (s: Date, e: Date) => (multiDay ? `${formatDate(s)} ${formatTime(s)}–${formatDate(e)} ${formatTime(e)}` : `${formatTime(s)}–${formatTime(e)}`);
  return (
    <ul className="availability-list">
      {question.emails.map((email) => {
        const found = byAddress.get(email.toLowerCase());
        const periods = (found?.busy ?? []).map((b) => ({ s: parseInstant(b.from), e: parseInstant(b.to) })).filter((b): b is { s: Date; e: Date } => !!b.s && !!b.e);
        const clash = found ? busyDuring(found, question.start, question.end).length > 0 : false;
        const state = !found ? t('Unavailable') : clash ? t('Busy') : t('Free');
        return (
          <li key={email} className={!found ? 'unknown' : clash ? 'busy' : 'free'}>
            <span className="availability-who">{email}</span>
            <span className="availability-state">{state}</span>
            <span className="availability-strip" aria-hidden="true">
              <span className="availability-chosen" style={{ left: pct(question.start), width: width(question.start, question.end) }} />
              {periods.map((b, i) => (
                <span key={i} className="availability-busy" style={{ left: pct(b.s), width: width(b.s, b.e) }} />
              ))}
            </span>
            {periods.length > 0 && (
              <span className="availability-periods">
                {t('Busy')}: {periods.map((b) => periodText(b.s, b.e)).join(', ')}
              </span>
            )}
          </li>
        );
      })}
    </ul>
  );
}
