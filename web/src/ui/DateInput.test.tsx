import { fireEvent, render, screen, within } from '@testing-library/react';
import { useLayoutEffect, useRef } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setCatalogueLoaders, setLanguage } from '../i18n';
import { DateInput } from './DateInput';
import { TimeInput } from './TimeInput';
import { dateValue, pastedDate, showDate, stepDateSegment, typeDateDigit, type ShownDate } from './date_fields';
import type { DateSegment } from '../format';

setCatalogueLoaders({ './locales/de.json': async () => ({ default: { Day: 'Tag', Month: 'Monat', Year: 'Jahr' } }) });

/** What the field shows, segment by segment in its order, with the marks between them. */
function shownText(field: HTMLElement): string {
  return [...field.children].map((e) => (e instanceof HTMLInputElement ? e.value : e.textContent)).join('');
}

/** Types the keys into the field from its first segment on, as a user does. */
function typeInto(field: HTMLElement, keys: string) {
  const first = field.querySelector('input')!;
  first.focus();
  for (const key of keys) fireEvent.keyDown(document.activeElement as HTMLElement, { key });
}

function renderField(value = '') {
  const onChange = vi.fn();
  render(<DateInput label="Start date" value={value} onChange={onChange} />);
  return { field: screen.getByRole('group', { name: 'Start date' }), onChange };
}

describe('the date field follows the interface language', () => {
  afterEach(async () => {
    await setLanguage('system');
    delete (window as unknown as { __quillpostRegional?: unknown }).__quillpostRegional;
  });

  // The test runner's own locale is month first (en-US), like the machine of the fault: a date typed as the
  // window shows its dates must be stored as that date, not with its day and month swapped.
  it.each([
    ['en', '05/01/2027', '05/01/2027', '2027-01-05', ['Day', 'Month', 'Year']],
    ['de', '05.01.2027', '05.01.2027', '2027-01-05', ['Tag', 'Monat', 'Jahr']],
    ['en', '5/1/2027', '05/01/2027', '2027-01-05', ['Day', 'Month', 'Year']],
    ['en', '31122026', '31/12/2026', '2026-12-31', ['Day', 'Month', 'Year']],
    ['system', '05/01/2027', '05/01/2027', '2027-05-01', ['Month', 'Day', 'Year']],
  ] as const)('%s: "%s" typed shows %s and gives %s', async (language, keys, shown, value, names) => {
    await setLanguage(language);
    const { field, onChange } = renderField();
    expect([...field.querySelectorAll('input')].map((e) => e.getAttribute('aria-label'))).toEqual(names);
    typeInto(field, keys);
    expect(shownText(field)).toBe(shown);
    expect(field.dataset.value).toBe(value);
    expect(onChange).toHaveBeenLastCalledWith(value);
  });

  it('shows a date in the language order and follows a change of language', async () => {
    await setLanguage('en');
    const { field } = renderField('2027-01-05');
    expect(shownText(field)).toBe('05/01/2027');
    await setLanguage('de');
    render(<DateInput label="Later" value="2027-01-05" onChange={() => {}} />);
    expect(shownText(screen.getByRole('group', { name: 'Later' }))).toBe('05.01.2027');
  });

  it('takes the order of the regional date pattern when there is one', async () => {
    (window as unknown as { __quillpostRegional?: unknown }).__quillpostRegional = { datePattern: "yyyy'-'MM'-'dd" };
    await setLanguage('en');
    const { field } = renderField();
    typeInto(field, '20270105');
    expect([shownText(field), field.dataset.value]).toEqual(['2027-01-05', '2027-01-05']);
  });

  it('holds no date while a part is missing or the day does not exist, and says so to its owner', async () => {
    await setLanguage('en');
    const { field, onChange } = renderField('2027-01-05');
    const year = within(field).getByLabelText('Year');
    year.focus();
    fireEvent.keyDown(year, { key: 'Backspace' });
    expect(onChange).toHaveBeenLastCalledWith('');
    // What was typed stays shown while its owner holds no date.
    expect(shownText(field)).toBe('05/01/');
    typeInto(field, '3102');
    fireEvent.change(year, { target: { value: '2027' } });
    expect([field.dataset.value, onChange.mock.lastCall]).toEqual(['', ['']]);
  });
});

