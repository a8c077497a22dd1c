#include "quillpost_sync/mail/on_demand_download.hpp"
#include "quillpost_platform/result.hpp"

#include <string>
#include <utility>

#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_store/message_rows.hpp"
#include "quillpost_sync/mail/offline_bodies.hpp"
#include "quillpost_sync/sync_environment.hpp"

namespace quillpost_sync::mail {

namespace qc = quillpost_contracts;
namespace qs = quillpost_store;
using qc::provider::ProviderError;

namespace {

// One on-demand download at a time in the whole process.
quillpost_platform::AsyncMutex& on_demand_download_lock() {
  static quillpost_platform::AsyncMutex lock;
  return lock;
}

std::expected<qs::message_rows::MessageRow, qs::StoreError> load_account_message(const qs::Store& store,
                                                                                 std::int64_t account,
                                                                                 std::int64_t message) {
  auto row = qs::get_message(store, message);
  if (!row) return std::unexpected(row.error());
  if (row->account_id.value() != account)
    return std::unexpected(qs::StoreError::invalid("Message account mismatch"));
  return row;
}

}  // namespace

boost::asio::awaitable<std::expected<void, SyncError>> download_message_on_demand(
    quillpost_platform::BlockingPool* pool, qs::Store store, std::int64_t account,
    std::shared_ptr<qc::provider::AccountProvider> provider, std::int64_t message, std::uint64_t limit) {
  if (limit == 0 || limit > kMaxOnDemandBodyBytes) {
    co_return std::unexpected(SyncError::store(qs::StoreError::invalid("Invalid body admission limit")));
  }
  QP_CO_LET(auto row, run_store_op(pool, [&] { return load_account_message(store, account, message); }));
  if (row.body_cached) co_return std::expected<void, SyncError>{};
  if (row.size > limit) co_return std::unexpected(SyncError::provider(ProviderError::too_large(limit)));

  auto guard = co_await on_demand_download_lock().lock();
  if (!guard) co_return std::unexpected(SyncError::worker_stopped());
  // Another download may have cached it while this one waited.
  QP_CO_LET(auto again, run_store_op(pool, [&] { return load_account_message(store, account, message); }));
  if (again.body_cached) co_return std::expected<void, SyncError>{};
  if (!again.remote) co_return std::unexpected(SyncError::store(qs::StoreError::not_found()));

  auto* mail = provider->mail();
  if (!mail)
    co_return std::unexpected(SyncError::provider(ProviderError::unsupported("Mail synchronization")));
  qc::identity::RemoteRef ref = *again.remote;
  auto raw = co_await mail->fetch_raw_message(ref);
  if (!raw) co_return std::unexpected(SyncError::provider(raw.error()));
  if (raw->size() > limit) co_return std::unexpected(SyncError::provider(ProviderError::too_large(limit)));
  const std::string& bytes = *raw;
  const qs::message_rows::MessageRow& current = again;
  QP_CO_AWAIT_CHECK(run_store_op(pool, [&] { return store_downloaded_message(store, current, bytes); }));
  co_return std::expected<void, SyncError>{};
}

boost::asio::awaitable<std::expected<void, quillpost_core::CoreError>> download_message(
    quillpost_core::Core core, qc::identity::LocalId message, std::uint64_t limit) {
  using quillpost_core::core_error;
  const qs::Store store = core.store();
  const std::int64_t id = message.value();
  QP_CO_LET(auto row, quillpost_core::run_storage_task(
                          core, [id](const qs::Store& s) { return qs::get_message(s, id); }));
  if (row.body_cached) co_return std::expected<void, quillpost_core::CoreError>{};
  auto session = QP_CO_TRY(core.scheduler().account_session(row.account_id));
  if (!session)
    co_return std::unexpected(core_error("Offline", "Connect this account to download the message.", true));
  auto done = co_await download_message_on_demand(&core.blocking_pool(), store, row.account_id.value(),
                                                  std::move(session), id, limit);
  if (done) co_return std::expected<void, quillpost_core::CoreError>{};
  const SyncError& failure = done.error();
  if (const auto* provider_failure = failure.provider_error()) {
    co_return std::unexpected(quillpost_core::provider_error_to_core(*provider_failure));
  }
  if (const auto* store_failure = failure.store_error()) {
    co_return std::unexpected(quillpost_core::storage_error_to_core(*store_failure));
  }
  co_return std::unexpected(core_error("Protocol", "Message download stopped. Try again.", false));
}

}  // namespace quillpost_sync::mail
