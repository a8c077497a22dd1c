// The reminder queue of the program: the calendar core's due reminders, claims, snoozes and dismissals,
// for the reminder notifications, which call it from the blocking pool.

#include "back_end_reminders.hpp"

#include <utility>

#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_core/calendars/reminders/reminders.hpp"

namespace quillpost_desktop::mail_notifications {

namespace {

namespace core_reminders = quillpost_core::reminders;

// Adapts the calendar core's asynchronous reminder calls to the blocking queue interface. Each
// method waits in block_on, so it must be called from a thread that may block, not from one that
// runs the runtime's tasks. Core errors are reduced to their message text.
class CoreReminderQueue final : public reminders::ReminderQueue {
 public:
  CoreReminderQueue(quillpost_platform::Runtime& runtime, quillpost_core::Core core)
      : runtime_(runtime), core_(std::move(core)) {}

  std::expected<std::vector<DueReminder>, std::string> pending(bool look_ahead) override {
    auto offered = runtime_.block_on(core_reminders::pending_reminder_notifications(core_, look_ahead));
    if (!offered) return std::unexpected(offered.error().message);
    std::vector<DueReminder> due;
    for (auto& n : *offered) {
      DueReminder reminder;
      reminder.key = std::move(n.key);
      reminder.action_key = std::move(n.action_key);
      reminder.title = std::move(n.title);
      reminder.generation = std::move(n.generation);
      reminder.meeting_url = std::move(n.meeting_url);
      reminder.source_id = n.item_id;
      reminder.when = quillpost_contracts::json::format_date_time(n.start);
      // The two reminder kinds become one flag, and the other methods use it to choose between the
      // task and the event call.
      reminder.task = n.kind == core_reminders::ReminderKind::Task;
      due.push_back(std::move(reminder));
    }
    return due;
  }

  // Rebuilds the core's notification from the fields that pending copied out. Title, start and
  // meeting link are left at their defaults. An error means the claim could not be tried, while
  // the boolean is the core's own answer.
  std::expected<bool, std::string> claim(const DueReminder& reminder) override {
    core_reminders::ReminderNotification notification;
    notification.kind =
        reminder.task ? core_reminders::ReminderKind::Task : core_reminders::ReminderKind::Appointment;
    notification.key = reminder.key;
    notification.generation = reminder.generation;
    notification.action_key = reminder.action_key;
    notification.item_id = reminder.source_id;
    auto claimed = runtime_.block_on(core_reminders::claim_reminder_notification(core_, notification));
    if (!claimed) return std::unexpected(claimed.error().message);
    return *claimed;
  }

  // The key alone does not select the store call; the task flag decides which of the two runs.
  std::expected<void, std::string> dismiss(const DueReminder& reminder) override {
    auto done = reminder.task
                    ? runtime_.block_on(core_reminders::dismiss_task_reminder(core_, reminder.key))
                    : runtime_.block_on(core_reminders::dismiss_event_reminder(core_, reminder.key));
    if (!done) return std::unexpected(done.error().message);
    return {};
  }

  std::expected<void, std::string> snooze(const DueReminder& reminder, int minutes) override {
    // Clamped before the cast, which would otherwise wrap: 70000 minutes becomes 65535 instead of
    // 4464, and -5 becomes 0.
    const auto length = static_cast<std::uint16_t>(minutes < 0 ? 0 : minutes > 65535 ? 65535 : minutes);
    auto done = reminder.task
                    ? runtime_.block_on(core_reminders::snooze_task_reminder(core_, reminder.key, length))
                    : runtime_.block_on(core_reminders::snooze_event_reminder(core_, reminder.key, length));
    if (!done) return std::unexpected(done.error().message);
    return {};
  }

 private:
  // Held by reference, so the runtime must outlive each shared pointer to this queue.
  quillpost_platform::Runtime& runtime_;
  quillpost_core::Core core_;
};

}  // namespace

std::shared_ptr<reminders::ReminderQueue> core_reminder_queue(quillpost_platform::Runtime& runtime,
                                                              quillpost_core::Core core) {
  return std::make_shared<CoreReminderQueue>(runtime, std::move(core));
}

}  // namespace quillpost_desktop::mail_notifications
