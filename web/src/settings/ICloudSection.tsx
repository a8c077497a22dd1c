// The settings window's "iCloud" section: sharing accounts, profiles and settings with the user's
// other devices through an iCloud Drive folder.
import { useState } from 'react';
import type { ConfigurationStatus } from '../bindings';
import { backend, pickDirectory } from '../bridge';
import { failureText, msg, t, translateBackendMessage } from '../i18n';
import { ErrorBanner, Notice } from '../app/common';
import { formatDate, formatTime } from '../format';

/** What the exchange is doing, for the states that need saying beside the back end's own detail. */
const EXCHANGE_STATES: Partial<Record<string, string>> = {
  syncing: msg('Checking iCloud Drive…'),
  ready: msg('Configuration files are up to date on this computer'),
};

export function ICloudSection(props: { config: ConfigurationStatus; onChanged: (config: ConfigurationStatus) => void; onReload: () => void }) {
  const { config } = props;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);

  const run = <T,>(call: () => Promise<T>, then: (value: T) => void) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    setNotice(null);
    call()
      .then(then, (e) => setError(failureText(e)))
      .finally(() => setBusy(false));
  };

  // Switching off sends no folder: the stored one is kept for a later switch on.
  const configure = (enabled: boolean, directory: string | null) =>
    run(
      () => backend.configurationConfigure({ enabled, directory: enabled ? directory : null }),
      (next) => props.onChanged(next),
    );

  const chooseFolder = () =>
    run(
      async () => {
        const path = await pickDirectory();
        if (typeof path !== 'string' || !path) return null;
        return backend.configurationConfigure({ enabled: true, directory: path });
      },
      (next) => next && props.onChanged(next),
    );

  const directory = config.directory ?? config.suggested_directory;
  const exchangeState = EXCHANGE_STATES[config.state];
  const last = config.last_exchange_at !== null ? new Date(config.last_exchange_at * 1000) : null;
  return (
    <section aria-label={t('iCloud synchronization')} aria-busy={busy}>
      <h2>{t('iCloud synchronization')}</h2>
      <label className="toggle">
        <input type="checkbox" checked={config.enabled} disabled={busy} onChange={(e) => configure(e.target.checked, directory)} />
        {t('Sync accounts, profiles and settings with iCloud')}
      </label>
      <p className="hint">
        {config.enabled
          ? t(
              'Turning this off stops new account, settings and password exchanges on this computer. It keeps local sign-ins and existing shared copies. Your mail continues to synchronize normally.',
            )
          : t(
              'On by default. Account and profile additions, changes and removals are shared between updated devices using the same iCloud Drive. You can turn this off for this computer.',
            )}
      </p>
      <p className="hint">{t('Passwords never enter the shared configuration files. Cached mail and AI data stay on this computer.')}</p>
      {config.enabled && !config.credential_sync_available && (
        <p className="hint">
          {t('Sign in to imported accounts on this computer. Automatic password sharing requires the signed macOS app and iCloud Keychain.')}
        </p>
      )}
      <p>
        {`${t('iCloud Drive folder')}: ${directory ?? '—'}`}{' '}
        <button type="button" disabled={busy} onClick={chooseFolder}>
          {t('Choose your iCloud Drive folder')}
        </button>
      </p>
      {config.enabled && directory === null && <p>{t('Enable iCloud Drive, then choose its folder.')}</p>}
      {config.enabled && exchangeState && <p role="status">{t(exchangeState)}</p>}
      {config.detail && <p role="status">{translateBackendMessage(config.detail)}</p>}
      {config.pending_removals > 0 && <p>{t('Pending account removals: {0}', String(config.pending_removals))}</p>}
      {last && <p>{`${t('Last local exchange:')} ${formatDate(last)} ${formatTime(last)}`}</p>}
      {config.enabled && (
        <button
          type="button"
          disabled={busy}
          onClick={() =>
            run(
              () => backend.configurationSyncNow(),
              () => {
                setNotice(t('Synchronizing…'));
                props.onReload();
              },
            )
          }
        >
          {t('Synchronize now')}
        </button>
      )}
      {config.enabled && <p className="hint">{t('iCloud delivers the files in the background. Another device may receive changes later.')}</p>}
      <ErrorBanner text={error} onDismiss={() => setError(null)} />
      <Notice text={notice} />
    </section>
  );
}
