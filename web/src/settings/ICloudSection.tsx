// The settings window's "iCloud" section: sharing accounts, profiles and settings with the user's
// other devices through an iCloud Drive folder.
import { useState } from 'react';
import type { ConfigurationStatus } from '../bindings';
import { backend, pickDirectory } from '../bridge';
import { failureText, t, translateBackendMessage } from '../i18n';
import { ErrorBanner, Notice } from '../app/common';
import { formatDate, formatTime } from '../format';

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
  const last = config.last_exchange_at !== null ? new Date(config.last_exchange_at * 1000) : null;
  return (
    <section aria-label={t('iCloud synchronization')} aria-busy={busy}>
      <h2>{t('iCloud synchronization')}</h2>
      <label className="toggle">
        <input type="checkbox" checked={config.enabled} disabled={busy} onChange={(e) => configure(e.target.checked, directory)} />
        {t('Sync accounts, profiles and settings with iCloud')}
      </label>
      <p className="hint">{t('Passwords never enter the shared configuration files. Cached mail and AI data stay on this computer.')}</p>
      <p>
        {`${t('iCloud Drive folder')}: ${directory ?? '—'}`}{' '}
        <button type="button" disabled={busy} onClick={chooseFolder}>
          {t('Choose your iCloud Drive folder')}
        </button>
      </p>
      {config.detail && <p role="status">{translateBackendMessage(config.detail)}</p>}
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
      <ErrorBanner text={error} onDismiss={() => setError(null)} />
      <Notice text={notice} />
    </section>
  );
}
