#include "quillpost_sync/actor/sync_actor.hpp"

#include <algorithm>
#include <ctime>
#include <limits>
#include <utility>

#include "quillpost_platform/detail/coro_util.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_sync/mail/offline_bodies.hpp"
#include "quillpost_sync/sync_pass.hpp"

namespace quillpost_sync::actor {

namespace qc = quillpost_contracts;
using quillpost_platform::Clock;
using quillpost_platform::Notify;

namespace {

struct ActorState {
  SyncEnvironment env;
  quillpost_store::Store store;
  std::shared_ptr<qc::provider::AccountProvider> provider;
  qc::identity::LocalId account;
  std::shared_ptr<Notify> wake;
  std::shared_ptr<std::atomic<bool>> throttled;
  StatusSender status;
};

boost::asio::awaitable<void> wait_wake(Notify* wake, int* which, int value) {
  auto r = co_await wake->notified();
  if (r && *which < 0) *which = value;
}

boost::asio::awaitable<void> wait_until(Clock* clock, Clock::SteadyTime deadline, int* which, int value) {
  auto r = co_await clock->sleep_until(deadline);
  if (r && *which < 0) *which = value;
}

boost::asio::awaitable<void> wait_push(
    qc::provider::PushStream* push,
    std::expected<std::optional<qc::provider::PushNotice>, qc::provider::ProviderError>* out, int* which,
    int value) {
  auto r = co_await push->next();
  if (*which < 0) {
    *out = std::move(r);
    *which = value;
  }
}

using PushResult = std::expected<std::optional<qc::provider::PushNotice>, qc::provider::ProviderError>;

boost::asio::awaitable<void> race_pair(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b) {
  co_await quillpost_platform::detail::race(std::move(a), std::move(b));
}

boost::asio::awaitable<void> never() {
  Notify forever;
  auto r = co_await forever.notified();
  (void)r;
}

// Waits for a wake-up or the deadline (none: only a wake-up). Answers false when cancelled.
boost::asio::awaitable<bool> wait_for_wakeup(Clock* clock, Notify* wake,
                                             std::optional<std::chrono::milliseconds> timeout) {
  int which = -1;
  auto deadline = timeout ? clock->steady_now() + *timeout : Clock::SteadyTime::max();
  boost::asio::awaitable<void> woken = wait_wake(wake, &which, 0);
  boost::asio::awaitable<void> timer = timeout ? wait_until(clock, deadline, &which, 1) : never();
  int raced = co_await quillpost_platform::detail::race(std::move(woken), std::move(timer));
  co_return raced >= 0 && which >= 0;
}

std::uint64_t saturating_add(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

boost::asio::awaitable<void> sampler(ActorState* state) {
  std::optional<std::pair<std::uint64_t, Clock::SteadyTime>> sample;
  Clock& clock = *state->env.clock;
  auto next = clock.steady_now();
  for (;;) {
    if (auto count = state->provider->received_bytes()) {
      const auto now = clock.steady_now();
      if (!sample) {
        sample.emplace(*count, now);
      } else {
        const double elapsed = std::max(0.0, std::chrono::duration<double>(now - sample->second).count());
        if (elapsed >= 0.5) {
          const double rate =
              *count >= sample->first ? static_cast<double>(*count - sample->first) / elapsed : 0.0;
          state->status.send_modify([&](SyncStatus& s) { s.transfer = TransferStatus{*count, rate}; });
          sample.emplace(*count, now);
        }
      }
    }
    next += kTransferTick;
    const auto now = clock.steady_now();
    while (next <= now) next += kTransferTick;  // missed ticks are skipped
    auto slept = co_await clock.sleep_until(next);
    if (!slept) co_return;
  }
}

boost::asio::awaitable<void> pass_loop(ActorState* state) {
  Clock& clock = *state->env.clock;
  Notify& wake = *state->wake;
  auto caps = co_await state->provider->capabilities();
  PassCells cells;
  cells.has_mail = caps.mail;
  cells.last_collaboration_check = clock.steady_now();
  std::optional<std::string> notice;
  std::uint64_t failures = 0;
  std::uint32_t busy_streak = 0;
  bool follow_up = false;
  const std::int64_t account = state->account.value();

  for (;;) {
    // Pass start.
    state->throttled->store(false);
    publish_status(state->status, kSyncing, "Checking pending changes\u2026");
    cells.outbound_done = false;
    auto outcome =
        co_await run_sync_pass(state->env, state->store, state->provider, account, &cells, &state->status);
    std::optional<Clock::SteadyTime> deadline;
    if (outcome) {
      failures = 0;
      busy_streak = 0;
      follow_up = outcome->more_pending || outcome->batch_len >= mail::kBodyBatch;
      if (follow_up) {
        deadline = clock.steady_now() + kFollowUpDelay;
      } else {
        if (notice) {
          publish_status(state->status, kError, notice);
        } else if (cells.calendar_warning || cells.contacts_warning || cells.tasks_warning) {
          publish_status(state->status, kError,
                         cells.calendar_warning   ? cells.calendar_warning
                         : cells.contacts_warning ? cells.contacts_warning
                                                  : cells.tasks_warning);
        } else {
          publish_status(state->status, kIdle, std::nullopt);
        }
        deadline = cells.last_collaboration_check + kCheckInterval;
        const quillpost_store::Store& store = state->store;
        auto send_time = co_await run_store_op(state->env.blocking, [&] {
          return quillpost_store::send_replay::next_send_time(store, account);
        });
        if (send_time) {
          if (*send_time) {
            const auto now_unix =
                std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
            const auto d = std::clamp<std::int64_t>(**send_time - now_unix, 0, 60);
            const auto at = clock.steady_now() + std::chrono::seconds(d);
            if (at < *deadline) deadline = at;
          }
        } else if (auto delay = retry_delay(send_time.error(), failures);
                   delay && send_time.error().store_error()) {
          publish_status(state->status, kSyncing, "Waiting for local database updates\u2026");
          auto slept = co_await clock.sleep_for(*delay);
          if (!slept) co_return;
          failures = saturating_add(failures);
          cells.collaboration_due = true;
          continue;
        } else {
          publish_status(state->status, kError, describe_sync_error(send_time.error()));
          if (!co_await wait_for_wakeup(&clock, &wake, failures == 0 ? kErrorRetryFirst : kErrorRetryLater))
            co_return;
          failures = saturating_add(failures);
          continue;
        }
      }
    } else {
      const SyncError& e = outcome.error();
      cells.push_watch.reset();
      if (e.is_store(quillpost_store::StoreErrorKind::Busy)) {
        // The account is busy with other work (a transfer, another holder of its outbound lock):
        // wait with growing delays instead of running a full pass every 250 ms.
        publish_status(state->status, kSyncing, std::nullopt);
        auto slept = co_await clock.sleep_for(busy_delay(busy_streak));
        if (!slept) co_return;
        busy_streak = std::min<std::uint32_t>(busy_streak + 1, 16);
        continue;
      }
      busy_streak = 0;
      cells.collaboration_due = true;
      if (e.is_notice()) {
        notice = describe_sync_error(e);
        continue;
      }
      if (auto delay = retry_delay(e, failures)) {
        state->throttled->store(e.is_provider(qc::provider::ProviderErrorKind::Throttled));
        if (is_database_wait(e)) {
          publish_status(state->status, kSyncing, "Waiting for local database updates\u2026");
        } else {
          publish_status(state->status, kBackoff, describe_sync_error(e));
        }
        failures = saturating_add(failures);
        auto slept = co_await clock.sleep_for(*delay);
        if (!slept) co_return;
        continue;
      }
      const bool auth = e.is_provider(qc::provider::ProviderErrorKind::Auth);
      publish_status(state->status, auth ? kAuthRequired : kError, describe_sync_error(e));
      std::optional<std::chrono::milliseconds> timeout;
      if (!auth && cells.outbound_done) timeout = failures == 0 ? kErrorRetryFirst : kErrorRetryLater;
      if (!co_await wait_for_wakeup(&clock, &wake, timeout)) co_return;
      failures = saturating_add(failures);
      continue;
    }

    // Wait for a wake-up, a push notice or the deadline.
    int which = -1;
    PushResult pushed{std::nullopt};
    int raced = 0;
    if (cells.push_watch) {
      boost::asio::awaitable<void> pushed_wait = wait_push(cells.push_watch.get(), &pushed, &which, 1);
      boost::asio::awaitable<void> timer = wait_until(&clock, *deadline, &which, 2);
      boost::asio::awaitable<void> either = race_pair(std::move(pushed_wait), std::move(timer));
      boost::asio::awaitable<void> woken = wait_wake(&wake, &which, 0);
      raced = co_await quillpost_platform::detail::race(std::move(woken), std::move(either));
    } else {
      boost::asio::awaitable<void> woken = wait_wake(&wake, &which, 0);
      boost::asio::awaitable<void> timer = wait_until(&clock, *deadline, &which, 2);
      raced = co_await quillpost_platform::detail::race(std::move(woken), std::move(timer));
    }
    if (raced < 0 || which < 0) co_return;
    if (which == 0) {
      cells.collaboration_due = true;
      notice.reset();
    } else if (which == 1) {
      if (pushed && *pushed) {
        cells.collaboration_due = true;
      } else if (!pushed && pushed.error().is(qc::provider::ProviderErrorKind::Throttled)) {
        cells.push_watch.reset();
        state->throttled->store(true);
        const SyncError e = SyncError::provider(pushed.error());
        publish_status(state->status, kBackoff, describe_sync_error(e));
        auto slept = co_await clock.sleep_for(*retry_delay(e, 0));
        if (!slept) co_return;
        cells.collaboration_due = true;
      } else {
        // The push channel ended: drop it and wait for the next regular check.
        cells.push_watch.reset();
        if (!follow_up) {
          int again = -1;
          boost::asio::awaitable<void> woken = wait_wake(&wake, &again, 0);
          boost::asio::awaitable<void> timer = wait_until(&clock, *deadline, &again, 2);
          int second = co_await quillpost_platform::detail::race(std::move(woken), std::move(timer));
          if (second < 0 || again < 0) co_return;
          if (again == 0) notice.reset();
          cells.collaboration_due = true;
        }
      }
    }
    if (clock.steady_now() - cells.last_collaboration_check >= kCheckInterval) cells.collaboration_due = true;
  }
}

boost::asio::awaitable<void> run_actor(std::shared_ptr<ActorState> state) {
  if (state->provider->received_bytes()) {
    boost::asio::awaitable<void> passes = pass_loop(state.get());
    boost::asio::awaitable<void> samples = sampler(state.get());
    co_await quillpost_platform::detail::race(std::move(passes), std::move(samples));
  } else {
    co_await pass_loop(state.get());
  }
}

}  // namespace

std::chrono::milliseconds busy_delay(std::uint32_t streak) {
  auto delay = kBusyRetryDelay;
  for (std::uint32_t i = 0; i < streak && delay < kBusyRetryMax; ++i) delay *= 2;
  return std::min(delay, kBusyRetryMax);
}

SyncActorHandle spawn_sync_actor(SyncEnvironment env, quillpost_store::Store store,
                                 std::shared_ptr<qc::provider::AccountProvider> provider,
                                 qc::identity::LocalId account) {
  auto [sender, receiver] = quillpost_platform::watch_channel<SyncStatus>(make_status(account, kSyncing));
  auto state = std::make_shared<ActorState>(
      ActorState{env, std::move(store), std::move(provider), account, std::make_shared<Notify>(),
                 std::make_shared<std::atomic<bool>>(false), std::move(sender)});
  auto wake = state->wake;
  auto throttled = state->throttled;
  auto task = TaskHandle::spawn(env.executor, run_actor(state));
  return SyncActorHandle{std::move(wake), std::move(throttled), std::move(receiver), std::move(task)};
}

}  // namespace quillpost_sync::actor
