#pragma once
// Calendar events on the wire: the JMAP server keeps JSCalendar CalendarEvent objects, the program keeps
// iCalendar resources. This module converts between the two (one event or one recurring series per
// resource), computes the content revision of a server object and checks resources before they are sent.
//
// What JSCalendar has no member for travels along under "iCalendar": "convertedProperties" holds, per
// JSCalendar member, the iCalendar parameters it came with; "properties" the iCalendar properties that have
// no member ([name, parameters, value]); "components" the nested components other than alarms, and
// "calendarComponents" the time zones that no zone name of the time-zone database stands for, each as its
// iCalendar text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "jmap_wire.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/support/remote_event.hpp"

namespace quillpost_jmap::calendar_wire {

inline constexpr std::string_view kProdId = "-//Quillpost//JMAP//EN";
inline constexpr std::size_t kResourceLimit = 4'194'304;
inline constexpr std::string_view kRevisionPrefix = "ical-v2:";

// Fixed-text conversion failures (all Protocol).
ProviderError jscalendar_read_error();
ProviderError jscalendar_invalid_error();
ProviderError jscalendar_convert_error();
ProviderError resource_convert_error();

// Converter proper, without the provider's checks.
// The JSCalendar group {"@type": "Group", "entries": [events]} as one VCALENDAR text whose PRODID is the
// group's "prodId". Errors: jscalendar_invalid_error for a group or event that is not well formed.
std::expected<std::string, ProviderError> group_to_icalendar(const Json& group);
// The VEVENTs of one VCALENDAR with one UID as one JSCalendar event: the master carries the series, each
// override VEVENT and each RDATE and EXDATE an entry of "recurrenceOverrides". Errors:
// resource_convert_error.
std::expected<Json, ProviderError> icalendar_to_event(std::string_view text);

// Removes, for "start", "duration" and "recurrenceId", the TZID parameter recorded under
// "iCalendar"."convertedProperties" when the matching zone member ("timeZone", "endTimeZone",
// "recurrenceIdTimeZone", else the event's or the inherited zone) names a zone of the time-zone database;
// overrides inherit the event's zone. Values that are not objects are left alone.
void strip_resolved_tzid_parameters(Json& event, const std::optional<std::string>& inherited);

// The members the server sets, removed: "id", "baseEventId", "calendarIds", "isOrigin", "utcStart",
// "utcEnd", "isDraft".
Json strip_jmap_properties(Json event);
std::expected<Json, ProviderError> require_event_object(std::optional<Json> event);

// Compact JSON with members in ascending byte order at every depth.
std::string canonical_text(const Json& value);
// SHA-256 of the canonical text as 64 lowercase hexadecimal digits.
std::string plain_revision(const Json& value);

// One CalendarEvent object of JMAP account `jmap_account` read into an event resource: the remote id (plain
// for the primary account, qualified otherwise), the revision "ical-v2:" + the object's plain revision, the
// uid and the iCalendar text.
std::expected<quillpost_contracts::support::RemoteEvent, ProviderError> event_to_icalendar(
    quillpost_contracts::identity::LocalId local_account, std::string_view primary_account,
    std::string_view jmap_account, Json event);

// Checks that the text is one event or one recurring series and converts it into the JSCalendar event
// that "CalendarEvent/set" sends.
std::expected<Json, ProviderError> resource_to_jscalendar(std::string_view text);

}  // namespace quillpost_jmap::calendar_wire
