// A single message in its own window.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Account, Folder, MessageDetail } from '../bindings';
import { backend, CommandError, inShell, listen } from '../bridge';
import { openEditorWindow } from '../compose/editor_windows';
import { failureText, msg, t } from '../i18n';
import { readSettings, type CheckedSettings } from '../settings';
import { ErrorBanner, Notice, OutsideShell, openSettingsWindow, useLanguage } from '../app/common';
import { canChangeFlag, setFlags } from '../mail/actions';
import { coalescedLoad } from '../mail/coalesced_load';
import { flattenFolderNodes } from '../mail/folder_nodes';
import { BodyMissing, loadImages, ReadingView } from '../mail/ReadingView';
import { useAppearance, type Theme } from '../ui/appearance';
import { visibleReloads } from '../ui/visible_reloads';
import { behaviourOf } from '../accounts/behaviour';

/** Whether this window offers Reply, Reply all and Forward: some account whose kind answers from here. */
export function canWrite(accounts: readonly Account[]): boolean {
  return accounts.some((a) => {
    const behaviour = behaviourOf(a);
    return behaviour.writes_mail && behaviour.answers_from_message_window && a.capabilities.mail && a.capabilities.drafts_on_server && a.identities.length > 0;
  });
}

/** Every folder, flat, for the flag rules of the shown message. */
async function readFolders(): Promise<Folder[]> {
  return flattenFolderNodes(await backend.foldersTree({ accountId: null }));
}

export function MessageWindow(props: { id: string; theme: string }) {
  useLanguage();
  const [settings, setSettings] = useState<CheckedSettings | null>(null);
  useAppearance(settings?.theme ?? (props.theme as Theme), settings?.density);
  const [accounts, setAccounts] = useState<Account[]>([]);
  const [message, setMessage] = useState<MessageDetail | null>(null);
  const [missing, setMissing] = useState<'body' | 'gone' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  /** Why the last download of the body failed; shown with the way to the content settings. */
  const [downloadFailed, setDownloadFailed] = useState<string | null>(null);
  const [downloading, setDownloading] = useState(false);
  const marked = useRef(false);
  const autoImages = useRef(false);
  const autoDownload = useRef(false);
  const seq = useRef(0);
  const settingsSeq = useRef(0);

  // A reload asked for while one runs waits for it: the window's own store notices must not keep a large
  // message from ever showing (see coalesced_load).
  const loads = useRef(coalescedLoad());

  const load = useCallback(async () => {
    await loads.current.run(props.id, async () => {
      const mine = ++seq.current;
      try {
        const [s, a] = await Promise.all([readSettings(), backend.accountsList()]);
        if (mine !== seq.current) return;
        setSettings(s);
        setAccounts(a);
        const m = await backend.messagesGet({ id: props.id });
        if (mine !== seq.current) return;
        setMessage(m);
        setMissing(null);
        setError(null);
        if (m.remote_content_blocked && s.downloadExternalImages && !autoImages.current) {
          autoImages.current = true;
          loadImages(props.id, 'automatic').then(
            () => load(),
            (e) => setError(failureText(e)),
          );
        }
        if (s.markReadOnOpen && !m.headers.flags.seen && !marked.current) {
          // Only where the folder and the account allow changing the seen flag, as in the main window.
          let folders: Folder[];
          try {
            folders = await readFolders();
          } catch (e) {
            if (mine === seq.current) setError(failureText(e));
            return;
          }
          if (mine !== seq.current || marked.current || !canChangeFlag('seen', [m.headers], folders, a)) return;
          marked.current = true;
          setFlags([props.id], { seen: true }).catch((e) => setError(failureText(e)));
        }
      } catch (e) {
        if (mine !== seq.current) return;
        if (e instanceof CommandError && e.code === 'BodyNotCached') {
          setMessage(null);
          setMissing('body');
        } else if (e instanceof CommandError && e.code === 'NotFound') {
          setMessage(null);
          setMissing('gone');
        } else {
          setError(failureText(e));
        }
      }
    });
  }, [props.id]);

  /** Downloads the body, then shows the message again; a failure offers the content settings. */
  const download = useCallback(async () => {
    setDownloadFailed(null);
    setDownloading(true);
    try {
      await backend.messagesDownload({ id: props.id });
      setNotice(t('Content downloaded. Updating this message…'));
      await load();
    } catch (e) {
      setDownloadFailed(failureText(e));
    } finally {
      setDownloading(false);
    }
  }, [props.id, load]);

  // A body that is not downloaded yet is fetched at once, once for this window.
  useEffect(() => {
    if (missing === 'body' && !autoDownload.current) {
      autoDownload.current = true;
      void download();
    }
  }, [missing, download]);

  useEffect(() => {
    if (!inShell()) return;
    void load();
    const reloads = visibleReloads(() => void load());
    const off = listen('store:changed', (n) => {
      const everything = n.account_id === null && n.folder_id === null && n.ids === null;
      if (n.scope === 'accounts' || everything || n.scope === 'settings') reloads.ask();
      else if (n.scope === 'messages' && (n.ids === null || n.ids.includes(props.id))) reloads.ask();
    });
    // The settings are read again whenever the window gains focus; an older read is dropped.
    const onFocus = () => {
      const mine = ++settingsSeq.current;
      readSettings().then(
        (s) => mine === settingsSeq.current && setSettings(s),
        (e) => mine === settingsSeq.current && setError(failureText(e)),
      );
    };
    window.addEventListener('focus', onFocus);
    return () => {
      off();
      reloads.dispose();
      window.removeEventListener('focus', onFocus);
    };
  }, [load, props.id]);

  if (!inShell()) return <OutsideShell text={msg('Open the Quillpost desktop app to access your local mail.')} />;

  const theme = settings?.theme ?? props.theme;
  const reply = (kind: 'Reply' | 'ReplyAll' | 'Forward') => {
    const query = new URLSearchParams({ view: 'compose', kind, source: props.id, theme });
    openEditorWindow(`compose-${crypto.randomUUID()}`, query).catch((e: Error) => setError(e.message));
  };
  const writable = canWrite(accounts) && message !== null;

  return (
    <div data-window="message" className={`message-window theme-${theme}`}>
      <div className="toolbar" role="toolbar" aria-label={t('Message')}>
        <button type="button" disabled={!writable} onClick={() => reply('Reply')}>
          {t('Reply')}
        </button>
        <button type="button" disabled={!writable} onClick={() => reply('ReplyAll')}>
          {t('Reply all')}
        </button>
        <button type="button" disabled={!writable} onClick={() => reply('Forward')}>
          {t('Forward')}
        </button>
        <button type="button" onClick={() => void load()}>
          {t('Refresh message')}
        </button>
      </div>
      <ErrorBanner text={error} onRetry={() => void load()} />
      <Notice text={notice} />
      <main aria-label={t('Message window')}>
        {missing === 'gone' && <p role="alert">{t('The message is unavailable. It may have been moved or deleted.')}</p>}
        {missing === 'body' && (
          <BodyMissing
            busy={downloading}
            failed={downloadFailed}
            onDownload={() => void download()}
            onOpenSettings={() => openSettingsWindow().catch((e: Error) => setError(e.message))}
          />
        )}
        {message && (
          <ReadingView
            message={message}
            onLoadImages={() =>
              loadImages(props.id, 'once').then(
                () => load(),
                (e) => setError(failureText(e)),
              )
            }
            onNotice={setNotice}
            onError={(e) => setError(failureText(e))}
          />
        )}
      </main>
    </div>
  );
}
