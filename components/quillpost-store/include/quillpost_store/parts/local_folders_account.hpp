#pragma once

#include <expected>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/capability_set.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::accounts {

/// The id of the one Local Folders account (kind 'local'), created on first use in one write
/// transaction with its six folders (Inbox, Drafts, Sent, Trash, Archive, Outbox), its
/// calendar and its address book, and announced with one account notice. Every id comes from a
/// never-reused sequence (the account's from the account sequence, the others from the local
/// id allocator). Later calls write nothing and send nothing, except that a recorded capability set
/// other than `capabilities` (a store made when the set was not yet known) is replaced by it and
/// announced with one account notice.
/// Errors: `Invalid` "ID must be a positive SQLite row ID", the id allocators' errors, `Json`,
/// `Sql`, the writer's; a failure leaves no half-made account.
std::expected<quillpost_contracts::identity::LocalId, StoreError> ensure_local_folders_account(
    const Store& store, const quillpost_contracts::provider::CapabilitySet& capabilities);

}  // namespace quillpost_store::accounts
