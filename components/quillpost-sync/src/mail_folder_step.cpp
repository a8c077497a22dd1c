// The folder step of a mail pass: reading one folder's changes from the server, then storing them.
#include "quillpost_platform/result.hpp"
#include "sync_account_mail_internal.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_sync/mail/mail_progress.hpp"

namespace quillpost_sync::mail {

// The folder step's reading: the folder's changes since its checkpoint.
boost::asio::awaitable<MailResult<FetchedFolder>> fetch_mail_folder(const MailPass* pass,
                                                                    qc::provider::MailSync* mail,
                                                                    qc::model::Folder folder,
                                                                    std::uint64_t done, std::uint64_t total) {
  const qs::Store& store = pass->store;
  const std::int64_t account = pass->account;
  QP_CO_LET(const bool busy, run_store_op(pass->env.blocking, [&] {
              return qs::send_replay::has_outbound_work(store, account);
            }));
  if (busy) co_return std::unexpected(SyncError::store(qs::StoreError::busy()));
  publish_folders_checked(*pass->status, MailProgress::FoldersChecked{folder.full_path, done, total});

  FetchedFolder fetched;
  FolderOutcome& outcome = fetched.outcome;
  outcome.token = folder.sync_token;
  outcome.on_server = pass->server_folder_ids.contains(folder.remote.remote_id);
  if (outcome.on_server) {
    RemoteRef ref = folder.remote;
    std::optional<std::string> checkpoint = folder.sync_token;
    auto answer = co_await mail->sync_folder(ref, checkpoint, pass->context.window);
    if (!answer && checkpoint && answer.error().is(ProviderErrorKind::Conflict)) {
      // The checkpoint is no longer valid (for IMAP: the folder's UIDVALIDITY changed): read it whole.
      std::optional<std::string> none;
      answer = co_await mail->sync_folder(ref, none, pass->context.window);
      checkpoint.reset();
    }
    if (!answer) co_return std::unexpected(mail_provider_failure(answer.error()));
    fetched.unreadable = answer->unreadable;
    fetched.delta = std::move(*answer);
    fetched.first_sync = !checkpoint;
  } else {
    fetched.delta.checkpoint = folder.sync_token.value_or(std::string());
  }
  outcome.folder = std::move(folder);
  co_return fetched;
}

// The folder step's storing: removals worked out on a first synchronisation, non-destructive changes
// written at once (staged when large), removals kept for the final step.
boost::asio::awaitable<MailResult<void>> store_mail_folder(MailPass* pass, bool tracks_memberships,
                                                           FetchedFolder fetched) {
  const qs::Store& store = pass->store;
  const std::int64_t account = pass->account;
  FolderOutcome outcome = std::move(fetched.outcome);
  MailChanges delta = std::move(fetched.delta);
  const bool first_sync = fetched.first_sync;
  const qc::model::Folder& folder = outcome.folder;

  if (first_sync && !(outcome.on_server && !tracks_memberships)) {
    QP_CO_AWAIT_CHECK(load_mail_snapshot(pass));
    std::set<std::string> listed;
    for (const auto& m : delta.messages) listed.insert(m.remote.remote_id);
    delta.removed.clear();
    for (const auto& entry : *pass->snapshot) {
      if (entry.folder_id == folder.id && !listed.contains(entry.remote.remote_id)) {
        delta.removed.push_back(entry.remote.remote_id);
      }
    }
  }
  for (const auto& m : delta.messages) outcome.reported.push_back(m.remote);

  const LocalId folder_id = folder.id;
  if (delta.messages.size() + delta.flag_updates.size() > qs::kHeaderStagingLimit) {
    // Large deltas reach the store in bounded chunks that do not move the token.
    for (std::size_t at = 0; at < delta.messages.size(); at += qs::kHeaderStagingLimit) {
      MailChanges chunk;
      const auto end = std::min(delta.messages.size(), at + qs::kHeaderStagingLimit);
      chunk.messages.assign(delta.messages.begin() + static_cast<std::ptrdiff_t>(at),
                            delta.messages.begin() + static_cast<std::ptrdiff_t>(end));
      const std::optional<std::string> token = outcome.token;
      QP_CO_AWAIT_CHECK(run_store_op(pass->env.blocking, [&] {
        return qs::stage_server_headers(store, account, folder_id, token, std::move(chunk));
      }));
    }
    for (std::size_t at = 0; at < delta.flag_updates.size(); at += qs::kHeaderStagingLimit) {
      MailChanges chunk;
      const auto end = std::min(delta.flag_updates.size(), at + qs::kHeaderStagingLimit);
      chunk.flag_updates.assign(delta.flag_updates.begin() + static_cast<std::ptrdiff_t>(at),
                                delta.flag_updates.begin() + static_cast<std::ptrdiff_t>(end));
      const std::optional<std::string> token = outcome.token;
      QP_CO_AWAIT_CHECK(run_store_op(pass->env.blocking, [&] {
        return qs::stage_server_headers(store, account, folder_id, token, std::move(chunk));
      }));
    }
    delta.messages.clear();
    delta.flag_updates.clear();
  }

  if (delta.removed.empty()) {
    // Nothing destructive: the folder is written with its new checkpoint now.
    std::vector<qs::FolderDeltaBatch> batch(1);
    batch[0].folder_id = folder_id;
    batch[0].expected_token = outcome.token;
    batch[0].delta = std::move(delta);
    QP_CO_AWAIT_CHECK(
        run_store_op(pass->env.blocking, [&] { return qs::apply_folder_deltas(store, account, batch); }));
    outcome.token = batch[0].delta.checkpoint;
    outcome.remaining.checkpoint = batch[0].delta.checkpoint;
  } else {
    // Removals wait for the final step: applied here, a message that moved to a folder read later would be
    // deleted with its stored body and local state before the account-wide check finds it there.
    outcome.pending = true;
    outcome.remaining = std::move(delta);
  }
  pass->outcomes.push_back(std::move(outcome));
  co_return MailResult<void>{};
}

}  // namespace quillpost_sync::mail
