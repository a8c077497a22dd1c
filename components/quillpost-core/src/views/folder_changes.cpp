#include "quillpost_core/views/folder_changes.hpp"
#include "quillpost_platform/result.hpp"

#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core_task_internal.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_core/sync_requests.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/outbound_store.hpp"

namespace quillpost_core::folders {

namespace model = quillpost_contracts::model;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::behaviour_of;
using quillpost_store::Store;

namespace {

CoreError bad_name() {
  return protocol_error("Enter a folder name of 1 to 255 bytes without slashes or control characters");
}

CoreError mail_folders_unsupported() {
  return core_error("Unsupported", "Not supported: Mail folders", false);
}

quillpost_contracts::provider::MailFolders* mail_of(
    const std::shared_ptr<quillpost_contracts::provider::AccountProvider>& session) {
  return session ? session->mail() : nullptr;
}

bool same_parent(const std::optional<RemoteRef>& a, const std::optional<RemoteRef>& b) {
  if (!a || !b) return !a && !b;
  return a->remote_id == b->remote_id;
}

/// Applies the server's folder list to the store (one storage task), after the id upgrade the provider
/// asks for with it, and answers the account's folders.
boost::asio::awaitable<std::expected<std::vector<model::Folder>, CoreError>> apply_list(
    Core core, LocalId account, std::vector<quillpost_contracts::support::RemoteFolder> list,
    std::optional<quillpost_contracts::support::ServerIdUpgrade> upgrade) {
  auto apply = [account, list = std::move(list), upgrade = std::move(upgrade)](const Store& store) {
    return quillpost_store::remote::apply_server_folders(store, account.value(), list, upgrade);
  };
  auto applied = co_await run_storage_task(core, apply);
  co_return applied;
}

}  // namespace

boost::asio::awaitable<std::expected<quillpost_store::LockFile, CoreError>> sync_account_and_wait(
    Core core, LocalId account) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto take = [&core, account]() -> std::expected<quillpost_store::LockFile, CoreError> {
      auto lock = quillpost_store::lock_outbound_file(core.store(), account.value());
      if (!lock) return std::unexpected(storage_error_to_core(lock.error()));
      return std::move(*lock);
    };
    auto lock = co_await run_blocking_task(core.blocking_pool(), "Folder worker stopped", take);
    if (!lock && lock.error().message == texts::kAccountBusy && Clock::now() < deadline) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                      std::chrono::milliseconds(250));
      boost::system::error_code ignored;
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
      continue;
    }
    if (!lock) co_return std::unexpected(lock.error());
    QP_CO_CHECK(core.scheduler().schedule_account_sync(core.store(), core.services(), account, false));
    co_return std::move(*lock);
  }
}

namespace {

/// The account's mail folders on the server, with the account synchronised and its outbound lock held,
/// for a folder change made on the server at once.
struct LockedMail {
  quillpost_store::LockFile lock;
  quillpost_contracts::provider::MailFolders* mail = nullptr;
};

boost::asio::awaitable<std::expected<LockedMail, CoreError>> lock_mail_folders(
    Core core, LocalId account, std::shared_ptr<quillpost_contracts::provider::AccountProvider> session) {
  QP_CO_LET(auto lock, sync_account_and_wait(core, account));
  auto* mail = mail_of(session);
  if (mail == nullptr) co_return std::unexpected(mail_folders_unsupported());
  co_return LockedMail{std::move(lock), mail};
}

}  // namespace

std::expected<void, CoreError> validate_folder_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return std::unexpected(bad_name());
  namespace unicode = quillpost_platform::unicode;
  const auto cps = unicode::decode_utf8(name);
  if (!cps || unicode::is_white_space(cps->front()) || unicode::is_white_space(cps->back())) {
    return std::unexpected(bad_name());
  }
  for (char32_t cp : *cps) {
    if (cp == U'/' || cp == U'\\' || unicode::is_control(cp)) return std::unexpected(bad_name());
  }
  return {};
}

