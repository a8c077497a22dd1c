#include "quillpost_sync/store_ops.hpp"

#include <fcntl.h>

#include <utility>

#include "quillpost_store/account_purge.hpp"
#include "quillpost_store/account_rows.hpp"
#include "quillpost_store/mail_action_reads.hpp"
#include "quillpost_store/row_lookups.hpp"
#include "quillpost_store/server_folders.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "quillpost_store/writer_connection.hpp"

namespace quillpost_sync::store_ops {

namespace qs = quillpost_store;
namespace qc = quillpost_contracts;
using qs::StoreError;

namespace {

std::expected<bool, StoreError> query_flag(const qs::Store& store, std::string_view sql,
                                           std::int64_t account) {
  auto reader = qs::reader_connection(store);
  if (!reader) return std::unexpected(reader.error());
  auto value = reader->db().query_value<std::int64_t>(sql, account);
  if (!value) return std::unexpected(value.error());
  return *value != 0;
}

}  // namespace

std::expected<OutboundLock, StoreError> lock_outbound_file(const qs::Store& store, std::int64_t account) {
  auto file = qs::lock_outbound_file(store, account);
  if (!file) return std::unexpected(file.error());
  OutboundLock lock{std::move(*file), qs::send_replay::ReplayContext{store, account, std::nullopt}};
  return lock;
}

std::expected<bool, StoreError> has_pending_outbound_ops(const qs::Store& store, std::int64_t account) {
  std::string sql = "SELECT EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND ";
  sql += qs::send_replay::kReplayableCondition;
  sql += ")";
  return query_flag(store, sql, account);
}

std::expected<bool, StoreError> has_active_message_transfer(const qs::Store& store, std::int64_t account) {
  return query_flag(
      store,
      "SELECT EXISTS(SELECT 1 FROM job_items i JOIN jobs j ON j.id=i.job_id WHERE j.state IN "
      "('queued','running') AND i.state NOT IN ('done','failed','skipped') AND (i.source_folder_id IN "
      "(SELECT id FROM folders WHERE account_id=?1) OR i.target_folder_id IN (SELECT id FROM folders "
      "WHERE account_id=?1)))",
      account);
}

std::expected<bool, StoreError> has_outbound_work(const qs::Store& store, std::int64_t account) {
  auto pending = has_pending_outbound_ops(store, account);
  if (!pending || *pending) return pending;
  return has_active_message_transfer(store, account);
}

std::expected<MailSyncContext, SyncError> begin_mail_sync(const qs::Store& store, std::int64_t account) {
  auto lock = store_ops::lock_outbound_file(store, account);
  if (!lock) return std::unexpected(SyncError::store(lock.error()));
  auto settings = qs::load_account_settings(store, account);
  if (!settings) return std::unexpected(SyncError::store(settings.error()));
  if (settings->kind == qc::model::AccountKind::Local) {
    return std::unexpected(
        SyncError::provider(qc::provider::ProviderError::unsupported("Network sync for Local Folders")));
  }
  auto pending = has_pending_outbound_ops(store, account);
  if (!pending) return std::unexpected(SyncError::store(pending.error()));
  if (*pending) return std::unexpected(SyncError::store(StoreError::busy()));
  auto transfer = has_active_message_transfer(store, account);
  if (!transfer) return std::unexpected(SyncError::store(transfer.error()));
  if (*transfer) return std::unexpected(SyncError::store(StoreError::busy()));
  MailSyncContext context;
  context.kind = settings->kind;
  context.settings = std::move(*settings);
  context.lock = std::make_shared<OutboundLock>(std::move(*lock));
  return context;
}

std::expected<std::vector<qc::model::Folder>, StoreError> apply_folder_list(
    const qs::Store& store, std::int64_t account, const std::vector<qc::support::RemoteFolder>& folders) {
  return qs::remote::apply_server_folders(store, account, folders);
}

std::expected<std::vector<MessageMembership>, StoreError> list_message_refs(const qs::Store& store,
                                                                            std::int64_t account) {
  auto reader = qs::reader_connection(store);
  if (!reader) return std::unexpected(reader.error());
  auto stmt = reader->db().prepare(
      "SELECT m.remote_id,m.remote_rev,x.folder_id,m.received_at FROM messages m JOIN ("
      "SELECT id AS message_id,folder_id FROM messages WHERE account_id=?1 UNION "
      "SELECT mf.message_id,mf.folder_id FROM message_folders mf JOIN messages mm ON mm.id=mf.message_id "
      "WHERE mm.account_id=?1) x ON x.message_id=m.id JOIN folders f ON f.id=x.folder_id "
      "WHERE m.account_id=?1 AND m.remote_id IS NOT NULL AND m.remote_id<>'' AND f.account_id=?1 AND "
      "f.is_virtual=0 AND f.remote_id IS NOT NULL ORDER BY m.remote_id,x.folder_id");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_all(account); !bound) return std::unexpected(bound.error());
  std::vector<MessageMembership> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto remote_id = stmt->get<std::string>(0);
    auto rev = stmt->get<std::optional<std::string>>(1);
    auto folder = stmt->get<std::int64_t>(2);
    auto received = stmt->get<std::int64_t>(3);
    if (!remote_id || !rev || !folder || !received) {
      return std::unexpected(!remote_id ? remote_id.error()
                             : !rev     ? rev.error()
                             : !folder  ? folder.error()
                                        : received.error());
    }
    MessageMembership m;
    m.remote = qc::identity::RemoteRef{qc::identity::LocalId::from_row(account), std::move(*remote_id),
                                       std::move(*rev)};
    m.folder_id = qc::identity::LocalId::from_row(*folder);
    m.received_at = qc::DateTime{*received, 0};
    out.push_back(std::move(m));
  }
  return out;
}

