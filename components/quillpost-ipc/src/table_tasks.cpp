// The entries of the synchronisation, task list and task commands, in the table's order.

#include "command_entries.hpp"

#include <optional>
#include <span>
#include <vector>

#include "bodies.hpp"
#include "quillpost_contracts/model/account_profile.hpp"
#include "quillpost_contracts/model/note.hpp"
#include "quillpost_contracts/model/task.hpp"
#include "quillpost_contracts/support/scheduling.hpp"
#include "quillpost_core/calendars/calendar/calendar_records.hpp"
#include "quillpost_ipc/sync_status.hpp"

namespace quillpost_ipc::commands {

// The span points into an array with static storage, so it stays valid for the life of the
// program. In each entry the template arguments are the command body, the answer type and the
// types of the arguments that the body takes after `call` and `core`.
std::span<const CommandEntry> table_tasks() {
  using namespace entry_types;
  namespace model = quillpost_contracts::model;
  using quillpost_core::reminders::TaskReminderNotice;
  // Names follow the command string in the order of the argument types: "tasks.list" has five
  // types and five names. "offset" and "limit" are both `U32`, so swapping those two names would
  // still compile and hand each value to the other parameter.
  static constexpr CommandEntry entries[] = {
      // synchronisation
      with_core<&sync_now, Nothing, OptId>("sync.now", "account_id"),
      with_core<&sync_status, std::vector<SyncStatus>>("sync.status"),

      // task lists and tasks
      with_core<&tasklists_list, std::vector<model::TaskList>>("tasklists.list"),
      with_core<&tasks_list, std::vector<model::TaskDetail>, OptIds, std::optional<model::TaskStatus>, OptStr,
                U32, U32>("tasks.list", "list_ids", "status", "query", "offset", "limit"),
      with_core<&tasks_get, model::TaskDetail, Id>("tasks.get", "id"),
      with_core<&tasks_reminders_due, std::vector<TaskReminderNotice>>("tasks.reminders_due"),
      with_core<&tasks_reminder_snooze, Nothing, Str, U16>("tasks.reminder_snooze", "key", "minutes"),
      with_core<&tasks_reminder_dismiss, Nothing, Str>("tasks.reminder_dismiss", "key"),
      with_core<&tasks_upsert, model::TaskDetail, model::TaskDraft>("tasks.upsert", "draft"),
      with_core<&tasks_delete, Nothing, Id, Fp>("tasks.delete", "id", "expected_revision"),
  };
  // The array converts to a span that takes its length from the array type, so a new entry needs
  // no count changed elsewhere.
  return entries;
}

}  // namespace quillpost_ipc::commands
