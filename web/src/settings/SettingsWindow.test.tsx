import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge';
import { fakeHandlers, fakeTransport, makeMailbox } from '../fake_bridge';
import { SettingsWindow, budgetBytes } from './SettingsWindow';

const GIB = 1024 ** 3;

describe('budgetBytes', () => {
  it.each([
    ['0.25', 0.25 * GIB],
    ['2,5', 2.5 * GIB],
    ['8', 8 * GIB],
    ['0.2', null],
    ['0.3', null],
    ['8.25', null],
    ['', null],
    ['lots', null],
  ])('%j', (text, bytes) => {
    expect(budgetBytes(text, 8 * GIB)).toBe(bytes);
  });
});

describe('storage settings', () => {
  it('saves the budget in bytes and warns when protected content exceeds it', async () => {
    const box = makeMailbox(0);
    const h = fakeHandlers(box);
    let limit = 4 * GIB;
    h['storage.status'] = () => ({ cached_bytes: 3 * GIB, cache_limit: limit, max_limit: 8 * GIB, over_limit: limit < 3 * GIB });
    h['storage.set_cache_limit'] = (a) => {
      limit = Number(a.bytes);
      return { cached_bytes: 3 * GIB, cache_limit: limit, max_limit: 8 * GIB, over_limit: limit < 3 * GIB };
    };
    setTransport(fakeTransport(box, h));
    render(<SettingsWindow />);
    fireEvent.click(await screen.findByRole('button', { name: /Storage on this device/ }));
    const field = (await screen.findByLabelText('Content budget (GiB)')) as HTMLInputElement;
    expect(field.value).toBe('4');
    fireEvent.change(field, { target: { value: '1.1' } });
    expect((screen.getByRole('button', { name: 'Save budget' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(field, { target: { value: '1.5' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save budget' }));
    await screen.findByText('Protected content exceeds this budget. New downloads will wait until space is available or the budget is increased.');
    expect(box.calls.filter((c) => c.cmd === 'storage.set_cache_limit').map((c) => c.args)).toEqual([{ bytes: 1.5 * GIB }]);
  });

  it('resets the pane sizes to their defaults in one save', async () => {
    const box = makeMailbox(0);
    setTransport(fakeTransport(box));
    render(<SettingsWindow />);
    fireEvent.click(await screen.findByRole('button', { name: /Layout/ }));
    fireEvent.click(await screen.findByRole('button', { name: 'Reset pane sizes' }));
    await waitFor(() => expect(box.calls.some((c) => c.cmd === 'settings.set')).toBe(true));
    expect(box.calls.find((c) => c.cmd === 'settings.set')!.args).toEqual({
      patch: { 'layout.folder_width': 208, 'layout.list_width': 320, 'layout.list_height': 300 },
    });
  });
});

describe('account statistics', () => {
  it('reads the figures at once and again 5 s after each answer', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const box = makeMailbox(0);
      const h = fakeHandlers(box);
      let reads = 0;
      h['accounts.statistics'] = () => {
        reads += 1;
        return {
          messages: 10 * reads, unread: 2, cached_messages: 4, known_message_bytes: GIB, cached_message_bytes: GIB / 2,
          folders: 5, checkpointed_folders: 3, last_checked_at: null,
        };
      };
      setTransport(fakeTransport(box, h));
      render(<SettingsWindow />);
      fireEvent.click(await screen.findByRole('button', { name: /^Accounts/ }));
      await screen.findByText('4 / 10');
      expect(box.calls.find((c) => c.cmd === 'accounts.statistics')!.args).toEqual({ id: '1' });
      await act(async () => vi.advanceTimersByTime(4000));
      expect(reads).toBe(1);
      await act(async () => vi.advanceTimersByTime(1500));
      await screen.findByText('4 / 20');
      fireEvent.click(screen.getByRole('button', { name: /^Mail/ }));
      await act(async () => vi.advanceTimersByTime(20_000));
      expect(reads).toBe(2);
    } finally {
      vi.useRealTimers();
    }
  });
});
