#include "quillpost_desktop/pending_route.hpp"

#include <utility>

namespace quillpost_desktop {

void PendingRoute::set(AppRoute route) {
  const std::lock_guard lock(mutex_);
  route_ = route;
}

std::optional<AppRoute> PendingRoute::get() const {
  const std::lock_guard lock(mutex_);
  return route_;
}

std::optional<AppRoute> PendingRoute::take() {
  const std::lock_guard lock(mutex_);
  return std::exchange(route_, std::nullopt);
}

}  // namespace quillpost_desktop
