#pragma once
// The store operations of the sync engine. Each runs on the blocking pool (see `run_store_op`),
// does its store calls one after the other and stops at the first failure.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_contracts/support/mail_changes.hpp"
#include "quillpost_contracts/support/remote_folder.hpp"
#include "quillpost_contracts/support/server_id_upgrade.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_store/lock_file.hpp"
#include "quillpost_store/mail_delta.hpp"
#include "quillpost_store/outbound_journal.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_sync/sync_error.hpp"

namespace quillpost_sync::store_ops {

/// An account's held outbound lock: the locked file "outbound-<account>.lock" in the store's data
/// directory and the replay context whose slot holds the operation being replayed. Dropping it
/// closes the file, which releases the lock. Move-only.
struct OutboundLock {
  quillpost_store::LockFile file;
  quillpost_store::send_replay::ReplayContext context;
};

/// Takes the account's outbound lock without waiting. Errors: `Busy` when another holder (task or
/// process) has it; `Io`.
std::expected<OutboundLock, quillpost_store::StoreError> lock_outbound_file(
    const quillpost_store::Store& store, std::int64_t account);

/// Local operations that still have to reach the server (a send waiting for its time does not
/// count). Errors: `Sql`, `Pool`.
std::expected<bool, quillpost_store::StoreError> has_pending_outbound_ops(const quillpost_store::Store& store,
                                                                          std::int64_t account);

/// A queued or running copy or move job that touches one of the account's folders. Errors: `Sql`, `Pool`.
std::expected<bool, quillpost_store::StoreError> has_active_message_transfer(
    const quillpost_store::Store& store, std::int64_t account);

/// `has_pending_outbound_ops`, then (only when false) `has_active_message_transfer`.
std::expected<bool, quillpost_store::StoreError> has_outbound_work(const quillpost_store::Store& store,
                                                                   std::int64_t account);

/// What the mail part works with.
struct MailSyncContext {
  std::shared_ptr<OutboundLock> lock;
  quillpost_contracts::support::AccountSettings settings;
  quillpost_contracts::model::AccountKind kind = quillpost_contracts::model::AccountKind::Imap;
  /// Always `All`: mail synchronisation covers each folder's whole history.
  quillpost_contracts::model::SyncWindow window = quillpost_contracts::model::SyncWindow::all();
};

/// Takes the outbound lock, loads the settings, refuses Local Folders (Provider Unsupported
/// "Network sync for Local Folders"), and refuses with Store `Busy` while outbound work is pending
/// or a message transfer touches the account. Any failure releases the lock.
std::expected<MailSyncContext, SyncError> begin_mail_sync(const quillpost_store::Store& store,
                                                          std::int64_t account);

/// Stores the server's folder list, after the provider's id `upgrade` when it asks for one; answers
/// the account's stored folders.
std::expected<std::vector<quillpost_contracts::model::Folder>, quillpost_store::StoreError> apply_folder_list(
    const quillpost_store::Store& store, std::int64_t account,
    const std::vector<quillpost_contracts::support::RemoteFolder>& folders,
    const std::optional<quillpost_contracts::support::ServerIdUpgrade>& upgrade = std::nullopt);

/// One stored folder membership of a message with a server identity.
struct MessageMembership {
  quillpost_contracts::identity::RemoteRef remote;
  quillpost_contracts::identity::LocalId folder_id;
  quillpost_contracts::DateTime received_at;
};

/// Every server folder membership of the account's messages, by message remote id then folder.
std::expected<std::vector<MessageMembership>, quillpost_store::StoreError> list_message_refs(
    const quillpost_store::Store& store, std::int64_t account);

/// Most envelopes (messages plus flag updates) per staging step.
inline constexpr std::size_t kStagingLimit = 200;

/// Stages one chunk of a folder's non-destructive changes without moving its sync token. Refuses a
/// chunk with removals or more than 200 envelopes: Store Invalid "Header staging requires at most
/// 200 non-destructive envelopes".
std::expected<void, SyncError> stage_headers(const quillpost_store::Store& store, std::int64_t account,
                                             quillpost_contracts::identity::LocalId folder,
                                             std::optional<std::string> current_token,
                                             quillpost_contracts::support::MailChanges chunk);

/// Applies folder changes with their new tokens in one transaction. Answers the ids of messages whose
/// removal the store deferred.
std::expected<quillpost_store::MailDeltaOutcome, quillpost_store::StoreError> apply_folder_deltas(
    const quillpost_store::Store& store, std::int64_t account,
    const std::vector<quillpost_store::FolderDeltaBatch>& batch);

/// True when the account has no stored message and no folder with a sync token.
std::expected<bool, quillpost_store::StoreError> is_mail_unsynced(const quillpost_store::Store& store,
                                                                  std::int64_t account);

/// The earliest future scheduled time (Unix seconds) of the account's pending sends, or none.
std::expected<std::optional<std::int64_t>, quillpost_store::StoreError> next_send_time(
    const quillpost_store::Store& store, std::int64_t account);

// --- outbound replay -------------------------------------------------------------------------

/// Checks that the stored kind matches the provider's (and is not Local Folders: Provider
/// Unsupported "Outbound provider does not match account"); none when nothing is replayable;
/// otherwise takes the outbound lock (Store `Busy` when it is held elsewhere).
std::expected<std::optional<OutboundLock>, SyncError> prepare_outbound_replay(
    const quillpost_store::Store& store, std::int64_t account,
    quillpost_contracts::model::AccountKind provider_kind);

/// Most failed attempts of one local operation before it is set aside as failed.
inline constexpr std::uint32_t kMaxReplayAttempts = 5;

/// Sets the active operation aside as failed with `text` when it is still in flight with the same
/// attempt, and empties the slot. Answers whether it was set aside.
std::expected<bool, quillpost_store::StoreError> park_active_operation(OutboundLock& lock,
                                                                       std::string_view text);

}  // namespace quillpost_sync::store_ops
