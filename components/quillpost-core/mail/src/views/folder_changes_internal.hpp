#pragma once
// What the folder changes (creating and renaming in folder_changes.cpp, deleting in folder_deletion.cpp)
// share: the account's mail folders under its outbound lock, and the storing of a fresh server list.

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_store/outbound_store.hpp"

namespace quillpost_core::folders {

/// The account's mail folders on the server, with the account synchronised and its outbound lock held,
/// for a folder change made on the server at once.
struct LockedMail {
  quillpost_store::LockFile lock;
  quillpost_contracts::provider::MailFolders* mail = nullptr;
};

/// Error: "Unsupported" "Not supported: Mail folders" when the session has no mail folders; those of
/// `sync_account_and_wait`.
boost::asio::awaitable<std::expected<LockedMail, CoreError>> lock_mail_folders(
    Core core, quillpost_contracts::identity::LocalId account,
    std::shared_ptr<quillpost_contracts::provider::AccountProvider> session);

/// Applies the server's folder list to the store (one storage task), after the id upgrade the provider
/// asks for with it, and answers the account's folders.
boost::asio::awaitable<std::expected<std::vector<quillpost_contracts::model::Folder>, CoreError>>
apply_server_folder_list(Core core, quillpost_contracts::identity::LocalId account,
                         std::vector<quillpost_contracts::support::RemoteFolder> list,
                         std::optional<quillpost_contracts::support::ServerIdUpgrade> upgrade);

/// Whether two folders sit under the same parent on the server (both at the top counts).
inline bool same_server_parent(const std::optional<quillpost_contracts::identity::RemoteRef>& a,
                               const std::optional<quillpost_contracts::identity::RemoteRef>& b) {
  if (!a || !b) return !a && !b;
  return a->remote_id == b->remote_id;
}

}  // namespace quillpost_core::folders
