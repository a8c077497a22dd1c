/*
 * Opens the core over a data directory and gives access to the parts its users share. The opening
 * prepares the store on the blocking pool, makes sure of the Local Folders account and fills one
 * State object with the services, the scheduler and the locks. A Core is a handle on that State,
 * so the copies handed to jobs and to removal recovery reach the same locks and caches. The order
 * counts: the State is filled before the Core handle is made, because the stored jobs, the
 * recovery of removals and the first sync request work through that handle.
 */
#include "quillpost_core/object/core.hpp"
#include "core_opening.hpp"

#include <mutex>

#include "quillpost_core/object/accounts/account_services.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/job_recovery.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/notify.hpp"
#include "quillpost_platform/result.hpp"

#include <boost/asio/this_coro.hpp>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_core/object/account_removal.hpp"
#include "quillpost_core/object/account_setup/setup_attempts.hpp"
#include "quillpost_core/object/configuration_settings.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_local/local_provider.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_store/settings_store.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/transfer_store.hpp"
#include "quillpost_store/write_transaction.hpp"

namespace quillpost_core {

using quillpost_contracts::identity::LocalId;

namespace {

namespace qs = quillpost_store;

// Serves both as the limit asked of the store and as the length that tells a full page from the
// last one. The two uses must stay the same number, or the walk over the stored jobs would end too
// early or not at all.
constexpr std::int64_t kJobPage = 500;

// The store part of the opening: open and migrate; under the device policy (the mobile option) make sure
// it exists and, on the first start with background workers, switch the shared-configuration exchange on;
// otherwise prepare the desktop content budget on a standard instance; and switch the exchange off
// (clearing its folder) when background workers do not run.
std::expected<qs::Store, qs::StoreError> open_store_for_core(const std::filesystem::path& data_dir,
                                                             bool mobile, bool standard_instance,
                                                             bool background_workers) {
  auto store = QP_TRY(qs::open_store(data_dir));
  if (mobile) {
    // Runs at each mobile start, with or without background workers; the mark read below guards
    // the exchange switch, not this policy.
    QP_CHECK(qs::mail_download::init_mobile_policy(store));
    if (background_workers) {
      auto reader = QP_TRY(qs::reader_connection(store));
      auto initialized = QP_TRY(qs::setting_value_json(reader.db(), kCloudInitializedKey));
      // The reading connection is given back before the writes below, so that none is held while
      // the store changes its settings.
      reader.reset();
      // Three cases: no mark means a first start, a mark that parses as JSON means there is
      // nothing to do, and a mark that does not parse is an error. The parsed value itself is not
      // looked at, so a stored false counts as initialized too.
      if (!initialized) {
        // The first start: the exchange is on, and waits for its folder.
        QP_CHECK(qs::configuration::set_configuration_exchange(store, true, std::nullopt));
        // Written after the switch: if switching the exchange on fails, the function returns
        // without the mark and the next start tries again.
        QP_CHECK(mark_cloud_initialized(store));
      } else if (!quillpost_contracts::json::read_json<quillpost_contracts::model::JsonValue>(*initialized)) {
        // A damaged mark stops the opening. Taking it for a first start would switch the exchange
        // on again, without a folder, over whatever the user has set since.
        return std::unexpected(
            qs::StoreError::json("Setting " + std::string(kCloudInitializedKey) + " is not JSON"));
      }
    }
  } else if (standard_instance) {
    // A store that carries a device policy keeps it; the desktop budget is created only once.
    auto usage = QP_TRY(qs::content_cache::load_cache_usage(store));
    if (!usage) {
      QP_CHECK(qs::content_cache::init_desktop_policy(store));
    }
  }
  // Applies to mobile, desktop and migration instances alike. It does not touch the first-start
  // mark, so a mobile store opened without workers still gets its first-start switch when it is
  // later opened with them.
  if (!background_workers) {
    // Without the exchange worker nothing would ever read or write the shared folder: switch the exchange
    // off and forget the folder, so that it cannot come back on by itself.
    QP_CHECK(qs::configuration::switch_exchange_off(store));
  }
  return store;
}

}  // namespace

// What the copies of one Core share. The accessors that return references follow these pointers
// without a test, so the opening has to fill them before it hands out a Core; the preview cache
// and the image loader come from the caller's parts.
struct Core::State {
  explicit State(CoreServices s) : services(std::move(s)) {}
  CoreServices services;
  std::shared_ptr<const quillpost_local::LocalProvider> local_folders;
  std::int64_t send_replay_floor = 0;
  std::shared_ptr<scheduler::SyncScheduler> scheduler;
  std::shared_ptr<ProviderFactory> providers;
  std::shared_ptr<account_setup::SetupAttemptRegistry> setup_attempts;
  std::shared_ptr<account_removal::AccountRemovals> account_removals;
  // This lock and the transfer and attachment locks are held by shared pointer because
  // cleanup_context passes the pointers themselves on, not references into the State.
  std::shared_ptr<quillpost_platform::AsyncMutex> file_work_lock =
      std::make_shared<quillpost_platform::AsyncMutex>();
  std::shared_ptr<quillpost_platform::AsyncMutex> transfer_work_lock =
      std::make_shared<quillpost_platform::AsyncMutex>();
  std::shared_ptr<quillpost_platform::AsyncMutex> attachment_work_lock =
      std::make_shared<quillpost_platform::AsyncMutex>();
  std::shared_ptr<quillpost_platform::AsyncMutex> assistant_lock =
      std::make_shared<quillpost_platform::AsyncMutex>();
  std::shared_ptr<quillpost_platform::Clock> clock;
  std::shared_ptr<attachments::PreviewCache> preview_cache;
  std::shared_ptr<images::RemoteImageLoader> image_loader;
  account_removal::PreviewPurge purge_previews;
  std::shared_ptr<const jobs::JobKinds> job_kinds;
  quillpost_platform::AsyncMutex lifecycle_lock;
  quillpost_platform::AsyncMutex exchange_lock;
  quillpost_platform::Notify configuration_wake;
  quillpost_platform::Notify credential_wake;
  // Guards the lifecycle flag below and is held just for one read or write of it. lifecycle_lock
  // is a separate lock, which callers take through its accessor.
  mutable std::mutex lifecycle_mutex;
  // A new core counts as running until set_lifecycle_running(false) is called.
  bool lifecycle = true;
  bool background_workers = false;
  jobs::JobSpawner spawn_job;
  std::shared_ptr<jobs::RunningJobs> running_jobs = std::make_shared<jobs::RunningJobs>();
};

const quillpost_store::Store& Core::store() const { return state_->services.store; }
const CoreServices& Core::services() const { return state_->services; }
quillpost_platform::BlockingPool& Core::blocking_pool() const { return *state_->services.blocking_pool; }
LocalId Core::local_folders() const { return state_->local_folders->account_id(); }
// Builds a new provider at each call from the storage and account id of the kept one. The kept
// provider is const, while callers here get one they may change.
std::shared_ptr<quillpost_contracts::provider::AccountProvider> Core::local_folders_provider() const {
  const auto& kept = *state_->local_folders;
  return quillpost_local::make_local_provider(kept.storage(), *state_->services.blocking_pool,
                                              kept.account_id());
}
std::int64_t Core::send_replay_floor() const { return state_->send_replay_floor; }
scheduler::SyncScheduler& Core::scheduler() const { return *state_->scheduler; }
ProviderFactory& Core::providers() const { return *state_->providers; }
account_setup::SetupAttemptRegistry& Core::setup_attempts() const { return *state_->setup_attempts; }
quillpost_platform::AsyncMutex& Core::lifecycle_lock() const { return state_->lifecycle_lock; }
quillpost_platform::AsyncMutex& Core::exchange_lock() const { return state_->exchange_lock; }
account_removal::AccountRemovals& Core::account_removals() const { return *state_->account_removals; }
// Shares ownership, for work that may outlast the caller's Core; account_removals() gives a plain
// reference that needs the State to stay alive.
std::shared_ptr<account_removal::AccountRemovals> Core::account_removals_handle() const {
  return state_->account_removals;
}
quillpost_platform::AsyncMutex& Core::attachment_work_lock() const { return *state_->attachment_work_lock; }
quillpost_platform::AsyncMutex& Core::file_work_lock() const { return *state_->file_work_lock; }
quillpost_platform::AsyncMutex& Core::transfer_work_lock() const { return *state_->transfer_work_lock; }
quillpost_platform::AsyncMutex& Core::assistant_lock() const { return *state_->assistant_lock; }
quillpost_platform::Clock& Core::clock() const { return *state_->clock; }
attachments::PreviewCache& Core::preview_cache() const { return *state_->preview_cache; }
images::RemoteImageLoader& Core::image_loader() const { return *state_->image_loader; }
quillpost_platform::Notify& Core::configuration_wake() const { return state_->configuration_wake; }
quillpost_platform::Notify& Core::credential_wake() const { return state_->credential_wake; }
bool Core::background_workers() const { return state_->background_workers; }
// May be an empty function when the options brought none, so test it before calling, as the
// opening does.
const jobs::JobSpawner& Core::job_spawner() const { return state_->spawn_job; }
jobs::RunningJobs& Core::running_jobs() const { return *state_->running_jobs; }
// Null when the parts brought no job kinds. The pointer is not owning and holds as long as some
// copy of the core lives.
const jobs::JobKinds* Core::job_kinds() const { return state_->job_kinds.get(); }
bool Core::standard_instance() const { return state_->services.standard_instance; }

// The answer is a snapshot: the mutex is released on return, so another thread may change the flag
// before the caller acts on it.
bool Core::lifecycle_running() const {
  std::lock_guard lock(state_->lifecycle_mutex);
  return state_->lifecycle;
}

// Const because it changes the shared State and not the handle; each copy of the core sees the new
// value.
void Core::set_lifecycle_running(bool running) const {
  std::lock_guard lock(state_->lifecycle_mutex);
  state_->lifecycle = running;
}

// Filled by position. The three work locks have the same type, so a swapped pair would still
// compile: keep attachment, file, transfer in step with the fields of CleanupContext.
account_removal::CleanupContext Core::cleanup_context() const {
  return account_removal::CleanupContext{
      state_->services,           state_->scheduler, state_->attachment_work_lock, state_->file_work_lock,
      state_->transfer_work_lock, state_->clock,     state_->purge_previews};
}

// The State keeps a pointer to the runtime's blocking pool, so the runtime must outlive each copy
// of the core. The other parameters come by value and live in the coroutine frame across the
// suspensions.
boost::asio::awaitable<std::expected<Core, CoreError>> detail::CoreOpening::open(
    quillpost_platform::Runtime* runtime, std::filesystem::path data_dir,
    std::shared_ptr<CredentialStore> credentials, std::shared_ptr<ProviderFactory> providers,
    CoreOptions options, CoreParts parts) {
  auto& pool = runtime->blocking_pool();
  // An instance without a migration registration is a standard one. This decides about the desktop
  // content budget and about restarting stored jobs.
  const bool standard_instance = !options.migration_registration.has_value();

  // Capturing data_dir by reference works because both it and this lambda stay in the coroutine
  // frame until the awaited task has ended.
  auto open_job = [&data_dir, mobile = options.mobile, background = options.background_workers,
                   standard_instance]() -> std::expected<quillpost_store::Store, CoreError> {
    auto store = open_store_for_core(data_dir, mobile, standard_instance, background);
    if (!store) return std::unexpected(storage_error_to_core(store.error()));
    return std::move(*store);
  };
  QP_CO_LET(auto opened, run_blocking_task(pool, texts::kStorageWorkerStopped, open_job));
  quillpost_store::Store store = std::move(opened);

  // The Local Folders account, made sure of on the opening task itself.
  auto local = quillpost_local::ensure_local_account(quillpost_store::make_local_storage(store), pool);
  if (!local) co_return std::unexpected(provider_error_to_core(local.error()));

  // The store is copied into the services, not moved, because floor_job below still reads through
  // the local variable.
  auto state = std::make_shared<Core::State>(CoreServices{
      store, std::move(credentials), std::make_shared<CredentialLockRegistry>(), &pool, standard_instance});
  state->services.account_services = options.account_services
                                         ? std::move(options.account_services)
                                         : std::make_shared<const accounts::AccountServicesRegistry>();
  // Must follow the choice of the registry above, which it dereferences and then replaces. With a
  // registration but no prepare_migration, that registry stays in place.
  if (options.migration_registration && parts.prepare_migration) {
    // A migration instance signs in under its own registration, and only to read what it moves.
    state->services.account_services = QP_CO_TRY(
        parts.prepare_migration(*state->services.account_services, options.migration_registration->get()));
  }
  state->local_folders = std::move(*local);
  state->background_workers = options.background_workers;
  // Copied, not moved: the restart loop further down still calls options.spawn_job.
  state->spawn_job = options.spawn_job;
  state->preview_cache = std::move(parts.preview_cache);
  state->image_loader = std::move(parts.image_loader);
  state->purge_previews = std::move(parts.purge_previews);
  state->job_kinds = std::move(parts.job_kinds);
  // The system clock lives for the whole process; the handle only borrows it.
  state->clock = options.clock ? std::move(options.clock)
                               : std::shared_ptr<quillpost_platform::Clock>(
                                     std::shared_ptr<void>(), &quillpost_platform::SystemClock::instance());

  // The floor is fixed before the scheduler exists: no send it replays lies below it.
  auto floor_job = [&store]() -> std::expected<std::int64_t, CoreError> {
    auto value = quillpost_store::send_replay::send_replay_floor(store);
    if (!value) return std::unexpected(storage_error_to_core(value.error()));
    return *value;
  };
  QP_CO_LET(auto floor, run_blocking_task(pool, texts::kStorageWorkerStopped, floor_job));
  state->send_replay_floor = floor;

  // The sync engine sits above the core: the program hands the opening the builder of its scheduler.
  if (options.scheduler) {
    // A ready scheduler wins over a builder when the options carry both.
    state->scheduler = std::move(options.scheduler);
  } else if (options.build_scheduler) {
    state->scheduler = options.build_scheduler(providers);
  } else {
    // The fallback keeps the pointer set, so that Core::scheduler() can dereference it.
    state->scheduler = std::make_shared<scheduler::RecordingSyncScheduler>();
  }
  // Moved only here because build_scheduler above is given the same pointer.
  state->providers = std::move(providers);
  state->setup_attempts = std::make_shared<account_setup::SetupAttemptRegistry>();
  state->account_removals = std::make_shared<account_removal::AccountRemovals>();
  Core core(std::move(state));

  // A migration instance skips this and leaves the stored jobs as it finds them.
  if (standard_instance) {
    // Newest first, 500 at a time, until a page comes back short.
    for (std::int64_t offset = 0;;) {
      auto page_job = [offset](const quillpost_store::Store& s) {
        return quillpost_store::transfers::list_jobs(s, offset, kJobPage);
      };
      QP_CO_LET(auto page, run_storage_task(core, page_job));
      for (const auto& job : page) {
        if (options.spawn_job && jobs::restarts_at_opening(job)) options.spawn_job(core, job.id);
      }
      // With 1200 jobs the pages hold 500, 500 and 200, and the third ends the loop. With exactly
      // 1000 a third, empty page is read to learn that there are no more.
      if (page.size() < static_cast<std::size_t>(kJobPage)) break;
      offset += static_cast<std::int64_t>(page.size());
    }
  }

  auto executor = co_await boost::asio::this_coro::executor;
  if (options.account_cleanup) account_removal::recover_account_removals(core, executor);

  // Names no account, unlike the requests made after a flag change. A failure here is the result
  // of the whole opening, though jobs may already have been spawned above.
  QP_CO_AWAIT_CHECK(request_sync(core, std::nullopt));
  co_return core;
}

}  // namespace quillpost_core
