#include "quillpost_desktop/reminder_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "quillpost_desktop/reminder_notifications.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/wait.hpp"

namespace quillpost_desktop::mail_notifications::reminders {
namespace {

using quillpost_store::ChangeScope;
using quillpost_store::StoreChange;

StoreChange notice(ChangeScope scope) {
  StoreChange change;
  change.scope = scope;
  return change;
}

class ReminderWatch : public ::testing::Test {
 protected:
  void start() {
    runtime_.spawn(watch(
        watch_reminders(&clock_, &runtime_.blocking_pool(), std::move(receiver_), [this] { ++passes_; })));
  }
  boost::asio::awaitable<void> watch(boost::asio::awaitable<void> watcher) {
    co_await std::move(watcher);
    ended_.store(true);
  }
  void wait_for_passes(int passes) {
    quillpost_test_support::wait_until([&] { return passes_.load() >= passes; }, std::chrono::seconds(5));
    ASSERT_EQ(passes_.load(), passes);
  }
  // Lets a pass that should not happen have its chance to show.
  void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

  // The clock outlives the runtime, whose tasks may still sleep on it when the test ends.
  quillpost_platform::ManualClock clock_;
  quillpost_platform::Runtime runtime_;
  std::pair<quillpost_platform::BroadcastSender<StoreChange>,
            quillpost_platform::BroadcastReceiver<StoreChange>>
      channel_ = quillpost_platform::broadcast_channel<StoreChange>(16);
  quillpost_platform::BroadcastReceiver<StoreChange> receiver_ = std::move(channel_.second);
  std::atomic<int> passes_{0};
  std::atomic<bool> ended_{false};
};

TEST_F(ReminderWatch, EachChangeOfTheFourScopesRunsAPassAtOnceWithoutTheClockMoving) {
  start();
  wait_for_passes(1);  // the first tick
  for (const auto scope :
       {ChangeScope::Events, ChangeScope::Tasks, ChangeScope::Accounts, ChangeScope::Settings}) {
    const int before = passes_.load();
    (void)channel_.first.send(notice(scope));
    wait_for_passes(before + 1);
  }
  (void)channel_.first.send(notice(ChangeScope::Messages));
  (void)channel_.first.send(notice(ChangeScope::Contacts));
  settle();
  EXPECT_EQ(passes_.load(), 5) << "mail and contact changes run no pass";
}

TEST_F(ReminderWatch, TicksComeEveryPeriodAndTheWatchEndsWithTheChannel) {
  start();
  wait_for_passes(1);
  clock_.advance(std::chrono::seconds(REMINDER_TICK_SECONDS));
  wait_for_passes(2);
  channel_.first = {};
  quillpost_test_support::wait_until([&] { return ended_.load(); }, std::chrono::seconds(5));
  ASSERT_TRUE(ended_.load());
  clock_.advance(std::chrono::seconds(REMINDER_TICK_SECONDS));
  settle();
  EXPECT_EQ(passes_.load(), 2);
}

}  // namespace
}  // namespace quillpost_desktop::mail_notifications::reminders