boost::asio::awaitable<std::expected<model::Folder, CoreError>> create_folder(Core core, LocalId account,
                                                                              std::optional<LocalId> parent,
                                                                              std::string name) {
  QP_CO_CHECK(validate_folder_name(name));
  const bool local = account == core.local_folders();
  auto job = [account, parent, &name, local](const Store& store) -> std::expected<model::Folder, CoreError> {
    if (parent) {
      auto folder =
          QP_TRY(quillpost_core::detail::converted(quillpost_store::get_folder(store, parent->value())));
      if (folder.account_id != account || folder.is_virtual || !folder.can_create_child ||
          folder.role == model::FolderRole::Outbox) {
        return std::unexpected(protocol_error("Choose an ordinary folder in this account"));
      }
    }
    if (!local) return model::Folder{};
    std::optional<std::int64_t> parent_row;
    if (parent) parent_row = parent->value();
    return quillpost_core::detail::converted(
        quillpost_store::create_folder(store, account.value(), parent_row, name));
  };
  auto created = co_await detail::run_core_task(core, job);
  if (!created || local) co_return created;
  auto session = core.scheduler().account_session(account);
  if (!session || !*session) {
    co_return std::unexpected(core_error(
        "Network", "Connect this account before creating a folder. Your entered name is retained.", true));
  }
  const auto capabilities = co_await (*session)->capabilities();
  const bool allowed = capabilities.mail_import &&
                       (capabilities.folder_hierarchy || behaviour_of((*session)->kind()).labels_as_folders);
  if (!allowed)
    co_return std::unexpected(
        core_error("Unsupported", "Not supported: Creating folders in this account", false));
  std::optional<RemoteRef> parent_ref;
  if (parent) {
    auto read = [parent](const Store& store) { return quillpost_store::get_folder(store, parent->value()); };
    QP_CO_LET(auto folder, run_storage_task(core, read));
    parent_ref = folder.remote;
  }
  QP_CO_LET(auto locked, lock_mail_folders(core, account, *session));
  auto* mail = locked.mail;
  auto list = co_await mail->list_folders();
  if (!list) co_return std::unexpected(provider_error_to_core(list.error()));
  std::optional<std::string> remote_id;
  for (const auto& folder : *list) {
    if (folder.name == name && same_parent(folder.parent, parent_ref)) {
      remote_id = folder.remote.remote_id;
      break;
    }
  }
  if (!remote_id) {
    auto made = co_await mail->create_folder(parent_ref, name);
    if (!made) co_return std::unexpected(provider_error_to_core(made.error()));
    remote_id = made->remote.remote_id;
    // The server's own listing of the new folder carries what the creation answer cannot: its role (a
    // special-use attribute, or a well-known name such as "Drafts") and what it allows.
    auto relisted = co_await mail->list_folders();
    if (relisted &&
        std::ranges::any_of(*relisted, [&](const auto& f) { return f.remote.remote_id == *remote_id; })) {
      *list = std::move(*relisted);
    } else {
      std::erase_if(*list, [&](const auto& folder) { return folder.remote.remote_id == *remote_id; });
      list->push_back(std::move(*made));
    }
  }
  auto upgrade = mail->server_id_upgrade(*list);
  QP_CO_LET(auto applied, apply_list(core, account, *list, std::move(upgrade)));
  auto stored = std::find_if(applied.begin(), applied.end(), [&](const model::Folder& folder) {
    return folder.remote.remote_id == *remote_id;
  });
  if (stored == applied.end()) co_return std::unexpected(core_error("NotFound", "Item not found", false));
  // The next pass keeps the new folder current; a scheduler that cannot be reached now changes nothing.
  (void)core.scheduler().schedule_account_sync(core.store(), core.services(), account, false);
  co_return *stored;
}

