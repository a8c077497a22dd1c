#pragma once
// The application object of the back end: opened once at start-up, copied into every command and task.

#include <array>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_core/core_error.hpp"
#include "quillpost_core/credential_store.hpp"
#include "quillpost_core/job_recovery.hpp"
#include "quillpost_core/provider_factory.hpp"
#include "quillpost_core/sync_scheduler.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/notify.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_store/store.hpp"

namespace quillpost_core {

namespace account_setup {
class SetupAttemptRegistry;
}
namespace accounts {
class AccountServicesRegistry;
}
namespace account_removal {
class AccountRemovals;
struct CleanupContext;
}  // namespace account_removal
namespace attachments {
class PreviewCache;
}
namespace images {
class RemoteImageLoader;
namespace http {
class ImageTransport;
}
}  // namespace images

/// Per-account credential locks: one asynchronous lock per account whose keychain entries are in use,
/// held by weak reference so that the registry never keeps a lock alive.
struct CredentialLockRegistry {
  std::mutex mutex;
  std::map<std::uint64_t, std::weak_ptr<quillpost_platform::AsyncMutex>> locks;
};

/// For each account, the SHA-256 digest of the password record it last read successfully from the local
/// keychain while a shared keychain was available; in memory only, empty at every start.
struct CredentialAttemptRegister {
  std::mutex mutex;
  std::map<std::uint64_t, std::array<std::uint8_t, 32>> digests;
};

/// The handles that the credential, account-setup and sign-in operations share and that the sync
/// scheduler receives with each account.
struct CoreServices {
  quillpost_store::Store store;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<CredentialLockRegistry> credential_locks;
  /// The blocking pool of the runtime that opened the core; keychain and store work runs there.
  quillpost_platform::BlockingPool* blocking_pool = nullptr;
  bool standard_instance = true;
  std::shared_ptr<CredentialAttemptRegister> credential_attempts =
      std::make_shared<CredentialAttemptRegister>();
  /// The services of the account kinds whose makers add any, with the state they keep (include
  /// "quillpost_core/accounts/account_services.hpp"); none answers as a registry without services.
  std::shared_ptr<const accounts::AccountServicesRegistry> account_services = nullptr;
};

/// Options of the opening.
struct CoreOptions {
  bool mobile = false;
  /// Lets the shared-configuration and credential workers run; the desktop keeps it off.
  bool background_workers = false;
  /// Opens a migration instance instead of the program's standard one: it schedules no synchronisation
  /// (sync requests and reconnections succeed without handing anything over), restarts no job and leaves the
  /// content budget alone. Its Google sign-in comes with `account_services` (see
  /// `google_accounts::migration_sign_in`). The desktop program never opens one.
  bool migration_instance = false;
  /// The sync scheduler; none gives a `scheduler::RecordingSyncScheduler`.
  std::shared_ptr<scheduler::SyncScheduler> scheduler;
  /// Starts the runner of a job: every new job, a job the user resumes or retries, and a job the opening
  /// restarts (see `jobs::restarts_at_opening`). `jobs::make_job_runner` gives the program's runner; a
  /// Core opened without a starter restarts nothing and starts only the mail transfers recorded through it
  /// (on the calling executor); its other jobs stay as recorded.
  jobs::JobSpawner spawn_job;
  /// Runs the background clean-up that purges removed accounts. Tests that look at what a removal left
  /// before the purge (cancelled transfers, the removal mark) turn it off.
  bool account_cleanup = true;
  /// The clock of the background periods (the account clean-up's); none gives the system clock.
  std::shared_ptr<quillpost_platform::Clock> clock;
  /// Where remote pictures are looked up and fetched; none gives `images::http::HttpImageTransport`
  /// (public addresses only). Tests put a transport here that reaches their loopback servers.
  std::shared_ptr<images::http::ImageTransport> image_transport;
  /// The services of the account kinds that the program registered (sign-in tokens, grants, the file
  /// drive, and the state each keeps); none gives a registry without services, so every kind answers as a
  /// plain server account.
  std::shared_ptr<const accounts::AccountServicesRegistry> account_services;
};

/// A cheap-to-copy bundle of shared handles. Every copy refers to the same store, scheduler, locks and
/// signals. A Core only comes from a successful `open`.
class Core {
 public:
  /// The start-up sequence: opens and migrates the store (on the blocking pool), prepares the content
  /// budget, turns the shared-configuration exchange off unless background workers run, makes sure the
  /// Local Folders account exists, computes the send replay floor, restarts the jobs a previous run left
  /// unfinished (reading them 500 at a time), starts the background clean-up of removed accounts (whose
  /// first cycle finishes the removals a previous run left unfinished), and asks for a first
  /// synchronisation of every account.
  /// Sends left pending or in flight are not touched here: the send replay floor starts at the oldest of
  /// them and the first synchronisation hands their accounts to the scheduler, whose replay resumes them
  /// (or reports an interrupted submission as not confirmed). Must run on `runtime`. Errors: "Storage
  /// worker stopped", the converted store errors, the first sync request's error.
  static boost::asio::awaitable<std::expected<Core, CoreError>> open(
      quillpost_platform::Runtime* runtime, std::filesystem::path data_dir,
      std::shared_ptr<CredentialStore> credentials, std::shared_ptr<ProviderFactory> providers,
      CoreOptions options = {});
  /// `open` with the desktop keychain, the providers the program registered (the core builds none of its
  /// own) and the mail transfer job starter, background workers off.
  static boost::asio::awaitable<std::expected<Core, CoreError>> open_with_defaults(
      quillpost_platform::Runtime* runtime, std::filesystem::path data_dir,
      std::shared_ptr<ProviderFactory> providers);

