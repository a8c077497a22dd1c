#pragma once
// Between stored appointments and the places that keep or move them: refreshing a stored record from
// its text, listing what a transfer must carry that the event model does not, carrying meeting-link
// properties into copies, and normalising private TZIDs of a stored text.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/model/event.hpp"
#include "quillpost_ical/event_calendar.hpp"

namespace quillpost_ical::write {

/// The stored record with every content field taken from the parsed event, and `my_partstat` from the
/// first attendee whose address is one of `owner_addresses` (ASCII case ignored). Errors: Protocol
/// "Stored event UID does not match its content"; the failure kept in the event's `fields`.
std::expected<quillpost_contracts::model::Event, protocol::ProviderError> verify_stored_event_uid(
    const protocol::ParsedEvent& parsed, quillpost_contracts::model::Event stored,
    const std::vector<std::string>& owner_addresses);

/// The sorted lines of every property of the calendar's events that the event model does not carry.
/// Errors: Unsupported "Transferring this recurrence rule"; Protocol "Invalid calendar", "Calendar event
/// identity mismatch".
std::expected<std::vector<std::string>, protocol::ProviderError> check_transferable_event(
    const protocol::ParsedCalendar& calendar);

}  // namespace quillpost_ical::write

namespace quillpost_ical::transfer {

/// Appends one line per property of `component` ("identity/NAME;P=v;Q=w:value", parameters sorted),
/// leaving out DTSTAMP, CREATED, SEQUENCE and LAST-MODIFIED always and, at the top level (`nested` false),
/// the properties the event model carries; then the sub-components with `nested` on and the identity
/// extended by their name.
void unmodelled_property_lines(const protocol::Component& component, std::string_view identity, bool nested,
                               std::vector<std::string>& lines);

/// The receiving calendar's text with CONFERENCE and X-CORVANE-MEET-ROOM lines of the matching supplying
/// events inserted into receiving events that have no CONFERENCE. Errors: those of locating an event.
std::expected<std::string, protocol::ProviderError> restore_meeting_properties(
    const protocol::ParsedCalendar& receiving, const protocol::ParsedCalendar& supplying);

}  // namespace quillpost_ical::transfer

namespace quillpost_ical::edits {

/// Maps every TZID value (quotes removed) that differs between `read` and its rewritten copy to the
/// rewritten value; components, properties and parameters are paired by position.
void collect_tzid_rewrites(const std::vector<protocol::Component>& read,
                           const std::vector<protocol::Component>& rewritten,
                           std::map<std::string, std::string, std::less<>>& rewrites);

}  // namespace quillpost_ical::edits

namespace quillpost_ical::protocol {

/// The calendar's text with every TZID parameter that names a recognised embedded VTIMEZONE replaced by
/// the IANA name; other bytes unchanged (a changed folded line is written on one line). Errors: Protocol
/// "Invalid iCalendar syntax"; those of the embedded-zone recognition.
std::expected<std::string, ProviderError> normalise_calendar_tzids(const ParsedCalendar& calendar);

}  // namespace quillpost_ical::protocol
