#pragma once
// What the offline body downloads share between the planning and the stages of a pass
// (offline_bodies.cpp) and the work on one group of bodies (offline_body_groups.cpp): the counts of
// fetched bytes, the parse of a body, and the state of a pass's downloads and of its groups.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/mpsc.hpp"
#include "quillpost_platform/notify.hpp"
#include "quillpost_platform/semaphore.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_sync/actor/sync_status.hpp"
#include "quillpost_sync/sync_environment.hpp"

namespace quillpost_sync::mail {

template <class T>
using BodyResult = std::expected<T, SyncError>;

/// What one message's failure says about the others: a message that is gone, refused, too large or
/// unreadable is that message's own trouble; anything else (the connection, the sign-in, the server's
/// limits) would fail the next message the same way.
bool fails_only_this_message(const quillpost_contracts::provider::ProviderError& error);

/// Gives the body up for this process, with the reason `skipped_offline_bodies` answers.
void remember_skipped_body(const quillpost_store::Store& store, std::int64_t account, std::int64_t message,
                           std::string reason);

/// The bytes one download's groups hold, and the wake-up of its fetch when some are let go.
struct BodiesInFlight {
  std::atomic<std::uint64_t> bytes{0};
  quillpost_platform::Notify let_go;
};

/// The bytes of a group's fetched bodies, counted from their arrival until they are let go, in the
/// process's count (`held_body_bytes`) and in its download's.
class HeldFetchedBytes {
 public:
  HeldFetchedBytes() = default;
  explicit HeldFetchedBytes(BodiesInFlight* download) : download_(download) {}
  HeldFetchedBytes(const HeldFetchedBytes&) = delete;
  HeldFetchedBytes& operator=(const HeldFetchedBytes&) = delete;
  HeldFetchedBytes(HeldFetchedBytes&& other) noexcept;
  HeldFetchedBytes& operator=(HeldFetchedBytes&& other) noexcept;
  ~HeldFetchedBytes() { release(); }

