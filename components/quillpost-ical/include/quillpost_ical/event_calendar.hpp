#pragma once
// Event calendars: the one door through which a stored or received iCalendar text of appointments
// becomes validated events, and the readers of the event fields that are not times or plain texts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/model/event.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_ical/component.hpp"
#include "quillpost_ical/dates.hpp"

namespace quillpost_ical::write {

/// The recurrence lists of one VEVENT.
struct RecurrenceFields {
  std::optional<std::string> rrule;
  std::vector<quillpost_contracts::DateTime> rdates;
  std::vector<quillpost_contracts::DateTime> exdates;
  friend bool operator==(const RecurrenceFields&, const RecurrenceFields&) = default;
};

/// Everything of one VEVENT that is not a time or a plain text.
struct EventComponentFields {
  std::optional<quillpost_contracts::model::Address> organizer;
  std::vector<quillpost_contracts::model::Attendee> attendees;
  std::vector<quillpost_contracts::model::Reminder> reminders;
  /// Only a link that passes `quillpost_contracts::model::check_meet_link` (https): a received
  /// invitation cannot make a `javascript:` or `file:` address the event's Join link.
  std::optional<quillpost_contracts::model::MeetLink> meet;
  std::vector<quillpost_contracts::model::AttachmentMeta> attachments;
  /// Present when the VEVENT has an RRULE or at least one RDATE or EXDATE instant.
  std::optional<RecurrenceFields> recurrence;
  quillpost_contracts::model::EventStatus status = quillpost_contracts::model::EventStatus::Confirmed;
  quillpost_contracts::model::Transparency transparency = quillpost_contracts::model::Transparency::Busy;
  friend bool operator==(const EventComponentFields&, const EventComponentFields&) = default;
};

/// Reads organizer, attendees, alarms, meeting link, attachments, recurrence lists, STATUS and TRANSP
/// of one VEVENT. Errors: those of the readers below; Unsupported "Calendar event status",
/// "Calendar transparency".
std::expected<EventComponentFields, protocol::ProviderError> read_event_component(
    const protocol::Component& event, std::string_view default_zone);

/// Every instant of every property of that name (RDATE or EXDATE), sorted, each once.
std::expected<std::vector<quillpost_contracts::DateTime>, protocol::ProviderError> read_date_list(
    const std::vector<protocol::Property>& properties, std::string_view name, std::string_view default_zone);

}  // namespace quillpost_ical::write

namespace quillpost_ical::metadata {

/// The value of the first parameter of that name: quotes at both ends removed, RFC 6868 caret
/// escapes decoded. None when absent or without a value.
std::optional<std::string> parameter_text(const std::vector<protocol::Parameter>& parameters,
                                          std::string_view name);

/// A "mailto:" calendar user address (scheme in any case) with CN as the name.
/// Errors: Unsupported "Calendar addresses other than mailto"; Protocol "Invalid calendar address".
std::expected<quillpost_contracts::model::Address, protocol::ProviderError> parse_calendar_address(
    const protocol::Property& property);

}  // namespace quillpost_ical::metadata

namespace quillpost_ical::transfer {

/// One attendee per ATTENDEE property, in order. ROLE, PARTSTAT, RSVP and CUTYPE (checked in this order,
/// letters in any case) take their default when absent; a value outside what an attendee can hold (GROUP,
/// COMPLETED, x-names, RSVP=yes) is refused. Errors: Unsupported "Calendar attendee role", "Calendar
/// participation status", "Calendar attendee kind"; Protocol "Invalid calendar RSVP"; those of
/// `parse_calendar_address`.
std::expected<std::vector<quillpost_contracts::model::Attendee>, protocol::ProviderError> read_attendee(
    const protocol::Component& event);

/// One reminder per VALARM child: ACTION DISPLAY, no REPEAT, TRIGGER a whole-minute duration
/// relative to the start without a day part. Errors: Protocol "Missing alarm trigger", "Alarm
/// duration overflow"; Unsupported "Non-display or repeating calendar alarm", "Non-relative calendar
/// alarm", "Calendar-day alarm trigger", "Sub-minute calendar alarm"; the duration reader's errors.
std::expected<std::vector<quillpost_contracts::model::Reminder>, protocol::ProviderError> read_alarm(
    const protocol::Component& event);

/// One attachment description per ATTACH property ("ical-attachment-<n>", FILENAME or X-FILENAME,
/// FMTTYPE). Never fails.
std::vector<quillpost_contracts::model::AttachmentMeta> read_attachment(const protocol::Component& event);

}  // namespace quillpost_ical::transfer

namespace quillpost_ical::protocol {

/// The largest calendar text read.
inline constexpr std::uint64_t kMaxEventCalendarBytes = 4'194'304;

/// One validated VEVENT.
struct ParsedEvent {
  std::string uid;
  std::string title;
  std::string description;
  std::string location;
  DateTime start;
  DateTime end;
  EventDuration duration;
  bool all_day = false;
  /// The start has neither "Z" nor TZID and is no date: a wall-clock time that the caller may keep
  /// floating; `start` was read in the calendar's default zone.
  bool floating = false;
  std::optional<std::string> start_tzid;
  std::optional<DateTime> recurrence_id;
  std::optional<std::string> recurrence_id_text;
  std::string recurrence_id_prefix;
  std::string recurrence_id_format;
  std::string recurrence_id_zone;
  /// DTSTART, RRULE, RDATE and EXDATE lines as the recurrence expander reads them.
  std::string rule_text;
  bool recurring = false;
  /// EXRULE, or a RECURRENCE-ID with a RANGE parameter.
  bool unsupported_range = false;
  bool cancelled = false;
  /// Bytes of a calendar holding this VEVENT alone, as the writer writes it.
  std::uint64_t component_size = 0;
  /// The fields of `write::read_event_component`, or the error it met (which does not fail the parse).
  std::expected<write::EventComponentFields, ProviderError> fields;
};

/// A validated event calendar.
struct ParsedCalendar {
  std::vector<ParsedEvent> events;
  /// The text exactly as it was passed in.
  std::string source;
  /// The zone of every floating time and date in the text.
  std::string default_zone;
};

/// Parses and validates an event calendar. Errors: TooLarge (4194304) for a text over 4 MiB;
/// Protocol "Expected one complete VCALENDAR", "Calendar component limit exceeded", "Invalid
/// calendar nesting", "Incomplete calendar nesting", "Invalid iCalendar syntax", "Event UID is
/// required", "Event DTSTART is required", "Unsupported iCalendar timezone", "Use either DTEND or
/// DURATION", "DTSTART and DTEND must use the same value type", "DTEND must follow DTSTART",
/// "Duplicate event UID and recurrence ID", "UNTIL must use the DTSTART value type", "Unsupported
/// recurrence timezone", "Calendar contains no events"; the errors of the date, duration and
/// embedded-zone readers.
std::expected<ParsedCalendar, ProviderError> parse_event_calendar(std::string_view text,
                                                                  std::string_view default_zone);

/// The UID of each event of an event calendar, in order, when `parse_event_calendar` accepts the text;
/// its error when it does not. Cheaper than the whole reading: the events' fields are not filled in.
std::expected<std::vector<std::string>, ProviderError> event_calendar_uids(std::string_view text,
                                                                           std::string_view default_zone);

/// The RECURRENCE-ID property text that names the occurrence of `event` at `instant` (no line end).
std::string format_recurrence_id(const ParsedEvent& event, DateTime instant);

}  // namespace quillpost_ical::protocol
