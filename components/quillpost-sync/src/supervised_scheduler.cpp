/*
 * Runs one supervisor coroutine per account, which connects the account, hands the provider to a
 * sync actor and watches that actor until it has to reconnect. Callers reach a running supervisor
 * through its AccountControl: they raise a request counter or a reconnect flag and then notify,
 * and the supervisor reads both again after waking. Status flows back from the actor through the
 * supervisor's publish into the store, a watch channel per account and one broadcast channel for
 * the whole scheduler. The account map is guarded by mutex_, while session_mutex guards the
 * session and the actor probe that the supervisor shares with callers.
 */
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

// --- the supervisor ----------------------------------------------------------------------------

struct Supervisor {
  SyncEnvironment env;
  std::shared_ptr<ProviderFactory> providers;
  qc::identity::LocalId account;
  qs::Store store;
  std::shared_ptr<AccountControl> control;
  quillpost_platform::WatchSender<SyncStatus> status;
  // Copied from the scheduler's channel and shared by all accounts, whereas status above belongs
  // to this account alone.
  quillpost_platform::BroadcastSender<SyncStatus> events;
  CoreServices services;
  // Failed attempts in a row; it picks the length of the next wait and returns to 0 once a connect
  // succeeds.
  std::uint64_t failures = 0;

  // Holds pointers into this Supervisor, so the result must not outlive it.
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
  // Compares counters instead of trusting the wake alone. If noted is 4 and a request came during
  // the connect attempt, the counter is already 5 and this returns without waiting.
  while (control->requests.load() == noted) {
    auto woken = co_await control->wake.notified();
    if (!woken) co_return false;
  }
  co_return true;
}

// The two sides of a race share which, and the first to find it negative sets it. A wait that
// fails leaves it at -1, which the callers read as cancelled.
boost::asio::awaitable<void> wake_into(quillpost_platform::Notify* wake, int* which, int value) {
  auto r = co_await wake->notified();
  if (r && *which < 0) *which = value;
}

boost::asio::awaitable<void> changed_into(quillpost_platform::WatchReceiver<SyncStatus>* status, int* which,
                                          bool* closed) {
  // A closed channel counts as a change and also sets closed, so the caller can tell an actor that
  // ended from a new status. Any other error leaves which negative, as a cancellation does.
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
  // Fixed once, outside the loop, so that a plain request restarts the race without making the
  // wait longer. With a 60 s delay and a wake after 20 s, the next round sleeps the remaining 40
  // s.
  const auto deadline = env.clock->steady_now() + delay;
  for (;;) {
    // Tested before the first wait as well, since a reconnect may have been asked for while the
    // failed attempt was still running. The flag stays set here; run_account_supervisor clears it
    // when it begins the next attempt.
    if (honour_reconnect && control->reconnect.load()) co_return true;
    int which = -1;
    boost::asio::awaitable<void> woken = wake_into(&control->wake, &which, 0);
    boost::asio::awaitable<void> timer = sleep_into(env.clock, deadline, &which, 1);
    int raced = co_await quillpost_platform::detail::race(std::move(woken), std::move(timer));
    if (raced < 0 || which < 0) co_return false;
    if (which == 1) co_return true;
  }
}

