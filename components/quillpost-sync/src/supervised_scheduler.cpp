#include "quillpost_sync/scheduler/supervised_scheduler.hpp"
#include "quillpost_platform/result.hpp"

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

namespace quillpost_core::scheduler {

namespace qc = quillpost_contracts;
namespace qs = quillpost_store;
namespace actor = quillpost_sync::actor;
using quillpost_platform::Clock;
using quillpost_sync::SyncEnvironment;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kAccountStorageStopped = "Account storage worker stopped";
constexpr std::string_view kCredentialWait =
    "Waiting for access to saved credentials. Unlock your system credential store or approve its access "
    "prompt. "
    "Quillpost will continue automatically.";

std::chrono::milliseconds busy_wait(std::uint32_t attempt) {
  static constexpr std::chrono::milliseconds kSteps[] = {100ms, 250ms, 500ms, 1000ms};
  return kSteps[std::min<std::uint32_t>(attempt, 3)];
}

bool is_busy_database(const qs::StoreError& error) { return storage_error_to_core(error).code == "Busy"; }

// Runs a store step, waiting 100, 250, 500 and then every 1000 ms while the database is busy.
template <class T, class F>
boost::asio::awaitable<std::expected<T, CoreError>> store_step_retrying_busy(SyncEnvironment env, F* work) {
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto result = co_await quillpost_sync::run_store_op(env.blocking, *work);
    if (result) {
      if constexpr (std::is_void_v<T>) {
        co_return std::expected<T, CoreError>{};
      } else {
        co_return std::move(*result);
      }
    }
    if (result.error().is_worker_stopped()) co_return std::unexpected(protocol_error(kAccountStorageStopped));
    const auto* store_error = result.error().store_error();
    if (!store_error) co_return std::unexpected(protocol_error(kAccountStorageStopped));
    if (!is_busy_database(*store_error)) co_return std::unexpected(storage_error_to_core(*store_error));
    auto slept = co_await env.clock->sleep_for(busy_wait(attempt));
    if (!slept) co_return std::unexpected(protocol_error(kAccountStorageStopped));
  }
}

bool same_stored_state(const SyncStatus& previous, const SyncStatus& next) {
  if (next.state == actor::kConnecting) return false;
  auto connected = [](actor::SyncState s) { return s == actor::kIdle || s == actor::kSyncing; };
  if (connected(previous.state) && connected(next.state)) return true;
  if (previous.state != next.state) return false;
  if (next.state == actor::kError) return previous.detail == next.detail;
  return true;
}

// --- the supervisor ----------------------------------------------------------------------------

struct Supervisor {
  SyncEnvironment env;
  std::shared_ptr<ProviderFactory> providers;
  qc::identity::LocalId account;
  qs::Store store;
  std::shared_ptr<AccountControl> control;
  quillpost_platform::WatchSender<SyncStatus> status;
  quillpost_platform::BroadcastSender<SyncStatus> events;
  CoreServices services;
  std::uint64_t failures = 0;

  StatusPublication publication() { return StatusPublication{&status, &events}; }
};

boost::asio::awaitable<void> publish(Supervisor* s, SyncStatus status) {
  co_await persist_account_status(s->env, std::move(status), s->store, s->publication());
}

boost::asio::awaitable<void> publish_state(Supervisor* s, actor::SyncState state,
                                           std::optional<std::string> detail) {
  co_await publish(s, actor::make_status(s->account, state, std::move(detail)));
}

// Finishes when a schedule request arrived since `noted`; false when cancelled.
boost::asio::awaitable<bool> wait_for_request(AccountControl* control, std::uint64_t noted) {
  while (control->requests.load() == noted) {
    auto woken = co_await control->wake.notified();
    if (!woken) co_return false;
  }
  co_return true;
}

boost::asio::awaitable<void> wake_into(quillpost_platform::Notify* wake, int* which, int value) {
  auto r = co_await wake->notified();
  if (r && *which < 0) *which = value;
}

boost::asio::awaitable<void> sleep_into(Clock* clock, Clock::SteadyTime deadline, int* which, int value) {
  auto r = co_await clock->sleep_until(deadline);
  if (r && *which < 0) *which = value;
}

boost::asio::awaitable<void> changed_into(quillpost_platform::WatchReceiver<SyncStatus>* status, int* which,
                                          bool* closed) {
  auto r = co_await status->changed();
  if (*which >= 0) co_return;
  if (r) {
    *which = 1;
  } else if (r.error().kind == quillpost_platform::RecvError::Kind::Closed) {
    *which = 1;
    *closed = true;
  }
}

