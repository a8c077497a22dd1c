/*
 * Runs the mail part of a sync pass for one account: it locks and checks the account, reconciles
 * the folder list, then reads and stores one folder after another. Additions and other harmless
 * changes are stored folder by folder, while removals collect in the pass's outcomes until all
 * folders are read. Only then are moved messages told apart from deleted ones, the remaining
 * deltas written and removed folders pruned. The outbound lock taken at the start lives in the
 * pass context and is held until the coroutine ends. A failing step ends the pass and leaves what
 * earlier folders stored in place.
 */
#include "quillpost_sync/mail/sync_account_mail.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_sync/mail/mail_progress.hpp"
#include "sync_account_mail_internal.hpp"

namespace quillpost_sync::mail {

void publish_folders_checked(actor::StatusSender& status, MailProgress::FoldersChecked p) {
  mail_progress_text(status, MailProgress{std::move(p)});
}

std::expected<MailSyncContext, SyncError> begin_mail_sync(const qs::Store& store, std::int64_t account) {
  // Taken before the checks below, so that their answers are read under the lock. Each early
  // return releases it again.
  auto lock = qs::send_replay::lock_outbound(store, account);
  if (!lock) return std::unexpected(SyncError::store(lock.error()));
  auto settings = qs::load_account_settings(store, account);
  if (!settings) return std::unexpected(SyncError::store(settings.error()));
  if (!qc::provider::behaviour_of(settings->kind).syncs_with_server) {
    return std::unexpected(SyncError::provider(ProviderError::unsupported("Network sync for Local Folders")));
  }
  auto pending = qs::send_replay::has_pending_outbound_ops(store, account);
  if (!pending) return std::unexpected(SyncError::store(pending.error()));
  // Reported as busy because after_failed_pass in the actor answers that kind with a short wait
  // and another pass instead of showing an error.
  if (*pending) return std::unexpected(SyncError::store(qs::StoreError::busy()));
  auto transfer = qs::send_replay::has_active_message_transfer(store, account);
  if (!transfer) return std::unexpected(SyncError::store(transfer.error()));
  if (*transfer) return std::unexpected(SyncError::store(qs::StoreError::busy()));
  // Once per account: every folder synchronises afresh, so headers stored before all of them were
  // fetched are completed.
  if (auto reset = qs::mail_download::reset_mail_sync_tokens(store, account); !reset)
    return std::unexpected(SyncError::store(reset.error()));
  MailSyncContext context;
  context.settings = std::move(*settings);
  context.lock = std::make_shared<qs::send_replay::OutboundLock>(std::move(*lock));
  return context;
}

boost::asio::awaitable<MailResult<std::vector<RemoteRef>>> sync_account_mail(
    SyncEnvironment env, qs::Store store, std::int64_t account,
    std::shared_ptr<qc::provider::AccountProvider> provider, actor::StatusSender* status) {
  MailPass pass(store);
  pass.env = env;
  pass.account = account;
  pass.provider = provider;
  pass.status = status;

  mail_progress_text(*status, MailProgress{MailProgress::FindingFolders{}});
  auto begun = co_await run_store_op(env.blocking, [&] { return begin_mail_sync(store, account); });
  if (!begun) co_return std::unexpected(begun.error());
  pass.context = std::move(*begun);

  // The kind is compared with the settings just read from the store, before the provider is asked
  // for any mail.
  if (provider->kind() != pass.context.settings.kind) {
    co_return std::unexpected(
        mail_provider_failure(ProviderError::protocol("Provider does not match account")));
  }
  auto* mail = provider->mail();
  if (!mail)
    co_return std::unexpected(mail_provider_failure(ProviderError::unsupported("Mail synchronization")));

  QP_CO_LET(auto folders, reconcile_mail_folders(&pass, mail));
  const std::uint64_t total = folders.size();
  // No folder is being read yet, hence no name. With three folders the steps published here count
  // 0, 1, 2 and 3 of 3.
  publish_folders_checked(*status, MailProgress::FoldersChecked{std::nullopt, 0, total});
  // One folder at a time: each is read and stored before the next one is asked for.
  const bool tracks_memberships = mail->tracks_folder_memberships();
  for (std::uint64_t i = 0; i < total; ++i) {
    QP_CO_LET(auto fetched, fetch_mail_folder(&pass, mail, folders[i], i, total));
    pass.unreadable += fetched.unreadable;
    QP_CO_AWAIT_CHECK(store_mail_folder(&pass, tracks_memberships, std::move(fetched)));
    publish_folders_checked(*status, MailProgress::FoldersChecked{std::nullopt, i + 1, total});
  }

  mail_progress_text(*status, MailProgress{MailProgress::CheckingMovedDeleted{}});
  std::vector<RemoteRef> synced_refs;
  for (const auto& o : pass.outcomes) {
    if (o.on_server) synced_refs.push_back(o.folder.remote);
  }
  QP_CO_AWAIT_CHECK(reconcile_moved_and_deleted(&pass, mail, synced_refs));

  mail_progress_text(*status, MailProgress{MailProgress::SavingChanges{}});
  std::vector<qs::FolderDeltaBatch> batch;
  for (auto& o : pass.outcomes) {
    // Folders with nothing left to write and no pending outcome are left out of the batch.
    if (!o.pending && o.remaining.messages.empty() && o.remaining.flag_updates.empty()) continue;
    qs::FolderDeltaBatch element;
    element.folder_id = o.folder.id;
    element.expected_token = o.token;
    element.delta = std::move(o.remaining);
    // Without a pending outcome, the checkpoint is set to the token the folder already has, so
    // writing leftover removals does not move it. With token t7, both the expected token and the
    // checkpoint are t7.
    if (!o.pending) element.delta.checkpoint = o.token.value_or(std::string());
    batch.push_back(std::move(element));
  }
  QP_CO_AWAIT_CHECK(
      run_store_op(env.blocking, [&] { return qs::apply_folder_deltas(store, account, batch); }));
  // Only now that the removals of folders the server no longer lists are stored: those left empty go.
  const std::vector<std::string> still_listed(pass.server_folder_ids.begin(), pass.server_folder_ids.end());
  QP_CO_AWAIT_CHECK(run_store_op(
      env.blocking, [&] { return qs::remote::prune_removed_folders(store, account, still_listed); }));
  // The rest of the mail is stored and the account stays online; what the server could not give is
  // said beside it until a pass gets it, so that a pass that left messages out is not shown as complete.
  actor::publish_mail_warning(*status, pass.unreadable);
  // The list was passed by value to reconcile_moved_and_deleted, so it is still whole here; moving
  // it into that call would empty the result.
  co_return synced_refs;
}

}  // namespace quillpost_sync::mail
