// A single message in its own window.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Account, MessageDetail } from '../bindings';
import { CommandError, inShell, invoke, listen, openWindow } from '../bridge';
import { failureText, msg, t } from '../i18n';
import { readSettings, type CheckedSettings } from '../settings';
import { ErrorBanner, Notice, OutsideShell, useLanguage } from '../app/common';
import { loadImages, ReadingView } from '../mail/ReadingView';

const REPLY_KINDS = new Set(['Corvane', 'ExchangeEws', 'MicrosoftGraph', 'Gmail', 'Imap']);

export function canWrite(accounts: readonly Account[]): boolean {
  return accounts.some(
    (a) => REPLY_KINDS.has(a.kind) && a.capabilities.mail && a.capabilities.drafts_on_server && a.identities.length > 0,
  );
}

export function MessageWindow(props: { id: string; theme: string }) {
  useLanguage();
  const [settings, setSettings] = useState<CheckedSettings | null>(null);
  const [accounts, setAccounts] = useState<Account[]>([]);
  const [message, setMessage] = useState<MessageDetail | null>(null);
  const [missing, setMissing] = useState<'body' | 'gone' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const marked = useRef(false);
  const autoImages = useRef(false);
  const seq = useRef(0);

  const load = useCallback(async () => {
    const mine = ++seq.current;
    try {
      const [s, a] = await Promise.all([readSettings(), invoke<Account[]>('accounts.list')]);
      const m = await invoke<MessageDetail>('messages.get', { id: props.id });
      if (mine !== seq.current) return;
      setSettings(s);
      setAccounts(a);
      setMessage(m);
      setMissing(null);
      setError(null);
      if (m.remote_content_blocked && s.downloadExternalImages && !autoImages.current) {
        autoImages.current = true;
        loadImages(props.id, 'automatic').then(() => load(), (e) => setError(failureText(e)));
      }
      if (s.markReadOnOpen && !m.headers.flags.seen && !marked.current) {
        marked.current = true;
        invoke('messages.set_flags', { ids: [props.id], patch: { seen: true } }).catch((e) => setError(failureText(e)));
      }
    } catch (e) {
      if (mine !== seq.current) return;
      if (e instanceof CommandError && e.code === 'BodyNotCached') setMissing('body');
      else if (e instanceof CommandError && e.code === 'NotFound') setMissing('gone');
      else setError(failureText(e));
    }
  }, [props.id]);

  useEffect(() => {
    if (!inShell()) return;
    void load();
    let timer: ReturnType<typeof setTimeout> | null = null;
    let hiddenChange = false;
    const schedule = () => {
      if (document.hidden) {
        hiddenChange = true;
        return;
      }
      if (timer) return;
      timer = setTimeout(() => {
        timer = null;
        void load();
      }, 250);
    };
    const off = listen('store:changed', (n) => {
      const everything = n.account_id === null && n.folder_id === null && n.ids === null;
      if (n.scope === 'accounts' || everything || n.scope === 'settings') schedule();
      else if (n.scope === 'messages' && (n.ids === null || n.ids.includes(props.id))) schedule();
    });
    const onVisible = () => {
      if (!document.hidden && hiddenChange) {
        hiddenChange = false;
        schedule();
      }
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      off();
      document.removeEventListener('visibilitychange', onVisible);
      if (timer) clearTimeout(timer);
    };
  }, [load, props.id]);

  if (!inShell()) return <OutsideShell text={msg('Open the Quillpost desktop app to access your local mail.')} />;

  const reply = (kind: 'Reply' | 'ReplyAll' | 'Forward') => {
    openWindow({
      label: `compose-${crypto.randomUUID()}`,
      url: `index.html?view=compose&kind=${kind}&source=${props.id}&theme=${props.theme}`,
      title: t('{0}, Quillpost', t({ Reply: msg('Reply'), ReplyAll: msg('Reply all'), Forward: msg('Forward') }[kind])),
      width: 800,
      height: 720,
      minWidth: 600,
      minHeight: 500,
    }).catch(() => setError(t('The message window could not be opened. Try again.')));
  };
  const writable = canWrite(accounts) && message !== null;

  return (
    <div data-window="message" className={`message-window theme-${settings?.theme ?? props.theme}`}>
      <div className="toolbar" role="toolbar" aria-label={t('Message')}>
        <button type="button" disabled={!writable} onClick={() => reply('Reply')}>{t('Reply')}</button>
        <button type="button" disabled={!writable} onClick={() => reply('ReplyAll')}>{t('Reply all')}</button>
        <button type="button" disabled={!writable} onClick={() => reply('Forward')}>{t('Forward')}</button>
        <button type="button" onClick={() => void load()}>{t('Refresh message')}</button>
      </div>
      <ErrorBanner text={error} onRetry={() => void load()} />
      <Notice text={notice} />
      <main>
        {missing === 'gone' && <p role="alert">{t('The message is unavailable. It may have been moved or deleted.')}</p>}
        {missing === 'body' && (
          <button
            type="button"
            onClick={() => invoke('messages.download', { id: props.id }).then(() => load(), (e) => setError(failureText(e)))}
          >
            {t('Download message')}
          </button>
        )}
        {message && (
          <ReadingView
            message={message}
            onLoadImages={() => loadImages(props.id, 'once').then(() => load(), (e) => setError(failureText(e)))}
            onNotice={setNotice}
            onError={(e) => setError(failureText(e))}
          />
        )}
      </main>
    </div>
  );
}
