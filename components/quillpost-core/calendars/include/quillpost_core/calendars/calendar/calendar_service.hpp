#pragma once
// The calendar service: the calendar list with display colours and visibility, the occurrences of a
// range, one appointment with its revision, and saving and deleting appointments. Every operation runs
// its store and iCalendar work as storage tasks on the blocking pool.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/account_profile.hpp"
#include "quillpost_contracts/model/event.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_core/calendars/calendar/calendar_records.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_ical/event_calendar.hpp"
#include "quillpost_store/calendar_store.hpp"

namespace quillpost_core::calendar {

/// The 64 calendar colours: the fallback of the display colour, the colours a calendar may be given, and
/// the answer of "calendars.palette".
using quillpost_store::calendar_rows::CALENDAR_PALETTE;

/// The colour a calendar is drawn in: its override, else a well-formed account colour ("#" and six
/// hexadecimal digits, case kept), else palette entry (id - 1) mod 64.
std::string display_colour(const quillpost_store::calendar_rows::CalendarListing& listing);

/// The input of creating (no `id`, a creation token) or changing (`id` and `expected_revision`) an
/// appointment.
struct EventDraft {
  std::optional<quillpost_contracts::identity::LocalId> id;
  quillpost_contracts::identity::LocalId calendar_id;
  std::optional<quillpost_contracts::identity::Fingerprint> expected_revision;
  std::optional<std::string> creation_token;
  std::optional<std::string> uid;
  std::string title;
  std::string description;
  std::string location;
  quillpost_contracts::DateTime start;
  quillpost_contracts::DateTime end;
  bool all_day = false;
  std::optional<std::string> tz;
  std::optional<quillpost_contracts::model::Recurrence> recurrence;
  std::optional<std::string> recurrence_id;
  std::optional<quillpost_contracts::model::Address> organizer;
  std::vector<quillpost_contracts::model::Attendee> attendees;
  std::vector<quillpost_contracts::model::Reminder> reminders;
  quillpost_contracts::model::EventStatus status = quillpost_contracts::model::EventStatus::Confirmed;
  quillpost_contracts::model::Transparency transparency = quillpost_contracts::model::Transparency::Busy;
  std::optional<quillpost_contracts::model::MeetLink> meet;
  std::vector<quillpost_contracts::model::AttachmentMeta> attachments;

