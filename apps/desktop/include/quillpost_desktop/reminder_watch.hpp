#pragma once
// The task that runs the reminder passes: one at once, one every REMINDER_TICK_SECONDS (ticks missed while
// the task could not run come one after the other), and one at once on every change of events, tasks,
// accounts or settings, or when notices were missed. Passes run one after the other on the blocking pool;
// wake-ups during a pass make one more pass after it.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "quillpost_platform/blocking_pool.hpp"
#include "quillpost_platform/broadcast.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_store/store_change.hpp"

namespace quillpost_desktop::mail_notifications::reminders {

/// Whether a store change can change which reminders are due (snoozes and dismissals write reminder
/// states, announced as settings changes).
bool wakes_reminders(const quillpost_store::StoreChange& change);

/// Runs until the change channel closes. `clock` and `pool` outlive the task; `pass` runs on the pool.
boost::asio::awaitable<void> watch_reminders(
    quillpost_platform::Clock* clock, quillpost_platform::BlockingPool* pool,
    quillpost_platform::BroadcastReceiver<quillpost_store::StoreChange> changes, std::function<void()> pass);

}  // namespace quillpost_desktop::mail_notifications::reminders
