import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { itemsThatFit, OverflowToolbar } from './OverflowToolbar';

describe('itemsThatFit', () => {
  it.each([
    // widths, available, gap, fitting
    [[80, 80, 80], 260, 4, 3], // all fit: no menu needed
    [[80, 80, 80], 248, 4, 3], // exactly: 80+4+80+4+80
    [[80, 80, 80], 247, 4, 2], // one pixel short: the menu button takes the place of the last ones
    [[80, 80, 80], 200, 4, 1],
    [[80, 80, 80], 100, 4, 0],
    [[], 100, 4, 0],
  ])('%j in %d px with gap %d: %d', (widths, available, gap, fitting) => {
    expect(itemsThatFit(widths, available, gap, 44)).toBe(fitting);
  });
});

describe('OverflowToolbar', () => {
  it('moves the buttons that do not fit into "More actions", which runs them', async () => {
    const run = vi.fn();
    // jsdom has no layout: give the bar and its buttons sizes.
    const width = vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockImplementation(function (this: HTMLElement) {
      return this.getAttribute('role') === 'toolbar' ? 200 : 0;
    });
    const rect = vi
      .spyOn(HTMLElement.prototype, 'getBoundingClientRect')
      .mockImplementation(() => ({ width: 80, height: 30, x: 0, y: 0, top: 0, left: 0, right: 80, bottom: 30, toJSON: () => ({}) }));
    try {
      render(
        <OverflowToolbar label="Home">
          <button type="button">One</button>
          <button type="button">Two</button>
          <button type="button" disabled>
            Three
          </button>
          <button type="button" onClick={run}>
            Four
          </button>
        </OverflowToolbar>,
      );
      const more = await screen.findByRole('button', { name: 'More actions' });
      expect(screen.getByRole('button', { name: 'One' }).getAttribute('data-overflow')).toBeNull();
      expect(screen.getByRole('button', { name: 'Two' }).getAttribute('data-overflow')).toBe('hidden');
      fireEvent.click(more);
      const menu = await screen.findByRole('menu', { name: 'More actions' });
      const items = [...menu.querySelectorAll('[role="menuitem"]')];
      expect(items.map((i) => [i.textContent, i.getAttribute('aria-disabled')])).toEqual([
        ['Two', null],
        ['Three', 'true'],
        ['Four', null],
      ]);
      fireEvent.click(items[2]);
      await waitFor(() => expect(run).toHaveBeenCalledTimes(1));
    } finally {
      width.mockRestore();
      rect.mockRestore();
    }
  });

  it('keeps every button on the bar where nothing can be measured', () => {
    render(
      <OverflowToolbar label="Home">
        <button type="button">One</button>
      </OverflowToolbar>,
    );
    expect(screen.queryByRole('button', { name: 'More actions' })).toBeNull();
  });
});
