// The accounts window: the account list in stored order and the selected account's properties. Its state
// is accounts_window_state.ts, what it does use_accounts_window.ts; this file draws.
import { useEffect, useState } from 'react';
import type { Account, Identity, LocalId } from '../bindings';
import { inShell } from '../bridge';
import { msg, t } from '../i18n';
import { ConfirmDialog, ErrorBanner, Notice, OutsideShell, useLanguage } from '../app/common';
import { accountStatus, useOnline } from '../mail/mail_view';
import { AccountSetup } from './AccountSetup';
import { AccountColour } from './AccountColour';
import { accountName } from './account_name';
import { AutomaticReplies } from './AutomaticReplies';
import { DriveLink } from './DriveLink';
import { SyncStatusPanel } from './SyncStatusPanel';
import { windowChoices, windowKey } from './sync_windows';
import type { AccountForm, AccountsWindowEvent, AccountsWindowState } from './accounts_window_state';
import { useAccountsWindow } from './use_accounts_window';
import { Icon } from '../ui/icons';
import { behaviourOf } from './behaviour';
import './accounts-window.css';

export { WINDOW_CHOICES, windowChoices, windowKey } from './sync_windows';

type Dispatch = (e: AccountsWindowEvent) => void;

export function AccountsWindow(props: { account: string | null }) {
  useLanguage();
  const online = useOnline();
  const w = useAccountsWindow(props.account);
  const { state, dispatch, account } = w;
  if (!inShell()) return <OutsideShell text={msg('Open the Quillpost desktop app to access your local mail.')} />;
  return (
    <div className="accounts-window">
      <ErrorBanner text={state.error} onDismiss={() => dispatch({ type: 'errorDismissed' })} />
      <Notice text={state.notice} />
      <p className="hint">{t('Add an account, update its sign-in, set its name and colour, or change its mail synchronization window.')}</p>
      {!state.listed && !state.error && <p role="status">{t('Loading accounts…')}</p>}
      <div className="accounts-layout">
        <AccountList state={state} account={account} online={online} dispatch={dispatch} onMove={(a, delta) => void w.move(a, delta)} />
        {account && (
          <section className="account-properties" aria-label={t('Account properties')}>
            {behaviourOf(account).built_in ? (
              <>
                <p>{t('Mail on this computer')}</p>
                <p>{t('Local Folders cannot be removed.')}</p>
              </>
            ) : (
              <AccountProperties
                account={account}
                state={state}
                dispatch={dispatch}
                status={accountStatus(account, state.sync.get(account.id), online)}
                mailAccount={w.mailAccount}
                onSave={() => void w.save()}
                onReconnect={() => void w.reconnect(account.id)}
                onSyncNow={() => void w.syncNow(account.id)}
                onSaveSignature={(identity, text) => w.saveSignature(account.id, identity, text)}
                onError={w.fail}
              />
            )}
          </section>
        )}
      </div>
      <AccountDialogs
        state={state}
        account={account}
        dispatch={dispatch}
        onClose={w.closeDiscarding}
        onRemove={() => void w.remove()}
        onSetupDone={w.setupDone}
      />
    </div>
  );
}

/** "Your accounts" with the arrow keys between them, and the order buttons for the selected one. */
function AccountList(props: {
  state: AccountsWindowState;
  account: Account | null;
  online: boolean;
  dispatch: Dispatch;
  onMove: (account: Account, delta: number) => void;
}) {
  const { accounts, selected, sync } = props.state;
  const { account, dispatch } = props;
  const choose = (id: LocalId) => dispatch({ type: 'chosen', id });
  return (
    <section aria-labelledby="your-accounts">
      <h2 id="your-accounts">{t('Your accounts')}</h2>
      <ul role="listbox" aria-labelledby="your-accounts">
        {accounts.map((a, i) => (
          <li
            key={a.id}
            role="option"
            aria-selected={a.id === selected}
            tabIndex={a.id === selected ? 0 : -1}
            onClick={() => choose(a.id)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' || e.key === ' ') {
                e.preventDefault();
                choose(a.id);
              } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
                e.preventDefault();
                const next = accounts[i + (e.key === 'ArrowDown' ? 1 : -1)];
                if (next) {
                  choose(next.id);
                  (e.currentTarget.parentElement?.children[accounts.indexOf(next)] as HTMLElement | undefined)?.focus();
                }
              }
            }}
          >
            <span className="account-name">{a.display_name || a.email}</span>
            <span className="account-status">{accountStatus(a, sync.get(a.id), props.online).line}</span>
          </li>
        ))}
      </ul>
      {/* The order buttons act on the selected account: an option of the list holds no controls of its own. */}
      {account && (
        <div className="account-order" role="group" aria-label={t('Account order')}>
          <button
            type="button"
            aria-label={t('Move account up')}
            title={t('Move account up')}
            disabled={accounts.indexOf(account) <= 0}
            onClick={() => props.onMove(account, -1)}
          >
            <Icon name="moveUp" />
          </button>
          <button
            type="button"
            aria-label={t('Move account down')}
            title={t('Move account down')}
            disabled={accounts.indexOf(account) === accounts.length - 1}
            onClick={() => props.onMove(account, 1)}
          >
            <Icon name="moveDown" />
          </button>
        </div>
      )}
      <button type="button" onClick={() => dispatch({ type: 'setup', dialog: 'add' })}>
        {t('Add account')}
      </button>
    </section>
  );
}

