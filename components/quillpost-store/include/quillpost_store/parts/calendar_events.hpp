#pragma once
// Stored calendars and appointments: the calendar list with the user's colours and visibility, the
// event rows a range can touch, one event row, and the writes that save or delete an appointment.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/account_profile.hpp"
#include "quillpost_contracts/model/calendar.hpp"
#include "quillpost_contracts/model/event.hpp"
#include "quillpost_contracts/provider/local_storage.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::calendar_rows {

/// The 64 colours a calendar may be given, byte for byte: the same list as the profile colours.
inline constexpr const std::array<std::string_view, 64>& CALENDAR_PALETTE =
    quillpost_contracts::model::kProfileColours;

/// One calendar with what its display colour is made of.
struct CalendarListing {
  quillpost_contracts::model::Calendar calendar;
  bool is_visible = true;
  /// The user's colour of a calendar that is not its account's primary calendar.
  std::optional<std::string> colour_override;
  /// The colour of the calendar's account as stored (may be malformed; the caller checks).
  std::string account_colour;
  /// The address of the calendar's account.
  std::string account_email;
};

/// Every calendar of every account that is not being removed: accounts other than Local Folders
/// first, then by the account's sort order and id, within an account by calendar id. Errors: `Sql`,
/// the reader pool's.
std::expected<std::vector<CalendarListing>, StoreError> list_calendars(const Store& store);

/// Sets the colour of a calendar, one of `CALENDAR_PALETTE`. On the account's primary calendar it
/// becomes the account colour and drops every override of the account; on another calendar it is that
/// calendar's override. Broadcasts an account change (primary only) and an events change after the
/// commit. Errors: `Invalid` "Choose a colour from the calendar palette" (before any connection is
/// taken), `NotFound`, `Sql`, the writer's.
std::expected<void, StoreError> set_calendar_colour(const Store& store, std::int64_t calendar_id,
                                                    std::string_view colour);

/// Shows or hides a calendar; the stored value already equal writes nothing and sends no notice.
/// Errors: `NotFound`, `Sql`, the writer's.
std::expected<void, StoreError> set_calendar_visible(const Store& store, std::int64_t calendar_id,
                                                     bool visible);

/// One stored event row with what the calendar code needs besides the record.
struct EventRow {
  /// The identity and storage fields are the row's; the descriptive fields are the row's copy,
  /// which the stored resource overrides when it is read.
  quillpost_contracts::model::Event event;
  quillpost_contracts::identity::LocalId account_id;
  /// The stored account kind ("local", "corvane", ...).
  std::string account_kind;
  /// The recorded size of the stored resource; none when the blob row is missing.
  std::optional<std::int64_t> body_size;
  /// From `calendar_range_rows` only: the calendar an unfinished move is taking the appointment to, where
  /// the listing shows it.
  std::optional<quillpost_contracts::identity::LocalId> moving_to;
};

/// Every event row of the given calendars, whatever its dates. An appointment that an unfinished move is
/// taking to another calendar belongs to that calendar here (`moving_to`), and the destination's copy of it
/// is left out, so that it is listed once. Rows of accounts being removed and rows whose deletion waits for
/// the server are left out. Ordered by id. Nothing is answered in part: more than `row_limit` rows, or more
/// than `byte_limit` bytes of recorded body size, fail. Errors: `Invalid` "Calendar query exceeds resource
/// limits" (also more than 256 calendars or a row limit above 10,000), "Calendar body is not cached" (a row
/// whose body has no blob row), "Invalid calendar body size", "Calendar query is too large" (the sizes'
/// sum overflows); `Sql`, the reader pool's.
std::expected<std::vector<EventRow>, StoreError> calendar_range_rows(
    const Store& store, const std::vector<std::int64_t>& calendar_ids, std::size_t row_limit,
    std::uint64_t byte_limit);

/// One event row. Errors: `NotFound`, `Sql`, the reader pool's.
std::expected<EventRow, StoreError> load_event_row(const Store& store, std::int64_t event_id);

/// The row of an event of a calendar with that UID and no recurrence identity, when there is one.
/// Errors: `Sql`, the reader pool's.
std::expected<std::optional<EventRow>, StoreError> find_event_by_uid(const Store& store,
                                                                     std::int64_t calendar_id,
                                                                     std::string_view uid);

/// The account's appointments with this UID and no recurrence identity (series and single ones, never a
/// detached occurrence): at most 32, those of default calendars first, then by id, whatever waits for the
/// server. Errors: `Sql`, the reader pool's.
std::expected<std::vector<EventRow>, StoreError> find_invitation_event_rows(const Store& store,
                                                                            std::int64_t account_id,
                                                                            std::string_view uid);

/// The user's own addresses per account not being removed: the account's address, then those of its
/// identities in their order. Errors: `Sql`, the reader pool's.
std::expected<std::map<std::int64_t, std::vector<std::string>>, StoreError> own_addresses_by_account(
    const Store& store);

