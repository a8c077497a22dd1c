// The settings window: sections, search, and controls that each save their own key at once.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { ConfigurationStatus, Preferences, StorageStatus } from '../bindings';
import { inShell, invoke, listen, openWindow } from '../bridge';
import { LANGUAGES, failureText, msg, t } from '../i18n';
import { readSettings, saveSettings, type CheckedSettings } from '../settings';
import { ErrorBanner, OutsideShell, useLanguage } from '../app/common';

export const SECTIONS = [
  { id: 'accounts', label: msg('Accounts'), description: msg('Sign-in and synchronization'), terms: 'email password server exchange imap sync offline' },
  { id: 'mail', label: msg('Mail'), description: msg('Reading and images'), terms: 'read messages images privacy notifications preview dock' },
  { id: 'storage', label: msg('Storage on this device'), description: msg('Download settings'), terms: 'storage cache content budget offline' },
  { id: 'layout', label: msg('Layout'), description: msg('Reading pane and widths'), terms: 'pane window columns size' },
  { id: 'appearance', label: msg('Appearance'), description: msg('Theme and density'), terms: 'dark light compact theme' },
  { id: 'agents', label: msg('AI agents'), description: msg('Connections and permissions'), terms: 'agent mcp codex claude access permissions automation' },
  { id: 'ai', label: msg('AI assistant'), description: msg('Local model and privacy'), terms: 'model download privacy assistant' },
  { id: 'icloud', label: msg('iCloud'), description: msg('Accounts and settings'), terms: 'synchronization sync computers devices accounts settings' },
] as const;

type SectionId = (typeof SECTIONS)[number]['id'];

/** The sections listed for a search text; "icloud" only when configuration sharing is available. */
export function listedSections(search: string, sharingAvailable: boolean) {
  const q = search.trim().toLowerCase();
  return SECTIONS.filter((s) => s.id !== 'icloud' || sharingAvailable).filter(
    (s) => !q || [t(s.label), t(s.description), s.terms, s.label].some((text) => text.toLowerCase().includes(q)),
  );
}