// Callers ask for the wait before they bump the count, so the first failure waits 60 s and the
// following ones 300 s.
std::chrono::milliseconds long_retry(std::uint64_t failures) { return failures == 0 ? 60s : 300s; }
// Stops at the maximum, because wrapping round to 0 would bring back the short first wait.
std::uint64_t bump(std::uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

// Keeps a weak reference, so the control block does not extend the provider's life; once the
// actor's provider is gone, account_session gets null from lock().
void set_session(AccountControl& control, std::weak_ptr<qc::provider::AccountProvider> provider) {
  std::lock_guard lock(control.session_mutex);
  control.session = std::move(provider);
}

// Each round of the outer loop is a full connection attempt, and continue starts a new one with
// settings and credentials from connect_account. A false answer from a wait means cancelled and
// ends the coroutine. The shared_ptr parameter keeps the Supervisor alive across all the waits,
// which is why the helpers can take raw pointers to it.
boost::asio::awaitable<void> run_account_supervisor(std::shared_ptr<Supervisor> self) {
  Supervisor& s = *self;
  AccountControl& control = *s.control;
  for (;;) {
    // Read before connecting, so that a request made during the attempt counts as new when
    // wait_for_request compares against it.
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
        // There is no timer here: the account stays at kAuthRequired until somebody asks for a
        // sync. Any request will do, with or without the reconnect flag.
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
    // Given back before the result is looked at. The permit lives until the end of this round, so
    // without this line a failing account would hold its place through a whole backoff.
    permit->release();
    if (!probe) {
      const auto error = quillpost_sync::SyncError::provider(probe.error());
      // Worked out from the count before it is bumped below, so the first failure gets the delay
      // for 0.
      const auto delay = actor::retry_delay(error, s.failures);
      const bool auth = probe.error().is(qc::provider::ProviderErrorKind::Auth);
      const bool throttled = probe.error().is(qc::provider::ProviderErrorKind::Throttled);
      co_await publish_state(&s,
                             auth    ? actor::kAuthRequired
                             : delay ? actor::kBackoff
                                     : actor::kError,
                             actor::describe_sync_error(error));
      // Both references held here are dropped before the wait, so that the failed provider is not
      // kept for the length of the delay.
      provider.reset();
      connected->provider.reset();
      if (delay) {
        s.failures = bump(s.failures);
        // When the server throttles, a reconnect request does not shorten the wait; for other
        // delayed failures it does.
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
    // Captures by reference and is passed by address, so it and the locals above must stay in
    // place until the awaited store step is done.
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

    // The actor starts only after the capabilities and identities are stored and the session is
    // set.
    set_session(control, provider);
    auto handle = actor::spawn_sync_actor(s.env, s.store, provider, s.account);
    {
      std::lock_guard session(control.session_mutex);
      // The probe is kept in the control block because the handle goes away at the end of the
      // round, while stop_entries still has to learn whether the actor's task has ended.
      control.actor_finished = handle.task.finished_probe();
    }
    // Leaves the actor as the owner, so that ending it also releases the provider. A strong
    // reference kept here would hold the old provider through the watch loop.
    provider.reset();
    connected->provider.reset();

    // Watch the actor.
    for (;;) {
      SyncStatus last = handle.status.borrow_and_update();
      // Checked on every round because a reconnect may arrive while a status is being published. A
      // throttled actor is kept, since a new connection would cut its wait short.
      if (control.reconnect.load() && !handle.throttled->load()) break;
      co_await publish(&s, last);
      int which = -1;
      bool closed = false;
      boost::asio::awaitable<void> woken = wake_into(&control.wake, &which, 0);
      boost::asio::awaitable<void> changed = changed_into(&handle.status, &which, &closed);
      int raced = co_await quillpost_platform::detail::race(std::move(woken), std::move(changed));
      if (raced < 0 || which < 0) co_return;
      // The actor ended by itself, so the outer loop connects again at once.
      if (closed) break;
      if (which == 0) {
        // A request restarts the connection if the actor shows kError or kAuthRequired or if a
        // reconnect was asked for. Otherwise, and whenever the actor is throttled, it is passed on
        // to the actor. So a plain request at kIdle starts a pass on the existing connection,
        // while the same request at kError builds a new one.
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

// Signals the account's running supervisor or starts one. The store and services arguments matter
// only when one is started, because a running supervisor keeps those it was given.
std::expected<void, CoreError> SupervisedSyncScheduler::schedule_account_sync(const qs::Store& store,
                                                                              const CoreServices& services,
                                                                              qc::identity::LocalId account,
                                                                              bool reconnect) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) lock.lock();
  auto it = accounts_.find(account.value());
  // A supervisor that has ended can no longer answer a wake, so its entry is removed and a new one
  // started below.
  if (it != accounts_.end() && it->second.supervisor.finished()) {
    accounts_.erase(it);
    it = accounts_.end();
  }
  if (it != accounts_.end()) {
    auto& control = *it->second.control;
    // Count and flag are set before the wake, because the woken supervisor decides by reading
    // them. Several requests before it looks merge into one: going from 3 to 5 is simply different
    // from 3.
    control.requests.fetch_add(1);
    if (reconnect) control.reconnect = true;
    control.wake.notify_one();
    return {};
  }
  // Starts at kConnecting, so a snapshot taken before the supervisor first runs already has a
  // status for the account.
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

// Drops the entry and returns without waiting for the supervisor to end; stop_account is the one
// that waits. An unknown account is not an error.
std::expected<void, CoreError> SupervisedSyncScheduler::forget_account(qc::identity::LocalId account) {
  std::lock_guard lock(mutex_);
  accounts_.erase(account.value());
  return {};
}

namespace {

// Stops the entries' supervisors and waits until each has ended and so has the actor it dropped: a task
// stops at its next wait, and a store step it is inside (a body's commit) runs to its end first.
boost::asio::awaitable<void> stop_entries(std::vector<SupervisedSyncScheduler::AccountEntry> entries) {
  // All are cancelled before the first wait, so the accounts wind down side by side.
  for (auto& entry : entries) entry.supervisor.cancel();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // The supervisor is checked first, because while it runs it can still start another actor and
  // replace the probe. An empty probe means that no actor was ever started.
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
      // The entry leaves the map under the lock, and the wait happens after the lock is released,
      // so other accounts can be used meanwhile. A schedule call for this account during the wait
      // finds no entry and starts a new supervisor.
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

// A null pointer is an ordinary answer here: the account is unknown, its published state is
// neither kIdle nor kSyncing, or its provider has already gone.
std::expected<std::shared_ptr<qc::provider::AccountProvider>, CoreError>
SupervisedSyncScheduler::account_session(qc::identity::LocalId account) {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(account.value());
  if (it == accounts_.end()) return std::shared_ptr<qc::provider::AccountProvider>();
  const auto state = it->second.status.borrow().state;
  if (state != actor::kIdle && state != actor::kSyncing)
    return std::shared_ptr<qc::provider::AccountProvider>();
  // Taken while mutex_ is held. Code in this source that needs both locks must keep this order to
  // avoid a deadlock.
  std::lock_guard session(it->second.control->session_mutex);
  return it->second.control->session.lock();
}

// Gives the last published status of each entry, including one whose supervisor has ended but has
// not yet been replaced or removed.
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
  // Reduces a status to the account and the name of its state, the same shape that account_states
  // returns; the detail text is left out.
  auto named = [](const SyncStatus& status) {
    return AccountStateChange{status.account_id, std::string(actor::state_name(status.state))};
  };
  return std::make_unique<BroadcastStateFeed<SyncStatus, decltype(named)>>(status_events_.subscribe(), named);
}

std::expected<std::vector<AccountStateChange>, CoreError> SupervisedSyncScheduler::account_states() {
  auto statuses = QP_TRY(status_snapshot());
  std::vector<AccountStateChange> out;
  out.reserve(statuses.size());
  for (const auto& status : statuses)
    out.push_back(AccountStateChange{status.account_id, std::string(actor::state_name(status.state))});
  return out;
}

namespace detail {

// Takes a point in time, not a length, so that a caller can race it again without stretching the
// wait. A failed sleep writes nothing.
boost::asio::awaitable<void> sleep_into(Clock* clock, Clock::SteadyTime deadline, int* which, int value) {
  auto r = co_await clock->sleep_until(deadline);
  if (r && *which < 0) *which = value;
}

}  // namespace detail

}  // namespace quillpost_core::scheduler
