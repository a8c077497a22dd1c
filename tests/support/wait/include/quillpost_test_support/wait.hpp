#pragma once
// Waiting in a test for what another thread, a server or another process does: the condition is checked
// until it holds, and the bound only turns a hang into a failure. A fixed pause before an assertion is slow
// where the work is quick and fails where the machine is busy.

#include <chrono>
#include <thread>

namespace quillpost_test_support {

/// Checks `condition` every `interval` until it holds (true) or `bound` has passed (false).
template <typename Condition>
bool wait_until(Condition&& condition, std::chrono::steady_clock::duration bound = std::chrono::seconds(30),
                std::chrono::steady_clock::duration interval = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace quillpost_test_support
