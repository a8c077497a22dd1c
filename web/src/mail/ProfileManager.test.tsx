import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { AccountProfileState } from '../bindings';
import { setTransport } from '../bridge';
import { fakeHandlers, fakeTransport, makeMailbox } from '../fake_bridge';
import { ProfileManager, movedOrder } from './ProfileManager';

describe('movedOrder', () => {
  it.each([
    [0, 1, ['b', 'a', 'c']],
    [2, 0, ['c', 'a', 'b']],
    [0, -1, ['a', 'b', 'c']],
    [2, 3, ['a', 'b', 'c']],
    [1, 1, ['a', 'b', 'c']],
  ])('from %i to %i', (from, to, order) => {
    expect(movedOrder(['a', 'b', 'c'], from, to)).toEqual(order);
  });
});

function profiles() {
  const box = makeMailbox(0);
  const state: AccountProfileState = {
    profiles: [
      { id: '10', name: 'Work', icon: 'briefcase', colour: 'blue', account_ids: ['1'] },
      { id: '11', name: 'Home', icon: 'house', colour: 'green', account_ids: ['2'] },
    ],
    active_profile_id: null,
    icons: ['briefcase', 'house'],
    colours: ['blue', 'green'],
  };
  const h = fakeHandlers(box);
  h['profiles.get'] = () => state;
  h['profiles.save'] = (a) => {
    const saved = { ...a.input, id: a.input.id ?? '12' };
    state.profiles = [...state.profiles.filter((p) => p.id !== saved.id), saved];
    return state;
  };
  h['profiles.reorder'] = (a) => {
    state.profiles = a.ids.map((id) => state.profiles.find((p) => p.id === id)!);
    return state;
  };
  h['profiles.select'] = (a) => {
    state.active_profile_id = a.id ?? null;
    return state;
  };
  h['profiles.delete'] = (a) => {
    state.profiles = state.profiles.filter((p) => p.id !== a.id);
    return state;
  };
  setTransport(fakeTransport(box, h));
  const changed = vi.fn();
  render(<ProfileManager accounts={box.accounts} onChanged={changed} onClose={() => undefined} />);
  const asked = (cmd: string) => box.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  return { asked, changed };
}

describe('managing account profiles', () => {
  it('switches to another profile than the active one and tells the window', async () => {
    const { asked, changed } = profiles();
    fireEvent.click(await screen.findByRole('button', { name: 'Switch to Home profile' }));
    await waitFor(() => expect(asked('profiles.select')).toEqual([{ id: '11' }]));
    await waitFor(() => expect(changed).toHaveBeenCalled());
    expect(screen.queryByRole('button', { name: 'Switch to Home profile' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Switch to Work profile' })).toBeTruthy();
  });

  it('creates a profile with the chosen accounts and tells the window', async () => {
    const { asked, changed } = profiles();
    fireEvent.click(await screen.findByRole('button', { name: 'Create a profile' }));
    expect((screen.getByRole('button', { name: 'Save profile' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('Profile name'), { target: { value: ' Clubs ' } });
    fireEvent.change(screen.getByLabelText('Colour'), { target: { value: 'green' } });
    fireEvent.click(screen.getByLabelText('Work'));
    fireEvent.click(screen.getByRole('button', { name: 'Save profile' }));
    await waitFor(() => expect(changed).toHaveBeenCalled());
    expect(asked('profiles.save')).toEqual([{ input: { id: null, name: 'Clubs', icon: 'briefcase', colour: 'green', account_ids: ['1'] } }]);
    expect(screen.getAllByRole('listitem').map((li) => li.querySelector('.profile-name')?.textContent)).toEqual(['Work', 'Home', 'Clubs']);
    expect(screen.getAllByRole('img').map((icon) => icon.getAttribute('aria-label'))).toEqual(['Icon: briefcase', 'Icon: house', 'Icon: briefcase']);
  });

  it('edits a profile, asking before unsaved changes are dropped', async () => {
    const { asked } = profiles();
    fireEvent.click(await screen.findByRole('button', { name: 'Edit Home profile' }));
    fireEvent.click(screen.getByLabelText('Local Folders'));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    const ask = screen.getByRole('alertdialog', { name: 'Discard unsaved profile changes?' });
    fireEvent.click(within(ask).getByRole('button', { name: 'Cancel' }));
    fireEvent.click(screen.getByLabelText('Work'));
    fireEvent.click(screen.getByRole('button', { name: 'Save profile' }));
    await waitFor(() => expect(asked('profiles.save')).toEqual([{ input: { id: '11', name: 'Home', icon: 'house', colour: 'green', account_ids: ['1'] } }]));
  });

  it('moves a profile with the Up and Down keys and deletes one after asking', async () => {
    const { asked } = profiles();
    const handle = await screen.findByRole('button', { name: 'Reorder Home' });
    expect(handle.title).toBe('Drag to reorder. Use Up or Down to move.');
    fireEvent.keyDown(handle, { key: 'ArrowUp' });
    await waitFor(() => expect(asked('profiles.reorder')).toEqual([{ ids: ['11', '10'] }]));
    fireEvent.keyDown(await screen.findByRole('button', { name: 'Reorder Home' }), { key: 'ArrowUp' });
    expect(asked('profiles.reorder')).toHaveLength(1);

    fireEvent.click(screen.getAllByRole('button', { name: 'Delete profile' })[1]);
    let ask = screen.getByRole('alertdialog', { name: 'Delete profile' });
    expect(ask.querySelector('#confirm-body')?.textContent).toBe('Delete “Work” on your connected devices? Accounts and emails are kept.');
    fireEvent.click(within(ask).getByRole('button', { name: 'Keep profile' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(asked('profiles.delete')).toEqual([]);

    fireEvent.click(screen.getAllByRole('button', { name: 'Delete profile' })[1]);
    ask = screen.getByRole('alertdialog', { name: 'Delete profile' });
    fireEvent.click(within(ask).getByRole('button', { name: 'Delete profile' }));
    await waitFor(() => expect(asked('profiles.delete')).toEqual([{ id: '10' }]));
    await waitFor(() => expect(screen.queryByText('Work')).toBeNull());
  });
});
