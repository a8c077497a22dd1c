// The account set-up dialog's state and how each event changes it: what the user entered, what detection
// found, the phase of a detection or sign-in, and its failure; with what the dialog derives from them (the
// settings record it sends, the servers it shows, whether it asks for a user name and which button it offers).
import type { Account, AccountKind, AccountProfile, AccountSettings, LocalId, ProbeResult, SyncWindow } from '../bindings';
import { msg } from '../i18n';
import { DEFAULT_MANUAL_KIND, kindSetup, type BrowserSignIn } from './kinds';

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
 * answers or a plain-HTTP configuration file that anyone on the path can change; one elsewhere is shown and
 * must be confirmed before the password goes to it, or a forged answer would collect the password.
 */
export function outsideDomain(host: string, domain: string): boolean {
  return !domain || (host !== domain && !host.endsWith('.' + domain));
}

/** The endpoints of a manual entry: a value with a scheme is a URL, otherwise a host name. */
export function manualEndpoints(kind: AccountKind, incoming: string, outgoing: string, url: string): Record<string, string> {
  const e: Record<string, string> = {};
  const put = (proto: string, value: string) => {
    const v = value.trim();
    if (v) e[v.includes('://') ? `${proto}_url` : `${proto}_host`] = v;
  };
  const setup = kindSetup(kind);
  if (setup?.incomingProtocol) {
    put(setup.incomingProtocol, incoming);
    put('smtp', outgoing);
  } else if (setup?.address && url.trim()) e[setup.address.key] = url.trim();
  return e;
}

export type Phase = 'entry' | 'detecting' | 'connecting';

/** A sign-in in the browser while it runs: asking whether it is offered, then waiting for the browser. */
export interface BrowserStep {
  provider: BrowserSignIn;
  step: 'availability' | 'browser';
}

/** What the user enters in the dialog. */
export interface SetupEntry {
  email: string;
  name: string;
  colour: string;
  syncWindow: SyncWindow;
  password: string;
  kind: AccountKind;
  incoming: string;
  outgoing: string;
  userName: string;
  url: string;
  /** The user's confirmation of detected servers outside the address's domain. */
  serversConfirmed: boolean;
}

export interface AccountSetupState extends SetupEntry {
  /** The user picked a colour: the fresh one offered for a new account no longer replaces it. */
  colourChosen: boolean;
  manual: boolean;
  /** The last detection failed in a way that may pass when tried again. */
  detectRetryable: boolean;
  detected: ProbeResult | null;
  phase: Phase;
  error: string | null;
  /** What the error means for the account: "Account not saved." or "Sign-in failed.". */
  errorTitle: string | null;
  hint: string | null;
  offerUnencrypted: boolean;
  browser: BrowserStep | null;
  /** Said after a running sign-in was cancelled. */
  notice: string | null;
  /** The profiles a new account can join, and those the user picked. */
  profiles: AccountProfile[];
  chosenProfiles: LocalId[];
}

export type AccountSetupEvent =
  /** A field typed into; a new address forgets what was detected for the old one. */
  | { type: 'changed'; patch: Partial<SetupEntry> }
  | { type: 'colourChosen'; colour: string }
  /** The colour no other account has, offered to a new account unless the user chose one. */
  | { type: 'freshColour'; colour: string }
  | { type: 'manual' }
  | { type: 'profilesRead'; profiles: AccountProfile[] }
  | { type: 'profileToggled'; id: LocalId; on: boolean }
  | { type: 'failed'; error: string; title?: string }
  | { type: 'detectStarted' }
  | { type: 'detected'; result: ProbeResult }
  /** Detection failed: its message, whether trying again may help, and the manual entry opens. */
  | { type: 'detectFailed'; error: string; retryable: boolean }
  /** A sign-in starts; `fresh` clears the hint and the unencrypted offer of a try before (the password sign-in). */
  | { type: 'connectStarted'; fresh: boolean }
  | { type: 'connectFailed'; error: string; unencrypted: boolean; hint: string }
  | { type: 'browserStep'; browser: BrowserStep }
  | { type: 'cancelled' }
  | { type: 'ended' };

export function initialAccountSetup(update: Account | null): AccountSetupState {
  return {
    email: update?.email ?? '',
    name: '',
    colour: '#185b94',
    colourChosen: false,
    syncWindow: 'All',
    password: '',
    manual: false,
    detectRetryable: false,
    kind: DEFAULT_MANUAL_KIND,
    incoming: '',
    outgoing: '',
    userName: '',
    url: '',
    detected: null,
    serversConfirmed: false,
    phase: 'entry',
    error: null,
    errorTitle: null,
    hint: null,
    offerUnencrypted: false,
    browser: null,
    notice: null,
    profiles: [],
    chosenProfiles: [],
  };
}

