#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "quillpost_store/parts/message_rows.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::message_rows {

/// The list rows of the account's messages whose server ids are among `remote_ids` (what a search on the
/// server answered), under the same visibility as every message list: nothing being purged, no discarded
/// draft, nothing on its way to the Trash, nothing of an account being removed. Server ids that name no
/// such message are left out; the order is the store's. Errors: `Pool`, `Sql`.
std::expected<std::vector<MessageRow>, StoreError> rows_for_server_matches(
    const Store& store, std::int64_t account_id, const std::vector<std::string>& remote_ids);

/// Those of `remote_ids` that name a message of the account the store holds in any state (also one
/// being purged or moved), each once, in no particular order. Errors: `Pool`, `Sql`.
std::expected<std::vector<std::string>, StoreError> held_server_ids(
    const Store& store, std::int64_t account_id, const std::vector<std::string>& remote_ids);

}  // namespace quillpost_store::message_rows
