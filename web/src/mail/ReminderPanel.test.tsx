import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ReminderNotice, TaskReminderNotice } from '../bindings';
import { dispatch, setTransport } from '../bridge';
import { fakeHandlers, fakeTransport, makeMailbox } from '../fake_bridge';
import { REMINDER_RELOAD_MS, ReminderPanel } from './ReminderPanel';

const event = (key: string, title: string, meeting: string | null = null): ReminderNotice => ({
  key,
  event_id: '1',
  calendar_id: '2',
  title,
  start: '2026-03-10T14:00:00Z',
  trigger: '2026-03-10T13:45:00Z',
  minutes_before: 15,
  meeting_url: meeting,
});
const task = (key: string, title: string): TaskReminderNotice => ({ key, task_id: '3', list_id: '4', title, due: '2026-03-10T17:00:00Z' });

function shell(fallback: { on: boolean }) {
  const box = makeMailbox(0);
  const h = fakeHandlers(box);
  h.reminder_fallback_enabled = () => fallback.on;
  h['events.reminders_due'] = () => [event('e1', 'Planning', 'https://meet.example.org/x'), event('e2', '')];
  h['tasks.reminders_due'] = () => [task('t1', 'Report'), task('t2', 'Invoice')];
  for (const cmd of ['events.reminder_snooze', 'events.reminder_dismiss', 'tasks.reminder_snooze', 'tasks.reminder_dismiss', 'app.open_external'] as const) {
    h[cmd] = () => null;
  }
  setTransport(fakeTransport(box, h));
  return { box, asked: (cmd: string) => box.calls.filter((c) => c.cmd === cmd).map((c) => c.args) };
}

describe('the reminders panel', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it('stays hidden and loads nothing while the desktop shows reminders itself, even with reminders due', async () => {
    const { asked } = shell({ on: false });
    render(<ReminderPanel />);
    await waitFor(() => expect(asked('reminder_fallback_enabled')).toHaveLength(1));
    await act(async () => undefined);
    expect(screen.queryByRole('complementary', { name: 'Reminders' })).toBeNull();
    expect(asked('events.reminders_due')).toHaveLength(0);
  });

  it('lists three, appointments first, counts the others, and snoozes, dismisses and opens the meeting', async () => {
    const { asked } = shell({ on: true });
    render(<ReminderPanel />);
    const panel = await screen.findByRole('complementary', { name: 'Reminders' });
    const rows = within(panel).getAllByRole('listitem');
    expect(rows.map((r) => r.querySelector('.reminder-title')?.textContent)).toEqual(['Planning', 'Appointment reminder', 'Report']);
    within(panel).getByText('1 more reminders');
    expect(within(rows[1]).queryByRole('button', { name: 'Open link' })).toBeNull();

    fireEvent.click(within(rows[0]).getByRole('button', { name: 'Open link' }));
    await waitFor(() => expect(asked('app.open_external')).toEqual([{ url: 'https://meet.example.org/x' }]));
    fireEvent.click(within(rows[0]).getByRole('button', { name: '5 min' }));
    expect(within(panel).queryByText('Planning')).toBeNull();
    fireEvent.click(within(rows[2]).getByRole('button', { name: 'Dismiss' }));
    fireEvent.click(within(rows[1]).getByRole('button', { name: '15 min' }));
    await waitFor(() => expect(asked('tasks.reminder_dismiss')).toEqual([{ key: 't1' }]));
    expect(asked('events.reminder_snooze')).toEqual([
      { key: 'e1', minutes: 5 },
      { key: 'e2', minutes: 15 },
    ]);
    expect(within(panel).getByText('Invoice')).toBeTruthy();
  });

  it('loads again on a settings change, and not on a change of mail', async () => {
    const { asked } = shell({ on: true });
    render(<ReminderPanel />);
    await screen.findByRole('complementary', { name: 'Reminders' });
    expect(asked('events.reminders_due')).toHaveLength(1);
    const change = (scope: string) => ({ scope, kind: 'Changed', account_id: null, folder_id: null, ids: null });
    act(() => dispatch('store:changed', change('messages')));
    act(() => dispatch('store:changed', change('settings')));
    await waitFor(() => expect(asked('tasks.reminders_due')).toHaveLength(2));
    expect(asked('events.reminders_due')).toHaveLength(2);
  });

  it('asks again when the window gains focus', async () => {
    const fallback = { on: false };
    const { asked } = shell(fallback);
    render(<ReminderPanel />);
    await waitFor(() => expect(asked('reminder_fallback_enabled')).toHaveLength(1));
    fallback.on = true;
    fireEvent.focus(window);
    await screen.findByRole('complementary', { name: 'Reminders' });
    expect(asked('events.reminders_due')).toHaveLength(1);
    expect(asked('tasks.reminders_due')).toHaveLength(1);
  });

  it('loads both lists again every minute, and not sooner', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const { asked } = shell({ on: true });
    render(<ReminderPanel />);
    await screen.findByRole('complementary', { name: 'Reminders' });
    expect(REMINDER_RELOAD_MS).toBe(60_000);
    await act(async () => {
      vi.advanceTimersByTime(59_999);
    });
    expect(asked('events.reminders_due')).toHaveLength(1);
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    await waitFor(() => expect(asked('tasks.reminders_due')).toHaveLength(2));
    expect(asked('events.reminders_due')).toHaveLength(2);
  });
});
