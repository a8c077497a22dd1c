// The accounts window's state and how each event changes it: the account list in stored order with the
// sync states, the selected account, its form against the stored values, and the open questions and dialogs.
import type { Account, LocalId, MailDownloadPolicy, SyncStatusEvent } from '../bindings';
import { windowKey } from './sync_windows';

export const DEFAULT_COLOUR = '#185b94';

/** What the form of the selected account holds. */
export interface AccountForm {
  name: string;
  colour: string;
  policy: MailDownloadPolicy | null;
}

/** The dialogs the window opens over itself. */
export type SetupDialog = 'add' | 'update';

export interface AccountsWindowState {
  /** In stored order. */
  accounts: Account[];
  /** The list was read at least once. */
  listed: boolean;
  sync: ReadonlyMap<LocalId, SyncStatusEvent>;
  selected: LocalId | null;
  form: AccountForm;
  /** The selected account's stored download policy (null until read, or for an account without mail). */
  policy: MailDownloadPolicy | null;
  dirty: boolean;
  saving: boolean;
  error: string | null;
  notice: string | null;
  /** The account to show once the user agrees to discard the form's changes. */
  askLeave: LocalId | null;
  askRemove: boolean;
  askClose: boolean;
  setup: SetupDialog | null;
  oof: boolean;
}

export type AccountsWindowEvent =
  | { type: 'loaded'; accounts: Account[]; states: SyncStatusEvent[] }
  | { type: 'failed'; error: string }
  | { type: 'errorDismissed' }
  | { type: 'notice'; text: string | null }
  /** A click or a key in the list: with unsaved changes the window asks first. */
  | { type: 'chosen'; id: LocalId }
  /** An account shown without asking (after a question was answered, an account added or removed). */
  | { type: 'selected'; id: LocalId | null }
  /** The shell asks for one account ("quillpost:select-account"); an unknown one is ignored. */
  | { type: 'selectionAsked'; id: LocalId; notice: string }
  | { type: 'formReset'; account: Account | null }
  | { type: 'policyRead'; policy: MailDownloadPolicy }
  | { type: 'edited'; patch: Partial<AccountForm> }
  | { type: 'reverted'; account: Account }
  | { type: 'saveStarted' }
  | { type: 'accountUpdated'; account: Account }
  | { type: 'policySaved'; policy: MailDownloadPolicy }
  | { type: 'saved'; notice: string }
  | { type: 'saveEnded' }
  | { type: 'leaveAsked'; answer: 'discard' | 'keep' }
  | { type: 'removeAsked'; open: boolean }
  | { type: 'closeAsked'; open: boolean }
  | { type: 'setup'; dialog: SetupDialog | null }
  | { type: 'oof'; open: boolean };

export function initialAccountsWindow(account: LocalId | null): AccountsWindowState {
  return {
    accounts: [],
    listed: false,
    sync: new Map(),
    selected: account,
    form: { name: '', colour: DEFAULT_COLOUR, policy: null },
    policy: null,
    dirty: false,
    saving: false,
    error: null,
    notice: null,
    askLeave: null,
    askRemove: false,
    askClose: false,
    setup: null,
    oof: false,
  };
}

export function samePolicy(a: MailDownloadPolicy | null, b: MailDownloadPolicy | null): boolean {
  if (!a || !b) return a === b;
  return a.download_on_open === b.download_on_open && windowKey(a.window) === windowKey(b.window);
}

/** Whether something is open that another account's selection would lose: unsaved changes or a dialog. */
export function holdsSelection(s: AccountsWindowState): boolean {
  return s.dirty || s.askLeave !== null || s.askRemove || s.setup !== null || s.oof;
}

export function selectedAccount(s: AccountsWindowState): Account | null {
  return s.accounts.find((a) => a.id === s.selected) ?? null;
}

export function reduceAccountsWindow(s: AccountsWindowState, e: AccountsWindowEvent): AccountsWindowState {
  switch (e.type) {
    case 'loaded': {
      const accounts = [...e.accounts].sort((a, b) => a.order - b.order);
      const selected = s.selected && accounts.some((a) => a.id === s.selected) ? s.selected : (accounts[0]?.id ?? null);
      return { ...s, accounts, listed: true, sync: new Map(e.states.map((state) => [state.account_id, state])), selected };
    }
    case 'failed':
      return { ...s, error: e.error };
    case 'errorDismissed':
      return { ...s, error: null };
    case 'notice':
      return { ...s, notice: e.text };
    case 'chosen':
      if (e.id === s.selected) return s;
      return s.dirty ? { ...s, askLeave: e.id } : { ...s, selected: e.id };
    case 'selected':
      return { ...s, selected: e.id };
    case 'selectionAsked':
      if (!s.accounts.some((a) => a.id === e.id) || e.id === s.selected) return s;
      return holdsSelection(s) ? { ...s, notice: e.notice } : { ...s, selected: e.id };
    case 'formReset':
      return {
        ...s,
        form: { name: e.account?.display_name ?? '', colour: e.account?.colour ?? DEFAULT_COLOUR, policy: null },
        policy: null,
        dirty: false,
      };
    case 'policyRead':
      return { ...s, policy: e.policy, form: { ...s.form, policy: e.policy } };
    case 'edited':
      return { ...s, form: { ...s.form, ...e.patch }, dirty: true };
    case 'reverted':
      return { ...s, form: { name: e.account.display_name, colour: e.account.colour, policy: s.policy }, dirty: false };
    case 'saveStarted':
      return { ...s, saving: true };
    case 'accountUpdated':
      return { ...s, accounts: s.accounts.map((a) => (a.id === e.account.id ? e.account : a)) };
    case 'policySaved':
      return { ...s, policy: e.policy };
    case 'saved':
      return { ...s, dirty: false, notice: e.notice };
    case 'saveEnded':
      return { ...s, saving: false };
    case 'leaveAsked':
      if (s.askLeave === null) return s;
      return e.answer === 'discard' ? { ...s, selected: s.askLeave, askLeave: null } : { ...s, askLeave: null };
    case 'removeAsked':
      return { ...s, askRemove: e.open };
    case 'closeAsked':
      return { ...s, askClose: e.open };
    case 'setup':
      return { ...s, setup: e.dialog };
    case 'oof':
      return { ...s, oof: e.open };
  }
}