/** The selected account's form: name, colour, offline mail, identities, replies, drive and sign-in. */
function AccountProperties(props: {
  account: Account;
  state: AccountsWindowState;
  dispatch: Dispatch;
  status: ReturnType<typeof accountStatus>;
  mailAccount: boolean;
  onSave: () => void;
  onReconnect: () => void;
  onSyncNow: () => void;
  onSaveSignature: (identity: Identity, text: string) => Promise<void>;
  onError: (e: unknown) => void;
}) {
  const { account, dispatch, status } = props;
  const { form, dirty, saving } = props.state;
  const change = (patch: Partial<AccountForm>) => dispatch({ type: 'edited', patch });
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        props.onSave();
      }}
    >
      <label>
        {t('Account name')}
        <input value={form.name} onChange={(e) => change({ name: e.target.value })} />
      </label>
      <label>
        {t('Email address')}
        <input value={account.email} readOnly />
      </label>
      <AccountColour value={form.colour} account={{ id: account.id, name: accountName(account) }} onChange={(colour) => change({ colour })} />
      {props.mailAccount && form.policy && <OfflineMail form={form} onChange={change} />}
      {props.mailAccount && !form.policy && !props.state.error && <p role="status">{t('Loading synchronization settings…')}</p>}
      {account.identities.length > 0 && (
        <fieldset>
          <legend>{t('Sender identities')}</legend>
          {account.identities.map((identity) => (
            <IdentitySignature key={identity.email} identity={identity} onSave={(text) => props.onSaveSignature(identity, text)} onError={props.onError} />
          ))}
        </fieldset>
      )}
      {props.mailAccount && (
        <fieldset>
          <legend>{t('Automatic replies')}</legend>
          <button type="button" onClick={() => dispatch({ type: 'oof', open: true })}>
            {t('Set automatic replies…')}
          </button>
        </fieldset>
      )}
      {behaviourOf(account).has_drive && <DriveLink key={account.id} account={account.id} />}
      <SyncStatusPanel account={account} sync={props.state.sync.get(account.id)} status={status} onSyncNow={props.onSyncNow} onReconnect={props.onReconnect} />
      <fieldset>
        <legend>{t('Sign-in')}</legend>
        {account.status === 'AuthRequired' && <p>{t('Sign in again to reconnect this account. Your downloaded mail stays on this computer.')}</p>}
        <p className="hint">{t('Credentials are stored in your operating system’s keychain.')}</p>
        <button type="button" onClick={() => dispatch({ type: 'setup', dialog: 'update' })}>
          {account.status === 'AuthRequired' ? t('Sign in') : t('Update sign-in')}
        </button>
        <button type="button" onClick={props.onReconnect}>
          {t('Reconnect')}
        </button>
      </fieldset>
      <div role="group" aria-label={t('Account actions')} className="account-actions">
        <button type="button" onClick={() => dispatch({ type: 'removeAsked', open: true })}>
          {t('Remove account…')}
        </button>
        <button type="button" disabled={!dirty || saving} onClick={() => dispatch({ type: 'reverted', account })}>
          {t('Revert')}
        </button>
        <button type="submit" disabled={!dirty || saving}>
          {t('Save changes')}
        </button>
      </div>
      {dirty && <p role="status">{t('Unsaved changes')}</p>}
    </form>
  );
}

