#pragma once
// Clock: the injectable source of time. Every timeout and sleep of the project goes through a Clock, so
// tests drive time with ManualClock and never sleep for real.

#include <chrono>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "quillpost_platform/errors.hpp"

namespace quillpost_platform {

class Clock {
 public:
  using SystemTime = std::chrono::system_clock::time_point;  // UTC wall time
  using SteadyTime = std::chrono::steady_clock::time_point;  // monotonic, for deadlines
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  // Current UTC wall time (timestamps shown or stored).
  virtual SystemTime now() const = 0;
  // Current monotonic time (deadlines, timeouts).
  virtual SteadyTime steady_now() const = 0;

  // Suspends until `deadline`. Errors: Cancelled (through the awaiting coroutine's cancellation slot).
  virtual boost::asio::awaitable<std::expected<void, Cancelled>> sleep_until(SteadyTime deadline) = 0;

  // sleep_until(steady_now() + d). Errors: Cancelled.
  boost::asio::awaitable<std::expected<void, Cancelled>> sleep_for(Duration d);
};

// The real clock (std::chrono clocks and Asio steady timers).
class SystemClock final : public Clock {
 public:
  SystemTime now() const override;
  SteadyTime steady_now() const override;
  boost::asio::awaitable<std::expected<void, Cancelled>> sleep_until(SteadyTime deadline) override;

  // A process-wide instance for production wiring.
  static SystemClock& instance();
};

}  // namespace quillpost_platform
