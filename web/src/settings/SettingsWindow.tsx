// The settings window: sections, search, and controls that each save their own key at once.
import { lazy, Suspense, useCallback, useEffect, useRef, useState } from 'react';
import type { Account, AccountStatistics, ConfigurationStatus, ContentCacheStatus, JsonValue } from '../bindings';
import { backend, inShell, listen, listenShell } from '../bridge';
import { openAccountsWindow } from '../mail/accounts_window_opener';
import { LANGUAGES, failureText, msg, t } from '../i18n';
import { readSettings, saveSettings, type CheckedSettings } from '../settings';
import { ErrorBanner, OutsideShell, SETTINGS_SECTION_EVENT, useLanguage } from '../app/common';
import { AiSettingsSection } from './AiSettings';
// The agent section loads with its styles when first shown.
const AgentAccessSection = lazy(() => import('./AgentAccess').then((m) => ({ default: m.AgentAccessSection })));
import { AiPreferences } from './AiPreferences';
import { AssistantRulesSection } from './AssistantRules';
import { ICloudSection } from './ICloudSection';
import { SharedMailboxesSection } from './SharedMailboxes';
import { useAppearance } from '../ui/appearance';
import { formatDate, formatTime } from '../format';
import { accountName } from '../accounts/account_name';
import { behaviourOf } from '../accounts/behaviour';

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

/** The sections drawn from the settings read ("settings.get"); the others read what they show themselves. */
const SETTINGS_SECTIONS: ReadonlySet<SectionId | null> = new Set<SectionId | null>(['mail', 'layout', 'appearance']);

/** The sections listed for a search text; "icloud" only when configuration sharing is available. */
export function listedSections(search: string, sharingAvailable: boolean) {
  const q = search.trim().toLowerCase();
  return SECTIONS.filter((s) => s.id !== 'icloud' || sharingAvailable).filter(
    (s) => !q || [t(s.label), t(s.description), t(s.terms), s.terms, s.label].some((text) => text.toLowerCase().includes(q)),
  );
}

/** The section a link asks for: only the AI status and the AI reminder name one ("ai"); anything else opens "Mail". */
function requestedSection(asked: unknown): SectionId {
  return asked === 'ai' ? 'ai' : 'mail';
}

