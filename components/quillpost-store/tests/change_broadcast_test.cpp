/*
 * Sends change notices through a temporary store's broadcast and checks what its subscribers read
 * back. Notices go in through broadcast_change or the notify helpers and come out of a receiver
 * one try_recv at a time. A receiver holds only what was sent after it subscribed, so the order of
 * subscribing and sending decides each result.
 */
#include <gtest/gtest.h>

#include "quillpost_platform/broadcast.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_change.hpp"
#include "test_support.hpp"

namespace quillpost_store {
namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_platform::RecvError;

// The account stays 1 and only the folder varies, so a received notice's folder tells which send
// it came from.
StoreChange folder_notice(std::int64_t n) {
  return StoreChange{
      ChangeScope::Folders, ChangeKind::Changed, LocalId::from_row(1), LocalId::from_row(n), {}};
}

class ChangeBroadcastTest : public ::testing::Test {
 protected:
  // The store's path is built from dir, so dir has to come first; destruction runs in reverse and
  // ends the store before its directory.
  testing::TempDir dir;
  Store store = open_store(dir.path() / "data").value();
};

TEST_F(ChangeBroadcastTest, NoticeWithoutSubscribersGoesNowhere) {
  notify_settings_changed(store);  // must neither block nor fail
  auto late = store.subscribe_changes();
  EXPECT_EQ(late.try_recv().error().kind, RecvError::Kind::Empty);
}

TEST_F(ChangeBroadcastTest, SlowSubscriberLearnsHowManyItMissed) {
  auto receiver = store.subscribe_changes();
  for (int i = 1; i <= 300; ++i) broadcast_change(store, folder_notice(i));
  auto lagged = receiver.try_recv();
  ASSERT_FALSE(lagged.has_value());
  // Nothing is read during the 300 sends and the newest 256 stay readable: 300 - 256 = 44 missed.
  // The lag is reported once, then reading resumes at notice 45.
  EXPECT_EQ(lagged.error(), RecvError::lagged(44));
  for (int i = 45; i <= 300; ++i) {
    auto notice = receiver.try_recv();
    ASSERT_TRUE(notice.has_value()) << i;
    EXPECT_EQ(notice->folder, LocalId::from_row(i));
  }
  EXPECT_EQ(receiver.try_recv().error().kind, RecvError::Kind::Empty);
}

TEST_F(ChangeBroadcastTest, HelpersSendTheirNoticesInOrder) {
  auto receiver = store.subscribe_changes();
  notify_folders_and_messages_changed(store, LocalId::from_row(4));
  notify_account_changed(store, LocalId::from_row(4));
  notify_settings_changed(store);
  notify_profiles_changed(store);
  // The settings and profiles helpers take no id, yet their notices carry 1 in the third field.
  const StoreChange expected[] = {
      {ChangeScope::Folders, ChangeKind::Changed, LocalId::from_row(4), std::nullopt, {}},
      {ChangeScope::Messages, ChangeKind::Changed, LocalId::from_row(4), std::nullopt, {}},
      {ChangeScope::Accounts,
       ChangeKind::Changed,
       LocalId::from_row(4),
       std::nullopt,
       {LocalId::from_row(4)}},
      {ChangeScope::Settings, ChangeKind::Changed, LocalId::from_row(1), std::nullopt, {}},
      {ChangeScope::Profiles, ChangeKind::Changed, LocalId::from_row(1), std::nullopt, {}},
  };
  for (const auto& e : expected) {
    auto got = receiver.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, e);
  }
}

TEST_F(ChangeBroadcastTest, EverySubscriberGetsEveryLaterNoticeAndSeesTheEnd) {
  auto first = store.subscribe_changes();
  broadcast_change(store, folder_notice(1));
  auto second = store.subscribe_changes();
  broadcast_change(store, folder_notice(2));
  EXPECT_EQ(first.try_recv()->folder, LocalId::from_row(1));
  EXPECT_EQ(first.try_recv()->folder, LocalId::from_row(2));
  EXPECT_EQ(second.try_recv()->folder, LocalId::from_row(2));
  // Both receivers are drained by now, so the next read gives Closed where a living store would
  // give Empty.
  store = Store(nullptr);  // the last handle goes, and the sender with it
  EXPECT_EQ(second.try_recv().error().kind, RecvError::Kind::Closed);
}

}  // namespace
}  // namespace quillpost_store
