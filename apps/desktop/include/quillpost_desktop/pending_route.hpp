#pragma once
// The latest route link the program received, kept until the page has been brought to it.

#include <mutex>
#include <optional>

#include "quillpost_desktop/app_route.hpp"

namespace quillpost_desktop {

/// Holds at most one route; each accepted link replaces the previous one. Thread-safe.
class PendingRoute {
 public:
  void set(AppRoute route);
  std::optional<AppRoute> get() const;
  /// Empties the slot and answers what it held.
  std::optional<AppRoute> take();

 private:
  mutable std::mutex mutex_;
  std::optional<AppRoute> route_;
};

}  // namespace quillpost_desktop
