// The main window's own state and how each event changes it: the surface shown, the settings read, the
// folder chosen with the search and the selection in it, the banner and notice, and the dialogs and menus
// open over the window. The mailbox, the pages of the list and the open message are kept by their hooks.
import type { SetStateAction } from 'react';
import type { Account, AccountProfile, AccountProfileState, Folder } from '../bindings';
import type { CheckedSettings } from '../settings';
import type { FolderDialogRequest } from './FolderDialog';
import type { FolderChoice, Surface } from './mail_view';
import type { RibbonTab } from './Ribbon';
import { EMPTY_SELECTION, type Selection } from './selection';

/** The notices that offer the Undo button: each promises that undo is, or will be, available. */
export const UNDO_NOTICES = [
  'Moved to Deleted Items. Undo is available.',
  'Moving to Deleted Items. Undo is available after the move finishes.',
  'Not restored yet: Deleted Items has not synchronized. Try Undo again in a moment.',
];

export const UNIFIED_INBOX: FolderChoice = { unified: 'unified_inbox' };

export interface MainWindowState {
  surface: Surface;
  settings: CheckedSettings | null;
  error: string | null;
  notice: string | null;
  choice: FolderChoice;
  /** The search as typed, and as applied (200 ms after the last keystroke). */
  searchText: string;
  search: string;
  selection: Selection;
  /** The user's AI choice as the indicator last read it. */
  aiChoice: string | null;
  /** The introduction is offered; `introDone`: it was closed or answered in this window and is not offered again. */
  introOpen: boolean;
  introDone: boolean;
  assistantOpen: boolean;
  /** The appointment a reminder asked to show, for the calendar surface. */
  calendarTarget: { id: string; when: string } | null;
  setupOpen: boolean;
  signInFor: Account | null;
  menu: { folder: Folder | null; x: number; y: number } | null;
  driveSave: { accountId: string; ids: string[] } | null;
  commandsOpen: boolean;
  ribbonTab: RibbonTab;
  folderDialog: FolderDialogRequest | null;
  /** Counts midnights passed: the list's day headings change then. */
  day: number;
}

export type MainWindowEvent =
  | { type: 'surface'; surface: Surface }
  | { type: 'settingsRead'; settings: CheckedSettings }
  | { type: 'failed'; error: string | null }
  | { type: 'notice'; text: string | null }
  /** The banner closed: with it the offer of Google's extra permission, which the deletion hook keeps. */
  | { type: 'errorDismissed' }
  | { type: 'chose'; choice: SetStateAction<FolderChoice> }
  /** A folder picked in the tree: nothing stays selected. */
  | { type: 'picked'; choice: FolderChoice }
  | { type: 'searchTyped'; text: string }
  | { type: 'searchApplied' }
  | { type: 'selection'; update: SetStateAction<Selection> }
  /** The profile scope changed: back to the unified inbox with nothing selected or searched. */
  | { type: 'scopeChanged' }
  | { type: 'aiChoice'; choice: string | null }
  /** Whether the introduction is wanted, read from the AI choice and the accounts. */
  | { type: 'introduction'; wanted: boolean }
  | { type: 'introDone' }
  | { type: 'assistant'; open: boolean }
  | { type: 'calendarTarget'; target: { id: string; when: string } }
  | { type: 'setup'; open: boolean }
  | { type: 'signIn'; account: Account | null }
  | { type: 'menu'; menu: MainWindowState['menu'] }
  | { type: 'driveSave'; save: MainWindowState['driveSave'] }
  | { type: 'commands'; open: boolean }
  | { type: 'ribbonTab'; tab: RibbonTab }
  | { type: 'folderDialog'; request: FolderDialogRequest | null }
  | { type: 'midnight' };

export function initialMainWindow(surface: Surface): MainWindowState {
  return {
    surface,
    settings: null,
    error: null,
    notice: null,
    choice: UNIFIED_INBOX,
    searchText: '',
    search: '',
    selection: EMPTY_SELECTION,
    aiChoice: null,
    introOpen: false,
    introDone: false,
    assistantOpen: false,
    calendarTarget: null,
    setupOpen: false,
    signInFor: null,
    menu: null,
    driveSave: null,
    commandsOpen: false,
    ribbonTab: 'home',
    folderDialog: null,
    day: 0,
  };
}

function applied<T>(update: SetStateAction<T>, current: T): T {
  return typeof update === 'function' ? (update as (previous: T) => T)(current) : update;
}

export function reduceMainWindow(s: MainWindowState, e: MainWindowEvent): MainWindowState {
  switch (e.type) {
    case 'surface':
      return { ...s, surface: e.surface };
    case 'settingsRead':
      return { ...s, settings: e.settings };
    case 'failed':
      return { ...s, error: e.error };
    case 'notice':
      return { ...s, notice: e.text };
    case 'errorDismissed':
      return { ...s, error: null };
    case 'chose': {
      const choice = applied(e.choice, s.choice);
      return choice === s.choice ? s : { ...s, choice };
    }
    case 'picked':
      return { ...s, choice: e.choice, selection: EMPTY_SELECTION };
    case 'searchTyped':
      return { ...s, searchText: e.text };
    case 'searchApplied':
      return s.search === s.searchText ? s : { ...s, search: s.searchText };
    case 'selection': {
      const selection = applied(e.update, s.selection);
      return selection === s.selection ? s : { ...s, selection };
    }
    case 'scopeChanged':
      return { ...s, choice: UNIFIED_INBOX, selection: EMPTY_SELECTION, searchText: '', search: '' };
    case 'aiChoice':
      return s.aiChoice === e.choice ? s : { ...s, aiChoice: e.choice };
    case 'introduction':
      // Once offered, the introduction stays until the user closes or answers it, or a choice is seen to have
      // been made elsewhere: a status read that fails meanwhile does not take it away.
      if (e.wanted) return s.introOpen ? s : { ...s, introOpen: true };
      return s.aiChoice !== null && s.aiChoice !== 'undecided' && s.introOpen ? { ...s, introOpen: false } : s;
    case 'introDone':
      return { ...s, introDone: true };
    case 'assistant':
      return { ...s, assistantOpen: e.open };
    case 'calendarTarget':
      return { ...s, calendarTarget: e.target };
    case 'setup':
      return { ...s, setupOpen: e.open };
    case 'signIn':
      return { ...s, signInFor: e.account };
    case 'menu':
      return { ...s, menu: e.menu };
    case 'driveSave':
      return { ...s, driveSave: e.save };
    case 'commands':
      return { ...s, commandsOpen: e.open };
    case 'ribbonTab':
      return { ...s, ribbonTab: e.tab };
    case 'folderDialog':
      return { ...s, folderDialog: e.request };
    case 'midnight':
      return { ...s, day: s.day + 1 };
  }
}

/** The active profile and its scope key: a change of the key returns the mail surface to the unified inbox. */
export function profileScope(profiles: AccountProfileState | null): { profile: AccountProfile | null; key: string } {
  const profile = profiles?.profiles.find((p) => p.id === profiles.active_profile_id) ?? null;
  return { profile, key: profile ? `${profile.id}:${profile.account_ids.join(',')}` : 'all' };
}

/** Whether the mail keys may act: the mail surface shows and no dialog, menu or question is open over it. */
export function mailKeysQuiet(s: MainWindowState, askPermanent: boolean, transferOpen: boolean): boolean {
  return s.surface === 'mail' && !askPermanent && !s.setupOpen && !s.signInFor && !transferOpen && !s.commandsOpen && !s.menu && !s.folderDialog;
}
