import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { setTransport } from '../bridge';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox, type FakeHandler } from '../fake_bridge';
import { MainWindow } from './MainWindow';
import { dayRange, readAppointments } from './CalendarOverview';

const NOW = () => new Date(2026, 2, 10, 13, 0, 0);

async function openMain(events: FakeHandler<'events.range'>, overview?: boolean) {
  const box = makeMailbox(2);
  if (overview !== undefined) box.settings['layout.calendar_overview'] = overview;
  const h = fakeHandlers(box);
  h['events.range'] = events;
  setTransport(fakeTransport(box, h));
  render(<MainWindow now={NOW} />);
  await screen.findByRole('listbox', { name: 'Messages' });
  return box;
}

describe('readAppointments', () => {
  it('orders all-day appointments first, then by start, and leaves out unreadable entries', () => {
    const read = readAppointments([
      { id: '2', title: 'Lunch', start: '2026-03-10T12:00:00Z', end: '2026-03-10T13:00:00Z' },
      { id: '3', title: 'Holiday', start: '2026-03-10T00:00:00Z', end: null, all_day: true },
      { id: '1', summary: 'Stand-up', start: '2026-03-10T08:00:00Z' },
      { id: '4', title: 'Broken', start: 'soon' },
      'nonsense',
    ]);
    expect(read.map((a) => a.title)).toEqual(['Holiday', 'Stand-up', 'Lunch']);
    expect(readAppointments({ not: 'a list' })).toEqual([]);
  });

  it('asks for the local day', () => {
    const { from, to } = dayRange(NOW());
    expect(new Date(from).getTime()).toBe(new Date(2026, 2, 10).getTime());
    expect(new Date(to).getTime()).toBe(new Date(2026, 2, 11).getTime());
  });
});

describe('calendar overview in the main window', () => {
  it('shows today\'s appointments beside the mail by default', async () => {
    // The overview reads flat appointments; the fake answers in that form.
    const box = await openMain((() => [{ id: '1', title: 'Dentist', start: '2026-03-10T09:00:00Z', end: '2026-03-10T09:30:00Z' }, { id: '2', title: ' ', start: '2026-03-10T15:00:00Z' }]) as unknown as FakeHandler<'events.range'>);
    const overview = await screen.findByRole('complementary', { name: 'Calendar overview' });
    expect(await within(overview).findByText('Dentist')).toBeTruthy();
    expect(within(overview).getByText('Untitled appointment')).toBeTruthy();
    expect(box.calls.find((c) => c.cmd === 'events.range')!.args).toEqual({ ...dayRange(NOW()), calendarIds: null });
  });

  it('shows the back end\'s error instead of a blank overview', async () => {
    await openMain(() => { throw new FakeError('Unsupported', 'Not supported: events.range is not available in Phase 0'); });
    const overview = await screen.findByRole('complementary', { name: 'Calendar overview' });
    expect((await within(overview).findByRole('alert')).textContent).toBe('Not supported: events.range is not available in Phase 0');
  });

  it('hides and shows the overview through the saved preference', async () => {
    const box = await openMain(() => [], true);
    const hide = await screen.findByRole('button', { name: 'Hide calendar overview' });
    expect(hide.getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(hide);
    await waitFor(() => expect(screen.queryByRole('complementary', { name: 'Calendar overview' })).toBeNull());
    expect(box.calls.filter((c) => c.cmd === 'settings.set').map((c) => c.args)).toEqual([{ patch: { 'layout.calendar_overview': false } }]);
    fireEvent.click(await screen.findByRole('button', { name: 'Show calendar overview' }));
    await screen.findByRole('complementary', { name: 'Calendar overview' });
    fireEvent.click(screen.getByRole('button', { name: 'Close calendar overview' }));
    await waitFor(() => expect(screen.queryByRole('complementary', { name: 'Calendar overview' })).toBeNull());
    expect(box.calls.filter((c) => c.cmd === 'settings.set').map((c) => c.args.patch)).toEqual([
      { 'layout.calendar_overview': false }, { 'layout.calendar_overview': true }, { 'layout.calendar_overview': false },
    ]);
  });
});
