#pragma once

#include <expected>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store {

/// What the store holds of one account's mail: counts and byte totals of its live messages (not
/// waiting for purge, not discarded) and how many of its real folders (not virtual, not waiting
/// for purge) hold a sync token, read from one snapshot on a reader connection. The figures
/// describe local content, not the server's quota or the space the files take on disk.
/// Errors: `NotFound` for an account that does not exist, `Sql`, the reader pool's.
std::expected<quillpost_contracts::model::AccountStatistics, StoreError> account_statistics(
    const Store& store, quillpost_contracts::identity::LocalId account);

}  // namespace quillpost_store
