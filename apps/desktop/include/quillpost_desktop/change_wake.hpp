#pragma once
// The wake-ups of a watcher that runs passes one after the other: a timer and the store's changes ask for
// passes, the pass loop waits for them. Several requests while a pass runs give one more pass.

#include <atomic>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "quillpost_platform/broadcast.hpp"
#include "quillpost_platform/notify.hpp"
#include "quillpost_store/store_change.hpp"

namespace quillpost_desktop {

struct ChangeWake {
  quillpost_platform::Notify wake;
  std::atomic<bool> ended{false};
};

/// Asks `state` for a pass on every change `wakes` accepts, and when notices were missed; when the channel
/// closes, marks `state` ended and wakes it once more.
boost::asio::awaitable<void> wake_on_changes(
    quillpost_platform::BroadcastReceiver<quillpost_store::StoreChange> changes,
    std::function<bool(const quillpost_store::StoreChange&)> wakes, std::shared_ptr<ChangeWake> state);

}  // namespace quillpost_desktop
