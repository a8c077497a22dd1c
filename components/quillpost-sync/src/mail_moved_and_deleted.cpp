// The account's stored folder memberships, and the reconciliation of a pass's removals across the
// account: a message that left every folder it was in is looked up again on the server and turned into a
// move when found, and confirmed gone otherwise.
#include "quillpost_platform/result.hpp"
#include "sync_account_mail_internal.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_sync/mail/mail_progress.hpp"

namespace quillpost_sync::mail {

namespace {

bool same_mail_account(const RemoteRef& ref, std::int64_t account) {
  return ref.account_id.value() == account;
}

// Merges a message found elsewhere into an outcome: no longer removed there, no flag update for it,
// and listed among the messages still to write.
void merge_into_outcome(FolderOutcome& outcome, const RemoteMessage& message) {
  const std::string& id = message.remote.remote_id;
  auto& removed = outcome.remaining.removed;
  removed.erase(std::remove(removed.begin(), removed.end(), id), removed.end());
  auto& updates = outcome.remaining.flag_updates;
  updates.erase(
      std::remove_if(updates.begin(), updates.end(), [&](const auto& u) { return u.remote.remote_id == id; }),
      updates.end());
  auto& messages = outcome.remaining.messages;
  const bool known = std::any_of(messages.begin(), messages.end(),
                                 [&](const RemoteMessage& m) { return m.remote.remote_id == id; });
  if (!known) messages.push_back(message);
  outcome.reported.push_back(message.remote);
}

// Every server reference of the account's stored messages, one per folder that holds it. Blocking.
std::expected<std::vector<MessageMembership>, qs::StoreError> list_message_refs(const qs::Store& store,
                                                                                std::int64_t account) {
  auto refs = QP_TRY(qs::list_remote_message_refs(store, account));
  std::vector<MessageMembership> out;
  out.reserve(refs.size());
  for (auto& ref : refs)
    out.push_back(MessageMembership{std::move(ref.reference), ref.folder_id, ref.received_at});
  return out;
}

// An account-wide lookup's answer names each asked message once, and only messages of this account in
// folders this pass synchronised; anything else is the provider's protocol error.
std::optional<ProviderError> check_reconcile_answer(
    const std::vector<quillpost_contracts::support::ReconciledMessage>& records,
    const std::vector<std::string>& ids, const std::set<std::string>& synced_ids, std::int64_t account) {
  const std::set<std::string> asked(ids.begin(), ids.end());
  std::set<std::string> answered;
  for (const auto& record : records) {
    bool valid = asked.contains(record.remote_id) && answered.insert(record.remote_id).second;
    for (const auto& m : record.messages) {
      valid = valid && m.remote.remote_id == record.remote_id && same_mail_account(m.remote, account) &&
              same_mail_account(m.folder, account) && synced_ids.contains(m.folder.remote_id);
    }
    if (!valid) return ProviderError::protocol("Invalid account reconciliation response");
  }
  if (answered != asked) return ProviderError::protocol("Incomplete account reconciliation response");
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<MailResult<void>> load_mail_snapshot(MailPass* pass) {
  if (pass->snapshot) co_return MailResult<void>{};
  const qs::Store& store = pass->store;
  const std::int64_t account = pass->account;
  QP_CO_LET(auto refs, run_store_op(pass->env.blocking, [&] { return list_message_refs(store, account); }));
  pass->snapshot = std::move(refs);
  co_return MailResult<void>{};
}

// Follows this pass's removals across the account: a message left in no folder is looked up again
// on the server and, when found, turned into a move; what is not found is confirmed gone.
boost::asio::awaitable<MailResult<void>> reconcile_moved_and_deleted(MailPass* pass,
                                                                     qc::provider::MailProvider* mail,
                                                                     std::vector<RemoteRef> synced_refs) {
  const bool any_removal = std::any_of(pass->outcomes.begin(), pass->outcomes.end(),
                                       [](const FolderOutcome& o) { return !o.remaining.removed.empty(); });
  if (!any_removal) co_return MailResult<void>{};
  QP_CO_AWAIT_CHECK(load_mail_snapshot(pass));

  struct Entry {
    RemoteRef remote;
    std::set<std::int64_t> folders;
    std::set<std::int64_t> held_before;
  };
  std::map<std::string, Entry> members;
  for (const auto& m : *pass->snapshot) {
    auto [it, fresh] = members.try_emplace(m.remote.remote_id, Entry{m.remote, {}, {}});
    (void)fresh;
    it->second.folders.insert(m.folder_id.value());
    it->second.held_before.insert(m.folder_id.value());
  }
  for (const auto& o : pass->outcomes) {
    for (const auto& id : o.remaining.removed) {
      auto it = members.find(id);
      if (it != members.end()) it->second.folders.erase(o.folder.id.value());
    }
    for (const auto& ref : o.reported) {
      auto [it, fresh] = members.try_emplace(ref.remote_id, Entry{ref, {}, {}});
      (void)fresh;
      it->second.folders.insert(o.folder.id.value());
    }
  }
  std::map<std::string, Entry> orphans;
  for (auto& [id, e] : members) {
    if (e.folders.empty()) orphans.emplace(id, std::move(e));
  }
  if (orphans.empty()) co_return MailResult<void>{};

  auto outcome_by_remote = [&](const std::string& folder_remote) -> FolderOutcome* {
    for (auto& o : pass->outcomes) {
      if (o.folder.remote.remote_id == folder_remote) return &o;
    }
    return nullptr;
  };
  std::set<std::string> synced_ids;
  for (const auto& r : synced_refs) synced_ids.insert(r.remote_id);

  std::vector<std::string> orphan_ids;
  for (const auto& [id, e] : orphans) orphan_ids.push_back(id);
  const std::uint64_t total = orphan_ids.size();
  std::uint64_t done = 0;
  bool reconciling = true;
  for (std::size_t at = 0; reconciling && at < orphan_ids.size(); at += kReconcileBatch) {
    mail_progress_text(*pass->status, MailProgress{MailProgress::MovedDeletedChecked{done, total}});
    const auto end = std::min(orphan_ids.size(), at + kReconcileBatch);
    std::vector<std::string> ids(orphan_ids.begin() + static_cast<std::ptrdiff_t>(at),
                                 orphan_ids.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<RemoteRef> folders = synced_refs;
    auto answer = co_await mail->reconcile_batch(folders, ids);
    if (!answer) co_return std::unexpected(mail_provider_failure(answer.error()));
    if (!*answer) {
      reconciling = false;
      break;
    }
    if (auto refused = check_reconcile_answer(**answer, ids, synced_ids, pass->account))
      co_return std::unexpected(mail_provider_failure(*refused));
    for (const auto& record : **answer) {
      for (const auto& m : record.messages) {
        if (auto* o = outcome_by_remote(m.folder.remote_id)) merge_into_outcome(*o, m);
      }
      // Answered, it is settled: found, it moved; found in none of the folders, it left them.
      orphans.erase(record.remote_id);
      ++done;
    }
  }
  if (done != 0)
    mail_progress_text(*pass->status, MailProgress{MailProgress::MovedDeletedChecked{done, total}});

  if (!orphans.empty()) {
    // Every listed folder is asked for every message the account-wide lookup left open, also once an
    // earlier folder has found it: a message may be held by more than one folder.
    std::vector<std::string> unresolved;
    for (const auto& [id, e] : orphans) unresolved.push_back(id);
    const std::set<std::string> open(unresolved.begin(), unresolved.end());
    std::vector<RemoteRef> unresolved_refs;
    for (const auto& id : unresolved) unresolved_refs.push_back(orphans.at(id).remote);
    for (auto& o : pass->outcomes) {
      if (!o.on_server) continue;
      for (std::size_t at = 0; at < unresolved_refs.size(); at += kOrphanHeaderChunk) {
        const auto end = std::min(unresolved_refs.size(), at + kOrphanHeaderChunk);
        std::vector<RemoteRef> refs(unresolved_refs.begin() + static_cast<std::ptrdiff_t>(at),
                                    unresolved_refs.begin() + static_cast<std::ptrdiff_t>(end));
        RemoteRef folder_ref = o.folder.remote;
        auto found = co_await mail->fetch_headers(folder_ref, refs);
        if (!found) co_return std::unexpected(mail_provider_failure(found.error()));
        for (const auto& m : *found) {
          if (!open.contains(m.remote.remote_id) || !same_mail_account(m.remote, pass->account) ||
              !same_mail_account(m.folder, pass->account) ||
              m.folder.remote_id != o.folder.remote.remote_id) {
            co_return std::unexpected(
                mail_provider_failure(ProviderError::protocol("Invalid orphan reconciliation response")));
          }
        }
        for (const auto& m : *found) {
          merge_into_outcome(o, m);
          orphans.erase(m.remote.remote_id);
        }
      }
    }
  }

  // What is still missing is confirmed gone. A message that was held only by folders the server
  // no longer lists is gone with them: asking the server about it would name a folder that does not
  // exist, and that must not stop mail synchronisation for good.
  for (const auto& [id, e] : orphans) {
    bool held_on_server = false;
    for (auto folder_id : e.held_before) {
      for (const auto& o : pass->outcomes) {
        if (o.folder.id.value() == folder_id && o.on_server) held_on_server = true;
      }
    }
    if (!held_on_server) continue;
    // Where the server keeps it now, asked without downloading it: gone, it is removed. Where a
    // message's id names it wherever it lies, it may have moved into a folder this account does not
    // synchronise: it left these folders. Held by one of them, the listings missed it and the pass is
    // tried again. Taking any answer that still finds the message as a conflict would fail every later
    // pass for good once a message moves into an unsynchronised folder (an archive, say), so the
    // answer says where it lies instead of merely that it exists.
    RemoteRef ref = e.remote;
    auto held = co_await mail->locate_message(ref);
    if (!held) {
      if (!held.error().is(ProviderErrorKind::NotFound))
        co_return std::unexpected(mail_provider_failure(held.error()));
      continue;
    }
    const bool in_synced = std::any_of(held->begin(), held->end(), [&](const RemoteRef& f) {
      return !same_mail_account(f, pass->account) || synced_ids.contains(f.remote_id);
    });
    if (in_synced) co_return std::unexpected(mail_provider_failure(ProviderError::conflict()));
  }
  co_return MailResult<void>{};
}

}  // namespace quillpost_sync::mail
