#pragma once
// The synchronisation of a calendar, address book or task list as the records of its interface: the
// folder's changes, each changed item read by its interface's reader, and, when the caller takes batches,
// the records handed over a page at a time instead of held until the answer.

#include <cstddef>
#include <cstdint>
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

// A batch is handed over once it holds this much text, so that a page of large items is not held whole.
inline constexpr std::uint64_t kBatchBytes = std::uint64_t{8} << 20;

// One synchronisation's state, shared by the handler of its pages. `Changes` is EventChanges,
// ContactChanges or TaskChanges.
template <class Changes>
struct Walk {
  using Record = typename decltype(Changes::updated)::value_type;
  using Read = std::function<boost::asio::awaitable<provider::Result<provider::SyncedItem<Record>>>(
      provider::SessionPtr, provider::ChangedItem)>;
  using Sink = std::function<quillpost_contracts::provider::ProviderFuture<void>(Changes)>;

  EwsProvider* provider = nullptr;
  Read read;
  // Empty: every record goes into the answer.
  Sink sink;
  // The records no batch took.
  Changes answer;
  // Items deleted between the folder's synchronisation and their reading, in the order they were met.
  std::vector<std::string> vanished;
};

// Reads `upserts` one after the other: into batches handed to the sink (`hand`), else into the answer.
template <class Changes>
boost::asio::awaitable<provider::Result<void>> read_upserts(std::shared_ptr<Walk<Changes>> walk,
                                                            std::vector<provider::ChangedItem> upserts,
                                                            bool hand) {
  if (upserts.empty()) co_return provider::Result<void>{};
  auto session = walk->provider->acquire_session();
  if (!session) co_return detail::fail(session.error());
  hand = hand && static_cast<bool>(walk->sink);
  Changes batch;
  std::uint64_t bytes = 0;
  const auto give = [&walk, &batch, &bytes]() {
    bytes = 0;
    return walk->sink(std::exchange(batch, Changes{}));
  };
  for (auto& upsert : upserts) {
    std::string id = upsert.id;
    auto read = co_await walk->read(*session, std::move(upsert));
    if (!read && read.error().is(quillpost_contracts::provider::ProviderErrorKind::NotFound)) {
      walk->vanished.push_back(std::move(id));
      continue;
    }
    if (!read) co_return detail::fail(read.error());
    if (!read->record) continue;
    if (!hand) {
      walk->answer.updated.push_back(std::move(*read->record));
      continue;
    }
    bytes += read->size;
    batch.updated.push_back(std::move(*read->record));
    if (bytes >= kBatchBytes) {
      auto taken = co_await give();
      if (!taken) co_return detail::fail(taken.error());
    }
  }
  if (!batch.updated.empty()) {
    auto taken = co_await give();
    if (!taken) co_return detail::fail(taken.error());
  }
  co_return provider::Result<void>{};
}

// The folder's changes since `checkpoint` as records: with a sink, handed over a page at a time while the
// folder is read (the answer then holds only what no batch took, the removals and the token); without one,
// all in the answer. Without a checkpoint the whole folder is read; with one, part of the changes may wait
// for the next call. `removed` lists the folder's deletions, then the items gone before they could be read.
template <class Changes>
boost::asio::awaitable<provider::Result<Changes>> sync_records(
    EwsProvider* provider, quillpost_contracts::identity::RemoteRef folder,
    std::optional<std::string> checkpoint, typename Walk<Changes>::Read read,
    typename Walk<Changes>::Sink sink) {
  auto walk = std::make_shared<Walk<Changes>>();
  walk->provider = provider;
  walk->read = std::move(read);
  walk->sink = std::move(sink);
  provider::UpsertSink on_page;
  if (walk->sink) {
    on_page = [walk](std::vector<provider::ChangedItem> upserts) {
      return read_upserts(walk, std::move(upserts), true);
    };
  }
  const bool resumable = checkpoint.has_value();
  auto changes = co_await provider->sync_folder_items(std::move(folder), std::move(checkpoint), std::nullopt,
                                                      resumable, std::move(on_page));
  if (!changes) co_return detail::fail(changes.error());
  // Whatever the pages did not hand over (items asked for again) comes in the answer.
  auto rest = co_await read_upserts(walk, std::move(changes->upserts), false);
  if (!rest) co_return detail::fail(rest.error());
  Changes out = std::move(walk->answer);
  out.removed = std::move(changes->deleted);
  // An item handed over from one page and deleted on a later one can also have vanished before it was
  // read: it is listed once.
  const std::set<std::string> deleted(out.removed.begin(), out.removed.end());
  for (auto& id : walk->vanished)
    if (!deleted.contains(id)) out.removed.push_back(std::move(id));
  out.checkpoint = std::move(changes->token);
  co_return out;
}

}  // namespace quillpost_ews::record_sync
