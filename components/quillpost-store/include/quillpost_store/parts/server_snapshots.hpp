#pragma once
// Inbound synchronisation of calendars, address books and task lists: what the server reported for an
// account, checked and applied to the stored collections and items in one write transaction each.
// The records arrive already read from their iCalendar or vCard text; the store keeps the text as a
// blob and the read fields in the rows.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/contact.hpp"
#include "quillpost_contracts/model/event.hpp"
#include "quillpost_contracts/model/task.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store {

// --- calendars ----------------------------------------------------------------------------------

/// One calendar as the server lists it.
struct CalendarCatalogEntry {
  quillpost_contracts::identity::RemoteRef remote;
  std::string name;
  std::string colour;
  std::optional<std::string> owner;
  bool is_default = false;
  bool can_write = false;
  bool is_shared = false;
};

/// One event resource of the server with the fields of its master event.
struct RemoteEventResource {
  /// Account, server id and revision (required).
  quillpost_contracts::identity::RemoteRef remote;
  std::string uid;
  std::string ical;
  /// The master's fields as read from `ical` (uid, texts, times, recurrence, people, reminders...).
  quillpost_contracts::model::Event master;
};

/// The changes of one calendar in one pass.
struct CalendarEventChanges {
  CalendarCatalogEntry calendar;
  /// Stored as the calendar's checkpoint once the changes are applied.
  std::string sync_token;
  /// New or changed resources; every resource when `complete`.
  std::vector<RemoteEventResource> events;
  /// Server ids of removed resources.
  std::vector<std::string> deleted;
  /// The checkpoint the server's answer starts from; none for a complete listing without one.
  std::optional<std::string> since;
  /// `events` is the calendar's whole content: stored events missing from it go.
  bool complete = false;
  /// With `complete`: server ids that stay although `events` leaves them out: those the server still
  /// holds but whose text could not be read or that the provider left for its next run.
  std::vector<std::string> earlier;
};

inline constexpr std::size_t kMaxCatalogCalendars = 1000;
inline constexpr std::size_t kMaxSnapshotResources = 10000;
inline constexpr std::uint64_t kMaxSnapshotResourceBytes = 4'194'304;
inline constexpr std::uint64_t kMaxSnapshotBytes = 67'108'864;

/// A stored collection's server id and checkpoint.
struct StoredCheckpoint {
  std::string remote_id;
  std::optional<std::string> sync_token;
  friend bool operator==(const StoredCheckpoint&, const StoredCheckpoint&) = default;
};

/// The account's calendars with a server id. Errors: `Sql`, the reader pool's.
std::expected<std::vector<StoredCheckpoint>, StoreError> list_account_calendars(const Store& store,
                                                                                std::int64_t account);

/// Applies a catalog (when given: new calendars are added, listed ones updated, unlisted ones removed
/// with their events) and per-calendar event changes in one write transaction, then announces the
/// upserted and the removed events. An event whose local edit the server refused as a conflict keeps
/// its local content (the server's text neither replaces nor removes it) and takes the revision the server
/// reports, against which its next change is sent (when the server reports it removed, its content is queued
/// to be created there again); one whose deletion the server refused that way shows again as the server
/// reports it, and the refused deletion is closed. Bodies are stored as blobs before
/// the transaction; on failure every staged reference is given back and nothing changes. The account's
/// settings are read before anything else. Errors: `NotFound` (no account, or one being removed), `Json`
/// (settings unreadable); `Forbidden` (Local Folders); `Invalid` "Calendar catalog exceeds limits", "Invalid
/// calendar catalog", "Invalid remote calendar resource", "Calendar synchronization exceeds limits";
/// `Conflict` "Pending calendar changes must finish before inbound synchronization", "Calendar is no
/// longer in the catalog", "Calendar checkpoint changed"; `Sql`, the writer's, the blob store's.
std::expected<void, StoreError> apply_calendar_snapshot(
    const Store& store, std::int64_t account, const std::optional<std::vector<CalendarCatalogEntry>>& catalog,
    const std::vector<CalendarEventChanges>& changes);

// --- address books and task lists ---------------------------------------------------------------

/// One contact or task of the server, with its fields as read from its text.
struct CollaborationResource {
  /// Account, server id and revision (required).
  quillpost_contracts::identity::RemoteRef remote;
  std::string body;
  /// Read from `body` for an address book.
  std::optional<quillpost_contracts::model::Contact> contact;
  /// Read from `body` for a task list.
  std::optional<quillpost_contracts::model::Task> task;
};

/// One address book or task list with its changes since `base_checkpoint`.
struct CollaborationCollection {
  quillpost_contracts::identity::RemoteRef remote;
  std::string name;
  std::string new_checkpoint;
  std::vector<CollaborationResource> resources;
  std::vector<std::string> deleted;
  std::optional<std::string> base_checkpoint;
  bool can_write = false;
  /// A task list (else an address book): must be the kind the snapshot is applied as.
  bool tasks = false;
  /// `resources` is the whole content: stored items with a server id missing from it go, but for `kept`.
  bool full = false;
  /// Server ids of items the server still holds but whose text could not be read (or that the provider left
  /// for its next run): with `full` their stored items stay as they are.
  std::vector<std::string> kept;
};

/// Whether applying `snapshot` removes a stored item of server id `remote_id`: one the snapshot lists as
/// deleted always; otherwise, when the snapshot is the whole content, one that is not among the server ids
/// it holds (`contained`). Ids compare byte for byte.
bool snapshot_removes_item(const CollaborationCollection& snapshot, const std::set<std::string>& contained,
                           std::string_view remote_id);

inline constexpr std::size_t kMaxSnapshotCollections = 200;

/// The account's address books or task lists with a server id. Errors: `Sql`, the reader pool's.
std::expected<std::vector<StoredCheckpoint>, StoreError> list_account_collections(const Store& store,
                                                                                  std::int64_t account,
                                                                                  CollaborationKind kind);

/// Applies the address books (or task lists) of one account with their items in one write
/// transaction; collections the server no longer lists stay with their items but become read-only. An item
/// whose local edit the server refused as a conflict keeps its local content and takes the revision the
/// server reports (or is queued to be created again when the server reports it removed); one whose deletion
/// it refused shows again as the server reports it. Errors: `Sql` no rows (no account); `Forbidden` (Local
/// Folders); `Invalid` "Invalid collaboration collection", "Invalid collaboration resource", "Collaboration
/// sync exceeds limits", "Cannot parse remote VTODO" / "Cannot parse remote vCard" (a resource handed
/// without its read record); `Conflict` "Pending collaboration changes must finish before inbound
/// synchronization", "Collaboration checkpoint changed", "Remote resource UID changed"; `Sql` (also a UID
/// that another item of the collection holds), the writer's, the blob store's.
std::expected<void, StoreError> apply_collaboration_snapshot(const Store& store, std::int64_t account,
                                                             std::vector<CollaborationCollection> collections,
                                                             CollaborationKind kind);

/// The sort key of a task's due date: none, the date text, or the instant as RFC 3339 in UTC with
/// "+00:00" and fractional seconds only when not zero.
std::optional<std::string> task_due_sort(const std::optional<quillpost_contracts::model::TaskDate>& due);

}  // namespace quillpost_store
