// Picks the window's surface from the page address.
import { lazy, Suspense, useEffect, useState, type ReactNode } from 'react';
import { inShell } from '../bridge';
import { msg, t } from '../i18n';
import type { Theme, ViewRequest } from '../query';
import { readSettings } from '../settings';
import { MainWindow } from '../mail/MainWindow';

const AccountsWindow = lazy(() => import('../accounts/AccountsWindow').then((m) => ({ default: m.AccountsWindow })));
const MessageWindow = lazy(() => import('../message/MessageWindow').then((m) => ({ default: m.MessageWindow })));
const Editor = lazy(() => import('../compose/Editor').then((m) => ({ default: m.Editor })));
const SettingsWindow = lazy(() => import('../settings/SettingsWindow').then((m) => ({ default: m.SettingsWindow })));

function Opening(props: { text: string }) {
  return <p role="status">{t(props.text)}</p>;
}

/**
 * The theme of a window other than the main one: the user's stored choice, else the one its opener
 * passed. Without it only the main window would follow a dark theme.
 */
export function Themed(props: { theme?: Theme; children: ReactNode }) {
  const [stored, setStored] = useState<Theme | null>(null);
  useEffect(() => {
    if (!inShell()) return;
    let live = true;
    readSettings().then(
      (s) => live && setStored(s.theme),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  return <div className={`themed theme-${stored ?? props.theme ?? 'system'}`}>{props.children}</div>;
}

export function App(props: { request: ViewRequest }) {
  const r = props.request;
  switch (r.view) {
    case 'invalid':
      return (
        <main>
          <p role="alert">{t(r.message || msg('This window could not be opened.'))}</p>
        </main>
      );
    case 'accounts':
      return (
        <Themed>
          <Suspense fallback={<Opening text={msg('Opening accounts…')} />}>
            <AccountsWindow account={r.account} />
          </Suspense>
        </Themed>
      );
    case 'message':
      return (
        <Suspense fallback={<Opening text={msg('Opening message…')} />}>
          <MessageWindow id={r.id} theme={r.theme} />
        </Suspense>
      );
    case 'compose':
      return (
        <Themed theme={r.theme}>
          <Suspense fallback={<Opening text={msg('Opening message editor…')} />}>
            <Editor kind={r.kind} source={r.source} to={r.to} account={r.account} />
          </Suspense>
        </Themed>
      );
    case 'settings':
      return (
        <Themed>
          <Suspense fallback={null}>
            <SettingsWindow />
          </Suspense>
        </Themed>
      );
    default:
      return <MainWindow surface={r.surface} />;
  }
}
