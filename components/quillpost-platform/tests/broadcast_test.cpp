/*
 * Tests the broadcast channel: what each receiver sees, how a slow receiver learns what it missed,
 * and when the channel closes. Single-threaded cases poll with try_recv, while the others run the
 * coroutine helpers through Runtime::block_on. The helpers hold a plain pointer to the receiver,
 * which stays alive because block_on waits for the result within the test's scope.
 */
#include "quillpost_platform/broadcast.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quillpost_platform/runtime.hpp"

namespace qp = quillpost_platform;
namespace asio = boost::asio;
using Kind = qp::RecvError::Kind;

namespace {

// Stops at the first error, be it a lag or a close, so a result shorter than n means that the
// stream was interrupted.
asio::awaitable<std::vector<int>> receive_n(qp::BroadcastReceiver<int>* rx, int n) {
  std::vector<int> got;
  while (static_cast<int>(got.size()) < n) {
    auto r = co_await rx->recv();
    if (!r) break;
    got.push_back(*r);
  }
  co_return got;
}

asio::awaitable<std::expected<int, qp::RecvError>> receive_one(qp::BroadcastReceiver<int>* rx) {
  auto r = co_await rx->recv();
  co_return r;
}

}  // namespace

TEST(Broadcast, EveryReceiverSeesEveryValueSentAfterSubscribing) {
  auto [tx, rx1] = qp::broadcast_channel<int>(8);
  // send returns how many receivers the value reached: 1 here, 2 once rx2 has subscribed.
  ASSERT_EQ(tx.send(1).value(), 1u);
  auto rx2 = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(tx.send(2).value(), 2u);
  EXPECT_EQ(rx1.try_recv().value(), 1);
  EXPECT_EQ(rx1.try_recv().value(), 2);
  EXPECT_EQ(rx1.try_recv().error().kind, Kind::Empty);
  EXPECT_EQ(rx2.try_recv().value(), 2);
  EXPECT_EQ(rx2.try_recv().error().kind, Kind::Empty);
}

TEST(Broadcast, SendWithoutReceiversFailsAndGivesTheValueBack) {
  auto [tx, rx] = qp::broadcast_channel<std::string>(4);
  { auto gone = std::move(rx); }
  // The receiver was moved into a local that died at its closing brace, and the moved-from rx does
  // not count.
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto r = tx.send("lost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, qp::SendError<std::string>::Kind::Closed);
  EXPECT_EQ(r.error().value, "lost");
}

TEST(Broadcast, LagReportsTheExactMissedCountThenContinuesFromOldest) {
  auto [tx, rx] = qp::broadcast_channel<int>(4);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send(i));
  // pending includes values already overwritten: 10 were sent, though only 4 are kept.
  EXPECT_EQ(rx.pending(), 10u);
  auto lag = rx.try_recv();
  ASSERT_FALSE(lag);
  // 10 sent less 4 kept makes 6 missed. The report uses up no value, so the next read gives 6, the
  // oldest one left.
  EXPECT_EQ(lag.error(), qp::RecvError::lagged(6));
  for (int i = 6; i < 10; ++i) EXPECT_EQ(rx.try_recv().value(), i);
  EXPECT_EQ(rx.try_recv().error().kind, Kind::Empty);
  // Lagging again after catching up counts only the new loss.
  for (int i = 10; i < 15; ++i) ASSERT_TRUE(tx.send(i));
  // Five values, 10 to 14, went to a caught-up receiver with room for 4, so only 10 is lost.
  EXPECT_EQ(rx.try_recv().error(), qp::RecvError::lagged(1));
  EXPECT_EQ(rx.try_recv().value(), 11);
}

TEST(Broadcast, LagThroughAsyncRecv) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  auto [tx, rx] = qp::broadcast_channel<int>(3);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(tx.send(i));
  auto r = rt.block_on(receive_one(&rx));
  // 7 sent and 3 kept: 0 to 3 are missed, and reading goes on from 4.
  EXPECT_EQ(r.error(), qp::RecvError::lagged(4));
  EXPECT_EQ(rt.block_on(receive_n(&rx, 3)), (std::vector<int>{4, 5, 6}));
}

TEST(Broadcast, ClosedAfterLastSenderOnceDrained) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  auto [tx, rx] = qp::broadcast_channel<int>(4);
  auto tx2 = tx;
  ASSERT_TRUE(tx.send(1));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error().kind, Kind::Empty);  // tx2 still alive
  ASSERT_TRUE(tx2.send(2));
  { auto gone = std::move(tx2); }
  // A value sent before the last sender went is still delivered; Closed follows only after it.
  EXPECT_EQ(rt.block_on(receive_one(&rx)).value(), 2);
  EXPECT_EQ(rt.block_on(receive_one(&rx)).error().kind, Kind::Closed);
  EXPECT_EQ(rx.try_recv().error().kind, Kind::Closed);
}

TEST(Broadcast, WaitingReceiverIsWokenByClose) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  auto [tx, rx] = qp::broadcast_channel<int>(4);
  // The sender may die before or after recv suspends, and both orders must end in Closed.
  std::thread closer([t = std::move(tx)]() mutable { auto gone = std::move(t); });
  EXPECT_EQ(rt.block_on(receive_one(&rx)).error().kind, Kind::Closed);
  closer.join();
}

TEST(Broadcast, SendFromPlainThreadsReachesCoroutineReceivers) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 4});
  // The capacity exceeds the 800 values sent, so no receiver can lag, not even rx2, which is read
  // only after rx has been drained.
  auto [tx, rx] = qp::broadcast_channel<int>(1024);
  auto rx2 = tx.subscribe();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([tx = tx, t]() mutable {
      for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(tx.send(t * kPerThread + i));
    });
  }
  auto a = rt.block_on(receive_n(&rx, kThreads * kPerThread));
  auto b = rt.block_on(receive_n(&rx2, kThreads * kPerThread));
  for (auto& s : senders) s.join();
  EXPECT_EQ(a, b);  // every receiver sees the same order
  std::vector<int> sorted = a;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_EQ(sorted.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Thread t sends t * 200 to t * 200 + 199, so together the values are 0 to 799 and each must
  // equal its sorted index.
  for (int i = 0; i < kThreads * kPerThread; ++i) EXPECT_EQ(sorted[i], i);
}
