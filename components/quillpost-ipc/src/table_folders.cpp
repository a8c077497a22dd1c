// The entries of the folder and job commands, in the table's order.

#include "command_entries.hpp"

#include <optional>
#include <span>
#include <vector>

#include "bodies.hpp"
#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_core/mail/views/folder_tree.hpp"

namespace quillpost_ipc::commands {

// Holds the folder commands and the job commands in one table of fifteen entries. The job commands
// after jobs.list each take a single job id, and all but jobs.get answer with Nothing. Moving and
// copying a folder to another account are stated through unsupported, with Job as the result type.
std::span<const CommandEntry> table_folders() {
  using namespace entry_types;
  namespace model = quillpost_contracts::model;
  using quillpost_core::views::FolderNode;
  // The "permanent" argument is a plain bool in folders.empty but an OptBool in folders.delete, so
  // the delete body also has to deal with no value. folders.create takes two ids in a row, of
  // which only the parent_id is optional.
  static constexpr CommandEntry entries[] = {
      // folders
      with_core<&folders_tree, std::vector<FolderNode>, OptId>("folders.tree", "account_id"),
      with_core<&folders_set_shared_sync, Nothing, Id, bool>("folders.set_shared_sync", "id", "enabled"),
      with_core<&folders_create, model::Folder, Id, OptId, Str>("folders.create", "account_id", "parent_id",
                                                                "name"),
      with_core<&folders_rename, Nothing, Id, Str>("folders.rename", "id", "name"),
      with_core<&folders_mark_all_read, U32, Id>("folders.mark_all_read", "id"),
      with_core<&folders_empty, U32, Id, bool>("folders.empty", "id", "permanent"),
      with_core<&folders_delete, Nothing, Id, OptBool>("folders.delete", "id", "permanent"),
      unsupported<Job, Id, Id, OptId>("folders.move_to_account", "folder_id", "target_account_id",
                                      "target_parent_id"),
      unsupported<Job, Id, Id, OptId>("folders.copy_to_account", "folder_id", "target_account_id",
                                      "target_parent_id"),

      // jobs
      with_core<&jobs_list, std::vector<Job>>("jobs.list"),
      with_core<&jobs_get, JobDetail, Id>("jobs.get", "id"),
      with_core<&jobs_pause, Nothing, Id>("jobs.pause", "id"),
      with_core<&jobs_resume, Nothing, Id>("jobs.resume", "id"),
      with_core<&jobs_cancel, Nothing, Id>("jobs.cancel", "id"),
      with_core<&jobs_retry_failed, Nothing, Id>("jobs.retry_failed", "id"),
  };
  // Callers share this one array, since the span copies no entries.
  return entries;
}

}  // namespace quillpost_ipc::commands
