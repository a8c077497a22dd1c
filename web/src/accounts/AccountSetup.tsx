// Adding an account: address detection, manual server entry and the checked sign-in. Its state is
// account_setup_state.ts, what it does use_account_setup.ts; this file draws.
import { useRef } from 'react';
import type { Account, AccountKind } from '../bindings';
import { t } from '../i18n';
import { ModalBackdrop, useModalFocus } from '../app/common';
import { kindName, MANUAL_KINDS } from './kinds';
import { AccountColour } from './AccountColour';
import { windowChoices, windowKey } from './sync_windows';
import { isICloudAddress, type AccountSetupEvent, type AccountSetupState, type BrowserStep, type SetupEntry } from './account_setup_state';
import { useAccountSetup } from './use_account_setup';
import googleMark from '../ui/images/google-g.png';

export { manualEndpoints } from './account_setup_state';

type Dispatch = (e: AccountSetupEvent) => void;
type View = ReturnType<typeof useAccountSetup>['view'];

/** The dialog adds an account, or with `update` renews the sign-in of an existing one. */
export function AccountSetup(props: { onClose: () => void; onAdded: (account: Account) => void; update?: Account }) {
  const modal = useRef<HTMLDivElement>(null);
  useModalFocus(modal);
  const setup = useAccountSetup(props);
  const { state, dispatch, view, update } = setup;
  const { busy } = view;
  const change = (patch: Partial<SetupEntry>) => dispatch({ type: 'changed', patch });
  return (
    <ModalBackdrop onEscape={setup.cancel}>
      <div ref={modal} role="dialog" aria-modal="true" aria-labelledby="setup-title" className="dialog account-setup">
        <h2 id="setup-title">{t(view.title)}</h2>
        <SetupNotes view={view} renewing={update !== null} />
        <form
          aria-busy={busy}
          onSubmit={(e) => {
            e.preventDefault();
            if (!busy && !view.awaitingConfirmation) void (view.ready ? setup.connect(false) : setup.detect());
          }}
        >
          <label>
            {view.icloud ? t('iCloud Mail sign-in address') : t('Email address')}
            <input
              type="email"
              autoFocus={!update}
              readOnly={update !== null}
              value={state.email}
              disabled={busy}
              onChange={(e) => change({ email: e.target.value })}
            />
          </label>
          {!update && <NewAccountFields state={state} busy={busy} dispatch={dispatch} />}
          <DetectedServers state={state} view={view} dispatch={dispatch} />
          {view.provider === 'google' && !update && <p className="hint">{t('Uses your Google email address')}</p>}
          {view.icloud && <ICloudNotes />}
          {state.manual && <ManualServers state={state} view={view} dispatch={dispatch} />}
          {view.asksUserName && (
            <label>
              {t('Username')}
              <input
                value={state.userName}
                disabled={busy}
                placeholder={state.email.trim()}
                autoComplete="username"
                onChange={(e) => change({ userName: e.target.value })}
              />
            </label>
          )}
          {view.asksPassword && (
            <label>
              {view.icloud || (update && isICloudAddress(state.email)) ? t('App-specific password') : t('Password')}
              <input
                type="password"
                autoFocus={update !== null}
                value={state.password}
                disabled={busy}
                onChange={(e) => change({ password: e.target.value })}
              />
            </label>
          )}
          {view.asksPassword && <p className="hint">{t('Passwords stay in your operating system’s keychain.')}</p>}
          {view.asksPassword && !update && <p className="hint">{t('Your connection will be checked before this account is saved.')}</p>}
          <SetupProgress state={state} onAllowUnencrypted={() => void setup.connect(true)} />
          <div className="dialog-buttons">
            <button type="button" onClick={setup.cancel}>
              {t('Cancel')}
            </button>
            {!state.manual && !update && (
              <button type="button" disabled={busy} onClick={() => dispatch({ type: 'manual' })}>
                {t('Configure manually')}
              </button>
            )}
            {state.manual && state.detectRetryable && !update && (
              <button type="button" disabled={busy} onClick={() => void setup.detect()}>
                {t('Try automatic detection again')}
              </button>
            )}
            {!state.manual && !update && view.detectedSignIn !== 'google' && (
              <button type="button" className="google-sign-in" disabled={busy} onClick={() => void setup.googleSignIn()}>
                <img className="google-mark" src={googleMark} alt="" width={18} height={18} />
                {t('Continue with Google')}
              </button>
            )}
            {!state.manual && !update && (
              <button type="button" disabled={busy} onClick={() => void setup.microsoftSignIn()}>
                {t('Continue with Microsoft 365')}
              </button>
            )}
            <button type="submit" disabled={busy || view.awaitingConfirmation}>
              {t(view.submit)}
            </button>
          </div>
        </form>
      </div>
    </ModalBackdrop>
  );
}

