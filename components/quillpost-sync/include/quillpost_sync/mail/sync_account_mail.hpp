#pragma once
// The mail part of a pass: folder list, every subscribed folder's changes, messages that moved or
// vanished across the account, and the final store step.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_contracts/support/mail_changes.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_sync/actor/sync_status.hpp"
#include "quillpost_sync/sync_environment.hpp"

namespace quillpost_sync::mail {

/// Orphans asked per account-wide reconciliation request.
inline constexpr std::size_t kReconcileBatch = 50;
/// Orphan ids asked per folder header request.
inline constexpr std::size_t kOrphanHeaderChunk = 200;
/// Most messages of the first look at the Inbox.
inline constexpr std::uint32_t kPreviewLimit = 50;

/// What the mail part works with.
struct MailSyncContext {
  std::shared_ptr<quillpost_store::send_replay::OutboundLock> lock;
  quillpost_contracts::support::AccountSettings settings;
  /// Always `All`: mail synchronisation covers each folder's whole history.
  quillpost_contracts::model::SyncWindow window = quillpost_contracts::model::SyncWindow::all();
};

/// Takes the outbound lock, loads the settings, refuses Local Folders (Provider Unsupported
/// "Network sync for Local Folders"), and refuses with Store `Busy` while outbound work is pending
/// or a message transfer touches the account; then sets every folder to synchronise afresh once.
/// Any failure releases the lock. Blocking.
std::expected<MailSyncContext, SyncError> begin_mail_sync(const quillpost_store::Store& store,
                                                          std::int64_t account);

/// One synchronised folder of the mail part.
struct FolderOutcome {
  quillpost_contracts::model::Folder folder;
  /// Whether the server still lists the folder.
  bool on_server = false;
  /// The folder's sync token as stored now (moved forward when the folder was applied on its own).
  std::optional<std::string> token;
  /// Server ids the folder reported as its messages in this pass.
  std::vector<quillpost_contracts::identity::RemoteRef> reported;
  /// What is still to be written by the final step: merged messages, flag updates, removals and
  /// the checkpoint (the new checkpoint while `pending`).
  quillpost_contracts::support::MailChanges remaining;
  /// The folder's removals and checkpoint wait for the final step.
  bool pending = false;
};

/// Runs the mail part for one account with its connected provider, publishing progress into the
/// status. Answers the references of the synchronised folders the server still lists, in folder
/// order. Errors: Provider (the provider's errors; Protocol "Provider does not match account";
/// Unsupported "Mail synchronization"; the reconciliation checks), Store, WorkerStopped.
boost::asio::awaitable<std::expected<std::vector<quillpost_contracts::identity::RemoteRef>, SyncError>>
sync_account_mail(SyncEnvironment env, quillpost_store::Store store, std::int64_t account,
                  std::shared_ptr<quillpost_contracts::provider::AccountProvider> provider,
                  actor::StatusSender* status);

}  // namespace quillpost_sync::mail
