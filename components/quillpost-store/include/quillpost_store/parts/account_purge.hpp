#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/parts/lock_file.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

// The erasure of a removed account. An account's removal begins with its marker, the settings
// row "internal.account_removal." + id; the marker outlives the account row and is deleted only
// by `finish_account_removal`, so an erasure interrupted at any point is found again and every
// step below is safe to repeat:
//
//   marked (row and marker) -> purge steps delete the messages 128 at a time -> the last step
//   purges the rest with the row (marker only) -> finish_account_removal (neither).
namespace quillpost_store {

/// Marks the account for removal in one write transaction: from the commit on it is left out of
/// every listing and its erasure may begin. An account already marked succeeds without writing.
/// Without `generation` (the user's own removal) it writes the shared tombstone of a published
/// account, so that the user's other devices learn of the removal; with one (a removal that
/// arrived through the shared configuration) it requires instead that exchange to be current,
/// the tombstone to exist and no unsent local work. Broadcasts removal notices of the account's
/// accounts, messages, events, contacts, tasks and notes. Errors: `NotFound`, `Conflict` "Local
/// Folders cannot be removed", the transfer check's, those of the shared-removal checks (see
/// `purge_account`), `Sql`, `Json`, the writer's.
std::expected<void, StoreError> begin_account_removal(const Store& store, std::int64_t account,
                                                      std::optional<std::int64_t> generation = std::nullopt);

}  // namespace quillpost_store

namespace quillpost_store::accounts {

/// Refuses while a job names the account as its source or target (its `account_id`, as a
/// number or as text) and is not done or cancelled, or still has an item holding staged
/// content. Runs on the caller's connection inside its transaction. Errors: `Conflict`
/// "Finish or cancel this account's transfers before removing it", `Sql`.
std::expected<void, StoreError> check_no_active_transfers(Database& db, std::int64_t account);

/// The accounts that carry a removal marker (marked or already purged), in the order of
/// "SELECT key FROM settings WHERE key LIKE 'internal.account_removal.%'", on a reader
/// connection. A key matched by that pattern whose text is not exactly the prefix followed by
/// a decimal id from 1 to 2^63-1 (a leading "+" allowed) fails the whole listing.
/// Errors: `Invalid` "Invalid account removal receipt", `Sql`, the reader pool's.
std::expected<std::vector<quillpost_contracts::identity::LocalId>, StoreError> list_account_removals(
    const Store& store);

/// One step of a marked account's erasure, under its outbound lock (taken without waiting):
/// deletes up to 128 of its messages, lowest ids first, each with its full-text entry and its
/// content reference, in one write transaction, and answers false. When no message is left it
/// purges the rest (`purge_account`) and answers true. Sends no notice for the messages (the
/// account is hidden since its marking). Errors: `Busy` (the outbound lock is held),
/// `Conflict` "Account removal was not queued", `Conflict` "Local Folders cannot be removed"
/// (nothing deleted), `Conflict` "Finish or cancel this account's transfers before removing it", `Conflict`
/// "Search terms missing during account cleanup", `Conflict` "Account cache reference is missing", those of
/// `purge_account`, `Io`, `Sql`, the writer's. A failure rolls the whole step back.
std::expected<bool, StoreError> purge_removed_account_step(const Store& store, std::int64_t account);

/// Removes the account's remaining local data and its row in one write transaction under its
/// outbound lock: gives back the content references its local operations that are not done
/// (refused and set-aside ones included), messages, events and contacts hold, removes its full-text entries,
/// its per-account settings keys, reminder states and creation records, the jobs that name it, keeps the
/// removal marker (it is written when missing, so that a purge without a prior marking is still finished
/// later), writes the shared tombstone of a published account and deletes the row (the schema's cascades take
/// the rest). Ids of the purged rows are never handed out again. An account without a row succeeds without
/// writing when its marker exists. With `generation` (a removal that arrived through the shared
/// configuration) it first requires that exchange to be current, the tombstone to exist and no unsent local
/// work. Errors: `Busy`, `NotFound` (no row and no marker), `Conflict` "Local Folders cannot be removed", the
/// transfer check's, `Conflict` "Configuration synchronization was stopped or reconfigured", `Conflict`
/// "Shared account removal is no longer pending", `Conflict` "An account removed on another computer still
/// has unsynchronized local drafts or unsent changes. Resolve them or remove the account here to finish",
/// `Conflict` "Search terms missing during account cleanup", `Conflict` "Account cache reference is missing",
/// `Json` (a local operation whose payload does not read), `Io`, `Sql`, the writer's. Nothing is changed on
/// failure.
std::expected<void, StoreError> purge_account(const Store& store, std::int64_t account,
                                              std::optional<std::int64_t> generation = std::nullopt);

/// The last store step of an erasure: deletes the content that nothing references any more
/// (files first), then the account's removal marker. Safe to repeat; sends no notice.
/// Errors: those of the blob collection (the marker stays), `Sql`, the writer's.
std::expected<void, StoreError> finish_account_removal(const Store& store, std::int64_t account);

}  // namespace quillpost_store::accounts
