/*
 * Fetches one message body when it is asked for and stores it, answering with its size in bytes,
 * or zero when nothing had to be stored. download_message finds the message's account and live
 * session, and translates failures for the core. download_message_on_demand checks the row, waits
 * for a process-wide lock, checks again, then fetches and commits. The lock passes into the
 * commit, so fetch and store count as one step for whoever waits next.
 */
#include "quillpost_sync/mail/on_demand_download.hpp"
#include "quillpost_platform/result.hpp"

#include <string>
#include <utility>

#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_sync/mail/offline_bodies.hpp"
#include "quillpost_sync/sync_environment.hpp"

namespace quillpost_sync::mail {

namespace qc = quillpost_contracts;
namespace qs = quillpost_store;
using qc::provider::ProviderError;

namespace {

// One on-demand download at a time in the whole process.
quillpost_platform::AsyncMutex& on_demand_download_lock() {
  // Built on the first call and shared by all accounts, so a download for one account also waits
  // for another's.
  static quillpost_platform::AsyncMutex lock;
  return lock;
}

}  // namespace

// A message id alone does not prove ownership, so a row of another account is refused as Invalid
// before its remote reference is used.
std::expected<qs::message_rows::MessageRow, qs::StoreError> load_account_message(const qs::Store& store,
                                                                                 std::int64_t account,
                                                                                 std::int64_t message) {
  auto row = QP_TRY(qs::get_message(store, message));
  if (row.account_id.value() != account)
    return std::unexpected(qs::StoreError::invalid("Message account mismatch"));
  return row;
}

// Reads the row afresh, because a copy loaded before waiting for the lock may be out of date.
std::expected<bool, qs::StoreError> is_body_cached(const qs::Store& store, std::int64_t message) {
  const auto row = QP_TRY(qs::get_message(store, message));
  return row.body_cached;
}

namespace {

// An error that is neither a provider's nor the store's, such as a stopped worker, gets the
// general text at the end.
quillpost_core::CoreError core_failure(const SyncError& failure) {
  if (const auto* provider_failure = failure.provider_error()) {
    return quillpost_core::provider_error_to_core(*provider_failure);
  }
  if (const auto* store_failure = failure.store_error()) {
    return quillpost_core::storage_error_to_core(*store_failure);
  }
  return quillpost_core::core_error("Protocol", "Message download stopped. Try again.", false);
}

}  // namespace

boost::asio::awaitable<std::expected<std::uint64_t, SyncError>> download_message_on_demand(
    quillpost_platform::BlockingPool* pool, qs::Store store, std::int64_t account,
    std::shared_ptr<qc::provider::AccountProvider> provider, std::int64_t message, std::uint64_t limit) {
  // Zero is refused rather than read as "no limit".
  if (limit == 0 || limit > kMaxOnDemandBodyBytes) {
    co_return std::unexpected(SyncError::store(qs::StoreError::invalid("Invalid body admission limit")));
  }
  QP_CO_LET(auto row, run_store_op(pool, [&] { return load_account_message(store, account, message); }));
  if (row.body_cached) co_return std::uint64_t{0};
  // The recorded size spares a fetch that is bound to be refused, and is tested before queueing
  // for the lock.
  if (row.size > limit) co_return std::unexpected(SyncError::provider(ProviderError::too_large(limit)));

  auto guard = co_await on_demand_download_lock().lock();
  if (!guard) co_return std::unexpected(SyncError::worker_stopped());
  // Two requests for the same message can both pass the first check; the second then finds the
  // body cached here and answers zero without a fetch.
  QP_CO_LET(auto cached, run_store_op(pool, [&] { return is_body_cached(store, message); }));
  if (cached) co_return std::uint64_t{0};

  auto* mail = provider->mail();
  if (!mail)
    co_return std::unexpected(SyncError::provider(ProviderError::unsupported("Mail synchronization")));
  qc::identity::RemoteRef ref = row.remote;
  auto raw = co_await mail->fetch_raw_message(ref);
  if (!raw) co_return std::unexpected(SyncError::provider(raw.error()));
  // The recorded size may be too low. With a limit of 1000, a row recorded as 900 passes the
  // earlier test, but an answer of 1200 bytes is refused here, before it is stored.
  if ((*raw)->size() > limit) co_return std::unexpected(SyncError::provider(ProviderError::too_large(limit)));
  const std::string& bytes = **raw;
  // The commit holds the download lock and gives it back as its last action, so that the next download
  // starts only once this body is stored or has failed.
  auto commit = [&, held = std::move(*guard)]() mutable {
    auto stored = cache_downloaded_message(store, row, bytes);
    held.unlock();
    return stored;
  };
  QP_CO_LET(auto attached, run_store_op(pool, commit));
  co_return attached ? std::uint64_t{bytes.size()} : std::uint64_t{0};
}

boost::asio::awaitable<std::expected<std::uint64_t, quillpost_core::CoreError>> download_message(
    quillpost_core::Core core, qc::identity::LocalId message, std::uint64_t limit) {
  using quillpost_core::core_error;
  const qs::Store store = core.store();
  const std::int64_t id = message.value();
  QP_CO_LET(auto row, quillpost_core::run_storage_task(
                          core, [id](const qs::Store& s) { return qs::get_message(s, id); }));
  // Answered before the session is looked up, so a cached message gives no Offline error on a
  // disconnected account.
  if (row.body_cached) co_return std::uint64_t{0};
  auto session = QP_CO_TRY(core.scheduler().account_session(row.account_id));
  if (!session)
    co_return std::unexpected(core_error("Offline", "Connect this account to download the message.", true));
  auto done = co_await download_message_on_demand(&core.blocking_pool(), store, row.account_id.value(),
                                                  std::move(session), id, limit);
  if (done) co_return *done;
  co_return std::unexpected(core_failure(done.error()));
}

}  // namespace quillpost_sync::mail
