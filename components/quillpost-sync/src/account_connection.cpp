// Connecting a stored account: its settings, its provider, its saved credentials, and the account status
// the store keeps while that happens.
#include "quillpost_platform/result.hpp"
#include "quillpost_sync/scheduler/supervised_scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_core/object/accounts/account_services.hpp"
#include "quillpost_core/object/accounts/credentials.hpp"
#include "quillpost_core/object/accounts/token_sources.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_platform/detail/coro_util.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_sync/actor/sync_actor.hpp"
#include "scheduler_steps_internal.hpp"

namespace quillpost_core::scheduler {

namespace qc = quillpost_contracts;
namespace qs = quillpost_store;
namespace actor = quillpost_sync::actor;
using quillpost_platform::Clock;
using quillpost_sync::SyncEnvironment;
using namespace std::chrono_literals;

using detail::kAccountStorageStopped;
using detail::sleep_into;
using detail::store_step_retrying_busy;

namespace {

// Sent as the detail of a Connecting status once the credential load outlasts its first wait in
// connect_account.
constexpr std::string_view kCredentialWait =
    "Waiting for access to saved credentials. Unlock your system credential store or approve its access "
    "prompt. "
    "Quillpost will continue automatically.";

// Decides whether the store write can be skipped because the account's stored status would not
// change. Idle to Syncing is skipped, since both are stored as connected; Error "a" to Error "b"
// is written, since the text is stored too.
bool same_stored_state(const SyncStatus& previous, const SyncStatus& next) {
  // Connecting is written even when it repeats, so the stored status becomes offline for as long
  // as the attempt lasts.
  if (next.state == actor::kConnecting) return false;
  auto connected = [](actor::SyncState s) { return s == actor::kIdle || s == actor::kSyncing; };
  if (connected(previous.state) && connected(next.state)) return true;
  if (previous.state != next.state) return false;
  // Compares the optionals themselves: a missing detail and an empty one count as different here,
  // although both are stored as empty text.
  if (next.state == actor::kError) return previous.detail == next.detail;
  return true;
}

}  // namespace

// One semaphore shared by the whole process, created with four permits on first use.
// connect_account takes no permit itself, so limiting parallel connections is up to its callers.
quillpost_platform::Semaphore& connect_permits() {
  static quillpost_platform::Semaphore permits(4);
  return permits;
}

qc::model::AccountStatus stored_status_of(const SyncStatus& status) {
  if (status.state == actor::kIdle || status.state == actor::kSyncing)
    return qc::model::AccountStatus::connected();
  if (status.state == actor::kAuthRequired) return qc::model::AccountStatus::auth_required();
  if (status.state == actor::kError)
    return qc::model::AccountStatus::error(status.detail.value_or(std::string()));
  // Connecting ends up here, as does every state not handled above.
  return qc::model::AccountStatus::offline();
}

// Stores the status if needed, then publishes it, so observers hear of a state only after its
// write was tried. A failed write is not returned to the caller: it shows up as an Error status
// published in place of the requested one.
boost::asio::awaitable<void> persist_account_status(SyncEnvironment env, SyncStatus status, qs::Store store,
                                                    StatusPublication publication) {
  // Has to be read before the send below replaces the current value.
  const SyncStatus previous = publication.status->borrow();
  if (!same_stored_state(previous, status)) {
    const auto stored = stored_status_of(status);
    const auto account = status.account_id;
    auto write = [&] { return qs::set_account_status(store, account, stored); };
    auto written = co_await store_step_retrying_busy<void>(env, &write);
    if (!written) {
      status.state = actor::kError;
      status.detail = "Could not persist account status";
    }
  }
  // Sends a copy, because the event on the next line takes the original by move.
  publication.status->send(status);
  (void)publication.events->send(std::move(status));
}

namespace {

// Shared by connect_account and the detached loader. Shared ownership lets the loader finish and
// write its result even if connect_account has already returned.
struct CredentialLoad {
  // Empty while the load is running; afterwards it holds either the credentials or the load's
  // error.
  std::optional<std::expected<qc::support::Credentials, CoreError>> result;
  quillpost_platform::Notify done;
};

boost::asio::awaitable<void> load_credentials_into(std::shared_ptr<CredentialLoad> load,
                                                   CoreServices services, qc::identity::LocalId account) {
  auto loaded = co_await accounts::load_account_credentials(services, account);
  // Set before the notification, so that a woken waiter finds the result in place.
  load->result = std::move(loaded);
  load->done.notify_one();
}

// Marks the load as the race's winner by writing 0, unless the timer has already written its 1.
// Both pointers are borrowed, so the caller must keep their targets alive while this runs.
boost::asio::awaitable<void> done_into(CredentialLoad* load, int* which) {
  auto r = co_await load->done.notified();
  if (r && *which < 0) *which = 0;
}

// The provider of a stored account. Accounts added by a browser sign-in authenticate with tokens from
// their stored grant, read on the blocking pool.
boost::asio::awaitable<std::expected<std::shared_ptr<qc::provider::AccountProvider>, CoreError>>
account_provider(CoreServices services, std::shared_ptr<ProviderFactory> providers,
                 std::shared_ptr<const qc::support::AccountSettings> settings,
                 qc::identity::LocalId account) {
  // Read first, because settings is moved away in both branches below.
  const auto kind = settings->kind;
  if (qc::provider::behaviour_of(kind).credentials != qc::provider::CredentialSource::SignIn) {
    auto provider = providers->create_account_provider(std::move(settings), kind, account);
    co_return provider;
  }
  // The blocking task reads services through this pointer; the parameter lives in this coroutine's
  // frame, which stays suspended until the task is done.
  const CoreServices* shared = &services;
  auto build_context = [shared, account, kind]() {
    return accounts::account_token_context(*shared, account, kind);
  };
  const std::string_view stopped = accounts::services_of(services, kind).provider_context_stopped_text();
  QP_CO_LET(auto context, run_blocking_task(*services.blocking_pool, stopped, build_context));
  auto provider = providers->create_token_provider(std::move(settings), kind, std::move(context));
  co_return provider;
}

}  // namespace

boost::asio::awaitable<std::expected<ConnectedAccount, CoreError>> connect_account(
    SyncEnvironment env, qs::Store store, qc::identity::LocalId account, CoreServices services,
    std::shared_ptr<ProviderFactory> providers, StatusPublication publication) {
  auto load = [&] { return quillpost_store::load_account_settings(store, account.value()); };
  QP_CO_LET(auto settings, store_step_retrying_busy<qc::support::AccountSettings>(env, &load));
  // A separate copy for the provider, since settings itself is moved into the returned connection.
  auto shared_settings = std::make_shared<const qc::support::AccountSettings>(settings);
  QP_CO_LET(auto provider, account_provider(services, providers, shared_settings, account));

  auto credentials = std::make_shared<CredentialLoad>();
  // Runs detached rather than inside the race, so passing the deadline does not end the load and a
  // late answer can still be used.
  boost::asio::co_spawn(env.executor, load_credentials_into(credentials, services, account),
                        boost::asio::detached);
  int which = -1;
  const auto deadline = env.clock->steady_now() + 10s;
  boost::asio::awaitable<void> loaded = done_into(credentials.get(), &which);
  boost::asio::awaitable<void> timer = sleep_into(env.clock, deadline, &which, 1);
  int raced = co_await quillpost_platform::detail::race(std::move(loaded), std::move(timer));
  if (raced < 0) co_return std::unexpected(protocol_error(kAccountStorageStopped));
  bool waited = false;
  // The result is checked as well as the timer: a load that finishes right at the deadline needs
  // no waiting message.
  if (which == 1 && !credentials->result) {
    waited = true;
    co_await persist_account_status(
        env, actor::make_status(account, actor::kConnecting, std::string(kCredentialWait)), store,
        publication);
    // No deadline applies from here on. Testing the result before each wait covers a load that
    // finished while the status was being stored, and a wake-up without a result just waits again.
    while (!credentials->result) {
      auto woken = co_await credentials->done.notified();
      if (!woken) co_return std::unexpected(protocol_error(kAccountStorageStopped));
    }
  }
  if (!credentials->result->has_value()) co_return std::unexpected(credentials->result->error());
  // Publishes Connecting again without a detail to clear the waiting message; a load that beat the
  // timer never showed one.
  if (waited) {
    co_await persist_account_status(env, actor::make_status(account, actor::kConnecting), store, publication);
  }
  // The first dereference opens the optional, the second the expected; both are known to hold a
  // value after the checks above.
  co_return ConnectedAccount{std::move(settings), std::move(provider), std::move(**credentials->result)};
}

}  // namespace quillpost_core::scheduler
