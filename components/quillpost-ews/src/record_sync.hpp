#pragma once
// The synchronisation of a calendar, address book or task list as the records of its interface: the
// folder's changes, each changed item read by its interface's reader, all in one answer.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "provider_results.hpp"
#include "quillpost_ews/provider.hpp"

namespace quillpost_ews::record_sync {

// One synchronisation's state. `Changes` is EventChanges,
// ContactChanges or TaskChanges.
template <class Changes>
struct Walk {
  using Record = typename decltype(Changes::updated)::value_type;
  using Read = std::function<boost::asio::awaitable<provider::Result<provider::SyncedItem<Record>>>(
      provider::SessionPtr, provider::ChangedItem)>;

  EwsProvider* provider = nullptr;
  Read read;
  Changes answer;
  // Items deleted between the folder's synchronisation and their reading, in the order they were met.
  std::vector<std::string> vanished;
};

// Reads `upserts` one after the other into the answer.
template <class Changes>
boost::asio::awaitable<provider::Result<void>> read_upserts(std::shared_ptr<Walk<Changes>> walk,
                                                            std::vector<provider::ChangedItem> upserts) {
  if (upserts.empty()) co_return provider::Result<void>{};
  auto session = walk->provider->acquire_session();
  if (!session) co_return detail::fail(session.error());
  for (auto& upsert : upserts) {
    std::string id = upsert.id;
    auto read = co_await walk->read(*session, std::move(upsert));
    if (!read && read.error().is(quillpost_contracts::provider::ProviderErrorKind::NotFound)) {
      walk->vanished.push_back(std::move(id));
      continue;
    }
    if (!read) co_return detail::fail(read.error());
    if (read->record) walk->answer.updated.push_back(std::move(*read->record));
  }
  co_return provider::Result<void>{};
}

// The folder's changes since `checkpoint` as records, all in the answer. Without a checkpoint the whole
// folder is read; with one, part of the changes may wait for the next call. `removed` lists the folder's
// deletions, then the items gone before they could be read.
template <class Changes>
boost::asio::awaitable<provider::Result<Changes>> sync_records(
    EwsProvider* provider, quillpost_contracts::identity::RemoteRef folder,
    std::optional<std::string> checkpoint, typename Walk<Changes>::Read read) {
  auto walk = std::make_shared<Walk<Changes>>();
  walk->provider = provider;
  walk->read = std::move(read);
  const bool resumable = checkpoint.has_value();
  auto changes = co_await provider->sync_folder_items(std::move(folder), std::move(checkpoint), std::nullopt,
                                                      resumable, {});
  if (!changes) co_return detail::fail(changes.error());
  auto rest = co_await read_upserts(walk, std::move(changes->upserts));
  if (!rest) co_return detail::fail(rest.error());
  Changes out = std::move(walk->answer);
  out.removed = std::move(changes->deleted);
  // An item deleted on the server can also have vanished before it was read: it is listed once.
  const std::set<std::string> deleted(out.removed.begin(), out.removed.end());
  for (auto& id : walk->vanished)
    if (!deleted.contains(id)) out.removed.push_back(std::move(id));
  out.checkpoint = std::move(changes->token);
  co_return out;
}

}  // namespace quillpost_ews::record_sync
