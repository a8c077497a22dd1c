#pragma once
// Appointments in Exchange's terms: the Recurrence element that an RRULE becomes (or the reason it
// cannot become one), and the XML of a CalendarItem built from a calendar text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/model/task.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_ical/event_calendar.hpp"
#include "quillpost_net/xml/xml_tree.hpp"

namespace quillpost_ews::xml {

using quillpost_contracts::provider::ProviderError;
using XmlElement = quillpost_net::xml::XmlElement;

// "MO" → "Monday" ... "SU" → "Sunday" (exact, upper case). Errors: Protocol "Unsupported recurrence
// weekday".
std::expected<std::string, ProviderError> weekday_name(std::string_view code);

// "1" → "First", "2", "3", "4", "-1" → "Last" (exact text). Errors: Protocol "Unsupported recurrence
// week index".
std::expected<std::string, ProviderError> week_index_name(std::string_view ordinal);

// The date (YYYY-MM-DD) of `instant` in the IANA zone `zone`. Errors: Protocol "Unknown recurrence time
// zone".
std::expected<std::string, ProviderError> local_date_in_zone(std::string_view zone,
                                                             quillpost_contracts::DateTime instant);

// The Recurrence element of the event's RRULE, in the zone of its start (UTC when it has none). None
// when the event has no RRULE (RDATE and EXDATE are not part of it). A rule Exchange has no pattern for
// is refused with the reason, never written with parts left out.
std::expected<std::optional<std::string>, ProviderError> rrule_to_ews_recurrence(
    const quillpost_ical::protocol::ParsedEvent& event);

// --- Item writers shared by appointments, contacts and tasks.

// The id of the property set that holds the program's own properties on Exchange items.
inline constexpr std::string_view kProgramPropertySet = "b1521919-a935-4f0f-9bdc-61173429518e";

// <t:FieldURI FieldURI=".."/>
std::string field_uri_xml(std::string_view field_uri);
// The ExtendedFieldURI of one of the program's string properties ("Uid", "Canonical", ...).
std::string extended_field_uri_xml(std::string_view property_name);
// The ExtendedProperty element that carries the property's value inside a created item.
std::string extended_property_xml(std::string_view property_name, std::string_view value);
// One UpdateItem change writing an ordinary field; `value_xml` is the field's element, verbatim.
std::string set_item_field(std::string_view item_element, std::string_view field_uri,
                           std::string_view value_xml);
// One UpdateItem change writing one of the program's properties.
std::string set_extended_property_field(std::string_view item_element, std::string_view property_name,
                                        std::string_view value);
// One UpdateItem change removing a field.
std::string delete_item_field(std::string_view field_uri);

// The value of one of the program's properties among an item element's children (the property set
// compared without regard to case, the name exactly); empty for a property without a value.
std::optional<std::string> read_extended_property(const std::vector<quillpost_net::xml::XmlElement>& children,
                                                  std::string_view property_name);

// --- Appointments.

// The one UID of a calendar resource. Errors: the calendar reader's; Protocol "Calendar resource has no
// event", "Calendar resource contains mixed UIDs".
std::expected<std::string, ProviderError> single_uid_calendar(std::string_view text);

// A date-time of an availability answer, read as UTC (a numeric offset is refused). Errors: Protocol
// "Invalid availability date".
std::expected<quillpost_contracts::DateTime, ProviderError> parse_availability_date(std::string_view text);

// The Exchange zone id of an IANA zone (none: "UTC"). Errors: Unsupported "This time zone has no
// Exchange mapping".
std::expected<std::string, ProviderError> exchange_zone(const std::optional<std::string>& zone);

// The content of a CalendarItem for CreateItem, built from the calendar's series master: its MIME
// content (the whole calendar text), its ordinary fields, the program's "Uid" (`uid`) and "Canonical"
// (the whole text) properties, the recurrence and the zones. Overridden occurrences travel only in the
// MIME content. Errors: the calendar reader's; Protocol "Appointment master is missing"; the event's
// unreadable details; the recurrence's; the zone's. Nothing is returned in part.
std::expected<std::string, ProviderError> calendar_item_xml(std::string_view calendar_text,
                                                            std::string_view uid);

// The SetItemField and DeleteItemField changes that turn the stored appointment into the new one (the
// caller adds the program's properties).
std::expected<std::string, ProviderError> write_calendar_item_fields(
    const quillpost_ical::protocol::ParsedEvent& updated,
    const quillpost_ical::protocol::ParsedEvent& stored);

// One attendee in the update form (with its name when it has one).
std::string attendee_xml(const quillpost_contracts::model::Attendee& attendee);
// The update form of the attendees that belong to the optional list (`optional`) or to the required
// one (every other role), in calendar order; empty when none belongs.
std::string attendees_xml(const std::vector<quillpost_contracts::model::Attendee>& attendees, bool optional);

// Whether two versions of an event are the same in everything an appointment write carries.
std::expected<bool, ProviderError> events_equivalent(const quillpost_ical::protocol::ParsedEvent& a,
                                                     const quillpost_ical::protocol::ParsedEvent& b);

// From `position` on, the next overridden occurrence of `updated` that Exchange must be told about
// (new, or changed against the first stored event of its recurrence id); none at the end. `position`
// moves past the answered event.
std::expected<const quillpost_ical::protocol::ParsedEvent*, ProviderError> next_changed_occurrence(
    const std::vector<quillpost_ical::protocol::ParsedEvent>& updated, std::size_t& position,
    const std::vector<quillpost_ical::protocol::ParsedEvent>& stored);

}  // namespace quillpost_ews::xml

namespace quillpost_ews::xml {

// --- Tasks.

// One field of a Task item: its field URI and its element (none for a date the task does not have).
struct TaskField {
  std::string uri;
  std::optional<std::string> xml;
};

// An iCalendar TEXT value: backslash doubled, CR dropped, LF as "\n", ";" and "," escaped.
std::string escape_text_value(std::string_view text);

// An instant as RFC 3339 with a zero offset; a date as "YYYY-MM-DDT00:00:00Z". Errors: Protocol "Invalid
// task date".
std::expected<std::string, ProviderError> task_date_text(const quillpost_contracts::model::TaskDate& date);

// The seven fields of a Task item from a task calendar text, in Exchange's order: Subject, Body,
// Importance, DueDate, PercentComplete, StartDate, Status.
std::expected<std::vector<TaskField>, ProviderError> task_item_xml(std::string_view text);

// The task calendar text of a fetched Task item: its fields, with the UID and every other property of
// the text this program stored on it. A date-only due or start date keeps the day the server wrote.
// Errors: Protocol "Expected an Exchange task", "Invalid Exchange task date"; the task reader's.
std::expected<std::string, ProviderError> task_calendar_from_item(const XmlElement& item);

}  // namespace quillpost_ews::xml

namespace quillpost_ews::calendar_occurrences {

// The calendar text without its overridden occurrences and without the master's EXDATE lines (with their
// continuation lines): the series whose expansion visits every occurrence of the pattern. Lines are
// written with CR LF.
std::string series_without_exceptions(std::string_view text);

// Exchange's number (from 1, in pattern order, counting excluded and overridden occurrences) of the
// occurrence of the plain series that starts in the pattern at `occurrence`. Errors: Protocol "Missing
// recurring master", "Occurrence does not belong to the recurrence"; the expansion's.
std::expected<std::uint32_t, quillpost_contracts::provider::ProviderError> instance_index(
    const quillpost_ical::protocol::ParsedCalendar& plain_series, quillpost_contracts::DateTime occurrence);

}  // namespace quillpost_ews::calendar_occurrences
