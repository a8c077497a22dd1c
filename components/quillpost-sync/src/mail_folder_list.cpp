// The folder list of a mail pass: the server's folders into the store, the subscribed folders in order
// (Inbox first), and the first look at an empty account's Inbox.
#include "quillpost_platform/result.hpp"
#include "sync_account_mail_internal.hpp"

#include <algorithm>
#include <utility>

#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_sync/mail/mail_progress.hpp"

namespace quillpost_sync::mail {

// Folder reconciliation: the server's folders into the store, the subscribed folders in order
// (Inbox first), and the first look at an empty account's Inbox.
boost::asio::awaitable<MailResult<std::vector<qc::model::Folder>>> reconcile_mail_folders(
    MailPass* pass, qc::provider::MailProvider* mail) {
  auto listed = co_await mail->list_folders();
  if (!listed) co_return std::unexpected(mail_provider_failure(listed.error()));
  for (const auto& f : *listed) pass->server_folder_ids.insert(f.remote.remote_id);
  const qs::Store& store = pass->store;
  const std::int64_t account = pass->account;
  const auto& list = *listed;
  const auto upgrade = mail->server_id_upgrade(list);
  QP_CO_LET(auto stored, run_store_op(pass->env.blocking, [&] {
              return qs::remote::apply_server_folders(store, account, list, upgrade);
            }));
  std::vector<qc::model::Folder> folders;
  for (auto& f : stored) {
    if (f.is_subscribed) folders.push_back(std::move(f));
  }
  std::stable_sort(folders.begin(), folders.end(),
                   [](const qc::model::Folder& a, const qc::model::Folder& b) {
                     const bool a_inbox = a.role == qc::model::FolderRole::Inbox;
                     const bool b_inbox = b.role == qc::model::FolderRole::Inbox;
                     return a_inbox && !b_inbox;
                   });

  const qc::model::Folder* inbox = nullptr;
  for (const auto& f : folders) {
    if (f.role == qc::model::FolderRole::Inbox && !f.sync_token) {
      inbox = &f;
      break;
    }
  }
  if (inbox) {
    QP_CO_LET(auto unsynced,
              run_store_op(pass->env.blocking, [&] { return qs::account_mail_is_empty(store, account); }));
    if (unsynced) {
      mail_progress_text(*pass->status, MailProgress{MailProgress::LoadingRecent{inbox->full_path}});
      RemoteRef inbox_ref = inbox->remote;
      auto preview = co_await mail->recent_inbox_preview(inbox_ref, kPreviewLimit, pass->context.window);
      if (!preview) {
        if (!preview.error().is(ProviderErrorKind::Unsupported))
          co_return std::unexpected(mail_provider_failure(preview.error()));
      } else if (!preview->empty()) {
        const std::int64_t inbox_id = inbox->id.value();
        const auto& envelopes = *preview;
        QP_CO_AWAIT_CHECK(run_store_op(pass->env.blocking,
                                       [&] { return qs::apply_inbox_preview(store, inbox_id, envelopes); }));
      }
    }
  }
  co_return folders;
}

}  // namespace quillpost_sync::mail
