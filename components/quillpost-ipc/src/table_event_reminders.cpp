// The entries of the event reminders and moves, in the table's order (after the event changes).

#include "command_entries.hpp"

#include <span>
#include <vector>

#include "bodies.hpp"
#include "quillpost_core/calendars/calendar/calendar_records.hpp"

namespace quillpost_ipc::commands {

std::span<const CommandEntry> table_event_reminders() {
  using namespace entry_types;
  using quillpost_core::reminders::ReminderNotice;
  static constexpr CommandEntry entries[] = {
      with_core<&events_reminders_due, std::vector<ReminderNotice>>("events.reminders_due"),
      with_core<&events_reminder_snooze, Nothing, Str, U16>("events.reminder_snooze", "key", "minutes"),
      with_core<&events_reminder_dismiss, Nothing, Str>("events.reminder_dismiss", "key"),
      with_core<&events_move, Job, Ids, Id>("events.move", "ids", "target_calendar_id"),
      with_core<&events_copy, Job, Ids, Id>("events.copy", "ids", "target_calendar_id"),
  };
  return entries;
}

}  // namespace quillpost_ipc::commands