boost::asio::awaitable<std::expected<void, CoreError>> rename_folder(Core core, LocalId folder_id,
                                                                     std::string name) {
  QP_CO_CHECK(validate_folder_name(name));
  const LocalId local = core.local_folders();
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
  auto session = core.scheduler().account_session(account);
  if (!session || !*session)
    co_return std::unexpected(protocol_error("Connect this account before renaming a folder"));
  auto read = [folder_id](const Store& store) {
    return quillpost_store::get_folder(store, folder_id.value());
  };
  QP_CO_LET(auto folder, run_storage_task(core, read));
  QP_CO_LET(auto locked, lock_mail_folders(core, account, *session));
  auto* mail = locked.mail;
  auto list = co_await mail->list_folders();
  if (!list) co_return std::unexpected(provider_error_to_core(list.error()));
  auto record = std::find_if(list->begin(), list->end(),
                             [&](const auto& f) { return f.remote.remote_id == folder.remote.remote_id; });
  if (record == list->end())
    co_return std::unexpected(protocol_error("Folder no longer exists on the server"));
  if (record->role) co_return std::unexpected(protocol_error("Built-in folders cannot be renamed"));
  for (const auto& other : *list) {
    if (other.remote.remote_id != record->remote.remote_id && same_parent(other.parent, record->parent) &&
        other.name == name) {
      co_return std::unexpected(protocol_error("A folder with this name already exists"));
    }
  }
  if (record->name != name) {
    if (behaviour_of((*session)->kind()).replays_folder_changes) {
      // IMAP renames move a whole subtree: the server side is prepared now and the replay carries it out.
      auto prepared = co_await mail->prepare_folder_rename(folder.remote, name);
      if (!prepared) co_return std::unexpected(provider_error_to_core(prepared.error()));
      auto queue = [folder_id, &name, &prepared](const Store& store) {
        return quillpost_store::trash::queue_folder_rename(store, folder_id.value(), name, *prepared);
      };
      QP_CO_AWAIT_CHECK(run_storage_task(core, queue));
      locked.lock.close();
      (void)co_await request_sync(core, account);
      co_return std::expected<void, CoreError>{};
    }
    auto renamed = co_await mail->rename_folder(folder.remote, name);
    if (!renamed) co_return std::unexpected(provider_error_to_core(renamed.error()));
  }
  auto fresh = co_await mail->list_folders();
  if (!fresh) co_return std::unexpected(provider_error_to_core(fresh.error()));
  auto upgrade = mail->server_id_upgrade(*fresh);
  QP_CO_AWAIT_CHECK(apply_list(core, account, *fresh, std::move(upgrade)));
  co_return std::expected<void, CoreError>{};
}

boost::asio::awaitable<std::expected<void, CoreError>> delete_folder(Core core, LocalId folder_id,
                                                                     bool permanent) {
  const LocalId local = core.local_folders();
  if (permanent) {
    auto queue = [folder_id](const Store& store) {
      return quillpost_store::trash::queue_recursive_folder_deletion(store, folder_id.value(), true, false,
                                                                     std::nullopt, std::nullopt);
    };
    QP_CO_LET(auto queued, run_storage_task(core, queue));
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
    auto queue = [folder_id, &prepared](const Store& store) {
      return quillpost_store::trash::queue_recursive_folder_deletion(store, folder_id.value(), true, true,
                                                                     *prepared, std::nullopt);
    };
    QP_CO_AWAIT_CHECK(run_storage_task(core, queue));
    locked.lock.close();
    (void)co_await request_sync(core, account);
    co_return std::expected<void, CoreError>{};
  }

  auto queue = [folder_id](const Store& store) {
    return quillpost_store::trash::queue_recursive_folder_deletion(store, folder_id.value(), true, true,
                                                                   std::nullopt, std::nullopt);
  };
  QP_CO_AWAIT_CHECK(run_storage_task(core, queue));
  (void)co_await request_sync(core, account);
  co_return std::expected<void, CoreError>{};
}

boost::asio::awaitable<std::expected<void, CoreError>> set_shared_folder_sync(Core core, LocalId folder_id,
                                                                              bool enabled) {
  auto job = [folder_id, enabled](const Store& store) -> std::expected<LocalId, CoreError> {
    auto folder =
        QP_TRY(quillpost_core::detail::converted(quillpost_store::get_folder(store, folder_id.value())));
    if (!folder.is_shared || !folder.owner)
      return std::unexpected(core_error("Auth", "Permission denied", false));
    QP_CHECK(quillpost_core::detail::converted(
        quillpost_store::set_shared_folder_sync(store, folder_id.value(), enabled)));
    return folder.account_id;
  };
  QP_CO_LET(auto account, detail::run_core_task(core, job));
  // The choice is stored; a sync that cannot be asked for now comes with the next pass.
  if (enabled) (void)co_await request_sync(core, account);
  co_return std::expected<void, CoreError>{};
}

}  // namespace quillpost_core::folders