/** A new account's name, colour, offline mail and profiles. */
function NewAccountFields(props: { state: AccountSetupState; busy: boolean; dispatch: Dispatch }) {
  const { state, busy, dispatch } = props;
  return (
    <>
      <label>
        {t('Display name')}
        <input value={state.name} disabled={busy} onChange={(e) => dispatch({ type: 'changed', patch: { name: e.target.value } })} />
      </label>
      <AccountColour value={state.colour} disabled={busy} onChange={(colour) => dispatch({ type: 'colourChosen', colour })} />
      <label>
        {t('Offline mail')}
        <select
          value={windowKey(state.syncWindow)}
          disabled={busy}
          onChange={(e) => {
            const picked = windowChoices(state.syncWindow).find((c) => c.key === e.target.value);
            if (picked) dispatch({ type: 'changed', patch: { syncWindow: picked.window } });
          }}
        >
          {windowChoices(state.syncWindow).map((c) => (
            <option key={c.key} value={c.key}>
              {c.label}
            </option>
          ))}
        </select>
      </label>
      <p className="hint">
        {t('All message headers are always synchronized. Messages download when opened by default. You can change this in account settings.')}
      </p>
      {state.profiles.length > 0 && (
        <fieldset className="setup-profiles">
          <legend>{t('Profiles')}</legend>
          <p>{t('Accounts can belong to more than one profile.')}</p>
          {state.profiles.map((profile) => (
            <label key={profile.id} className="toggle">
              <input
                type="checkbox"
                checked={state.chosenProfiles.includes(profile.id)}
                disabled={busy}
                onChange={(e) => dispatch({ type: 'profileToggled', id: profile.id, on: e.target.checked })}
              />
              {profile.name}
            </label>
          ))}
        </fieldset>
      )}
    </>
  );
}

/** The provider detection found, its servers, and the confirmation of servers outside the address's domain. */
function DetectedServers(props: { state: AccountSetupState; view: View; dispatch: Dispatch }) {
  const { state, view } = props;
  return (
    <>
      {state.detected && !state.manual && (
        <p role="status">
          {t('Detected account provider')}: {kindName(state.detected.kind)}
        </p>
      )}
      {view.shownServers.length > 0 && (
        <dl className="detected-servers">
          {view.shownServers.map(([label, host]) => (
            <div key={label + host}>
              <dt>{t(label)}</dt>
              <dd>{host}</dd>
            </div>
          ))}
        </dl>
      )}
      {/* Without this a hostile discovery answer would have the password sent to a server outside the domain. */}
      {view.foreignServers && (
        <div role="note" className="foreign-servers">
          <p>{t('These servers are not at {0}. Sign in only if you expected them.', view.domain)}</p>
          <label className="toggle">
            <input
              type="checkbox"
              checked={state.serversConfirmed}
              disabled={view.busy}
              onChange={(e) => props.dispatch({ type: 'changed', patch: { serversConfirmed: e.target.checked } })}
            />
            {t('Use these servers')}
          </label>
        </div>
      )}
    </>
  );
}

/** The manual entry: the account type, its servers or its address. */
function ManualServers(props: { state: AccountSetupState; view: View; dispatch: Dispatch }) {
  const { state, view } = props;
  const { busy, manualSetup } = view;
  const change = (patch: Partial<SetupEntry>) => props.dispatch({ type: 'changed', patch });
  return (
    <fieldset>
      <label>
        {t('Account type')}
        <select value={state.kind} disabled={busy} onChange={(e) => change({ kind: e.target.value as AccountKind })}>
          {MANUAL_KINDS.map((k) => (
            <option key={k.kind} value={k.kind}>
              {t(k.manualLabel ?? k.kind)}
            </option>
          ))}
        </select>
      </label>
      {manualSetup?.incomingProtocol && (
        <>
          <label>
            {t('Incoming server')}
            <input value={state.incoming} disabled={busy} onChange={(e) => change({ incoming: e.target.value })} />
          </label>
          <label>
            {t('Outgoing server')}
            <input value={state.outgoing} disabled={busy} onChange={(e) => change({ outgoing: e.target.value })} />
          </label>
          <p className="hint">{t('Quillpost tries encrypted connections first. Port numbers are optional.')}</p>
        </>
      )}
      {manualSetup?.manualNote && <p>{t(manualSetup.manualNote)}</p>}
      {manualSetup?.address && (
        <label>
          {t(manualSetup.address.label)}
          <input value={state.url} disabled={busy} onChange={(e) => change({ url: e.target.value })} />
        </label>
      )}
      {manualSetup?.address?.hint && <p className="hint">{t(manualSetup.address.hint)}</p>}
    </fieldset>
  );
}

