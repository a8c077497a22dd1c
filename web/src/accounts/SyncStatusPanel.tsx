// An account's synchronization as the accounts window shows it: the state, what it means and what failed,
// the current step's progress, and the requests the user can make ("sync.now" for this account, and
// "accounts.reconnect" while the engine waits to retry).
import type { Account, SyncStatusEvent } from '../bindings';
import { t, translateBackendMessage } from '../i18n';
import type { AccountStatusLine } from '../mail/mail_view';
import { accountName } from './account_name';
import { behaviourOf } from './behaviour';

/** What the state means for the user, one sentence or two, by the engine's state (none before it reports). */
function explanation(state: string | undefined, progress: number | null): string[] {
  switch (state) {
    case undefined:
      return [t('Waiting to synchronize')];
    case 'connecting':
    case 'syncing':
      return [
        t('Synchronization is running. You can close this window and keep using Quillpost.'),
        ...(progress !== null
          ? [t('This progress is for the current step, not the entire mailbox. You can close this window; synchronization continues in the background.')]
          : []),
      ];
    case 'idle':
      return [
        t('Synchronization runs automatically. You can check for new changes at any time.'),
        t('Waiting for the next check'),
        t('New changes and offline downloads are checked separately.'),
      ];
    case 'backoff':
      return [
        t('Temporary connection problem.'),
        t(
          'Quillpost waits after a temporary connection problem or a server request to slow down. Try again reconnects now when possible; server waiting periods are respected.',
        ),
      ];
    case 'error':
      return [
        t('Synchronization needs attention'),
        t('Try again. If the error returns, reconnect or review this account in Accounts. Downloaded mail remains available offline.'),
      ];
    default:
      return [];
  }
}

export function SyncStatusPanel(props: {
  account: Account;
  sync: SyncStatusEvent | undefined;
  status: AccountStatusLine;
  onSyncNow: () => void;
  onReconnect: () => void;
}) {
  const { account, sync, status } = props;
  const name = accountName(account);
  const progress = sync?.progress ?? null;
  const running = sync?.state === 'connecting' || sync?.state === 'syncing';
  return (
    <fieldset aria-label={t('Synchronization for {0}', name)}>
      <legend>{t('Sync status')}</legend>
      <p className="account-status">{status.line}</p>
      {explanation(sync?.state, progress).map((line) => (
        <p className="hint" key={line}>
          {line}
        </p>
      ))}
      {running && progress !== null && <progress aria-label={t('Sync status for') + ' ' + name} max={1} value={Math.min(1, Math.max(0, progress))} />}
      {status.detail ? (
        <p className="account-detail">{translateBackendMessage(status.detail)}</p>
      ) : (
        sync?.state === 'error' && (
          <p className="account-detail">{t('No additional error details are available. Try again or check this account’s settings.')}</p>
        )
      )}
      {status.retry && (
        <button
          type="button"
          title={t('Retry synchronization. {0} Server waiting periods are respected.', t('Temporary connection problem.'))}
          onClick={props.onReconnect}
        >
          {t('Try again')}
        </button>
      )}
      <button type="button" disabled={running} onClick={props.onSyncNow}>
        {behaviourOf(account).has_mail ? t('Sync mail') : t('Refresh calendars')}
      </button>
    </fieldset>
  );
}
