// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { AccountProfileState } from '../bindings';
import {
  initialMainWindow,
  mailKeysQuiet,
  profileScope,
  reduceMainWindow,
  UNIFIED_INBOX,
  type MainWindowEvent,
  type MainWindowState,
} from './main_window_state';
import { EMPTY_SELECTION, selectOne } from './selection';

function run(events: MainWindowEvent[], start: Partial<MainWindowState> = {}): MainWindowState {
  return events.reduce(reduceMainWindow, { ...initialMainWindow('mail'), ...start });
}

describe('folder, search and selection', () => {
  it('picks a folder with nothing selected, but keeps the selection when the choice changes otherwise', () => {
    const selected = run([{ type: 'selection', update: selectOne('7') }]);
    expect(run([{ type: 'picked', choice: { folder: '10' } }], selected).selection).toBe(EMPTY_SELECTION);
    expect(run([{ type: 'chose', choice: { folder: '10' } }], selected).selection.primary).toBe('7');
  });

  it('applies a selection change to the selection of the moment', () => {
    const s = run([
      { type: 'selection', update: selectOne('7') },
      { type: 'selection', update: (before) => ({ ...before, primary: `${before.primary}!` }) },
    ]);
    expect(s.selection.primary).toBe('7!');
  });

  it('keeps the same state for a change that changes nothing', () => {
    const s = run([]);
    expect(reduceMainWindow(s, { type: 'selection', update: (before) => before })).toBe(s);
    expect(reduceMainWindow(s, { type: 'searchApplied' })).toBe(s);
  });

  it('applies the search as typed when its time comes', () => {
    const typed = run([{ type: 'searchTyped', text: 'invoice' }]);
    expect([typed.search, run([{ type: 'searchApplied' }], typed).search]).toEqual(['', 'invoice']);
  });

  it('returns to the unified inbox with nothing selected or searched when the profile scope changes', () => {
    const s = run([
      { type: 'picked', choice: { folder: '10' } },
      { type: 'searchTyped', text: 'invoice' },
      { type: 'searchApplied' },
      { type: 'selection', update: selectOne('7') },
      { type: 'scopeChanged' },
    ]);
    expect([s.choice, s.selection, s.searchText, s.search]).toEqual([UNIFIED_INBOX, EMPTY_SELECTION, '', '']);
  });

  it.each<[string, AccountProfileState | null, string]>([
    ['no profiles read yet', null, 'all'],
    ['no active profile', { profiles: [], active_profile_id: null, icons: [], colours: [] }, 'all'],
    [
      'the active profile with its accounts',
      { profiles: [{ id: '2', name: 'Work', icon: '', colour: '', account_ids: ['1', '3'] }], active_profile_id: '2', icons: [], colours: [] },
      '2:1,3',
    ],
  ])('the scope of %s is %s', (_, profiles, key) => {
    expect(profileScope(profiles).key).toBe(key);
  });
});

describe('the AI introduction', () => {
  it.each<[string, MainWindowEvent[], boolean]>([
    ['is offered when wanted', [{ type: 'introduction', wanted: true }], true],
    [
      'stays while the status cannot be read',
      [
        { type: 'introduction', wanted: true },
        { type: 'aiChoice', choice: null },
        { type: 'introduction', wanted: false },
      ],
      true,
    ],
    [
      'goes once a choice was made elsewhere',
      [
        { type: 'introduction', wanted: true },
        { type: 'aiChoice', choice: 'later' },
        { type: 'introduction', wanted: false },
      ],
      false,
    ],
    [
      'is not offered while the choice is open and nothing wants it',
      [
        { type: 'aiChoice', choice: 'undecided' },
        { type: 'introduction', wanted: false },
      ],
      false,
    ],
  ])('%s', (_, events, open) => {
    expect(run(events).introOpen).toBe(open);
  });
});

describe('the mail keys', () => {
  it.each<[string, Partial<MainWindowState>, boolean, boolean, boolean]>([
    ['act on the mail surface with nothing open', {}, false, false, true],
    ['rest on another surface', { surface: 'calendar' }, false, false, false],
    ['rest while the delete question is open', {}, true, false, false],
    ['rest while the move dialog is open', {}, false, true, false],
    ['rest while a menu is open', { menu: { folder: null, x: 0, y: 0 } }, false, false, false],
    ['rest while the command list is open', { commandsOpen: true }, false, false, false],
    ['rest while the account set-up is open', { setupOpen: true }, false, false, false],
  ])('%s', (_, state, askPermanent, transfer, quiet) => {
    expect(mailKeysQuiet(run([], state), askPermanent, transfer)).toBe(quiet);
  });
});
