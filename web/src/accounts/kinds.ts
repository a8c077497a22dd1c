// The only place in the page that names account kinds: how an account of each kind is set up (its name in
// the account type menu, the servers entered by hand, its sign-in). Everything else about an account is
// asked of its `behaviour`, which the back end fills from the kind's own record; the lint refuses a kind
// compared anywhere else.
import type { AccountKind } from '../bindings';
import { msg, t } from '../i18n';

export type BrowserSignIn = 'google' | 'microsoft';

export interface KindSetup {
  kind: AccountKind;
  /** The kind's name where the page shows which kind an account is (a detected provider, say). */
  displayName: string;
  /** The name in the manual account type menu; null when the kind is not chosen by hand. */
  manualLabel: string | null;
  /** A detection that answers the kind leads to its setup (otherwise the server type is not supported). */
  detectable: boolean;
  /** The account signs in on the maker's page in the browser, never with a password. */
  browserSignIn: BrowserSignIn | null;
  /** Entered by hand as an incoming server of this protocol and an SMTP server. */
  incomingProtocol: 'imap' | 'pop3' | null;
  /** Entered by hand as one address instead: its endpoint key, its label and where it comes from. */
  address: { key: string; label: string; hint?: string } | null;
  /** Shown with the manual entry. */
  manualNote: string | null;
  /**
   * Where a manual entry learns its endpoints: "exchange" from the EWS address entered (if any),
   * "workspace" from the address when no session URL was entered.
   */
  discovery: 'exchange' | 'workspace' | null;
  /** A manual entry asks for a user name of its own (empty means the address). */
  asksUserName: boolean;
}

const PLAIN: Omit<KindSetup, 'kind' | 'displayName'> = {
  manualLabel: null,
  detectable: false,
  browserSignIn: null,
  incomingProtocol: null,
  address: null,
  manualNote: null,
  discovery: null,
  asksUserName: true,
};

/** Every kind, the manual ones in the order of the account type menu. */
const KINDS: KindSetup[] = [
  {
    ...PLAIN,
    kind: 'Corvane',
    displayName: msg('Corvane Workspace'),
    manualLabel: msg('Corvane Workspace'),
    detectable: true,
    address: { key: 'jmap_session_url', label: msg('JMAP session URL'), hint: msg('Use the HTTPS address provided by your mail administrator.') },
    manualNote: msg('Workspace server settings are detected automatically from your email address.'),
    discovery: 'workspace',
    asksUserName: false,
  },
  {
    ...PLAIN,
    kind: 'ExchangeEws',
    displayName: msg('Microsoft Exchange'),
    manualLabel: msg('Microsoft Exchange (EWS URL)'),
    detectable: true,
    address: { key: 'ews_url', label: msg('EWS server URL') },
    manualNote: msg('Enter the HTTPS EWS address. Quillpost connects directly to Exchange over HTTPS.'),
    discovery: 'exchange',
  },
  { ...PLAIN, kind: 'Imap', displayName: msg('IMAP'), manualLabel: msg('IMAP + SMTP'), detectable: true, incomingProtocol: 'imap' },
  {
    ...PLAIN,
    kind: 'Pop3',
    displayName: msg('POP3'),
    manualLabel: msg('POP3 mail'),
    detectable: true,
    incomingProtocol: 'pop3',
    manualNote: msg('POP3 receives mail only. Use IMAP to send and synchronize folders.'),
  },
  {
    ...PLAIN,
    kind: 'CalDav',
    displayName: msg('CalDAV'),
    manualLabel: msg('CalDAV calendar only'),
    detectable: true,
    address: { key: 'caldav_url', label: msg('CalDAV URL') },
    manualNote: msg('Use the HTTPS CalDAV address from your calendar provider.'),
  },
  { ...PLAIN, kind: 'Gmail', displayName: msg('Gmail'), detectable: true, browserSignIn: 'google' },
  { ...PLAIN, kind: 'MicrosoftGraph', displayName: 'Microsoft 365', browserSignIn: 'microsoft' },
  { ...PLAIN, kind: 'Local', displayName: msg('Local Folders') },
];

/** The kinds offered in the manual account type menu, in its order. */
export const MANUAL_KINDS: readonly KindSetup[] = KINDS.filter((k) => k.manualLabel !== null);

/** The setup of `kind`; a text that names no kind has none. */
export function kindSetup(kind: string): KindSetup | undefined {
  return KINDS.find((k) => k.kind === kind);
}

/** The kind the manual account type menu starts with. */
export const DEFAULT_MANUAL_KIND: AccountKind = 'Imap';

/** The shown name of `kind`, translated; a text that names no kind shows itself. */
export function kindName(kind: string): string {
  const setup = kindSetup(kind);
  return setup ? t(setup.displayName) : kind;
}