// Waits `delay`; when `honour_reconnect`, a reconnect request (the account's "Retry") ends it early. A
// plain sync request is used up without ending it: local changes ask for one all the time, and the waits
// would otherwise never grow while the server is down. False when cancelled.
boost::asio::awaitable<bool> wait_before_retry(SyncEnvironment env, AccountControl* control,
                                               std::chrono::milliseconds delay, bool honour_reconnect) {
  const auto deadline = env.clock->steady_now() + delay;
  for (;;) {
    if (honour_reconnect && control->reconnect.load()) co_return true;
    int which = -1;
    boost::asio::awaitable<void> woken = wake_into(&control->wake, &which, 0);
    boost::asio::awaitable<void> timer = sleep_into(env.clock, deadline, &which, 1);
    int raced = co_await quillpost_platform::detail::race(std::move(woken), std::move(timer));
    if (raced < 0 || which < 0) co_return false;
    if (which == 1) co_return true;
  }
}

std::chrono::milliseconds long_retry(std::uint64_t failures) { return failures == 0 ? 60s : 300s; }
std::uint64_t bump(std::uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

void set_session(AccountControl& control, std::weak_ptr<qc::provider::AccountProvider> provider) {
  std::lock_guard lock(control.session_mutex);
  control.session = std::move(provider);
}

boost::asio::awaitable<void> run_account_supervisor(std::shared_ptr<Supervisor> self) {
  Supervisor& s = *self;
  AccountControl& control = *s.control;
  for (;;) {
    const std::uint64_t noted = control.requests.load();
    control.reconnect = false;
    set_session(control, {});
    co_await publish_state(&s, actor::kConnecting, std::nullopt);

    auto connected =
        co_await connect_account(s.env, s.store, s.account, s.services, s.providers, s.publication());
    if (!connected) {
      const CoreError error = connected.error();
      if (error.code == ErrorCode::AuthRequired || error.code == ErrorCode::Auth) {
        co_await publish_state(&s, actor::kAuthRequired, error.message);
        if (!co_await wait_for_request(&control, noted)) co_return;
      } else {
        co_await publish_state(&s, actor::kError, error.message);
        if (!co_await wait_before_retry(s.env, &control, long_retry(s.failures), true)) co_return;
        s.failures = bump(s.failures);
      }
      continue;
    }

    auto permit = co_await connect_permits().acquire();
    if (!permit) co_return;
    auto provider = connected->provider;
    auto probe = co_await provider->connect(std::move(connected->credentials), connected->settings);
    permit->release();
    if (!probe) {
      const auto error = quillpost_sync::SyncError::provider(probe.error());
      const auto delay = actor::retry_delay(error, s.failures);
      const bool auth = probe.error().is(qc::provider::ProviderErrorKind::Auth);
      const bool throttled = probe.error().is(qc::provider::ProviderErrorKind::Throttled);
      co_await publish_state(&s,
                             auth    ? actor::kAuthRequired
                             : delay ? actor::kBackoff
                                     : actor::kError,
                             actor::describe_sync_error(error));
      provider.reset();
      connected->provider.reset();
      if (delay) {
        s.failures = bump(s.failures);
        if (!co_await wait_before_retry(s.env, &control, *delay, !throttled)) co_return;
      } else if (auth) {
        if (!co_await wait_for_request(&control, noted)) co_return;
      } else {
        if (!co_await wait_before_retry(s.env, &control, long_retry(s.failures), true)) co_return;
        s.failures = bump(s.failures);
      }
      continue;
    }
    s.failures = 0;
    const qs::Store& store = s.store;
    const auto account = s.account;
    const auto& answer = *probe;
    auto record = [&] {
      return qs::record_account_connected(store, account, answer.capabilities, answer.identities);
    };
    auto recorded = co_await store_step_retrying_busy<void>(s.env, &record);
    if (!recorded) {
      co_await publish_state(&s, actor::kError, recorded.error().message);
      if (!co_await wait_before_retry(s.env, &control, long_retry(s.failures), true)) co_return;
      s.failures = bump(s.failures);
      continue;
    }

    set_session(control, provider);
    auto handle = actor::spawn_sync_actor(s.env, s.store, provider, s.account);
    {
      std::lock_guard session(control.session_mutex);
      control.actor_finished = handle.task.finished_probe();
    }
    provider.reset();
    connected->provider.reset();

    // Watch the actor.
    for (;;) {
      SyncStatus last = handle.status.borrow_and_update();
      if (control.reconnect.load() && !handle.throttled->load()) break;
      co_await publish(&s, last);
      int which = -1;
      bool closed = false;
      boost::asio::awaitable<void> woken = wake_into(&control.wake, &which, 0);
      boost::asio::awaitable<void> changed = changed_into(&handle.status, &which, &closed);
      int raced = co_await quillpost_platform::detail::race(std::move(woken), std::move(changed));
      if (raced < 0 || which < 0) co_return;
      if (closed) break;
      if (which == 0) {
        const SyncStatus current = handle.status.borrow();
        if (!handle.throttled->load() &&
            (current.state == actor::kError || current.state == actor::kAuthRequired ||
             control.reconnect.load())) {
          break;
        }
        handle.wake->notify_one();
      }
    }
    // Tear down: dropping the handle ends the actor and, with it, the provider.
  }
}

}  // namespace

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
  return qc::model::AccountStatus::offline();
}

