#pragma once
// The mail part of an account provider.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/provider/provider_future.hpp"
#include "quillpost_contracts/provider/push_stream.hpp"
#include "quillpost_contracts/support/flags_patch.hpp"
#include "quillpost_contracts/support/folder_plan_outcome.hpp"
#include "quillpost_contracts/support/import_outcome.hpp"
#include "quillpost_contracts/support/inventory_page.hpp"
#include "quillpost_contracts/support/mail_changes.hpp"
#include "quillpost_contracts/support/message_import.hpp"
#include "quillpost_contracts/support/message_state.hpp"
#include "quillpost_contracts/support/reconciled_message.hpp"
#include "quillpost_contracts/support/remote_folder.hpp"
#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_contracts/support/search_query.hpp"
#include "quillpost_contracts/support/send_receipt.hpp"
#include "quillpost_contracts/support/server_id_upgrade.hpp"
#include "quillpost_contracts/support/smtp_envelope.hpp"
#include "quillpost_contracts/support/sync_bound.hpp"

namespace quillpost_contracts::provider {

// The feature texts of the interface's refusing defaults.
inline constexpr std::string_view kPreparedFolderRename = "Prepared folder rename";
inline constexpr std::string_view kPermanentFolderDeletion = "Permanent folder deletion";
inline constexpr std::string_view kRecursiveTrashEmptying = "Recursive trash emptying";
inline constexpr std::string_view kMailMigrationInventory = "Mail migration inventory";
inline constexpr std::string_view kRecentInboxPreview = "Recent Inbox preview";
inline constexpr std::string_view kBoundedMailSynchronization = "Bounded mail synchronization";

/// One account's mail on its server. Obtained from `AccountProvider::mail`. Messages and folders
/// are named by `RemoteRef`s of the provider's account; two references name the same item when
/// their `account_id` and `remote_id` are equal. Raw message bytes travel as `std::string`
/// holding the RFC 5322 bytes (not necessarily UTF-8).
///
/// Operations the provider does not offer answer `Unsupported` with a short feature text.
/// Operations with a default body say so; the defaults that build on other operations call them
/// on this same object, so they follow whatever the provider overrides.
class MailProvider {
 public:
  virtual ~MailProvider() = default;

  /// The identity of the account's mailbox on its server, in a form of the provider's own.
  /// Default: nothing.
  virtual ProviderFuture<std::optional<std::string>> migration_identity();

  /// The complete folder tree of the account.
  virtual ProviderFuture<std::vector<support::RemoteFolder>> list_folders() = 0;

  /// The upgrade of the account's stored server ids that applying `listed` (an answer of
  /// `list_folders`) needs first, in the same store transaction; the store carries it out only while
  /// an old-form folder id is stored. Default: nothing.
  virtual std::optional<support::ServerIdUpgrade> server_id_upgrade(
      const std::vector<support::RemoteFolder>& listed) const;

  /// Creates a folder under `parent` (absent: at the top level).
  virtual ProviderFuture<support::RemoteFolder> create_folder(std::optional<identity::RemoteRef> parent,
                                                              std::string name) = 0;

  /// Renames a folder; answers the folder after the change when the provider knows it.
  virtual ProviderFuture<std::optional<support::RemoteFolder>> rename_folder(identity::RemoteRef folder,
                                                                             std::string new_name) = 0;

  virtual ProviderFuture<void> delete_folder(identity::RemoteRef folder) = 0;

  /// The folder reference to use for a later deletion. Default: the given reference unchanged.
  virtual ProviderFuture<identity::RemoteRef> prepare_folder_trash(identity::RemoteRef folder);

  /// The folder reference to use for a later rename. Default: Unsupported "Prepared folder rename".
  virtual ProviderFuture<identity::RemoteRef> prepare_folder_rename(identity::RemoteRef folder,
                                                                    std::string new_name);

  /// Carries out a prepared folder change: `prepared` is the reference a prepare operation
  /// answered; `folders` and `messages` are the references of the local folders and messages the
  /// change holds. Answers their new references, or nothing when the provider prepares nothing.
  /// Default: nothing.
  virtual ProviderFuture<std::optional<support::FolderPlanOutcome>> apply_folder_plan(
      identity::RemoteRef prepared, std::vector<identity::RemoteRef> folders,
      std::vector<identity::RemoteRef> messages);

