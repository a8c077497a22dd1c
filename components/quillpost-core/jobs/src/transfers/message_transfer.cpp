/*
 * Admits a copy or move of mail and starts it. start_message_transfer fetches the accounts, has
 * record_message_transfer check the request and write the job within one core task, then asks the
 * accounts to synchronise and starts a run. The job is written last, so a request refused by the
 * checks leaves none behind. The caller gets the job as it was recorded, without waiting for the
 * transfer.
 */
#include "quillpost_core/jobs/transfers/message_transfer.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core_task_internal.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_core/jobs/job_runner.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/transfer_store.hpp"
#include "transfer_runs_internal.hpp"

namespace quillpost_core::transfers {

namespace model = quillpost_contracts::model;
using quillpost_contracts::identity::LocalId;
using quillpost_store::Store;

namespace {

CoreError not_found() { return core_error("NotFound", "Item not found", false); }
CoreError permission_denied() { return core_error("Auth", "Permission denied", false); }
CoreError no_transfer() {
  return core_error("Unsupported", "Not supported: This account does not support mail transfer", false);
}

}  // namespace

// The order of the checks decides which error is reported: the number of ids, the target folder,
// the messages, then the accounts. The source account is that of the first message.
std::expected<model::Job, CoreError> record_message_transfer(const Store& store,
                                                             const std::vector<LocalId>& ids,
                                                             const std::vector<model::Account>& accounts,
                                                             LocalId target, bool move) {
  if (ids.empty() || ids.size() > 256)
    return std::unexpected(protocol_error("Select between 1 and 256 messages"));
  auto folder = quillpost_store::get_folder(store, target.value());
  if (!folder) {
    if (folder.error() == quillpost_store::StoreError::not_found()) return std::unexpected(not_found());
    return std::unexpected(storage_error_to_core(folder.error()));
  }
  // A virtual folder is refused even if it says that items can be added.
  if (folder->is_virtual || !folder->can_add_items) return std::unexpected(permission_denied());
  auto first =
      QP_TRY(quillpost_core::detail::converted(quillpost_store::get_message(store, ids.front().value())));
  // A move takes messages out of their folders, so one message in a folder that forbids removal
  // refuses the whole request.
  if (move) {
    for (const LocalId id : ids) {
      auto message =
          QP_TRY(quillpost_core::detail::converted(quillpost_store::get_message(store, id.value())));
      auto source = quillpost_store::get_folder(store, message.folder_id.value());
      if (!source) return std::unexpected(storage_error_to_core(source.error()));
      if (!source->can_remove_items) return std::unexpected(permission_denied());
    }
  }
  // Answers a pointer into the caller's vector, good only while that vector is unchanged, or null
  // for an unknown account. The null check must come before both are dereferenced for
  // check_mail_transfer.
  auto find = [&accounts](LocalId id) -> const model::Account* {
    auto it =
        std::find_if(accounts.begin(), accounts.end(), [id](const model::Account& a) { return a.id == id; });
    return it == accounts.end() ? nullptr : &*it;
  };
  const model::Account* source = find(first.account_id);
  const model::Account* destination = find(folder->account_id);
  if (source == nullptr || destination == nullptr) return std::unexpected(not_found());
  if (!model::check_mail_transfer(*source, *destination, move)) return std::unexpected(no_transfer());
  std::vector<std::int64_t> rows;
  rows.reserve(ids.size());
  for (const LocalId id : ids) rows.push_back(id.value());
  return quillpost_core::detail::converted(
      quillpost_store::transfers::create_message_transfer(store, rows, target.value(), move));
}

boost::asio::awaitable<std::expected<model::Job, CoreError>> start_message_transfer(Core core,
                                                                                    std::vector<LocalId> ids,
                                                                                    LocalId target,
                                                                                    bool move) {
  QP_CO_LET(auto accounts, list_accounts(core));
  // Captures by reference hold because ids and accounts live in this coroutine's frame, which
  // stays until the awaited task has answered.
  auto record = [&ids, &accounts, target, move](const Store& store) {
    return record_message_transfer(store, ids, accounts, target, move);
  };
  QP_CO_LET(auto job, quillpost_core::detail::run_core_task(core, record));
  // The job is recorded; syncs that cannot be asked for now come with the next passes.
  co_await jobs::sync_job_accounts(core, job);
  // Without a spawner the run starts on the caller's own executor, where spawn_transfer_run still
  // keeps a job from running twice.
  if (core.job_spawner()) {
    core.job_spawner()(core, job.id);
  } else {
    auto executor = co_await boost::asio::this_coro::executor;
    detail::spawn_transfer_run(executor, core, job.id);
  }
  co_return job;
}

jobs::JobSpawner make_job_spawner(quillpost_platform::Runtime& runtime) {
  return jobs::make_job_runner(runtime);
}

}  // namespace quillpost_core::transfers
