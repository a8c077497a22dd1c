#include "quillpost_platform/runtime.hpp"
#include "quillpost_platform/blocking_each.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace qp = quillpost_platform;
namespace asio = boost::asio;

namespace {

asio::awaitable<int> answer() { co_return 42; }

struct ThreadCheck {
  bool on_io = false;
  bool on_pool = false;
  std::thread::id id;
};

asio::awaitable<std::pair<ThreadCheck, ThreadCheck>> check_blocking(qp::Runtime* rt) {
  ThreadCheck inside = co_await rt->blocking([rt] {
    return ThreadCheck{rt->on_io_thread(), qp::BlockingPool::on_pool_thread(), std::this_thread::get_id()};
  });
  ThreadCheck after{rt->on_io_thread(), qp::BlockingPool::on_pool_thread(), std::this_thread::get_id()};
  co_return std::pair{inside, after};
}

asio::awaitable<std::expected<std::string, int>> blocking_expected(qp::Runtime* rt, bool ok) {
  auto r = co_await rt->blocking([ok]() -> std::expected<std::string, int> {
    if (!ok) return std::unexpected(7);
    return std::string("done");
  });
  co_return r;
}

asio::awaitable<void> blocking_void(qp::Runtime* rt, std::atomic<int>* counter) {
  co_await rt->blocking([counter] { counter->fetch_add(1); });
}

asio::awaitable<void> set_promise(std::promise<int>* p) {
  p->set_value(5);
  co_return;
}

}  // namespace

TEST(Runtime, DefaultsToAtLeastTwoThreads) {
  qp::Runtime rt;
  EXPECT_GE(rt.io_thread_count(), 2u);
}

TEST(Runtime, BlockOnReturnsValue) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  EXPECT_EQ(rt.block_on(answer()), 42);
  EXPECT_FALSE(rt.on_io_thread());
}

TEST(Runtime, SpawnRunsDetachedTask) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  std::promise<int> p;
  auto f = p.get_future();
  rt.spawn(set_promise(&p));
  EXPECT_EQ(f.get(), 5);
}

TEST(Runtime, BlockingRunsOffTheIoThreadsAndResumesOnThem) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  auto [inside, after] = rt.block_on(check_blocking(&rt));
  EXPECT_FALSE(inside.on_io);
  EXPECT_TRUE(inside.on_pool);
  EXPECT_TRUE(after.on_io);
  EXPECT_FALSE(after.on_pool);
  EXPECT_NE(inside.id, after.id);
}

TEST(Runtime, ItsBlockingPoolIsFoundFromAnyOfItsExecutors) {
  // Code that holds only an executor (a provider's connection strand) finds the runtime's pool; an
  // executor of another context finds none.
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  qp::Runtime other(qp::Runtime::Options{.io_threads = 2});
  EXPECT_EQ(qp::blocking_pool_of(rt.executor()), &rt.blocking_pool());
  EXPECT_EQ(qp::blocking_pool_of(asio::make_strand(rt.executor())), &rt.blocking_pool());
  EXPECT_EQ(qp::blocking_pool_of(other.executor()), &other.blocking_pool());
  asio::io_context plain;
  EXPECT_EQ(qp::blocking_pool_of(plain.get_executor()), nullptr);
}

TEST(Runtime, BlockingReturnsExpected) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  EXPECT_EQ(rt.block_on(blocking_expected(&rt, true)).value(), "done");
  EXPECT_EQ(rt.block_on(blocking_expected(&rt, false)).error(), 7);
}

TEST(Runtime, BlockingPoolIsBounded) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2, .blocking_threads = 3});
  std::atomic<int> counter{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 25; ++j) rt.block_on(blocking_void(&rt, &counter));
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(counter.load(), 100);
  EXPECT_LE(rt.blocking_pool().thread_count(), 3u);
}

