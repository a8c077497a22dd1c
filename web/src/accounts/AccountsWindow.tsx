// The accounts window: the account list in stored order and the selected account's properties.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { Account, AccountServerSettings, Identity, JsonValue, LocalId, MailDownloadPolicy, SyncStatusEvent } from '../bindings';
import { backend, closeWindow, inShell, listen, listenShell } from '../bridge';
import { failureText, msg, t, translateBackendMessage } from '../i18n';
import { readSettings } from '../settings';
import { ConfirmDialog, ErrorBanner, Notice, OutsideShell, useLanguage } from '../app/common';
import { accountStatus, useOnline } from '../mail/mail_view';
import { AccountSetup } from './AccountSetup';
import { AutomaticReplies } from './AutomaticReplies';
import { DriveLink } from './DriveLink';
import { kindSetup } from './kinds';
import { serverLines } from './server_settings';
import { windowChoices, windowKey } from './sync_windows';
import { Icon } from '../ui/icons';

export { WINDOW_CHOICES, windowChoices, windowKey } from './sync_windows';

/** The shell asks this window to show one account (the back end's events do not include it). */
const SELECT_ACCOUNT_EVENT = 'quillpost:select-account';
/** Its payload: the account's id. */
type SelectAccountPayload = LocalId;

interface Form {
  name: string;
  colour: string;
  policy: MailDownloadPolicy | null;
}

function samePolicy(a: MailDownloadPolicy | null, b: MailDownloadPolicy | null): boolean {
  if (!a || !b) return a === b;
  return a.download_on_open === b.download_on_open && windowKey(a.window) === windowKey(b.window);
}