boost::asio::awaitable<void> persist_account_status(SyncEnvironment env, SyncStatus status, qs::Store store,
                                                    StatusPublication publication) {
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
  publication.status->send(status);
  (void)publication.events->send(std::move(status));
}

namespace {

struct CredentialLoad {
  std::optional<std::expected<qc::support::Credentials, CoreError>> result;
  quillpost_platform::Notify done;
};

boost::asio::awaitable<void> load_credentials_into(std::shared_ptr<CredentialLoad> load,
                                                   CoreServices services, qc::identity::LocalId account) {
  auto loaded = co_await accounts::load_account_credentials(services, account);
  load->result = std::move(loaded);
  load->done.notify_one();
}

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
  const auto kind = settings->kind;
  if (qc::provider::behaviour_of(kind).credentials != qc::provider::CredentialSource::SignIn) {
    auto provider = providers->create_account_provider(std::move(settings), kind, account);
    co_return provider;
  }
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
  auto shared_settings = std::make_shared<const qc::support::AccountSettings>(settings);
  QP_CO_LET(auto provider, account_provider(services, providers, shared_settings, account));

  auto credentials = std::make_shared<CredentialLoad>();
  boost::asio::co_spawn(env.executor, load_credentials_into(credentials, services, account),
                        boost::asio::detached);
  int which = -1;
  const auto deadline = env.clock->steady_now() + 10s;
  boost::asio::awaitable<void> loaded = done_into(credentials.get(), &which);
  boost::asio::awaitable<void> timer = sleep_into(env.clock, deadline, &which, 1);
  int raced = co_await quillpost_platform::detail::race(std::move(loaded), std::move(timer));
  if (raced < 0) co_return std::unexpected(protocol_error(kAccountStorageStopped));
  bool waited = false;
  if (which == 1 && !credentials->result) {
    waited = true;
    co_await persist_account_status(
        env, actor::make_status(account, actor::kConnecting, std::string(kCredentialWait)), store,
        publication);
    while (!credentials->result) {
      auto woken = co_await credentials->done.notified();
      if (!woken) co_return std::unexpected(protocol_error(kAccountStorageStopped));
    }
  }
  if (!credentials->result->has_value()) co_return std::unexpected(credentials->result->error());
  if (waited) {
    co_await persist_account_status(env, actor::make_status(account, actor::kConnecting), store, publication);
  }
  co_return ConnectedAccount{std::move(settings), std::move(provider), std::move(**credentials->result)};
}

// --- the scheduler -----------------------------------------------------------------------------

SupervisedSyncScheduler::SupervisedSyncScheduler(SyncEnvironment env,
                                                 std::shared_ptr<ProviderFactory> providers)
    : env_(std::move(env)), providers_(std::move(providers)) {
  auto [sender, receiver] = quillpost_platform::broadcast_channel<SyncStatus>(128);
  status_events_ = std::move(sender);
}

std::shared_ptr<SupervisedSyncScheduler> SupervisedSyncScheduler::create(
    SyncEnvironment env, std::shared_ptr<ProviderFactory> providers) {
  return std::shared_ptr<SupervisedSyncScheduler>(
      new SupervisedSyncScheduler(std::move(env), std::move(providers)));
}

SupervisedSyncScheduler::~SupervisedSyncScheduler() = default;