export function SettingsWindow() {
  useLanguage();
  const [settings, setSettings] = useState<CheckedSettings | null>(null);
  useAppearance(settings?.theme, settings?.density);
  const [config, setConfig] = useState<ConfigurationStatus | null>(null);
  const [configFailed, setConfigFailed] = useState(false);
  const [section, setSection] = useState<SectionId>(() => requestedSection(new URLSearchParams(window.location.search).get('section')));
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
    backend.configurationStatus().then(
      (c) => {
        setConfig(c);
        setConfigFailed(false);
      },
      () => setConfigFailed(true),
    );
  }, []);

  useEffect(() => {
    if (!inShell()) return;
    void load();
    loadConfig();
    const off = listen('store:changed', (n) => n.scope === 'settings' && void load());
    const offSection = listenShell<unknown>(SETTINGS_SECTION_EVENT, (asked) => {
      if (asked === 'ai') {
        setSearch('');
        setSection('ai');
      }
    });
    const onFocus = () => void load();
    window.addEventListener('focus', onFocus);
    return () => {
      off();
      offSection();
      window.removeEventListener('focus', onFocus);
    };
  }, [load, loadConfig]);

  if (!inShell())
    return <OutsideShell text={section === 'ai' ? msg('AI settings are available in the desktop app.') : msg('Open Quillpost to change settings.')} />;

  const save = (patch: { [key: string]: JsonValue }) => saveSettings(patch).then(load, (e) => setError(failureText(e)));
  const sharingAvailable = config?.configuration_sync_available === true;
  const sections = listedSections(search, sharingAvailable);
  // A search that leaves out the open section shows the first section found, and one that finds nothing says so.
  const shown: SectionId | null = sections.some((s) => s.id === section) ? section : (sections[0]?.id ?? null);
  const shownLabel = shown === null ? t('Settings') : t(SECTIONS.find((s) => s.id === shown)!.label);
  const disabled = settings === null;
  const toggle = (key: string, label: string, value: boolean) => (
    <label className="toggle">
      <input type="checkbox" checked={value} disabled={disabled} onChange={(e) => void save({ [key]: e.target.checked })} />
      {t(label)}
    </label>
  );

  return (
    <div className="settings-window">
      <nav aria-label={t('Settings categories')}>
        <input type="search" aria-label={t('Search settings')} placeholder={t('Search settings')} value={search} onChange={(e) => setSearch(e.target.value)} />
        <ul>
          {sections.map((s) => (
            <li key={s.id}>
              <button type="button" aria-current={shown === s.id ? 'page' : undefined} onClick={() => setSection(s.id)}>
                <span>{t(s.label)}</span>
                <small>{t(s.description)}</small>
              </button>
            </li>
          ))}
        </ul>
        {sections.length === 0 && (
          <p role="status" className="hint">
            {t('No settings found.')}
          </p>
        )}
        {configFailed && (
          <p role="alert">
            {t('Account sharing availability could not be loaded.')}{' '}
            <button type="button" onClick={loadConfig}>
              {t('Retry availability')}
            </button>
          </p>
        )}
      </nav>
      <main aria-label={shownLabel}>
        <ErrorBanner text={error}>
          <button type="button" onClick={() => void load()}>
            {t('Reload settings')}
          </button>
        </ErrorBanner>
        {shown !== null && <h1>{shownLabel}</h1>}
        {settings === null && SETTINGS_SECTIONS.has(shown) && <p role="status">{error === null ? t('Loading settings…') : t('Settings are unavailable.')}</p>}
        {shown === 'accounts' && (
          <button type="button" onClick={() => openAccountsWindow().catch((e: Error) => setError(e.message))}>
            {t('Manage accounts…')}
          </button>
        )}
        {shown === 'accounts' && <AccountsDetails />}
        {shown === 'mail' && settings && (
          <>
            <p className="hint">{t('Reading settings save automatically. Save the content budget separately.')}</p>
            {toggle('mail.mark_read_on_open', msg('Mark messages as read when opened'), settings.markReadOnOpen)}
            <p className="hint">{t('Only after the message content is displayed. You can still mark an open message unread.')}</p>
            {toggle('mail.download_external_images', msg('Automatically download external images'), settings.downloadExternalImages)}
            <p className="hint">
              {t(
                'When you open a message. Downloading can tell the sender you opened it. If turned off, use Download images in the message. Previously downloaded images stay available offline.',
              )}
            </p>
            <h2>{t('Notifications')}</h2>
            {toggle('mail.notifications', msg('Notify me about new email'), settings.raw['mail.notifications'] !== false)}
            <p className="hint">
              {t(
                'New incoming mail from all accounts, while Quillpost is running. Allow notifications in your system settings. Focus and system preview settings also apply.',
              )}
            </p>
            {toggle('mail.notification_preview', msg('Show a message preview in notifications'), settings.raw['mail.notification_preview'] !== false)}
          </>
        )}
        {shown === 'layout' && settings && (
          <>
            <label>
              {t('Reading pane')}
              <select value={settings.readingPane} disabled={disabled} onChange={(e) => void save({ 'layout.reading_pane': e.target.value })}>
                <option value="right">{t('Right')}</option>
                <option value="bottom">{t('Bottom')}</option>
                <option value="off">{t('Off')}</option>
              </select>
            </label>
            <button
              type="button"
              disabled={disabled}
              onClick={() => void save({ 'layout.folder_width': 208, 'layout.list_width': 320, 'layout.list_height': 300 })}
            >
              {t('Reset pane sizes')}
            </button>
          </>
        )}
        {shown === 'appearance' && settings && (
          <>
            <label>
              {t('Language')}
              <select value={settings.language} disabled={disabled} onChange={(e) => void save({ 'appearance.language': e.target.value })}>
                <option value="system">{t('System language')}</option>
                {LANGUAGES.map((l) => (
                  <option key={l.code} value={l.code} lang={l.code}>
                    {l.name}
                  </option>
                ))}
              </select>
            </label>
            <p className="hint">{t('Saved on this device. Messages and account names keep their original language.')}</p>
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
                <option value="normal">{t('Normal rows')}</option>
                <option value="compact">{t('Compact rows')}</option>
              </select>
            </label>
          </>
        )}
        {shown === 'storage' && <StorageSection />}
        {shown === 'agents' && (
          <Suspense fallback={null}>
            <AgentAccessSection />
          </Suspense>
        )}
        {shown === 'ai' && (
          <>
            <AiSettingsSection />
            <AiPreferences
              raw={settings?.raw ?? null}
              onSave={(patch) =>
                saveSettings(patch).then(
                  () => {
                    void load();
                    return true;
                  },
                  (e) => {
                    setError(failureText(e));
                    return false;
                  },
                )
              }
            />
            <AssistantRulesSection />
          </>
        )}
        {shown === 'icloud' && sharingAvailable && config && <ICloudSection config={config} onChanged={setConfig} onReload={loadConfig} />}
      </main>
    </div>
  );
}

