#pragma once
// The notifications of the program's back end: the new-mail watcher and the actions behind the buttons
// of new-mail notifications, both over the core; the reminder path up to the calendar core.

#include <cstdint>
#include <memory>

#include "quillpost_core/object/core.hpp"
#include "quillpost_desktop/desktop_notifications.hpp"
#include "quillpost_desktop/reminder_notifications.hpp"
#include "quillpost_platform/broadcast.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_store/store_change.hpp"
#include "shell_windows.hpp"

namespace quillpost_desktop::mail_notifications {

/// Creates the request queue and, the first time in the process, starts the notification client with
/// it; then starts the reminder watcher (when there is a reminder queue) and the new-mail watcher. Main
/// thread or any thread.
void start_notifications(quillpost_platform::Runtime& runtime, quillpost_core::Core core, ShellWindows& shell,
                         std::shared_ptr<reminders::ReminderQueue> reminder_queue = nullptr);

/// Keeps the launcher badge at the unread inbox count and turns claimed new-mail notices into
/// notifications. Runs until the store's change channel closes. The subscription is taken by the caller
/// before the task starts.
boost::asio::awaitable<void> watch_new_mail(
    quillpost_platform::Runtime* runtime, quillpost_core::Core core, ShellWindows* shell,
    quillpost_platform::BroadcastReceiver<quillpost_store::StoreChange> changes);

/// "Open" or "Delete" pressed on the notification of a new-mail notice. Failures reach the windows as the
/// "notification" event.
boost::asio::awaitable<void> handle_notification_action(quillpost_platform::Runtime* runtime,
                                                        quillpost_core::Core core, ShellWindows* shell,
                                                        std::int64_t notice_id,
                                                        MailNotificationAction action);

/// Emits the "notification" event with kind "error", the translated title and body and no action.
void emit_error_notification(ShellWindows& shell, std::string_view title, std::string_view body);

}  // namespace quillpost_desktop::mail_notifications