std::expected<void, CoreError> SupervisedSyncScheduler::schedule_account_sync(const qs::Store& store,
                                                                              const CoreServices& services,
                                                                              qc::identity::LocalId account,
                                                                              bool reconnect) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) lock.lock();
  auto it = accounts_.find(account.value());
  if (it != accounts_.end() && it->second.supervisor.finished()) {
    accounts_.erase(it);
    it = accounts_.end();
  }
  if (it != accounts_.end()) {
    auto& control = *it->second.control;
    control.requests.fetch_add(1);
    if (reconnect) control.reconnect = true;
    control.wake.notify_one();
    return {};
  }
  auto [sender, receiver] =
      quillpost_platform::watch_channel<SyncStatus>(actor::make_status(account, actor::kConnecting));
  auto control = std::make_shared<AccountControl>();
  auto supervisor = std::make_shared<Supervisor>(
      Supervisor{env_, providers_, account, store, control, std::move(sender), status_events_, services, 0});
  AccountEntry entry{control, std::move(receiver),
                     quillpost_sync::TaskHandle::spawn(env_.executor, run_account_supervisor(supervisor))};
  accounts_.insert_or_assign(account.value(), std::move(entry));
  return {};
}

std::expected<void, CoreError> SupervisedSyncScheduler::forget_account(qc::identity::LocalId account) {
  std::lock_guard lock(mutex_);
  accounts_.erase(account.value());
  return {};
}

namespace {

// Stops the entries' supervisors and waits until each has ended and so has the actor it dropped: a task
// stops at its next wait, and a store step it is inside (a body's commit) runs to its end first.
boost::asio::awaitable<void> stop_entries(std::vector<SupervisedSyncScheduler::AccountEntry> entries) {
  for (auto& entry : entries) entry.supervisor.cancel();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto ended = [](const SupervisedSyncScheduler::AccountEntry& entry) {
    if (!entry.supervisor.finished()) return false;
    std::lock_guard session(entry.control->session_mutex);
    return !entry.control->actor_finished || entry.control->actor_finished();
  };
  while (!std::ranges::all_of(entries, ended)) {
    timer.expires_after(std::chrono::milliseconds(10));
    boost::system::error_code ignored;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
}

}  // namespace

boost::asio::awaitable<std::expected<void, CoreError>> SupervisedSyncScheduler::stop_account(
    qc::identity::LocalId account) {
  std::vector<AccountEntry> entries;
  {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(account.value());
    if (it != accounts_.end()) {
      entries.push_back(std::move(it->second));
      accounts_.erase(it);
    }
  }
  co_await stop_entries(std::move(entries));
  co_return std::expected<void, CoreError>{};
}

boost::asio::awaitable<void> SupervisedSyncScheduler::stop_all() {
  std::vector<AccountEntry> entries;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : accounts_) entries.push_back(std::move(entry));
    accounts_.clear();
  }
  // The program closing waits this long at most, so that a task that does not come to its next wait
  // (a server that does not answer a step it cannot leave) never keeps the program from ending.
  constexpr std::chrono::seconds kStopAllWait{10};
  auto stopped =
      co_await quillpost_platform::with_timeout(*env_.clock, kStopAllWait, stop_entries(std::move(entries)));
  (void)stopped;
}

std::expected<std::shared_ptr<qc::provider::AccountProvider>, CoreError>
SupervisedSyncScheduler::account_session(qc::identity::LocalId account) {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(account.value());
  if (it == accounts_.end()) return std::shared_ptr<qc::provider::AccountProvider>();
  const auto state = it->second.status.borrow().state;
  if (state != actor::kIdle && state != actor::kSyncing)
    return std::shared_ptr<qc::provider::AccountProvider>();
  std::lock_guard session(it->second.control->session_mutex);
  return it->second.control->session.lock();
}

std::expected<std::vector<SyncStatus>, CoreError> SupervisedSyncScheduler::status_snapshot() {
  std::lock_guard lock(mutex_);
  std::vector<SyncStatus> out;
  for (const auto& [id, entry] : accounts_) out.push_back(entry.status.borrow());
  return out;
}

quillpost_platform::BroadcastReceiver<SyncStatus> SupervisedSyncScheduler::subscribe_sync_status() {
  return status_events_.subscribe();
}

std::unique_ptr<AccountStateFeed> SupervisedSyncScheduler::subscribe_account_states() {
  auto named = [](const SyncStatus& status) {
    return AccountStateChange{status.account_id, std::string(actor::state_name(status.state))};
  };
  return std::make_unique<BroadcastStateFeed<SyncStatus, decltype(named)>>(status_events_.subscribe(), named);
}

}  // namespace quillpost_core::scheduler
