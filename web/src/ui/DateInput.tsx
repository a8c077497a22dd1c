// A date typed as a day, a month and a year in the order the interface shows dates in (the web view's own
// date field follows the web view's locale instead, so that a date typed as the window's other dates read
// was taken with its day and month swapped).
import { Fragment, useEffect, useRef, useState, type FocusEvent, type KeyboardEvent } from 'react';
import { dateFieldOrder, type DateSegment } from '../format';
import { t } from '../i18n';
import { dateValue, pastedDate, showDate, stepDateSegment, typeDateDigit, type ShownDate } from './date_fields';

const NAMES: Record<DateSegment, string> = { day: 'Day', month: 'Month', year: 'Year' };

/**
 * `value` is "YYYY-MM-DD" or ""; `onChange` is handed the date the field shows, or "" while it shows none
 * (a segment empty, or a day the month does not have). `label` names the whole field.
 */
export function DateInput(props: { value: string; label: string; onChange: (value: string) => void; disabled?: boolean; required?: boolean }) {
  const { segments, separator } = dateFieldOrder();
  const [shown, setShown] = useState<ShownDate>(() => showDate(props.value));
  const pending = useRef<{ segment: DateSegment | null; digits: string }>({ segment: null, digits: '' });
  const fields = useRef<Partial<Record<DateSegment, HTMLInputElement | null>>>({});
  // Set when focus leaves the field: a date begun but not whole (or a day its month does not have) then says so.
  const [left, setLeft] = useState(false);
  const invalid = left && segments.some((s) => shown[s] !== '') && dateValue(shown) === null;

  // A value set from outside replaces what is shown, unless it is what is shown.
  useEffect(() => {
    setShown((now) => ((dateValue(now) ?? '') === props.value ? now : showDate(props.value)));
  }, [props.value]);

  const change = (next: ShownDate) => {
    setShown(next);
    const value = dateValue(next) ?? '';
    if (value !== props.value) props.onChange(value);
  };

  const move = (segment: DateSegment, by: 1 | -1) => fields.current[segments[segments.indexOf(segment) + by]]?.focus();

  const onKey = (segment: DateSegment) => (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const typing = pending.current.segment === segment ? pending.current.digits : '';
    if (/^\d$/.test(e.key)) {
      e.preventDefault();
      const typed = typeDateDigit(segment, typing, e.key);
      pending.current = { segment, digits: typed.pending };
      change({ ...shown, [segment]: typed.text });
      if (typed.complete) move(segment, 1);
    } else if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
      e.preventDefault();
      pending.current = { segment: null, digits: '' };
      change({ ...shown, [segment]: stepDateSegment(segment, shown[segment], e.key === 'ArrowUp' ? 1 : -1) });
    } else if (e.key === 'Backspace' || e.key === 'Delete') {
      e.preventDefault();
      pending.current = { segment: null, digits: '' };
      change({ ...shown, [segment]: '' });
    } else if (e.key === 'ArrowRight' || e.key === 'ArrowLeft') {
      e.preventDefault();
      move(segment, e.key === 'ArrowRight' ? 1 : -1);
    } else if (e.key.length === 1) {
      e.preventDefault();
      // A mark after a part of a segment ("5/") ends it; after a segment completed on its own it is the mark
      // the user types anyway, and the segment it moved to stays.
      if (typing !== '' && /[^\p{L}\p{N}]/u.test(e.key)) move(segment, 1);
    }
  };

  return (
    <span
      role="group"
      aria-label={props.label}
      className="date-input"
      data-value={dateValue(shown) ?? ''}
      onFocus={() => setLeft(false)}
      onBlur={(e: FocusEvent<HTMLElement>) => setLeft(!e.currentTarget.contains(e.relatedTarget as Node | null))}
    >
      {segments.map((segment, i) => (
        <Fragment key={segment}>
          {i > 0 && <span aria-hidden="true">{separator}</span>}
          <input
            ref={(e) => {
              fields.current[segment] = e;
            }}
            className={`date-segment date-${segment}`}
            inputMode="numeric"
            aria-label={t(NAMES[segment])}
            placeholder={segment === 'year' ? '----' : '--'}
            size={segment === 'year' ? 4 : 2}
            value={shown[segment]}
            disabled={props.disabled}
            required={props.required}
            aria-invalid={invalid || undefined}
            onKeyDown={onKey(segment)}
            onFocus={(e) => {
              pending.current = { segment: null, digits: '' };
              e.currentTarget.select();
            }}
            // Pasted or otherwise changed text: a whole date in the field's order fills every segment, else its digits.
            onChange={(e) => {
              const whole = pastedDate(e.target.value, segments);
              if (whole) change(whole);
              else change({ ...shown, [segment]: e.target.value.replace(/\D/g, '').slice(0, segment === 'year' ? 4 : 2) });
            }}
          />
        </Fragment>
      ))}
      {invalid && (
        <span className="field-error" role="alert">
          {t("Enter a valid date in your computer's date format.")}
        </span>
      )}
    </span>
  );
}
