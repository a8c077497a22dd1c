#include "quillpost_desktop/reminder_watch.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "quillpost_desktop/change_wake.hpp"
#include "quillpost_desktop/reminder_notifications.hpp"
#include "quillpost_platform/runtime.hpp"

namespace quillpost_desktop::mail_notifications::reminders {

namespace {

using quillpost_store::ChangeScope;
using quillpost_store::StoreChange;

boost::asio::awaitable<void> reminder_ticks(quillpost_platform::Clock* clock,
                                            std::shared_ptr<ChangeWake> state) {
  // Missed ticks are delivered one after the other: the deadlines do not move.
  auto next = clock->steady_now();
  while (!state->ended.load()) {
    state->wake.notify_one();
    next += std::chrono::seconds(REMINDER_TICK_SECONDS);
    (void)co_await clock->sleep_until(next);
  }
}

}  // namespace

bool wakes_reminders(const StoreChange& change) {
  return change.scope == ChangeScope::Events || change.scope == ChangeScope::Tasks ||
         change.scope == ChangeScope::Accounts || change.scope == ChangeScope::Settings;
}

boost::asio::awaitable<void> watch_reminders(quillpost_platform::Clock* clock,
                                             quillpost_platform::BlockingPool* pool,
                                             quillpost_platform::BroadcastReceiver<StoreChange> changes,
                                             std::function<void()> pass) {
  auto state = std::make_shared<ChangeWake>();
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, wake_on_changes(std::move(changes), &wakes_reminders, state),
                        boost::asio::detached);
  boost::asio::co_spawn(executor, reminder_ticks(clock, state), boost::asio::detached);
  for (;;) {
    (void)co_await state->wake.notified();
    if (state->ended.load()) co_return;
    co_await quillpost_platform::blocking(*pool, [&pass] { pass(); });
  }
}

}  // namespace quillpost_desktop::mail_notifications::reminders
