#include "quillpost_core/object/account_removal.hpp"

#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_core/object/accounts/credentials.hpp"
#include "quillpost_core/object/accounts/removed_accounts.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/settings_store.hpp"

namespace quillpost_core::account_removal {

using quillpost_contracts::identity::LocalId;

namespace {

constexpr std::string_view kCleanupWorkerStopped = "Account cleanup worker stopped";
constexpr std::string_view kDriveCleanupStopped = "Drive keychain cleanup stopped";

// The pending list: every account that carries a removal mark.
boost::asio::awaitable<std::expected<std::vector<LocalId>, CoreError>> pending_removals(
    CleanupContext context) {
  const quillpost_store::Store* store = &context.services.store;
  auto job = [store]() -> std::expected<std::vector<LocalId>, CoreError> {
    auto listed = quillpost_store::accounts::list_account_removals(*store);
    if (!listed) return std::unexpected(storage_error_to_core(listed.error()));
    return std::move(*listed);
  };
  auto listed = co_await run_blocking_task(*context.services.blocking_pool, kCleanupWorkerStopped, job);
  co_return listed;
}

// The permits of the three work locks, taken in the fixed order attachment, file, transfer.
struct WorkPermits {
  quillpost_platform::AsyncMutexGuard attachment;
  quillpost_platform::AsyncMutexGuard file;
  quillpost_platform::AsyncMutexGuard transfer;
};

boost::asio::awaitable<std::expected<WorkPermits, CoreError>> take_work_permits(CleanupContext context) {
  WorkPermits permits;
  auto attachment = co_await context.attachment_work_lock->lock();
  if (!attachment) co_return std::unexpected(protocol_error("Attachment worker stopped"));
  permits.attachment = std::move(*attachment);
  auto file = co_await context.file_work_lock->lock();
  if (!file) co_return std::unexpected(protocol_error("File worker stopped"));
  permits.file = std::move(*file);
  auto transfer = co_await context.transfer_work_lock->lock();
  if (!transfer) co_return std::unexpected(protocol_error("Transfer worker stopped"));
  permits.transfer = std::move(*transfer);
  co_return permits;
}

// Stops everything that works on the account: its synchronisation, and (while the permits are held) the
// attachment, file and transfer work.
boost::asio::awaitable<std::expected<void, CoreError>> stop_account_work(CleanupContext context,
                                                                         LocalId account) {
  QP_CO_AWAIT_CHECK(take_work_permits(context));
  QP_CO_LET(auto accounts, accounts::list_accounts_blocking(context.services));
  // A marked account is not listed; a listed one here is the visible Local Folders account.
  const bool local_folders = std::any_of(accounts.begin(), accounts.end(), [&](const auto& listed) {
    return listed.id == account && quillpost_contracts::provider::behaviour_of(listed.kind).built_in;
  });
  if (local_folders) co_return std::unexpected(protocol_error("Local Folders cannot be removed"));
  // The purge must not begin while a pass of the account is still inside a store step.
  QP_CO_AWAIT_CHECK(context.scheduler->stop_account(account));
  // Previewed attachment files of its messages go with it.
  if (context.purge_previews) {
    const PreviewPurge* purge_previews = &context.purge_previews;
    const quillpost_store::Store* store = &context.services.store;
    auto purge = [purge_previews, store, account]() { return (*purge_previews)(*store, account); };
    QP_CO_AWAIT_CHECK(
        run_blocking_task(*context.services.blocking_pool, "Attachment cleanup worker stopped", purge));
  }
  co_return std::expected<void, CoreError>{};
}

// Deletes the account's messages in steps of at most 128 until the store reports the rest purged, or the
// account is no longer pending (another run finished it).
boost::asio::awaitable<std::expected<void, CoreError>> purge_local_data(CleanupContext context,
                                                                        LocalId account) {
  const quillpost_store::Store* store = &context.services.store;
  auto step_job = [store, account]() -> std::expected<bool, CoreError> {
    auto finished = quillpost_store::accounts::purge_removed_account_step(*store, account.value());
    if (!finished) return std::unexpected(storage_error_to_core(finished.error()));
    return *finished;
  };
  for (;;) {
    QP_CO_LET(auto pending, pending_removals(context));
    if (std::find(pending.begin(), pending.end(), account) == pending.end()) break;
    QP_CO_LET(auto finished,
              run_blocking_task(*context.services.blocking_pool, kCleanupWorkerStopped, step_job));
    if (finished) break;
    auto paused = co_await context.clock->sleep_for(kStepPause);
    if (!paused) co_return std::unexpected(protocol_error(kCleanupWorkerStopped));
  }
  co_return std::expected<void, CoreError>{};
}

// The account's Drive sign-in entry and its Drive address setting.
boost::asio::awaitable<std::expected<void, CoreError>> remove_drive_sign_in(CleanupContext context,
                                                                            LocalId account) {
  const CoreServices* services = &context.services;
  const std::shared_ptr<quillpost_platform::AsyncMutex> lock =
      accounts::credential_lock(context.services, account);
  auto held = co_await lock->lock();
  if (!held) co_return std::unexpected(protocol_error("Credential access unavailable"));
  auto entry_job = [services, account]() -> std::expected<void, CoreError> {
    return services->credentials->remove_secret(drive_credential_key(services->store, account));
  };
  QP_CO_AWAIT_CHECK(run_blocking_task(*context.services.blocking_pool, kDriveCleanupStopped, entry_job));
  held->unlock();
  // A store write like any other: on the blocking pool, since the writer gate may make it wait.
  auto setting_job = [services, account]() -> std::expected<void, CoreError> {
    auto deleted = quillpost_store::delete_setting(services->store,
                                                   "internal.drive.url." + std::to_string(account.value()));
    if (!deleted) return std::unexpected(storage_error_to_core(deleted.error()));
    return {};
  };
  auto deleted =
      co_await run_blocking_task(*context.services.blocking_pool, texts::kStorageWorkerStopped, setting_job);
  co_return deleted;
}

}  // namespace

AccountRemovals::AccountRemovals() : progress_(quillpost_platform::watch_channel(CleanupProgress{}).first) {}

void AccountRemovals::finish_cycle(bool clean) {
  progress_.send_modify([clean](CleanupProgress& progress) {
    ++progress.cycles;
    progress.clean = clean;
  });
}

std::string drive_credential_key(const quillpost_store::Store& store, LocalId account) {
  return "quillpost/profile-" + accounts::profile_key(store) + "/drive-" + std::to_string(account.value()) +
         "/oauth-v1";
}

boost::asio::awaitable<std::expected<void, CoreError>> cleanup_removed_account(CleanupContext context,
                                                                               LocalId account) {
  QP_CO_AWAIT_CHECK(stop_account_work(context, account));
  // Before its last purge step deletes the account's row, and with it the identity rows that name the
  // grants' entries.
  QP_CO_AWAIT_CHECK(accounts::remove_row_bound_sign_ins(context.services, account));
  QP_CO_AWAIT_CHECK(purge_local_data(context, account));
  QP_CO_AWAIT_CHECK(remove_drive_sign_in(context, account));
  auto finished = co_await accounts::purge_removed_account(context.services, account);
  co_return finished;
}

boost::asio::awaitable<void> account_cleanup_task(std::shared_ptr<AccountRemovals> removals,
                                                  CleanupContext context) {
  for (;;) {
    bool clean = true;
    auto pending = co_await pending_removals(context);
    if (!pending) {
      clean = false;
    } else {
      for (const LocalId account : *pending) {
        auto erased = co_await cleanup_removed_account(context, account);
        if (!erased) {
          // Only the code: the message may carry server or account details.
          std::fprintf(stderr, "Background account cleanup will retry (%s)\n",
                       std::string(erased.error().code.name()).c_str());
          clean = false;
        }
      }
    }
    removals->finish_cycle(clean);
    const quillpost_platform::Clock::Duration period =
        clean ? std::chrono::duration_cast<quillpost_platform::Clock::Duration>(kIdlePeriod)
              : std::chrono::duration_cast<quillpost_platform::Clock::Duration>(kRetryPeriod);
    auto woken =
        co_await quillpost_platform::with_timeout(*context.clock, period, removals->signal().notified());
    (void)woken;
  }
}

void recover_account_removals(const Core& core, boost::asio::any_io_executor executor) {
  boost::asio::co_spawn(std::move(executor),
                        account_cleanup_task(core.account_removals_handle(), core.cleanup_context()),
                        [](const std::exception_ptr&) {});
}

}  // namespace quillpost_core::account_removal
