#pragma once
// Downloading one message's body now, when a reader needs it and the background sync has not
// cached it: through the account's live connection, one download at a time in the process.

#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_platform/blocking_pool.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_sync/sync_error.hpp"

namespace quillpost_sync::mail {

/// The largest body a reader may ask for (100 MiB); also what the "messages.download" command asks.
inline constexpr std::uint64_t kMaxOnDemandBodyBytes = 104'857'600;

/// The download's first step: the message's row, which must be of `account`. Blocking. Errors: the store's
/// (get_message), Invalid "Message account mismatch".
std::expected<quillpost_store::message_rows::MessageRow, quillpost_store::StoreError> load_account_message(
    const quillpost_store::Store& store, std::int64_t account, std::int64_t message);

/// The download's second look, once it holds the download lock: whether the message's body is cached now
/// (by another download meanwhile, say). Blocking. Errors: the store's (get_message).
std::expected<bool, quillpost_store::StoreError> is_body_cached(const quillpost_store::Store& store,
                                                                std::int64_t message);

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

}  // namespace quillpost_sync::mail
