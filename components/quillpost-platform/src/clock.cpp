#include "quillpost_platform/clock.hpp"

#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace quillpost_platform {

asio::awaitable<std::expected<void, Cancelled>> Clock::sleep_for(Duration d) {
  auto r = co_await sleep_until(steady_now() + d);
  co_return r;
}

Clock::SystemTime SystemClock::now() const { return std::chrono::system_clock::now(); }
Clock::SteadyTime SystemClock::steady_now() const { return std::chrono::steady_clock::now(); }

asio::awaitable<std::expected<void, Cancelled>> SystemClock::sleep_until(SteadyTime deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  boost::system::error_code ec;
  try {
    std::tie(ec) = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  } catch (const boost::system::system_error&) {
    co_return std::unexpected(Cancelled{});  // the coroutine was cancelled before the wait began
  }
  if (ec) co_return std::unexpected(Cancelled{});
  co_return std::expected<void, Cancelled>{};
}

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

}  // namespace quillpost_platform
