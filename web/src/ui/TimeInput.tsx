// A time of day typed as an hour and a minute in the hour cycle the interface shows times in (the web
// view's own time field follows the web view's locale instead, and its hour takes any number of digits).
import { useRef, useState, type FocusEvent, type KeyboardEvent } from 'react';
import { dayPeriodNames, timeHourCycle } from '../format';
import { t } from '../i18n';
import { halfDay, showTime, stepSegment, timeValue, typeDigit, type Segment, type ShownTime } from './time_fields';

/** `value` and the values handed to `onChange` are "HH:MM" (24-hour); `label` names the whole field. */
export function TimeInput(props: { value: string; label: string; onChange: (value: string) => void; disabled?: boolean }) {
  const cycle = timeHourCycle();
  const [shown, setShown] = useState<ShownTime>(() => showTime(props.value, cycle));
  const pending = useRef<{ segment: Segment | null; digit: string }>({ segment: null, digit: '' });
  const hour = useRef<HTMLInputElement>(null);
  const minute = useRef<HTMLInputElement>(null);
  // Set when focus leaves the field: a time begun but not whole then says so.
  const [left, setLeft] = useState(false);
  const invalid = left && (shown.hour !== '' || shown.minute !== '') && timeValue(shown, cycle) === null;

  // A value set from outside replaces what is shown, unless it is what is shown; a new hour cycle always
  // does. Done while rendering, not in an effect: an effect left one painted frame with the time in the
  // earlier cycle ("13" beside a half-day choice), and a half chosen in that frame was then overwritten.
  const [shownFor, setShownFor] = useState({ value: props.value, cycle });
  if (shownFor.value !== props.value || shownFor.cycle !== cycle) {
    setShownFor({ value: props.value, cycle });
    if (shownFor.cycle !== cycle || timeValue(shown, cycle) !== props.value) setShown(showTime(props.value, cycle));
  }

  const change = (next: ShownTime) => {
    setShown(next);
    const value = timeValue(next, cycle);
    if (value !== null && value !== props.value) props.onChange(value);
  };

  const onKey = (segment: Segment) => (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    if (/^\d$/.test(e.key)) {
      e.preventDefault();
      const before = pending.current.segment === segment ? pending.current.digit : '';
      const typed = typeDigit(segment, cycle, before, e.key);
      pending.current = { segment, digit: typed.pending };
      change({ ...shown, [segment]: typed.text, pm: typed.pm ?? shown.pm });
      if (typed.complete && segment === 'hour') minute.current?.focus();
    } else if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
      e.preventDefault();
      pending.current = { segment: null, digit: '' };
      change({ ...shown, [segment]: stepSegment(segment, cycle, shown[segment], e.key === 'ArrowUp' ? 1 : -1) });
    } else if (e.key === 'Backspace' || e.key === 'Delete') {
      e.preventDefault();
      pending.current = { segment: null, digit: '' };
      setShown({ ...shown, [segment]: '' });
    } else if (e.key === ':' || e.key === '.' || (e.key === 'ArrowRight' && segment === 'hour')) {
      e.preventDefault();
      minute.current?.focus();
    } else if (e.key === 'ArrowLeft' && segment === 'minute') {
      e.preventDefault();
      hour.current?.focus();
    } else if (e.key.length === 1) {
      // Nothing but digits goes into a segment.
      e.preventDefault();
    }
  };

  const segment = (which: Segment) => (
    <input
      ref={which === 'hour' ? hour : minute}
      className="time-segment"
      inputMode="numeric"
      aria-label={which === 'hour' ? t('Hour') : t('Minute')}
      placeholder="--"
      size={2}
      value={shown[which]}
      disabled={props.disabled}
      aria-invalid={invalid || undefined}
      onKeyDown={onKey(which)}
      onFocus={(e) => {
        pending.current = { segment: null, digit: '' };
        e.currentTarget.select();
      }}
      // Pasted or otherwise changed text: a whole time ("14:30") fills both segments, else its digits.
      onChange={(e) => {
        const whole = /^\s*(\d{1,2})[:.](\d{2})\s*$/.exec(e.target.value);
        if (whole) change(showTime(`${whole[1].padStart(2, '0')}:${whole[2]}`, cycle));
        else change({ ...shown, [which]: e.target.value.replace(/\D/g, '').slice(0, 2) });
      }}
    />
  );

  const [morning, afternoon] = dayPeriodNames();
  return (
    <span
      role="group"
      aria-label={props.label}
      className="time-input"
      data-value={timeValue(shown, cycle) ?? ''}
      onFocus={() => setLeft(false)}
      onBlur={(e: FocusEvent<HTMLElement>) => setLeft(!e.currentTarget.contains(e.relatedTarget as Node | null))}
    >
      {segment('hour')}
      <span aria-hidden="true">:</span>
      {segment('minute')}
      {halfDay(cycle) && (
        <select
          aria-label={t('AM or PM')}
          title={t('Include the morning or afternoon marker shown by your computer.')}
          value={shown.pm ? 'pm' : 'am'}
          disabled={props.disabled}
          onChange={(e) => change({ ...shown, pm: e.target.value === 'pm' })}
        >
          <option value="am">{morning}</option>
          <option value="pm">{afternoon}</option>
        </select>
      )}
      {invalid && (
        <span className="field-error" role="alert">
          {t('Enter a valid time.')}
        </span>
      )}
    </span>
  );
}
