// Watch, oneshot and mpsc channels, and broadcast cancellation.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quillpost_platform/broadcast.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/mpsc.hpp"
#include "quillpost_platform/oneshot.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_platform/watch.hpp"
#include "test_util.hpp"

namespace qp = quillpost_platform;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = qp::RecvError::Kind;
using qp_test::start;
using qp_test::wait_until;

namespace {

// The receiver is passed by pointer so that the test can go on checking it afterwards; it must
// outlive the coroutine.
asio::awaitable<std::expected<void, qp::RecvError>> changed(qp::WatchReceiver<int>* rx) {
  auto r = co_await rx->changed();
  co_return r;
}

asio::awaitable<std::expected<std::string, qp::RecvError>> oneshot_recv(
    qp::OneshotReceiver<std::string>* rx) {
  auto r = co_await rx->recv();
  co_return r;
}

// The sender is taken by value, so the coroutine has its own copy and the channel keeps a sender
// at least until the coroutine ends.
asio::awaitable<std::expected<void, qp::SendError<int>>> mpsc_send(qp::MpscSender<int> tx, int v) {
  auto r = co_await tx.send(v);
  co_return r;
}

asio::awaitable<std::expected<int, qp::RecvError>> mpsc_recv(qp::MpscReceiver<int>* rx) {
  auto r = co_await rx->recv();
  co_return r;
}

// Folds two layers of result into one kind: the outer fails when the 1 s limit passes, the inner
// when the send itself fails.
asio::awaitable<qp::SendError<int>::Kind> mpsc_send_within(qp::Clock* clock, qp::MpscSender<int> tx, int v) {
  auto r = co_await qp::with_timeout(*clock, 1s, tx.send(v));
  if (!r) co_return qp::SendError<int>::Kind::Cancelled;  // timed out
  if (!*r) co_return r->error().kind;
  co_return qp::SendError<int>::Kind::Full;  // unexpected success, reported as a mismatch
}

// Ends only on an error, which for this channel means that every sender is gone, so a test must
// drop its own sender before it waits for the result.
asio::awaitable<std::vector<int>> mpsc_drain(qp::MpscReceiver<int>* rx) {
  std::vector<int> got;
  for (;;) {
    auto r = co_await rx->recv();
    if (!r) break;
    got.push_back(*r);
  }
  co_return got;
}

// Each send is awaited before the next one starts, which keeps this producer's values in order.
asio::awaitable<void> mpsc_produce(qp::MpscSender<int> tx, int base, int n) {
  for (int i = 0; i < n; ++i) {
    auto r = co_await tx.send(base + i);
    if (!r) co_return;
  }
}

asio::awaitable<std::expected<int, qp::RecvError>> broadcast_recv(qp::BroadcastReceiver<int>* rx) {
  auto r = co_await rx->recv();
  co_return r;
}

// False only when the time ran out; a recv that finished in time counts as true even if it
// returned an error.
asio::awaitable<bool> broadcast_recv_within(qp::Clock* clock, qp::BroadcastReceiver<int>* rx) {
  auto r = co_await qp::with_timeout(*clock, 1s, rx->recv());
  co_return r.has_value();
}

}  // namespace

// --- watch ---

TEST(Watch, ChangedWakesOnSendAndCoalesces) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  auto [tx, rx] = qp::watch_channel<int>(0);
  EXPECT_EQ(rx.borrow(), 0);
  // The initial value counts as already seen, so a new receiver has no change to report.
  EXPECT_FALSE(rx.has_changed().value());
  auto f = start(rt, changed(&rx));
  // The send may land before or after changed suspends; the future must complete either way.
  std::thread t([&tx] { tx.send(1); });
  EXPECT_TRUE(f.get().has_value());
  t.join();
  EXPECT_EQ(rx.borrow(), 1);
  tx.send(2);
  tx.send(3);
  EXPECT_TRUE(rx.has_changed().value());
  EXPECT_TRUE(rt.block_on(changed(&rx)).has_value());  // at once; the two sends count as one change
  EXPECT_EQ(rx.borrow(), 3);
  // changed marked the value as seen by itself; borrow_and_update was not needed for that.
  EXPECT_FALSE(rx.has_changed().value());
}