export function reduceAccountSetup(s: AccountSetupState, e: AccountSetupEvent): AccountSetupState {
  switch (e.type) {
    case 'changed':
      return { ...s, ...e.patch, detected: e.patch.email !== undefined ? null : s.detected };
    case 'colourChosen':
      return { ...s, colour: e.colour, colourChosen: true };
    case 'freshColour':
      return s.colourChosen ? s : { ...s, colour: e.colour };
    case 'manual':
      return { ...s, manual: true };
    case 'profilesRead':
      return { ...s, profiles: e.profiles };
    case 'profileToggled': {
      const others = s.chosenProfiles.filter((p) => p !== e.id);
      return { ...s, chosenProfiles: e.on ? [...others, e.id] : others };
    }
    case 'failed':
      return { ...s, error: e.error, errorTitle: e.title ?? null };
    case 'detectStarted':
      return { ...s, phase: 'detecting', error: null, errorTitle: null, notice: null, detectRetryable: false };
    case 'detected':
      return { ...s, detected: e.result, serversConfirmed: false, manual: false };
    case 'detectFailed':
      return { ...s, error: e.error, manual: true, detectRetryable: e.retryable };
    case 'connectStarted': {
      const started = { ...s, phase: 'connecting' as const, error: null, errorTitle: null, notice: null };
      return e.fresh ? { ...started, hint: null, offerUnencrypted: false } : started;
    }
    case 'connectFailed': {
      const failed = { ...s, error: e.error, errorTitle: msg('Account not saved.') };
      return e.unencrypted ? { ...failed, offerUnencrypted: true } : { ...failed, hint: e.hint };
    }
    case 'browserStep':
      return { ...s, browser: e.browser };
    case 'cancelled':
      return { ...s, phase: 'entry', browser: null, notice: msg('Your account settings have not been saved.') };
    case 'ended':
      return { ...s, phase: 'entry', browser: null };
  }
}

/** The detected or entered account as "accounts.setup" and "accounts.add" take it. */
export function settingsRecord(s: AccountSetupState, allowUnencrypted: boolean): AccountSettings {
  const trimmed = s.email.trim();
  const entered = s.manual || !s.detected;
  const endpoints = entered ? manualEndpoints(s.kind, s.incoming, s.outgoing, s.url) : { ...s.detected!.settings.endpoints };
  if (allowUnencrypted) endpoints.allow_unencrypted = 'true';
  return {
    kind: entered ? s.kind : s.detected!.kind,
    email: trimmed,
    display_name: s.name.trim() || trimmed,
    colour: s.colour,
    sync_window: s.syncWindow,
    endpoints,
  };
}

/** What the dialog offers and shows for its state; `update` is the account whose sign-in it renews. */
export function setupView(s: AccountSetupState, update: Account | null) {
  // Google and Microsoft 365 accounts sign in again in the browser, never with a password.
  const browserSignIn: BrowserSignIn | null = update ? (kindSetup(update.kind)?.browserSignIn ?? null) : null;
  // A detected kind that signs in on its maker's page (Google) is offered that sign-in instead of a password.
  const detectedSignIn = s.detected ? (kindSetup(s.detected.kind)?.browserSignIn ?? null) : null;
  const google = (detectedSignIn === 'google' && !s.manual) || browserSignIn === 'google';
  // Servers whose user name is not the address (a CalDAV server's "alice"): asked where the user enters the
  // servers by hand and when the sign-in of an existing account is renewed; empty means the address.
  const manualSetup = kindSetup(s.kind);
  const asksUserName = !browserSignIn && (update !== null || (s.manual && manualSetup?.asksUserName === true));
  const ready = update !== null || s.detected !== null || s.manual;
  const shownServers = s.detected && !s.manual && !update && detectedSignIn !== 'google' ? detectedServers(s.detected.settings.endpoints) : [];
  const domain = addressDomain(s.email);
  // iCloud's servers are the program's own settings, not found by detection.
  const foreignServers = !isICloudAddress(s.email) && shownServers.some(([, host]) => outsideDomain(host, domain));
  const submit = google
    ? msg('Continue with Google')
    : browserSignIn === 'microsoft'
      ? msg('Continue with Microsoft 365')
      : update
        ? msg('Sign in')
        : ready
          ? msg('Connect account')
          : msg('Continue');
  // The browser sign-in the dialog is about: the one running, a detected Google address, or the renewed account's.
  const provider: BrowserSignIn | null = s.browser?.provider ?? (google ? 'google' : browserSignIn);
  const icloud = !update && isICloudAddress(s.email);
  const title = update
    ? msg('Update sign-in')
    : provider === 'google'
      ? msg('Add Google account')
      : provider === 'microsoft'
        ? msg('Add Microsoft 365 account')
        : icloud
          ? msg('Add iCloud Mail')
          : msg('Add account');
  return {
    title,
    provider,
    icloud,
    /** Before anything was detected or chosen: the dialog says what it does with the address. */
    introduction: !update && !ready && provider === null && !icloud,
    browserSignIn,
    detectedSignIn,
    google,
    manualSetup,
    asksUserName,
    ready,
    shownServers,
    domain,
    foreignServers,
    awaitingConfirmation: foreignServers && !s.serversConfirmed,
    busy: s.phase !== 'entry',
    /** The password field: for a sign-in that is not made in the browser. */
    asksPassword: ready && !(detectedSignIn === 'google' && !s.manual) && !browserSignIn,
    submit,
  };
}