  Core clone() const { return *this; }

  const quillpost_store::Store& store() const { return state_->services.store; }
  const CoreServices& services() const { return state_->services; }
  quillpost_platform::BlockingPool& blocking_pool() const { return *state_->services.blocking_pool; }
  quillpost_contracts::identity::LocalId local_folders() const { return state_->local_folders; }
  std::int64_t send_replay_floor() const { return state_->send_replay_floor; }
  scheduler::SyncScheduler& scheduler() const { return *state_->scheduler; }
  ProviderFactory& providers() const { return *state_->providers; }
  account_setup::SetupAttemptRegistry& setup_attempts() const { return *state_->setup_attempts; }
  quillpost_platform::AsyncMutex& lifecycle_lock() const { return state_->lifecycle_lock; }
  /// Held for the whole of a configuration exchange round, taken without waiting: a round that finds it
  /// held ends at once, so that at most one round runs.
  quillpost_platform::AsyncMutex& exchange_lock() const { return state_->exchange_lock; }
  /// The wake-up signal and progress of the clean-up of removed accounts (include
  /// "quillpost_core/account_removal.hpp").
  account_removal::AccountRemovals& account_removals() const { return *state_->account_removals; }
  std::shared_ptr<account_removal::AccountRemovals> account_removals_handle() const {
    return state_->account_removals;
  }
  /// The handles the clean-up of removed accounts keeps.
  account_removal::CleanupContext cleanup_context() const;
  /// Work locks of one permit, served in the order asked: attachment, file and transfer work each hold
  /// theirs while they run (the file lock is the queue of import and export jobs, the transfer lock lets
  /// one mail transfer work at a time across the program), and the erasure of a removed account waits for
  /// all three (in that order).
  quillpost_platform::AsyncMutex& attachment_work_lock() const { return *state_->attachment_work_lock; }
  quillpost_platform::AsyncMutex& file_work_lock() const { return *state_->file_work_lock; }
  quillpost_platform::AsyncMutex& transfer_work_lock() const { return *state_->transfer_work_lock; }
  /// Lets one assistant execution, plan edit or rules save run at a time.
  quillpost_platform::AsyncMutex& assistant_lock() const { return *state_->assistant_lock; }
  quillpost_platform::Clock& clock() const { return *state_->clock; }
  /// The private directory of previewed attachment parts (include
  /// "quillpost_core/attachments/attachments.hpp").
  attachments::PreviewCache& preview_cache() const { return *state_->preview_cache; }
  /// The remote picture loader: its transport, download permits and running loads (include
  /// "quillpost_core/images/images.hpp").
  images::RemoteImageLoader& image_loader() const { return *state_->image_loader; }
  quillpost_platform::Notify& configuration_wake() const { return state_->configuration_wake; }
  quillpost_platform::Notify& credential_wake() const { return state_->credential_wake; }
  bool background_workers() const { return state_->background_workers; }
  /// The job starter the Core was opened with (may be empty).
  const jobs::JobSpawner& job_spawner() const { return state_->spawn_job; }
  /// The ids of the jobs that have a runner task now; one set for every copy of the Core.
  jobs::RunningJobs& running_jobs() const { return *state_->running_jobs; }
  bool standard_instance() const { return state_->services.standard_instance; }

