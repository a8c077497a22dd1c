#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "quillpost_contracts/provider/local_storage.hpp"
#include "quillpost_contracts/support/message_import.hpp"
#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_store/draft_records.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

/// The message writes of the Local Folders provider (import, keywords, removal) and the storage it
/// works on, which serves its operations from this store.
namespace quillpost_store {

/// Stores `item` in a folder of the Local Folders account, its remote id being its own id in decimal,
/// unless the folder already holds a message with the same fingerprint (checked inside the write
/// transaction), which is answered as already present. The content blob is written first; its
/// reference stays with a new row and is given back otherwise. Errors: `Invalid` "MIME fingerprint
/// mismatch" (before anything is written), "Cannot import into a virtual folder"; `NotFound` (no
/// such folder of the Local Folders account); `Sql`, `Io`, the writer's.
std::expected<quillpost_contracts::support::ImportOutcome, StoreError> import_local_message(
    const Store& store, std::int64_t folder_id, const quillpost_contracts::support::MessageImport& item,
    const quillpost_contracts::support::RemoteMessage& parsed, const SearchDocument& terms);

/// Adds `add` to a message's keyword set and then takes `remove` out of it, keeping the set sorted by
/// bytes. Errors: `NotFound`, `Json`, `Sql`, the writer's.
std::expected<void, StoreError> set_message_keywords(const Store& store, std::int64_t message_id,
                                                     const std::vector<std::string>& add,
                                                     const std::vector<std::string>& remove);

/// Removes a Local Folders message for good: its full-text entry (with the terms it was indexed
/// with), the row, its thread when no other message is left in it, and one reference of its content;
/// then the account's folders are recounted. Errors: `NotFound` (also a message of another account);
/// `Conflict` "Draft is queued for sending or discard and cannot be edited", "Message is being
/// transferred; cancel its job or wait for completion", "Cached search terms need reconciliation
/// before deletion"; `Json`, `Sql`, the writer's.
std::expected<void, StoreError> remove_local_message(const Store& store, std::int64_t message_id);

/// The storage of the Local Folders provider on this store.
std::shared_ptr<quillpost_contracts::provider::LocalStorage> make_local_storage(Store store);

}  // namespace quillpost_store
