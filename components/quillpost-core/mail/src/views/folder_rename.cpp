// Renaming a mail folder: at once in Local Folders and on servers that rename folders directly, recorded
// for the replay on those that replay folder changes.
#include "quillpost_core/mail/views/folder_changes.hpp"
#include "quillpost_platform/result.hpp"

#include "core_task_internal.hpp"
#include "folder_changes_internal.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_store/folder_store.hpp"

namespace quillpost_core::folders {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::provider::behaviour_of;
using quillpost_store::Store;

// A local rename is finished by the first storage task. For a server account the new name is
// checked against a list fetched under the outbound lock, and the rename is then either recorded
// for the replay or made at once, followed by storing a fresh list.
boost::asio::awaitable<std::expected<void, CoreError>> rename_folder(Core core, LocalId folder_id,
                                                                     std::string name) {
  QP_CO_CHECK(validate_folder_name(name));
  const LocalId local = core.local_folders();
  // Answers nothing when the rename was made in the store, and the account id when the server has
  // to take part. The rights are checked before that split, so they hold for both cases.
  auto job = [folder_id, &name,
              local](const Store& store) -> std::expected<std::optional<LocalId>, CoreError> {
    auto folder =
        QP_TRY(quillpost_core::detail::converted(quillpost_store::get_folder(store, folder_id.value())));
    if (!folder.can_rename || folder.shared_role || folder.role || folder.is_virtual) {
      return std::unexpected(protocol_error("Built-in folders cannot be renamed"));
    }
    if (folder.account_id != local) return folder.account_id;
    QP_CHECK(
        quillpost_core::detail::converted(quillpost_store::rename_folder(store, folder_id.value(), name)));
    return std::nullopt;
  };
  QP_CO_LET(auto done, detail::run_core_task(core, job));
  if (!done) co_return std::expected<void, CoreError>{};
  const LocalId account = *done;
  // A failed lookup returns its own error here; a lookup that succeeds without a session gets the
  // message below.
  auto session = QP_CO_TRY(core.scheduler().account_session(account));
  if (!session) co_return std::unexpected(protocol_error("Connect this account before renaming a folder"));
  auto read = [folder_id](const Store& store) {
    return quillpost_store::get_folder(store, folder_id.value());
  };
  QP_CO_LET(auto folder, run_storage_task(core, read));
  QP_CO_LET(auto locked, lock_mail_folders(core, account, session));
  auto* mail = locked.mail;
  auto list = co_await mail->list_folders();
  if (!list) co_return std::unexpected(provider_error_to_core(list.error()));
  // Matched by remote id and not by name, since the name on the server may differ from the stored
  // one.
  auto record = std::find_if(list->begin(), list->end(),
                             [&](const auto& f) { return f.remote.remote_id == folder.remote.remote_id; });
  if (record == list->end())
    co_return std::unexpected(protocol_error("Folder no longer exists on the server"));
  if (record->role) co_return std::unexpected(protocol_error("Built-in folders cannot be renamed"));
  // Only siblings count, and names are compared exactly. Renaming "Bills" to "Taxes" is refused
  // beside another "Taxes", but allowed when that one sits under a different parent. The folder
  // itself is left out, so keeping its name is no clash.
  for (const auto& other : *list) {
    if (other.remote.remote_id != record->remote.remote_id &&
        same_server_parent(other.parent, record->parent) && other.name == name) {
      co_return std::unexpected(protocol_error("A folder with this name already exists"));
    }
  }
  // When the server already has the wanted name, no rename is sent, but the list is still fetched
  // and stored below, which brings a stale stored name up to date.
  if (record->name != name) {
    if (behaviour_of(session->kind()).replays_folder_changes) {
      // IMAP renames move a whole subtree: the server side is prepared now and the replay carries it out.
      auto prepared = co_await mail->prepare_folder_rename(folder.remote, name);
      if (!prepared) co_return std::unexpected(provider_error_to_core(prepared.error()));
      auto queue = [folder_id, &name, &prepared](const Store& store) {
        return quillpost_store::trash::queue_folder_rename(store, folder_id.value(), name, *prepared);
      };
      QP_CO_AWAIT_CHECK(run_storage_task(core, queue));
      // This route returns without storing a fresh list: until the replay has run, the server
      // would still report the old name.
      locked.lock.close();
      (void)co_await request_sync(core, account);
      co_return std::expected<void, CoreError>{};
    }
    auto renamed = co_await mail->rename_folder(folder.remote, name);
    if (!renamed) co_return std::unexpected(provider_error_to_core(renamed.error()));
  }
  // The first list was taken before the rename and would put the old name back. The lock is still
  // held while the fresh list is stored, and no sync is requested because the store takes the
  // result directly.
  auto fresh = co_await mail->list_folders();
  if (!fresh) co_return std::unexpected(provider_error_to_core(fresh.error()));
  // As after a creation: the stored ids take the list's form first (see create_folder).
  auto upgrade = mail->server_id_upgrade(*fresh);
  QP_CO_AWAIT_CHECK(apply_server_folder_list(core, account, *fresh, std::move(upgrade)));
  co_return std::expected<void, CoreError>{};
}

}  // namespace quillpost_core::folders