  friend bool operator==(const EventDraft&, const EventDraft&) = default;
  friend constexpr auto describe(std::type_identity<EventDraft>) {
    namespace r = quillpost_contracts::reflect;
    using D = EventDraft;
    // A key that is no field (a misspelt or camel-case name) is refused rather than dropped, so an edit
    // never saves with a value the editor meant to set left out.
    return r::strict_record<D>(
        {"EventDraft", kCalendarModule,
         "Client-editable content only. Core resolves ownership and canonical storage."},
        r::field("id", &D::id), r::field("calendar_id", &D::calendar_id),
        r::field("expected_revision", &D::expected_revision), r::field("creation_token", &D::creation_token),
        r::field("uid", &D::uid), r::field("title", &D::title), r::field("description", &D::description),
        r::field("location", &D::location), r::field("start", &D::start), r::field("end", &D::end),
        r::field("all_day", &D::all_day), r::field("tz", &D::tz), r::field("recurrence", &D::recurrence),
        r::field("recurrence_id", &D::recurrence_id), r::field("organizer", &D::organizer),
        r::field("attendees", &D::attendees), r::field("reminders", &D::reminders),
        r::field("status", &D::status), r::field("transparency", &D::transparency),
        r::field("meet", &D::meet), r::field("attachments", &D::attachments));
  }
};

inline constexpr std::int64_t kMaxRangeSeconds = 366LL * 86'400;
inline constexpr std::size_t kMaxRangeCalendars = 256;
inline constexpr std::size_t kMaxRangeRecords = 10'000;
inline constexpr std::size_t kMaxRangeInstances = 10'000;
inline constexpr std::uint64_t kMaxRangeResultBytes = 67'108'864;
inline constexpr std::uint64_t kMaxStoredCalendarBytes = 4'194'304;
/// The stored bodies one range reads, summed.
inline constexpr std::uint64_t kMaxRangeBodyBytes = 67'108'864;

/// Every calendar of every account with its visibility and display colour, in the store's order.
/// Errors: the converted store errors, "Storage worker stopped".
boost::asio::awaitable<std::expected<std::vector<CalendarView>, CoreError>> list_calendars(Core core);

/// Gives a calendar a palette colour; the account's primary calendar recolours the account. Errors:
/// "Protocol" "Choose a colour from the calendar palette"; "NotFound"; the converted store errors.
boost::asio::awaitable<std::expected<void, CoreError>> set_calendar_colour(
    Core core, quillpost_contracts::identity::LocalId calendar, std::string colour);

/// Shows or hides a calendar in ranges asked without a calendar list. Errors: "NotFound"; the converted
/// store errors.
boost::asio::awaitable<std::expected<void, CoreError>> set_calendar_visible(
    Core core, quillpost_contracts::identity::LocalId calendar, bool visible);

/// Reads a stored appointment's resource: at most 4 MiB, matching its address, UTF-8, parsed, with one
/// UID throughout equal to the row's. Errors: "Protocol" "Resource exceeds size limit", "Calendar data is
/// not UTF-8", "Stored calendar UID does not match its content", "Local storage operation failed" (a
/// missing or unreadable file); "Conflict" "Blob integrity check failed"; the converted iCalendar errors.
std::expected<quillpost_ical::protocol::ParsedCalendar, CoreError> load_stored_calendar(
    const quillpost_store::Store& store, const quillpost_store::calendar_rows::EventRow& row);

/// The storage step of `events_in_range`: every occurrence of the selected calendars that overlaps
/// [from, to), sorted by start, event id and recurrence identity (none first), or the first failure: there
/// are no partial answers. Every stored appointment of the selected calendars is read, whatever its dates.
/// Errors: "NotFound" (a listed calendar that does not exist); "Protocol" "Calendar query exceeds resource
/// limits", "Calendar body is not cached", "Invalid calendar body size", "Calendar query is too large" (the
/// store's query), "Calendar occurrence limit exceeded" (a 10,001st occurrence), "Calendar result is too
/// large"; the errors of `load_stored_calendar`; "Unsupported" "Not supported: Calendar series split across
/// multiple resources"; the converted errors of `quillpost_ical::protocol::expand_occurrences`
/// ("Occurrence limit reached; request a smaller range", ...); the converted store errors.
std::expected<std::vector<EventInstance>, CoreError> collect_range_instances(
    const quillpost_store::Store& store,
    const std::optional<std::vector<quillpost_contracts::identity::LocalId>>& calendars,
    quillpost_contracts::DateTime from, quillpost_contracts::DateTime to);

/// The occurrences of a range of at most 366 days: of the listed calendars (hidden ones too), or of every
/// visible calendar. Errors: "Protocol" "Select a calendar range of at most 366 days", "Select at most 256
/// calendars", "Storage worker stopped"; those of `collect_range_instances`.
boost::asio::awaitable<std::expected<std::vector<EventInstance>, CoreError>> events_in_range(
    Core core, quillpost_contracts::DateTime from, quillpost_contracts::DateTime to,
    std::optional<std::vector<quillpost_contracts::identity::LocalId>> calendars);

/// The stored copies of an invitation in the account's calendars: the appointments with that UID and no
/// recurrence identity, at most 32, those of default calendars first, then by id, each with the fields of
/// its stored resource. A copy whose resource cannot be read is left out. Errors: "Protocol" "Invalid
/// invitation UID" (empty, or longer than 1024 bytes); "Storage worker stopped"; the converted store errors.
boost::asio::awaitable<std::expected<std::vector<EventDetail>, CoreError>> find_invitation_events(
    Core core, quillpost_contracts::identity::LocalId account, std::string uid);

/// One appointment with the fields of its stored resource and its revision. Errors: "NotFound"; those of
/// `load_stored_calendar`; "Protocol" "Calendar resource has no event".
boost::asio::awaitable<std::expected<EventDetail, CoreError>> get_event(
    Core core, quillpost_contracts::identity::LocalId id);

/// The UID of a new appointment made from a creation token: the SHA-256 of "quillpost-event-v1:" + the
/// calendar id + ":" + the token in lower-case hexadecimal, then "@quillpost.local".
std::string creation_uid(quillpost_contracts::identity::LocalId calendar, std::string_view token);

/// 16 to 256 bytes without a control character (below U+0020, U+007F to U+009F).
bool valid_creation_token(std::string_view token);

/// Creates or changes an appointment (whole appointments only) and answers it with its new revision. A
/// repeated creation with the same token answers the appointment made the first time. Errors: "Protocol"
/// "Existing appointments require a revision and no creation token", "Create the appointment before
/// editing a revision or occurrence", "A new appointment requires a fresh creation token of 16 through
/// 256 bytes", "Meeting links require HTTPS without embedded credentials", "The organizer must own the
/// selected calendar"; "Conflict" "Event changed in another editor; reload before saving";
/// "Unsupported" "Not supported: Editing an individual calendar occurrence"; the converted store and
/// iCalendar errors.
boost::asio::awaitable<std::expected<EventDetail, CoreError>> upsert_event(Core core, EventDraft draft,
                                                                           bool send_invites);

/// Deletes a whole appointment, or cancels the one occurrence named by `recurrence_id` (as a range
/// listing gives it). Errors: "Conflict" "Event changed in another editor; reload before deleting";
/// "Protocol" "Invalid recurrence identity"; "NotFound"; the converted store and iCalendar errors.
boost::asio::awaitable<std::expected<void, CoreError>> delete_event(
    Core core, quillpost_contracts::identity::LocalId id,
    quillpost_contracts::identity::Fingerprint expected_revision, std::optional<std::string> recurrence_id,
    bool notify);

}  // namespace quillpost_core::calendar
