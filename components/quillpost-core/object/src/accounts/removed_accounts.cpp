/*
 * Lists accounts and erases what a removed account leaves behind, running the store work on the
 * blocking pool. Both erasure entry points first take the sign-in locks and the account's
 * credential lock, and hold them until they return. Grants fall into two groups: one entry point
 * forgets those whose identity record goes with the account's row, the other purges the row and
 * then forgets the rest. The purge marks the removal finished as its last step, so an earlier
 * failure returns before that mark is written.
 */
#include "quillpost_core/object/accounts/removed_accounts.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/account_store.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "quillpost_core/object/accounts/account_services.hpp"
#include "quillpost_core/object/accounts/credentials.hpp"
#include "quillpost_core/object/accounts/shared_credentials.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_platform/async_mutex.hpp"

namespace quillpost_core::accounts {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::Account;

namespace {

constexpr std::string_view kCleanupWorkerStopped = "Account cleanup worker stopped";

}  // namespace

boost::asio::awaitable<std::expected<std::vector<Account>, CoreError>> list_accounts_blocking(
    CoreServices services) {
  // The job captures a plain pointer. It stays valid because `services` is a by-value parameter
  // kept in the coroutine frame while the job is awaited.
  const quillpost_store::Store* store = &services.store;
  auto job = [store]() -> std::expected<std::vector<Account>, CoreError> {
    auto accounts = quillpost_store::accounts::list_accounts(*store);
    if (!accounts) return std::unexpected(storage_error_to_core(accounts.error()));
    return std::move(*accounts);
  };
  auto listed = co_await run_blocking_task(*services.blocking_pool, texts::kAccountWorkerStopped, job);
  co_return listed;
}

namespace {

// The locks an erasure step holds to its end: the sign-ins of the kinds with services, in the order they
// were registered, then the account's credentials.
struct RemovalLocks {
  std::vector<std::shared_ptr<quillpost_platform::AsyncMutex>> locks;
  // Declared after `locks` so that it is destroyed first: each guard releases its mutex while the
  // shared pointer above still keeps that mutex alive.
  std::vector<quillpost_platform::AsyncMutexGuard> held;
};

// Gives callers a registry to loop over even when no account services are set. The returned
// reference may point into `services`, so it must not outlive them.
const AccountServicesRegistry& registry_of(const CoreServices& services) {
  static const AccountServicesRegistry kNoServices;
  return services.account_services ? *services.account_services : kNoServices;
}

// Every erasure takes its locks in this one order, so two of them cannot each wait for a lock the
// other holds. With kinds A and B sharing lock L and kind C using M, the order is L, M, then the
// credential lock. On failure `taken` is destroyed and releases whatever was already held.
boost::asio::awaitable<std::expected<RemovalLocks, CoreError>> take_removal_locks(CoreServices services,
                                                                                  LocalId account) {
  RemovalLocks taken;
  for (const auto& kind_services : registry_of(services).all()) {
    std::shared_ptr<quillpost_platform::AsyncMutex> sign_in = kind_services->sign_in_lock(services);
    // Kinds that share a sign-in share its lock; it is taken once.
    if (!sign_in || std::find(taken.locks.begin(), taken.locks.end(), sign_in) != taken.locks.end()) continue;
    auto held = co_await sign_in->lock();
    if (!held) co_return std::unexpected(protocol_error("Credential access unavailable"));
    taken.held.push_back(std::move(*held));
    // Kept for the duplicate search above as well as for lifetime. Locking the same mutex a second
    // time here would wait on our own guard.
    taken.locks.push_back(std::move(sign_in));
  }
  std::shared_ptr<quillpost_platform::AsyncMutex> lock = credential_lock(services, account);
  auto credentials = co_await lock->lock();
  if (!credentials) co_return std::unexpected(protocol_error("Credential access unavailable"));
  taken.held.push_back(std::move(*credentials));
  taken.locks.push_back(std::move(lock));
  co_return taken;
}

// Forgets the account's grants of the kinds whose identity record goes with the account's row (`with_row`)
// or outlives it.
boost::asio::awaitable<std::expected<void, CoreError>> forget_sign_ins(CoreServices services, LocalId account,
                                                                       bool with_row) {
  for (const auto& kind_services : registry_of(services).all()) {
    if (kind_services->identity_goes_with_account_row() != with_row) continue;
    QP_CO_AWAIT_CHECK(kind_services->forget_sign_in(services, account));
  }
  co_return std::expected<void, CoreError>{};
}

}  // namespace

// Has to run while the account's row still exists, because these kinds lose their identity record
// with it. purge_removed_account passes `false` and so skips them.
boost::asio::awaitable<std::expected<void, CoreError>> remove_row_bound_sign_ins(CoreServices services,
                                                                                 LocalId account) {
  // Not used by name again, but its lifetime keeps the locks held until the grants are forgotten.
  QP_CO_LET(auto locks, take_removal_locks(services, account));
  auto forgotten = co_await forget_sign_ins(services, account, true);
  co_return forgotten;
}

boost::asio::awaitable<std::expected<void, CoreError>> purge_removed_account(CoreServices services,
                                                                             LocalId account) {
  QP_CO_LET(auto locks, take_removal_locks(services, account));

  const CoreServices* shared = &services;
  auto purge_job = [shared, account]() -> std::expected<void, CoreError> {
    if (auto purged = quillpost_store::accounts::purge_account(shared->store, account.value()); !purged) {
      return std::unexpected(storage_error_to_core(purged.error()));
    }
    // The secret is removed only after the row is purged, so a store failure leaves the secret and
    // the recorded attempt untouched.
    QP_CHECK(shared->credentials->remove_secret(account_credential_key(shared->store, account)));
    return shared::forget_credential_attempt(*shared, account);
  };
  QP_CO_AWAIT_CHECK(run_blocking_task(*services.blocking_pool, texts::kAccountWorkerStopped, purge_job));

  // The grants whose identity records outlive the account's row.
  QP_CO_AWAIT_CHECK(forget_sign_ins(services, account, false));

  auto finish_job = [shared, account]() -> std::expected<void, CoreError> {
    if (auto finished = quillpost_store::accounts::finish_account_removal(shared->store, account.value());
        !finished) {
      return std::unexpected(storage_error_to_core(finished.error()));
    }
    return {};
  };
  // Uses its own stop message, which tells a worker lost at this step from one lost during the
  // purge.
  auto finished = co_await run_blocking_task(*services.blocking_pool, kCleanupWorkerStopped, finish_job);
  co_return finished;
}

}  // namespace quillpost_core::accounts
