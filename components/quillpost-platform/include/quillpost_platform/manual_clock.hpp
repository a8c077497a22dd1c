#pragma once
// ManualClock: a Clock for tests. Time stands still until the test calls advance(); sleepers whose
// deadline is reached are then woken in deadline order (equal deadlines in the order they started).

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>

#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/detail/waiter.hpp"

namespace quillpost_platform {

class ManualClock final : public Clock {
 public:
  // Starts at `start` wall time (default 2024-01-01T00:00:00Z) and an arbitrary steady time.
  explicit ManualClock(SystemTime start = SystemTime(std::chrono::seconds(1704067200)));

  SystemTime now() const override;
  SteadyTime steady_now() const override;
  // Completes at once when `deadline` is not in the future. Errors: Cancelled (the sleeper leaves the
  // queue).
  boost::asio::awaitable<std::expected<void, Cancelled>> sleep_until(SteadyTime deadline) override;

  // Moves both times forward by `d` (negative values are ignored) and wakes the sleepers that are due.
  void advance(Duration d);
  // Sleepers currently waiting.
  std::size_t sleeper_count() const;
  // Blocks the calling plain thread until at least `n` sleepers wait (the deterministic way to let
  // coroutines reach their sleep before advancing).
  void wait_for_sleepers(std::size_t n) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  SystemTime wall_;
  SteadyTime steady_;
  std::multimap<SteadyTime, detail::WaiterPtr> sleepers_;
};

}  // namespace quillpost_platform