  /// Whether sync requests may schedule work (true from the opening on).
  bool lifecycle_running() const;
  void set_lifecycle_running(bool running) const;

 private:
  struct State {
    explicit State(CoreServices s) : services(std::move(s)) {}
    CoreServices services;
    quillpost_contracts::identity::LocalId local_folders;
    std::int64_t send_replay_floor = 0;
    std::shared_ptr<scheduler::SyncScheduler> scheduler;
    std::shared_ptr<ProviderFactory> providers;
    std::shared_ptr<account_setup::SetupAttemptRegistry> setup_attempts;
    std::shared_ptr<account_removal::AccountRemovals> account_removals;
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
    quillpost_platform::AsyncMutex lifecycle_lock;
    quillpost_platform::AsyncMutex exchange_lock;
    quillpost_platform::Notify configuration_wake;
    quillpost_platform::Notify credential_wake;
    mutable std::mutex lifecycle_mutex;
    bool lifecycle = true;
    bool background_workers = false;
    jobs::JobSpawner spawn_job;
    std::shared_ptr<jobs::RunningJobs> running_jobs = std::make_shared<jobs::RunningJobs>();
  };
  explicit Core(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

/// Runs `work()` (returning std::expected<T, CoreError>) on `pool` and awaits it. A task that does not
/// complete (it threw) answers "Protocol" with `stopped_text`, not retryable; nothing of the exception
/// reaches the message. `work` is taken by reference and must live until the await ends: pass a lambda
/// inside the co_await expression or a local of the calling coroutine.
//
// Only lambdas that refer to frames travel through coroutine parameters here: g++ 12 destroys the captures
// of a capturing lambda twice when it is moved through a coroutine parameter.
template <class F>
auto run_blocking_task(quillpost_platform::BlockingPool& pool, std::string_view stopped_text, F&& work)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using Result = std::invoke_result_t<F&>;
  auto* task = &work;
  auto result = co_await quillpost_platform::blocking(pool, [task, stopped_text]() noexcept -> Result {
    try {
      return (*task)();
    } catch (...) {
      return std::unexpected(protocol_error(stopped_text));
    }
  });
  co_return result;
}

/// Runs one storage task: `work(store)` returns std::expected<T, quillpost_store::StoreError>; it runs on
/// the blocking pool with its own copy of the store handle, the store error is converted there, and a task
/// that does not complete answers "Storage worker stopped". `work` is taken by reference as for
/// `run_blocking_task`.
template <class F>
auto run_storage_task(Core core, F&& work) -> boost::asio::awaitable<
    std::expected<typename std::invoke_result_t<F&, const quillpost_store::Store&>::value_type, CoreError>> {
  using T = typename std::invoke_result_t<F&, const quillpost_store::Store&>::value_type;
  auto* task = &work;
  const quillpost_store::Store* store = &core.store();
  auto result = co_await run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped,
                                           [task, store]() -> std::expected<T, CoreError> {
                                             const quillpost_store::Store copy = *store;
                                             auto outcome = (*task)(copy);
                                             if (!outcome)
                                               return std::unexpected(storage_error_to_core(outcome.error()));
                                             if constexpr (std::is_void_v<T>) {
                                               return {};
                                             } else {
                                               return std::move(*outcome);
                                             }
                                           });
  co_return result;
}

}  // namespace quillpost_core
