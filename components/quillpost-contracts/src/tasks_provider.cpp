/*
 * Answers a batched task sync with a single sync_tasks call and returns its full result without
 * calling the sink.
 */
#include "quillpost_contracts/provider/tasks_provider.hpp"

#include <utility>

namespace quillpost_contracts::provider {

ProviderFuture<support::TaskChanges> TasksProvider::sync_tasks_in_batches(
    identity::RemoteRef task_list, std::optional<std::string> checkpoint, TaskBatchSink /*sink*/) {
  co_return co_await sync_tasks(std::move(task_list), std::move(checkpoint));
}

}  // namespace quillpost_contracts::provider