  /// Default: Unsupported "Permanent folder deletion".
  virtual ProviderFuture<void> delete_folder_permanently(identity::RemoteRef folder);

  /// Empties Trash with its subfolders. Default: Unsupported "Recursive trash emptying".
  virtual ProviderFuture<void> empty_trash_recursively(identity::RemoteRef trash);

  /// One page of the folder's message inventory. Default: Unsupported "Mail migration inventory".
  virtual ProviderFuture<support::InventoryPage> migration_inventory_page(identity::RemoteRef folder,
                                                                          std::optional<std::string> cursor);

  /// Whether the provider reports which folders hold a message. Default: true.
  virtual bool tracks_folder_memberships() const;

  /// The newest messages of the Inbox, at most `limit`, within `window`.
  /// Default: Unsupported "Recent Inbox preview".
  virtual ProviderFuture<std::vector<support::RemoteMessage>> recent_inbox_preview(identity::RemoteRef inbox,
                                                                                   std::uint32_t limit,
                                                                                   model::SyncWindow window);

  /// The changes of one folder since `checkpoint` (absent: a folder never synchronized).
  virtual ProviderFuture<support::MailChanges> sync_folder(identity::RemoteRef folder,
                                                           std::optional<std::string> checkpoint,
                                                           model::SyncWindow window) = 0;

  /// As `sync_folder`, bounded by a cutoff. Default: Unsupported "Bounded mail synchronization".
  virtual ProviderFuture<support::MailChanges> sync_folder_bounded(identity::RemoteRef folder,
                                                                   std::optional<std::string> checkpoint,
                                                                   support::SyncBound bound);

  /// The headers of those `messages` that `folder` holds; each names its `remote` and `folder`.
  virtual ProviderFuture<std::vector<support::RemoteMessage>> fetch_headers(
      identity::RemoteRef folder, std::vector<identity::RemoteRef> messages) = 0;

  /// Where each of `remote_ids` is now among `folders`, one answer per id in request order, or
  /// nothing when the provider does not reconcile. Default: nothing.
  virtual ProviderFuture<std::optional<std::vector<support::ReconciledMessage>>> reconcile_batch(
      std::vector<identity::RemoteRef> folders, std::vector<std::string> remote_ids);

  /// The message's raw RFC 5322 bytes.
  virtual ProviderFuture<std::string> fetch_raw_message(identity::RemoteRef message) = 0;

  /// The raw bytes of several messages, one answer per message in input order, each what
  /// fetch_raw_message would answer for it (so one message that cannot be fetched does not hide the
  /// others: NotFound, Protocol and TooLarge stay with their message). Any other failure (connection,
  /// sign-in, throttling) fails the whole call, as it would fail every message. Default:
  /// fetch_raw_message for each message in turn, stopping at such a failure.
  virtual ProviderFuture<std::vector<std::expected<std::string, ProviderError>>> fetch_raw_messages(
      std::vector<identity::RemoteRef> messages);

  /// The bytes of one MIME part.
  virtual ProviderFuture<std::string> fetch_message_part(identity::RemoteRef message,
                                                         std::string part_id) = 0;

  /// Opens the server's push channel for `folders`.
  virtual ProviderFuture<std::unique_ptr<PushStream>> watch_push(
      std::vector<identity::RemoteRef> folders) = 0;

  virtual ProviderFuture<void> set_flags(std::vector<identity::RemoteRef> messages,
                                         support::FlagsPatch patch) = 0;

  virtual ProviderFuture<void> set_keywords(std::vector<identity::RemoteRef> messages,
                                            std::vector<std::string> add,
                                            std::vector<std::string> remove) = 0;

  /// Answers the messages' new references, in input order.
  virtual ProviderFuture<std::vector<identity::RemoteRef>> move_messages(
      std::vector<identity::RemoteRef> messages, identity::RemoteRef target) = 0;

  /// Default: ignores `source` and answers what `move_messages` answers.
  virtual ProviderFuture<std::vector<identity::RemoteRef>> move_messages_from(
      std::vector<identity::RemoteRef> messages, identity::RemoteRef source, identity::RemoteRef target);

