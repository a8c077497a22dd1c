/*
 * Tests timers, timeouts and cancellation against a clock that moves only when a test calls
 * advance, so no deadline has to pass in real time. Small coroutines run the awaited operation on
 * a Runtime while the test thread drives them through the clock, a Notify or a token. Since the
 * two sides run on different threads, a test that depends on a sleeper or waiter being in place
 * waits for its count first, and only then advances, notifies or cancels.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "quillpost_platform/cancellation_token.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/notify.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_platform/timeout.hpp"
#include "test_util.hpp"

namespace qp = quillpost_platform;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using qp_test::Log;
using qp_test::start;
using qp_test::wait_until;

namespace {

// Logs the id only when the sleep reports success, so a failed sleep leaves no entry. The clock
// and the log are plain pointers and must outlive the coroutine.
asio::awaitable<void> sleeper(qp::ManualClock* clock, qp::Clock::Duration d, int id, Log* log) {
  auto r = co_await clock->sleep_for(d);
  if (r) log->add(id);
}

asio::awaitable<int> quick() { co_return 7; }

asio::awaitable<std::expected<void, qp::Cancelled>> wait_notified(qp::Notify* n) {
  auto r = co_await n->notified();
  co_return r;
}

// The outer expected tells whether the deadline passed, the inner one whether the wait itself was
// cancelled. Only a value at both levels means that a notification arrived.
asio::awaitable<std::expected<std::expected<void, qp::Cancelled>, qp::TimedOut>> notified_within(
    qp::Clock* clock, qp::Notify* n, qp::Clock::Duration d) {
  auto r = co_await qp::with_timeout(*clock, d, wait_notified(n));
  co_return r;
}

asio::awaitable<std::expected<int, qp::TimedOut>> quick_within(qp::Clock* clock) {
  auto r = co_await qp::with_timeout(*clock, 1s, quick());
  co_return r;
}

// Both levels use the error type Cancelled: the outer one reports that the token stopped the
// operation, the inner one is the wait's own result.
asio::awaitable<std::expected<std::expected<void, qp::Cancelled>, qp::Cancelled>> notified_until(
    qp::CancellationToken token, qp::Notify* n) {
  auto r = co_await qp::with_cancellation(std::move(token), wait_notified(n));
  co_return r;
}

// Takes the token by value, so the coroutine keeps its own handle while suspended. The result is
// read after the wait, so true shows that a woken waiter already sees the cancelled state.
asio::awaitable<bool> token_waiter(qp::CancellationToken token) {
  co_await token.cancelled();
  co_return token.is_cancelled();
}

}  // namespace

TEST(ManualClock, TimeMovesOnlyOnAdvance) {
  qp::ManualClock clock;
  auto wall = clock.now();
  auto steady = clock.steady_now();
  clock.advance(90s);
  EXPECT_EQ(clock.now() - wall, 90s);
  EXPECT_EQ(clock.steady_now() - steady, 90s);
  // The differences above would hold from any starting time; this also pins the start, at
  // 1704067200 seconds.
  EXPECT_EQ(clock.now(), qp::Clock::SystemTime(std::chrono::seconds(1704067200 + 90)));
}

TEST(ManualClock, WakesSleepersInDeadlineOrder) {
  // With one io thread the woken sleepers resume one after another, so the log shows the wake
  // order. Several threads could log out of that order.
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 1});
  qp::ManualClock clock;
  Log log;
  rt.spawn(sleeper(&clock, 30s, 30, &log));
  rt.spawn(sleeper(&clock, 10s, 10, &log));
  rt.spawn(sleeper(&clock, 20s, 20, &log));
  rt.spawn(sleeper(&clock, 20s, 21, &log));  // same deadline: in the order they started
  // All four must be registered before time moves, or a late sleeper would count its duration from
  // the advanced clock.
  clock.wait_for_sleepers(4);
  clock.advance(15s);
  wait_until([&] { return log.size() == 1; });
  EXPECT_EQ(clock.sleeper_count(), 3u);
  // The clock is now 115s past its start, so the deadlines at 20s, 20s and 30s all fall within
  // this one step and must still be served in order.
  clock.advance(100s);
  wait_until([&] { return log.size() == 4; });
  EXPECT_EQ(log.order, (std::vector<int>{10, 20, 21, 30}));
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST(ManualClock, PastDeadlineCompletesAtOnce) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  qp::ManualClock clock;
  Log log;
  // Nobody advances the clock here, so block_on would never return if a zero or negative duration
  // waited for an advance.
  rt.block_on(sleeper(&clock, 0s, 1, &log));
  rt.block_on(sleeper(&clock, -5s, 2, &log));
  EXPECT_EQ(log.order, (std::vector<int>{1, 2}));
}

TEST(Timeout, TimesOutWhenTheClockPassesTheDeadline) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  qp::ManualClock clock;
  qp::Notify never;
  auto f = start(rt, notified_within(&clock, &never, 5s));
  clock.wait_for_sleepers(1);
  wait_until([&] { return never.waiter_count() == 1; });
  // 4s and then 1s bring the clock exactly to the 5s deadline, so reaching it is enough to time
  // out.
  clock.advance(4s);
  EXPECT_FALSE(qp_test::is_ready(f)) << "nothing may happen before the deadline";
  clock.advance(1s);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), qp::TimedOut{});
  EXPECT_EQ(never.waiter_count(), 0u) << "the timed-out waiter left the queue";
  never.notify_one();  // so the permit is stored, not given to the gone waiter
  EXPECT_TRUE(rt.block_on(wait_notified(&never)).has_value());
}

TEST(Timeout, ValueBeforeTheDeadlineCancelsTheTimer) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  qp::ManualClock clock;
  auto r = rt.block_on(quick_within(&clock));
  EXPECT_EQ(r.value(), 7);
  // The clock never moved, so the 1s timer cannot have expired; a count of zero means it was
  // removed.
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST(Timeout, NotifiedBeforeTheDeadline) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  qp::ManualClock clock;
  qp::Notify n;
  auto f = start(rt, notified_within(&clock, &n, 5s));
  wait_until([&] { return n.waiter_count() == 1; });
  n.notify_one();
  auto r = f.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->has_value());
  wait_until([&] { return clock.sleeper_count() == 0; });
}

TEST(CancellationToken, CancelWakesWaitersFromAnotherThread) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  qp::CancellationToken token;
  auto f = start(rt, token_waiter(token));
  // The cancel may land before or after the waiter suspends; both orders must end with true.
  std::thread t([token] { token.cancel(); });
  EXPECT_TRUE(f.get());
  t.join();
  EXPECT_TRUE(rt.block_on(token_waiter(token)));  // already cancelled: at once
}

TEST(CancellationToken, ChildrenFollowTheirParentOnly) {
  qp::CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto other = root.child();
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(other.is_cancelled());
  root.cancel();
  EXPECT_TRUE(other.is_cancelled());
  // A child made after the cancellation starts out cancelled.
  EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancellationToken, WithCancellationStopsTheOperation) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  qp::CancellationToken token;
  qp::Notify n;
  // The operation gets a child token, so cancelling the parent must reach a wait that is already
  // suspended.
  auto f = start(rt, notified_until(token.child(), &n));
  wait_until([&] { return n.waiter_count() == 1; });
  token.cancel();
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), qp::Cancelled{});
  EXPECT_EQ(n.waiter_count(), 0u);
}