TEST(Watch, SendModifyAndSubscribers) {
  auto [tx, rx] = qp::watch_channel<int>(10);
  auto rx2 = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  tx.send_modify([](int& v) { v += 5; });
  EXPECT_EQ(rx.borrow_and_update(), 15);
  EXPECT_FALSE(rx.has_changed().value());
  // Each receiver tracks what it has seen, so the update through rx leaves the change pending for
  // rx2.
  EXPECT_TRUE(rx2.has_changed().value());
  tx.send_modify([](int&) { return false; });  // no change reported
  EXPECT_FALSE(rx.has_changed().value());
  // A copy takes over what its source has seen, so 15 is still new to it, and it counts as a third
  // receiver.
  auto copy = rx2;
  EXPECT_TRUE(copy.has_changed().value());
  EXPECT_EQ(tx.receiver_count(), 3u);
}

TEST(Watch, ClosedWhenTheSenderIsGone) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  auto [tx, rx] = qp::watch_channel<int>(0);
  auto f = start(rt, changed(&rx));
  { auto gone = std::move(tx); }
  // Losing the sender ends changed with an error instead of leaving it suspended.
  EXPECT_EQ(f.get().error().kind, Kind::Closed);
  EXPECT_EQ(rx.has_changed().error().kind, Kind::Closed);
}

// --- oneshot ---

TEST(Oneshot, DeliversOnceAcrossThreads) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  auto [tx, rx] = qp::oneshot_channel<std::string>();
  auto f = start(rt, oneshot_recv(&rx));
  std::thread t([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send("reply")); });
  EXPECT_EQ(f.get().value(), "reply");
  t.join();
  // Once the value has been taken nothing more can come, so the answer is Closed and not Empty.
  EXPECT_EQ(rx.try_recv().error().kind, Kind::Closed);
}

TEST(Oneshot, ClosedWithoutSendAndSendToGoneReceiver) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  auto [tx, rx] = qp::oneshot_channel<std::string>();
  { auto gone = std::move(tx); }
  EXPECT_EQ(rt.block_on(oneshot_recv(&rx)).error().kind, Kind::Closed);
  auto [tx2, rx2] = qp::oneshot_channel<std::string>();
  { auto gone = std::move(rx2); }
  EXPECT_TRUE(tx2.is_closed());
  auto r = tx2.send("x");
  ASSERT_FALSE(r);
  // A failed send hands the value back, so the caller does not lose it.
  EXPECT_EQ(r.error().value, "x");
}

// --- mpsc ---

TEST(Mpsc, BoundedTrySendAndFifo) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  auto [tx, rx] = qp::mpsc_channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, qp::SendError<int>::Kind::Full);
  EXPECT_EQ(full.error().value, 3);
  // The queue holds 1 and 2, so this send has to wait until reading 1 frees a slot, and 3 then
  // lands behind 2. If the coroutine starts only after that read, it finds the slot free and the
  // order is the same.
  auto blocked = start(rt, mpsc_send(tx, 3));
  EXPECT_EQ(rt.block_on(mpsc_recv(&rx)).value(), 1);
  EXPECT_TRUE(blocked.get().has_value());
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().value(), 3);
  EXPECT_EQ(rx.try_recv().error().kind, Kind::Empty);
}

TEST(Mpsc, CancelledSendQueuesNothingAndKeepsTheSlot) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  qp::ManualClock clock;
  auto [tx, rx] = qp::mpsc_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto timed = start(rt, mpsc_send_within(&clock, tx, 2));
  // Time may move only once the timeout is asleep on the manual clock. Advanced earlier, the clock
  // would already stand at 1 s when the timer starts, and its deadline would never be reached.
  clock.wait_for_sleepers(1);
  clock.advance(1s);
  EXPECT_EQ(timed.get(), qp::SendError<int>::Kind::Cancelled);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error().kind, Kind::Empty) << "the cancelled send queued nothing";
  EXPECT_TRUE(tx.try_send(3)) << "the slot came back";
  EXPECT_FALSE(tx.try_send(4)) << "and only one slot exists";
}

