// What the account set-up dialog does: detection with the page's own time limit, the checked sign-in with
// a password (cancelled when the dialog closes), the Google and Microsoft sign-ins in the browser, and the
// reads of a fresh colour and of the profiles a new account can join.
import { useEffect, useReducer, useRef } from 'react';
import type { Account, AccountProfileSelection, AccountSettings, LocalId, ProbeResult } from '../bindings';
import { backend, CommandError } from '../bridge';
import { failureText, msg, t } from '../i18n';
import { newAccountColour } from '../calendar/colours';
import { kindSetup, type BrowserSignIn } from './kinds';
import { initialAccountSetup, isICloudAddress, reduceAccountSetup, settingsRecord, setupView, type AccountSetupState } from './account_setup_state';

export const DETECTION_LIMIT_MS = 15_000;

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
export function probeWithLimit(email: string, limitMs = DETECTION_LIMIT_MS): Promise<ProbeResult> {
  return withDetectionLimit((isICloudAddress(email) ? backend.accountsIcloudSettings : backend.accountsProbe)({ email }), limitMs);
}

/** The profiles a new account joins, as the back end takes them: none chosen sends no selection. */
export function profileSelection(chosen: LocalId[]): AccountProfileSelection | null {
  return chosen.length > 0 ? { profile_ids: [...chosen], new_profile: null } : null;
}

/**
 * Manual Exchange and Corvane Workspace entries learn their endpoints from the server: Exchange from
 * "accounts.probe_exchange" with the EWS address entered (if any), Workspace from
 * "accounts.probe_workspace" when no session URL was entered.
 */
async function discoveredSettings(record: AccountSettings, url: string): Promise<AccountSettings> {
  let found: ProbeResult;
  const discovery = kindSetup(record.kind)?.discovery;
  if (discovery === 'exchange') {
    found = await backend.accountsProbeExchange({ email: record.email, ewsUrl: url.trim() });
  } else if (discovery === 'workspace' && !url.trim()) {
    found = await withDetectionLimit(backend.accountsProbeWorkspace({ email: record.email }));
    // The command answers a record; a back end without the discovery would answer nothing.
    if (found === null) throw new CommandError('DiscoveryNotFound', msg('Workspace discovery is unavailable.'), false);
  } else {
    return record;
  }
  const endpoints = { ...found.settings.endpoints };
  if (record.endpoints.allow_unencrypted) endpoints.allow_unencrypted = record.endpoints.allow_unencrypted;
  return { ...record, endpoints };
}