export function SettingsWindow() {
  useLanguage();
  const [settings, setSettings] = useState<CheckedSettings | null>(null);
  const [config, setConfig] = useState<ConfigurationStatus | null>(null);
  const [configFailed, setConfigFailed] = useState(false);
  const [section, setSection] = useState<SectionId>('mail');
  const [search, setSearch] = useState('');
  const [error, setError] = useState<string | null>(null);
  const seq = useRef(0);

  const load = useCallback(async () => {
    const mine = ++seq.current;
    try {
      const s = await readSettings();
      if (mine === seq.current) {
        setSettings(s);
        setError(null);
      }
    } catch (e) {
      if (mine === seq.current) {
        setSettings(null);
        setError(failureText(e));
      }
    }
  }, []);

  const loadConfig = useCallback(() => {
    invoke<ConfigurationStatus>('configuration.status').then(
      (c) => { setConfig(c); setConfigFailed(false); },
      () => setConfigFailed(true),
    );
  }, []);

  useEffect(() => {
    if (!inShell()) return;
    void load();
    loadConfig();
    const off = listen('store:changed', (n) => n.scope === 'settings' && void load());
    const onFocus = () => void load();
    window.addEventListener('focus', onFocus);
    return () => { off(); window.removeEventListener('focus', onFocus); };
  }, [load, loadConfig]);

  if (!inShell()) return <OutsideShell text={msg('Open the Quillpost desktop app to access your local mail.')} />;

  const save = (patch: Preferences) => saveSettings(patch).then(load, (e) => setError(failureText(e)));
  const sections = listedSections(search, config?.configuration_sync_available === true);
  const disabled = settings === null;
  const toggle = (key: string, label: string, value: boolean) => (
    <label className="toggle">
      <input type="checkbox" checked={value} disabled={disabled} onChange={(e) => void save({ [key]: e.target.checked })} />
      {t(label)}
    </label>
  );

  return (
    <div className="settings-window">
      <nav aria-label={t('Settings')}>
        <input type="search" aria-label={t('Search settings')} placeholder={t('Search settings')} value={search} onChange={(e) => setSearch(e.target.value)} />
        <ul>
          {sections.map((s) => (
            <li key={s.id}>
              <button type="button" aria-current={section === s.id ? 'page' : undefined} onClick={() => setSection(s.id)}>
                <span>{t(s.label)}</span>
                <small>{t(s.description)}</small>
              </button>
            </li>
          ))}
        </ul>
        {configFailed && (
          <p role="alert">
            {t('Account sharing availability could not be loaded.')}{' '}
            <button type="button" onClick={loadConfig}>{t('Retry availability')}</button>
          </p>
        )}
      </nav>
      <main aria-label={t(SECTIONS.find((s) => s.id === section)!.label)}>
        <ErrorBanner text={error} onRetry={() => void load()} />
        <h1>{t(SECTIONS.find((s) => s.id === section)!.label)}</h1>
        {section === 'accounts' && (
          <button
            type="button"
            onClick={() =>
              openWindow({ label: 'accounts', url: 'index.html?view=accounts', title: t('Accounts, Quillpost'), width: 860, height: 700, minWidth: 660, minHeight: 500 }).catch(() =>
                setError(t('Accounts could not be opened. Please retry.')),
              )
            }
          >
            {t('Manage accounts…')}
          </button>
        )}
        {section === 'mail' && settings && (
          <>
            {toggle('mail.mark_read_on_open', msg('Mark messages as read when opened'), settings.markReadOnOpen)}
            {toggle('mail.download_external_images', msg('Automatically download external images'), settings.downloadExternalImages)}
            {toggle('mail.notifications', msg('Notifications'), settings.raw['mail.notifications'] !== false)}
          </>
        )}
        {section === 'layout' && settings && (
          <label>
            {t('Reading pane')}
            <select value={settings.readingPane} disabled={disabled} onChange={(e) => void save({ 'layout.reading_pane': e.target.value })}>
              <option value="right">{t('Right')}</option>
              <option value="bottom">{t('Bottom')}</option>
              <option value="off">{t('Off')}</option>
            </select>
          </label>
        )}
        {section === 'appearance' && settings && (
          <>
            <label>
              {t('Language')}
              <select value={settings.language} disabled={disabled} onChange={(e) => void save({ 'appearance.language': e.target.value })}>
                <option value="system">{t('System language')}</option>
                {LANGUAGES.map((l) => (
                  <option key={l.code} value={l.code} lang={l.code}>{l.name}</option>
                ))}
              </select>
            </label>
            <label>
              {t('Theme')}
              <select value={settings.theme} disabled={disabled} onChange={(e) => void save({ 'appearance.theme': e.target.value })}>
                <option value="system">{t('System')}</option>
                <option value="light">{t('Light')}</option>
                <option value="dark">{t('Dark')}</option>
              </select>
            </label>
            <label>
              {t('Message density')}
              <select value={settings.density} disabled={disabled} onChange={(e) => void save({ 'appearance.density': e.target.value })}>
                <option value="normal">{t('Normal')}</option>
                <option value="compact">{t('Compact')}</option>
              </select>
            </label>
          </>
        )}
        {section === 'storage' && <CommandSection command="storage.status" render={(s: StorageStatus) => <p>{`${(s.cached_bytes / 1024 ** 3).toFixed(2)} GiB / ${(s.cache_limit / 1024 ** 3).toFixed(2)} GiB`}</p>} />}
        {section === 'agents' && <CommandSection command="agents_status" render={() => <p>{t('Available while Quillpost is running')}</p>} />}
        {section === 'ai' && <CommandSection command="ai.status" render={() => null} />}
        {section === 'icloud' && config && <p>{config.detail ?? ''}</p>}
      </main>
    </div>
  );
}

/** A section whose content comes from one command; a failure shows the back end's message. */
function CommandSection<T>(props: { command: string; render: (value: T) => React.ReactNode }) {
  const [value, setValue] = useState<{ ok: true; v: T } | { ok: false; text: string } | null>(null);
  useEffect(() => {
    let live = true;
    invoke<T>(props.command).then(
      (v) => live && setValue({ ok: true, v }),
      (e) => live && setValue({ ok: false, text: failureText(e) }),
    );
    return () => { live = false; };
  }, [props.command]);
  if (!value) return <p role="status">{t('Loading details…')}</p>;
  if (!value.ok) return <ErrorBanner text={value.text} />;
  return <>{props.render(value.v)}</>;
}
