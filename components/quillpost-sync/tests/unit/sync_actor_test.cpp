// The sync actor against the fake provider and the manual clock.

#include <chrono>

#include "quillpost_store/outbound_store.hpp"
#include "quillpost_sync/actor/sync_actor.hpp"
#include "quillpost_test_support/wait.hpp"
#include "sync_fixture.hpp"

namespace quillpost_sync::testing {
namespace {

using namespace std::chrono_literals;
using qc::model::FolderRole;

// While another holder keeps the account's outbound lock every pass ends with the account busy; the actor
// tries again after 250 ms each time, however often it has found the account busy.
TEST_F(SyncTest, ABusyAccountIsTriedAgainAfterAQuarterOfASecondEachTime) {
  fake_->add_folder("INBOX", FolderRole::Inbox);
  qc::provider::CapabilitySet caps;
  caps.mail = true;
  fake_->set_capabilities(caps);
  auto held = qs::send_replay::lock_outbound(store(), account_);
  ASSERT_TRUE(held.has_value());
  auto handle = actor::spawn_sync_actor(env(), store(), fake_, account_id());
  // Every pass asks for the capabilities in its three collection steps, the actor once when it starts.
  const auto passes = [this] { return (fake_->call_count("capabilities") - 1) / 3; };
  for (std::size_t pass = 1; pass <= 4; ++pass) {
    clock_.wait_for_sleepers(2);  // the pass loop's wait and the byte-counter sampler's tick
    EXPECT_EQ(passes(), pass);
    EXPECT_EQ(handle.status.borrow().state, actor::SyncState::syncing);
    EXPECT_EQ(handle.status.borrow().detail, std::nullopt);
    clock_.advance(249ms);
    EXPECT_EQ(passes(), pass);
    clock_.advance(1ms);
    quillpost_test_support::wait_until([&] { return passes() == pass + 1; }, 5s, 1ms);
    ASSERT_EQ(passes(), pass + 1) << "no pass 250 ms after pass " << pass;
  }
}

// The byte counter is sampled once a second for the actor's whole life, also when it gave nothing as the
// actor started (a provider without a session yet): the figures appear once it counts.
TEST_F(SyncTest, TransferFiguresAppearOnceTheByteCounterCounts) {
  fake_->add_folder("INBOX", FolderRole::Inbox);
  qc::provider::CapabilitySet caps;
  caps.mail = true;
  fake_->set_capabilities(caps);
  fake_->set_received_bytes(std::nullopt);
  auto handle = actor::spawn_sync_actor(env(), store(), fake_, account_id());
  quillpost_test_support::wait_until([&] { return handle.status.borrow().state == actor::SyncState::idle; },
                                     5s, 1ms);
  ASSERT_EQ(handle.status.borrow().state, actor::SyncState::idle);
  clock_.wait_for_sleepers(2);
  EXPECT_FALSE(handle.status.borrow().transfer.has_value());

  fake_->set_received_bytes(1'000);
  clock_.advance(1s);  // the first count: a sample, no figures yet
  clock_.wait_for_sleepers(2);
  EXPECT_FALSE(handle.status.borrow().transfer.has_value());
  fake_->set_received_bytes(3'001'000);
  clock_.advance(1500ms);
  quillpost_test_support::wait_until([&] { return handle.status.borrow().transfer.has_value(); }, 5s, 1ms);
  const auto transfer = handle.status.borrow().transfer;
  ASSERT_TRUE(transfer.has_value());
  EXPECT_EQ(transfer->received_bytes, 3'001'000u);
  EXPECT_DOUBLE_EQ(transfer->bytes_per_second, 2'000'000.0);
}

}  // namespace
}  // namespace quillpost_sync::testing
