#pragma once
// The tasks part of an account provider.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/provider/provider_future.hpp"
#include "quillpost_contracts/support/remote_task_list.hpp"
#include "quillpost_contracts/support/task_changes.hpp"

namespace quillpost_contracts::provider {

/// An account's task lists and tasks. Obtained from `AccountProvider::tasks`. Tasks travel as
/// whole VTODO texts with their server reference.
class TasksProvider {
 public:
  virtual ~TasksProvider() = default;

  virtual ProviderFuture<std::vector<support::RemoteTaskList>> list_task_lists() = 0;

  /// Without a checkpoint the whole list; with one, possibly only the changes.
  virtual ProviderFuture<support::TaskChanges> sync_tasks(identity::RemoteRef task_list,
                                                          std::optional<std::string> checkpoint) = 0;

  /// The task's VTODO text.
  virtual ProviderFuture<std::string> fetch_task(identity::RemoteRef task) = 0;

  virtual ProviderFuture<identity::RemoteRef> create_task(identity::RemoteRef task_list,
                                                          std::string vtodo) = 0;

  /// Replaces the existing `task`; answers its reference with the new revision.
  virtual ProviderFuture<identity::RemoteRef> update_task(identity::RemoteRef task_list, std::string vtodo,
                                                          identity::RemoteRef task) = 0;

  virtual ProviderFuture<void> delete_task(identity::RemoteRef task) = 0;
};

}  // namespace quillpost_contracts::provider
