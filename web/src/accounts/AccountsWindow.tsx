// The accounts window: the account list in stored order and the selected account's properties.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Account } from '../bindings';
import { inShell, invoke, listen } from '../bridge';
import { failureText, msg, t } from '../i18n';
import { ConfirmDialog, ErrorBanner, Notice, OutsideShell, useLanguage } from '../app/common';

export function AccountsWindow(props: { account: string | null }) {
  useLanguage();
  const [accounts, setAccounts] = useState<Account[]>([]);
  const [selected, setSelected] = useState<string | null>(props.account);
  const [name, setName] = useState('');
  const [dirty, setDirty] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [askLeave, setAskLeave] = useState<string | null>(null);
  const state = useRef({ selected, dirty, accounts });
  state.current = { selected, dirty: dirty || askLeave !== null, accounts };

  const load = useCallback(async () => {
    try {
      const list = await invoke<Account[]>('accounts.list');
      list.sort((a, b) => a.order - b.order);
      setAccounts(list);
      setSelected((s) => (s && list.some((a) => a.id === s) ? s : (list[0]?.id ?? null)));
    } catch (e) {
      setError(failureText(e));
    }
  }, []);

  useEffect(() => {
    if (!inShell()) return;
    void load();
    let timer: ReturnType<typeof setTimeout> | null = null;
    const later = () => {
      if (timer) return;
      timer = setTimeout(() => {
        timer = null;
        void load();
      }, 250);
    };
    const offs = [
      listen('store:changed', later),
      listen('sync:status', later),
      listen('quillpost:select-account', (id) => {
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
      if (timer) clearTimeout(timer);
    };
  }, [load]);

  const account = accounts.find((a) => a.id === selected) ?? null;
  useEffect(() => {
    setName(account?.display_name ?? '');
    setDirty(false);
  }, [account?.id, account?.display_name]);

  if (!inShell()) return <OutsideShell text={msg('Open the Quillpost desktop app to access your local mail.')} />;

  const move = async (a: Account, delta: number) => {
    const index = accounts.indexOf(a);
    try {
      await invoke('accounts.update', { id: a.id, patch: { order: index + delta } });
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

  return (
    <div className="accounts-window">
      <ErrorBanner text={error} onDismiss={() => setError(null)} />
      <Notice text={notice} />
      <div className="accounts-layout">
        <section aria-labelledby="your-accounts">
          <h2 id="your-accounts">{t('Your accounts')}</h2>
          <ul role="listbox" aria-labelledby="your-accounts">
            {accounts.map((a, i) => (
              <li key={a.id} role="option" aria-selected={a.id === selected} tabIndex={a.id === selected ? 0 : -1} onClick={() => choose(a.id)} onKeyDown={(e) => e.key === 'Enter' && choose(a.id)}>
                <span>{a.display_name || a.email}</span>
                <button type="button" aria-label={t('Move account up')} disabled={i === 0} onClick={(e) => { e.stopPropagation(); void move(a, -1); }}>↑</button>
                <button type="button" aria-label={t('Move account down')} disabled={i === accounts.length - 1} onClick={(e) => { e.stopPropagation(); void move(a, 1); }}>↓</button>
              </li>
            ))}
          </ul>
        </section>
        {account && (
          <section className="account-properties" aria-label={t('Account properties')}>
            {account.kind === 'Local' ? (
              <>
                <p>{t('Mail on this computer')}</p>
                <p>{t('Local Folders cannot be removed.')}</p>
              </>
            ) : (
              <form onSubmit={(e) => e.preventDefault()}>
                <label>
                  {t('Account name')}
                  <input value={name} onChange={(e) => { setName(e.target.value); setDirty(true); }} />
                </label>
                <label>
                  {t('Email address')}
                  <input value={account.email} readOnly />
                </label>
                <button type="button" disabled={!dirty} onClick={() => { setName(account.display_name); setDirty(false); }}>{t('Revert')}</button>
                <button
                  type="button"
                  disabled={!dirty}
                  onClick={() =>
                    invoke<Account>('accounts.update', { id: account.id, patch: { display_name: name } }).then(
                      () => { setDirty(false); setNotice(t('Account settings saved.')); void load(); },
                      (e) => setError(failureText(e)),
                    )
                  }
                >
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
    </div>
  );
}