/// Claims the creation of an appointment with this UID in the calendar, in its own write transaction,
/// and answers the stamp its resource is written with: the stamp of an earlier claim under `key` (so a
/// retry builds the same resource), else `now`, recorded under `key`. Errors: `Invalid` "Invalid event
/// UID"; those of the calendar checks of `save_event`; `Conflict` "The original created event was removed;
/// start a new draft", "An imported event already uses this UID; open it for editing"; `Json`, `Sql`.
std::expected<quillpost_contracts::DateTime, StoreError> claim_event_creation(
    const Store& store, std::int64_t calendar_id, std::string_view uid, std::string_view key,
    quillpost_contracts::DateTime now);

/// A save of one appointment whose resource is already a stored blob.
struct EventSave {
  /// The record as written: `calendar_id`, `uid` and every descriptive field are stored in the row;
  /// `id` is ignored for a new appointment.
  quillpost_contracts::model::Event record;
  /// The appointment to change; none creates one.
  std::optional<std::int64_t> id;
  /// For a change: the revision the editor started from.
  std::optional<quillpost_contracts::identity::Fingerprint> expected_revision;
  /// The stored resource, with one reference owned by the caller that the saved row takes over.
  quillpost_contracts::identity::Fingerprint blob;
  /// For a creation: the settings key of its creation record, completed with the new id.
  std::optional<std::string> creation_key;
  bool send_scheduling_messages = false;
  /// Text of the revision refusal ("... reload before saving" or "... before deleting").
  bool deleting = false;
};

/// Stores a new appointment or the new revision of an existing one in one write transaction: checks
/// that the calendar exists and is writable and that its account can take the write, the revision of a
/// change, that no earlier change waits for the server, and for a creation that the UID is free (the
/// same UID with the same resource answers the stored row: a repeated creation). Queues the change for
/// server accounts, gives the previous resource's reference back and broadcasts an events upsert.
/// Answers the stored row. The caller keeps its blob reference when the save fails, and loses it when
/// a repeated creation answers the row stored the first time. Errors: `NotFound`; `Forbidden` (calendar
/// not writable); `Unsupported` "Remote calendar writes require durable synchronization", "Calendar
/// invitations for this account" (the account's server does not send them), "Editing a series split
/// across event records" (a change of one record of a series whose occurrences have records of their
/// own); `Conflict` "Event changed in another editor; reload before saving" (a change whose event is in
/// another calendar, has another UID or recurrence identity, or another revision),
/// "This item has a pending server change; synchronize before editing again", "An event with this UID
/// already exists with different content", "Event blob is not retained" (the old revision's reference was
/// already gone); `Invalid` "Invalid event snapshot" (no UID, an end before the start, or a resource that
/// is not 1 to 4 MiB), "Create a series before editing an occurrence" (a new record with a recurrence
/// identity), before anything is written; `Sql`, the writer's.
std::expected<EventRow, StoreError> save_event(const Store& store, const EventSave& save);

/// Deletes a whole appointment: the row goes at once in Local Folders (its resource reference given
/// back); in a server account a deletion is queued and the row is hidden until the server confirmed.
/// Without an expected revision the stored one is deleted, whatever it is.
/// Errors: `NotFound`; `Forbidden`; `Conflict` "Event changed in another editor; reload before
/// deleting", "This item has a pending server change; synchronize before editing again";
/// `Unsupported` "Remote calendar writes require durable synchronization", "Calendar cancellation
/// notifications for this account", "Editing a series split across event records" (with a revision),
/// "Deleting a series split across event records" (without one); `Sql`, the writer's.
std::expected<void, StoreError> delete_event(
    const Store& store, std::int64_t event_id,
    const std::optional<quillpost_contracts::identity::Fingerprint>& expected_revision, bool notify);

/// The event rows of a Local Folders calendar that can touch [from, to): every row that recurs, and
/// single events starting before `to` and ending at or after `from` (whole seconds). Ordered by start
/// time, then id; rows `offset`.. and at most `limit` of them (a larger limit counts as 500). Rows of an
/// account being removed are left out. Errors: `Sql`, the reader pool's.
std::expected<std::vector<EventRow>, StoreError> list_local_events(const Store& store,
                                                                   std::int64_t calendar_id,
                                                                   quillpost_contracts::DateTime from,
                                                                   quillpost_contracts::DateTime to,
                                                                   std::uint32_t offset, std::uint32_t limit);

/// Stores the text as a blob, then in one write transaction finds the calendar's row with the UID and
/// recurrence id (none matches only none) and writes it, or a new row with a never-reused id; a written
/// row's remote id is its id in decimal unless it had one. `keep_existing` leaves a row found unchanged.
/// Broadcasts an events upsert when written. The blob's reference goes back when nothing was written. Errors:
/// `NotFound`; `Forbidden` (calendar not writable, or no longer of `account_id`); `Unsupported` "Remote
/// calendar writes require durable synchronization" (not a Local Folders calendar); `Conflict` "Event UID
/// does not match the existing event" (`expected_id` given and not the row found); `Io`, `Sql`, the writer's.
std::expected<quillpost_contracts::provider::LocalItemWritten, StoreError> upsert_local_event(
    const Store& store, const quillpost_contracts::provider::LocalEventWrite& upsert);

}  // namespace quillpost_store::calendar_rows
