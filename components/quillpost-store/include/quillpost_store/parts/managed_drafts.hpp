#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillpost_contracts/model/message.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store_error.hpp"

// Managed drafts and the small message steps that the replay, the send steps and the server
// delta application share. Every step runs on the caller's connection, inside its transaction.
namespace quillpost_store {

/// A managed draft: the full message and its draft revision.
struct ManagedDraft {
  quillpost_contracts::model::Message message;
  std::uint32_t revision = 0;
};

/// Loads a managed draft. Errors: `NotFound`; `Conflict` "Message is not a managed draft",
/// "Draft is not editable"; `Sql` (row conversion, a draft version above 255 or a revision
/// above 4294967295).
std::expected<ManagedDraft, StoreError> load_managed_draft(Database& db, std::int64_t message_id);

/// The account's virtual Outbox folder, created ("Outbox", role outbox, virtual) when missing.
/// Errors: `Invalid` "ID must be a positive SQLite row ID", `Sql`.
std::expected<std::int64_t, StoreError> ensure_outbox_folder(Database& db, std::int64_t account_id);

/// True when the message's home folder is `folder_id` or message_folders links it there.
/// Errors: `Sql`.
std::expected<bool, StoreError> message_in_folder(Database& db, std::int64_t message_id,
                                                  std::int64_t folder_id);

/// Refuses server synchronisation of a Local Folders account. Errors: `NotFound` (no account),
/// `Invalid` "Server sync cannot overwrite Local Folders", `Sql`.
std::expected<void, StoreError> ensure_not_local_account(Database& db, std::int64_t account_id);

/// Refuses a message that a transfer job moves or that waits for permanent deletion. Errors: `Conflict`
/// "Message is being transferred; cancel its job or wait for completion", `Sql` (no row: `NoRows`).
std::expected<void, StoreError> ensure_message_not_in_transfer(Database& db, std::int64_t message_id);

/// What a server removal did to the local message.
enum class ServerRemoval : std::uint8_t {
  /// Nothing changed (a queued send) or only the folder link went; the message stays.
  Kept,
  /// The message row was deleted with its index entry, blob reference and empty thread.
  Deleted,
  /// The message left its last folder on the server but local work still holds it; it stays
  /// as it is and the removal must be tried again once that work has finished.
  Deferred,
};

/// Removes a message from one server folder: a queued send stays; a link to another folder is
/// dropped; a home folder is replaced by the lowest linked non-virtual folder; a message in no
/// other folder is deleted, unless local work holds it (then `Deferred`).
/// Errors: `Conflict` "Cached search terms need reconciliation before deletion", `Json`, `Sql`.
std::expected<ServerRemoval, StoreError> remove_message_from_server_folder(Database& db,
                                                                           std::int64_t folder_id,
                                                                           std::int64_t message_id);

/// True when the message takes part in work that is not finished: a transfer in flight, a
/// managed-draft state, a replayable local operation of its account, an item of a job that is
/// neither done nor cancelled naming it by id or fingerprint, or such a job whose source or target
/// is its account. Errors: `Sql`, the no-rows error for a missing message.
namespace send_replay {
std::expected<bool, StoreError> replayable_ops_filter(Database& db, std::int64_t message_id);
}  // namespace send_replay

/// "mail.shared_sync.<account>.<owner with ASCII letters lower-cased>".
std::string shared_sync_setting_key(std::int64_t account_id, std::string_view owner);

}  // namespace quillpost_store
