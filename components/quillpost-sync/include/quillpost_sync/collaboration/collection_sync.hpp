#pragma once
// The calendar, contacts and tasks steps of a pass: the server's collections and their changes since
// each collection's stored checkpoint are fetched and stored, under the account's outbound lock so
// that no replay of local changes of the account runs meanwhile.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/support/remote_event.hpp"
#include "quillpost_contracts/support/scheduling.hpp"
#include "quillpost_store/calendar_store.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_sync/sync_environment.hpp"
#include "quillpost_sync/sync_error.hpp"

namespace quillpost_sync::calendar {

/// Most resources of one calendar's changes.
inline constexpr std::size_t kMaxCalendarItems = 10000;
/// Most bytes of iCalendar text of one calendar's changes.
inline constexpr std::uint64_t kMaxCalendarBytes = 67'108'864;

/// From 1 January five years before the current UTC year to 1 January six years after it.
quillpost_contracts::support::DateRange event_window(quillpost_contracts::DateTime now);

/// Checks that one calendar's changes stay within `kMaxCalendarItems` and `kMaxCalendarBytes`.
/// Errors: Protocol "Calendar synchronization exceeds limits".
std::expected<void, quillpost_contracts::provider::ProviderError> check_calendar_limits(
    const std::vector<quillpost_contracts::support::RemoteEvent>& resources);

/// Reads each resource and keeps its master's fields, in order, stopping at the first failure:
/// Protocol "Cannot parse remote calendar resource", "Remote calendar resource UID mismatch";
/// Unsupported "Detached calendar resources without a master", "Remote calendar metadata".
/// `owner_addresses` are the account's own addresses (for the user's answer to an invitation).
std::expected<std::vector<quillpost_store::RemoteEventResource>, quillpost_contracts::provider::ProviderError>
parse_calendar_resources(std::vector<quillpost_contracts::support::RemoteEvent> resources,
                         const std::vector<std::string>& owner_addresses);

/// The calendar step. Succeeds at once (without the lock) when the provider has no calendars. A
/// failure that concerns one calendar lets the others go on and is reported at the end (the last
/// one); one that concerns the account ends the step at once. A resource that cannot be read is left
/// out of its calendar, whose other changes are stored, and reported as that calendar's failure.
boost::asio::awaitable<std::expected<void, SyncError>> sync_calendars(
    SyncEnvironment env, quillpost_store::Store store,
    std::shared_ptr<quillpost_contracts::provider::AccountProvider> provider, std::int64_t account);

}  // namespace quillpost_sync::calendar

namespace quillpost_sync::collaboration {

/// The contacts step: every address book's changes, stored together or not at all, except the batches a
/// provider hands while it reads a large address book, which are stored as they come (the book keeps its
/// checkpoint until the last answer is stored, and a pass stops once one book's batches pass
/// `quillpost_store::kMaxSnapshotResources` contacts). Succeeds at once (without the lock) when the
/// provider has no contacts; the first failure ends the step.
boost::asio::awaitable<std::expected<void, SyncError>> sync_address_books(
    SyncEnvironment env, quillpost_store::Store store,
    std::shared_ptr<quillpost_contracts::provider::AccountProvider> provider, std::int64_t account);

/// The tasks step, as `sync_address_books` for task lists.
boost::asio::awaitable<std::expected<void, SyncError>> sync_task_lists(
    SyncEnvironment env, quillpost_store::Store store,
    std::shared_ptr<quillpost_contracts::provider::AccountProvider> provider, std::int64_t account);

}  // namespace quillpost_sync::collaboration