/** The failure with its hint or the unencrypted offer, and what runs now. */
function SetupProgress(props: { state: AccountSetupState; onAllowUnencrypted: () => void }) {
  const { error, errorTitle, hint, offerUnencrypted, phase, browser, notice } = props.state;
  return (
    <>
      {error && errorTitle && <strong className="error-title">{t(errorTitle)}</strong>}
      {error && (
        <p role="alert" className="error-text">
          {error}
        </p>
      )}
      {hint && <p>{hint}</p>}
      {offerUnencrypted && (
        <div role="note">
          <p>{t('Your username, password and mail will travel without encryption.')}</p>
          <button type="button" onClick={props.onAllowUnencrypted}>
            {t('Allow an unencrypted connection')}
          </button>
        </div>
      )}
      {phase === 'detecting' && <p role="status">{t('Finding your mail server…')}</p>}
      {phase === 'connecting' && !browser && <p role="status">{t('Signing in and checking access before saving. This can take up to a minute.')}</p>}
      {browser && <BrowserProgress step={browser} loginHint={props.state.email.trim()} />}
      {notice && <p role="status">{t(notice)}</p>}
    </>
  );
}

/** What the dialog is about: the address detection before anything is found, or the chosen provider's sign-in. */
function SetupNotes(props: { view: View; renewing: boolean }) {
  const { view } = props;
  if (props.renewing && view.provider === null)
    return (
      <>
        <p>{t('Sign in to check access to your account.')}</p>
        <p className="hint">{t('To use a different email address, add another account.')}</p>
      </>
    );
  if (view.introduction)
    return (
      <>
        <p>{t('Quillpost will synchronize your mail, calendars, contacts and tasks.')}</p>
        <p>{t('Enter your email address. Quillpost looks for account settings automatically. You can also add a separate CalDAV calendar.')}</p>
        <p className="hint">{t('Gmail, Google Workspace and iCloud Mail are recognized automatically after you continue.')}</p>
      </>
    );
  if (view.provider === 'google')
    return (
      <>
        <p>{t('Connect your personal Gmail or Google Workspace account.')}</p>
        <p className="hint">
          {t('Google asks for access to mail, calendars, contacts and tasks together. Allow all requested permissions to connect these services.')}
        </p>
        <p className="hint">{t('Your Google sign-in is kept securely on this computer. Sign in separately on each computer.')}</p>
      </>
    );
  if (view.provider === 'microsoft')
    return (
      <>
        <p>{t('Connect your Microsoft 365 work or school mailbox and calendar.')}</p>
        <p className="hint">{t('Your Microsoft sign-in stays on this computer. Your organization may require administrator approval.')}</p>
      </>
    );
  return null;
}

/** iCloud Mail signs in with its primary address and an app-specific password made in the Apple Account. */
function ICloudNotes() {
  return (
    <section className="icloud-setup" aria-label={t('iCloud Mail settings')}>
      <p>{t('Connect your iCloud Mail address or a custom email domain hosted by iCloud. This setup synchronizes email.')}</p>
      <p className="hint">{t('For a custom domain or alias, use your primary iCloud Mail address as the sign-in address above.')}</p>
      <p>{t('You will need an app-specific password from your Apple Account.')}</p>
      <p>{t('Use an app-specific password for Quillpost. Your Apple Account must have two-factor authentication enabled.')}</p>
      <ol aria-label={t('Account setup steps')}>
        <li>{t('Open your Apple Account, then Sign-In and Security.')}</li>
        <li>{t('Choose App-Specific Passwords and create one for Quillpost.')}</li>
        <li>{t('Paste it below. Do not enter your main Apple Account password.')}</li>
      </ol>
    </section>
  );
}

/** The makers' names, which stay as they are in every language. */
const PROVIDER_NAMES = { google: 'Google', microsoft: 'Microsoft 365' } as const;

/** A sign-in in the browser while it runs: the availability check, then the wait for the browser. */
function BrowserProgress(props: { step: BrowserStep; loginHint: string }) {
  const { provider, step } = props.step;
  if (step === 'availability')
    return (
      <p role="status">
        {provider === 'google' ? t('Checking Google sign-in availability…') : t('Signing in and checking access before saving. This can take up to a minute.')}
      </p>
    );
  return (
    <div role="status" className="browser-sign-in">
      <strong>{t('Continue in your browser')}</strong>
      <p>{t('Sign in to {0} in your browser.', PROVIDER_NAMES[provider])}</p>
      {provider === 'google' && (
        <>
          {!props.loginHint && <p>{t('Choose an account in Google')}</p>}
          <p>
            {t(
              'Choose your Google account and allow access. This window will close when sign-in is complete. You can decline access in your browser to cancel.',
            )}
          </p>
          <p>{t('Waiting for Google…')}</p>
        </>
      )}
    </div>
  );
}
