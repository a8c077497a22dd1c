#include "quillpost_desktop/language_watch.hpp"

#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "quillpost_desktop/change_wake.hpp"
#include "quillpost_platform/runtime.hpp"

namespace quillpost_desktop::localization {

namespace {

boost::asio::awaitable<void> language_ticks(quillpost_platform::Clock* clock,
                                            std::shared_ptr<ChangeWake> state) {
  // The first tick is at once: a read that failed while the program started is made good within 30 s.
  while (!state->ended.load()) {
    state->wake.notify_one();
    (void)co_await clock->sleep_for(kLanguageRefreshPeriod);
  }
}

}  // namespace

boost::asio::awaitable<void> watch_language(
    quillpost_platform::Clock* clock, quillpost_platform::BlockingPool* pool,
    quillpost_platform::BroadcastReceiver<quillpost_store::StoreChange> changes, PreferencesRead read,
    std::function<void()> on_language_change, EnvironmentLookup env) {
  auto state = std::make_shared<ChangeWake>();
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto settings = [](const quillpost_store::StoreChange& change) {
    return change.scope == quillpost_store::ChangeScope::Settings;
  };
  boost::asio::co_spawn(executor, wake_on_changes(std::move(changes), settings, state),
                        boost::asio::detached);
  boost::asio::co_spawn(executor, language_ticks(clock, state), boost::asio::detached);
  for (;;) {
    (void)co_await state->wake.notified();
    if (state->ended.load()) co_return;
    auto preferences = co_await quillpost_platform::blocking(*pool, [&read] { return read(); });
    if (preferences && resolve_language(*preferences, env)) on_language_change();
  }
}

}  // namespace quillpost_desktop::localization
