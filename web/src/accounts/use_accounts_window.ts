// What the accounts window does: reads the accounts and their sync states (again 250 ms after store and
// sync notices, only while visible), follows the shell's "select this account", reads the selected
// account's download policy, saves, moves and removes accounts, and guards the window's close.
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef } from 'react';
import type { Account, Identity, JsonValue, LocalId, SyncStatusEvent } from '../bindings';
import { backend, closeWindow, inShell, listen, listenShell } from '../bridge';
import { failureText, t } from '../i18n';
import { readSettings } from '../settings';
import { initialAccountsWindow, reduceAccountsWindow, samePolicy, selectedAccount, type AccountsWindowEvent } from './accounts_window_state';
import { visibleReloads } from '../ui/visible_reloads';
import { SELECT_ACCOUNT_EVENT } from '../mail/accounts_window_opener';
import { behaviourOf } from './behaviour';

/** The payload of SELECT_ACCOUNT_EVENT, by which an opener asks this window to show one account: its id. */
type SelectAccountPayload = LocalId;

/** Reads the accounts and sync states; an answer overtaken by a newer read is dropped. */
function useAccountList(dispatch: (e: AccountsWindowEvent) => void) {
  const seq = useRef(0);
  return useCallback(async () => {
    const mine = ++seq.current;
    try {
      // Sync states only add status lines: the list shows without them.
      const statesCall = backend.syncStatus().catch((e) => {
        dispatch({ type: 'failed', error: failureText(e) });
        return [] as SyncStatusEvent[];
      });
      const [accounts, states] = await Promise.all([backend.accountsList(), statesCall]);
      if (mine === seq.current) dispatch({ type: 'loaded', accounts, states });
    } catch (e) {
      if (mine === seq.current) dispatch({ type: 'failed', error: failureText(e) });
    }
  }, [dispatch]);
}

/** The first read, then reloads 250 ms after notices while the window is visible; the shell's selection. */
function useAccountEvents(load: () => Promise<void>, dispatch: (e: AccountsWindowEvent) => void) {
  useEffect(() => {
    if (!inShell()) return;
    const settingsFailed = (e: unknown) => dispatch({ type: 'failed', error: failureText(e) });
    readSettings().catch(settingsFailed);
    void load();
    const reloads = visibleReloads(() => void load());
    const offs = [
      listen('store:changed', (n) => {
        if (n.scope === 'settings') readSettings().catch(settingsFailed);
        reloads.ask();
      }),
      listen('sync:status', reloads.ask),
      listenShell<SelectAccountPayload>(SELECT_ACCOUNT_EVENT, (id) =>
        dispatch({ type: 'selectionAsked', id, notice: t('Close the current account dialog before selecting another account.') }),
      ),
    ];
    return () => {
      offs.forEach((off) => off());
      reloads.dispose();
    };
  }, [load, dispatch]);
}

