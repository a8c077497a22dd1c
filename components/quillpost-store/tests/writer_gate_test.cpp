/*
 * Exercises the writer gate through its tickets: who is served next when a holder lets go, what
 * happens at the limits of the queue, the streak and the ticket sequence, and how gates are shared
 * by directory. The ordering tests hold one ticket, queue named threads behind it through the
 * harness, release the ticket and compare the recorded grant order. Work run inside
 * `run_as_background_writer` queues in the background lane; a plain `acquire` queues in the
 * foreground one. Progress is observed through `snapshot()`, so threads are sequenced by polling
 * its counters rather than by sleeping.
 */
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quillpost_store/parts/writer_gate.hpp"

namespace quillpost_store {
namespace {

// Queues named tickets behind a held one, one at a time so their numbers follow the order
// of the calls, and records the order in which they are granted.
class GateHarness {
 public:
  explicit GateHarness(std::shared_ptr<WriterGate> gate) : gate_(std::move(gate)) {}
  // Joining twice is harmless because `join` empties `threads_`; destroying a thread that is still
  // joinable would end the process.
  ~GateHarness() { join(); }

  // The caller must already hold a ticket of this gate. On an idle gate the new thread could be
  // granted without being seen waiting, and the loop below would spin forever.
  void queue(const std::string& name, bool background) {
    auto before = waiting();
    threads_.emplace_back([this, name, background] {
      auto take = [&] { return gate_->acquire(); };
      auto ticket = background ? run_as_background_writer(take) : take();
      ASSERT_TRUE(ticket.has_value());
      // The name is recorded while the ticket is still held, so the next grant cannot record
      // first. Locals are destroyed in reverse order: the mutex is unlocked, then the ticket is
      // released.
      std::lock_guard lock(mutex_);
      granted_.push_back(name);
    });
    while (waiting() == before) std::this_thread::yield();
  }

  std::size_t waiting() const {
    auto s = gate_->snapshot();
    return s.foreground_waiting + s.background_waiting;
  }

  // Blocks until each queued thread has had its turn, so the blocking ticket has to be released
  // first.
  std::vector<std::string> join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard lock(mutex_);
    return granted_;
  }

