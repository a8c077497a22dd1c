// Picks the window's surface from the page address.
import { lazy, Suspense, useEffect, useState } from 'react';
import { msg, t } from '../i18n';
import type { ViewRequest } from '../query';
import { MainWindow } from '../mail/MainWindow';
import { SettingsWindow } from '../settings/SettingsWindow';
import { backend } from '../bridge';
import { useAppearance, type Theme } from '../ui/appearance';

const AccountsWindow = lazy(() => import('../accounts/AccountsWindow').then((m) => ({ default: m.AccountsWindow })));
const MessageWindow = lazy(() => import('../message/MessageWindow').then((m) => ({ default: m.MessageWindow })));
const Editor = lazy(() => import('../compose/Editor').then((m) => ({ default: m.Editor })));

function Opening(props: { text: string }) {
  return <p role="status">{t(props.text)}</p>;
}

/**
 * The theme of a window that does not read the settings itself (accounts, message and editor windows):
 * the one its address names at once, then the stored one, which is the user's choice even when the
 * opener passed another. The main, message and settings windows follow later changes themselves.
 */
function useWindowTheme(r: ViewRequest): void {
  const named = r.view === 'message' || r.view === 'compose' ? r.theme : null;
  const [stored, setStored] = useState<Theme | null>(null);
  useEffect(() => {
    if (r.view !== 'accounts' && r.view !== 'message' && r.view !== 'compose') return;
    let live = true;
    backend.settingsGet().then(
      (raw) => {
        const value = raw !== null && typeof raw === 'object' && !Array.isArray(raw) ? raw['appearance.theme'] : null;
        if (live && (value === 'light' || value === 'dark' || value === 'system')) setStored(value);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [r.view]);
  useAppearance(stored ?? named);
}

export function App(props: { request: ViewRequest }) {
  const r = props.request;
  useWindowTheme(r);
  switch (r.view) {
    case 'invalid':
      return (
        <main>
          <p role="alert">{t(r.message || msg('This window could not be opened.'))}</p>
        </main>
      );
    case 'accounts':
      return (
        <Suspense fallback={<Opening text={msg('Opening accounts…')} />}>
          <AccountsWindow account={r.account} />
        </Suspense>
      );
    case 'message':
      return (
        <Suspense fallback={<Opening text={msg('Opening message…')} />}>
          <MessageWindow id={r.id} theme={r.theme} />
        </Suspense>
      );
    case 'compose':
      return (
        <Suspense fallback={<Opening text={msg('Opening message editor…')} />}>
          <Editor kind={r.kind} source={r.source} to={r.to} account={r.account} />
        </Suspense>
      );
    case 'settings':
      return <SettingsWindow />;
    default:
      return <MainWindow surface={r.surface} />;
  }
}
