#include "quillpost_core/mail/views/folder_changes.hpp"
#include "quillpost_platform/result.hpp"

#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core_task_internal.hpp"
#include "folder_changes_internal.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/folder_store.hpp"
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

}  // namespace

boost::asio::awaitable<std::expected<std::vector<model::Folder>, CoreError>> apply_server_folder_list(
    Core core, LocalId account, std::vector<quillpost_contracts::support::RemoteFolder> list,
    std::optional<quillpost_contracts::support::ServerIdUpgrade> upgrade) {
  auto apply = [account, list = std::move(list), upgrade = std::move(upgrade)](const Store& store) {
    return quillpost_store::remote::apply_server_folders(store, account.value(), list, upgrade);
  };
  auto applied = co_await run_storage_task(core, apply);
  co_return applied;
}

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

boost::asio::awaitable<std::expected<LockedMail, CoreError>> lock_mail_folders(
    Core core, LocalId account, std::shared_ptr<quillpost_contracts::provider::AccountProvider> session) {
  QP_CO_LET(auto lock, sync_account_and_wait(core, account));
  auto* mail = mail_of(session);
  if (mail == nullptr) co_return std::unexpected(mail_folders_unsupported());
  co_return LockedMail{std::move(lock), mail};
}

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

namespace {

/// The server id of the folder `name` under `parent` in a server's list, if it has one.
std::optional<std::string> listed_folder(const std::vector<quillpost_contracts::support::RemoteFolder>& list,
                                         std::string_view name, const std::optional<RemoteRef>& parent) {
  for (const auto& folder : list) {
    if (folder.name == name && same_server_parent(folder.parent, parent)) return folder.remote.remote_id;
  }
  return std::nullopt;
}

/// The server's list with the folder `name` under `parent` in it, and that folder's server id: an existing
/// folder of the name is used, otherwise it is made. With `take_made_meanwhile`, a creation the server
/// refuses is followed by a second listing, and a folder of the name found there is used.
boost::asio::awaitable<
    std::expected<std::pair<std::vector<quillpost_contracts::support::RemoteFolder>, std::string>, CoreError>>
find_or_make_on_server(quillpost_contracts::provider::MailFolders* mail, std::optional<RemoteRef> parent,
                       std::string name, bool take_made_meanwhile) {
  auto list = co_await mail->list_folders();
  if (!list) co_return std::unexpected(provider_error_to_core(list.error()));
  if (auto existing = listed_folder(*list, name, parent)) co_return std::pair{std::move(*list), *existing};
  auto made = co_await mail->create_folder(parent, name);
  if (made) {
    std::string remote_id = made->remote.remote_id;
    std::erase_if(*list, [&](const auto& folder) { return folder.remote.remote_id == remote_id; });
    list->push_back(std::move(*made));
    co_return std::pair{std::move(*list), std::move(remote_id)};
  }
  auto refused = provider_error_to_core(made.error());
  if (!take_made_meanwhile) co_return std::unexpected(refused);
  // Another save of this program, or another program, may have made the folder after the listing: the
  // server then refuses to make it again (an IMAP server with ALREADYEXISTS, RFC 5530). An IMAP refusal
  // comes as a Network failure like a lost connection, so that one is listed again too (without a
  // connection the second listing fails and the refusal is the answer).
  auto again = co_await mail->list_folders();
  if (!again) co_return std::unexpected(refused);
  auto meanwhile = listed_folder(*again, name, parent);
  if (!meanwhile) co_return std::unexpected(refused);
  co_return std::pair{std::move(*again), std::move(*meanwhile)};
}

boost::asio::awaitable<std::expected<model::Folder, CoreError>> create_folder_in(
    Core core, LocalId account, std::optional<LocalId> parent, std::string name, bool take_made_meanwhile) {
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
  auto session = QP_CO_TRY(core.scheduler().account_session(account));
  if (!session) {
    co_return std::unexpected(core_error(
        "Network", "Connect this account before creating a folder. Your entered name is retained.", true));
  }
  const auto capabilities = co_await session->capabilities();
  const bool allowed = capabilities.mail_import &&
                       (capabilities.folder_hierarchy || behaviour_of(session->kind()).labels_as_folders);
  if (!allowed)
    co_return std::unexpected(
        core_error("Unsupported", "Not supported: Creating folders in this account", false));
  std::optional<RemoteRef> parent_ref;
  if (parent) {
    auto read = [parent](const Store& store) { return quillpost_store::get_folder(store, parent->value()); };
    QP_CO_LET(auto folder, run_storage_task(core, read));
    parent_ref = folder.remote;
  }
  QP_CO_LET(auto locked, lock_mail_folders(core, account, session));
  auto* mail = locked.mail;
  QP_CO_LET(auto found, find_or_make_on_server(mail, parent_ref, name, take_made_meanwhile));
  auto& [list, made_id] = found;
  const auto& remote_id = made_id;  // a name the comparison below can capture
  // A list in a new form of the server ids is applied with the provider's upgrade of the stored ones;
  // applied without it, every folder stored under the old form would be taken as gone and lose its rows.
  auto upgrade = mail->server_id_upgrade(list);
  QP_CO_LET(auto applied, apply_server_folder_list(core, account, list, std::move(upgrade)));
  auto stored = std::find_if(applied.begin(), applied.end(), [&](const model::Folder& folder) {
    return folder.remote.remote_id == remote_id;
  });
  if (stored == applied.end()) co_return std::unexpected(core_error("NotFound", "Item not found", false));
  // The next pass keeps the new folder current; a scheduler that cannot be reached now changes nothing.
  (void)core.scheduler().schedule_account_sync(core.store(), core.services(), account, false);
  co_return *stored;
}

}  // namespace

boost::asio::awaitable<std::expected<model::Folder, CoreError>> create_folder(Core core, LocalId account,
                                                                              std::optional<LocalId> parent,
                                                                              std::string name) {
  auto created = co_await create_folder_in(core, account, parent, std::move(name), false);
  co_return created;
}

boost::asio::awaitable<std::expected<model::Folder, CoreError>> create_message_folder(Core core,
                                                                                      LocalId account,
                                                                                      std::string name) {
  auto created = co_await create_folder_in(core, account, std::nullopt, std::move(name), true);
  co_return created;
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
