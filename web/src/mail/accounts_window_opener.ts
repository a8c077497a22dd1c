// Opening the accounts window, on one account when asked. A window that is already open is first told
// which account to show and only then brought forward, so it never shows the old account in front. One
// opening runs at a time: a request made while one is pending joins it.
import { emitTo, openWindow } from '../bridge';
import { t } from '../i18n';

export const SELECT_ACCOUNT_EVENT = 'quillpost:select-account';

let pending: Promise<void> | null = null;

/** Rejects with the text to show when the window could not be opened. */
export function openAccountsWindow(account?: string): Promise<void> {
  if (pending) return pending;
  const url = account ? `index.html?view=accounts&account=${account}` : 'index.html?view=accounts';
  const opening = (async () => {
    // Reaches an open accounts window only; a new one reads the account from its address.
    if (account) await emitTo('accounts', SELECT_ACCOUNT_EVENT, account).catch(() => undefined);
    try {
      await openWindow({ label: 'accounts', url, title: t('Accounts, Quillpost'), width: 860, height: 700, minWidth: 660, minHeight: 500 });
    } catch {
      throw new Error(t('Accounts could not be opened. Please retry.'));
    }
  })().finally(() => {
    pending = null;
  });
  pending = opening;
  return opening;
}
