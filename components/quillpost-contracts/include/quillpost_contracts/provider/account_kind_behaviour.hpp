#pragma once
// What an account kind does, as data: the rules the store, core, sync and command code ask about a kind.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/provider/capability_set.hpp"

namespace quillpost_contracts::provider {

/// Where an account of a kind gets what it signs in with.
enum class CredentialSource : std::uint8_t {
  /// A secret the user types (kept in the keychain); accounts of the kind are added with their settings.
  Password,
  /// A sign-in with the service's own page (tokens come from the sign-in, not from the keychain entry);
  /// accounts of the kind are not added with settings and a password.
  SignIn,
  /// Nothing: the kind never connects anywhere.
  None,
};

/// A cleartext scheme that a kind accepts under one server address key once the account allows
/// unencrypted connections.
struct PlainEndpoint {
  std::string_view url_key;
  std::string_view scheme;
  friend bool operator==(const PlainEndpoint&, const PlainEndpoint&) = default;
};

/// One account kind's behaviour. Each kind's record is written by the component that serves it (see
/// components/README.md); a default-constructed record is the behaviour of a plain server account with
/// none of the particular rules below, and a kind's record names only where it differs.
struct AccountKindBehaviour {
  // --- the kind's identity ----------------------------------------------------------------------------
  /// The kind's numeric code (the named enumerators of `AccountKind` are the kinds built into every
  /// build; any other code is a kind once a record names it).
  model::AccountKind kind = model::AccountKind::Imap;
  /// The kind's text in the store's account table ("imap"): one to 32 lower-case letters, digits or '_'.
  std::string_view store_text;
  /// The kind's name where the interface writes it ("Imap"): one to 64 letters or digits, starting with
  /// a letter.
  std::string_view name;

  // --- the account itself ---------------------------------------------------------------------------
  /// Exactly one account of the kind exists on every device, made when the core opens: it is never added
  /// from settings or shared with other devices, never removed, and is listed after all other accounts.
  bool built_in = false;
  /// The account is synchronised with a server: sync requests and reconnection schedule it.
  bool syncs_with_server = true;
  CredentialSource credentials = CredentialSource::Password;
  /// The credential retry offers the kind's accounts a sign-in shared by the user's other devices.
  bool retries_shared_sign_in = true;
  /// What the check of new or changed settings answers (code "AuthRequired") when the server refuses the
  /// sign-in: where to look for the cause. Empty: the refusal is reported as it is.
  std::string_view refused_sign_in_advice;
  /// What a built-in account of the kind offers, fixed at build time: its provider reports it without
  /// connecting anywhere, and the store records it with the account whenever the core opens. None for
  /// kinds whose server tells.
  std::optional<CapabilitySet> fixed_capabilities;

  // --- settings -------------------------------------------------------------------------------------
  /// The host-only server keys (`kEndpoint…Host`) that belong to the kind.
  std::vector<std::string_view> host_keys;
  /// The cleartext schemes the kind accepts once unencrypted connections are allowed; a kind with none
  /// refuses the allowance itself.
  std::vector<PlainEndpoint> plain_endpoints;
  /// The settings may carry a file drive address.
  bool drive_endpoint = false;

  // --- mail -----------------------------------------------------------------------------------------
  /// Accounts of the kind carry mail at all: their folders and messages are listed with the mail.
  bool has_mail = true;
  /// New messages, replies and forwards are written from accounts of the kind (with the mail and server
  /// draft capabilities and an identity).
  bool writes_mail = true;
  /// Replies and forwards may also be started from a message shown in its own window (with the same
  /// capabilities and an identity); otherwise only from the main window.
  bool answers_from_message_window = true;
  /// The mail actions on a selection (flags, moving, copying, archiving, deleting) are offered for the
  /// kind's messages (with the mail capability, or whatever it says for mail kept locally).
  bool files_mail = true;
  /// Messages of the kind may be copied or moved to and from other accounts (subject to capabilities).
  bool transfers_mail = true;
  /// The kind's mail lives in this device's store: it takes part in and receives transfers whatever its
  /// reported capabilities say.
  bool mail_kept_locally = false;
  /// Moves between the account's own folders work through the server's move even without import.
  bool moves_within_account_without_import = false;
  /// "Not spam" is offered (with mail import): the server learns from it.
  bool marks_not_spam = false;
  /// Accounts of the kind are offered as senders of a new message.
  bool offered_for_compose = true;
  /// New drafts may be started in the kind on a mobile device.
  bool composes_on_mobile = true;
  /// Drafts live only in this device's store: no server mailbox takes an upload of them.
  bool drafts_kept_locally = false;
  /// Every identity of the account is offered as a sender; otherwise only the primary one.
  bool several_sending_identities = false;
  /// The account may send on behalf of the owner of a shared inbox it may submit from.
  bool sends_for_shared_owner = false;
  /// A delivery receipt may be requested when sending.
  bool delivery_receipts = true;
  /// A send leaves behind the server draft it was prepared from, which is discarded once the send is
  /// confirmed.
  bool sends_from_server_draft = false;
  /// The server's folder sync tokens stay valid after this device uploads a draft.
  bool keeps_sync_tokens_after_upload = false;
  /// The size the server lists for a message may differ from its downloaded bytes.
  bool listed_size_approximate = false;
  /// A message keeps its server id when it moves between the account's folders (a label change, an
  /// immutable id): a transfer moves it within the account on the server instead of importing a copy.
  bool moves_keep_message_id = false;
  /// A transfer moves no message out of an account of the kind: its messages are only copied ("Read-only
  /// sources require Copy" for a move).
  bool read_only_mail_source = false;
  /// The attachment list the server reports for a message is its own view, not the message's parts: a
  /// verified transfer copy records the list parsed from its bytes instead.
  bool reports_own_attachment_list = false;
  /// The size the server reports for a transferred copy is its own figure, not the copy's byte count, and
  /// is not compared with it when the copy is verified.
  bool reports_own_copy_size = false;
  /// An imported message may come back with one trace line of the import service in front of it.
  bool import_adds_trace_line = false;
  /// Mail comes from a server and is downloaded by the account's download policy.
  bool mail_downloaded_from_server = true;
  /// Flag changes (seen, flagged, keywords) are accepted for the kind's messages: its provider replays
  /// them to the server, or keeps them in the store alone.
  bool replays_flag_changes = true;
  /// A flag change is sent without the item's revision: the server does not check it for flags.
  bool flag_changes_ignore_revision = false;
  /// The longest folder sync token of the kind's server that the store keeps.
  std::size_t sync_token_limit = 65536;

