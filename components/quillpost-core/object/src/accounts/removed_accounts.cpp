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
  const quillpost_store::Store* store = &services.store;
  auto job = [store]() -> std::expected<std::vector<Account>, CoreError> {
    auto accounts = quillpost_store::accounts::list_accounts(*store);
    if (!accounts) return std::unexpected(storage_error_to_core(accounts.error()));
    return std::move(*accounts);
  };
  auto listed = co_await run_blocking_task(*services.blocking_pool, texts::kAccountWorkerStopped, job);
  co_return listed;
}

boost::asio::awaitable<std::expected<void, CoreError>> purge_removed_account(CoreServices services,
                                                                             LocalId account) {
  // Lock order: the sign-ins of the kinds with services, in the order they were registered, then the
  // account's credentials.
  static const AccountServicesRegistry kNoServices;
  const AccountServicesRegistry& registry =
      services.account_services ? *services.account_services : kNoServices;
  std::vector<std::shared_ptr<quillpost_platform::AsyncMutex>> held_locks;
  std::vector<quillpost_platform::AsyncMutexGuard> sign_ins;
  for (const auto& kind_services : registry.all()) {
    std::shared_ptr<quillpost_platform::AsyncMutex> sign_in = kind_services->sign_in_lock(services);
    // Kinds that share a sign-in share its lock; it is taken once.
    if (!sign_in || std::find(held_locks.begin(), held_locks.end(), sign_in) != held_locks.end()) continue;
    auto held = co_await sign_in->lock();
    if (!held) co_return std::unexpected(protocol_error("Credential access unavailable"));
    sign_ins.push_back(std::move(*held));
    held_locks.push_back(std::move(sign_in));
  }
  const std::shared_ptr<quillpost_platform::AsyncMutex> lock = credential_lock(services, account);
  auto credentials = co_await lock->lock();
  if (!credentials) co_return std::unexpected(protocol_error("Credential access unavailable"));

  // The account's sign-in grants go first: some identity rows go with the account row.
  for (const auto& kind_services : registry.all()) {
    QP_CO_AWAIT_CHECK(kind_services->forget_sign_in(services, account));
  }

  const CoreServices* shared = &services;
  auto purge_job = [shared, account]() -> std::expected<void, CoreError> {
    if (auto purged = quillpost_store::accounts::purge_account(shared->store, account.value()); !purged) {
      return std::unexpected(storage_error_to_core(purged.error()));
    }
    QP_CHECK(shared->credentials->remove_secret(account_credential_key(shared->store, account)));
    return shared::forget_credential_attempt(*shared, account);
  };
  QP_CO_AWAIT_CHECK(run_blocking_task(*services.blocking_pool, texts::kAccountWorkerStopped, purge_job));

  auto finish_job = [shared, account]() -> std::expected<void, CoreError> {
    if (auto finished = quillpost_store::accounts::finish_account_removal(shared->store, account.value());
        !finished) {
      return std::unexpected(storage_error_to_core(finished.error()));
    }
    return {};
  };
  auto finished = co_await run_blocking_task(*services.blocking_pool, kCleanupWorkerStopped, finish_job);
  co_return finished;
}

}  // namespace quillpost_core::accounts
