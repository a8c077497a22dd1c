// Adding an account: address detection, manual server entry and the checked sign-in.
import { useEffect, useRef, useState } from 'react';
import type { Account, AccountKind, AccountProfile, AccountProfileSelection, AccountServerSettings, LocalId, SyncWindow } from '../bindings';
import { backend, CommandError } from '../bridge';
import { failureText, msg, t } from '../i18n';
import { ModalBackdrop, useModalFocus } from '../app/common';
import { newAccountColour } from '../calendar/colours';
import { DEFAULT_MANUAL_KIND, kindName, kindSetup, MANUAL_KINDS } from './kinds';
import { serverLines } from './server_settings';
import { windowChoices, windowKey } from './sync_windows';

export const DETECTION_LIMIT_MS = 15_000;

export interface AccountSettingsInput {
  kind: AccountKind;
  email: string;
  display_name: string;
  colour: string;
  sync_window: SyncWindow;
  endpoints: Record<string, string>;
}

interface ProbeResult {
  kind: AccountKind | string;
  settings: { endpoints: Record<string, string> };
}

/** Addresses of iCloud Mail: their settings come from "accounts.icloud_settings" instead of a probe. */
const ICLOUD_DOMAINS = ['icloud.com', 'me.com', 'mac.com'];

export function isICloudAddress(email: string): boolean {
  const at = email.trim().lastIndexOf('@');
  return (
    at > 0 &&
    ICLOUD_DOMAINS.includes(
      email
        .trim()
        .slice(at + 1)
        .toLowerCase(),
    )
  );
}

/** A detection answer the page can use: a kind and a map of text endpoints. */
function readProbe(value: unknown): ProbeResult | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as { kind?: unknown; settings?: { endpoints?: unknown } };
  const endpoints = v.settings?.endpoints;
  if (typeof v.kind !== 'string' || typeof endpoints !== 'object' || endpoints === null) return null;
  const texts = Object.entries(endpoints as Record<string, unknown>).filter((e): e is [string, string] => typeof e[1] === 'string');
  return { kind: v.kind, settings: { endpoints: Object.fromEntries(texts) } };
}

/** The servers named by detected settings, as [label, host]: the host of each URL and of each host entry. */
export function detectedServers(endpoints: Record<string, string>): [string, string][] {
  const servers: [string, string][] = [];
  for (const [key, value] of Object.entries(endpoints)) {
    if (!key.endsWith('_url') && !key.endsWith('_host')) continue;
    let host = value;
    if (key.endsWith('_url')) {
      try {
        host = new URL(value).hostname;
      } catch {
        continue;
      }
    }
    host = host.trim().toLowerCase().replace(/\.$/, '');
    const label = key.startsWith('smtp') ? msg('Outgoing server') : msg('Incoming server');
    if (host && !servers.some(([l, h]) => l === label && h === host)) servers.push([label, host]);
  }
  return servers;
}

/** The domain of an address, lower-cased; empty when it has none. */
export function addressDomain(email: string): string {
  const at = email.trim().lastIndexOf('@');
  return at > 0
    ? email
        .trim()
        .slice(at + 1)
        .toLowerCase()
        .replace(/\.$/, '')
    : '';
}

/**
 * Whether a server lies outside the address's own domain. Detected servers can come from unsigned DNS
 * answers; one elsewhere is shown and must be confirmed before the password goes to it.
 */
export function outsideDomain(host: string, domain: string): boolean {
  return !domain || (host !== domain && !host.endsWith('.' + domain));
}

function notDetected(): CommandError {
  return new CommandError('DiscoveryNotFound', msg('Account settings could not be detected. Enter the incoming and outgoing server hostnames below.'), true);
}

