/*
 * Carries one round of sharing configuration through a folder, reports the exchange status, and
 * switches the exchange on or off. A round loads the stored meta, looks for a folder if none is
 * stored, writes "syncing", reads and merges the shared files, applies the merged records, begins
 * removing accounts deleted elsewhere, publishes the local snapshot and writes the final state.
 * Applying comes before publishing, so that the published snapshot includes what was merged. The
 * generation read at the start goes along with the round's store writes and is compared again
 * before files are written, which ties a round to the settings it began with.
 */
#include "quillpost_core/object/configuration_exchange.hpp"

#include <sys/stat.h>

#include <utility>
#include <vector>

#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_core/object/account_removal.hpp"
#include "quillpost_core/object/configuration_files.hpp"
#include "quillpost_core/object/configuration_workers.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/settings_store.hpp"

namespace quillpost_core::configuration {

namespace {

namespace store_config = quillpost_store::configuration;
using quillpost_contracts::identity::LocalId;
using quillpost_store::Store;
using store_config::ConfigurationMeta;

constexpr std::string_view kNoFolderDetail =
    "Enable iCloud Drive or choose its existing folder. Synchronization will start when it is available.";
constexpr std::string_view kDownloading =
    "Some iCloud configuration files are still downloading. Available changes have been applied. Quillpost "
    "will retry automatically.";
constexpr std::string_view kDiscoveryStopped = "iCloud discovery worker stopped";
constexpr std::string_view kFileWorkerStopped = "Configuration file worker stopped";

using Outcome = std::expected<void, CoreError>;

boost::asio::awaitable<std::expected<ConfigurationMeta, CoreError>> load_meta(Core core) {
  auto job = [](const Store& store) { return store_config::load_configuration_meta(store); };
  auto meta = co_await run_storage_task(std::move(core), job);
  co_return meta;
}

// Writes the state of a round of `generation`; the store ignores it once the exchange was switched.
boost::asio::awaitable<Outcome> write_state(Core core, std::int64_t generation, std::string_view state,
                                            std::optional<std::string> detail, bool exchanged) {
  // The job holds `detail` by reference. It is a parameter in this coroutine's frame, which lives
  // until the awaited task has ended, so the reference stays valid while the store writes it.
  auto job = [generation, state, &detail, exchanged](const Store& store) {
    return store_config::set_configuration_exchange_state(store, generation, std::string(state), detail,
                                                          exchanged);
  };
  auto written = co_await run_storage_task(std::move(core), job);
  co_return written;
}

// Applies the merged records, lists the accounts removed elsewhere and takes them from the scheduler, all
// under the lifecycle lock, so that none of it interleaves with adding, changing or removing an account.
boost::asio::awaitable<std::expected<std::vector<std::int64_t>, CoreError>> apply_under_lifecycle(
    Core core, const store_config::Snapshot* merged, std::int64_t generation) {
  // `held` stays in the coroutine frame until the end, so the lock covers both storage tasks and
  // the scheduler loop. remove_under_lifecycle takes the same lock and is therefore called only
  // after this coroutine has returned.
  auto held = co_await core.lifecycle_lock().lock();
  if (!held) co_return std::unexpected(protocol_error(texts::kLifecycleUnavailable));
  auto apply = [merged, generation](const Store& store) -> std::expected<void, quillpost_store::StoreError> {
    QP_CHECK(store_config::apply_shared_configuration(store, *merged, generation));
    return {};
  };
  QP_CO_AWAIT_CHECK(run_storage_task(core, apply));
  // Listed only after the merge was applied, so that accounts the merge has just marked as deleted
  // are in the list.
  auto list = [](const Store& store) { return store_config::list_accounts_deleted_by_configuration(store); };
  QP_CO_LET(auto removed, run_storage_task(core, list));
  for (const std::int64_t account : removed) {
    QP_CO_CHECK(core.scheduler().forget_account(LocalId::from_row(account)));
  }
  co_return removed;
}

// Starts the removal of one account that another device removed, under the lifecycle lock.
boost::asio::awaitable<Outcome> remove_under_lifecycle(Core core, std::int64_t account,
                                                       std::int64_t generation) {
  // The lock is taken again for each account instead of once for the whole list, so other
  // lifecycle work can run between two removals.
  auto held = co_await core.lifecycle_lock().lock();
  if (!held) co_return std::unexpected(protocol_error(texts::kLifecycleUnavailable));
  auto begin = [account, generation](const Store& store) {
    return quillpost_store::begin_account_removal(store, account, generation);
  };
  QP_CO_AWAIT_CHECK(run_storage_task(core, begin));
  // Repeats a step of apply_under_lifecycle: the lock was free in between, so the account could
  // have come back to the scheduler in the meantime.
  QP_CO_CHECK(core.scheduler().forget_account(LocalId::from_row(account)));
  // Comes last, when the begun removal is already in the store for the woken worker to find.
  core.account_removals().wake();
  co_return Outcome{};
}

// The part of a round after "syncing" was written; every failure here is recorded by the caller.
boost::asio::awaitable<Outcome> exchange_through(Core core, ConfigurationMeta meta) {
  const std::int64_t generation = meta.generation;
  if (!meta.directory) co_return std::unexpected(protocol_error("Choose an iCloud Drive folder"));
  const std::vector<std::filesystem::path> folders{std::filesystem::path(*meta.directory)};
  // The jobs below refer to `folders` and `read` in this frame by reference. Each job is awaited
  // before the frame ends, and a job that is not awaited here would be left with dangling
  // references.
  auto read_job = [&folders]() { return files::read_configuration_files(folders); };
  QP_CO_LET(auto read, run_blocking_task(core.blocking_pool(), kFileWorkerStopped, read_job));

  QP_CO_LET(auto removed, apply_under_lifecycle(core, &read.merged, generation));
  // A failed removal stops neither the other removals nor the publishing. Only the latest failure
  // is kept: if the first and third of three accounts fail, the error of the third is returned.
  std::optional<CoreError> removal_failure;
  for (const std::int64_t account : removed) {
    auto begun = co_await remove_under_lifecycle(core, account, generation);
    if (!begun) removal_failure = std::move(begun.error());
  }
  // With placeholders outstanding the merge is only partial, so the round ends before publishing:
  // no local file is written and no older one is deleted. What could be read has already been
  // applied. A removal failure takes precedence over the download notice.
  if (read.placeholders_pending) {
    if (removal_failure) co_return std::unexpected(std::move(*removal_failure));
    co_return std::unexpected(core_error("Busy", kDownloading, true));
  }

  const Store* store = &core.store();
  auto publish = [store, &read, generation]() -> Outcome {
    auto current = store_config::load_configuration_meta(*store);
    // An outdated round still returns success, although it has written no file.
    if (!current) return std::unexpected(storage_error_to_core(current.error()));
    // Switched off or reconfigured since the round began: its view of the folder is out of date.
    if (!current->enabled || current->generation != generation) return {};
    // Taken after the merged records were applied. The more of the older documents it covers, the
    // more of this device's own files write_configuration_file can delete.
    auto snapshot = store_config::local_configuration_snapshot(*store);
    if (!snapshot) return std::unexpected(storage_error_to_core(snapshot.error()));
    for (const auto& folder : read.folders) {
      QP_CHECK(files::write_configuration_file(folder.path, current->device, *snapshot, folder.documents));
    }
    return {};
  };
  QP_CO_AWAIT_CHECK(run_blocking_task(core.blocking_pool(), kFileWorkerStopped, publish));
  if (removal_failure) co_return std::unexpected(std::move(*removal_failure));
  co_return Outcome{};
}

}  // namespace

// Answers from the store and the keychain without touching the shared folder. Without background
// workers it reports "unsupported" before any store access, and the fields not set there keep
// their defaults. If one of the store reads fails, the whole status fails; no partly filled status
// is returned.
boost::asio::awaitable<std::expected<ConfigurationStatus, CoreError>> configuration_status(Core core) {
  if (!core.background_workers()) {
    ConfigurationStatus status;
    status.state = "unsupported";
    status.detail = std::string(kStoredOnThisDevice);
    co_return status;
  }
  const CredentialStore* keychain = core.services().credentials.get();
  auto job =
      [keychain](const Store& store) -> std::expected<ConfigurationStatus, quillpost_store::StoreError> {
    auto meta = QP_TRY(store_config::load_configuration_meta(store));
    const auto removed = QP_TRY(quillpost_store::accounts::accounts_deleted_by_configuration(store));
    ConfigurationStatus status;
    status.credential_sync_available = keychain->shared_secrets_available();
    status.credential_sync_detail = QP_TRY(read_credential_detail(store));
    status.configuration_sync_available = true;
    status.enabled = meta.enabled;
    status.directory = std::move(meta.directory);
    status.state = std::move(meta.state);
    status.last_exchange_at = meta.last_exchange_at;
    status.detail = std::move(meta.detail);
    status.pending_removals = static_cast<std::uint32_t>(removed.size());
    return status;
  };
  auto status = co_await run_storage_task(std::move(core), job);
  co_return status;
}

CoreError configuration_unsupported() {
  return provider_error_to_core(quillpost_contracts::provider::ProviderError::unsupported(
      "iCloud configuration synchronization on this platform"));
}

// Finds no folder, so a round without a stored directory ends in the state "waiting" until one is
// set through configure_configuration_exchange.
std::optional<std::filesystem::path> locate_cloud_folder() { return std::nullopt; }

boost::asio::awaitable<Outcome> exchange_configuration_round(Core core) {
  if (!core.background_workers()) co_return std::unexpected(configuration_unsupported());
  // Tried rather than awaited: a second caller gets success at once without having exchanged
  // anything. The lock stays with this coroutine until it ends, so the final state is also written
  // under it.
  auto round = core.exchange_lock().try_lock();
  if (!round) co_return Outcome{};  // another round is running

  QP_CO_LET(auto meta, load_meta(core));
  const std::int64_t generation = meta.generation;
  // A disabled exchange is left as it is, and no state is written for it.
  if (!meta.enabled) co_return Outcome{};
  if (!meta.directory) {
    auto locate = []() -> std::expected<std::optional<std::filesystem::path>, CoreError> {
      return locate_cloud_folder();
    };
    QP_CO_LET(auto found, run_blocking_task(core.blocking_pool(), kDiscoveryStopped, locate));
    if (!found) {
      auto waiting = co_await write_state(core, generation, "waiting", std::string(kNoFolderDetail), false);
      co_return waiting;
    }
    auto store_folder = [generation, folder = found->string()](const Store& store) {
      return store_config::set_configuration_directory(store, generation, folder);
    };
    QP_CO_AWAIT_CHECK(run_storage_task(core, store_folder));
    // exchange_through takes the directory from the meta, and the copy loaded above still has
    // none, so it is read again once the folder is stored.
    QP_CO_LET(auto reloaded, load_meta(core));
    meta = std::move(reloaded);
  }
  // If this write fails, the round ends before any shared file is read or written.
  QP_CO_AWAIT_CHECK(write_state(core, generation, "syncing", std::nullopt, false));

  auto outcome = co_await exchange_through(core, std::move(meta));
  std::string_view state = "ready";
  std::optional<std::string> detail;
  if (!outcome) {
    // Only the code Busy becomes "waiting". Files still downloading are the case raised as "Busy"
    // in exchange_through, and their notice becomes the stored detail. An error with another code
    // is stored as "error" with its message.
    state = outcome.error().code == ErrorCode::Busy ? "waiting" : "error";
    detail = outcome.error().message;
  }
  // Only a successful outcome passes true for `exchanged`. If this write fails, its error is
  // returned in place of the round's own outcome.
  QP_CO_AWAIT_CHECK(write_state(core, generation, state, std::move(detail), outcome.has_value()));
  co_return outcome;
}

boost::asio::awaitable<Outcome> disable_configuration_exchange(Core core) {
  auto job = [](const Store& store) -> std::expected<void, quillpost_store::StoreError> {
    QP_CHECK(store_config::disable_enabled_exchange(store));
    return {};
  };
  auto done = co_await run_storage_task(std::move(core), job);
  co_return done;
}

// Checks the folder and stores the switch, with file and store calls made directly on the calling
// thread. Switching off without a directory stores no folder; switching on without one reuses the
// stored folder. A directory that was passed in is checked in both cases, even when switching off.
Outcome configure_configuration_exchange(const Store& store, bool enabled,
                                         std::optional<std::string> directory) {
  const auto switched = [&](std::optional<std::string> folder) -> Outcome {
    auto written = store_config::set_configuration_exchange(store, enabled, std::move(folder));
    if (!written) return std::unexpected(storage_error_to_core(written.error()));
    return {};
  };
  if (!enabled && !directory) return switched(std::nullopt);
  if (!directory) {
    auto meta = store_config::load_configuration_meta(store);
    if (!meta) return std::unexpected(storage_error_to_core(meta.error()));
    directory = std::move(meta->directory);
  }
  if (!directory) return std::unexpected(protocol_error("Enable iCloud Drive and choose its folder first"));
  struct stat info {};
  // The leading slash is tested first, so a relative path never reaches stat, which would resolve
  // it against the working directory. stat follows links, so a link to a directory passes here and
  // canonical below replaces it with its target.
  if (!directory->starts_with('/') || ::stat(directory->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::unexpected(protocol_error("Choose an existing iCloud Drive folder"));
  }
  std::error_code error;
  const auto canonical = std::filesystem::canonical(*directory, error);
  if (error) return std::unexpected(protocol_error("The selected folder is unavailable"));
  std::string resolved = canonical.string();
  // POSIX paths are plain bytes, so resolving a link can bring in names that are not UTF-8 even
  // when the given text was. That is why the resolved path is tested and not the input.
  if (!quillpost_platform::unicode::is_utf8(resolved)) {
    return std::unexpected(protocol_error("The selected folder path is not valid Unicode"));
  }
  return switched(std::move(resolved));
}

}  // namespace quillpost_core::configuration