TEST(Mpsc, ClosedBothWays) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  {
    auto [tx, rx] = qp::mpsc_channel<int>(4);
    ASSERT_TRUE(tx.try_send(1));
    { auto gone = std::move(tx); }
    // A queued value outlives its sender: 1 is delivered first, and only then does the receiver
    // see Closed.
    EXPECT_EQ(rt.block_on(mpsc_recv(&rx)).value(), 1);
    EXPECT_EQ(rt.block_on(mpsc_recv(&rx)).error().kind, Kind::Closed);
  }
  {
    auto [tx, rx] = qp::mpsc_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    // The single slot is taken, so this send can finish only through the loss of the receiver,
    // which must give 2 back in the error.
    auto waiting = start(rt, mpsc_send(tx, 2));
    { auto gone = std::move(rx); }
    auto r = waiting.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, qp::SendError<int>::Kind::Closed);
    EXPECT_EQ(r.error().value, 2);
    EXPECT_EQ(tx.try_send(5).error().kind, qp::SendError<int>::Kind::Closed);
  }
}

TEST(Mpsc, ManyProducersOneConsumerStress) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 4});
  auto [tx, rx] = qp::mpsc_channel<int>(8);
  constexpr int kProducers = 6;
  constexpr int kEach = 300;
  auto consumer = start(rt, mpsc_drain(&rx));
  std::vector<std::future<void>> producers;
  // Producer p sends p * 300 to p * 300 + 299, so that v / kEach later tells which producer a
  // value came from.
  for (int p = 0; p < kProducers; ++p) producers.push_back(start(rt, mpsc_produce(tx, p * kEach, kEach)));
  // A plain thread cannot await a send, so it retries try_send. Its values run from -1 down to
  // -100, and the sign keeps them apart from the producers' values.
  std::thread plain([t = tx]() mutable {
    for (int i = 0; i < 100; ++i) {
      while (!t.try_send(-1 - i)) std::this_thread::yield();
    }
  });
  for (auto& p : producers) p.get();
  plain.join();
  { auto gone = std::move(tx); }
  // The test's own sender had to go first, since mpsc_drain returns only when no sender is left.
  auto got = consumer.get();
  // 6 * 300 + 100 = 1900 values.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kEach + 100));
  // Each producer's values arrive in its own order.
  std::vector<int> last(kProducers, -1);
  // Starting at 0 lets the first plain value, -1, pass; each later one must be lower still.
  int last_plain = 0;
  for (int v : got) {
    if (v < 0) {
      EXPECT_LT(v, last_plain);
      last_plain = v;
    } else {
      // 605 / 300 = 2, so 605 is compared with the last value of producer 2. The strict comparison
      // also catches a value delivered twice.
      EXPECT_GT(v, last[v / kEach]);
      last[v / kEach] = v;
    }
  }
}

// --- broadcast cancellation ---

TEST(Broadcast, CancelledRecvConsumesNothing) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  qp::ManualClock clock;
  auto [tx, rx] = qp::broadcast_channel<int>(4);
  auto timed = start(rt, broadcast_recv_within(&clock, &rx));
  // Waits until the timeout is asleep, so that the jump of 1 s is sure to end it.
  clock.wait_for_sleepers(1);
  clock.advance(1s);
  EXPECT_FALSE(timed.get());
  ASSERT_TRUE(tx.send(9));
  // The abandoned recv must leave the receiver subscribed and its position unchanged, so 9, sent
  // afterwards, is the next value it reads.
  EXPECT_EQ(rt.block_on(broadcast_recv(&rx)).value(), 9);
}
