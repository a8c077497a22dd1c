// What the page may offer for an account, by the rules of its kind. The table is the kinds' records as the
// program holds them (a back-end test compares the two), so the page asks these answers and never compares
// kinds itself.
import type { AccountKind } from '../bindings';
import table from './kind_behaviours.json';

export interface AccountBehaviour {
  /** The account exists on every device and can be neither added nor removed (Local Folders). */
  built_in: boolean;
  /** The account is synchronised with a server: sync, sign-in and status lines apply. */
  syncs_with_server: boolean;
  /** The account carries mail at all. */
  has_mail: boolean;
  /** New messages, replies and forwards may be written from the account. */
  writes_mail: boolean;
  /** Replies and forwards may also be written from a message's own window. */
  answers_from_message_window: boolean;
  /** The mail actions on a selection (flags, move, copy, archive, delete) are offered for its messages. */
  files_mail: boolean;
  /** Its mail lives on this device: it receives transfers and dropped message files. */
  mail_kept_locally: boolean;
  /** Messages in its trash may be deleted permanently. */
  deletes_permanently: boolean;
  /** Moves between its own folders work through the server's move even without import. */
  moves_within_account_without_import: boolean;
  /** Its folders are labels: archiving takes a message out of the inbox into All Mail. */
  labels_as_folders: boolean;
  /** "Not spam" is offered in its junk folder (with mail import). */
  marks_not_spam: boolean;
  /** The account has a file drive. */
  has_drive: boolean;
  /** Its messages' read marks and flags can be changed. */
  changes_flags: boolean;
  /** A delivery receipt may be requested for a message sent from it. */
  requests_delivery_receipts: boolean;
  /** What emptying its trash permanently says about the server's part (a catalogue text); empty for nothing. */
  trash_emptying_note: string;
  /** What moving one of its folders to the trash says about the server's checks (a catalogue text); empty for nothing. */
  folder_to_trash_note: string;
}

const KINDS = new Map<AccountKind, AccountBehaviour>(Object.entries(table as Record<string, AccountBehaviour>) as [AccountKind, AccountBehaviour][]);

/** A kind this page does not know (one a program registered): a mail account synchronised with a server. */
const OTHER_KIND: AccountBehaviour = {
  built_in: false,
  syncs_with_server: true,
  has_mail: true,
  writes_mail: true,
  answers_from_message_window: true,
  files_mail: true,
  mail_kept_locally: false,
  deletes_permanently: false,
  moves_within_account_without_import: false,
  labels_as_folders: false,
  marks_not_spam: false,
  has_drive: false,
  changes_flags: true,
  requests_delivery_receipts: true,
  trash_emptying_note: '',
  folder_to_trash_note: '',
};

/** The behaviour of `kind`. */
export function kindBehaviour(kind: AccountKind): AccountBehaviour {
  return KINDS.get(kind) ?? OTHER_KIND;
}

/** Gives the page the entry of a kind the program registers beside its own. */
export function registerKindBehaviour(kind: AccountKind, behaviour: AccountBehaviour): void {
  KINDS.set(kind, { ...behaviour });
}

/** The behaviour of `account`'s kind; none for no account. */
export function behaviourOf(account: { kind: AccountKind }): AccountBehaviour;
export function behaviourOf(account: { kind: AccountKind } | null | undefined): AccountBehaviour | undefined;
export function behaviourOf(account: { kind: AccountKind } | null | undefined): AccountBehaviour | undefined {
  return account ? kindBehaviour(account.kind) : undefined;
}