  void add(std::uint64_t bytes);
  void release() { release(bytes_); }
  void release(std::uint64_t bytes);
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t bytes_ = 0;
  BodiesInFlight* download_ = nullptr;
};

/// A fetched message parsed into what its body commit needs; it keeps nothing of the raw bytes, which may
/// be let go before the commit.
struct ParsedOfflineBody {
  quillpost_store::SearchDocument terms;
  std::optional<std::vector<quillpost_contracts::model::AttachmentMeta>> attachments;
  std::optional<std::string> snippet;
  quillpost_contracts::identity::Fingerprint
      address;  // the SHA-256 of the raw bytes, computed once by the parser
  // The stored text of `terms`, written beside the parse (on the parsing threads) rather than by the
  // store's one writer.
  std::string terms_text;
};

BodyResult<ParsedOfflineBody> parse_offline_body(const quillpost_contracts::model::Folder& folder,
                                                 const quillpost_store::message_rows::MessageRow& row,
                                                 const std::string& raw);

inline std::span<const std::uint8_t> offline_body_bytes(const std::string& raw) {
  return {reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()};
}

/// What the downloads keep across their groups. The fetch, the digest and the commit of groups run at
/// once, each on whatever io thread resumes it: `folders` is the fetch's alone (a group carries its
/// rows' folders), the counts are shared.
struct OfflineDownloads {
  SyncEnvironment env;
  quillpost_store::Store store;
  std::int64_t account = 0;
  actor::StatusSender* status = nullptr;
  std::map<std::int64_t, quillpost_contracts::model::Folder>
      folders;  // every folder of the planned batches, each read when the batch that needs it is planned
  std::atomic<std::uint64_t> cached = 0;
  std::uint64_t known = 0;
  std::atomic<std::uint64_t> attached = 0;
  BodiesInFlight in_flight;  // the bytes the groups fetched hold until they are let go
  // Set by a stage that ends before its groups run out (a failure, a full cache), so that the fetch asks
  // for no more.
  std::atomic<bool> stopping = false;
};

/// The bodies parsed and committed together: the rows whose answers arrived (in the order they arrived), the
/// server's answers, each usable answer parsed, and the download permit, which the pieces of one fetched
/// group share, held while the group holds fetched bytes.
struct BodyGroup {
  std::vector<const quillpost_store::message_rows::MessageRow*> rows;
  std::vector<const quillpost_contracts::model::Folder*> folders;  // each row's folder
  std::vector<std::expected<std::string, quillpost_contracts::provider::ProviderError>> raw;
  // The length of each answer whose bytes were let go once its file was written ahead (its `raw` is empty).
  std::vector<std::optional<std::uint64_t>> let_go;
  std::vector<std::optional<BodyResult<ParsedOfflineBody>>> parsed;
  HeldFetchedBytes held;  // the bytes of `raw`, until they are let go
  std::shared_ptr<quillpost_platform::SemaphorePermit> permit;
  std::optional<quillpost_store::content_cache::BodyFiles>
      files;          // the blob files written ahead of the commit
  bool last = false;  // nothing is planned after it: its commit waits for the disk
  // The fetched group the piece is of, counted by the fetch from 1: the pieces of one group share it.
  std::uint64_t fetched_group = 0;
};

using BodyGroupSender = quillpost_platform::MpscSender<BodyGroup>;
using BodyGroupReceiver = quillpost_platform::MpscReceiver<BodyGroup>;

/// Fetches a group, its bytes counted in the download's, while the groups before it are parsed and
/// committed, and hands what arrives on to `out` in pieces, each as soon as the stage after has room for
/// it (`last`: nothing is planned after this group; `number`: the group's, which its pieces carry), so
/// that a body that arrived whole is stored even when the rest of its group never comes. Answers whether
/// the stages after still take groups; a failure of the fetch is answered once every body that arrived
/// before it was handed on.
boost::asio::awaitable<BodyResult<bool>> fetch_body_group(
    OfflineDownloads* d, quillpost_contracts::provider::AccountProvider* provider,
    std::vector<const quillpost_store::message_rows::MessageRow*> rows, bool last, std::uint64_t number,
    BodyGroupSender* out);

/// Parses a fetched group and writes its files ahead, then lets go of the bytes whose files wait for the
/// commit, and of the download permit once no bytes are left.
boost::asio::awaitable<void> digest_body_group(const OfflineDownloads* d, BodyGroup* group);

/// Commits a fetched and parsed piece of a group's bodies in one store call. Answers false when a body did
/// not fit in the device cache (it is deferred, and the downloads end with the rest of its group).
boost::asio::awaitable<BodyResult<bool>> commit_body_group(OfflineDownloads* d, BodyGroup group,
                                                           quillpost_store::WriteDurability durability);

struct OfflineBodyStatistics {
  std::uint64_t known = 0;
  std::uint64_t cached = 0;
};

struct OfflineBodyPlan {
  quillpost_store::mail_download::MailDownloadPolicy policy;
  OfflineBodyStatistics stats;
  std::vector<quillpost_store::message_rows::MessageRow> batch;
  // Where the batch ended in the store's order, and whether the store may list more after it.
  std::optional<quillpost_store::BodyBatchCursor> end;
  bool more = false;
};

// The pass's batches, and the rows of all of them to be grouped into requests, from `at` on (`pending`
// points into the batches' rows, which a deque keeps in place).
struct OfflineBodyPlanner {
  SyncEnvironment env;
  quillpost_store::Store store;
  std::int64_t account;
  std::int64_t now;
  OfflineDownloads* d;
  std::deque<OfflineBodyPlan> plans;
  std::vector<const quillpost_store::message_rows::MessageRow*> pending;
  std::size_t at = 0;
  quillpost_platform::Clock::SteadyTime started{};
};

/// The next rows of `pending` from `at` for one group: several bodies up to a byte budget by their
/// recorded sizes (a larger message goes alone).
std::vector<const quillpost_store::message_rows::MessageRow*> next_body_group(
    const std::vector<const quillpost_store::message_rows::MessageRow*>& pending, std::size_t& at);

/// Plans a round of batches and queues their rows folder by folder (see offline_bodies.cpp).
boost::asio::awaitable<BodyResult<void>> plan_body_round(OfflineBodyPlanner* p);

/// The three stages of a pass's downloads, which run at once (see offline_body_stages.cpp).
boost::asio::awaitable<BodyResult<void>> fetch_body_stage(
    OfflineDownloads* d, OfflineBodyPlanner* planner,
    quillpost_contracts::provider::AccountProvider* provider,
    std::vector<const quillpost_store::message_rows::MessageRow*> rows, BodyGroupSender out);
boost::asio::awaitable<void> digest_body_stage(OfflineDownloads* d, BodyGroupReceiver in,
                                               BodyGroupSender out);
boost::asio::awaitable<BodyResult<bool>> commit_body_stage(OfflineDownloads* d, BodyGroupReceiver in);

}  // namespace quillpost_sync::mail