/** A detection request with the page's own time limit: a late answer counts as not detected. */
export function withDetectionLimit<T>(call: Promise<T>, limitMs = DETECTION_LIMIT_MS): Promise<T> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(notDetected()), limitMs);
    call.then(
      (r) => {
        clearTimeout(timer);
        resolve(r);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

/**
 * Automatic detection with the page's own time limit. iCloud addresses ask "accounts.icloud_settings",
 * every other address "accounts.probe".
 */
export async function probeWithLimit(email: string, limitMs = DETECTION_LIMIT_MS): Promise<ProbeResult> {
  const answer = await withDetectionLimit((isICloudAddress(email) ? backend.accountsIcloudSettings : backend.accountsProbe)({ email }), limitMs);
  const read = readProbe(answer);
  if (!read) throw notDetected();
  return read;
}

/** The endpoints of a manual entry: a value with a scheme is a URL, otherwise a host name. */
/** How a server is reached: "auto" tries the usual encrypted ports in turn. */
export type Security = 'auto' | 'tls' | 'starttls' | 'none';
export interface ServerChoice {
  port: string;
  security: Security;
}
const AUTOMATIC: ServerChoice = { port: '', security: 'auto' };

export function manualEndpoints(
  kind: AccountKind,
  incoming: string,
  outgoing: string,
  url: string,
  choices: { incoming: ServerChoice; outgoing: ServerChoice } = { incoming: AUTOMATIC, outgoing: AUTOMATIC },
): Record<string, string> {
  const e: Record<string, string> = {};
  const put = (proto: string, value: string, choice: ServerChoice) => {
    const v = value.trim();
    if (!v) return;
    const port = choice.port.trim();
    if (v.includes('://')) e[`${proto}_url`] = v;
    else if (choice.security === 'auto') e[`${proto}_host`] = port ? `${v}:${port}` : v;
    else {
      // A chosen security is an address of its own form: "imaps://" (TLS from the start),
      // "imap+starttls://" or "imap://" (no encryption, which the back end still asks about).
      const scheme = choice.security === 'tls' ? `${proto}s` : choice.security === 'starttls' ? `${proto}+starttls` : proto;
      e[`${proto}_url`] = `${scheme}://${v}${port ? `:${port}` : ''}`;
    }
  };
  const setup = kindSetup(kind);
  if (setup?.incomingProtocol) {
    put(setup.incomingProtocol, incoming, choices.incoming);
    put('smtp', outgoing, choices.outgoing);
  } else if (setup?.address && url.trim()) e[setup.address.key] = url.trim();
  return e;
}

type Phase = 'entry' | 'detecting' | 'connecting';

/** The profiles a new account joins, as the back end takes them: none chosen sends no selection. */
export function profileSelection(chosen: LocalId[]): AccountProfileSelection | null {
  return chosen.length > 0 ? { profile_ids: [...chosen], new_profile: null } : null;
}

/**
 * The text of a failed sign-in check. A refused sign-in reads "Sign in required" everywhere else;
 * here the user has just typed the password, so the text says what to check.
 */
export function setupFailureText(e: unknown): string {
  if (e instanceof CommandError && e.code === 'Auth' && e.message === 'Sign in required')
    return t('The server did not accept the user name or password. Check them and try again.');
  return failureText(e);
}

/** The dialog adds an account, or with `update` renews the sign-in of an existing one. */
/**
 * With `servers` (the account's stored server settings), the dialog is the account window's "Change…": it
 * shows those servers, prefills the user name and checks the new sign-in against the servers before it is saved.
 */
export function AccountSetup(props: { onClose: () => void; onAdded: (account: Account) => void; update?: Account; servers?: AccountServerSettings }) {
  const modal = useRef<HTMLDivElement>(null);
  useModalFocus(modal);
  const update = props.update ?? null;
  // Google and Microsoft 365 accounts sign in again in the browser, never with a password.
  const browserSignIn = update ? (kindSetup(update.kind)?.browserSignIn ?? null) : null;
  const [email, setEmail] = useState(update?.email ?? '');
  const [name, setName] = useState('');
  const [colour, setColour] = useState('#185b94');
  const colourChosen = useRef(false);
  // A new account starts in a colour no other account has, so that its calendars are told apart.
  useEffect(() => {
    if (update) return;
    let live = true;
    newAccountColour().then(
      (fresh) => live && fresh && !colourChosen.current && setColour(fresh),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [update]);
  const [syncWindow, setSyncWindow] = useState<SyncWindow>('All');
  const [password, setPassword] = useState('');
  const [manual, setManual] = useState(false);
  const [kind, setKind] = useState<AccountKind>(DEFAULT_MANUAL_KIND);
  const [incoming, setIncoming] = useState('');
  const [outgoing, setOutgoing] = useState('');
  const [incomingChoice, setIncomingChoice] = useState<ServerChoice>(AUTOMATIC);
  const [outgoingChoice, setOutgoingChoice] = useState<ServerChoice>(AUTOMATIC);
  const [userName, setUserName] = useState(update && props.servers?.user_name && props.servers.user_name !== update.email ? props.servers.user_name : '');
  const [url, setUrl] = useState('');
  const [detected, setDetected] = useState<ProbeResult | null>(null);
  // A detected kind that signs in on its maker's page (Google) is offered that sign-in instead of a password.
  const detectedSignIn = detected ? (kindSetup(detected.kind)?.browserSignIn ?? null) : null;
  // The user's confirmation of detected servers outside the address's domain.
  const [serversConfirmed, setServersConfirmed] = useState(false);
  const [phase, setPhase] = useState<Phase>('entry');
  const [error, setError] = useState<string | null>(null);
  const [hint, setHint] = useState<string | null>(null);
  const [offerUnencrypted, setOfferUnencrypted] = useState(false);
  // The profiles a new account can join, and those the user picked.
  const [profiles, setProfiles] = useState<AccountProfile[]>([]);
  const [chosenProfiles, setChosenProfiles] = useState<LocalId[]>([]);
  const attempt = useRef<string | null>(null);

  useEffect(() => {
    if (update) return;
    let live = true;
    backend
      .profilesGet()
      .then((state) => {
        if (live) setProfiles(state.profiles);
      })
      // Without the list the account joins no profile; it can be added to one later.
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [update]);
  const toggleProfile = (id: LocalId, on: boolean) =>
    setChosenProfiles((current) => (on ? [...current.filter((p) => p !== id), id] : current.filter((p) => p !== id)));

  // Closing the dialog while a sign-in runs cancels it.
  useEffect(
    () => () => {
      if (attempt.current) backend.accountsCancelSetup({ attemptId: attempt.current }).catch(() => undefined);
    },
    [],
  );

  const settings = (allowUnencrypted: boolean): AccountSettingsInput => {
    const trimmed = email.trim();
    const endpoints =
      manual || !detected
        ? manualEndpoints(kind, incoming, outgoing, url, { incoming: incomingChoice, outgoing: outgoingChoice })
        : { ...detected.settings.endpoints };
    if (allowUnencrypted) endpoints.allow_unencrypted = 'true';
    return {
      kind: manual || !detected ? kind : (detected.kind as AccountKind),
      email: trimmed,
      display_name: name.trim() || trimmed,
      colour,
      sync_window: syncWindow,
      endpoints,
    };
  };

  const detect = async () => {
    if (!email.trim()) {
      setError(t('Enter your email address.'));
      return;
    }
    setPhase('detecting');
    setError(null);
    try {
      const r = await probeWithLimit(email.trim());
      if (!kindSetup(r.kind)?.detectable) {
        setError(t('This server type is not supported yet.'));
      } else {
        setDetected(r);
        setServersConfirmed(false);
        setManual(false);
      }
    } catch (e) {
      setError(failureText(e));
      setManual(true);
    } finally {
      setPhase('entry');
    }
  };

  const googleSignIn = async () => {
    setPhase('connecting');
    setError(null);
    try {
      const availability = await backend.accountsGoogleAvailability();
      if (!availability.available) {
        setError(availability.detail ? failureText(availability.detail) : t('The operation could not be completed. Please try again.'));
        return;
      }
      const account = await backend.accountsGoogleSignIn({
        id: update ? update.id : null,
        displayName: update ? update.display_name : name.trim() || email.trim(),
        colour: update ? update.colour : colour,
        syncWindow: update ? update.sync_window : syncWindow,
        loginHint: email.trim(),
        profileSelection: update ? null : profileSelection(chosenProfiles),
      });
      props.onAdded(account);
    } catch (e) {
      setError(failureText(e));
    } finally {
      setPhase('entry');
    }
  };

  const microsoftSignIn = async () => {
    setPhase('connecting');
    setError(null);
    try {
      const availability = await backend.accountsMicrosoftAvailability();
      if (!availability?.available) {
        setError(availability?.detail ? failureText(availability.detail) : t('Microsoft sign-in is unavailable in this build'));
        return;
      }
      props.onAdded(await backend.accountsMicrosoftSignIn({ id: update ? update.id : null, loginHint: email.trim() }));
    } catch (e) {
      setError(failureText(e));
    } finally {
      setPhase('entry');
    }
  };

  const connect = async (allowUnencrypted: boolean) => {
    if ((detectedSignIn === 'google' && !manual) || browserSignIn === 'google') {
      await googleSignIn();
      return;
    }
    if (browserSignIn === 'microsoft') {
      await microsoftSignIn();
      return;
    }
    const id = crypto.randomUUID();
    attempt.current = id;
    setPhase('connecting');
    setError(null);
    setHint(null);
    setOfferUnencrypted(false);
    try {
      let record = update ? null : settings(allowUnencrypted);
      if (record && (manual || !detected)) record = await discoveredSettings(record);
      if (attempt.current !== id) return;
      // Most servers sign in with the address; some want a user name of their own.
      const credentials = { Password: { username: (asksUserName && userName.trim()) || email.trim(), password } };
      let account: Account;
      try {
        account = await backend.accountsSetup({
          settings: record,
          credentials,
          attemptId: id,
          accountId: update ? update.id : null,
          profileSelection: update ? null : profileSelection(chosenProfiles),
        });
      } catch (e) {
        // Where the checked setup is not offered, a new account is added directly.
        if (!(e instanceof CommandError && e.code === 'Unsupported') || !record || attempt.current !== id) throw e;
        account = await backend.accountsAdd({ settings: record, credentials, profileSelection: profileSelection(chosenProfiles) });
      }
      if (attempt.current !== id) return;
      attempt.current = null;
      props.onAdded(account);
    } catch (e) {
      if (attempt.current !== id) return;
      attempt.current = null;
      setError(setupFailureText(e));
      if (e instanceof CommandError && e.code === 'UnencryptedConnection') setOfferUnencrypted(true);
      else setHint(t('Review the error above and try again. Your account has not been changed.'));
    } finally {
      setPhase('entry');
    }
  };

  /**
   * Manual Exchange and Corvane Workspace entries learn their endpoints from the server: Exchange from
   * "accounts.probe_exchange" with the EWS address entered (if any), Workspace from
   * "accounts.probe_workspace" when no session URL was entered.
   */
  const discoveredSettings = async (record: AccountSettingsInput): Promise<AccountSettingsInput> => {
    let answer: unknown;
    const discovery = kindSetup(record.kind)?.discovery;
    if (discovery === 'exchange') {
      answer = await backend.accountsProbeExchange({ email: record.email, ewsUrl: url.trim() });
    } else if (discovery === 'workspace' && !url.trim()) {
      answer = await withDetectionLimit(backend.accountsProbeWorkspace({ email: record.email }));
      if (answer === null) throw new CommandError('DiscoveryNotFound', msg('Workspace discovery is unavailable.'), false);
    } else {
      return record;
    }
    const found = readProbe(answer);
    if (!found) throw notDetected();
    const endpoints = { ...found.settings.endpoints };
    if (record.endpoints.allow_unencrypted) endpoints.allow_unencrypted = record.endpoints.allow_unencrypted;
    return { ...record, endpoints };
  };

  const cancel = () => {
    if (attempt.current) {
      const id = attempt.current;
      attempt.current = null;
      backend.accountsCancelSetup({ attemptId: id }).catch(() => undefined);
      setPhase('entry');
      return;
    }
    props.onClose();
  };

  const busy = phase !== 'entry';
  // Servers whose user name is not the address (a CalDAV server's "alice"): asked where the user enters the
  // servers by hand and when the sign-in of an existing account is renewed; empty means the address.
  const manualSetup = kindSetup(kind);
  const asksUserName = !browserSignIn && (update !== null || (manual && manualSetup?.asksUserName === true));
  const ready = update !== null || detected !== null || manual;
  const shownServers = detected && !manual && !update && detectedSignIn !== 'google' ? detectedServers(detected.settings.endpoints) : [];
  const domain = addressDomain(email);
  // iCloud's servers are the program's own settings, not found by detection.
  const foreignServers = !isICloudAddress(email) && shownServers.some(([, host]) => outsideDomain(host, domain));
  const awaitingConfirmation = foreignServers && !serversConfirmed;
  return (
    <ModalBackdrop onEscape={cancel}>
      <div ref={modal} role="dialog" aria-modal="true" aria-labelledby="setup-title" className="dialog account-setup">
        <h2 id="setup-title">{update ? t('Update sign-in') : t('Add account')}</h2>
        <form
          aria-busy={busy}
          onSubmit={(e) => {
            e.preventDefault();
            if (!busy && !awaitingConfirmation) void (ready ? connect(false) : detect());
          }}
        >
          <label>
            {t('Email address')}
            <input
              type="email"
              autoFocus={!update}
              readOnly={update !== null}
              value={email}
              disabled={busy}
              onChange={(e) => {
                setEmail(e.target.value);
                setDetected(null);
              }}
            />
          </label>
          {!update && (
            <>
              <label>
                {t('Display name')}
                <input value={name} disabled={busy} onChange={(e) => setName(e.target.value)} />
              </label>
              <label>
                {t('Account colour')}
                <input
                  type="color"
                  value={colour}
                  disabled={busy}
                  onChange={(e) => {
                    colourChosen.current = true;
                    setColour(e.target.value);
                  }}
                />
              </label>
              <label>
                {t('Offline mail')}
                <select
                  value={windowKey(syncWindow)}
                  disabled={busy}
                  onChange={(e) => {
                    const picked = windowChoices(syncWindow).find((c) => c.key === e.target.value);
                    if (picked) setSyncWindow(picked.window);
                  }}
                >
                  {windowChoices(syncWindow).map((c) => (
                    <option key={c.key} value={c.key}>
                      {c.label}
                    </option>
                  ))}
                </select>
              </label>
              {profiles.length > 0 && (
                <fieldset className="setup-profiles">
                  <legend>{t('Profiles')}</legend>
                  <p>{t('Accounts can belong to more than one profile.')}</p>
                  {profiles.map((profile) => (
                    <label key={profile.id} className="toggle">
                      <input
                        type="checkbox"
                        checked={chosenProfiles.includes(profile.id)}
                        disabled={busy}
                        onChange={(e) => toggleProfile(profile.id, e.target.checked)}
                      />
                      {profile.name}
                    </label>
                  ))}
                </fieldset>
              )}
            </>
          )}
          {detected && !manual && (
            <p role="status">
              {t('Detected account provider')}: {kindName(detected.kind)}
            </p>
          )}
          {shownServers.length > 0 && (
            <dl className="detected-servers">
              {shownServers.map(([label, host]) => (
                <div key={label + host}>
                  <dt>{t(label)}</dt>
                  <dd>{host}</dd>
                </div>
              ))}
            </dl>
          )}
          {foreignServers && (
            <div role="note" className="foreign-servers">
              <p>{t('These servers are not at {0}. Sign in only if you expected them.', domain)}</p>
              <label className="toggle">
                <input type="checkbox" checked={serversConfirmed} disabled={busy} onChange={(e) => setServersConfirmed(e.target.checked)} />
                {t('Use these servers')}
              </label>
            </div>
          )}
          {isICloudAddress(email) && !update && <p>{t('You will need an app-specific password from your Apple Account.')}</p>}
          {manual && (
            <fieldset>
              <label>
                {t('Account type')}
                <select value={kind} disabled={busy} onChange={(e) => setKind(e.target.value as AccountKind)}>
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
                    <input value={incoming} disabled={busy} onChange={(e) => setIncoming(e.target.value)} />
                  </label>
                  <ServerChoiceFields which="incoming" choice={incomingChoice} disabled={busy} onChange={setIncomingChoice} />
                  <label>
                    {t('Outgoing server')}
                    <input value={outgoing} disabled={busy} onChange={(e) => setOutgoing(e.target.value)} />
                  </label>
                  <ServerChoiceFields which="outgoing" choice={outgoingChoice} disabled={busy} onChange={setOutgoingChoice} />
                </>
              )}
              {manualSetup?.manualNote && <p>{t(manualSetup.manualNote)}</p>}
              {manualSetup?.address && (
                <label>
                  {t(manualSetup.address.label)}
                  <input value={url} disabled={busy} onChange={(e) => setUrl(e.target.value)} />
                </label>
              )}
            </fieldset>
          )}
          {update && props.servers && (
            <>
              <dl className="detected-servers">
                {serverLines(props.servers.settings.endpoints).map((line, i) => (
                  <div key={line.label + i}>
                    <dt>{t(line.label)}</dt>
                    <dd>{line.translate ? t(line.value) : line.value}</dd>
                  </div>
                ))}
              </dl>
              <p>{t('An account keeps the servers it was set up with. To use other servers, add the account again.')}</p>
            </>
          )}
          {asksUserName && (
            <label>
              {t('User name')}
              <input value={userName} disabled={busy} placeholder={email.trim()} autoComplete="username" onChange={(e) => setUserName(e.target.value)} />
            </label>
          )}
          {ready && !(detectedSignIn === 'google' && !manual) && !browserSignIn && (
            <label>
              {isICloudAddress(email) ? t('App-specific password') : t('Password')}
              <input type="password" autoFocus={update !== null} value={password} disabled={busy} onChange={(e) => setPassword(e.target.value)} />
            </label>
          )}
          {error && (
            <p role="alert" className="error-text">
              {error}
            </p>
          )}
          {hint && <p>{hint}</p>}
          {offerUnencrypted && (
            <div role="note">
              <p>{t('Your username, password and mail will travel without encryption.')}</p>
              <button type="button" onClick={() => void connect(true)}>
                {t('Allow an unencrypted connection')}
              </button>
            </div>
          )}
          {phase === 'detecting' && <p role="status">{t('Finding your mail server…')}</p>}
          {phase === 'connecting' && <p role="status">{t('Signing in and checking access before saving. This can take up to a minute.')}</p>}
          <div className="dialog-buttons">
            <button type="button" onClick={cancel}>
              {t('Cancel')}
            </button>
            {!manual && !update && (
              <button type="button" disabled={busy} onClick={() => setManual(true)}>
                {t('Configure manually')}
              </button>
            )}
            {!manual && !update && detectedSignIn !== 'google' && (
              <button type="button" disabled={busy} onClick={() => void googleSignIn()}>
                {t('Continue with Google')}
              </button>
            )}
            {!manual && !update && (
              <button type="button" disabled={busy} onClick={() => void microsoftSignIn()}>
                {t('Continue with Microsoft 365')}
              </button>
            )}
            <button type="submit" disabled={busy || awaitingConfirmation}>
              {(detectedSignIn === 'google' && !manual) || browserSignIn === 'google'
                ? t('Continue with Google')
                : browserSignIn === 'microsoft'
                  ? t('Continue with Microsoft 365')
                  : ready
                    ? t('Sign in')
                    : t('Continue')}
            </button>
          </div>
        </form>
      </div>
    </ModalBackdrop>
  );
}

/** The port and security of one server of the manual form; empty port and "Automatic" leave both to the usual guesses. */
function ServerChoiceFields(props: { which: 'incoming' | 'outgoing'; choice: ServerChoice; disabled: boolean; onChange: (c: ServerChoice) => void }) {
  const incoming = props.which === 'incoming';
  return (
    <div className="server-choice">
      <label>
        {incoming ? t('Incoming port') : t('Outgoing port')}
        <input
          inputMode="numeric"
          pattern="[0-9]*"
          maxLength={5}
          value={props.choice.port}
          disabled={props.disabled}
          onChange={(e) => props.onChange({ ...props.choice, port: e.target.value.replace(/[^0-9]/g, '') })}
        />
      </label>
      <label>
        {incoming ? t('Incoming security') : t('Outgoing security')}
        <select
          value={props.choice.security}
          disabled={props.disabled}
          onChange={(e) => props.onChange({ ...props.choice, security: e.target.value as Security })}
        >
          <option value="auto">{t('Automatic')}</option>
          <option value="tls">{t('SSL/TLS')}</option>
          <option value="starttls">{t('STARTTLS')}</option>
          <option value="none">{t('None')}</option>
        </select>
      </label>
    </div>
  );
}
