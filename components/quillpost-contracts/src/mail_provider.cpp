#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_platform/result.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace quillpost_contracts::provider {

namespace {

// Two references name the same item when account and server identity agree; the revision is
// not part of the identity.
bool same_item(const identity::RemoteRef& a, const identity::RemoteRef& b) {
  return a.account_id == b.account_id && a.remote_id == b.remote_id;
}

}  // namespace

ProviderFuture<std::optional<std::string>> MailImport::migration_identity() { co_return std::nullopt; }

ProviderFuture<identity::RemoteRef> MailFolders::prepare_folder_trash(identity::RemoteRef folder) {
  co_return folder;
}

ProviderFuture<identity::RemoteRef> MailFolders::prepare_folder_rename(identity::RemoteRef, std::string) {
  co_return std::unexpected(ProviderError::unsupported(kPreparedFolderRename));
}

ProviderFuture<std::optional<support::FolderPlanOutcome>> MailFolders::apply_folder_plan(
    identity::RemoteRef, std::vector<identity::RemoteRef>, std::vector<identity::RemoteRef>) {
  co_return std::nullopt;
}

ProviderFuture<void> MailFolders::delete_folder_permanently(identity::RemoteRef) {
  co_return std::unexpected(ProviderError::unsupported(kPermanentFolderDeletion));
}

ProviderFuture<void> MailFolders::empty_trash_recursively(identity::RemoteRef) {
  co_return std::unexpected(ProviderError::unsupported(kRecursiveTrashEmptying));
}

ProviderFuture<support::InventoryPage> MailImport::migration_inventory_page(identity::RemoteRef,
                                                                            std::optional<std::string>) {
  co_return std::unexpected(ProviderError::unsupported(kMailMigrationInventory));
}

bool MailSync::tracks_folder_memberships() const { return true; }

std::optional<support::ServerIdUpgrade> MailFolders::server_id_upgrade(
    const std::vector<support::RemoteFolder>&) const {
  return std::nullopt;
}

ProviderFuture<std::vector<support::RemoteMessage>> MailSync::recent_inbox_preview(identity::RemoteRef,
                                                                                   std::uint32_t,
                                                                                   model::SyncWindow) {
  co_return std::unexpected(ProviderError::unsupported(kRecentInboxPreview));
}

ProviderFuture<std::vector<std::expected<support::SharedBytes, ProviderError>>>
MessageContent::fetch_raw_messages(std::vector<identity::RemoteRef> messages) {
  const std::size_t count = messages.size();
  std::vector<std::optional<std::expected<support::SharedBytes, ProviderError>>> answers(count);
  QP_CO_AWAIT_CHECK(fetch_raw_messages_as_they_arrive(
      std::move(messages),
      [&answers](std::size_t i, std::expected<support::SharedBytes, ProviderError> answer) {
        if (i < answers.size()) answers[i] = std::move(answer);
      }));
  std::vector<std::expected<support::SharedBytes, ProviderError>> out;
  out.reserve(count);
  for (auto& answer : answers) {
    // Every message is answered when the call succeeds; a provider that leaves one out broke its promise.
    out.push_back(
        answer ? std::move(*answer)
               : std::unexpected(ProviderError::protocol("Answers do not match the messages asked for")));
  }
  co_return out;
}

ProviderFuture<void> MessageContent::fetch_raw_messages_as_they_arrive(
    std::vector<identity::RemoteRef> messages, RawMessageArrival arrived) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto raw = co_await fetch_raw_message(std::move(messages[i]));
    // A failure that is not this message's own (the connection, the sign-in, the server's limits)
    // would fail the next ones the same way.
    if (!raw && !raw.error().is(ProviderErrorKind::NotFound) &&
        !raw.error().is(ProviderErrorKind::Protocol) && !raw.error().is(ProviderErrorKind::TooLarge))
      co_return std::unexpected(std::move(raw.error()));
    arrived(i, std::move(raw));
  }
  co_return std::expected<void, ProviderError>{};
}

ProviderFuture<std::vector<identity::RemoteRef>> MessageContent::locate_message(identity::RemoteRef message) {
  QP_CO_LET(auto state, refresh_message_state(std::move(message)));
  co_return std::move(state.folders);
}

ProviderFuture<std::vector<std::expected<support::ImportOutcome, ProviderError>>> MailImport::import_messages(
    identity::RemoteRef folder, std::vector<support::MessageImport> items) {
  std::vector<std::expected<support::ImportOutcome, ProviderError>> out;
  out.reserve(items.size());
  for (auto& item : items) {
    auto imported = co_await import_message(folder, std::move(item));
    // Refused bytes and an append whose outcome is unknown belong to the item; anything else (the
    // connection, the sign-in, the folder's permissions) would fail the next ones the same way.
    if (!imported && !imported.error().is(ProviderErrorKind::Protocol) &&
        !imported.error().is(ProviderErrorKind::TooLarge) &&
        !imported.error().is(ProviderErrorKind::Conflict))
      co_return std::unexpected(std::move(imported.error()));
    out.push_back(std::move(imported));
  }
  co_return out;
}

ProviderFuture<support::MailChanges> MailSync::sync_folder_bounded(identity::RemoteRef,
                                                                   std::optional<std::string>,
                                                                   support::SyncBound) {
  co_return std::unexpected(ProviderError::unsupported(kBoundedMailSynchronization));
}

ProviderFuture<std::optional<std::vector<support::ReconciledMessage>>> MailSync::reconcile_batch(
    std::vector<identity::RemoteRef>, std::vector<std::string>) {
  co_return std::nullopt;
}

ProviderFuture<std::vector<identity::RemoteRef>> MessageChanges::move_messages_from(
    std::vector<identity::RemoteRef> messages, identity::RemoteRef, identity::RemoteRef target) {
  co_return co_await move_messages(std::move(messages), std::move(target));
}

ProviderFuture<void> MessageChanges::discard_drafts(std::vector<identity::RemoteRef> drafts) {
  co_return co_await delete_messages(std::move(drafts), true);
}

ProviderFuture<void> MessageChanges::delete_transferred_source(identity::RemoteRef source) {
  std::vector<identity::RemoteRef> one;
  one.push_back(std::move(source));
  co_return co_await delete_messages(std::move(one), true);
}

ProviderFuture<void> MessageChanges::delete_transferred_sources(std::vector<identity::RemoteRef> sources) {
  for (auto& source : sources) {
    auto deleted = co_await delete_transferred_source(std::move(source));
    if (!deleted && !deleted.error().is(ProviderErrorKind::NotFound))
      co_return std::unexpected(deleted.error());
  }
  co_return std::expected<void, ProviderError>{};
}

ProviderFuture<support::MessageState> MailProvider::find_messages(identity::RemoteRef message,
                                                                  std::vector<identity::RemoteRef>) {
  QP_CO_LET(auto state, refresh_message_state(message));

  std::vector<identity::RemoteRef> kept;
  for (const auto& folder : state.folders) {
    if (folder.account_id != message.account_id) {
      co_return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
    }
    // Built outside the co_await: g++ 12 cannot keep an initializer list's array in a
    // coroutine frame.
    std::vector<identity::RemoteRef> one;
    one.push_back(message);
    QP_CO_LET(auto headers, fetch_headers(folder, std::move(one)));
    for (const auto& header : headers) {
      if (same_item(header.remote, message) && same_item(header.folder, folder)) {
        kept.push_back(folder);
        break;
      }
    }
  }
  state.folders = std::move(kept);
  co_return state;
}

}  // namespace quillpost_contracts::provider
