// AsyncMutex, Semaphore, Notify: fairness, cancellation while waiting, permit semantics, contention.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/notify.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_platform/semaphore.hpp"
#include "quillpost_platform/timeout.hpp"
#include "test_util.hpp"

namespace qp = quillpost_platform;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using qp_test::Log;
using qp_test::start;
using qp_test::wait_until;

namespace {

// Logs while the guard is held, so the entries follow the order in which the lock was granted. The
// guard releases the lock when the coroutine ends.
asio::awaitable<bool> lock_and_log(qp::AsyncMutex* m, int id, Log* log) {
  auto guard = co_await m->lock();
  if (!guard) co_return false;
  log->add(id);
  co_return true;
}

// Returns the guard itself, so ownership of the lock travels in the result.
asio::awaitable<std::expected<qp::AsyncMutexGuard, qp::Cancelled>> lock_op(qp::AsyncMutex* m) {
  auto g = co_await m->lock();
  co_return g;
}

// False covers both a passed deadline and a failed lock. On success the guard lives in r, so the
// lock is released again before the caller acts on the result.
asio::awaitable<bool> lock_within(qp::Clock* clock, qp::AsyncMutex* m, qp::Clock::Duration d) {
  auto r = co_await qp::with_timeout(*clock, d, lock_op(m));
  co_return r.has_value() && r->has_value();
}

asio::awaitable<void> count_under_lock(qp::AsyncMutex* m, int rounds, int* counter) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await m->lock();
    if (!guard) co_return;
    // The read and the write are separate steps on a plain int, so two holders at the same time
    // could lose an increment and the final total would show it.
    int seen = *counter;
    *counter = seen + 1;
  }
}

// The permits are held until the coroutine ends, so a later waiter that needs them can log only
// after this one has.
asio::awaitable<bool> acquire_and_log(qp::Semaphore* s, std::size_t n, int id, Log* log) {
  auto permit = co_await s->acquire(n);
  if (!permit) co_return false;
  log->add(id);
  co_return true;
}

asio::awaitable<std::expected<qp::SemaphorePermit, qp::AcquireError>> acquire_op(qp::Semaphore* s,
                                                                                 std::size_t n) {
  auto p = co_await s->acquire(n);
  co_return p;
}

asio::awaitable<bool> acquire_within(qp::Clock* clock, qp::Semaphore* s, std::size_t n,
                                     qp::Clock::Duration d) {
  auto r = co_await qp::with_timeout(*clock, d, acquire_op(s, n));
  co_return r.has_value() && r->has_value();
}

// The roles are swapped: the value is the acquire error, and the unexpected 0 marks an acquire
// that succeeded. Calling value() on the result therefore throws if a permit was handed out.
asio::awaitable<std::expected<qp::AcquireError, int>> acquire_error(qp::Semaphore* s, std::size_t n) {
  auto p = co_await s->acquire(n);
  if (p) co_return std::unexpected(0);
  co_return p.error();
}

asio::awaitable<void> bounded_work(qp::Semaphore* s, int rounds, std::atomic<int>* inside,
                                   std::atomic<int>* max_inside) {
  for (int i = 0; i < rounds; ++i) {
    auto permit = co_await s->acquire(1);
    if (!permit) co_return;
    int now = inside->fetch_add(1) + 1;
    int prev = max_inside->load();
    // Raises the maximum without a lock. A failed exchange reloads prev: with now at 3 and prev at
    // 1, if another thread stores 2 first, prev becomes 2 and the loop tries again. It ends once
    // the stored maximum is at least now.
    while (now > prev && !max_inside->compare_exchange_weak(prev, now)) {
    }
    // Runs while the permit is still held. Counting down after the release could let the next
    // holder push the count above the number of permits.
    inside->fetch_sub(1);
  }
}

asio::awaitable<bool> notified(qp::Notify* n) {
  auto r = co_await n->notified();
  co_return r.has_value();
}

asio::awaitable<std::expected<void, qp::Cancelled>> notified_op(qp::Notify* n) {
  auto r = co_await n->notified();
  co_return r;
}

asio::awaitable<bool> notified_in_time(qp::Clock* clock, qp::Notify* n, qp::Clock::Duration d) {
  auto r = co_await qp::with_timeout(*clock, d, notified_op(n));
  co_return r.has_value() && r->has_value();
}

}  // namespace

// --- AsyncMutex ---

