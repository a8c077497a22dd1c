// The main window's frame around its surfaces: the navigation rail (profiles, surfaces, accounts,
// settings), the header (search, assistant, commands, AI status, calendar overview) and the status
// area (error banner, the Google permission offer, the notice line).
import type { RefObject } from 'react';
import type { AccountProfileState } from '../bindings';
import { msg, t } from '../i18n';
import { AiIndicator } from '../app/assistant';
import { ErrorBanner, Notice } from '../app/common';
import type { Surface } from './mail_view';
import { Icon } from '../ui/icons';
import productMark from '../ui/images/quillpost-mark.png';

const SURFACES: Surface[] = ['mail', 'calendar', 'people', 'tasks'];
const SURFACE_NAMES = { mail: msg('Mail'), calendar: msg('Calendar'), people: msg('People'), tasks: msg('Tasks') };

export function Rail(props: {
  profiles: AccountProfileState | null;
  surface: Surface;
  onProfile: (id: string | null) => void;
  onManageProfiles: () => void;
  onSurface: (surface: Surface) => void;
  onAccounts: () => void;
  onSettings: () => void;
}) {
  const { profiles } = props;
  return (
    <nav className="rail" aria-label={t('Quillpost')}>
      {profiles && profiles.profiles.length > 0 && (
        <label className="profile-switcher">
          <span className="visually-hidden">{t('Account profiles')}</span>
          <select aria-label={t('Account profiles')} value={profiles.active_profile_id ?? ''} onChange={(e) => props.onProfile(e.target.value || null)}>
            <option value="">{t('All accounts')}</option>
            {profiles.profiles.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        </label>
      )}
      <button type="button" className="profile-manage" title={t('Manage account profiles')} onClick={props.onManageProfiles}>
        <Icon name="accounts" />
        {t('Profiles')}
      </button>
      <div role="group" aria-label={t('Workspaces')} className="rail-group">
        {SURFACES.map((s) => (
          <button key={s} type="button" aria-pressed={props.surface === s} onClick={() => props.onSurface(s)}>
            <Icon name={s} />
            {t(SURFACE_NAMES[s])}
          </button>
        ))}
      </div>
      <span className="rail-spacer" />
      <button type="button" onClick={props.onAccounts}>
        <Icon name="accounts" />
        {t('Accounts')}
      </button>
      <button type="button" onClick={props.onSettings}>
        <Icon name="settings" />
        {t('Settings')}
      </button>
    </nav>
  );
}

export function AppHeader(props: {
  surface: Surface;
  searchRef: RefObject<HTMLInputElement | null>;
  searchText: string;
  onSearchText: (text: string) => void;
  onAssistant: () => void;
  onCommands: () => void;
  onAiSettings: () => void;
  onAiChoice: (choice: string | null) => void;
  /** Whether the calendar overview shows; null before the settings are read. */
  calendarOverview: boolean | null;
  onCalendarOverview: (shown: boolean) => void;
}) {
  const mail = props.surface === 'mail';
  return (
    <header className="app-header">
      <span className="product">
        <img className="product-mark" src={productMark} alt="" width={20} height={20} />
        Quillpost
      </span>
      {mail && (
        <input
          ref={props.searchRef}
          type="search"
          aria-label={t('Search this folder')}
          placeholder={t('Search this folder')}
          value={props.searchText}
          onChange={(e) => props.onSearchText(e.target.value)}
        />
      )}
      <button type="button" className="header-end" aria-keyshortcuts="Control+J" onClick={props.onAssistant}>
        <Icon name="assistant" />
        {t('Ask Quillpost')}
      </button>
      <button type="button" title={t('Commands (Cmd/Ctrl K)')} aria-keyshortcuts="Control+K" onClick={props.onCommands}>
        <Icon name="commands" />
        {t('Commands')}
      </button>
      <AiIndicator onOpenSettings={props.onAiSettings} onChoice={props.onAiChoice} />
      {mail && props.calendarOverview !== null && (
        <button type="button" aria-pressed={props.calendarOverview} onClick={() => props.onCalendarOverview(!props.calendarOverview)}>
          <Icon name="calendar" />
          {props.calendarOverview ? t('Hide calendar overview') : t('Show calendar overview')}
        </button>
      )}
    </header>
  );
}

export function StatusArea(props: {
  error: string | null;
  onDismissError: () => void;
  /** The account whose permanent deletion waits for Google's permission, if any. */
  googlePermission: string | null;
  onAuthorizeGoogle: (account: string) => void;
  notice: string | null;
  /** Offered beside a notice that promises undo. */
  onUndo?: () => void;
  /** Offered beside the notice of a save to Drive: opens the folder the messages go to. */
  onOpenInDrive?: () => void;
}) {
  const google = props.googlePermission;
  return (
    <>
      <ErrorBanner text={props.error} onDismiss={props.onDismissError} />
      {google && (
        <button type="button" className="google-permission" onClick={() => props.onAuthorizeGoogle(google)}>
          {t('Allow permanent deletion in Google')}
        </button>
      )}
      <Notice text={props.notice}>
        {props.onUndo && (
          <button
            type="button"
            className="notice-action"
            aria-label={t('Undo delete')}
            title={t('Undo deletion (Cmd/Ctrl Z)')}
            aria-keyshortcuts="Control+Z"
            onClick={props.onUndo}
          >
            {t('Undo')}
          </button>
        )}
        {props.onOpenInDrive && (
          <button type="button" className="notice-action" onClick={props.onOpenInDrive}>
            {t('Open in Drive')}
          </button>
        )}
      </Notice>
    </>
  );
}
