#include "quillpost_desktop/language_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/wait.hpp"

namespace quillpost_desktop::localization {
namespace {

using quillpost_store::ChangeScope;
using quillpost_store::StoreChange;

// What each read of the preferences gives, in turn; the last one repeats.
class ScriptedPreferences {
 public:
  explicit ScriptedPreferences(std::deque<std::optional<std::string>> answers)
      : answers_(std::move(answers)) {}
  std::optional<std::string> read() {
    const std::lock_guard lock(mutex_);
    ++reads_;
    auto answer = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    return answer;
  }
  int reads() {
    const std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  std::mutex mutex_;
  std::deque<std::optional<std::string>> answers_;
  int reads_ = 0;
};

StoreChange notice(ChangeScope scope) {
  StoreChange change;
  change.scope = scope;
  return change;
}

EnvironmentLookup french_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    if (name == "LANG") return "fr_FR.UTF-8";
    return std::nullopt;
  };
}

class LanguageWatch : public ::testing::Test {
 protected:
  void SetUp() override { (void)resolve_language(R"({"appearance.language":"en"})", french_environment()); }
  void TearDown() override {
    (void)resolve_language("{}", [](std::string_view) { return std::nullopt; });
  }

  void start(ScriptedPreferences& preferences) {
    runtime_.spawn(watch(watch_language(
        &clock_, &runtime_.blocking_pool(), std::move(receiver_),
        [&preferences] { return preferences.read(); }, [this] { ++changes_; }, french_environment())));
  }
  boost::asio::awaitable<void> watch(boost::asio::awaitable<void> watcher) {
    co_await std::move(watcher);
    ended_.store(true);
  }
  void wait_for_reads(ScriptedPreferences& preferences, int reads) {
    quillpost_test_support::wait_until([&] { return preferences.reads() >= reads; }, std::chrono::seconds(5));
    ASSERT_GE(preferences.reads(), reads);
  }

  // The clock outlives the runtime, whose tasks may still sleep on it when the test ends.
  quillpost_platform::ManualClock clock_;
  quillpost_platform::Runtime runtime_;
  std::pair<quillpost_platform::BroadcastSender<StoreChange>,
            quillpost_platform::BroadcastReceiver<StoreChange>>
      channel_ = quillpost_platform::broadcast_channel<StoreChange>(16);
  quillpost_platform::BroadcastSender<StoreChange>& sender_ = channel_.first;
  quillpost_platform::BroadcastReceiver<StoreChange> receiver_ = std::move(channel_.second);
  std::atomic<int> changes_{0};
  std::atomic<bool> ended_{false};
};

TEST_F(LanguageWatch, RefreshesAtOnceAndAFailedReadKeepsTheLanguage) {
  ScriptedPreferences preferences({R"({"appearance.language":"de"})", std::nullopt});
  start(preferences);
  wait_for_reads(preferences, 1);
  quillpost_test_support::wait_until([&] { return changes_.load() == 1; }, std::chrono::seconds(5));
  EXPECT_EQ(kLanguageCodes[active_language()], "de");
  // A settings notice whose read fails leaves German, not the environment's French.
  (void)sender_.send(notice(ChangeScope::Settings));
  wait_for_reads(preferences, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(kLanguageCodes[active_language()], "de");
  EXPECT_EQ(changes_.load(), 1);
}

TEST_F(LanguageWatch, AReadThatFailedAtTheStartIsMadeGoodByTheNextTick) {
  ScriptedPreferences preferences({std::nullopt, R"({"appearance.language":"sv"})"});
  start(preferences);
  wait_for_reads(preferences, 1);
  EXPECT_EQ(kLanguageCodes[active_language()], "en");
  quillpost_test_support::wait_until([&] { return clock_.sleeper_count() >= 1; }, std::chrono::seconds(5));
  ASSERT_EQ(clock_.sleeper_count(), 1u) << "the next refresh waits on its timer";
  clock_.advance(kLanguageRefreshPeriod);
  wait_for_reads(preferences, 2);
  quillpost_test_support::wait_until([&] { return changes_.load() == 1; }, std::chrono::seconds(5));
  EXPECT_EQ(kLanguageCodes[active_language()], "sv");
}

TEST_F(LanguageWatch, OnlySettingsNoticesWakeItAndItEndsWithTheChannel) {
  ScriptedPreferences preferences({R"({"appearance.language":"en"})"});
  start(preferences);
  wait_for_reads(preferences, 1);
  (void)sender_.send(notice(ChangeScope::Messages));
  (void)sender_.send(notice(ChangeScope::Settings));
  wait_for_reads(preferences, 2);
  EXPECT_EQ(preferences.reads(), 2) << "a message notice reads nothing";
  channel_.first = {};
  quillpost_test_support::wait_until([&] { return ended_.load(); }, std::chrono::seconds(5));
  ASSERT_TRUE(ended_.load()) << "the watcher ends with the channel";
  // Ticks read nothing more.
  clock_.advance(kLanguageRefreshPeriod);
  clock_.advance(kLanguageRefreshPeriod);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(preferences.reads(), 2);
}

}  // namespace
}  // namespace quillpost_desktop::localization
