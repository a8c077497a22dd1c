// Entering a time into the interface's time field as a user does: the digits of the shown hour and minute
// typed as keys (a complete hour moves on to the minute), and the morning/afternoon choice where shown.
import { fireEvent, within } from '@testing-library/react';
import { timeHourCycle } from '../format';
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
