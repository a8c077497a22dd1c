#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/parts/lock_file.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

// The device content budget: cached message bodies are counted, admitted through short-lived
// reservations and evicted least recently used first when room is needed.
namespace quillpost_store::content_cache {

/// The budget, the counted usage and the largest budget that may be set.
struct ContentCacheStatus {
  std::uint64_t cache_limit = 0;
  std::uint64_t cached_bytes = 0;
  std::uint64_t max_limit = 0;
  bool over_limit = false;

  friend bool operator==(const ContentCacheStatus&, const ContentCacheStatus&) = default;
  friend constexpr auto describe(std::type_identity<ContentCacheStatus>) {
    namespace r = quillpost_contracts::reflect;
    using S = ContentCacheStatus;
    return r::record<S>({"ContentCacheStatus", "quillpost_store::content_cache"},
                        r::field("cache_limit", &S::cache_limit), r::field("cached_bytes", &S::cached_bytes),
                        r::field("max_limit", &S::max_limit), r::field("over_limit", &S::over_limit));
  }
};

inline constexpr std::uint64_t kDesktopMaxLimit = 1'099'511'627'776ULL;  // 1 TiB
inline constexpr std::uint64_t kMobileMaxLimit = 4'294'967'296ULL;       // 4 GiB
inline constexpr std::int64_t kDesktopDefaultBudget = 26'843'545'600LL;  // 25 GiB
inline constexpr std::int64_t kMobileFirstBudget = 1'073'741'824LL;      // 1 GiB

/// Staged downloaded bytes: the blob written and referenced once, a `cache_staging` row, and
/// the staging lock held. Dropping an unconsumed reservation releases it.
class CacheReservation {
 public:
  CacheReservation(Store store, std::string staging_id, quillpost_contracts::identity::Fingerprint address,
                   LockFile lock)
      : store_(std::move(store)),
        staging_id_(std::move(staging_id)),
        address_(address),
        lock_(std::move(lock)) {}
  CacheReservation(CacheReservation&& other) noexcept
      : store_(other.store_),
        staging_id_(std::exchange(other.staging_id_, std::nullopt)),
        address_(other.address_),
        lock_(std::move(other.lock_)) {}
  CacheReservation& operator=(CacheReservation&&) = delete;
  CacheReservation(const CacheReservation&) = delete;
  CacheReservation& operator=(const CacheReservation&) = delete;
  ~CacheReservation();

  [[nodiscard]] const std::optional<std::string>& staging_id() const { return staging_id_; }
  [[nodiscard]] const quillpost_contracts::identity::Fingerprint& address() const { return address_; }
  /// Called by the holder after the transaction that consumed the reservation committed.
  void mark_consumed() { staging_id_.reset(); }

