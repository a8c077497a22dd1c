#pragma once
// Which accounts the sync scheduler may work on: sync requests, reconnection and removal marking.

#include <optional>
#include <vector>

#include "quillpost_core/object/core.hpp"

namespace quillpost_core {

/// Hands every account (or the given one) to the scheduler, except Local Folders and accounts removed on
/// another device. Serialised with the other lifecycle operations by the Core's lifecycle lock; schedules
/// nothing while the lifecycle is stopped or on a non-standard instance. Errors: "NotFound" "Item not
/// found" (the given account is not listed), "Conflict" (removed on another device), the listing's and
/// the scheduler's errors (accounts handed over before a failure stay scheduled).
boost::asio::awaitable<std::expected<void, CoreError>> request_sync(
    Core core, std::optional<quillpost_contracts::identity::LocalId> account);

/// Restarts one account's synchronisation with a fresh connection. Errors: as `request_sync`.
boost::asio::awaitable<std::expected<void, CoreError>> reconnect_account(
    Core core, quillpost_contracts::identity::LocalId account);

/// Marks an account for removal (it disappears from every listing at once), takes it from the scheduler
/// and wakes the removal worker. A busy store is tried five times in all, waiting 100, 200, 300 and
/// 400 ms between. Errors: "Protocol" "Local Folders cannot be removed", "NotFound", "Conflict" (unfinished
/// transfers), "Busy" after the fifth attempt, the scheduler's error (the mark stays).
boost::asio::awaitable<std::expected<void, CoreError>> remove_account(
    Core core, quillpost_contracts::identity::LocalId account);

/// Refuses an account that the user removed on another device. Needs no lock; the account need not exist.
boost::asio::awaitable<std::expected<void, CoreError>> check_account_not_removed(
    Core core, quillpost_contracts::identity::LocalId account);

namespace configuration {
/// Wakes the configuration exchange and the credential retry when background workers run; never fails.
void wake_configuration_workers(const Core& core);
/// Accounts that another device removed through the shared configuration (one storage task).
boost::asio::awaitable<std::expected<std::vector<std::int64_t>, CoreError>> list_configuration_removals(
    Core core);
}  // namespace configuration

}  // namespace quillpost_core

namespace quillpost_core {

/// Writes a failure that happened after a committed change (a sync or reconnect request) to the account's
/// status, where the account list shows it. A failure of that write is reported on stderr only.
boost::asio::awaitable<void> note_account_failure(Core core, quillpost_contracts::identity::LocalId account,
                                                  CoreError failure);

}  // namespace quillpost_core
