#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_contracts/provider/local_storage.hpp"
#include "quillpost_contracts/support/message_import.hpp"
#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_store/parts/draft_records.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_change.hpp"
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

/// The item of a verified move whose source message a removal takes away.
struct VerifiedMoveItem {
  std::int64_t job_id = 0;
  std::uint32_t seq = 0;
};

/// Removes a message for good in one write transaction: its full-text entry (deleted with `terms`, the
/// texts it was indexed with), the row, its thread when no other message is left in it, and one reference
/// of its content; then its account's folders are recounted and a notice of `kind` names the message's
/// account, folder and id. A draft queued for sending or discarded, or a message waiting for purge, stays.
/// With `move`, the message must be the source of that item of a queued or running move out of a store-kept
/// account, verified against the message's content; without, no job may hold the message. An eviction
/// (`kind` `Evicted`) never takes mail kept only here, flagged or categorised mail, or a message that
/// unfinished work holds. Errors: `NotFound`; `Conflict` "Draft is queued for sending or discard and
/// cannot be edited", "Source deletion requires an active verified move", "Message is being transferred;
/// cancel its job or wait for completion", "Message is protected from cache eviction"; `Sql`, the writer's.
std::expected<void, StoreError> remove_message(const Store& store, std::int64_t message_id,
                                               const SearchDocument& terms, ChangeKind kind,
                                               std::optional<VerifiedMoveItem> move = std::nullopt);

/// Removes the source message of item `seq` of the move `job_id` with `remove_message` (kind `Removed`).
/// Errors: `NotFound` (no such job or item); those of `load_transfer_journal` and `remove_message`.
std::expected<void, StoreError> remove_moved_source_message(const Store& store, std::int64_t job_id,
                                                            std::uint32_t seq, const SearchDocument& terms);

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