/** A new account starts in a colour no other account has; the profiles it can join are read once. */
function useNewAccountReads(update: Account | null, dispatch: (e: Parameters<typeof reduceAccountSetup>[1]) => void) {
  useEffect(() => {
    if (update) return;
    let live = true;
    newAccountColour().then(
      (fresh) => live && fresh && dispatch({ type: 'freshColour', colour: fresh }),
      () => undefined,
    );
    backend
      .profilesGet()
      .then((state) => {
        if (live) dispatch({ type: 'profilesRead', profiles: state.profiles });
      })
      // Without the list the account joins no profile; it can be added to one later.
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [update, dispatch]);
}

export function useAccountSetup(props: { onClose: () => void; onAdded: (account: Account) => void; update?: Account }) {
  const update = props.update ?? null;
  const [state, dispatch] = useReducer(reduceAccountSetup, null, () => initialAccountSetup(update));
  const view = setupView(state, update);
  const attempt = useRef<string | null>(null);
  useNewAccountReads(update, dispatch);

  // Closing the dialog while a sign-in runs cancels it.
  useEffect(
    () => () => {
      if (attempt.current) backend.accountsCancelSetup({ attemptId: attempt.current }).catch(() => undefined);
    },
    [],
  );

  const detect = async () => {
    const email = state.email.trim();
    if (!email) {
      dispatch({ type: 'failed', error: t('Enter your email address.') });
      return;
    }
    dispatch({ type: 'detectStarted' });
    try {
      const result = await probeWithLimit(email);
      if (!kindSetup(result.kind)?.detectable) dispatch({ type: 'failed', error: t('This server type is not supported yet.') });
      else dispatch({ type: 'detected', result });
    } catch (e) {
      dispatch({ type: 'detectFailed', error: failureText(e), retryable: e instanceof CommandError && e.retryable });
    } finally {
      dispatch({ type: 'ended' });
    }
  };

  /** A sign-in in the browser: asks whether it is offered, then signs in and reports the account. */
  const browserSignIn = async (provider: BrowserSignIn, signIn: (inBrowser: () => void) => Promise<Account | null>) => {
    dispatch({ type: 'connectStarted', fresh: false });
    dispatch({ type: 'browserStep', browser: { provider, step: 'availability' } });
    try {
      const account = await signIn(() => dispatch({ type: 'browserStep', browser: { provider, step: 'browser' } }));
      if (account) props.onAdded(account);
    } catch (e) {
      dispatch({ type: 'failed', error: failureText(e), title: msg('Sign-in failed.') });
    } finally {
      dispatch({ type: 'ended' });
    }
  };

  const googleSignIn = () =>
    browserSignIn('google', async (inBrowser) => {
      const availability = await backend.accountsGoogleAvailability();
      if (!availability.available) {
        dispatch({
          type: 'failed',
          error: availability.detail ? failureText(availability.detail) : t('The operation could not be completed. Please try again.'),
        });
        return null;
      }
      inBrowser();
      return backend.accountsGoogleSignIn({
        id: update ? update.id : null,
        displayName: update ? update.display_name : state.name.trim() || state.email.trim(),
        colour: update ? update.colour : state.colour,
        syncWindow: update ? update.sync_window : state.syncWindow,
        loginHint: state.email.trim(),
        profileSelection: update ? null : profileSelection(state.chosenProfiles),
      });
    });

  const microsoftSignIn = () =>
    browserSignIn('microsoft', async (inBrowser) => {
      const availability = await backend.accountsMicrosoftAvailability();
      if (!availability.available) {
        dispatch({ type: 'failed', error: t('Microsoft sign-in is unavailable in this build') });
        return null;
      }
      inBrowser();
      return backend.accountsMicrosoftSignIn({ id: update ? update.id : null, loginHint: state.email.trim() });
    });

  const connect = async (allowUnencrypted: boolean) => {
    if (view.google) return googleSignIn();
    if (view.browserSignIn === 'microsoft') return microsoftSignIn();
    const id = crypto.randomUUID();
    attempt.current = id;
    dispatch({ type: 'connectStarted', fresh: true });
    try {
      const account = await passwordSignIn(state, update, view.asksUserName, allowUnencrypted, id, () => attempt.current === id);
      if (attempt.current !== id || !account) return;
      attempt.current = null;
      props.onAdded(account);
    } catch (e) {
      if (attempt.current !== id) return;
      attempt.current = null;
      dispatch({
        type: 'connectFailed',
        error: failureText(e),
        unencrypted: e instanceof CommandError && e.code === 'UnencryptedConnection',
        hint: t('Review the error above and try again. Your account has not been changed.'),
      });
    } finally {
      dispatch({ type: 'ended' });
    }
  };

  const cancel = () => {
    if (attempt.current) {
      const id = attempt.current;
      attempt.current = null;
      backend.accountsCancelSetup({ attemptId: id }).catch(() => undefined);
      dispatch({ type: 'cancelled' });
      return;
    }
    props.onClose();
  };

  return { state, dispatch, view, update, detect, googleSignIn, microsoftSignIn, connect, cancel };
}

/**
 * The checked sign-in with a password: "accounts.setup" with the settings (none when renewing the sign-in of
 * `update`), or "accounts.add" where the checked setup is not offered. Null when the attempt was given up
 * meanwhile (`current` false).
 */
async function passwordSignIn(
  s: AccountSetupState,
  update: Account | null,
  asksUserName: boolean,
  allowUnencrypted: boolean,
  attemptId: string,
  current: () => boolean,
): Promise<Account | null> {
  let record = update ? null : settingsRecord(s, allowUnencrypted);
  if (record && (s.manual || !s.detected)) record = await discoveredSettings(record, s.url);
  if (!current()) return null;
  // Most servers sign in with the address; some want a user name of their own.
  const credentials = { Password: { username: (asksUserName && s.userName.trim()) || s.email.trim(), password: s.password } };
  try {
    return await backend.accountsSetup({
      settings: record,
      credentials,
      attemptId,
      accountId: update ? update.id : null,
      profileSelection: update ? null : profileSelection(s.chosenProfiles),
    });
  } catch (e) {
    // Where the checked setup is not offered, a new account is added directly.
    if (!(e instanceof CommandError && e.code === 'Unsupported') || !record || !current()) throw e;
    return backend.accountsAdd({ settings: record, credentials, profileSelection: profileSelection(s.chosenProfiles) });
  }
}