function OfflineMail(props: { form: AccountForm; onChange: (patch: Partial<AccountForm>) => void }) {
  const policy = props.form.policy;
  if (!policy) return null;
  const choices = windowChoices(policy.window);
  return (
    <fieldset>
      <legend>{t('Offline mail')}</legend>
      <label>
        {t('Offline mail')}
        <select
          value={windowKey(policy.window)}
          onChange={(e) => {
            const picked = choices.find((c) => c.key === e.target.value);
            if (picked) props.onChange({ policy: { ...policy, window: picked.window } });
          }}
        >
          {choices.map((c) => (
            <option key={c.key} value={c.key}>
              {c.label}
            </option>
          ))}
        </select>
      </label>
      <label className="toggle">
        <input
          type="checkbox"
          checked={policy.download_on_open}
          onChange={(e) => props.onChange({ policy: { ...policy, download_on_open: e.target.checked } })}
        />
        {t('Download messages only when opened')}
      </label>
      <p className="hint">{t('All message headers are always synchronized. Existing downloads are kept.')}</p>
    </fieldset>
  );
}

/** The questions and dialogs over the window: leave or close with unsaved changes, remove, replies, set-up. */
function AccountDialogs(props: {
  state: AccountsWindowState;
  account: Account | null;
  dispatch: Dispatch;
  onClose: () => void;
  onRemove: () => void;
  onSetupDone: (added: Account) => void;
}) {
  const { state, account, dispatch } = props;
  return (
    <>
      {state.askLeave && (
        <ConfirmDialog
          title={t('Discard unsaved changes?')}
          confirmLabel={t('Discard changes')}
          onCancel={() => dispatch({ type: 'leaveAsked', answer: 'keep' })}
          onConfirm={() => dispatch({ type: 'leaveAsked', answer: 'discard' })}
        />
      )}
      {state.askClose && (
        <ConfirmDialog
          title={t('Discard unsaved changes?')}
          confirmLabel={t('Discard changes')}
          onCancel={() => dispatch({ type: 'closeAsked', open: false })}
          onConfirm={props.onClose}
        />
      )}
      {state.askRemove && account && (
        <ConfirmDialog
          title={t('Remove account?')}
          body={`${account.display_name || account.email}: ${t('This removes its downloaded mail, attachments, calendars, contacts, tasks and notes, including unsent drafts and local changes. Files shared with another account are kept. Cleanup continues in the background; you can keep using Quillpost.')} ${t('Unfinished transfers involving this account will be cancelled, including failed or paused transfers. Items already copied stay at their destination. Remaining items stay on the server.')}`}
          confirmLabel={t('Cancel transfers and remove account')}
          onCancel={() => dispatch({ type: 'removeAsked', open: false })}
          onConfirm={props.onRemove}
        />
      )}
      {state.oof && account && (
        <AutomaticReplies
          accountId={account.id}
          accountName={account.display_name || account.email}
          onClose={(saved) => {
            dispatch({ type: 'oof', open: false });
            if (saved) dispatch({ type: 'notice', text: t('Settings saved.') });
          }}
        />
      )}
      {state.setup && (
        <AccountSetup
          update={state.setup !== 'add' && account ? account : undefined}
          onClose={() => dispatch({ type: 'setup', dialog: null })}
          onAdded={props.onSetupDone}
        />
      )}
    </>
  );
}

/**
 * One sender identity and its signature: "Set signature" (none yet) or "Edit signature" opens the
 * editor, "Save signature" stores it on its own.
 */
function IdentitySignature(props: { identity: Identity; onSave: (text: string) => Promise<void>; onError: (e: unknown) => void }) {
  const stored = props.identity.signature_text ?? '';
  const [text, setText] = useState(stored);
  const [editing, setEditing] = useState(false);
  const [saving, setSaving] = useState(false);
  useEffect(() => setText(stored), [stored]);
  const label = props.identity.name ? `${props.identity.name} <${props.identity.email}>` : props.identity.email;
  return (
    <div className="identity">
      <p>{label}</p>
      {!editing && stored && <pre className="signature-preview">{stored}</pre>}
      {!editing ? (
        <button type="button" aria-label={`${stored ? t('Edit signature') : t('Set signature')} · ${props.identity.email}`} onClick={() => setEditing(true)}>
          {stored ? t('Edit signature') : t('Set signature')}
        </button>
      ) : (
        <>
          <label>
            {t('Signature for {0}', label)}
            <textarea value={text} autoFocus onChange={(e) => setText(e.target.value)} />
          </label>
          <button
            type="button"
            aria-label={`${t('Save signature')} · ${props.identity.email}`}
            disabled={saving || text === stored}
            onClick={() => {
              setSaving(true);
              props
                .onSave(text)
                .then(() => setEditing(false), props.onError)
                .finally(() => setSaving(false));
            }}
          >
            {t('Save signature')}
          </button>
        </>
      )}
    </div>
  );
}
