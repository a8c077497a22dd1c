#pragma once
// The journal of calendar transfers (copies and moves of appointments into another calendar). The whole
// working state of a job is its plan, kept as JSON in `jobs.options_json`; the job's `job_items` rows and
// its done/failed/skipped counters are a mirror rewritten from the plan at every save, for the readers
// that work in SQL. Every writing step is one write transaction that reloads the plan, checks the step
// the caller expects the item to be at, and saves the plan whole, so that no step is ever taken twice.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/calendar.hpp"
#include "quillpost_contracts/model/event.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::event_transfers {

/// How far one appointment of a calendar transfer has come, in the order of progress. There is no
/// pending and no failed step: a failure is the item's `error`, beside its step.
enum class EventTransferStep : std::uint8_t { Staged, Imported, Verified, SourceDeleted, Done, Skipped };

constexpr auto describe(std::type_identity<EventTransferStep>) {
  return quillpost_contracts::reflect::enumeration<EventTransferStep>(
      {"EventTransferStep", "quillpost_store::event_transfers"},
      {"staged", "imported", "verified", "source_deleted", "done", "skipped"});
}

/// "staged" ... "skipped".
std::string_view step_name(EventTransferStep step);

/// One appointment of a calendar transfer.
struct EventTransferItem {
  /// The source appointment as stored when the job was created.
  quillpost_contracts::model::Event source;
  EventTransferStep step = EventTransferStep::Staged;
  /// The copy in the destination calendar, once it exists.
  std::optional<quillpost_contracts::identity::RemoteRef> target;
  /// The open failure of the item (at most 512 characters); the item takes no step while it is set.
  std::optional<std::string> error;
  /// Failures recorded since the item was created.
  std::uint32_t attempts = 0;

  /// Done or skipped, or failed.
  [[nodiscard]] bool settled() const {
    return step == EventTransferStep::Done || step == EventTransferStep::Skipped || error.has_value();
  }

  friend bool operator==(const EventTransferItem&, const EventTransferItem&) = default;
  friend constexpr auto describe(std::type_identity<EventTransferItem>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = EventTransferItem;
    return reflect::record<R>({"EventTransferItem", "quillpost_store::event_transfers"},
                              reflect::field("source", &R::source), reflect::field("step", &R::step),
                              reflect::field("target", &R::target), reflect::field("error", &R::error),
                              reflect::field("attempts", &R::attempts));
  }
};

/// The plan of a calendar transfer: the destination calendar and one item per appointment, in ascending
/// order of the appointments' ids. An item's position is its index, equal to its `job_items.seq`.
struct EventTransferPlan {
  std::uint8_t version = 1;
  quillpost_contracts::model::Calendar target;
  std::vector<EventTransferItem> sources;

  friend bool operator==(const EventTransferPlan&, const EventTransferPlan&) = default;
  friend constexpr auto describe(std::type_identity<EventTransferPlan>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = EventTransferPlan;
    return reflect::strict_record<R>(
        {"EventTransferPlan", "quillpost_store::event_transfers"}, reflect::field("version", &R::version),
        reflect::field("target", &R::target), reflect::field("sources", &R::sources));
  }
};

/// A plan with the kind of its job.
struct LoadedEventTransfer {
  bool move = false;
  EventTransferPlan plan;
};

/// The fields of the destination copy that its local row takes.
struct AppointmentSummary {
  std::string uid;
  std::string title;
  std::string description;
  std::string location;
  std::optional<std::string> recurrence_id_text;
  std::optional<std::string> tz;
  std::optional<std::string> rrule;
  quillpost_contracts::DateTime start;
  quillpost_contracts::DateTime end;
  bool all_day = false;
};

/// The closing remark of a calendar transfer that left items failed.
inline constexpr std::string_view kIncompleteRemark =
    "Some appointments were not transferred. Review the details.";

/// The appointments on their way in an unfinished move: one row per item that still holds its stage and
/// has no error, with the columns `source_id` (the appointment), `calendar_id` (the destination calendar)
/// and `target_remote_id`.
extern const std::string_view PENDING_EVENT_MOVES;

/// The plan's JSON text. Errors: `Json`.
std::expected<std::string, StoreError> encode_event_transfer_plan(const EventTransferPlan& plan);
/// The plan read from JSON text (strict on the plan object, lenient inside items). Errors: `Json`.
std::expected<EventTransferPlan, StoreError> decode_event_transfer_plan(std::string_view text);

/// The kind and plan of a job, on the caller's connection. Errors: `NotFound`; `Json`; `Invalid` "Not a
/// calendar transfer", "Unsupported calendar transfer" (version other than 1, not 1 to 256 items).
std::expected<LoadedEventTransfer, StoreError> load_event_transfer_plan(Database& db, std::int64_t job_id);
/// Writes the plan with its mirror (counters and item rows), on the caller's connection. Errors: `Json`,
/// `Sql`.
std::expected<void, StoreError> save_event_transfer_plan(Database& db, std::int64_t job_id,
                                                         const EventTransferPlan& plan);
/// Gives back the content reference an item holds and clears its fingerprint; a second call does nothing.
std::expected<void, StoreError> release_event_item_stage(Database& db, std::int64_t job_id,
                                                         std::uint32_t index);