describe('a date or time left unfinished', () => {
  const fields = {
    date: { render: () => <DateInput label="When" value="" onChange={() => {}} />, text: "Enter a valid date in your computer's date format." },
    time: { render: () => <TimeInput label="When" value="" onChange={() => {}} />, text: 'Enter a valid time.' },
  };
  // Keys typed from the first segment on, then focus leaves the field; whether the field then says so.
  it.each([
    ['date', '05', true],
    ['date', '310220', true],
    ['date', '31122026', false],
    ['date', '', false],
    ['time', '1', true],
    ['time', '1430', false],
    ['time', '', false],
  ] as const)('%s typed as "%s" says it is not valid on leaving: %s', async (kind, keys, says) => {
    await setLanguage('en');
    render(
      <>
        {fields[kind].render()}
        <button type="button">Next</button>
      </>,
    );
    const field = screen.getByRole('group', { name: 'When' });
    typeInto(field, keys);
    // Moving between its own segments says nothing yet.
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.blur(document.activeElement as HTMLElement, { relatedTarget: screen.getByRole('button', { name: 'Next' }) });
    expect(screen.queryByRole('alert')?.textContent ?? null).toBe(says ? fields[kind].text : null);
    expect(within(field).getAllByRole('textbox')[0].getAttribute('aria-invalid')).toBe(says ? 'true' : null);
    // Coming back to it takes the message away while the user mends it.
    fireEvent.focus(within(field).getAllByRole('textbox')[0]);
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('a time field whose hour cycle or value changes', () => {
  afterEach(() => {
    delete (window as unknown as { __quillpostRegional?: unknown }).__quillpostRegional;
  });

  /** Renders the field inside a parent that writes down what every commit put on the screen. */
  function Recorded(props: { value: string; seen: string[]; onChange: (value: string) => void }) {
    const box = useRef<HTMLSpanElement>(null);
    useLayoutEffect(() => {
      const hour = box.current!.querySelector<HTMLInputElement>('input[aria-label="Hour"]')!.value;
      const half = box.current!.querySelector('select')?.value ?? '';
      props.seen.push(`${hour} ${half}`.trim());
    });
    return (
      <span ref={box}>
        <TimeInput label="When" value={props.value} onChange={props.onChange} />
      </span>
    );
  }

  // Between the new cycle's first paint and a later correction, the field showed "13" with a half-day
  // choice, and a half chosen then was overwritten by the correction: each shown state must already
  // be the value in the cycle shown.
  it('shows the value in the new cycle from its first frame, and keeps a half chosen right after', () => {
    const w = window as unknown as { __quillpostRegional?: object };
    w.__quillpostRegional = { hourCycle: 'h23' };
    const seen: string[] = [];
    const onChange = vi.fn();
    const { rerender } = render(<Recorded value="13:24" seen={seen} onChange={onChange} />);
    expect(seen).toEqual(['13']);
    w.__quillpostRegional = { hourCycle: 'h12' };
    seen.length = 0;
    rerender(<Recorded value="13:24" seen={seen} onChange={onChange} />);
    expect(seen).toEqual(['01 pm']);
    fireEvent.change(screen.getByRole('combobox', { name: 'AM or PM' }), { target: { value: 'am' } });
    expect(onChange).toHaveBeenLastCalledWith('01:24');
    // The owner's answer arriving later does not undo the choice.
    rerender(<Recorded value="01:24" seen={seen} onChange={onChange} />);
    expect(seen.at(-1)).toBe('01 am');
    // A value set from outside is shown in the same frame.
    seen.length = 0;
    rerender(<Recorded value="18:05" seen={seen} onChange={onChange} />);
    expect(seen).toEqual(['06 pm']);
  });
});

describe('the date field rules', () => {
  function typed(order: DateSegment[], digits: string): string | null {
    const shown: ShownDate = { day: '', month: '', year: '' };
    let at = 0;
    let pending = '';
    for (const d of digits) {
      const r = typeDateDigit(order[at], pending, d);
      shown[order[at]] = r.text;
      pending = r.pending;
      if (r.complete) [at, pending] = [Math.min(at + 1, 2), ''];
    }
    return dateValue(shown);
  }

  it.each([
    [['day', 'month', 'year'], '05012027', '2027-01-05'],
    [['month', 'day', 'year'], '05012027', '2027-05-01'],
    // A first digit no second can follow is the whole day or month.
    [['day', 'month', 'year'], '452027', '2027-05-04'],
    [['day', 'month', 'year'], '2922024', '2024-02-29'],
    // A second digit past the range starts the segment again with itself.
    [['day', 'month', 'year'], '35132027', '2027-03-05'],
    [['year', 'month', 'day'], '20261231', '2026-12-31'],
  ] as const)('%j: %s gives %s', (order, digits, value) => {
    expect(typed([...order], digits)).toBe(value);
  });

  it('has no date for a day the month lacks, a missing part or a short year', () => {
    expect(dateValue({ day: '29', month: '02', year: '2027' })).toBeNull();
    expect(dateValue({ day: '31', month: '04', year: '2027' })).toBeNull();
    expect(dateValue({ day: '05', month: '', year: '2027' })).toBeNull();
    expect(dateValue({ day: '05', month: '01', year: '27' })).toBeNull();
    expect(showDate('2027-02-30')).toEqual({ day: '', month: '', year: '' });
  });

  it('steps a segment around its range and reads a pasted date in the field order', () => {
    expect([stepDateSegment('day', '31', 1), stepDateSegment('month', '01', -1), stepDateSegment('month', '', 1)]).toEqual(['01', '12', '01']);
    expect(pastedDate('5.1.2027', ['day', 'month', 'year'])).toEqual({ day: '05', month: '01', year: '2027' });
    expect(pastedDate('05/01/2027', ['month', 'day', 'year'])).toEqual({ day: '01', month: '05', year: '2027' });
    expect(pastedDate('2027-01-05', ['day', 'month', 'year'])).toBeNull();
  });
});