namespace {

// A capture that counts its live copies and notices being destroyed twice, so that a lost or doubled
// destruction of a callable's captures shows without a sanitizer too.
struct Tracked {
  static inline std::atomic<int> live{0};
  static inline std::atomic<int> destroyed_twice{0};
  static constexpr std::uint32_t kAlive = 0xA11CE;
  std::string text;
  std::uint32_t mark = kAlive;

  explicit Tracked(std::string t) : text(std::move(t)) { live.fetch_add(1); }
  Tracked(const Tracked& other) : text(other.text) { live.fetch_add(1); }
  Tracked(Tracked&& other) noexcept : text(std::move(other.text)) { live.fetch_add(1); }
  ~Tracked() {
    if (mark != kAlive) destroyed_twice.fetch_add(1);
    mark = 0;
    live.fetch_sub(1);
  }
};

// Longer than any small-string buffer, so the strings live on the heap and a second free is a real one.
std::string long_text(int i) {
  return "a text long enough to leave the small buffer, number " + std::to_string(i);
}

// Each form hands the pool a lambda that owns strings and awaits the call directly, as a temporary; every
// one answers the size of the text it was built with. The lambdas are named before the co_await: g++ 12
// relocates an aggregate temporary built inside a co_await expression (a closure is one) and destroys it
// twice, whoever receives it.
using OwningForm = asio::awaitable<std::size_t> (*)(qp::Runtime*, int);

asio::awaitable<std::size_t> two_strings_moved(qp::Runtime* rt, int i) {
  auto work = [a = long_text(i), b = long_text(i)] { return (a.size() + b.size()) / 2; };
  co_return co_await qp::blocking(rt->blocking_pool(), std::move(work));
}

asio::awaitable<std::size_t> copied_through_the_runtime(qp::Runtime* rt, int i) {
  const auto work = [t = Tracked(long_text(i))] { return t.text; };
  co_return (co_await rt->blocking(work)).size();
}

asio::awaitable<std::size_t> expected_result(qp::Runtime* rt, int i) {
  auto work = [a = Tracked(long_text(i)), b = long_text(i)]() -> std::expected<std::string, int> {
    return a.text + b;
  };
  auto both = co_await qp::blocking(rt->blocking_pool(), std::move(work));
  co_return both ? both->size() / 2 : 0;
}

asio::awaitable<std::size_t> no_result(qp::Runtime* rt, int i) {
  std::size_t size = 0;
  auto work = [t = Tracked(long_text(i)), &size] { size = t.text.size(); };
  co_await qp::blocking(rt->blocking_pool(), std::move(work));
  co_return size;
}

asio::awaitable<bool> run_form(qp::Runtime* rt, OwningForm form, int rounds) {
  bool right = true;
  for (int i = 0; i < rounds; ++i) right = right && (co_await form(rt, i)) == long_text(i).size();
  co_return right;
}

}  // namespace

TEST(Runtime, BlockingOwnsItsCallableExactlyOnce) {
  const std::pair<const char*, OwningForm> forms[] = {
      {"two strings moved in", &two_strings_moved},
      {"copied through the runtime", &copied_through_the_runtime},
      {"expected result", &expected_result},
      {"no result", &no_result}};
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2, .blocking_threads = 4});
  for (const auto& [what, form] : forms) {
    SCOPED_TRACE(what);
    // Several callers at once, so the pool threads destroy callables while the io threads resume others.
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int c = 0; c < 3; ++c) {
      callers.emplace_back([&, form = form] {
        if (!rt.block_on(run_form(&rt, form, 200))) wrong.fetch_add(1);
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(Tracked::destroyed_twice.load(), 0);
    EXPECT_EQ(Tracked::live.load(), 0) << "every capture was destroyed exactly once";
  }
}

TEST(Runtime, StopIsIdempotent) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 3});
  EXPECT_EQ(rt.block_on(answer()), 42);
  rt.stop();
  rt.stop();
}

#include "quillpost_platform/broadcast.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/notify.hpp"
#include "quillpost_platform/timeout.hpp"