  // --- folders, deletion and trash ------------------------------------------------------------------
  /// Folders are labels: one can be made without a folder hierarchy and is deleted on the server at once,
  /// and a message carrying the Trash label shows in Trash.
  bool labels_as_folders = false;
  /// Renaming a folder or moving it to the trash is prepared on the server and carried out by the replay.
  bool replays_folder_changes = false;
  /// Permanent deletion needs the account's deletion permission first.
  bool deletion_needs_permission = false;
  /// Emptying the own Trash permanently is one request to the server rather than message batches.
  bool empties_trash_on_server = false;
  /// What the interface says, when the own trash is emptied permanently that way, about what the
  /// server's emptying takes. Empty: nothing beyond the question.
  std::string_view trash_emptying_note;
  /// A folder with its subfolders may be deleted, moved to the trash or renamed through the outbound queue,
  /// and the server carries the change out.
  bool queues_folder_tree_changes = false;
  /// What the interface says, when a folder is moved to the trash, about the server's own checks of
  /// the move. Empty: nothing beyond the question.
  std::string_view folder_to_trash_note;
  /// Folder changes and emptying the trash wait until the account's queued message actions reached the
  /// server, since the server's folder operation would overtake them.
  bool pending_actions_block_folder_changes = false;
  /// Messages may be deleted permanently on the server.
  bool deletes_messages_on_server = false;
  /// Permanent deletion is offered only for messages in the trash.
  bool deletes_permanently_only_in_trash = false;
  /// The folders' sync tokens stay valid after messages were deleted permanently on the server.
  bool keeps_sync_tokens_after_deletion = false;

  /// Contacts and tasks of the account are named by paths inside their collection (DAV resources), so a
  /// server's receipt must name one there.
  bool items_named_in_collections = true;

  // --- calendar -------------------------------------------------------------------------------------
  /// Events may be copied or moved to and from other accounts (with the calendar capability).
  bool transfers_calendar = false;
  /// The server sends meeting invitations and replies itself (with the scheduling capability).
  bool sends_invitations = false;
  /// Appointments of the kind live in this device's store: its calendar names an appointment it made
  /// itself (without a remote id) by its row id, a transfer's move takes the source away with the store's
  /// row instead of asking the provider to delete it, and its calendars keep invitations that no calendar
  /// of the invited person takes.
  bool appointments_kept_locally = false;
  /// The server writes an appointment's iCalendar anew for every export (a new DTSTAMP, its own property
  /// order): a transfer's check that the source is unchanged compares an export with other bytes by the
  /// transfer forms of its events.
  bool exports_appointments_anew = false;
  /// The server may drop meeting-link properties from an imported appointment: a transferred copy that
  /// fails its check right after the import is saved once more with them restored and checked again.
  bool imports_drop_meeting_properties = false;

  // --- appointments, contacts and tasks ------------------------------------------------------------
  /// A task holds only a title, notes, a date-only due date and completion (needs action or completed):
  /// a task with more is refused on saving, and one the server refused may be corrected to that form.
  bool tasks_in_simple_form = false;
  /// Appointments, contacts and tasks of the account may be changed on this device: the kind keeps them
  /// locally or its synchronisation replays the queued changes to the server.
  bool takes_local_item_changes = false;

  // --- calendar (continued) -------------------------------------------------------------------------
  /// The server holds one event per UID across all the calendars of an account (JMAP, for one), so a copy
  /// into another calendar of the same account takes a UID of its own.
  bool event_uids_account_wide = false;

  friend bool operator==(const AccountKindBehaviour&, const AccountKindBehaviour&) = default;
};

}  // namespace quillpost_contracts::provider
