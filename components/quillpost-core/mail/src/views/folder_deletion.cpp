// Deleting a mail folder: at once in Local Folders, on the server at once for labels, and otherwise
// recorded for the replay (a move to the trash, or a permanent deletion of the folder and its messages).
#include "quillpost_core/mail/views/folder_changes.hpp"
#include "quillpost_platform/result.hpp"

#include "folder_changes_internal.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"

namespace quillpost_core::folders {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::provider::behaviour_of;
using quillpost_store::Store;

// Tries the routes in a fixed order: permanent deletion, Local Folders, labels, accounts that
// replay folder changes, then the remaining accounts. On the recorded routes success means that
// the store holds the deletion, not that the server has carried it out. The outcome of the sync
// request is dropped there because a later sync can still replay the record.
boost::asio::awaitable<std::expected<void, CoreError>> delete_folder(Core core, LocalId folder_id,
                                                                     bool permanent) {
  const LocalId local = core.local_folders();
  if (permanent) {
    auto queue = [folder_id](const Store& store) {
      // The first flag is true wherever a folder is deleted and false where empty_folder only
      // empties one. The second is false for permanent deletions and true on the two trash routes
      // below.
      return quillpost_store::trash::queue_recursive_folder_deletion(store, folder_id.value(), true, false,
                                                                     std::nullopt, std::nullopt);
    };
    QP_CO_LET(auto queued, run_storage_task(core, queue));
    // The account comes from the queued record, as this route never loads the folder itself.
    const LocalId account = LocalId::from_row(queued.account_id);
    // Recorded: the replay carries it out, with this sync or a later one.
    if (account != local) (void)co_await request_sync(core, account);
    co_return std::expected<void, CoreError>{};
  }
  auto read = [folder_id](const Store& store) {
    return quillpost_store::get_folder(store, folder_id.value());
  };
  QP_CO_LET(auto folder, run_storage_task(core, read));
  if (!folder.can_delete || folder.shared_role)
    co_return std::unexpected(core_error("Auth", "Permission denied", false));
  // Local Folders end here, without a session, lock or sync request; an error from the store is
  // the caller's answer.
  if (folder.account_id == local) {
    auto remove = [folder_id](const Store& store) {
      return quillpost_store::delete_empty_folder(store, folder_id.value());
    };
    co_return co_await run_storage_task(core, remove);
  }
  const LocalId account = folder.account_id;
  auto kind_of = [account](const Store& store) {
    return quillpost_store::load_account_settings(store, account.value());
  };
  QP_CO_LET(auto settings, run_storage_task(core, kind_of));

  if (behaviour_of(settings.kind).labels_as_folders) {
    // Read a second time because the row may have changed while the settings were loaded. The role
    // checks and the remote reference sent to the server both use this later reading.
    QP_CO_LET(auto again, run_storage_task(core, read));
    if (again.role || again.shared_role || again.is_virtual) {
      co_return std::unexpected(protocol_error("Built-in folders cannot be deleted"));
    }
    auto session = core.scheduler().account_session(account);
    if (!session || !*session)
      co_return std::unexpected(protocol_error("Connect this account before deleting a label"));
    QP_CO_LET(auto locked, lock_mail_folders(core, account, *session));
    auto* mail = locked.mail;
    auto deleted = co_await mail->delete_folder(again.remote);
    if (!deleted) co_return std::unexpected(provider_error_to_core(deleted.error()));
    locked.lock.close();
    // This route changes nothing in the store itself, so the sync has to bring the deletion back
    // from the server. That is why a failed request is returned here and not dropped; by then the
    // server has already deleted the label.
    co_return co_await request_sync(core, account);
  }

  if (behaviour_of(settings.kind).replays_folder_changes) {
    auto session = core.scheduler().account_session(account);
    if (!session || !*session)
      co_return std::unexpected(protocol_error("Connect this IMAP account before moving a folder"));
    QP_CO_LET(auto locked, lock_mail_folders(core, account, *session));
    auto* mail = locked.mail;
    auto prepared = co_await mail->prepare_folder_trash(folder.remote);
    if (!prepared) co_return std::unexpected(provider_error_to_core(prepared.error()));
    // Recorded while the lock is still held, so the prepared trash step and its record belong to
    // one locked stretch. A failed preparation returns before this point and leaves nothing
    // queued.
    auto queue = [folder_id, &prepared](const Store& store) {
      return quillpost_store::trash::queue_recursive_folder_deletion(store, folder_id.value(), true, true,
                                                                     *prepared, std::nullopt);
    };
    QP_CO_AWAIT_CHECK(run_storage_task(core, queue));
    locked.lock.close();
    (void)co_await request_sync(core, account);
    co_return std::expected<void, CoreError>{};
  }

  // Nothing is asked of the server on this route, so the folder can be deleted without a session;
  // the record waits for a sync.
  auto queue = [folder_id](const Store& store) {
    return quillpost_store::trash::queue_recursive_folder_deletion(store, folder_id.value(), true, true,
                                                                   std::nullopt, std::nullopt);
  };
  QP_CO_AWAIT_CHECK(run_storage_task(core, queue));
  (void)co_await request_sync(core, account);
  co_return std::expected<void, CoreError>{};
}

}  // namespace quillpost_core::folders