const GIB = 1024 ** 3;

/** The budget field's checks: a number of GiB from 0.25 to the maximum in steps of 0.25; null when not valid. */
export function budgetBytes(text: string, maxBytes: number): number | null {
  const gib = Number(text.trim().replace(',', '.'));
  if (!text.trim() || !Number.isFinite(gib) || gib < 0.25 || gib * GIB > maxBytes) return null;
  if (Math.abs(gib * 4 - Math.round(gib * 4)) > 1e-9) return null;
  return Math.round(gib * GIB);
}

function gibText(bytes: number): string {
  return (bytes / GIB).toFixed(2);
}

/** Since when every folder of the account has been checked (Unix seconds), or that no complete check has run yet. */
function checkedSinceText(lastCheckedAt: number | null): string {
  if (lastCheckedAt === null) return t('First complete check pending');
  const at = new Date(lastCheckedAt * 1000);
  return `${t('All folders checked since')} ${formatDate(at)} ${formatTime(at)}`;
}

/** The content budget: what is downloaded, the limit, and its editor. */
function StorageSection() {
  const [status, setStatus] = useState<ContentCacheStatus | null>(null);
  const [budget, setBudget] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const load = useCallback(() => {
    backend.storageStatus().then(
      (s) => {
        setStatus(s);
        setBudget(String(Math.round((s.cache_limit / GIB) * 4) / 4));
        setError(null);
      },
      (e) => setError(failureText(e)),
    );
  }, []);
  useEffect(load, [load]);

  if (!status)
    return error ? (
      <ErrorBanner text={error}>
        <button type="button" onClick={load}>
          {t('Reload content settings')}
        </button>
      </ErrorBanner>
    ) : (
      <p role="status">{t('Checking downloaded content…')}</p>
    );
  const bytes = budgetBytes(budget, status.max_limit);
  return (
    <section aria-label={t('Downloaded content')}>
      <p>
        {t(
          'Choose how much downloaded mail and images to keep across all accounts on this device. Message lists remain available. Older content can be downloaded again.',
        )}
      </p>
      <p>{`${t('Cached mail content')}: ${gibText(status.cached_bytes)} ${t('GiB downloaded of')} ${gibText(status.cache_limit)} ${t('GiB')}`}</p>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (bytes === null || busy) return;
          setBusy(true);
          backend
            .storageSetCacheLimit({ bytes })
            .then(
              (next) => {
                const over = next.over_limit;
                setNote(
                  over
                    ? t('Protected content exceeds this budget. New downloads will wait until space is available or the budget is increased.')
                    : t('Content budget saved.'),
                );
                load();
              },
              (e) => setError(failureText(e)),
            )
            .finally(() => setBusy(false));
        }}
      >
        <label>
          {t('Content budget (GiB)')}
          <input
            type="number"
            min={0.25}
            max={status.max_limit / GIB}
            step={0.25}
            value={budget}
            aria-invalid={bytes === null}
            onChange={(e) => setBudget(e.target.value)}
          />
        </label>
        <button type="submit" disabled={bytes === null || busy}>
          {/* A smaller budget removes old downloads before it answers. */}
          {busy && bytes !== null && bytes < status.cache_limit ? t('Making space…') : t('Save budget')}
        </button>
      </form>
      <p className="hint">
        {t('Reducing the budget removes eligible old downloads. Mail on the server stays intact. Database and local work use additional space.')}
      </p>
      <p className="hint">{t('Local drafts, unfinished changes and transfers are kept. This budget stays on this device.')}</p>
      <p className="hint">{t('Unopened messages need an internet connection. Opened messages are kept within your content budget.')}</p>
      <ErrorBanner text={error} onDismiss={() => setError(null)} />
      {note && <p role="status">{note}</p>}
    </section>
  );
}