 private:
  friend void release_reservation(CacheReservation& reservation);
  Store store_;
  std::optional<std::string> staging_id_;
  quillpost_contracts::identity::Fingerprint address_;
  LockFile lock_;
};

/// Opens "content-staging.lock" in the data directory (created with mode 0600 when missing);
/// no lock is taken. Errors: `Io`.
std::expected<LockFile, StoreError> open_staging_lock(const std::filesystem::path& data_dir);

/// Gives back the blob references of staging rows left by an ended process: unless another
/// holder has the staging lock (then 0, nothing touched), in one "BEGIN IMMEDIATE"
/// transaction each cache_staging row returns one reference of its blob and all rows are
/// deleted. Returns the number of rows released. Errors: `Io`, `Sql` (rolled back).
std::expected<std::int64_t, StoreError> release_staging(Database& db, const std::filesystem::path& data_dir);

/// The budget: the mobile policy's when its row exists, else the desktop policy's, else none.
std::expected<std::optional<std::uint64_t>, StoreError> load_budget(Database& db);

/// The device's mail-cache budget (`mobile_device_policy`), none when the device keeps no mail policy.
/// Errors: `Sql`.
std::expected<std::optional<std::int64_t>, StoreError> mail_cache_budget(Database& db);

/// The bytes of cached content counted against the budget. A missing counter row is the `Sql`
/// no-rows error, never an empty cache.
std::expected<std::int64_t, StoreError> content_usage_bytes(Database& db);

/// The device budget with the bytes counted against it, none without a device policy (the desktop
/// content policy is not read). Errors: `Pool`, `Sql`.
std::expected<std::optional<std::pair<std::int64_t, std::int64_t>>, StoreError> load_cache_usage(
    const Store& store);

/// Records a use of a cached body (ignored for a message without one). Errors: `Sql`, writer.
std::expected<void, StoreError> touch_content(const Store& store, std::int64_t message_id);

/// The cache status, none without a budget. Errors: `Pool`, `Sql`.
std::expected<std::optional<ContentCacheStatus>, StoreError> cache_status(const Store& store);

/// Sets the budget and evicts down to it. Errors: `Unsupported` "Device content budget",
/// `Invalid` "Invalid content budget", and those of `evict_to_budget`.
std::expected<void, StoreError> set_cache_limit(const Store& store, std::uint64_t new_budget);

/// Makes room for bytes about to be cached unless they are counted already: evicts the least recently
/// used bodies of other messages than `spare_message` until they fit. Errors: those of `evict_to_budget`
/// (`CacheLimit` when protected content leaves too little room), `Pool`, `Sql`.
std::expected<void, StoreError> make_room_for(const Store& store, std::span<const std::uint8_t> bytes,
                                              std::optional<std::int64_t> spare_message);

/// A content about to be cached: its SHA-256 address and its length.
struct CachedContent {
  quillpost_contracts::identity::Fingerprint address;
  std::uint64_t length = 0;
};

/// As make_room_for, for several contents about to be cached together (each not counted already, once
/// however often it is listed).
std::expected<void, StoreError> make_room_for_contents(const Store& store,
                                                       std::span<const CachedContent> contents,
                                                       std::optional<std::int64_t> spare_message);

/// Evicts least recently used bodies, in passes of at most 100 candidates, until `needed`
/// bytes fit beside the usage. Pinned messages and the spared one are never evicted.
/// Errors: `CacheLimit` (the budget), `Sql`, `Json`, the collector's and the writer's.
std::expected<void, StoreError> evict_to_budget(const Store& store, std::uint64_t needed,
                                                std::optional<std::int64_t> spare_message);

/// Creates the desktop policy (25 GiB) on its first run and counts the bodies cached before it.
std::expected<void, StoreError> init_desktop_policy(const Store& store);

/// Admits the bytes to the budget and writes their blob under a reservation.
/// Errors: `Io` (staging lock), `Conflict` "Blob lock poisoned", `CacheLimit`, those of
/// `write_blob_file`, `Sql`.
std::expected<CacheReservation, StoreError> stage_download(const Store& store,
                                                           std::span<const std::uint8_t> bytes);
/// As stage_download, with the bytes' address already computed by the caller (so that they are hashed once);
/// the blob file written for them is still read back and checked against it.
std::expected<CacheReservation, StoreError> stage_download(
    const Store& store, std::span<const std::uint8_t> bytes,
    const quillpost_contracts::identity::Fingerprint& address);

/// Inside the caller's transaction: admits `size` bytes at `address` to the budget (unless the
/// content is counted already), adds a reference to its blob row and records a staging row.
/// Answers the staging id. Errors: `CacheLimit`, `Sql`.
std::expected<std::string, StoreError> stage_in_transaction(
    Database& db, const std::optional<std::uint64_t>& budget,
    const quillpost_contracts::identity::Fingerprint& address, std::int64_t size);

/// Inside the caller's transaction: removes the staging row, when still there, and gives back its
/// blob reference. Errors: `Sql`.
std::expected<void, StoreError> unstage_in_transaction(
    Database& db, std::string_view staging_id, const quillpost_contracts::identity::Fingerprint& address);

/// Gives the reservation back (its staging row and blob reference) when still unconsumed,
/// then runs the collector; failures are dropped. Runs when an unconsumed reservation drops.
void release_reservation(CacheReservation& reservation);

/// Consumes the reservation inside the caller's transaction; the caller marks it consumed
/// after its commit. Errors: `Conflict` "Cache reservation already consumed", "Cache
/// reservation unavailable", `Sql`.
std::expected<void, StoreError> consume_reservation(const CacheReservation& reservation, Database& db);

/// True when the message's cached content may not be evicted nor the message pruned: content kept only
/// on this device, a message without remote id, a draft, flagged, awaiting purge, queued for sending,
/// categorised, in or linked to an Outbox, or one of an account with a local operation in state
/// pending, inflight or failed. Nothing else pins (jobs do not). Errors: `Sql`, the no-rows error for a
/// missing message.
std::expected<bool, StoreError> is_pinned_message(Database& db, std::int64_t message_id);

}  // namespace quillpost_store::content_cache