std::expected<void, SyncError> stage_headers(const qs::Store& store, std::int64_t account,
                                             qc::identity::LocalId folder,
                                             std::optional<std::string> current_token,
                                             qc::support::MailChanges chunk) {
  if (!chunk.removed.empty() || chunk.messages.size() + chunk.flag_updates.size() > kStagingLimit) {
    return std::unexpected(SyncError::store(
        StoreError::invalid("Header staging requires at most 200 non-destructive envelopes")));
  }
  std::vector<qs::FolderDeltaBatch> batch(1);
  batch[0].folder_id = folder;
  batch[0].expected_token = std::move(current_token);
  batch[0].delta = std::move(chunk);
  auto applied = qs::apply_server_mail_delta(store, account, batch, false, std::nullopt, true);
  if (!applied) return std::unexpected(SyncError::store(applied.error()));
  return {};
}

std::expected<qs::MailDeltaOutcome, StoreError> apply_folder_deltas(
    const qs::Store& store, std::int64_t account, const std::vector<qs::FolderDeltaBatch>& batch) {
  if (batch.empty()) return qs::MailDeltaOutcome{};
  return qs::apply_server_mail_delta(store, account, batch, true, std::nullopt, false);
}

std::expected<bool, StoreError> is_mail_unsynced(const qs::Store& store, std::int64_t account) {
  return qs::account_mail_is_empty(store, account);
}

std::expected<std::optional<std::int64_t>, StoreError> next_send_time(const qs::Store& store,
                                                                      std::int64_t account) {
  auto reader = qs::reader_connection(store);
  if (!reader) return std::unexpected(reader.error());
  return reader->db().query_optional<std::int64_t>(
      "SELECT MIN(json_extract(payload_json,'$.not_before')) FROM local_ops WHERE account_id=?1 AND "
      "kind='\"Send\"' AND state='pending' AND json_type(payload_json,'$.not_before')='integer' AND "
      "json_extract(payload_json,'$.not_before')>unixepoch() HAVING COUNT(*)>0",
      account);
}

std::expected<std::optional<OutboundLock>, SyncError> prepare_outbound_replay(
    const qs::Store& store, std::int64_t account, qc::model::AccountKind provider_kind) {
  auto settings = qs::load_account_settings(store, account);
  if (!settings) return std::unexpected(SyncError::store(settings.error()));
  if (settings->kind != provider_kind || settings->kind == qc::model::AccountKind::Local) {
    return std::unexpected(SyncError::provider(
        qc::provider::ProviderError::unsupported("Outbound provider does not match account")));
  }
  auto pending = has_pending_outbound_ops(store, account);
  if (!pending) return std::unexpected(SyncError::store(pending.error()));
  if (!*pending) return std::optional<OutboundLock>{};
  auto lock = store_ops::lock_outbound_file(store, account);
  if (!lock) return std::unexpected(SyncError::store(lock.error()));
  return std::optional<OutboundLock>(std::move(*lock));
}

std::expected<bool, StoreError> park_active_operation(OutboundLock& lock, std::string_view text) {
  if (!lock.context.active) return false;
  const auto op = *lock.context.active;
  const std::int64_t account = lock.context.account_id;
  auto parked = qs::run_write_transaction(
      lock.context.store, [&](qs::Database& db, qs::PendingChanges&) -> std::expected<bool, StoreError> {
        auto changed = db.execute(
            "UPDATE local_ops SET state='failed',last_error=?3 WHERE id=?1 AND state='inflight' AND "
            "attempts=?2 AND "
            "kind<>'\"Send\"'",
            op.id, static_cast<std::int64_t>(op.attempt), text);
        if (!changed) return std::unexpected(changed.error());
        if (*changed == 0) return false;
        // The local view may differ from the server now: read every folder afresh.
        auto reset =
            db.execute("UPDATE folders SET sync_token=NULL WHERE account_id=?1 AND is_virtual=0", account);
        if (!reset) return std::unexpected(reset.error());
        return true;
      });
  if (!parked) return std::unexpected(parked.error());
  lock.context.active.reset();
  return *parked;
}

}  // namespace quillpost_sync::store_ops
