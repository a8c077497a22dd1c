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

/// Parses a fetched message and commits it as the row's body through the content cache, within the device's
/// budget as it is (`commit_downloaded_body`). Answers whether the body was newly attached. Blocking.
/// Errors: the store's (`CacheLimit` when the body does not fit, Conflict "Message changed before body
/// caching completed", ...), Provider (unreadable MIME).
std::expected<bool, SyncError> store_downloaded_body(const quillpost_store::Store& store,
                                                     const quillpost_store::message_rows::MessageRow& row,
                                                     const std::string& raw);

/// The commit of a message downloaded on demand: room for its bytes in the device's budget first
/// (`make_room_for`, evicting the least recently used bodies of other messages), then store_downloaded_body.
/// Blocking. Errors: those of make_room_for (`CacheLimit` when protected content leaves too little room),
/// then those of store_downloaded_body.
std::expected<bool, SyncError> cache_downloaded_message(const quillpost_store::Store& store,
                                                        const quillpost_store::message_rows::MessageRow& row,
                                                        const std::string& raw);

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
