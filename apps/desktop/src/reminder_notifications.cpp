#include "quillpost_desktop/reminder_notifications.hpp"

#include "quillpost_ipc/external_links.hpp"

namespace quillpost_desktop::mail_notifications::reminders {

void reminder_pass(ReminderQueue& queue, const ReminderShell& shell, const Translate& translate) {
  auto due = queue.pending(false);
  if (!due) return;
  // Every due reminder is retained, not only the ones this pass shows: the client closes the others.
  NotificationRequest::RetainReminders retain;
  for (const auto& reminder : *due) retain.action_keys.push_back(reminder.action_key);
  (void)shell.send(NotificationRequest{std::move(retain)});
  std::size_t shown = 0;
  for (const auto& reminder : *due) {
    if (!is_reminder_key(reminder.key)) continue;
    const auto claimed = queue.claim(reminder);
    if (!claimed || !*claimed) continue;
    ++shown;
    // The receipt stays when the client cannot take it: this showing is not tried again.
    if (!shell.send(
            NotificationRequest{NotificationRequest::Show{reminder_notification(reminder, translate)}})) {
      shell.error_notice("Reminder could not be displayed",
                         translate("Open Calendar or Tasks to review and dismiss this reminder."));
    }
    if (shown >= REMINDER_BATCH) return;
  }
}

void handle_reminder_action(ReminderQueue& queue, const ReminderShell& shell, const Translate& translate,
                            std::string_view action_key, ReminderNotificationAction action) {
  const auto fail = [&](std::string_view message) {
    const auto texts = reminder_failure_texts(action);
    shell.error_notice(texts.title, translate(message) + " " + translate(texts.hint));
  };
  if (!is_reminder_key(action_key)) {
    fail("Invalid reminder key");
    return;
  }
  // The action's reminder may be snoozed by now, or shown ahead of its time: the look-ahead form finds it.
  auto due = queue.pending(true);
  if (!due) {
    fail(due.error());
    return;
  }
  const DueReminder* found = nullptr;
  for (const auto& reminder : *due) {
    if (reminder.action_key == action_key) {
      found = &reminder;
      break;
    }
  }
  constexpr std::string_view kGone = "This reminder is no longer available.";
  switch (action) {
    case ReminderNotificationAction::Dismiss: {
      // Dismissed elsewhere already: nothing to say.
      if (found == nullptr) return;
      if (auto done = queue.dismiss(*found); !done) fail(done.error());
      return;
    }
    case ReminderNotificationAction::Snooze: {
      if (found == nullptr) return fail(kGone);
      if (auto done = queue.snooze(*found, NOTIFICATION_SNOOZE_MINUTES); !done) fail(done.error());
      return;
    }
    case ReminderNotificationAction::OpenMeeting: {
      if (found == nullptr || !found->meeting_url)
        return fail("This meeting is no longer available. Open Calendar to review the appointment.");
      if (auto opened = shell.open_external(*found->meeting_url); !opened) fail(opened.error());
      return;
    }
    case ReminderNotificationAction::Open: {
      if (found == nullptr) return fail(kGone);
      if (!shell.open_reminder(*found)) fail("The appointment could not be opened");
      return;
    }
  }
}

std::expected<void, std::string> open_meeting_link(std::string_view url) {
  auto opened = quillpost_ipc::open_external_link(url);
  if (!opened) return std::unexpected(std::move(opened.error().message));
  return {};
}

}  // namespace quillpost_desktop::mail_notifications::reminders