TEST(AsyncMutex, TryLockAndGuard) {
  qp::AsyncMutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_TRUE(m.is_locked());
  EXPECT_FALSE(m.try_lock());
  // The optional g still contains a guard afterwards, but one that owns nothing, so only moved can
  // release the mutex.
  qp::AsyncMutexGuard moved = std::move(*g);
  EXPECT_FALSE(g->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  moved.unlock();
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 4});
  qp::AsyncMutex m;
  Log log;
  auto held = m.try_lock();
  std::vector<std::future<bool>> done;
  for (int i = 0; i < 8; ++i) {
    done.push_back(start(rt, lock_and_log(&m, i, &log)));
    // Waits for each coroutine to be queued before starting the next. With four io threads,
    // coroutines started together could queue in any order.
    wait_until([&] { return m.waiter_count() == static_cast<std::size_t>(i + 1); });
  }
  EXPECT_FALSE(m.try_lock()) << "a newcomer does not overtake the queue";
  held->unlock();
  for (auto& f : done) EXPECT_TRUE(f.get());
  EXPECT_EQ(log.order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndTheNextOneProceeds) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 4});
  qp::ManualClock clock;
  qp::AsyncMutex m;
  Log log;
  auto held = m.try_lock();
  auto a = start(rt, lock_within(&clock, &m, 5s));
  wait_until([&] { return m.waiter_count() == 1; });
  auto b = start(rt, lock_and_log(&m, 2, &log));
  wait_until([&] { return m.waiter_count() == 2; });
  // The waiter counts say nothing about the timer, so its registration is awaited separately
  // before the clock moves.
  clock.wait_for_sleepers(1);
  clock.advance(5s);
  EXPECT_FALSE(a.get());
  // Only b is left in the queue, so the unlock below must go to it.
  EXPECT_EQ(m.waiter_count(), 1u);
  held->unlock();
  EXPECT_TRUE(b.get());
  EXPECT_EQ(log.order, std::vector<int>{2});
  EXPECT_FALSE(m.is_locked()) << "the cancelled waiter did not keep the lock";
}

TEST(AsyncMutex, ContentionFromThreadsAndCoroutines) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 4});
  qp::AsyncMutex m;
  int counter = 0;  // protected by m only
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(start(rt, count_under_lock(&m, 300, &counter)));
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] { rt.block_on(count_under_lock(&m, 300, &counter)); });
  }
  for (auto& t : tasks) t.get();
  for (auto& t : threads) t.join();
  // Eight coroutines and three threads add 300 each, 3300 in all; a lost update would leave less.
  EXPECT_EQ(counter, 11 * 300);
  EXPECT_FALSE(m.is_locked());
}

// --- Semaphore ---

TEST(Semaphore, PermitsComeBackOnDestruction) {
  qp::Semaphore s(3);
  {
    auto p = s.try_acquire(2);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->count(), 2u);
    EXPECT_EQ(s.available(), 1u);
    EXPECT_FALSE(s.try_acquire(2));
  }
  EXPECT_EQ(s.available(), 3u);
  auto kept = s.try_acquire(1);
  // A forgotten permit is not returned on destruction, so the total drops from 3 to 2.
  kept->forget();
  EXPECT_EQ(s.available(), 2u);
  // The initial count is no upper limit: 2 and 5 make 7.
  s.add_permits(5);
  EXPECT_EQ(s.available(), 7u);
}

TEST(Semaphore, LargeRequestAtTheHeadBlocksLaterSmallOnes) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 4});
  qp::Semaphore s(0);
  Log log;
  auto a = start(rt, acquire_and_log(&s, 3, 1, &log));
  wait_until([&] { return s.waiter_count() == 1; });
  auto b = start(rt, acquire_and_log(&s, 1, 2, &log));
  wait_until([&] { return s.waiter_count() == 2; });
  auto c = start(rt, acquire_and_log(&s, 3, 3, &log));  // cannot run beside b: logs strictly after it
  wait_until([&] { return s.waiter_count() == 3; });
  // One permit would be enough for b, but a is at the head and needs three, so the permit stays
  // available and nobody is served.
  s.add_permits(1);
  EXPECT_EQ(s.waiter_count(), 3u) << "the 1-permit request waits behind the 3-permit one";
  EXPECT_EQ(s.available(), 1u);
  EXPECT_FALSE(s.try_acquire(1)) << "try_acquire does not overtake waiters";
  // With three permits a can run. Its permits come back when it ends, then b takes one, and c has
  // to wait until b has returned it.
  s.add_permits(2);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_TRUE(c.get());
  EXPECT_EQ(log.order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(s.available(), 3u);
}