export function AccountsWindow(props: { account: string | null }) {
  useLanguage();
  const [accounts, setAccounts] = useState<Account[]>([]);
  const [sync, setSync] = useState<Map<string, SyncStatusEvent>>(new Map());
  const online = useOnline();
  const [selected, setSelected] = useState<string | null>(props.account);
  const [form, setForm] = useState<Form>({ name: '', colour: '#185b94', policy: null });
  const [policy, setPolicy] = useState<MailDownloadPolicy | null>(null);
  const [dirty, setDirty] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [askLeave, setAskLeave] = useState<string | null>(null);
  const [askRemove, setAskRemove] = useState(false);
  const [askClose, setAskClose] = useState(false);
  const closing = useRef(false);
  const [setup, setSetup] = useState<'add' | 'update' | 'change' | null>(null);
  const [oof, setOof] = useState(false);
  const [servers, setServers] = useState<{ account: LocalId; shown: AccountServerSettings } | null>(null);
  const state = useRef({ selected, dirty, accounts });
  state.current = { selected, dirty: dirty || askLeave !== null || askRemove || setup !== null || oof, accounts };
  const seq = useRef(0);

  const load = useCallback(async () => {
    const mine = ++seq.current;
    try {
      // Sync states only add status lines: the list shows without them.
      const statesCall = backend.syncStatus().catch((e) => {
        setError(failureText(e));
        return [] as SyncStatusEvent[];
      });
      const [list, states] = await Promise.all([backend.accountsList(), statesCall]);
      if (mine !== seq.current) return;
      list.sort((a, b) => a.order - b.order);
      setAccounts(list);
      setSync(new Map((states ?? []).map((s) => [s.account_id, s])));
      setSelected((s) => (s && list.some((a) => a.id === s) ? s : (list[0]?.id ?? null)));
    } catch (e) {
      if (mine === seq.current) setError(failureText(e));
    }
  }, []);

  useEffect(() => {
    if (!inShell()) return;
    readSettings().catch((e) => setError(failureText(e)));
    void load();
    let timer: ReturnType<typeof setTimeout> | null = null;
    let missed = false;
    // Reloads wait 250 ms and happen only while the window is visible.
    const later = () => {
      if (document.hidden) {
        missed = true;
        return;
      }
      if (timer) return;
      timer = setTimeout(() => {
        timer = null;
        void load();
      }, 250);
    };
    const onVisible = () => {
      if (!document.hidden && missed) {
        missed = false;
        later();
      }
    };
    document.addEventListener('visibilitychange', onVisible);
    const offs = [
      listen('store:changed', (n) => {
        if (n.scope === 'settings') readSettings().catch((e) => setError(failureText(e)));
        later();
      }),
      listen('sync:status', later),
      listenShell<SelectAccountPayload>(SELECT_ACCOUNT_EVENT, (id) => {
        const s = state.current;
        if (!s.accounts.some((a) => a.id === id) || id === s.selected) return;
        if (s.dirty) {
          setNotice(t('Close the current account dialog before selecting another account.'));
          return;
        }
        setSelected(id);
      }),
    ];
    return () => {
      offs.forEach((off) => off());
      document.removeEventListener('visibilitychange', onVisible);
      if (timer) clearTimeout(timer);
    };
  }, [load]);

  // Closing the window with unsaved changes asks first; the close goes ahead once they are discarded.
  const unsaved = useRef(false);
  unsaved.current = dirty;
  useEffect(() => {
    const onBeforeUnload = (e: BeforeUnloadEvent) => {
      if (closing.current || !unsaved.current) return;
      setAskClose(true);
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', onBeforeUnload);
    return () => window.removeEventListener('beforeunload', onBeforeUnload);
  }, []);

  const account = accounts.find((a) => a.id === selected) ?? null;
  const mailAccount = account !== null && account.behaviour.syncs_with_server && account.behaviour.has_mail;
  // Accounts signed in with a password show the servers and user name they were set up with.
  const passwordAccount = account !== null && !account.behaviour.built_in && account.behaviour.syncs_with_server && !kindSetup(account.kind)?.browserSignIn;
  const serversOf = passwordAccount ? account.id : null;
  const serverSeq = useRef(0);
  const loadServers = useCallback((id: LocalId | null) => {
    const mine = ++serverSeq.current;
    if (!id) return;
    backend.accountsServerSettings({ id }).then(
      (shown) => {
        if (mine === serverSeq.current) setServers({ account: id, shown });
      },
      (e) => {
        if (mine === serverSeq.current) setError(failureText(e));
      },
    );
  }, []);
  useEffect(() => {
    if (inShell()) loadServers(serversOf);
  }, [serversOf, loadServers]);
  const shownServers = servers && account && servers.account === account.id ? servers.shown : null;

  // A new selection (or new stored values) resets the form before it is shown, then reads the
  // account's download policy.
  useLayoutEffect(() => {
    setForm({ name: account?.display_name ?? '', colour: account?.colour ?? '#185b94', policy: null });
    setPolicy(null);
    setDirty(false);
    if (!account || !mailAccount) return;
    let live = true;
    backend.mailDownloadPolicy({ account: account.id }).then(
      (p) => {
        if (!live) return;
        setPolicy(p);
        setForm((f) => ({ ...f, policy: p }));
      },
      (e) => live && setError(failureText(e)),
    );
    return () => {
      live = false;
    };
  }, [account?.id, account?.display_name, account?.colour, mailAccount]);

  if (!inShell()) return <OutsideShell text={msg('Open the Quillpost desktop app to access your local mail.')} />;

  const change = (patch: Partial<Form>) => {
    setForm((f) => ({ ...f, ...patch }));
    setDirty(true);
  };

  const move = async (a: Account, delta: number) => {
    const index = accounts.indexOf(a);
    try {
      await backend.accountsUpdate({ id: a.id, patch: { order: index + delta } });
      await load();
    } catch (e) {
      setError(failureText(e));
    }
  };

  const choose = (id: string) => {
    if (id === selected) return;
    if (dirty) setAskLeave(id);
    else setSelected(id);
  };

  /** Saves the changed fields, then the download policy if it changed; a failure keeps the form as it is. */
  const save = async () => {
    if (!account || saving) return;
    setSaving(true);
    try {
      const patch: { [key: string]: JsonValue } = {};
      if (form.name !== account.display_name) patch.display_name = form.name;
      if (form.colour !== account.colour) patch.colour = form.colour;
      if (Object.keys(patch).length) {
        const updated = await backend.accountsUpdate({ id: account.id, patch });
        if (updated && typeof updated === 'object' && updated.id === account.id) {
          setAccounts((list) => list.map((a) => (a.id === updated.id ? updated : a)));
        }
      }
      if (form.policy && !samePolicy(form.policy, policy)) {
        await backend.mailSetDownloadPolicy({ account: account.id, policy: form.policy });
        setPolicy(form.policy);
      }
      setDirty(false);
      setNotice(t('Account settings saved.'));
      void load();
    } catch (e) {
      setError(failureText(e));
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    if (!account) return;
    setAskRemove(false);
    setNotice(t('Cancelling transfers and removing…'));
    try {
      // The question promised it: the account's unfinished transfers and file jobs are cancelled and
      // settled first, which the ordinary removal would refuse to do.
      await backend.accountsCancelTransfersAndRemove({ id: account.id });
      setSelected(null);
      setNotice(null);
      await load();
    } catch (e) {
      setNotice(null);
      setError(failureText(e));
    }
  };

  const choices = windowChoices(form.policy?.window ?? null);
  return (
    <div className="accounts-window">
      <ErrorBanner text={error} onDismiss={() => setError(null)} />
      <Notice text={notice} />
      <div className="accounts-layout">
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
                <span className="account-status">{accountStatus(a, sync.get(a.id), online).line}</span>
              </li>
            ))}
          </ul>
          {/* The order buttons act on the selected account: an option of the list holds no controls of its own. */}
          {account && (
            <div className="account-order">
              <button
                type="button"
                aria-label={t('Move account up')}
                title={t('Move account up')}
                disabled={accounts.indexOf(account) <= 0}
                onClick={() => void move(account, -1)}
              >
                <Icon name="moveUp" />
              </button>
              <button
                type="button"
                aria-label={t('Move account down')}
                title={t('Move account down')}
                disabled={accounts.indexOf(account) === accounts.length - 1}
                onClick={() => void move(account, 1)}
              >
                <Icon name="moveDown" />
              </button>
            </div>
          )}
          <button type="button" onClick={() => setSetup('add')}>
            {t('Add account')}
          </button>
        </section>
        {account && (
          <section className="account-properties" aria-label={t('Account properties')}>
            {account.behaviour.built_in ? (
              <>
                <p>{t('Mail on this computer')}</p>
                <p>{t('Local Folders cannot be removed.')}</p>
              </>
            ) : (
              <form
                onSubmit={(e) => {
                  e.preventDefault();
                  void save();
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
                <label>
                  {t('Account colour')}
                  <input type="color" value={form.colour} onChange={(e) => change({ colour: e.target.value })} />
                </label>
                {mailAccount && form.policy && (
                  <fieldset>
                    <legend>{t('Offline mail')}</legend>
                    <label>
                      {t('Offline mail')}
                      <select
                        value={windowKey(form.policy.window)}
                        onChange={(e) => {
                          const picked = choices.find((c) => c.key === e.target.value);
                          if (picked && form.policy) change({ policy: { ...form.policy, window: picked.window } });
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
                        checked={form.policy.download_on_open}
                        onChange={(e) => form.policy && change({ policy: { ...form.policy, download_on_open: e.target.checked } })}
                      />
                      {t('Download messages only when opened')}
                    </label>
                  </fieldset>
                )}
                {account.identities.length > 0 && (
                  <fieldset>
                    <legend>{t('Sender identities')}</legend>
                    {account.identities.map((identity) => (
                      <IdentitySignature
                        key={identity.email}
                        account={account.id}
                        identity={identity}
                        onSaved={() => void load()}
                        onError={(e) => setError(failureText(e))}
                      />
                    ))}
                  </fieldset>
                )}
                {mailAccount && (
                  <fieldset>
                    <legend>{t('Automatic replies')}</legend>
                    <button type="button" onClick={() => setOof(true)}>
                      {t('Set automatic replies…')}
                    </button>
                  </fieldset>
                )}
                {account.behaviour.has_drive && <DriveLink key={account.id} account={account.id} />}
                {passwordAccount && (
                  <fieldset>
                    <legend>{t('Server settings')}</legend>
                    {shownServers && (
                      <dl className="detected-servers">
                        {serverLines(shownServers.settings.endpoints).map((line, i) => (
                          <div key={line.label + i}>
                            <dt>{t(line.label)}</dt>
                            <dd>{line.translate ? t(line.value) : line.value}</dd>
                          </div>
                        ))}
                        <div>
                          <dt>{t('User name')}</dt>
                          <dd>{shownServers.user_name ?? account.email}</dd>
                        </div>
                      </dl>
                    )}
                    <button type="button" onClick={() => setSetup('change')}>
                      {t('Change…')}
                    </button>
                  </fieldset>
                )}
                <fieldset>
                  <legend>{t('Sign-in')}</legend>
                  <p className="account-status">{accountStatus(account, sync.get(account.id), online).line}</p>
                  {accountStatus(account, sync.get(account.id), online).detail && (
                    <p className="account-detail">{translateBackendMessage(accountStatus(account, sync.get(account.id), online).detail!)}</p>
                  )}
                  <button type="button" onClick={() => setSetup('update')}>
                    {account.status === 'AuthRequired' ? t('Sign in') : t('Update sign-in')}
                  </button>
                  <button
                    type="button"
                    onClick={() =>
                      backend.accountsReconnect({ id: account.id }).then(
                        () => setNotice(t('Reconnect requested. Waiting for the account status to update.')),
                        (e) => setError(failureText(e)),
                      )
                    }
                  >
                    {t('Reconnect')}
                  </button>
                </fieldset>
                <button type="button" onClick={() => setAskRemove(true)}>
                  {t('Remove account…')}
                </button>
                <button
                  type="button"
                  disabled={!dirty || saving}
                  onClick={() => {
                    setForm({ name: account.display_name, colour: account.colour, policy });
                    setDirty(false);
                  }}
                >
                  {t('Revert')}
                </button>
                <button type="submit" disabled={!dirty || saving}>
                  {t('Save changes')}
                </button>
                {dirty && <p role="status">{t('Unsaved changes')}</p>}
              </form>
            )}
          </section>
        )}
      </div>
      {askLeave && (
        <ConfirmDialog
          title={t('Discard unsaved changes?')}
          confirmLabel={t('Discard changes')}
          onCancel={() => setAskLeave(null)}
          onConfirm={() => {
            setSelected(askLeave);
            setAskLeave(null);
          }}
        />
      )}
      {askClose && (
        <ConfirmDialog
          title={t('Discard unsaved changes?')}
          confirmLabel={t('Discard changes')}
          onCancel={() => setAskClose(false)}
          onConfirm={() => {
            setAskClose(false);
            closing.current = true;
            closeWindow().catch((e) => {
              closing.current = false;
              setError(failureText(e));
            });
          }}
        />
      )}
      {askRemove && account && (
        <ConfirmDialog
          title={t('Remove account?')}
          body={`${account.display_name || account.email}: ${t('This removes its downloaded mail, attachments, calendars, contacts, tasks and notes, including unsent drafts and local changes. Files shared with another account are kept. Cleanup continues in the background; you can keep using Quillpost.')} ${t('Unfinished transfers involving this account will be cancelled, including failed or paused transfers. Items already copied stay at their destination. Remaining items stay on the server.')}`}
          confirmLabel={t('Cancel transfers and remove account')}
          onCancel={() => setAskRemove(false)}
          onConfirm={() => void remove()}
        />
      )}
      {oof && account && (
        <AutomaticReplies
          accountId={account.id}
          accountName={account.display_name || account.email}
          onClose={(saved) => {
            setOof(false);
            if (saved) setNotice(t('Settings saved.'));
          }}
        />
      )}
      {setup && (
        <AccountSetup
          update={setup !== 'add' && account ? account : undefined}
          servers={setup === 'change' && shownServers ? shownServers : undefined}
          onClose={() => setSetup(null)}
          onAdded={(added) => {
            setSetup(null);
            setNotice(t('Account settings saved.'));
            void load().then(() => setSelected(added.id));
            loadServers(added.id);
          }}
        />
      )}
    </div>
  );
}

/**
 * One sender identity and its signature: "Set signature" (none yet) or "Edit signature" opens the
 * editor, "Save signature" stores it on its own ("accounts.set_signature").
 */
function IdentitySignature(props: { account: string; identity: Identity; onSaved: () => void; onError: (e: unknown) => void }) {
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
            {`${t('Signature')} · ${label}`}
            <textarea value={text} autoFocus onChange={(e) => setText(e.target.value)} />
          </label>
          <button
            type="button"
            aria-label={`${t('Save signature')} · ${props.identity.email}`}
            disabled={saving || text === stored}
            onClick={() => {
              setSaving(true);
              backend
                .accountsSetSignature({ account: props.account, identityEmail: props.identity.email, signatureText: text })
                .then(() => {
                  setEditing(false);
                  props.onSaved();
                }, props.onError)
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