 private:
  std::shared_ptr<WriterGate> gate_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<std::string> granted_;
};

TEST(WriterGateTest, IdleGateGrantsAtOnceInEitherLane) {
  auto gate = WriterGate::create();
  {
    // The ticket's scope ends before the background request, which therefore finds the gate free.
    auto ticket = gate->acquire();
    ASSERT_TRUE(ticket.has_value());
  }
  auto background = run_as_background_writer([&] { return gate->acquire(); });
  ASSERT_TRUE(background.has_value());
  EXPECT_TRUE(gate->snapshot().held);
  background->release();
  EXPECT_FALSE(gate->snapshot().held);
}

TEST(WriterGateTest, BackgroundTicketGoesAfterEightForegroundGrants) {
  auto gate = WriterGate::create();
  // A held background ticket leaves the streak at 0.
  auto held = run_as_background_writer([&] { return gate->acquire(); });
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(gate->snapshot().foreground_streak, 0);
  GateHarness harness(gate);
  // F1 to F8 raise the streak from 0 to 8, then B is served although F9 and F10 queued before it.
  for (int i = 1; i <= 10; ++i) harness.queue("F" + std::to_string(i), false);
  harness.queue("B", true);
  held->release();
  EXPECT_EQ(harness.join(),
            (std::vector<std::string>{"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "B", "F9", "F10"}));
}

TEST(WriterGateTest, StreakCountsGrantsWithNoBackgroundWaiting) {
  auto gate = WriterGate::create();
  // Each ticket is a temporary released at the end of its statement, so the loop never waits on
  // itself. With `held`, the streak stands at 21 before anything queues.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(gate->acquire().has_value());
  auto held = gate->acquire();
  GateHarness harness(gate);
  harness.queue("F1", false);
  harness.queue("F2", false);
  harness.queue("B", true);
  held->release();
  // B arrived after more than eight foreground grants: it is served ahead of F1 and F2.
  EXPECT_EQ(harness.join(), (std::vector<std::string>{"B", "F1", "F2"}));
}

TEST(WriterGateTest, StreakStopsAt255AndBackgroundGrantResetsIt) {
  auto gate = WriterGate::create();
  // 300 grants exceed the ceiling, so the counter has to stay at 255 instead of wrapping.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(gate->acquire().has_value());
  EXPECT_EQ(gate->snapshot().foreground_streak, 255);
  ASSERT_TRUE(run_as_background_writer([&] { return gate->acquire(); }).has_value());
  EXPECT_EQ(gate->snapshot().foreground_streak, 0);
}

TEST(WriterGateTest, BackgroundLaneIsServedInOrderWhenNoForegroundWaits) {
  auto gate = WriterGate::create();
  auto held = gate->acquire();
  GateHarness harness(gate);
  for (int i = 1; i <= 4; ++i) harness.queue("B" + std::to_string(i), true);
  held->release();
  EXPECT_EQ(harness.join(), (std::vector<std::string>{"B1", "B2", "B3", "B4"}));
}

TEST(WriterGateTest, CallerBeyondCapacityWaitsWithoutNumberAndKeepsItsOrder) {
  auto gate = WriterGate::create();
  auto held = gate->acquire();
  GateHarness harness(gate);
  for (std::size_t i = 0; i < WriterGate::capacity; ++i) harness.queue("F" + std::to_string(i), false);
  // Read once the queue is full, when each harness thread already has its number.
  const auto issued = gate->snapshot().next_ticket;
  std::thread late([&] { ASSERT_TRUE(gate->acquire().has_value()); });
  while (gate->snapshot().blocked_on_capacity == 0) std::this_thread::yield();
  EXPECT_EQ(gate->snapshot().next_ticket, issued);  // no number taken while it waits
  held->release();
  late.join();
  EXPECT_EQ(harness.join().size(), WriterGate::capacity);
  // Only the late caller took a number since, and it did so after the release made room.
  EXPECT_EQ(gate->snapshot().next_ticket, issued + 1);
}

TEST(WriterGateTest, HolderThatUnwindsReleasesItsTicket) {
  auto gate = WriterGate::create();
  try {
    auto ticket = gate->acquire();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(gate->snapshot().held);
  EXPECT_TRUE(gate->acquire().has_value());
}

TEST(WriterGateTest, BackgroundMarkIsRestoredEvenWhenWorkUnwinds) {
  EXPECT_FALSE(is_background_writer());
  try {
    run_as_background_writer([] {
      // The nested call must put back the outer mark, not simply clear it, so the check after it
      // still expects true.
      EXPECT_TRUE(is_background_writer());
      run_as_background_writer([] { EXPECT_TRUE(is_background_writer()); });
      EXPECT_TRUE(is_background_writer());
      throw std::runtime_error("work failed");
    });
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(is_background_writer());
}

TEST(WriterGateTest, UnusableGateAndExhaustedSequenceFailWithTheirTexts) {
  auto gate = WriterGate::create();
  gate->set_next_ticket_for_testing(std::numeric_limits<std::uint64_t>::max());
  // The second attempt shows that a refusal leaves the sequence at its maximum rather than
  // wrapping to 0.
  for (int i = 0; i < 2; ++i) {
    auto exhausted = gate->acquire();
    ASSERT_FALSE(exhausted.has_value());
    EXPECT_EQ(exhausted.error(), StoreError::conflict("Writer sequence exhausted"));
  }
  EXPECT_EQ(gate->snapshot().next_ticket, std::numeric_limits<std::uint64_t>::max());

  auto poisoned = WriterGate::create();
  poisoned->poison_for_testing();
  auto refused = poisoned->acquire();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), StoreError::conflict("Writer queue unavailable"));
}

TEST(WriterGateRegistryTest, OneGatePerDirectoryWhileSomeoneHoldsIt) {
  auto a = writer_gate_for("/tmp/qp-gate-a");
  // A doubled slash and a trailing "/./" still lead to the same gate.
  auto same = writer_gate_for("/tmp//qp-gate-a/./");
  auto b = writer_gate_for("/tmp/qp-gate-b");
  ASSERT_TRUE(a && same && b);
  EXPECT_EQ(a->get(), same->get());
  EXPECT_NE(a->get(), b->get());

  // A ticket held on one directory does not block the other.
  auto held = (*a)->acquire();
  EXPECT_TRUE((*b)->acquire().has_value());

  // Once nobody holds a gate, the next lookup builds a new one.
  std::weak_ptr<WriterGate> weak = *b;
  // `b` was the last owner, so the weak pointer expires; the registry itself keeps no gate alive.
  b->reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(writer_gate_for("/tmp/qp-gate-b").has_value());
}

TEST(WriterGateRegistryTest, UnusableRegistryFails) {
  set_writer_registry_poisoned_for_testing(true);
  auto gate = writer_gate_for("/tmp/qp-gate-c");
  // Restored before the assertions, since a failing ASSERT returns at once and would leave the
  // registry unusable for later tests.
  set_writer_registry_poisoned_for_testing(false);
  ASSERT_FALSE(gate.has_value());
  EXPECT_EQ(gate.error(), StoreError::conflict("Writer registry unavailable"));
}

}  // namespace
}  // namespace quillpost_store