TEST(Semaphore, CancelledHeadWaiterTakesNothingAndUnblocksTheNext) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 4});
  qp::ManualClock clock;
  qp::Semaphore s(1);
  Log log;
  // Asks for two permits where only one exists, so this request can end only by its timeout.
  auto big = start(rt, acquire_within(&clock, &s, 2, 10s));
  wait_until([&] { return s.waiter_count() == 1; });
  auto small = start(rt, acquire_and_log(&s, 1, 7, &log));
  wait_until([&] { return s.waiter_count() == 2; });
  clock.wait_for_sleepers(1);
  // No permit is released at this point. The next waiter gets going only because the head's
  // departure makes the queue be served again; without that, small.get() would block forever.
  clock.advance(10s);
  EXPECT_FALSE(big.get());
  EXPECT_TRUE(small.get());
  EXPECT_EQ(log.order, std::vector<int>{7});
  EXPECT_EQ(s.available(), 1u) << "no permit leaked or lost";
  EXPECT_EQ(s.waiter_count(), 0u);
}

TEST(Semaphore, CloseFailsWaitersAndLaterAcquires) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  qp::Semaphore s(0);
  auto w = start(rt, acquire_error(&s, 1));
  wait_until([&] { return s.waiter_count() == 1; });
  s.close();
  EXPECT_EQ(w.get().value(), qp::AcquireError::Closed);
  // Closing is lasting: an acquire that starts afterwards fails as well instead of waiting for a
  // permit.
  EXPECT_EQ(rt.block_on(acquire_error(&s, 1)).value(), qp::AcquireError::Closed);
}

TEST(Semaphore, BoundsConcurrencyUnderStress) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 4});
  qp::Semaphore s(3);
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 12; ++i) tasks.push_back(start(rt, bounded_work(&s, 200, &inside, &max_inside)));
  for (auto& t : tasks) t.get();
  // Only the upper bound is checked, since scheduling may keep the observed peak below 3.
  EXPECT_LE(max_inside.load(), 3);
  EXPECT_EQ(s.available(), 3u);
}

// --- Notify ---

TEST(Notify, StoresAtMostOnePermit) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  qp::ManualClock clock;
  qp::Notify n;
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(rt.block_on(notified(&n)));  // the stored permit, at once
  // The first wait used up the stored permit, so this one has to run into its deadline. Advancing
  // before the sleeper is registered would leave it waiting on a clock that no longer moves.
  auto second = start(rt, notified_in_time(&clock, &n, 1s));
  clock.wait_for_sleepers(1);
  clock.advance(1s);
  EXPECT_FALSE(second.get()) << "only one permit was stored";
}

TEST(Notify, NotifyOneWakesOneWaiterInOrder) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  qp::Notify n;
  auto a = start(rt, notified(&n));
  wait_until([&] { return n.waiter_count() == 1; });
  // Started only once a is seen waiting, which fixes a as the first in line.
  auto b = start(rt, notified(&n));
  wait_until([&] { return n.waiter_count() == 2; });
  n.notify_one();
  EXPECT_TRUE(a.get());
  // One waiter left means that the single notification did not wake b too.
  EXPECT_EQ(n.waiter_count(), 1u);
  n.notify_one();
  EXPECT_TRUE(b.get());
}

TEST(Notify, NotifyWaitersWakesAllAndStoresNothing) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  qp::ManualClock clock;
  qp::Notify n;
  std::vector<std::future<bool>> ws;
  for (int i = 0; i < 3; ++i) {
    ws.push_back(start(rt, notified(&n)));
    // Each waiter must be in the queue before notify_waiters runs. It stores nothing, so one that
    // arrived later would never wake and its get() would block.
    wait_until([&] { return n.waiter_count() == static_cast<std::size_t>(i + 1); });
  }
  n.notify_waiters();
  for (auto& w : ws) EXPECT_TRUE(w.get());
  // Starts after the wake-up with nobody else waiting; its timeout shows that no permit was left
  // behind.
  auto later = start(rt, notified_in_time(&clock, &n, 1s));
  clock.wait_for_sleepers(1);
  clock.advance(1s);
  EXPECT_FALSE(later.get());
}

TEST(Notify, CancelledWaiterDoesNotConsumeTheNotification) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  qp::ManualClock clock;
  qp::Notify n;
  auto a = start(rt, notified_in_time(&clock, &n, 1s));
  clock.wait_for_sleepers(1);
  wait_until([&] { return n.waiter_count() == 1; });
  clock.advance(1s);
  // Getting the result first makes sure that the timed-out wait is over before the notification is
  // sent.
  EXPECT_FALSE(a.get());
  n.notify_one();  // nobody waits: stored
  // Would block forever if the notification had been spent on the waiter that timed out.
  EXPECT_TRUE(rt.block_on(notified(&n)));
}
