// Entering a time into the interface's time field as a user does: the digits of the shown hour and minute
// typed as keys (a complete hour moves on to the minute), and the morning/afternoon choice where shown; a
// date into its date field the same way.
import { fireEvent, within } from '@testing-library/react';
import { dateFieldOrder, timeHourCycle } from '../format';
import { showDate } from '../ui/date_fields';
import { halfDay, showTime } from '../ui/time_fields';

export function enterTime(field: HTMLElement, value: string): void {
  const cycle = timeHourCycle();
  const shown = showTime(value, cycle);
  const hour = within(field).getByLabelText('Hour');
  hour.focus();
  fireEvent.focus(hour);
  for (const key of shown.hour + shown.minute) fireEvent.keyDown(document.activeElement as HTMLElement, { key });
  if (halfDay(cycle)) fireEvent.change(within(field).getByLabelText('AM or PM'), { target: { value: shown.pm ? 'pm' : 'am' } });
}

/** The "HH:MM" value the field holds, "" while it holds none. */
export function timeIn(field: HTMLElement): string {
  return field.getAttribute('data-value') ?? '';
}

/** Types a "YYYY-MM-DD" date into the interface's date field as a user does, in the field's order. */
export function enterDate(field: HTMLElement, value: string): void {
  const shown = showDate(value);
  const first = field.querySelector('input') as HTMLInputElement;
  first.focus();
  fireEvent.focus(first);
  const keys = dateFieldOrder()
    .segments.map((s) => shown[s])
    .join('');
  for (const key of keys) fireEvent.keyDown(document.activeElement as HTMLElement, { key });
}

/** The "YYYY-MM-DD" value the date field holds, "" while it holds none. */
export const dateIn = timeIn;
