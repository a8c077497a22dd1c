#pragma once
// The count the shell last published on the program's launcher entry.

#include <cstdint>
#include <mutex>
#include <optional>

namespace quillpost_desktop {

/// The new mail watcher finds the unread count on every pass (its timer runs one every 30 s); the shell
/// publishes it only when it differs from the count last published, so that a pass with nothing new
/// neither wakes the main thread nor sends the desktop the same signal again.
class LauncherBadge {
 public:
  /// Whether publishing `count` would change what the launcher shows (no count at all for 0 and below).
  bool changes(std::int64_t count) const {
    std::lock_guard lock(mutex_);
    return shown_ != shown(count);
  }
  /// Records that `count` was published.
  void published(std::int64_t count) {
    std::lock_guard lock(mutex_);
    shown_ = shown(count);
  }

 private:
  static std::int64_t shown(std::int64_t count) { return count > 0 ? count : 0; }

  mutable std::mutex mutex_;
  std::optional<std::int64_t> shown_;
};

}  // namespace quillpost_desktop
