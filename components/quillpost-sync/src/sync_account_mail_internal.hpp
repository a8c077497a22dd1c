#pragma once
// What the mail part of a pass keeps between its steps, shared by the folder steps (sync_account_mail.cpp)
// and the reconciliation of moved and deleted messages across the account (mail_moved_and_deleted.cpp).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/support/mail_changes.hpp"
#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_sync/mail/mail_progress.hpp"
#include "quillpost_sync/mail/sync_account_mail.hpp"

namespace quillpost_contracts::provider {
class MailProvider;
class MailSync;
}  // namespace quillpost_contracts::provider

namespace quillpost_sync::mail {

// The short names the mail steps' sources share.
namespace qc = quillpost_contracts;
namespace qs = quillpost_store;
using qc::identity::LocalId;
using qc::identity::RemoteRef;
using qc::provider::ProviderError;
using qc::provider::ProviderErrorKind;
using qc::support::MailChanges;
using qc::support::RemoteMessage;

template <class T>
using MailResult = std::expected<T, SyncError>;

inline SyncError mail_provider_failure(quillpost_contracts::provider::ProviderError e) {
  return SyncError::provider(std::move(e));
}

/// One stored folder membership of a message with a server identity.
struct MessageMembership {
  quillpost_contracts::identity::RemoteRef remote;
  quillpost_contracts::identity::LocalId folder_id;
  quillpost_contracts::DateTime received_at;
};

/// Everything one mail part keeps between its steps.
struct MailPass {
  explicit MailPass(quillpost_store::Store s) : store(std::move(s)) {}
  SyncEnvironment env;
  quillpost_store::Store store;
  std::int64_t account = 0;
  std::shared_ptr<quillpost_contracts::provider::AccountProvider> provider;
  actor::StatusSender* status = nullptr;
  MailSyncContext context;
  std::set<std::string> server_folder_ids;
  std::optional<std::vector<MessageMembership>> snapshot;
  std::vector<FolderOutcome> outcomes;
  // Messages the server could not give in this pass, over all folders.
  std::uint64_t unreadable = 0;
};

/// What the server gave for one folder, before any of it is stored.
struct FetchedFolder {
  FolderOutcome outcome;
  quillpost_contracts::support::MailChanges delta;
  bool first_sync = true;
  std::uint64_t unreadable = 0;
};

/// The folder step's reading: the folder's changes since its checkpoint.
boost::asio::awaitable<MailResult<FetchedFolder>> fetch_mail_folder(
    const MailPass* pass, quillpost_contracts::provider::MailSync* mail,
    quillpost_contracts::model::Folder folder, std::uint64_t done, std::uint64_t total);

/// The folder step's storing: removals worked out on a first synchronisation, non-destructive changes
/// written at once (staged when large), removals kept for the final step.
boost::asio::awaitable<MailResult<void>> store_mail_folder(MailPass* pass, bool tracks_memberships,
                                                           FetchedFolder fetched);

/// Says how many of the account's folders were checked, and which one is read now.
void publish_folders_checked(actor::StatusSender& status, MailProgress::FoldersChecked p);

/// Folder reconciliation: the server's folders into the store, the subscribed folders in order
/// (Inbox first), and the first look at an empty account's Inbox.
boost::asio::awaitable<MailResult<std::vector<quillpost_contracts::model::Folder>>> reconcile_mail_folders(
    MailPass* pass, quillpost_contracts::provider::MailProvider* mail);

/// Reads the account's folder memberships into `pass->snapshot`, once per pass.
boost::asio::awaitable<MailResult<void>> load_mail_snapshot(MailPass* pass);

/// Follows this pass's removals across the account: a message left in no folder is looked up again
/// on the server and, when found, turned into a move; what is not found is confirmed gone.
boost::asio::awaitable<MailResult<void>> reconcile_moved_and_deleted(
    MailPass* pass, quillpost_contracts::provider::MailProvider* mail,
    std::vector<quillpost_contracts::identity::RemoteRef> synced_refs);

}  // namespace quillpost_sync::mail
