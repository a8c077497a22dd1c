#pragma once
// The steps of a message's stored body and search terms on a caller's statement cache: bulk writers
// run them for every message of a group without compiling their statements again.

#include <cstdint>
#include <expected>
#include <string_view>

#include "mail_rows_internal.hpp"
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

/// As quillpost_store::consume_cache_reservation.
std::expected<void, StoreError> consume_cache_reservation(StatementCache& sc, std::string_view reservation_id,
                                                          bool already_consumed);

}  // namespace quillpost_store::mail_internal