export function useAccountsWindow(initial: LocalId | null) {
  const [state, dispatch] = useReducer(reduceAccountsWindow, initial, initialAccountsWindow);
  const latest = useRef(state);
  latest.current = state;
  const closing = useRef(false);
  const load = useAccountList(dispatch);
  useAccountEvents(load, dispatch);
  const fail = useCallback((e: unknown) => dispatch({ type: 'failed', error: failureText(e) }), []);

  // Closing the window with unsaved changes asks first; the close goes ahead once they are discarded.
  useEffect(() => {
    const onBeforeUnload = (e: BeforeUnloadEvent) => {
      if (closing.current || !latest.current.dirty) return;
      dispatch({ type: 'closeAsked', open: true });
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', onBeforeUnload);
    return () => window.removeEventListener('beforeunload', onBeforeUnload);
  }, []);

  const account = selectedAccount(state);
  const mailAccount = account !== null && behaviourOf(account).syncs_with_server && behaviourOf(account).has_mail;

  // A new selection (or new stored values) resets the form before it is shown, then reads the
  // account's download policy.
  useLayoutEffect(() => {
    dispatch({ type: 'formReset', account });
    if (!account || !mailAccount) return;
    let live = true;
    backend.mailDownloadPolicy({ account: account.id }).then(
      (policy) => live && dispatch({ type: 'policyRead', policy }),
      (e) => live && fail(e),
    );
    return () => {
      live = false;
    };
  }, [account?.id, account?.display_name, account?.colour, mailAccount]);

  const move = async (a: Account, delta: number) => {
    try {
      await backend.accountsUpdate({ id: a.id, patch: { order: state.accounts.indexOf(a) + delta } });
      await load();
    } catch (e) {
      fail(e);
    }
  };

  /** Saves the changed fields, then the download policy if it changed; a failure keeps the form as it is. */
  const save = async () => {
    if (!account || state.saving) return;
    const { form, policy } = state;
    dispatch({ type: 'saveStarted' });
    try {
      const patch: { [key: string]: JsonValue } = {};
      if (form.name !== account.display_name) patch.display_name = form.name;
      if (form.colour !== account.colour) patch.colour = form.colour;
      if (Object.keys(patch).length) {
        const updated = await backend.accountsUpdate({ id: account.id, patch });
        if (updated.id === account.id) dispatch({ type: 'accountUpdated', account: updated });
      }
      if (form.policy && !samePolicy(form.policy, policy)) {
        await backend.mailSetDownloadPolicy({ account: account.id, policy: form.policy });
        dispatch({ type: 'policySaved', policy: form.policy });
      }
      dispatch({ type: 'saved', notice: t('Account settings saved.') });
      void load();
    } catch (e) {
      fail(e);
    } finally {
      dispatch({ type: 'saveEnded' });
    }
  };

  const remove = async () => {
    if (!account) return;
    dispatch({ type: 'removeAsked', open: false });
    dispatch({ type: 'notice', text: t('Cancelling transfers and removing…') });
    try {
      // The question promised it: the account's unfinished transfers and file jobs are cancelled and
      // settled first, which the ordinary removal would refuse to do.
      await backend.accountsCancelTransfersAndRemove({ id: account.id });
      dispatch({ type: 'selected', id: null });
      dispatch({ type: 'notice', text: null });
      await load();
    } catch (e) {
      dispatch({ type: 'notice', text: null });
      fail(e);
    }
  };

  const reconnect = (id: LocalId) =>
    backend.accountsReconnect({ id }).then(() => dispatch({ type: 'notice', text: t('Reconnect requested. Waiting for the account status to update.') }), fail);

  const syncNow = (id: LocalId) =>
    backend.syncNow({ accountId: id }).then(() => dispatch({ type: 'notice', text: t('Sync requested. Waiting for the account status to update.') }), fail);

  /** The close the user agreed to after being asked about unsaved changes. */
  const closeDiscarding = () => {
    dispatch({ type: 'closeAsked', open: false });
    closing.current = true;
    closeWindow().catch((e) => {
      closing.current = false;
      fail(e);
    });
  };

  /** An account added, or its sign-in changed, in the set-up dialog. */
  const setupDone = (added: Account) => {
    const adding = state.setup === 'add';
    dispatch({ type: 'setup', dialog: null });
    dispatch({ type: 'notice', text: adding ? t('Connection checked. Account added.') : t('Credentials saved. Reconnecting…') });
    void load().then(() => dispatch({ type: 'selected', id: added.id }));
  };

  /** Stores one identity's signature on its own ("accounts.set_signature"), then reads the accounts again. */
  const saveSignature = (accountId: LocalId, identity: Identity, text: string) =>
    backend.accountsSetSignature({ account: accountId, identityEmail: identity.email, signatureText: text }).then(() => void load());

  return {
    state,
    dispatch,
    account,
    mailAccount,
    fail,
    move,
    save,
    remove,
    reconnect,
    syncNow,
    closeDiscarding,
    setupDone,
    saveSignature,
  };
}
