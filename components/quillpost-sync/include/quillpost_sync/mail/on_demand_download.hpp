#pragma once
// Downloading one message's body now, when a reader needs it and the background sync has not
// cached it: through the account's live connection, one download at a time in the process.

#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_platform/blocking_pool.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_sync/sync_error.hpp"

namespace quillpost_sync::mail {

/// The largest body a reader may ask for (100 MiB); also what the "messages.download" command asks.
inline constexpr std::uint64_t kMaxOnDemandBodyBytes = 104'857'600;

/// Fetches the message's raw content from `provider` and caches it as the message's body, unless it
/// is cached already. `limit` is the largest accepted size, 1 to `kMaxOnDemandBodyBytes`. Answers the
/// bytes this call admitted to the content cache: 0 when the body was cached already (by sync meanwhile,
/// for one).
/// Errors: Store "Invalid body admission limit", "Message account mismatch", the store's; Provider
/// TooLarge (stored or fetched size above the limit), Unsupported "Mail synchronization", the
/// fetch's; WorkerStopped.
boost::asio::awaitable<std::expected<std::uint64_t, SyncError>> download_message_on_demand(
    quillpost_platform::BlockingPool* pool, quillpost_store::Store store, std::int64_t account,
    std::shared_ptr<quillpost_contracts::provider::AccountProvider> provider, std::int64_t message,
    std::uint64_t limit);

/// The reader's side: succeeds at once for a cached body (0 bytes admitted), otherwise downloads it
/// through the account's live session and answers the bytes admitted. Errors: "Offline" "Connect this account
/// to download the message." when the account is not connected; the download's, converted to the core's error
/// record.
boost::asio::awaitable<std::expected<std::uint64_t, quillpost_core::CoreError>> download_message(
    quillpost_core::Core core, quillpost_contracts::identity::LocalId message, std::uint64_t limit);

/// The reader's side for several messages of one account, each with the largest body accepted for it (1 to
/// `kMaxOnDemandBodyBytes`): the bodies not cached yet are asked for in one
/// request over the account's live session, then stored together. One outcome per request, in order,
/// each what `download_message` would answer for it alone: a message of another account than the first,
/// one over its limit or one the server cannot give fails alone; "Offline" and the failures of the whole
/// request (the connection dropped) become the outcome of every message still waiting for its body (the
/// bodies that arrived before the connection dropped are stored).
boost::asio::awaitable<std::vector<std::expected<std::uint64_t, quillpost_core::CoreError>>>
download_messages(quillpost_core::Core core,
                  std::vector<std::pair<quillpost_contracts::identity::LocalId, std::uint64_t>> requests);

}  // namespace quillpost_sync::mail