export const STATISTICS_INTERVAL_MS = 5000;

/** The accounts section's lists: shared mailboxes and per-account figures. */
function AccountsDetails() {
  const [accounts, setAccounts] = useState<Account[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = useCallback(() => {
    let live = true;
    backend.accountsList().then(
      (list) => {
        if (!live) return;
        setAccounts([...list].sort((a, b) => a.order - b.order));
        setError(null);
      },
      (e) => live && setError(failureText(e)),
    );
    return () => {
      live = false;
    };
  }, []);
  useEffect(load, [load]);
  return (
    <>
      <ErrorBanner text={error} onRetry={load} />
      {accounts && <SharedMailboxesSection accounts={accounts} />}
      {accounts && <AccountStatisticsSection accounts={accounts.filter((a) => behaviourOf(a).has_mail)} />}
    </>
  );
}

/** One account's figures: read at once (and when asked to refresh), then again 5 s after each answer while shown. */
function AccountStatisticsSection(props: { accounts: Account[] }) {
  const { accounts } = props;
  const [chosen, setChosen] = useState<string | null>(accounts[0]?.id ?? null);
  const [stats, setStats] = useState<AccountStatistics | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [refreshes, setRefreshes] = useState(0);

  useEffect(() => {
    if (!chosen) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    setStats(null);
    const read = () => {
      backend
        .accountsStatistics({ id: chosen })
        .then(
          (s) => {
            if (!live) return;
            setStats(s);
            setError(null);
          },
          (e) => live && setError(failureText(e)),
        )
        .finally(() => {
          if (live) timer = setTimeout(read, STATISTICS_INTERVAL_MS);
        });
    };
    read();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [chosen, refreshes]);

  if (!accounts.length)
    return (
      <section aria-label={t('Account storage')}>
        <h2>{t('Account storage')}</h2>
        <p>{t('No accounts available. Add an account first.')}</p>
      </section>
    );
  return (
    <section aria-label={t('Account storage')}>
      <h2>{t('Account storage')}</h2>
      <label>
        {t('Account')}
        <select value={chosen ?? ''} onChange={(e) => setChosen(e.target.value)}>
          {accounts.map((a) => (
            <option key={a.id} value={a.id}>
              {accountName(a)}
            </option>
          ))}
        </select>
      </label>
      <ErrorBanner text={error} />
      {!stats && !error && <p role="status">{t('Reading local mail statistics…')}</p>}
      {stats && (
        <dl className="account-statistics">
          <dt>{t('Messages')}</dt>
          <dd>{stats.messages}</dd>
          <dt>{t('Unread')}</dt>
          <dd>{stats.unread}</dd>
          <dt>{t('Known messages available offline')}</dt>
          <dd>{`${stats.cached_messages} / ${stats.messages}`}</dd>
          <dt>{t('Downloaded content')}</dt>
          <dd>{`${gibText(stats.cached_message_bytes)} ${t('GiB')} / ${gibText(stats.known_message_bytes)} ${t('GiB')}`}</dd>
          <dt>{t('Folders checked')}</dt>
          <dd>{`${stats.checkpointed_folders} / ${stats.folders}`}</dd>
        </dl>
      )}
      {stats && <p>{checkedSinceText(stats.last_checked_at)}</p>}
      {stats && stats.last_checked_at === null && (
        <p className="hint">{t('Folder discovery is still in progress. The number of known messages can increase.')}</p>
      )}
      <button type="button" disabled={!chosen} onClick={() => setRefreshes((n) => n + 1)}>
        {t('Refresh statistics')}
      </button>
      <p className="hint">{t('Sizes include attachments in message content. They are not server quota or physical disk usage.')}</p>
    </section>
  );
}
