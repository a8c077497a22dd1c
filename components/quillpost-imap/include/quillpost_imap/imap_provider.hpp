#pragma once
// The IMAP account provider: account checks, connection and the connection parameters that every IMAP
// session and SMTP submission of the account are opened with.

#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_connection/connection_test.hpp"
#include "quillpost_connection/transport.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/provider/capability_set.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_contracts/support/folder_plan_outcome.hpp"
#include "quillpost_imap/imap_connection_params.hpp"
#include "quillpost_imap/imap_session.hpp"
#include "quillpost_imap/quirks.hpp"
#include "quillpost_platform/async_mutex.hpp"

namespace quillpost_imap {

/// How the account keeps its signed-in IMAP sessions between operations.
struct SessionReuse {
  /// Idle sessions kept for later operations (one serves a sequential pass; more serve body downloads
  /// that overlap, and each keeps a folder selected for the next body of that folder). 0: every operation
  /// signs in and drops its session afterwards. With those in use, the account stays within the 10
  /// connections a server commonly allows a user from one address (Dovecot's default).
  std::size_t idle_kept = 6;
  /// A session idle this long is checked with NOOP before it is used again.
  std::chrono::milliseconds check_after{30'000};
  /// The time limit of that check (and of the UNSELECT that readies a selected session).
  std::chrono::milliseconds check_limit{10'000};
  /// A session unused this long is signed out (LOGOUT) and closed.
  std::chrono::milliseconds close_after{300'000};
};

class SessionPool;

/// Time limits of the provider's operations; the defaults are the product's.
struct ImapProviderLimits {
  ImapLimits imap;
  quillpost_connection::SmtpTestLimits smtp_test;
  std::chrono::milliseconds imap_attempt{8'000};  // one IMAP candidate inside verify_settings
  /// SMTP submission: every command and reply step after the sign-in; the message transfer after DATA
  /// gets this plus the time the message needs at `smtp_min_rate` bytes per second, and its final reply
  /// `smtp_final_reply` (RFC 5321 section 4.5.3.2).
  std::chrono::milliseconds smtp_command{8'000};
  std::uint64_t smtp_min_rate = 32 * 1024;
  std::chrono::milliseconds smtp_final_reply{600'000};
  SessionReuse reuse;
};

/// The provider of one IMAP account: its connection (connect, verify_settings) and its mail
/// (`mail()` answers this same object). Mail operations borrow signed-in sessions from the account's
/// pool (`SessionReuse`) and hand them back at their end; a session is never used by two operations at
/// once. Besides the pool, only the connection parameters, the refused-folder set and whether the
/// server moves messages live between operations.
class ImapProvider : public quillpost_contracts::provider::AccountProvider,
                     public quillpost_contracts::provider::MailProvider {
 public:
  /// A provider whose references carry no account (account id 0); tests of the connection half use it.
  explicit ImapProvider(
      quillpost_connection::TrustAnchors anchors = quillpost_connection::TrustAnchors::built_in(),
      ImapProviderLimits limits = {}, Quirks quirks = {});
  /// The provider of account `account_id`: it hands out references of that account and refuses those
  /// of any other.
  explicit ImapProvider(
      quillpost_contracts::identity::LocalId account_id,
      quillpost_connection::TrustAnchors anchors = quillpost_connection::TrustAnchors::built_in(),
      ImapProviderLimits limits = {}, Quirks quirks = {});

  quillpost_contracts::model::AccountKind kind() const override;

  /// Checks the account against its stored "imap_url" and "smtp_url" and, on success, replaces the
  /// connection parameters and empties the folder-name set. The capabilities are those the server
  /// announced with the sign-in, or asked for with CAPABILITY when it announced none. The checked session
  /// is kept in the account's pool for the next operation (signed out at once when reuse is off).
  /// Errors: `Protocol` "IMAP provider requires an IMAP account", "Missing IMAP server", "Missing SMTP
  /// server" and those of parse_server_address; `Auth` sign-in required for credentials that are not a
  /// non-empty user name and password; `UnencryptedConnection` "mail"; those of establish_session;
  /// `Network` "IMAP capability check timed out" or map_imap_error for CAPABILITY; `Unsupported` "IMAP
  /// server must support UIDPLUS for safe per-message deletion".
  quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::ConnectionProbe> connect(
      quillpost_contracts::support::Credentials credentials,
      quillpost_contracts::support::AccountSettings settings) override;

  /// Finds the working IMAP and SMTP endpoints and returns the settings rewritten to their URLs.
  quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::AccountSettings>
  verify_settings(quillpost_contracts::support::Credentials credentials,
                  quillpost_contracts::support::AccountSettings settings) override;

  /// The fixed set (never touches the network).
  boost::asio::awaitable<quillpost_contracts::provider::CapabilitySet> capabilities() override;
  static quillpost_contracts::provider::CapabilitySet fixed_capabilities();

  quillpost_contracts::provider::MailProvider* mail() override { return this; }
  quillpost_contracts::identity::LocalId account_id() const { return account_id_; }

  // ---- mail ---------------------------------------------------------------------------------
  // Every operation checks each reference it is handed (this account, a remote id without control
  // characters) before any network work; IMAP command failures are `Network` "IMAP operation failed;
  // check the account connection and retry", or `Auth` permission denied for a NO carrying [NOPERM].
  using RemoteRef = quillpost_contracts::identity::RemoteRef;
  using ProviderError = quillpost_contracts::provider::ProviderError;
  template <class T>
  using Future = quillpost_contracts::provider::ProviderFuture<T>;

  /// LIST "" "*": every selectable folder (and the "Shared Folders" levels), with parent, roles,
  /// sharing and rights. Error: `Protocol` "Invalid IMAP folder encoding".
  Future<std::vector<quillpost_contracts::support::RemoteFolder>> list_folders() override;
  /// CREATE. Errors: `Protocol` "Invalid folder name", "Folder name contains the server hierarchy delimiter".
  Future<quillpost_contracts::support::RemoteFolder> create_folder(std::optional<RemoteRef> parent,
                                                                   std::string name) override;
  /// A prepared reference (version 2 plan whose target leaf is `new_name`) is carried out as prepared;
  /// a plain one is renamed within its parent with one RENAME. Answers no folder. Errors: `Protocol`
  /// "Invalid folder name" (empty, "/", "\\" or control characters), "Folder name contains the server
  /// hierarchy delimiter"; `Conflict` for a plan that does not read, does not fit or no longer matches
  /// the server.
  Future<std::optional<quillpost_contracts::support::RemoteFolder>> rename_folder(
      RemoteRef folder, std::string new_name) override;
  /// Carries out the move into Trash of a prepared reference (version 1 plan); `Conflict` otherwise.
  /// Carrying out a plan again once the folder has moved only verifies the moved folders.
  Future<void> delete_folder(RemoteRef folder) override;
  /// The folder's reference with a move into Trash prepared in its revision (nothing changes on the
  /// server). Errors: `NotFound`; `Auth` permission denied for a folder with a role in the subtree;
  /// `Unsupported` "Synchronize the IMAP Trash folder first", "This IMAP server does not support folder
  /// hierarchy"; `Conflict` for a folder already in Trash.
  Future<RemoteRef> prepare_folder_trash(RemoteRef folder) override;
  /// The folder's reference with a rename within its parent prepared in its revision. Errors as
  /// prepare_folder_trash; `Conflict` for a new name that is empty, holds the delimiter or control
  /// characters, or is taken.
  Future<RemoteRef> prepare_folder_rename(RemoteRef folder, std::string new_name) override;
  /// Verifies the prepared move on the server and answers the new references of `folders` and
  /// `messages` (input order, nothing fetched). `Conflict` for a reference outside the moved subtree or
  /// a message of another UIDVALIDITY.
  Future<std::optional<quillpost_contracts::support::FolderPlanOutcome>> apply_folder_plan(
      RemoteRef prepared, std::vector<RemoteRef> folders, std::vector<RemoteRef> messages) override;
  /// Expunges and deletes a folder under Trash with its subfolders; a folder already gone is success.
  /// Errors: `Auth` permission denied for a folder with a role or outside Trash; `Conflict` without a
  /// Trash folder.
  Future<void> delete_folder_permanently(RemoteRef folder) override;
  /// Expunges Trash and deletes its subfolders, keeping Trash. Errors: `NotFound` for a Trash reference
  /// that is not listed; `Auth` permission denied for another folder; `Conflict` without a Trash folder.
  Future<void> empty_trash_recursively(RemoteRef trash) override;

  /// Pages of 200 message references in UID order; the cursor is ["folder",UIDVALIDITY,last UID]. Errors:
  /// those of the reference check and select_folder; `Conflict` for a cursor that does not read, names
  /// another folder or an older UIDVALIDITY.
  Future<quillpost_contracts::support::InventoryPage> migration_inventory_page(
      RemoteRef folder, std::optional<std::string> cursor) override;
  /// The folder inventory over the whole folder (`All`) or the last n days. Errors: `Conflict` for a
  /// checkpoint that does not read or does not fit, or a UID that the server stopped answering;
  /// `Protocol` "Mail period must be positive", "Mail inventory exceeds its limit; choose a shorter
  /// history period", "IMAP server omitted ..." texts.
  Future<quillpost_contracts::support::MailChanges> sync_folder(
      RemoteRef folder, std::optional<std::string> checkpoint,
      quillpost_contracts::model::SyncWindow window) override;
  Future<quillpost_contracts::support::MailChanges> sync_folder_bounded(
      RemoteRef folder, std::optional<std::string> checkpoint,
      quillpost_contracts::support::SyncBound bound) override;

  /// One UID FETCH per batch of 100 messages; messages of another folder, of an older UIDVALIDITY or no
  /// longer there are left out. Errors: `Protocol` "Invalid IMAP message reference", "IMAP server omitted
  /// message headers", "IMAP server omitted message size".
  Future<std::vector<quillpost_contracts::support::RemoteMessage>> fetch_headers(
      RemoteRef folder, std::vector<RemoteRef> messages) override;
  /// BODY.PEEK[] (never marks the message read). Errors: `NotFound` for a message that is gone, a
  /// folder that is gone or a changed UIDVALIDITY; `Protocol` "IMAP server omitted MIME body".
  Future<quillpost_contracts::support::SharedBytes> fetch_raw_message(RemoteRef message) override;
  /// One SELECT per folder and one UID FETCH (BODY.PEEK[]) per folder for the whole set, each body handed
  /// over as its response arrives; each answer is what fetch_raw_message answers for that message
  /// (NotFound, Protocol); any other failure (connection, sign-in, a refused SELECT) fails the whole call.
  /// The messages of a folder whose batch is refused or breaks that were not answered yet are fetched
  /// message by message instead.
  Future<void> fetch_raw_messages_as_they_arrive(std::vector<RemoteRef> messages,
                                                 RawMessageArrival arrived) override;
  /// The decoded content of one part of the fetched message; errors as fetch_raw_message and those of
  /// the MIME part extraction.
  Future<quillpost_contracts::support::SharedBytes> fetch_message_part(RemoteRef message,
                                                                       std::string part_id) override;
  /// `Unsupported` "IMAP push is not available", at once.
  Future<std::unique_ptr<quillpost_contracts::provider::PushStream>> watch_push(
      std::vector<RemoteRef> folders) override;

  /// One UID STORE per flag that the patch sets, message by message. Error: `Conflict` for a changed
  /// UIDVALIDITY (earlier messages keep their changes).
  Future<void> set_flags(std::vector<RemoteRef> messages,
                         quillpost_contracts::support::FlagsPatch patch) override;
  /// Error: `Protocol` "Invalid IMAP keyword" before any network work; `Conflict` as set_flags.
  Future<void> set_keywords(std::vector<RemoteRef> messages, std::vector<std::string> add,
                            std::vector<std::string> remove) override;
  /// Server-side UID MOVE (or UID COPY, \Deleted and UID EXPUNGE of exactly those UIDs); answers the
  /// new references in input order. Errors: `Protocol` "Cannot mix messages already in the target
  /// folder with other folders"; `Conflict` for a changed UIDVALIDITY; `NotFound` for a message that
  /// is no longer there.
  Future<std::vector<RemoteRef>> move_messages(std::vector<RemoteRef> messages, RemoteRef target) override;
  /// Export and content-checked import (a repeated copy finds the earlier one); messages above the
  /// import limit are copied by the server with UID COPY.
  Future<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef> messages, RemoteRef target) override;
  /// Permanent: \Deleted and UID EXPUNGE of each message alone. Otherwise a move into the Trash folder
  /// of the message's mailbox. Error: `Protocol` "This IMAP mailbox has no Trash folder".
  Future<void> delete_messages(std::vector<RemoteRef> messages, bool permanent) override;
  Future<void> delete_transferred_sources(std::vector<RemoteRef> sources) override;
  /// Stores the draft (as an import) and expunges the replaced copy when it differs.
  Future<RemoteRef> save_draft(RemoteRef folder, std::string raw, std::optional<RemoteRef> replaces) override;
  /// SMTP submission, then an optional copy in the first folder with the Sent role. Errors: `Protocol`
  /// "Invalid SMTP envelope"; `Network` "SMTP capability check failed"; `Unsupported` "This SMTP server
  /// does not advertise delivery receipts (DSN)"; `SenderForbidden`; `Protocol` "SMTP submission status
  /// is unknown; check Sent before retrying"; those of the SMTP connection.
  Future<quillpost_contracts::support::SendReceipt> send_message(
      std::string raw, quillpost_contracts::support::SmtpEnvelope envelope, bool keep_in_sent) override;
  /// UID SEARCH TEXT per folder (CHARSET UTF-8 and a literal for non-ASCII text), newest first within
  /// each folder, cut to the query's offset and limit.
  Future<std::vector<RemoteRef>> search(quillpost_contracts::support::SearchQuery query) override;
  /// The message's bytes, flags, keywords and arrival time; its folder is the one it names.
  Future<quillpost_contracts::support::MessageState> refresh_message_state(RemoteRef message) override;
  /// The folder the message names, when SELECT shows the same UIDVALIDITY and UID FETCH (UID) answers
  /// its UID; NotFound otherwise. Nothing of the message is downloaded.
  Future<std::vector<RemoteRef>> locate_message(RemoteRef message) override;
  /// APPEND after a size-and-SHA-256 look-up, so that asking twice stores one copy. Errors: `TooLarge`
  /// (52,428,800); `Protocol` "Import fingerprint does not match MIME bytes", "Invalid IMAP keyword",
  /// "Too many IMAP fingerprint candidates; import was not attempted", "IMAP APPEND status is unknown;
  /// retry will check the fingerprint" (an APPEND refused or answered unreadably), "IMAP APPEND succeeded
  /// but the message was not found"; `Network` with the same unknown-status text when the connection broke
  /// or went silent before the APPEND's answer; `Auth` permission denied for a folder that refused an
  /// APPEND with [NOPERM] (until the next connect).
  Future<quillpost_contracts::support::ImportOutcome> import_message(
      RemoteRef folder, quillpost_contracts::support::MessageImport item) override;
  /// import_message for many messages of one folder under one hold of the import lock: one SELECT and
  /// one pipelined round of size searches find the earlier copies of the whole batch, and the rest go
  /// in one MULTIAPPEND per group (pipelined APPENDs when the server lacks MULTIAPPEND), whose APPENDUID
  /// names the new messages. Each item answers what import_message answers for it; failures of the
  /// folder (sign-in, connection before the appends, [NOPERM] remembered from earlier) fail the call.
  Future<std::vector<std::expected<quillpost_contracts::support::ImportOutcome, ProviderError>>>
  import_messages(RemoteRef folder, std::vector<quillpost_contracts::support::MessageImport> items) override;

  /// Whether the server announced MULTIAPPEND (several messages in one APPEND) and LITERAL+ (message
  /// data sent without waiting for the continuation request) at the last connect.
  bool server_multiappend() const { return server_multiappend_.load(); }
  bool server_literal_plus() const { return server_literal_plus_.load(); }
  void set_server_appends(bool multiappend, bool literal_plus) {
    server_multiappend_.store(multiappend);
    server_literal_plus_.store(literal_plus);
  }
  /// Whether the server announced ESEARCH (RFC 4731): its search answers name the command's tag, so
  /// several searches may be sent without waiting.
  bool server_esearch() const { return server_esearch_.load(); }
  void set_server_esearch(bool esearch) { server_esearch_.store(esearch); }
  /// Whether the server announced MOVE at the last connect.
  bool server_moves() const { return server_moves_.load(); }
  void set_server_moves(bool moves) { server_moves_.store(moves); }
  /// Whether the server announced CONDSTORE / QRESYNC at the last connect: folder inventories then ask
  /// only for the flags changed since the checkpoint's mod-sequence, and with QRESYNC (where expunges
  /// raise the mod-sequence too) a folder whose mod-sequence has not moved is not read at all.
  bool server_condstore() const { return server_condstore_.load(); }
  bool server_qresync() const { return server_qresync_.load(); }
  void set_server_changes(bool condstore, bool qresync) {
    server_condstore_.store(condstore);
    server_qresync_.store(qresync);
  }
  /// Whether the server announced LIST-STATUS (RFC 5819) at the last connect: a folder listing then
  /// carries each folder's state in the same answer; without it the states are asked for with one
  /// STATUS per folder, all sent at once.
  bool server_list_status() const { return server_list_status_.load(); }
  void set_server_list_status(bool supported) { server_list_status_.store(supported); }
  /// Whether the server announced UNSELECT (RFC 3691, part of IMAP4rev2) at the last connect: only then
  /// does a kept session that has a folder selected leave it for an operation that needs none.
  bool server_unselect() const { return server_unselect_.load(); }
  void set_server_unselect(bool unselect) { server_unselect_.store(unselect); }
  /// Serialises the imports of the account.
  quillpost_platform::AsyncMutex& import_lock() { return import_lock_; }

  const quillpost_connection::TrustAnchors& trust_anchors() const { return trust_anchors_; }
  const ImapProviderLimits& limits() const { return limits_; }
  const Quirks& quirks() const { return quirks_; }

  /// The account's idle sessions; null when `SessionReuse::idle_kept` is 0.
  SessionPool* session_pool() const { return pool_.get(); }

  // Guarded state: each lock is held only to copy, replace or empty the value, never across a wait.
  std::optional<ImapConnectionParams> copy_connection_params() const;
  /// Also signs out the idle sessions opened with the earlier parameters.
  void replace_connection_params(ImapConnectionParams params);
  std::set<std::string> copy_folder_names() const;
  void add_folder_name(std::string name);
  void clear_folder_names();

  /// A folder's state as a folder listing found it (STATUS UIDVALIDITY and HIGHESTMODSEQ, RFC 7162).
  struct ListedFolderState {
    std::uint32_t uidvalidity = 0;
    std::uint64_t highest_modseq = 0;
    std::chrono::steady_clock::time_point seen;
  };
  /// How long a listed state may stand in for a SELECT: a pass lists its folders and then takes their
  /// inventories one after the other.
  static constexpr std::chrono::seconds kListedStateLifetime{60};
  /// Replaces the states of the last listing (keyed by the folders' server names); `changes` is
  /// imap_mailbox_changes() read before the listing was sent.
  void keep_listed_states(std::map<std::string, ListedFolderState, std::less<>> states,
                          std::uint64_t changes);
  /// The state the last listing found for `folder`, when it is younger than kListedStateLifetime on the
  /// provider's clock and no command of this process that may change a mailbox was sent since the listing
  /// (this client's own move or deletion is not in it); each state is handed out once, so that only the
  /// inventory right after the listing relies on it.
  std::optional<ListedFolderState> take_listed_state(std::string_view folder) const;
  /// The folder's HIGHESTMODSEQ (RFC 7162) at which this provider wrote a checkpoint text, kept beside
  /// the text rather than in it (one text a folder; forgotten at connect). `handed` is the checkpoint the
  /// inventory that wrote `written` was given. The caller stores a checkpoint with the changes it came
  /// with or not at all, so a text it hands back holds at least the state of its first writing; a text
  /// equal to the one handed in may be held from an earlier writing than this one, so writing it again
  /// never moves the mod-sequence on (nor gives one to a text that had none).
  void remember_checkpoint_modseq(const std::string& folder, const std::optional<std::string>& handed,
                                  std::string_view written, std::optional<std::uint64_t> modseq) const;
  /// The mod-sequence remembered for `checkpoint` of `folder`, if this is the text remembered.
  std::optional<std::uint64_t> checkpoint_modseq(std::string_view folder, std::string_view checkpoint) const;

 private:
  /// The copy in the account's Sent folder (by its special-use role) of a message the server accepted:
  /// an earlier copy of the same bytes there, found as an import finds one, or a new one appended as
  /// seen. None without a Sent folder.
  Future<std::optional<RemoteRef>> keep_sent_copy(std::string raw);
  boost::asio::awaitable<std::expected<void, quillpost_contracts::provider::ProviderError>> connect_attempt(
      quillpost_contracts::support::Credentials credentials,
      quillpost_contracts::support::AccountSettings settings);

  quillpost_contracts::identity::LocalId account_id_;
  quillpost_connection::TrustAnchors trust_anchors_;
  ImapProviderLimits limits_;
  Quirks quirks_;
  mutable std::shared_mutex params_lock_;
  std::optional<ImapConnectionParams> connection_params_;
  mutable std::shared_mutex folder_lock_;
  std::set<std::string> folder_names_;
  mutable std::mutex listed_lock_;
  mutable std::map<std::string, ListedFolderState, std::less<>> listed_states_;
  std::uint64_t listed_changes_ = 0;
  struct CheckpointModseq {
    std::array<std::uint8_t, 32> checkpoint_sha256{};
    std::uint64_t modseq = 0;
  };
  mutable std::mutex modseq_lock_;
  mutable std::map<std::string, CheckpointModseq, std::less<>> checkpoint_modseqs_;
  std::atomic<bool> server_moves_{false};
  std::atomic<bool> server_condstore_{false};
  std::atomic<bool> server_qresync_{false};
  std::atomic<bool> server_multiappend_{false};
  std::atomic<bool> server_literal_plus_{false};
  std::atomic<bool> server_esearch_{false};
  std::atomic<bool> server_unselect_{false};
  std::atomic<bool> server_list_status_{false};
  quillpost_platform::AsyncMutex import_lock_;
  std::shared_ptr<SessionPool> pool_;
};

/// A copy of the provider's connection parameters, or `Auth` sign-in required when none are stored.
std::expected<ImapConnectionParams, quillpost_contracts::provider::ProviderError> load_connection_params(
    const ImapProvider& provider);

/// establish_session with the provider's trust anchors, limits and quirks.
boost::asio::awaitable<std::expected<ImapSession, quillpost_contracts::provider::ProviderError>>
establish_session(ImapConnectionParams params, const ImapProvider* provider);

/// A signed-in session in the Authenticated state: an idle one of the account's pool that answers its
/// check (UNSELECT when it has a folder selected, else NOOP), or else a new one (load_connection_params
/// followed by establish_session; nothing is sent without parameters). Errors: those of
/// load_connection_params and establish_session; a pooled session that fails its check is never
/// reported, a new one replaces it.
boost::asio::awaitable<std::expected<ImapSession, quillpost_contracts::provider::ProviderError>> open_session(
    const ImapProvider* provider);

/// What a reused session is readied for: an operation in the Authenticated state, or one that selects a
/// folder next (its SELECT is the check; NOOP only after `SessionReuse::check_after`). `Select` takes the
/// most recently used idle session; `SelectLeastRecent` the least recently used one, so that the folders the
/// others keep selected stay selected the longest; `SelectUnselected` only one that has no folder selected.
/// `Authenticated` takes the most recently used one with no folder selected, else the least recently used.
enum class ReuseFor : std::uint8_t { Authenticated, Select, SelectLeastRecent, SelectUnselected };

/// An idle session of the account's pool that passed its check, lent to the caller; nothing when the pool
/// is off or empty, or when the check failed (that session is closed). Never fails otherwise.
boost::asio::awaitable<std::optional<ImapSession>> reuse_session(const ImapProvider* provider, ReuseFor use);

/// An idle session of the account's pool that has `mailbox` selected already, lent to the caller as it is
/// (NOOP first only after `SessionReuse::check_after`); nothing when the pool is off or no idle session has
/// it selected, or when the check failed (that session is closed).
boost::asio::awaitable<std::optional<ImapSession>> reuse_selected_session(const ImapProvider* provider,
                                                                          std::string mailbox);

/// establish_session, ENABLE CONDSTORE when the server announced it, and the new session lent from the
/// account's pool (when reuse is on). Errors: those of establish_session (a failed ENABLE is not one;
/// a session it broke fails its first command).
boost::asio::awaitable<std::expected<ImapSession, quillpost_contracts::provider::ProviderError>>
establish_lent_session(ImapConnectionParams params, const ImapProvider* provider);

}  // namespace quillpost_imap
