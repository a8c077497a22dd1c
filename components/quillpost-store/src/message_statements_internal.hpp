#pragma once
// The steps of a message's stored body and search terms on a caller's statement cache: bulk writers
// run them for every message of a group without compiling their statements again.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail_rows_internal.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::mail_internal {

/// As quillpost_store::load_message_sidecar.
std::expected<MessageSidecar, StoreError> load_message_sidecar(StatementCache& sc, std::int64_t message_id);

/// As quillpost_store::index_message_text.
std::expected<void, StoreError> index_message_text(StatementCache& sc, std::int64_t message_id,
                                                   const SearchDocument& terms);

/// As quillpost_store::remove_from_search_index.
std::expected<void, StoreError> remove_from_search_index(StatementCache& sc, std::int64_t message_id,
                                                         const SearchDocument& terms);

/// The search index's entry of a message indexed with `terms`, added or removed, without its map row.
///
/// The index holds the entries of a transaction in memory and writes them out together, but only while
/// nothing else comes between them. A statement that SQLite may have to undo alone (one that fires a
/// trigger or checks a foreign key, such as a body's update of its message row or a map row's deletion)
/// makes the index write out what it holds first, as a segment of its own that later merges read and
/// write again, and so does an entry whose id is below the one before. A writer therefore writes its rows
/// first and then their entries, by id.
std::expected<void, StoreError> write_search_entry(StatementCache& sc, std::int64_t message_id,
                                                   const SearchDocument& terms);
std::expected<void, StoreError> erase_search_entry(StatementCache& sc, std::int64_t message_id,
                                                   const SearchDocument& terms);

/// The map row that tells which search entry is a message's, kept when there is one already ("INSERT ...
/// ON CONFLICT DO UPDATE"): for a writer that replaces the entry of a message indexed before.
std::expected<void, StoreError> map_search_entry(StatementCache& sc, std::int64_t message_id);

/// As quillpost_store::consume_cache_reservation.
std::expected<void, StoreError> consume_cache_reservation(StatementCache& sc, std::string_view reservation_id,
                                                          bool already_consumed);

/// As quillpost_store::content_cache::stage_in_transaction.
std::expected<std::string, StoreError> stage_in_transaction(
    StatementCache& sc, const std::optional<std::uint64_t>& budget,
    const quillpost_contracts::identity::Fingerprint& address, std::int64_t size);

/// As quillpost_store::blobs::retain_blob_row.
std::expected<int, StoreError> retain_blob_row(StatementCache& sc,
                                               const quillpost_contracts::identity::Fingerprint& address,
                                               std::int64_t size);

}  // namespace quillpost_store::mail_internal
