// The repeat pattern of a new rule: every how many periods, the weekdays of a weekly one, and its end.
import { t } from '../i18n';
import { DateInput } from '../ui/DateInput';
import { patternDays, toggledDays, type EditorFields, type RepeatEnd } from './draft';

/** ISO weekdays in the order shown, with their short names. */
const WEEKDAYS: [number, string][] = [
  [1, 'Mon'],
  [2, 'Tue'],
  [3, 'Wed'],
  [4, 'Thu'],
  [5, 'Fri'],
  [6, 'Sat'],
  [7, 'Sun'],
];

type Pattern = Pick<EditorFields, 'repeat' | 'startDate' | 'repeatEvery' | 'repeatDays' | 'repeatEnd' | 'repeatUntil' | 'repeatCount'>;

/** A whole number typed into a field, kept within its range; what cannot be read keeps the last value. */
function wholeNumber(text: string, min: number, max: number, last: number): number {
  const n = Number(text);
  return Number.isInteger(n) ? Math.min(max, Math.max(min, n)) : last;
}

export function RepeatOptions(props: { fields: Pattern; keepsStoredRule: boolean; onChange: (patch: Partial<EditorFields>) => void }) {
  const { fields, onChange } = props;
  if (fields.repeat === 'None') return null;
  const kept = <p className="hint">{t('This existing series is preserved unless you choose a new repeat pattern.')}</p>;
  if (fields.repeat === 'Custom') return kept;
  const days = patternDays(fields);
  return (
    <div className="repeat-options">
      {props.keepsStoredRule && kept}
      <WholeNumberField label={t('Repeat interval')} max={365} value={fields.repeatEvery} onChange={(repeatEvery) => onChange({ repeatEvery })} />
      {fields.repeat === 'Weekly' && (
        <fieldset>
          <legend>{t('Repeat on weekdays')}</legend>
          {WEEKDAYS.map(([day, name]) => (
            <label key={day} className="toggle">
              <input
                type="checkbox"
                checked={days.includes(day)}
                // The last day chosen stays: a weekly series repeats on at least one day.
                disabled={days.length === 1 && days[0] === day}
                onChange={(e) => onChange({ repeatDays: toggledDays(fields, day, e.target.checked) })}
              />
              {t(name)}
            </label>
          ))}
        </fieldset>
      )}
      <label>
        {t('Repeat ends')}
        <select value={fields.repeatEnd} onChange={(e) => onChange({ repeatEnd: e.target.value as RepeatEnd })}>
          <option value="never">{t('Never')}</option>
          <option value="date">{t('On date')}</option>
          <option value="count">{t('After')}</option>
        </select>
      </label>
      {fields.repeatEnd === 'date' && (
        <div className="date-field">
          <span className="field-label" aria-hidden="true">
            {t('Last date')}
          </span>
          <DateInput label={t('Last date')} required value={fields.repeatUntil} onChange={(value) => onChange({ repeatUntil: value })} />
        </div>
      )}
      {fields.repeatEnd === 'count' && (
        <WholeNumberField label={t('Occurrences')} max={1000} value={fields.repeatCount} onChange={(repeatCount) => onChange({ repeatCount })} />
      )}
    </div>
  );
}

/** A labelled field of a whole number from 1 to `max`; what cannot be read keeps the number it had. */
function WholeNumberField(props: { label: string; max: number; value: number; onChange: (value: number) => void }) {
  return (
    <label>
      {props.label}
      <input
        type="number"
        min={1}
        max={props.max}
        value={props.value}
        onChange={(e) => props.onChange(wholeNumber(e.target.value, 1, props.max, props.value))}
      />
    </label>
  );
}
