#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/parts/message_rows.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"
#include "quillpost_store/store_types.hpp"

// Reads of stored messages beside the message list: by server id, by thread, the next bodies
// to download for offline use and the body coverage of a search; and the rewrite of a stored
// message's content columns.
namespace quillpost_store {

/// How much of a set of folders has its bodies cached, and the first uncached messages.
struct SearchCoverage {
  struct Uncached {
    std::int64_t id = 0;
    std::uint64_t size = 0;
    friend bool operator==(const Uncached&, const Uncached&) = default;
  };
  std::uint64_t total = 0;
  std::uint64_t cached = 0;
  std::uint64_t uncached = 0;
  /// Ascending by id, after the requested id, at most the requested limit.
  std::vector<Uncached> missing;

  friend bool operator==(const SearchCoverage&, const SearchCoverage&) = default;
};

/// The full record of the account's message with this server id (first row). A row without
/// stored content has no full record and fails with `Sql` `ColumnConversion`; use
/// `find_message_row_by_remote_id` for such rows. Errors: `NotFound`, `Pool`, `Sql`.
std::expected<quillpost_contracts::model::Message, StoreError> find_message_by_remote_id(
    const Store& store, std::int64_t account_id, std::string_view remote_id);

/// The display row of the account's message with this server id, whether or not its body is
/// stored. Errors: `NotFound`, `Pool`, `Sql`.
std::expected<message_rows::MessageRow, StoreError> find_message_row_by_remote_id(const Store& store,
                                                                                  std::int64_t account_id,
                                                                                  std::string_view remote_id);

/// The visible messages of the message's thread (the message included), oldest first; nothing
/// for an unknown message. Errors: `Pool`, `Sql`.
std::expected<std::vector<message_rows::MessageRow>, StoreError> list_thread_history(const Store& store,
                                                                                     std::int64_t message_id);

/// Up to `limit` (1..20) ids of the thread's messages with a cached body that are no draft, not
/// deleted, not junk and not being purged, newest first. Errors: `Invalid` "Thread context
/// limit is out of range", `Pool`, `Sql`.
std::expected<std::vector<std::int64_t>, StoreError> list_thread_context(const Store& store,
                                                                         std::int64_t message_id,
                                                                         std::uint32_t limit);

/// Up to `limit` (1..200) ids of the account's sent messages with a cached body, newest sent
/// first. Errors: `Invalid` "Style sample limit is out of range", `Pool`, `Sql`.
std::expected<std::vector<std::int64_t>, StoreError> list_style_samples(const Store& store,
                                                                        std::int64_t account_id,
                                                                        std::uint32_t limit);

/// Where a download batch ended: its last message's received time and id. The batch after it
/// holds the messages that come after this one, newest first.
struct BodyBatchCursor {
  std::int64_t received_at = 0;
  std::int64_t id = 0;
};

/// The next `batch_size` (1..200) messages of the account whose bodies are downloaded for
/// offline use: uncached, inside the download window, not being moved to the Trash, and
/// fitting the room left in the content budget (also by the size recorded for a deferred body);
/// newest first, and with `after`, only those that come after it in that order (the batch
/// after one whose bodies are still on their way). Errors: `Invalid` "Invalid body batch
/// size", the download policy's, `Pool`, `Sql`.
std::expected<std::vector<message_rows::MessageRow>, StoreError> next_body_download_batch(
    const Store& store, std::int64_t account_id, std::uint32_t batch_size,
    std::optional<BodyBatchCursor> after = std::nullopt);

/// The body coverage of the account's visible messages in the folders (at most 500), and up
/// to `limit` (0..26) uncached ones with an id above `after_id`. Errors: `Invalid` "Invalid
/// search coverage bounds", `Pool`, `Sql`.
std::expected<SearchCoverage, StoreError> search_coverage(const Store& store, std::int64_t account_id,
                                                          const std::vector<std::int64_t>& folder_ids,
                                                          std::int64_t after_id, std::uint32_t limit);

/// Rewrites the content columns of a stored message from its parsed form (the caller parses
/// the MIME and hands over the extracted record), and its thread's normalised subject and
/// newest time. Runs on the caller's connection inside its transaction; the blob reference is
/// the caller's. Errors: `Sql`.
std::expected<void, StoreError> apply_message_content(
    Database& db, std::int64_t message_id, const quillpost_contracts::identity::Fingerprint& address,
    std::uint64_t size, std::int64_t received_at, const quillpost_contracts::support::RemoteMessage& parsed);

namespace mail_download {

/// The account's offline download policy: the stored one, else on a device with a budget the
/// device period (30 days without one), else the account's own sync window; opening downloads
/// by default. Errors: `NotFound` (unknown account or being removed), `Invalid` "This account
/// has no mail download policy", "Invalid saved download policy", "Choose a positive download
/// period"; `Pool`, `Sql`.
std::expected<MailDownloadPolicy, StoreError> load_download_policy(const Store& store,
                                                                   std::int64_t account_id);

}  // namespace mail_download

}  // namespace quillpost_store