namespace {

// The frame owns its receiver, which owns the queue holding the frame's waiter: only the runtime's
// shut-down can break that cycle (checked by LeakSanitizer at exit).
asio::awaitable<void> forever_receiving(qp::BroadcastReceiver<int> rx, std::atomic<int>* started) {
  started->fetch_add(1);
  for (;;) {
    auto r = co_await rx.recv();
    if (!r && r.error().kind == qp::RecvError::Kind::Closed) co_return;
  }
}

asio::awaitable<void> forever_timing_out(qp::ManualClock* clock, std::shared_ptr<qp::Notify> n,
                                         std::atomic<int>* started) {
  started->fetch_add(1);
  auto r = co_await qp::with_timeout(*clock, std::chrono::hours(1), n->notified());
  (void)r;
}

}  // namespace

TEST(Runtime, DestroysSuspendedTasksOnShutdown) {
  auto [tx, rx] = qp::broadcast_channel<int>(4);
  qp::ManualClock clock;
  std::atomic<int> started{0};
  {
    qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
    rt.spawn(forever_receiving(std::move(rx), &started));
    rt.spawn(forever_receiving(tx.subscribe(), &started));
    rt.spawn(forever_timing_out(&clock, std::make_shared<qp::Notify>(), &started));
    clock.wait_for_sleepers(1);
    while (started.load() < 3) std::this_thread::yield();
  }
  EXPECT_EQ(tx.receiver_count(), 0u) << "the frames (and their receivers) were destroyed";
}

namespace {

// Every part runs once, on a pool thread; the parts run at the same time (each waits until all have
// started, which a one-at-a-time run would never reach); the caller resumes after the last one.
asio::awaitable<std::vector<int>> run_parts(qp::Runtime* rt, std::size_t count,
                                            std::atomic<std::size_t>* started, std::atomic<bool>* all_met) {
  std::vector<int> ran(count, 0);
  auto part = [&](std::size_t i) {
    ran[i] += qp::BlockingPool::on_pool_thread() ? 1 : 100;
    started->fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started->load() < count && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (started->load() < count) all_met->store(false);
  };
  co_await qp::blocking_each(rt->blocking_pool(), count, part);
  EXPECT_TRUE(rt->on_io_thread());
  co_return ran;
}

}  // namespace

namespace {

asio::awaitable<std::size_t> run_quick_parts(qp::Runtime* rt, std::size_t rounds) {
  std::size_t total = 0;
  for (std::size_t round = 0; round < rounds; ++round) {
    std::vector<std::size_t> out(8, 0);
    auto part = [&](std::size_t i) { out[i] = i + 1; };
    co_await qp::blocking_each(rt->blocking_pool(), out.size(), part);
    for (auto v : out) total += v;
  }
  co_return total;
}

}  // namespace

// Parts that return at once can all be done, and the caller resumed on another io thread, while the
// thread that handed them to the pool is still in its loop: nothing of the awaiting side may be read
// after the last part is handed over (the address sanitizer sees it when it is).
TEST(Runtime, BlockingEachWithPartsThatReturnAtOnce) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 4, .blocking_threads = 8});
  // Threads that only spin, more than the machine has cores, so that a thread is often preempted
  // right after handing over a part.
  std::atomic<bool> done{false};
  std::vector<std::jthread> spinners;
  for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); ++i) {
    spinners.emplace_back([&done] {
      while (!done.load(std::memory_order_relaxed)) {
      }
    });
  }
  constexpr std::size_t kRounds = 3000;
  EXPECT_EQ(rt.block_on(run_quick_parts(&rt, kRounds)), kRounds * 36);
  done.store(true);
}

TEST(Runtime, BlockingEachRunsEveryPartAtOnceAndResumesAfterTheLast) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2, .blocking_threads = 4});
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{4}}) {
    std::atomic<std::size_t> started{0};
    std::atomic<bool> all_met{true};
    const auto ran = rt.block_on(run_parts(&rt, count, &started, &all_met));
    EXPECT_EQ(ran, std::vector<int>(count, 1)) << count;
    EXPECT_TRUE(all_met.load()) << count;
  }
}
