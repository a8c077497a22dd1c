#pragma once
// The reminder queue of the program over the calendar core.

#include <memory>

#include "quillpost_core/object/core.hpp"
#include "quillpost_desktop/reminder_notifications.hpp"
#include "quillpost_platform/runtime.hpp"

namespace quillpost_desktop::mail_notifications {

/// The core's due reminders and their claims, snoozes and dismissals, for the reminder notifications. Its
/// calls block and run on the blocking pool, never on an io thread.
std::shared_ptr<reminders::ReminderQueue> core_reminder_queue(quillpost_platform::Runtime& runtime,
                                                              quillpost_core::Core core);

}  // namespace quillpost_desktop::mail_notifications
