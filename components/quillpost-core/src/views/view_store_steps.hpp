#pragma once
// Store reads and writes of the mail views and mail actions that the store component does not offer
// (yet). Each runs inside one storage task on the connection it is given, or opens its own.
// FIXME(#core-store-steps): move each into quillpost-store once the store exposes it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_store/database.hpp"
#include "quillpost_store/message_rows.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_core::view_steps {

using quillpost_contracts::identity::Fingerprint;
using quillpost_store::Database;
using quillpost_store::Store;
using quillpost_store::StoreError;

/// The full stored record of a message whose body is cached. Errors: `NotFound`, `Sql`.
std::expected<quillpost_contracts::model::Message, StoreError> load_message_record(const Store& store,
                                                                                   std::int64_t message_id);

/// Moves messages between folders of the Local Folders account in one write transaction and recounts
/// the touched folders. Errors: `Invalid` "Select between 1 and 256 messages", `Invalid` "Choose an
/// ordinary mail folder", `NotFound`, `Conflict` "This message has an active draft or transfer
/// operation", `Sql`, the writer's.
std::expected<void, StoreError> move_local_messages(const Store& store, const std::vector<std::int64_t>& ids,
                                                    std::int64_t target_folder);

/// Removes Local Folders messages for good in one write transaction (their blobs released by the
/// store's triggers) and recounts the touched folders. Errors: `Sql`, the writer's.
std::expected<void, StoreError> purge_local_messages(const Store& store,
                                                     const std::vector<std::int64_t>& ids);

}  // namespace quillpost_core::view_steps

namespace quillpost_core::view_steps {

/// The member accounts of the active account profile, or none when no profile is active (or the stored
/// choice names no profile).
std::expected<std::optional<std::vector<std::int64_t>>, StoreError> active_profile_members(
    const Store& store);

}  // namespace quillpost_core::view_steps

namespace quillpost_core::view_steps {}  // namespace quillpost_core::view_steps

namespace quillpost_core::view_steps {

/// Gives a draft whose send failed back to editing: when the draft's linked Send operation is in state
/// failed, the link is removed and the draft leaves the virtual Outbox (the failed operation stays as
/// the record of the attempt). True when the draft was released. Errors: `Sql`, the writer's.
std::expected<bool, StoreError> release_failed_send(const Store& store, std::int64_t draft_id);

}  // namespace quillpost_core::view_steps