/// Broadcasts the jobs change of the job (under the destination account) and an events change of each
/// account of the job, ascending.
void notify_event_transfer_changed(const Store& store, std::int64_t job_id, const EventTransferPlan& plan);

/// Refuses an appointment that an unfinished calendar transfer holds: `Conflict` "Appointment is being
/// transferred; wait or cancel its job".
std::expected<void, StoreError> ensure_event_not_in_transfer(Database& db, std::int64_t event_id);
/// True when the appointment's series is stored in more than one row of its calendar.
std::expected<bool, StoreError> series_is_split(Database& db, const quillpost_contracts::model::Event& event);
/// Refuses an appointment whose series is stored in more than one row of its calendar: `Unsupported`
/// "Editing a series split across event records".
std::expected<void, StoreError> ensure_series_not_split(Database& db,
                                                        const quillpost_contracts::model::Event& event);

/// Records a copy (`move` false) or move of 1 to 256 appointments (duplicates dropped, ascending ids) into
/// `target`, retaining each appointment's content, and answers the job (queued). Errors: `Invalid` "Select
/// between 1 and 256 appointments", "Choose a different calendar", "Transfer appointments from one account
/// at a time"; `Forbidden` (destination missing, changed or read-only; a move out of a read-only
/// calendar); `NotFound`; `Conflict` "Appointment is being transferred; wait or cancel its job", "Editing a
/// series split across event records", "Appointment content is unavailable", "This account is being
/// removed"; `Sql`, the writer's.
std::expected<quillpost_contracts::model::Job, StoreError> create_event_transfer(
    const Store& store, const std::vector<quillpost_contracts::identity::LocalId>& ids,
    const quillpost_contracts::model::Calendar& target, bool move);

/// Sets a queued job running; any other state stays, without error.
std::expected<void, StoreError> start_event_transfer(const Store& store, std::int64_t job_id);

/// The kind and plan from one read snapshot.
std::expected<LoadedEventTransfer, StoreError> load_event_transfer(const Store& store, std::int64_t job_id);

/// Settles a cancelled job (its unfinished items skipped, stages released) and closes a queued or running
/// job with no open item as done. True when the runner must stop working on the job. Errors: `Conflict`
/// "Finish confirmed deletion before cancellation"; the plan's.
std::expected<bool, StoreError> finish_event_transfer(const Store& store, std::int64_t job_id);

/// Pause (`Paused`), resume (`Queued`) or cancel (`Cancelled`); with `retry` every item's error is
/// cleared first. Errors: `Invalid` "Invalid job control"; `Conflict` "Calendar transfer already
/// finished"; the plan's.
std::expected<void, StoreError> control_event_transfer(const Store& store, std::int64_t job_id,
                                                       quillpost_contracts::model::JobState requested,
                                                       bool retry);

/// The destination calendar of a pending move of the appointment, if any.
std::expected<std::optional<std::int64_t>, StoreError> pending_move_targets(const Store& store,
                                                                            std::int64_t event_id);

/// Moves an item from `expected` to `next` (with the destination receipt for the steps that take one).
/// Errors: `Invalid` "Invalid calendar transfer checkpoint", "Invalid calendar destination receipt",
/// "Calendar receipt is immutable", "Calendar repair cannot change destination identity"; `NotFound`;
/// `Conflict` "Calendar transfer changed", "Source appointment changed; refresh before cleanup".
std::expected<void, StoreError> record_event_transfer_step(
    const Store& store, std::int64_t job_id, std::uint32_t index, EventTransferStep expected,
    EventTransferStep next, const std::optional<quillpost_contracts::identity::RemoteRef>& receipt);

/// The UID of a copy into another calendar of the original's own account, for kinds whose servers hold
/// one event per UID across all the calendars of an account (`event_uids_account_wide`; JMAP, for one):
/// derived from the original's UID and the destination calendar, so every step of the same copy asks for
/// the same one.
std::string own_copy_uid(std::string_view source_uid, quillpost_contracts::identity::LocalId target_calendar);

/// Keeps the destination copy's text and its local row in the destination calendar (found by the
/// receipt's remote id, else added). Errors: `NotFound`; `Conflict` "Destination has not been imported",
/// "Destination UID changed" (the copy has neither the original's UID nor, within the original's
/// account, `own_copy_uid`), "Appointment is being transferred; wait or cancel its job"; `Invalid` "ID
/// must be a positive SQLite row ID"; the blob store's.
std::expected<void, StoreError> record_destination_event(const Store& store, std::int64_t job_id,
                                                         std::uint32_t index, std::string_view ical,
                                                         const AppointmentSummary& copy);

/// Refuses a source appointment whose row no longer matches the item's snapshot: `Conflict` "Source
/// appointment changed during transfer"; `NotFound`.
std::expected<void, StoreError> ensure_event_source_unchanged(const Store& store, std::int64_t job_id,
                                                              std::uint32_t index);

/// Sets the item's error (its first 512 characters) and counts an attempt; the step stays.
std::expected<void, StoreError> record_event_transfer_failure(const Store& store, std::int64_t job_id,
                                                              std::uint32_t index, std::string_view message);

}  // namespace quillpost_store::event_transfers
