import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { dispatch, setTransport } from '../bridge';
import { FakeError, fakeHandlers, fakeTransport, makeMailbox, partial, type FakeHandler } from '../fake_bridge';
import { MainWindow } from './MainWindow';
import { dayRange, readAppointments } from './CalendarOverview';

const NOW = () => new Date(2026, 2, 10, 13, 0, 0);

// The day's occurrences as the overview asks for them.
function listing(events: FakeHandler<'events.range'>): FakeHandler<'events.range'> {
  return events;
}

async function openMain(events: FakeHandler<'events.range'>, overview?: boolean) {
  const box = makeMailbox(2);
  if (overview !== undefined) box.settings['layout.calendar_overview'] = overview;
  const h = fakeHandlers(box);
  h['events.range'] = listing(events);
  setTransport(fakeTransport(box, h));
  render(<MainWindow now={NOW} />);
  await screen.findByRole('listbox', { name: 'Messages' });
  return box;
}

describe('readAppointments', () => {
  it('orders all-day appointments first, then by start, and leaves out unreadable entries', () => {
    const read = readAppointments(
      partial<'events.range'>([
        { event: { id: '2', title: 'Lunch', all_day: false }, start: '2026-03-10T12:00:00Z', end: '2026-03-10T13:00:00Z' },
        { event: { id: '3', title: 'Holiday', all_day: true }, start: '2026-03-10T00:00:00Z', end: '2026-03-11T00:00:00Z' },
        { event: { id: '1', title: 'Stand-up', all_day: false }, start: '2026-03-10T08:00:00Z', end: '2026-03-10T08:15:00Z' },
        { event: { id: '4', title: 'Broken', all_day: false }, start: 'soon', end: 'later' },
      ]),
    );
    expect(read.map((a) => a.title)).toEqual(['Holiday', 'Stand-up', 'Lunch']);
    expect(readAppointments([])).toEqual([]);
  });

  it('asks for the local day', () => {
    const { from, to } = dayRange(NOW());
    expect(new Date(from).getTime()).toBe(new Date(2026, 2, 10).getTime());
    expect(new Date(to).getTime()).toBe(new Date(2026, 2, 11).getTime());
  });
});

describe('calendar overview in the main window', () => {
  it("shows today's appointments beside the mail by default", async () => {
    const box = await openMain(() =>
      partial<'events.range'>([
        { event: { id: '1', title: 'Dentist', all_day: false }, start: '2026-03-10T09:00:00Z', end: '2026-03-10T09:30:00Z' },
        { event: { id: '2', title: ' ', all_day: false }, start: '2026-03-10T15:00:00Z', end: '2026-03-10T16:00:00Z' },
      ]),
    );
    const overview = await screen.findByRole('complementary', { name: 'Calendar overview' });
    expect(await within(overview).findByText('Dentist')).toBeTruthy();
    expect(within(overview).getByText('Untitled appointment')).toBeTruthy();
    expect(box.calls.find((c) => c.cmd === 'events.range')!.args).toEqual({ ...dayRange(NOW()), calendarIds: null });
  });

  it("shows the back end's error instead of a blank overview", async () => {
    await openMain(() => {
      throw new FakeError('Storage', 'Local storage operation failed');
    });
    const overview = await screen.findByRole('complementary', { name: 'Calendar overview' });
    expect((await within(overview).findByRole('alert')).textContent).toBe('Local storage operation failed');
  });

  it("says the back end's refusal when it has no calendar", async () => {
    await openMain(() => {
      throw new FakeError('Unsupported', 'Not supported: events.range is not available in Phase 0');
    });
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
      { 'layout.calendar_overview': false },
      { 'layout.calendar_overview': true },
      { 'layout.calendar_overview': false },
    ]);
  });
});

describe('calendar overview of the visible calendars', () => {
  const view = (id: string, visible: boolean) =>
    partial<'calendars.list'>([{ calendar: { id, account_id: '1', name: `Calendar ${id}` }, is_visible: visible, display_colour: '#E1190E' }])[0];

  it('asks for no appointments when no calendar is visible, and names the visible ones otherwise', async () => {
    const box = makeMailbox(2);
    const h = fakeHandlers(box);
    const calendars = [view('5', false), view('6', false)];
    h['calendars.list'] = () => calendars;
    h['events.range'] = listing(() => []);
    setTransport(fakeTransport(box, h));
    render(<MainWindow now={NOW} />);
    const overview = await screen.findByRole('complementary', { name: 'Calendar overview' });
    expect(await within(overview).findByText('No visible calendars in this profile. Choose calendars in the full calendar.')).toBeTruthy();
    expect(box.calls.some((c) => c.cmd === 'events.range')).toBe(false);
    calendars[1] = view('6', true);
    act(() => dispatch('store:changed', { scope: 'events', account_id: '1', folder_id: null, ids: null }));
    await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'events.range').map((c) => c.args)).toEqual([{ ...dayRange(NOW()), calendarIds: ['6'] }]));
  });

  it('shows why the day could not be read, with nothing else in its place', async () => {
    const box = makeMailbox(2);
    const h = fakeHandlers(box);
    h['calendars.list'] = () => [view('5', true)];
    h['events.range'] = () => {
      throw new FakeError('Protocol', 'Calendar body is not cached', false);
    };
    setTransport(fakeTransport(box, h));
    render(<MainWindow now={NOW} />);
    const overview = await screen.findByRole('complementary', { name: 'Calendar overview' });
    const alert = await within(overview).findByRole('alert');
    expect(alert.textContent).toContain('Calendar body is not cached');
    expect(within(overview).getByRole('button', { name: 'Retry' })).toBeTruthy();
    expect(within(overview).queryByText('No appointments on this day.')).toBeNull();
  });

  it("reads titles and all-day flags from the back end's occurrences and steps through the days", async () => {
    const box = makeMailbox(2);
    const h = fakeHandlers(box);
    h['calendars.list'] = () => [view('5', true)];
    h['events.range'] = listing(() =>
      partial<'events.range'>([
        { event: { id: '2', title: 'Review', all_day: false }, start: '2026-03-10T15:00:00Z', end: '2026-03-10T16:00:00Z', recurrence_id: null },
        { event: { id: '1', title: 'Conference', all_day: true }, start: '2026-03-10T00:00:00Z', end: '2026-03-11T00:00:00Z', recurrence_id: null },
      ]),
    );
    setTransport(fakeTransport(box, h));
    render(<MainWindow now={NOW} />);
    const overview = await screen.findByRole('complementary', { name: 'Calendar overview' });
    await within(overview).findByText('Review');
    expect(
      within(overview)
        .getAllByRole('listitem')
        .map((li) => li.textContent),
    ).toEqual([expect.stringContaining('Conference'), expect.stringContaining('Review')]);
    fireEvent.click(within(overview).getByRole('button', { name: 'Next agenda day' }));
    await waitFor(() => expect(box.calls.filter((c) => c.cmd === 'events.range').length).toBe(2));
    const next = new Date(NOW().getFullYear(), NOW().getMonth(), NOW().getDate() + 1, 12);
    expect(box.calls.filter((c) => c.cmd === 'events.range')[1].args).toEqual({ ...dayRange(next), calendarIds: ['5'] });
    fireEvent.click(within(overview).getByRole('button', { name: 'Open full calendar' }));
    expect(await screen.findByRole('region', { name: 'Calendar workspace' })).toBeTruthy();
  });
});
