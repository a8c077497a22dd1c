#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "quillpost_platform/notify.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_platform/when_all.hpp"
#include "test_util.hpp"

namespace qp = quillpost_platform;
namespace asio = boost::asio;
using qp_test::wait_until;

namespace {

// Each of the two waits for the other to have started: run one after the other, they never end.
asio::awaitable<int> first_of_pair(qp::Notify* mine, qp::Notify* other) {
  mine->notify_one();
  auto r = co_await other->notified();
  co_return r ? 1 : -1;
}

asio::awaitable<std::string> second_of_pair(qp::Notify* mine, qp::Notify* other) {
  mine->notify_one();
  auto r = co_await other->notified();
  co_return r ? "two" : "cancelled";
}

asio::awaitable<void> nothing_to_give(std::atomic<int>* ran) {
  ++*ran;
  co_return;
}

// Ends on a blocking-pool thread's answer, which comes back while the other task may still be starting.
asio::awaitable<int> answer_from_elsewhere(qp::Runtime* rt, int value) {
  const int answer = co_await rt->blocking([value] { return value; });
  co_return answer;
}

// Busy for a while as it starts, before its first suspension.
asio::awaitable<int> slow_to_start(int value) {
  volatile int spin = 0;
  for (int i = 0; i < 20000; ++i) spin = spin + 1;
  co_return value;
}

asio::awaitable<int> throws_after_a_hop(qp::Runtime* rt) {
  co_await rt->blocking([] {});
  throw std::runtime_error("task failed");
}

asio::awaitable<bool> waits_until_cancelled(qp::Notify* never, std::atomic<int>* started) {
  ++*started;
  auto r = co_await never->notified();
  co_return !r.has_value();
}

asio::awaitable<void> fails(qp::Runtime* rt) { co_await throws_after_a_hop(rt); }

asio::awaitable<void> records_its_cancellation(qp::Notify* never, std::atomic<int>* started,
                                               std::optional<bool>* cancelled) {
  *cancelled = co_await waits_until_cancelled(never, started);
}

asio::awaitable<void> fails_beside_a_waiter(qp::Runtime* rt, qp::Notify* never, std::atomic<int>* started,
                                            std::optional<bool>* cancelled) {
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(fails(rt));
  tasks.push_back(records_its_cancellation(never, started, cancelled));
  co_await qp::when_all(std::move(tasks));
}

asio::awaitable<void> waits_twice_until_cancelled(qp::Notify* never, std::atomic<int>* started,
                                                  std::tuple<bool, bool>* outcome) {
  *outcome =
      co_await qp::when_all(waits_until_cancelled(never, started), waits_until_cancelled(never, started));
}

}  // namespace

TEST(WhenAll, TasksRunTogetherAndGiveTheirValuesInOrder) {
  qp::Runtime rt;
  qp::Notify a_started;
  qp::Notify b_started;
  std::atomic<int> ran = 0;
  auto [one, two, none] = rt.block_on(qp::when_all(
      first_of_pair(&a_started, &b_started), second_of_pair(&b_started, &a_started), nothing_to_give(&ran)));
  EXPECT_EQ(one, 1);
  EXPECT_EQ(two, "two");
  EXPECT_EQ(none, std::monostate{});
  EXPECT_EQ(ran.load(), 1);
  rt.block_on(qp::when_all(std::vector<asio::awaitable<void>>{}));
}

// A task that ends on another thread while the group still starts the next one: the group's start, its
// tie to the caller and its count never meet the end of a task on another thread (the sanitizer build
// finds a leak or a use after free in a group that lets them).
TEST(WhenAll, ATaskThatEndsWhileTheNextOneStartsLeavesNothingBehind) {
  qp::Runtime rt(qp::Runtime::Options{4, 8});
  auto rounds = [](qp::Runtime* runtime) -> asio::awaitable<int> {
    int sum = 0;
    for (int i = 0; i < 2000; ++i) {
      auto [a, b] = co_await qp::when_all(answer_from_elsewhere(runtime, 1), slow_to_start(2));
      sum += a + b;
    }
    co_return sum;
  };
  EXPECT_EQ(rt.block_on(rounds(&rt)), 6000);
}

TEST(WhenAll, AnExceptionCancelsTheOtherTasksAndIsRethrownOnceAllHaveEnded) {
  qp::Runtime rt;
  qp::Notify never;
  std::atomic<int> started = 0;
  std::optional<bool> cancelled;
  EXPECT_THROW(rt.block_on(fails_beside_a_waiter(&rt, &never, &started, &cancelled)), std::runtime_error);
  ASSERT_TRUE(cancelled.has_value()) << "the other task had not ended";
  EXPECT_TRUE(*cancelled);
}

TEST(WhenAll, CancellingTheCallerCancelsEveryTask) {
  qp::Runtime rt;
  qp::Notify never;
  std::atomic<int> started = 0;
  std::atomic<bool> ended = false;
  std::tuple<bool, bool> outcome{false, false};
  asio::cancellation_signal signal;
  asio::co_spawn(rt.executor(), waits_twice_until_cancelled(&never, &started, &outcome),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr) { ended = true; }));
  ASSERT_TRUE(wait_until([&] { return started.load() == 2; }));
  asio::post(rt.executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(wait_until([&] { return ended.load(); }));
  EXPECT_TRUE(std::get<0>(outcome));
  EXPECT_TRUE(std::get<1>(outcome));
}
