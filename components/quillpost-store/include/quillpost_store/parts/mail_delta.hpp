#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/support/mail_changes.hpp"
#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_store/parts/draft_records.hpp"
#include "quillpost_store/parts/mail_download.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

// Application of the mail that providers report for the folders of an account.
namespace quillpost_store {

/// One folder's server changes, the folder and the sync token they were computed from.
struct FolderDeltaBatch {
  quillpost_contracts::support::MailChanges delta;
  quillpost_contracts::identity::LocalId folder_id;
  /// Absent for a folder never synchronised.
  std::optional<std::string> expected_token;
};

/// What an application left for later.
struct MailDeltaOutcome {
  /// Messages the server removed from their last folder while local work still holds them.
  /// They stay, and the sync token of their folder is not moved forward, so the server reports
  /// the removal again on the next pass.
  std::vector<quillpost_contracts::identity::LocalId> deferred_removals;
};

/// Checks every delta and applies all of them in one write transaction: new messages with
/// threads, search entries and sidecars (ids from the never-reused allocator), memberships,
/// flags, keywords and revisions, removals, sync tokens, notification floors and new-mail
/// notices; then the folder totals of what changed, and the change notices.
/// Modes: regular (`regular`), staged (`staged`), Inbox preview (neither).
/// Errors: `Invalid` "Server delta exceeds its size limit", "Server sync cannot overwrite Local
/// Folders", "Mobile plan account mismatch", "Duplicate folder in sync batch", "Folder sync
/// crosses an account boundary", "Remote reference crosses an account boundary or is invalid",
/// "Duplicate message in server delta", "Invalid or overlapping server removal", "Envelope
/// belongs to another folder or has invalid size", "ID must be a positive SQLite row ID";
/// `Conflict` "Device mail period changed during synchronization", "Inbox preview no longer
/// targets an empty account", "Outbound work appeared before inbound sync committed", "Folder
/// sync token changed", "Cached search terms need reconciliation before deletion"; `NotFound`
/// (account or folder); `Sql`, `Json`, the writer's.
std::expected<MailDeltaOutcome, StoreError> apply_server_mail_delta(
    const Store& store, std::int64_t account_id, const std::vector<FolderDeltaBatch>& batch, bool regular,
    const std::optional<mail_download::MobileMailPlan>& plan, bool staged);

/// Applies the folders' changes with their new tokens in one transaction (regular mode); an empty batch
/// writes nothing. Answers the messages whose removal was deferred. Errors: those of
/// `apply_server_mail_delta`.
std::expected<MailDeltaOutcome, StoreError> apply_folder_deltas(const Store& store, std::int64_t account_id,
                                                                const std::vector<FolderDeltaBatch>& batch);

/// Most envelopes (messages plus flag updates) of one header staging step.
inline constexpr std::size_t kHeaderStagingLimit = 200;

/// Stores one chunk of a folder's non-destructive changes (new messages and flag updates) without
/// moving its sync token, which must still be `current_token` (staged mode); a large first
/// synchronisation reaches the store this way in bounded steps. Errors: `Invalid` "Header staging
/// requires at most 200 non-destructive envelopes" (a chunk with removals or more than
/// `kHeaderStagingLimit` envelopes; nothing is written), those of `apply_server_mail_delta`.
std::expected<void, StoreError> stage_server_headers(const Store& store, std::int64_t account_id,
                                                     quillpost_contracts::identity::LocalId folder,
                                                     std::optional<std::string> current_token,
                                                     quillpost_contracts::support::MailChanges chunk);

/// A first look at a new account's Inbox: at most 50 envelopes, applied as a preview.
/// Errors: `Invalid` "Inbox preview exceeds 50 messages", `Forbidden` (not a non-virtual
/// inbox), `NotFound`, and those of `apply_server_mail_delta`.
std::expected<void, StoreError> apply_inbox_preview(
    const Store& store, std::int64_t inbox_folder_id,
    const std::vector<quillpost_contracts::support::RemoteMessage>& envelopes);

/// True when the account has no message and no folder with a sync token. Errors: `Pool`, `Sql`.
std::expected<bool, StoreError> account_mail_is_empty(const Store& store, std::int64_t account_id);

/// The cached search terms of a message, which removing it from the contentless full-text
/// index needs. Errors: `Conflict` "Cached search terms need reconciliation before deletion",
/// `Sql` (no such message: `NoRows`), `Json`, the reader pool's.
std::expected<SearchDocument, StoreError> load_search_terms_for_deletion(const Store& store,
                                                                         std::int64_t message_id);

}  // namespace quillpost_store
