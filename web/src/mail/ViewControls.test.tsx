import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { checkSettings } from '../settings';
import { ViewControls } from './ViewControls';

const BASE = { 'appearance.theme': 'light', 'appearance.density': 'normal', 'mail.mark_read_on_open': true, 'mail.download_external_images': false };

describe('ViewControls', () => {
  it('groups the three filters under one name, apart from the date groups', () => {
    const onSave = vi.fn();
    render(<ViewControls settings={checkSettings({ ...BASE, 'mail.view_flagged': true })} onSave={onSave} />);
    fireEvent.click(screen.getByRole('button', { name: 'Filters active' }));
    const only = screen.getByRole('group', { name: 'Show only' });
    const boxes = within(only).getAllByRole('checkbox') as HTMLInputElement[];
    expect(boxes.map((b) => [b.labels?.[0]?.textContent, b.checked])).toEqual([
      ['Unread', false],
      ['Flagged', true],
      ['With attachments', false],
    ]);
    expect(within(only).queryByRole('checkbox', { name: 'Group by received date' })).toBeNull();
    fireEvent.click(within(only).getByRole('checkbox', { name: 'Unread' }));
    expect(onSave).toHaveBeenCalledWith({ 'mail.view_unread': true });
  });
});
