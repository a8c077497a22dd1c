#pragma once
// Offline body downloads: one batch of message bodies per pass, two downloads at a time process-wide.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_platform/semaphore.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_sync/actor/sync_status.hpp"
#include "quillpost_sync/sync_environment.hpp"

namespace quillpost_sync::mail {

/// Most messages one pass works on; a pass that worked on this many asks the actor for a follow-up pass.
inline constexpr std::uint32_t kBodyBatch = 20;
/// Largest raw message accepted for offline use (100 MiB).
inline constexpr std::uint64_t kMaxOfflineBodyBytes = 104'857'600;

/// The process-wide semaphore of two body downloads.
quillpost_platform::Semaphore& body_fetch_permits();

/// Parses a message fetched on demand and commits it as the row's body through the content cache, after
/// evicting the least recently used bodies of other messages as far as its room in the device's budget
/// needs. Answers whether the body was newly attached. Blocking. Errors: the store's (`CacheLimit` when
/// protected content leaves too little room, Conflict "Message changed before body caching completed",
/// ...), Provider (unreadable MIME).
std::expected<bool, SyncError> store_downloaded_body(const quillpost_store::Store& store,
                                                     const quillpost_store::message_rows::MessageRow& row,
                                                     const std::string& raw);

/// Parses messages fetched on demand and commits them as their rows' bodies together, at the cost of one
/// commit, after making room for all of them as `store_downloaded_body` does for one; `raw[i]` is the
/// content of `rows[i]`. One outcome per row, in order, each what `store_downloaded_body` would answer
/// for it. Blocking. Errors (nothing attached): the store's.
std::expected<std::vector<std::expected<bool, SyncError>>, SyncError> store_downloaded_bodies(
    const quillpost_store::Store& store, const std::vector<quillpost_store::message_rows::MessageRow>& rows,
    const std::vector<const std::string*>& raw);

/// Downloads the bodies of the account's next batch (at most kBodyBatch messages, newest first) for
/// offline use, one message after the other: each holds one of the two process-wide download permits from
/// the check that it is still wanted until its body is committed, and is committed before the next one is
/// asked for. A task stopped while a body is being committed lets that commit end and asks for no further
/// body. Answers the number of messages in the batch, or 0 when a message was no longer wanted or did not
/// fit in the device cache (that one is deferred); the rest of the batch is left for a later pass.
/// Errors: Provider (`Unsupported` "Mail synchronization", `TooLarge` above 100 MiB, the server's), Store,
/// WorkerStopped.
boost::asio::awaitable<std::expected<std::uint64_t, SyncError>> download_offline_bodies(
    SyncEnvironment env, quillpost_store::Store store, std::int64_t account,
    std::shared_ptr<quillpost_contracts::provider::AccountProvider> provider, actor::StatusSender* status);

}  // namespace quillpost_sync::mail
