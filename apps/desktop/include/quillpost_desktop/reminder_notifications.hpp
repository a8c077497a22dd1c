#pragma once
// Reminder notifications: each due reminder is shown once per generation, shown reminders that are no
// longer due are closed, and the buttons dismiss, postpone or open the reminder or its meeting. Written
// against the calendar core's reminder queue as an interface, so that the path is whole before that
// core exists; every function here blocks and runs on the blocking pool.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_desktop/desktop_notifications.hpp"

namespace quillpost_desktop::mail_notifications::reminders {

/// The calendar core's reminder queue, as the reminder notifications use it. Errors are the failure's
/// user-facing message.
class ReminderQueue {
 public:
  virtual ~ReminderQueue() = default;
  /// The due reminders, appointments and tasks, in the core's order; `look_ahead` adds the snoozed ones and
  /// those due within the next two days (the form a reminder's action is looked up in).
  virtual std::expected<std::vector<DueReminder>, std::string> pending(bool look_ahead) = 0;
  /// Records the showing of this generation and action key; true only the first time, and only while
  /// the reminder is not dismissed and its account is known and not being removed.
  virtual std::expected<bool, std::string> claim(const DueReminder& reminder) = 0;
  virtual std::expected<void, std::string> dismiss(const DueReminder& reminder) = 0;
  virtual std::expected<void, std::string> snooze(const DueReminder& reminder, int minutes) = 0;
};

/// What the reminder path asks of the program.
struct ReminderShell {
  /// Hands a request to the notification client without waiting; false when it was not taken.
  std::function<bool(NotificationRequest request)> send;
  /// Emits the "notification" event: kind "error", the translated title, the body as given.
  std::function<void(std::string_view title, std::string body)> error_notice;
  /// Opens a web or mail link with the desktop's handler. Errors: the message to show.
  std::function<std::expected<void, std::string>(std::string_view url)> open_external;
  /// Brings the main window forward and emits "reminder:open"; false when the event could not be emitted.
  std::function<bool(const DueReminder& reminder)> open_reminder;
};

/// One pass of the watcher: the retain request with every due reminder's action key, then the claim and
/// Show request of at most `REMINDER_BATCH` newly due reminders (records with an invalid key or a claim
/// that is not new are skipped; one that cannot be handed over gets the notice "Reminder could not be
/// displayed" and keeps its receipt). A failed listing ends the pass silently.
void reminder_pass(ReminderQueue& queue, const ReminderShell& shell, const Translate& translate);

/// A button pressed on a reminder notification: Dismiss (nothing when no longer due), Snooze by
/// `NOTIFICATION_SNOOZE_MINUTES`, Open meeting, Open. Failures give one notice with the action's title
/// and "<message> <hint>", each translated.
void handle_reminder_action(ReminderQueue& queue, const ReminderShell& shell, const Translate& translate,
                            std::string_view action_key, ReminderNotificationAction action);

/// Opens a reminder's meeting link as every link that leaves the program is opened: the external link check
/// decides, and the desktop's link handler gets the link as the check normalised it. Blocking: call it from
/// the blocking pool. Errors: the opener's message ("Invalid external link", "Only web links and email
/// addresses without embedded credentials can be opened", "Could not open link in the system browser", "The
/// system could not open this link. Check your default browser or email app and try again").
std::expected<void, std::string> open_meeting_link(std::string_view url);

}  // namespace quillpost_desktop::mail_notifications::reminders
