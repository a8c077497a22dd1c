// The reminder commands: due appointment reminders (the first of each occurrence) and due task reminders,
// snoozing and dismissing them.

#include <string>
#include <utility>
#include <vector>

#include "bodies.hpp"
#include "quillpost_core/calendars/reminders/reminders.hpp"

namespace quillpost_ipc::commands {

namespace reminders = quillpost_core::reminders;

boost::asio::awaitable<void> events_reminders_due(Call call, Core core) {
  auto groups = co_await reminders::due_event_reminders(core, false);
  if (!groups) co_return call.reject(groups.error());
  std::vector<reminders::ReminderNotice> first;
  for (auto& group : *groups) first.push_back(std::move(group.front()));
  call.resolve_json(quillpost_contracts::json::to_json_text(first));
}

boost::asio::awaitable<void> events_reminder_snooze(Call call, Core core, std::string key,
                                                    std::uint16_t minutes) {
  auto done = co_await reminders::snooze_event_reminder(core, std::move(key), minutes);
  call.answer(done);
}

boost::asio::awaitable<void> events_reminder_dismiss(Call call, Core core, std::string key) {
  auto done = co_await reminders::dismiss_event_reminder(core, std::move(key));
  call.answer(done);
}

boost::asio::awaitable<void> tasks_reminders_due(Call call, Core core) {
  auto due = co_await reminders::due_task_reminders(core, false);
  call.answer(due);
}

boost::asio::awaitable<void> tasks_reminder_snooze(Call call, Core core, std::string key,
                                                   std::uint16_t minutes) {
  auto done = co_await reminders::snooze_task_reminder(core, std::move(key), minutes);
  call.answer(done);
}

boost::asio::awaitable<void> tasks_reminder_dismiss(Call call, Core core, std::string key) {
  auto done = co_await reminders::dismiss_task_reminder(core, std::move(key));
  call.answer(done);
}

}  // namespace quillpost_ipc::commands
