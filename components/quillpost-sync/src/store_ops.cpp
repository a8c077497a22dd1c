/*
 * Gives the sync code its account-level store operations and turns store failures into sync errors
 * where a provider refusal is also possible. Two entry points take the outbound lock:
 * begin_mail_sync for downloading, which demands that no outbound work is waiting, and
 * prepare_outbound_replay for uploading, which demands that some is. Header staging and folder
 * deltas then go through the same store call with opposite flags.
 */
#include "quillpost_sync/store_ops.hpp"
#include "quillpost_platform/result.hpp"

#include "quillpost_contracts/provider/account_kind_registry.hpp"

#include <fcntl.h>

#include <utility>

#include "quillpost_store/account_purge.hpp"
#include "quillpost_store/account_rows.hpp"
#include "quillpost_store/mail_action_reads.hpp"
#include "quillpost_store/mail_download.hpp"
#include "quillpost_store/mail_sync_reads.hpp"
#include "quillpost_store/outbound_queue.hpp"
#include "quillpost_store/server_folders.hpp"

namespace quillpost_sync::store_ops {

namespace qs = quillpost_store;
namespace qc = quillpost_contracts;
using qs::StoreError;

// The returned object carries both the lock file handle and the replay context. The context starts
// without an active operation, a state that send_queued answers with a conflict.
std::expected<OutboundLock, StoreError> lock_outbound_file(const qs::Store& store, std::int64_t account) {
  auto file = QP_TRY(qs::lock_outbound_file(store, account));
  OutboundLock lock{std::move(file), qs::send_replay::ReplayContext{store, account, std::nullopt}};
  return lock;
}

std::expected<bool, StoreError> has_pending_outbound_ops(const qs::Store& store, std::int64_t account) {
  return qs::send_replay::has_pending_outbound_ops(store, account);
}

std::expected<bool, StoreError> has_active_message_transfer(const qs::Store& store, std::int64_t account) {
  return qs::send_replay::has_active_message_transfer(store, account);
}

// An error or a true from the first read is returned as it stands; the transfer read runs only
// after a false. So pending = true gives true without a second query, and pending = false gives
// whatever the transfer read says.
std::expected<bool, StoreError> has_outbound_work(const qs::Store& store, std::int64_t account) {
  auto pending = has_pending_outbound_ops(store, account);
  if (!pending || *pending) return pending;
  return has_active_message_transfer(store, account);
}

// The lock is taken before anything is checked, so a replay that goes through the same lock cannot
// start between the checks and the use of the returned context. On any early return the local lock
// is simply dropped.
std::expected<MailSyncContext, SyncError> begin_mail_sync(const qs::Store& store, std::int64_t account) {
  auto lock = store_ops::lock_outbound_file(store, account);
  if (!lock) return std::unexpected(SyncError::store(lock.error()));
  auto settings = qs::load_account_settings(store, account);
  if (!settings) return std::unexpected(SyncError::store(settings.error()));
  if (!qc::provider::behaviour_of(settings->kind).syncs_with_server) {
    return std::unexpected(
        SyncError::provider(qc::provider::ProviderError::unsupported("Network sync for Local Folders")));
  }
  // Sync starts only when there are neither pending operations nor an active transfer; either one
  // gives busy, which tells the caller to come back rather than that the account is broken. Both
  // tests stand before the token reset, so a refused sync changes no tokens.
  auto pending = has_pending_outbound_ops(store, account);
  if (!pending) return std::unexpected(SyncError::store(pending.error()));
  if (*pending) return std::unexpected(SyncError::store(StoreError::busy()));
  auto transfer = has_active_message_transfer(store, account);
  if (!transfer) return std::unexpected(SyncError::store(transfer.error()));
  if (*transfer) return std::unexpected(SyncError::store(StoreError::busy()));
  // Once per account: every folder synchronises afresh, so headers stored before all of them were
  // fetched are completed.
  if (auto reset = qs::mail_download::reset_mail_sync_tokens(store, account); !reset)
    return std::unexpected(SyncError::store(reset.error()));
  MailSyncContext context;
  // The kind is read before the settings are moved out on the next statement.
  context.kind = settings->kind;
  context.settings = std::move(*settings);
  // Shared ownership keeps the lock for as long as any copy of the context holds it, so a copy
  // kept after the sync also keeps outbound replay waiting or refused.
  context.lock = std::make_shared<OutboundLock>(std::move(*lock));
  return context;
}

std::expected<std::vector<qc::model::Folder>, StoreError> apply_folder_list(
    const qs::Store& store, std::int64_t account, const std::vector<qc::support::RemoteFolder>& folders,
    const std::optional<qc::support::ServerIdUpgrade>& upgrade) {
  return qs::remote::apply_server_folders(store, account, folders, upgrade);
}

std::expected<std::vector<MessageMembership>, StoreError> list_message_refs(const qs::Store& store,
                                                                            std::int64_t account) {
  auto rows = QP_TRY(qs::list_message_memberships(store, account));
  std::vector<MessageMembership> out;
  out.reserve(rows.size());
  // The loop variable is not const because the remote id and revision strings are moved out of
  // each row; the rows are not to be read again afterwards.
  for (auto& row : rows) {
    MessageMembership m;
    m.remote = qc::identity::RemoteRef{qc::identity::LocalId::from_row(account), std::move(row.remote_id),
                                       std::move(row.remote_rev)};
    m.folder_id = qc::identity::LocalId::from_row(row.folder_id);
    m.received_at = qc::DateTime{row.received_at, 0};
    out.push_back(std::move(m));
  }
  return out;
}

std::expected<void, SyncError> stage_headers(const qs::Store& store, std::int64_t account,
                                             qc::identity::LocalId folder,
                                             std::optional<std::string> current_token,
                                             qc::support::MailChanges chunk) {
  // Staging may only add or update, so a chunk with even one removal is refused, and messages and
  // flag updates count together against the limit. With the 200 named in the text, 150 messages
  // and 50 flag updates pass, while 151 and 50 do not. The caller has to split larger chunks.
  if (!chunk.removed.empty() || chunk.messages.size() + chunk.flag_updates.size() > kStagingLimit) {
    return std::unexpected(SyncError::store(
        StoreError::invalid("Header staging requires at most 200 non-destructive envelopes")));
  }
  std::vector<qs::FolderDeltaBatch> batch(1);
  batch[0].folder_id = folder;
  // The caller's current token goes along as the expected one, tying the chunk to the folder state
  // it was fetched for.
  batch[0].expected_token = std::move(current_token);
  batch[0].delta = std::move(chunk);
  // The two flags are the reverse of those in apply_folder_deltas; keep them apart when changing
  // either call. The outcome is dropped, and only success or failure reaches the caller.
  auto applied = qs::apply_server_mail_delta(store, account, batch, false, std::nullopt, true);
  if (!applied) return std::unexpected(SyncError::store(applied.error()));
  return {};
}

std::expected<qs::MailDeltaOutcome, StoreError> apply_folder_deltas(
    const qs::Store& store, std::int64_t account, const std::vector<qs::FolderDeltaBatch>& batch) {
  // An empty batch returns a default outcome without touching the store.
  if (batch.empty()) return qs::MailDeltaOutcome{};
  return qs::apply_server_mail_delta(store, account, batch, true, std::nullopt, false);
}

// Judged by stored mail alone, so an account that has synced but holds no mail also answers true.
std::expected<bool, StoreError> is_mail_unsynced(const qs::Store& store, std::int64_t account) {
  return qs::account_mail_is_empty(store, account);
}

std::expected<std::optional<std::int64_t>, StoreError> next_send_time(const qs::Store& store,
                                                                      std::int64_t account) {
  return qs::send_replay::next_send_time(store, account);
}

// Three results are possible: an error, success with an empty optional when nothing is queued, and
// success with the lock when there is work. Callers must test both layers before using the lock.
std::expected<std::optional<OutboundLock>, SyncError> prepare_outbound_replay(
    const qs::Store& store, std::int64_t account, qc::model::AccountKind provider_kind) {
  auto settings = qs::load_account_settings(store, account);
  if (!settings) return std::unexpected(SyncError::store(settings.error()));
  // The kind is compared with the stored settings, so a provider created for another kind of
  // account cannot replay this account's queue.
  if (settings->kind != provider_kind || !qc::provider::behaviour_of(settings->kind).syncs_with_server) {
    return std::unexpected(SyncError::provider(
        qc::provider::ProviderError::unsupported("Outbound provider does not match account")));
  }
  auto pending = has_pending_outbound_ops(store, account);
  if (!pending) return std::unexpected(SyncError::store(pending.error()));
  // Returning before the lock is requested means an idle account does not compete with a running
  // sync for it. Only pending operations count here; an active transfer alone still gives the
  // empty result.
  if (!*pending) return std::optional<OutboundLock>{};
  auto lock = store_ops::lock_outbound_file(store, account);
  if (!lock) return std::unexpected(SyncError::store(lock.error()));
  return std::optional<OutboundLock>(std::move(*lock));
}

// Taking the OutboundLock rather than a bare context means the caller must already have one in
// hand to park an operation.
std::expected<bool, StoreError> park_active_operation(OutboundLock& lock, std::string_view text) {
  return qs::send_replay::park_active_operation(lock.context, text);
}

}  // namespace quillpost_sync::store_ops
