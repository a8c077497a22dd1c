#include "quillpost_core/mail/views/message_search.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_core/mail/views/message_views.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"

namespace quillpost_core::views {

namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::Folder;
using quillpost_store::Store;
using quillpost_store::message_rows::MessageRow;

/// One account the server search asks, with the folders to search (empty: all of them), and the
/// synchronised folders where matches the store does not hold yet are looked for.
struct ServerTarget {
  LocalId account;
  std::vector<std::string> folders;
  std::vector<Folder> homes;
};

/// A folder whose messages can be stored outside a synchronisation pass: a real folder the sync has
/// been through (its token is kept as it is, so the next pass sees the folder as it left it).
bool can_hold_matches(const Folder& folder) { return !folder.is_virtual && folder.sync_token.has_value(); }

/// Stores the headers of the server's matches that the store does not hold (mail outside the offline
/// period, or not synchronised yet), folder by folder, so that they list and open like any other
/// message. Best effort: a failure leaves those matches out, and the rest of the answer stands.
boost::asio::awaitable<void> store_unheld_matches(
    Core core, ServerTarget target, quillpost_contracts::provider::MailProvider* mail,
    std::vector<quillpost_contracts::identity::RemoteRef> matches) {
  std::vector<std::string> remote_ids;
  for (const auto& ref : matches) remote_ids.push_back(ref.remote_id);
  const std::int64_t account = target.account.value();
  auto held_lookup = [account, &remote_ids](const Store& store) {
    return quillpost_store::message_rows::held_server_ids(store, account, remote_ids);
  };
  auto held = co_await run_storage_task(core, held_lookup);
  if (!held) co_return;
  const std::set<std::string> known(held->begin(), held->end());
  std::vector<quillpost_contracts::identity::RemoteRef> missing;
  for (const auto& ref : matches) {
    if (!known.contains(ref.remote_id)) missing.push_back(ref);
  }
  for (const auto& home : target.homes) {
    if (missing.empty()) break;
    auto headers = co_await mail->fetch_headers(home.remote, missing);
    if (!headers || headers->empty()) continue;
    std::set<std::string> found;
    quillpost_store::FolderDeltaBatch batch;
    batch.folder_id = home.id;
    batch.expected_token = home.sync_token;
    batch.delta.checkpoint = *home.sync_token;
    for (auto& header : *headers) {
      if (header.folder.remote_id != home.remote.remote_id || !found.insert(header.remote.remote_id).second)
        continue;
      batch.delta.messages.push_back(std::move(header));
    }
    std::erase_if(missing, [&found](const auto& ref) { return found.contains(ref.remote_id); });
    if (batch.delta.messages.empty()) continue;
    auto apply = [account, batch = std::move(batch)](const Store& store) {
      return quillpost_store::apply_server_mail_delta(store, account, {batch}, true, std::nullopt, false);
    };
    // A folder that a synchronisation pass moved on meanwhile refuses the batch; that pass lists them.
    auto stored = co_await run_storage_task(core, apply);
    (void)stored;
  }
}

bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

boost::asio::awaitable<std::expected<MessagePage, CoreError>> search_messages(Core core, std::string text,
                                                                              std::optional<LocalId> scope) {
  MessageQuery query;
  query.folder_id = scope;
  query.search = text;
  query.limit = kSearchPageSize;
  auto listed = co_await list_messages(core, std::move(query));
  auto page = QP_CO_TRY(std::move(listed));
  if (blank(text)) co_return page;

  // Which servers to ask: the scope's account and folder, or every account whose server searches mail.
  auto find_targets =
      [&scope](const Store& store) -> std::expected<std::vector<ServerTarget>, quillpost_store::StoreError> {
    std::vector<ServerTarget> targets;
    if (scope) {
      auto found = quillpost_store::get_folder(store, scope->value());
      // A scope that names no folder lists nothing locally; the servers are not asked either.
      if (!found && found.error().kind() == quillpost_store::StoreErrorKind::NotFound) return targets;
      auto folder = QP_TRY(std::move(found));
      if (folder.is_virtual) return targets;
      auto accounts = QP_TRY(quillpost_store::accounts::list_accounts(store));
      for (const auto& account : accounts) {
        if (account.id == folder.account_id && account.capabilities.server_search) {
          ServerTarget target{account.id, {folder.remote.remote_id}, {}};
          if (can_hold_matches(folder)) target.homes.push_back(folder);
          targets.push_back(std::move(target));
        }
      }
      return targets;
    }
    auto accounts = QP_TRY(quillpost_store::accounts::list_accounts(store));
    for (const auto& account : accounts) {
      if (!account.capabilities.server_search) continue;
      auto folders = QP_TRY(quillpost_store::list_folders(store, account.id));
      std::erase_if(folders, [](const Folder& folder) { return !can_hold_matches(folder); });
      targets.push_back({account.id, {}, std::move(folders)});
    }
    return targets;
  };
  auto found_targets = co_await run_storage_task(core, find_targets);
  auto targets = QP_CO_TRY(std::move(found_targets));

  std::set<std::int64_t> seen;
  for (const auto& row : page.rows) seen.insert(row.id.value());
  std::vector<MessageRow> extra;
  for (const auto& target : targets) {
    auto session = core.scheduler().account_session(target.account);
    if (!session || !*session) continue;
    auto* mail = (*session)->mail();
    if (!mail) continue;
    quillpost_contracts::support::SearchQuery server_query;
    server_query.text = text;
    server_query.folders = target.folders;
    server_query.limit = kSearchPageSize;
    auto matches = co_await mail->search(std::move(server_query));
    if (!matches || matches->empty()) continue;
    co_await store_unheld_matches(core, target, mail, *matches);
    std::vector<std::string> remote_ids;
    for (const auto& ref : *matches) remote_ids.push_back(ref.remote_id);
    const std::int64_t account = target.account.value();
    auto lookup = [account, &remote_ids](const Store& store) {
      return quillpost_store::message_rows::rows_for_server_matches(store, account, remote_ids);
    };
    QP_CO_LET(auto rows, run_storage_task(core, lookup));
    for (auto& row : rows) {
      quillpost_store::message_rows::bound_listed_texts(row);
      if (seen.insert(row.id.value()).second) extra.push_back(std::move(row));
    }
  }
  if (extra.empty()) co_return page;

  page.total += static_cast<std::uint32_t>(extra.size());
  std::move(extra.begin(), extra.end(), std::back_inserter(page.rows));
  std::stable_sort(page.rows.begin(), page.rows.end(), [](const MessageRow& a, const MessageRow& b) {
    if (a.received_at != b.received_at) return b.received_at < a.received_at;
    return b.id.value() < a.id.value();
  });
  if (page.rows.size() > kSearchPageSize) page.rows.resize(kSearchPageSize);
  co_return page;
}

}  // namespace quillpost_core::views
