#pragma once
// The application object of the back end: opened once at start-up, copied into every command and task.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_core/object/job_spawner.hpp"

namespace quillpost_platform {
class AsyncMutex;
class BlockingPool;
class Clock;
class Notify;
class Runtime;
}  // namespace quillpost_platform

namespace quillpost_store {
class Store;
}

namespace quillpost_contracts::provider {
class AccountProvider;
}

namespace quillpost_core {

class CredentialStore;
class ProviderFactory;
struct CoreServices;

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

namespace google_oauth {
struct GoogleClientRegistration;
}
namespace jobs {
class JobKinds;
struct RunningJobs;
}  // namespace jobs
namespace scheduler {
class SyncScheduler;
}
namespace detail {
struct CoreOpening;
}

/// Options of the opening.
struct CoreOptions {
  /// Opens the store under the device policy (its content budget and mail period) instead of the desktop
  /// content policy; on its first start with background workers the shared-configuration exchange is
  /// switched on. The desktop program never sets it.
  bool mobile = false;
  /// Lets the shared-configuration and credential workers run; the desktop keeps it off.
  bool background_workers = false;
  /// The Google desktop registration of a migration instance. Absent opens the program's standard
  /// instance. Present opens a migration instance: it schedules no synchronisation (sync requests and
  /// reconnections succeed without handing anything over), restarts no job and leaves the content budget
  /// alone, and its sign-ins only read (see `google_accounts::migration_account_services`): Google under
  /// the registration held here (none, a null handle, leaves it without Google sign-in). The desktop program
  /// never passes one.
  std::optional<std::shared_ptr<const google_oauth::GoogleClientRegistration>> migration_registration;
  /// Builds the sync scheduler over the provider factory of the opening, once the send replay floor is
  /// fixed; the program hands the sync engine's scheduler here.
  std::function<std::shared_ptr<scheduler::SyncScheduler>(std::shared_ptr<ProviderFactory>)> build_scheduler;
  /// A scheduler built beforehand, taken in place of `build_scheduler` (tests hand one that records what it
  /// was asked); with neither, the Core gets a `scheduler::RecordingSyncScheduler`.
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

/// What only the program has for `Core::open_with_defaults`: the core builds no provider but that of Local
/// Folders and no sync engine, and the sign-ins carry the program's own client registrations.
struct ProgramParts {
  /// As `CoreOptions::build_scheduler`.
  std::function<std::shared_ptr<scheduler::SyncScheduler>(std::shared_ptr<ProviderFactory>)> build_scheduler;
  /// As `CoreOptions::account_services`.
  std::shared_ptr<const accounts::AccountServicesRegistry> account_services;
  /// As `CoreOptions::image_transport` (test builds reach their loopback servers through it).
  std::shared_ptr<images::http::ImageTransport> image_transport;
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
  /// worker stopped", the converted store errors, the Local Folders provider's, the migration sign-in's
  /// ("Migration requires its own Google desktop registration" for the program's own client), the first
  /// sync request's error.
  static boost::asio::awaitable<std::expected<Core, CoreError>> open(
      quillpost_platform::Runtime* runtime, std::filesystem::path data_dir,
      std::shared_ptr<CredentialStore> credentials, std::shared_ptr<ProviderFactory> providers,
      CoreOptions options = {});
  /// How the desktop program opens its Core: `open` with a new desktop keychain (`OsKeychain`), the
  /// providers the program registered, the program's job runner (`jobs::make_job_runner`) and `program`'s
  /// parts; no migration registration, mobile and background workers off.
  static boost::asio::awaitable<std::expected<Core, CoreError>> open_with_defaults(
      quillpost_platform::Runtime* runtime, std::filesystem::path data_dir,
      std::shared_ptr<ProviderFactory> providers, ProgramParts program = {});

  Core clone() const { return *this; }

  const quillpost_store::Store& store() const;
  const CoreServices& services() const;
  quillpost_platform::BlockingPool& blocking_pool() const;
  /// The Local Folders account, made sure of by the opening.
  quillpost_contracts::identity::LocalId local_folders() const;
  /// A new provider of the Local Folders account over the store handle the opening kept.
  std::shared_ptr<quillpost_contracts::provider::AccountProvider> local_folders_provider() const;
  std::int64_t send_replay_floor() const;
  scheduler::SyncScheduler& scheduler() const;
  ProviderFactory& providers() const;
  account_setup::SetupAttemptRegistry& setup_attempts() const;
  quillpost_platform::AsyncMutex& lifecycle_lock() const;
  /// Held for the whole of a configuration exchange round, taken without waiting: a round that finds it
  /// held ends at once, so that at most one round runs.
  quillpost_platform::AsyncMutex& exchange_lock() const;
  /// The wake-up signal and progress of the clean-up of removed accounts (include
  /// "quillpost_core/object/account_removal.hpp").
  account_removal::AccountRemovals& account_removals() const;
  std::shared_ptr<account_removal::AccountRemovals> account_removals_handle() const;
  /// The handles the clean-up of removed accounts keeps.
  account_removal::CleanupContext cleanup_context() const;
  /// Work locks of one permit, served in the order asked: attachment, file and transfer work each hold
  /// theirs while they run (the file lock is the queue of import and export jobs, the transfer lock lets
  /// one mail transfer work at a time across the program), and the erasure of a removed account waits for
  /// all three (in that order).
  quillpost_platform::AsyncMutex& attachment_work_lock() const;
  quillpost_platform::AsyncMutex& file_work_lock() const;
  quillpost_platform::AsyncMutex& transfer_work_lock() const;
  /// Lets one assistant execution, plan edit or rules save run at a time.
  quillpost_platform::AsyncMutex& assistant_lock() const;
  quillpost_platform::Clock& clock() const;
  /// The private directory of previewed attachment parts (include
  /// "quillpost_core/mail/attachments/attachments.hpp").
  attachments::PreviewCache& preview_cache() const;
  /// The remote picture loader: its transport, download permits and running loads (include
  /// "quillpost_core/mail/images/images.hpp").
  images::RemoteImageLoader& image_loader() const;
  quillpost_platform::Notify& configuration_wake() const;
  quillpost_platform::Notify& credential_wake() const;
  bool background_workers() const;
  /// The job starter the Core was opened with (may be empty).
  const jobs::JobSpawner& job_spawner() const;
  /// The ids of the jobs that have a runner task now; one set for every copy of the Core.
  jobs::RunningJobs& running_jobs() const;
  /// The job kinds that the libraries above the jobs added at the opening (include
  /// "quillpost_core/jobs/job_kinds.hpp"); none for a Core opened without them.
  const jobs::JobKinds* job_kinds() const;
  bool standard_instance() const;

  /// Whether sync requests may schedule work (true from the opening on).
  bool lifecycle_running() const;
  void set_lifecycle_running(bool running) const;

 private:
  friend struct detail::CoreOpening;
  struct State;
  explicit Core(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace quillpost_core
