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

// `sample` is the counter as the task found it when it started, if it gave a count then.
boost::asio::awaitable<void> sampler(ActorState* state,
                                     std::optional<std::pair<std::uint64_t, Clock::SteadyTime>> sample) {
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

// What the pass loop carries from one pass to the next.
struct LoopState {
  PassCells cells;
  std::int64_t account = 0;
  // A notice the last pass left (shown until a wake-up).
  std::optional<std::string> notice;
  std::uint64_t failures = 0;
  // The last pass left work: the next one follows shortly.
  bool follow_up = false;
};

// What the loop does after a pass: stop, run the next pass at once, or wait until `deadline` (or a
// wake-up or push notice before it).
enum class Next : std::uint8_t { Stop, PassAgain, Wait };
struct AfterPass {
  Next next = Next::Stop;
  Clock::SteadyTime deadline{};
};

// The status of an account whose pass ran through: a notice or a collaboration warning, else idle.
void publish_settled_status(ActorState* state, const LoopState& loop) {
  const PassCells& cells = loop.cells;
  if (loop.notice) {
    publish_status(state->status, kError, loop.notice);
  } else if (cells.calendar_warning || cells.contacts_warning || cells.tasks_warning) {
    publish_status(state->status, kError,
                   cells.calendar_warning   ? cells.calendar_warning
                   : cells.contacts_warning ? cells.contacts_warning
                                            : cells.tasks_warning);
  } else {
    publish_status(state->status, kIdle, std::nullopt);
  }
}

// After a pass that ran: a follow-up pass shortly when it left work; otherwise the account's status, and a
// wait until the next regular check or the next scheduled send, whichever comes first. A store that
// cannot say when the next send is due is waited for (or shown as the error) before the next pass.
boost::asio::awaitable<AfterPass> after_pass(ActorState* state, LoopState* loop, bool follow_up) {
  Clock& clock = *state->env.clock;
  loop->failures = 0;
  loop->follow_up = follow_up;
  if (follow_up) co_return AfterPass{Next::Wait, clock.steady_now() + kFollowUpDelay};
  publish_settled_status(state, *loop);
  auto deadline = loop->cells.last_collaboration_check + kCheckInterval;
  const quillpost_store::Store& store = state->store;
  const std::int64_t account = loop->account;
  auto next_send = [&] { return quillpost_store::send_replay::next_account_send_time(store, account); };
  auto send_time = co_await run_store_op(state->env.blocking, next_send);
  if (send_time) {
    if (*send_time) {
      const auto now_unix =
          std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
      const auto d = std::clamp<std::int64_t>(**send_time - now_unix, 0, 60);
      const auto at = clock.steady_now() + std::chrono::seconds(d);
      if (at < deadline) deadline = at;
    }
    co_return AfterPass{Next::Wait, deadline};
  }
  if (auto delay = retry_delay(send_time.error(), loop->failures); delay && send_time.error().store_error()) {
    publish_status(state->status, kSyncing, "Waiting for local database updates\u2026");
    auto slept = co_await clock.sleep_for(*delay);
    if (!slept) co_return AfterPass{};
    loop->failures = saturating_add(loop->failures);
    loop->cells.collaboration_due = true;
    co_return AfterPass{Next::PassAgain};
  }
  publish_status(state->status, kError, describe_sync_error(send_time.error()));
  const auto retry = loop->failures == 0 ? kErrorRetryFirst : kErrorRetryLater;
  const bool woken = co_await wait_for_wakeup(&clock, state->wake.get(), retry);
  if (!woken) co_return AfterPass{};
  loop->failures = saturating_add(loop->failures);
  co_return AfterPass{Next::PassAgain};
}

// After a failed pass: a busy account is retried shortly, a notice is kept for the status and the pass
// runs again, a passing failure is retried after its delay, and any other failure is shown and waits for
// a wake-up (or, once the outbound replay ran, for the error retry time).
boost::asio::awaitable<Next> after_failed_pass(ActorState* state, LoopState* loop, SyncError e) {
  Clock& clock = *state->env.clock;
  loop->cells.collaboration_due = true;
  loop->cells.push_watch.reset();
  if (e.is_store(quillpost_store::StoreErrorKind::Busy)) {
    // The account is busy with other work (a transfer, another holder of its outbound lock).
    publish_status(state->status, kSyncing, std::nullopt);
    auto slept = co_await clock.sleep_for(kBusyRetryDelay);
    if (!slept) co_return Next::Stop;
    co_return Next::PassAgain;
  }
  if (e.is_notice()) {
    loop->notice = describe_sync_error(e);
    co_return Next::PassAgain;
  }
  if (auto delay = retry_delay(e, loop->failures)) {
    state->throttled->store(e.is_provider(qc::provider::ProviderErrorKind::Throttled));
    if (is_database_wait(e)) {
      publish_status(state->status, kSyncing, "Waiting for local database updates\u2026");
    } else {
      publish_status(state->status, kBackoff, describe_sync_error(e));
    }
    loop->failures = saturating_add(loop->failures);
    auto slept = co_await clock.sleep_for(*delay);
    if (!slept) co_return Next::Stop;
    co_return Next::PassAgain;
  }
  const bool auth = e.is_provider(qc::provider::ProviderErrorKind::Auth);
  publish_status(state->status, auth ? kAuthRequired : kError, describe_sync_error(e));
  std::optional<std::chrono::milliseconds> timeout;
  if (!auth && loop->cells.outbound_done) timeout = loop->failures == 0 ? kErrorRetryFirst : kErrorRetryLater;
  const bool woken = co_await wait_for_wakeup(&clock, state->wake.get(), timeout);
  if (!woken) co_return Next::Stop;
  loop->failures = saturating_add(loop->failures);
  co_return Next::PassAgain;
}

// What a push notice (or the end of the push channel) means for the next pass: a notice makes the
// collaboration check due; a throttled channel is dropped and its delay waited; a channel that ended is
// dropped and, unless a follow-up pass is due, the deadline waited for. Answers false when cancelled.
boost::asio::awaitable<bool> after_push(ActorState* state, LoopState* loop, PushResult pushed,
                                        Clock::SteadyTime deadline) {
  Clock& clock = *state->env.clock;
  if (pushed && *pushed) {
    loop->cells.collaboration_due = true;
    co_return true;
  }
  loop->cells.push_watch.reset();
  if (!pushed && pushed.error().is(qc::provider::ProviderErrorKind::Throttled)) {
    state->throttled->store(true);
    const SyncError e = SyncError::provider(pushed.error());
    publish_status(state->status, kBackoff, describe_sync_error(e));
    auto slept = co_await clock.sleep_for(*retry_delay(e, 0));
    if (!slept) co_return false;
    loop->cells.collaboration_due = true;
    co_return true;
  }
  // The push channel ended: wait for the next regular check.
  if (loop->follow_up) co_return true;
  int again = -1;
  boost::asio::awaitable<void> woken = wait_wake(state->wake.get(), &again, 0);
  boost::asio::awaitable<void> timer = wait_until(&clock, deadline, &again, 2);
  int second = co_await quillpost_platform::detail::race(std::move(woken), std::move(timer));
  if (second < 0 || again < 0) co_return false;
  if (again == 0) loop->notice.reset();
  loop->cells.collaboration_due = true;
  co_return true;
}

// Waits for a wake-up, a push notice or the deadline. Answers false when cancelled.
boost::asio::awaitable<bool> wait_for_next_pass(ActorState* state, LoopState* loop,
                                                Clock::SteadyTime deadline) {
  Clock& clock = *state->env.clock;
  Notify& wake = *state->wake;
  int which = -1;
  PushResult pushed{std::nullopt};
  int raced = 0;
  if (loop->cells.push_watch) {
    boost::asio::awaitable<void> pushed_wait = wait_push(loop->cells.push_watch.get(), &pushed, &which, 1);
    boost::asio::awaitable<void> timer = wait_until(&clock, deadline, &which, 2);
    boost::asio::awaitable<void> either = race_pair(std::move(pushed_wait), std::move(timer));
    boost::asio::awaitable<void> woken = wait_wake(&wake, &which, 0);
    raced = co_await quillpost_platform::detail::race(std::move(woken), std::move(either));
  } else {
    boost::asio::awaitable<void> woken = wait_wake(&wake, &which, 0);
    boost::asio::awaitable<void> timer = wait_until(&clock, deadline, &which, 2);
    raced = co_await quillpost_platform::detail::race(std::move(woken), std::move(timer));
  }
  if (raced < 0 || which < 0) co_return false;
  if (which == 0) {
    loop->cells.collaboration_due = true;
    loop->notice.reset();
  } else if (which == 1) {
    const bool go_on = co_await after_push(state, loop, std::move(pushed), deadline);
    if (!go_on) co_return false;
  }
  co_return true;
}

boost::asio::awaitable<void> pass_loop(ActorState* state) {
  Clock& clock = *state->env.clock;
  auto caps = co_await state->provider->capabilities();
  LoopState loop;
  loop.cells.has_mail = caps.mail;
  loop.cells.last_collaboration_check = clock.steady_now();
  loop.account = state->account.value();

  for (;;) {
    state->throttled->store(false);
    publish_status(state->status, kSyncing, "Checking pending changes\u2026");
    loop.cells.outbound_done = false;
    auto outcome = co_await run_sync_pass(state->env, state->store, state->provider, loop.account,
                                          &loop.cells, &state->status);
    AfterPass after;
    if (outcome) {
      const bool follow_up = outcome->more_pending || outcome->batch_len == mail::kBodyBatch;
      after = co_await after_pass(state, &loop, follow_up);
    } else {
      after.next = co_await after_failed_pass(state, &loop, std::move(outcome.error()));
    }
    if (after.next == Next::Stop) co_return;
    if (after.next == Next::PassAgain) continue;
    const bool go_on = co_await wait_for_next_pass(state, &loop, after.deadline);
    if (!go_on) co_return;
    if (clock.steady_now() - loop.cells.last_collaboration_check >= kCheckInterval) {
      loop.cells.collaboration_due = true;
    }
  }
}

boost::asio::awaitable<void> run_actor(std::shared_ptr<ActorState> state) {
  // The sampler runs for every provider: one whose counter gives nothing now (no session yet, say) may
  // count later.
  std::optional<std::pair<std::uint64_t, Clock::SteadyTime>> first;
  if (auto count = state->provider->received_bytes()) first.emplace(*count, state->env.clock->steady_now());
  boost::asio::awaitable<void> passes = pass_loop(state.get());
  boost::asio::awaitable<void> samples = sampler(state.get(), first);
  co_await quillpost_platform::detail::race(std::move(passes), std::move(samples));
}

}  // namespace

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
