// Picks the window's surface from the page address.
import { lazy, Suspense } from 'react';
import { msg, t } from '../i18n';
import type { ViewRequest } from '../query';
import { MainWindow } from '../mail/MainWindow';

const AccountsWindow = lazy(() => import('../accounts/AccountsWindow').then((m) => ({ default: m.AccountsWindow })));
const MessageWindow = lazy(() => import('../message/MessageWindow').then((m) => ({ default: m.MessageWindow })));
const Editor = lazy(() => import('../compose/Editor').then((m) => ({ default: m.Editor })));
const SettingsWindow = lazy(() => import('../settings/SettingsWindow').then((m) => ({ default: m.SettingsWindow })));

function Opening(props: { text: string }) {
  return <p role="status">{t(props.text)}</p>;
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
      return (
        <Suspense fallback={null}>
          <SettingsWindow />
        </Suspense>
      );
    default:
      return <MainWindow surface={r.surface} />;
  }
}
