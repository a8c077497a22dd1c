#include "quillpost_desktop/change_wake.hpp"

#include <utility>

namespace quillpost_desktop {

boost::asio::awaitable<void> wake_on_changes(
    quillpost_platform::BroadcastReceiver<quillpost_store::StoreChange> changes,
    std::function<bool(const quillpost_store::StoreChange&)> wakes, std::shared_ptr<ChangeWake> state) {
  for (;;) {
    auto got = co_await changes.recv();
    if (!got && got.error().kind != quillpost_platform::RecvError::Kind::Lagged) break;
    if (!got || wakes(*got)) state->wake.notify_one();
  }
  state->ended.store(true);
  state->wake.notify_one();
}

}  // namespace quillpost_desktop
