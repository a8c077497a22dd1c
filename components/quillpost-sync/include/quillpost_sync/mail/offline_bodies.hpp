#pragma once
// Offline body downloads: one batch of message bodies per pass, two download requests at a time
// process-wide.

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

/// Most messages per planned batch; a pass downloads several batches, one after the other.
inline constexpr std::uint32_t kBodyBatch = 200;
/// Most bodies fetched and committed together (asked of the server in a few requests at once), and
/// the bytes (by recorded size) such a group may add up to; a larger message goes alone.
inline constexpr std::size_t kBodiesPerGroup = 400;
inline constexpr std::uint64_t kBodyGroupBytes = 12 * 1024 * 1024;
/// Most bytes of fetched bodies held at once, from their arrival until they are let go (once a group's
/// blob files are written ahead of its commit, or at the end of the commit), over the groups being fetched,
/// waiting to be parsed and being parsed (and the few bytes the groups waiting for their commit may keep);
/// the next group is fetched only once those let go of enough. Only a message larger than this alone passes
/// it.
inline constexpr std::uint64_t kBodyBytesInFlight = 2 * kBodyGroupBytes;
/// Largest raw message accepted for offline use (100 MiB).
inline constexpr std::uint64_t kMaxOfflineBodyBytes = 104'857'600;

/// The process-wide semaphore of two body downloads.
quillpost_platform::Semaphore& body_fetch_permits();

/// Bytes of fetched bodies the offline downloads hold now (fetched, not yet committed or let go), over
/// the whole process, and the most they held since the last `reset_held_body_bytes_peak`.
struct HeldBodyBytes {
  std::uint64_t now = 0;
  std::uint64_t peak = 0;
};
HeldBodyBytes held_body_bytes();
void reset_held_body_bytes_peak();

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

/// A message whose body the offline downloads gave up on in this process, and why.
struct SkippedBody {
  std::int64_t message_id = 0;
  std::string reason;
  friend bool operator==(const SkippedBody&, const SkippedBody&) = default;
};

/// The account's messages skipped by the offline downloads since the process started, by message id.
/// They are not asked for again until the program restarts; opening one still fetches it.
std::vector<SkippedBody> skipped_offline_bodies(const quillpost_store::Store& store, std::int64_t account);

/// Downloads the next bodies for offline use, several per server request (fetch_raw_messages): a few
/// batches of kBodyBatch, the newest messages first, fetched in groups taken folder by folder from them.
/// Answers how many bodies this pass attached; a batch's worth (kBodyBatch) or more asks the actor
/// for a follow-up pass. A message the policy no longer wants
/// or one above 100 MiB (judged by its recorded size, before anything is fetched) is skipped, not
/// allowed to stop the downloads of the others; so is one the server cannot give (gone, refused,
/// larger than its recorded size says) or that does not parse, which is remembered with its reason
/// (skipped_offline_bodies) and left out of later batches. A failure of the connection, the
/// credentials or the store still ends the downloads. Errors: Provider, Store, WorkerStopped.
boost::asio::awaitable<std::expected<std::uint64_t, SyncError>> download_offline_bodies(
    SyncEnvironment env, quillpost_store::Store store, std::int64_t account,
    std::shared_ptr<quillpost_contracts::provider::AccountProvider> provider, actor::StatusSender* status);

}  // namespace quillpost_sync::mail
