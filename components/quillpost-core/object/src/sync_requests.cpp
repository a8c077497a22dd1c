/*
 * Starts account syncs, reconnects accounts and begins their removal. Requests to sync, reconnect
 * or remove take the lifecycle lock and hold it to their end, so the account lists they read
 * cannot be changed by another of them midway. Syncing and reconnecting end in the scheduler;
 * removal marks the account in the store, has the scheduler forget it and then wakes the workers
 * that carry on. Accounts removed by configuration are refused with a Conflict error when named
 * and skipped otherwise.
 */
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_core/object/account_removal.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/notify.hpp"
#include "quillpost_store/account_store.hpp"

#include <cstdio>

namespace quillpost_core {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::provider::behaviour_of;

namespace {

CoreError not_found() { return core_error("NotFound", "Item not found", false); }
CoreError removed_elsewhere() { return core_error("Conflict", texts::kRemovedElsewhere, false); }

bool contains(const std::vector<std::int64_t>& ids, std::int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

namespace configuration {

void wake_configuration_workers(const Core& core) {
  // Without background workers there is nobody to wake, so the call does nothing.
  if (!core.background_workers()) return;
  core.configuration_wake().notify_one();
  core.credential_wake().notify_one();
}

boost::asio::awaitable<std::expected<std::vector<std::int64_t>, CoreError>> list_configuration_removals(
    Core core) {
  auto job = [](const quillpost_store::Store& store) {
    return quillpost_store::accounts::accounts_deleted_by_configuration(store);
  };
  auto done = co_await run_storage_task(core, job);
  co_return done;
}

}  // namespace configuration

boost::asio::awaitable<std::expected<void, CoreError>> request_sync(Core core,
                                                                    std::optional<LocalId> account) {
  if (!core.standard_instance()) co_return std::expected<void, CoreError>{};
  // The lock is held until the coroutine ends, across the awaits below. A caller that already
  // holds it must not call this function, or it would wait for itself.
  auto held = co_await core.lifecycle_lock().lock();
  if (!held) co_return std::unexpected(protocol_error(texts::kLifecycleUnavailable));
  QP_CO_LET(auto accounts, list_accounts(core));
  QP_CO_LET(auto removed, configuration::list_configuration_removals(core));
  // A named account is checked before the lifecycle state, so an unknown or removed one gives an
  // error even while syncing is stopped.
  if (account) {
    const bool listed =
        std::any_of(accounts.begin(), accounts.end(), [&](const auto& a) { return a.id == *account; });
    if (!listed) co_return std::unexpected(not_found());
    if (contains(removed, account->value())) co_return std::unexpected(removed_elsewhere());
  }
  if (!core.lifecycle_running()) co_return std::expected<void, CoreError>{};
  // With accounts 1, 2 and 3, number 2 removed by configuration and no account named, 1 and 3 are
  // scheduled if their kinds sync with a server. Naming an account of a kind that does not sync
  // succeeds without scheduling anything.
  for (const auto& listed : accounts) {
    if (!behaviour_of(listed.kind).syncs_with_server || contains(removed, listed.id.value())) continue;
    if (account && listed.id != *account) continue;
    // The first failure ends the loop, leaving the accounts after it unscheduled.
    QP_CO_CHECK(core.scheduler().schedule_account_sync(core.store(), core.services(), listed.id, false));
  }
  co_return std::expected<void, CoreError>{};
}

// Takes no lock itself, which lets reconnect_account call it while holding the lifecycle lock.
boost::asio::awaitable<std::expected<void, CoreError>> check_account_not_removed(Core core, LocalId account) {
  QP_CO_LET(auto removed, configuration::list_configuration_removals(core));
  if (contains(removed, account.value())) co_return std::unexpected(removed_elsewhere());
  co_return std::expected<void, CoreError>{};
}

boost::asio::awaitable<std::expected<void, CoreError>> reconnect_account(Core core, LocalId account) {
  if (!core.standard_instance()) co_return std::expected<void, CoreError>{};
  auto held = co_await core.lifecycle_lock().lock();
  if (!held) co_return std::unexpected(protocol_error(texts::kLifecycleUnavailable));
  QP_CO_LET(auto accounts, list_accounts(core));
  auto found = std::find_if(accounts.begin(), accounts.end(), [&](const auto& a) { return a.id == account; });
  if (found == accounts.end()) co_return std::unexpected(not_found());
  QP_CO_AWAIT_CHECK(check_account_not_removed(core, account));
  if (!behaviour_of(found->kind).syncs_with_server) co_return std::expected<void, CoreError>{};
  // The workers are woken before the lifecycle check, so they get their signal even when no sync
  // is scheduled.
  configuration::wake_configuration_workers(core);
  if (!core.lifecycle_running()) co_return std::expected<void, CoreError>{};
  co_return core.scheduler().schedule_account_sync(core.store(), core.services(), account, true);
}

boost::asio::awaitable<std::expected<void, CoreError>> remove_account(Core core, LocalId account) {
  if (account == core.local_folders())
    co_return std::unexpected(protocol_error("Local Folders cannot be removed"));
  auto held = co_await core.lifecycle_lock().lock();
  if (!held) co_return std::unexpected(protocol_error(texts::kLifecycleUnavailable));
  // Allows four repeats after the first try. The waits are 100, 200, 300 and 400 ms, one second in
  // total, and a fifth failure is returned. The lifecycle lock stays held throughout.
  constexpr int kRepetitions = 4;
  for (int repetition = 0;; ++repetition) {
    auto job = [id = account.value()](const quillpost_store::Store& store) {
      return quillpost_store::begin_account_removal(store, id);
    };
    auto marked = co_await run_storage_task(core, job);
    if (marked) break;
    // Only a busy store is worth another try. A stopped storage worker is told apart by its
    // message text and ends the loop at once, since waiting would not bring it back.
    if (marked.error().code != ErrorCode::Busy || marked.error().message == texts::kStorageWorkerStopped ||
        repetition >= kRepetitions) {
      co_return std::unexpected(marked.error());
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(100 * (repetition + 1)));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  // This comes after the mark is stored, so the scheduler drops only an account whose removal has
  // begun. If it fails, the mark stays and the wake-ups below are skipped.
  QP_CO_CHECK(core.scheduler().forget_account(account));
  core.account_removals().wake();
  configuration::wake_configuration_workers(core);
  co_return std::expected<void, CoreError>{};
}

}  // namespace quillpost_core

namespace quillpost_core {

// Puts the failure's message into the account's stored status. The caller gets no result: if the
// status cannot be written, a line on stderr is the only sign.
boost::asio::awaitable<void> note_account_failure(Core core, LocalId account, CoreError failure) {
  // The closure holds its own copy of the message, so it does not depend on the failure object.
  auto job = [account, text = failure.message](const quillpost_store::Store& store) {
    return quillpost_store::set_account_status(store, account,
                                               quillpost_contracts::model::AccountStatus::error(text));
  };
  auto noted = co_await run_storage_task(core, job);
  if (!noted) {
    std::fprintf(stderr, "Could not record the status of account %lld (%s)\n",
                 static_cast<long long>(account.value()), std::string(failure.code.name()).c_str());
  }
}

}  // namespace quillpost_core