  /// Answers the copies' references.
  virtual ProviderFuture<std::vector<identity::RemoteRef>> copy_messages(
      std::vector<identity::RemoteRef> messages, identity::RemoteRef target) = 0;

  virtual ProviderFuture<void> delete_messages(std::vector<identity::RemoteRef> messages, bool permanent) = 0;

  /// Default: answers what `delete_messages` answers for the same list, permanently.
  virtual ProviderFuture<void> discard_drafts(std::vector<identity::RemoteRef> drafts);

  /// Default: answers what `delete_messages` answers for the one message, permanently.
  virtual ProviderFuture<void> delete_transferred_source(identity::RemoteRef source);

  /// Takes the sources of several verified transfers away, as `delete_transferred_source` would each;
  /// a source already gone is no failure. Default: `delete_transferred_source` for each in turn,
  /// stopping at the first other failure.
  virtual ProviderFuture<void> delete_transferred_sources(std::vector<identity::RemoteRef> sources);

  /// Stores a draft in `folder` (the drafts folder), replacing the server draft `replaces`.
  virtual ProviderFuture<identity::RemoteRef> save_draft(identity::RemoteRef folder, std::string raw,
                                                         std::optional<identity::RemoteRef> replaces) = 0;

  /// Submits `raw` to the envelope's recipients; with `keep_in_sent` the provider keeps the
  /// message in the account's Sent folder and the receipt's `remote` names that copy.
  virtual ProviderFuture<support::SendReceipt> send_message(std::string raw, support::SmtpEnvelope envelope,
                                                            bool keep_in_sent) = 0;

  /// What a submission reports while it runs, to a caller that records its progress as it goes.
  struct SubmissionSteps {
    /// Once, just before the first byte of the message data goes out: nothing of the message was
    /// transmitted before. A failure stops the submission there; the send then fails with that
    /// error, marked as not transmitted.
    std::function<ProviderFuture<void>()> data_starting;
    /// Once the server has accepted the message, before a copy is kept in Sent: the receipt as
    /// known then (without `remote`). A failure is the send's result, marked as transmitted.
    std::function<ProviderFuture<void>(support::SendReceipt)> accepted;
  };

  /// `send_message`, reporting its steps. Default: `data_starting` before `send_message`, and
  /// `accepted` (with the receipt less its `remote`) after it succeeded.
  virtual ProviderFuture<support::SendReceipt> send_message_reporting(std::string raw,
                                                                      support::SmtpEnvelope envelope,
                                                                      bool keep_in_sent,
                                                                      SubmissionSteps steps);

  /// The references of the matching messages.
  virtual ProviderFuture<std::vector<identity::RemoteRef>> search(support::SearchQuery query) = 0;

  /// The message's current state, listing the folders that hold it.
  virtual ProviderFuture<support::MessageState> refresh_message_state(identity::RemoteRef message) = 0;

  /// The message's state with its confirmed folders. Default: `refresh_message_state`, then for
  /// each folder it lists: a folder of another account fails with Auth PermissionDenied;
  /// otherwise `fetch_headers` for that folder and the message, keeping the folder only when a
  /// returned header names this message in this folder. `candidate_folders` is not used by the
  /// default.
  virtual ProviderFuture<support::MessageState> find_messages(
      identity::RemoteRef message, std::vector<identity::RemoteRef> candidate_folders);

  /// Imports a staged message into `folder`; refuses bytes that do not match the fingerprint.
  virtual ProviderFuture<support::ImportOutcome> import_message(identity::RemoteRef folder,
                                                                support::MessageImport item) = 0;

  /// Imports several staged messages into `folder`, one answer per item in input order, each what
  /// import_message would answer for it (an item whose bytes are refused, too large or whose fate the
  /// server left unknown keeps that answer and the others go on). Any other failure (connection,
  /// sign-in, permission on the folder, throttling) fails the whole call, as it would fail every item.
  /// Default: import_message for each item in turn, stopping at such a failure.
  virtual ProviderFuture<std::vector<std::expected<support::ImportOutcome, ProviderError>>> import_messages(
      identity::RemoteRef folder, std::vector<support::MessageImport> items);
};

}  // namespace quillpost_contracts::provider
