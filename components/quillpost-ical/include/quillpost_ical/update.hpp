#pragma once
// Editing a stored appointment in place: the stored and the edited event are both written in the
// canonical form, compared property by property, and only the properties that differ are rewritten in
// the stored text (with SEQUENCE, DTSTAMP and LAST-MODIFIED). Every other byte stays as it was.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "quillpost_ical/edits.hpp"
#include "quillpost_ical/event_writer.hpp"

namespace quillpost_ical::update {

/// Property (or nested component) name → replacement lines, each ending CRLF; empty removes the name.
using PropertyChanges = std::map<std::string, std::string, std::less<>>;

/// Entry name → the bytes of every entry of that name, in document order.
std::map<std::string, std::string, std::less<>> component_property_map(std::string_view text,
                                                                       const edits::EditTarget& target);

/// True when the names hold DTSTART, DTEND, RRULE, RDATE or EXDATE.
bool touches_recurrence_pattern(const PropertyChanges& changes);

/// Rewrites the properties of `changes` in the VEVENT at `index`, merging the parameters the model does
/// not manage from the stored lines, and bumps SEQUENCE, DTSTAMP and LAST-MODIFIED. Errors: those of
/// `edits::find_component_for_edit`; Protocol "Duplicate event sequence", "Invalid or exhausted event
/// sequence", "Invalid source property", "Invalid replacement property", "Missing source component",
/// "Missing replacement component", "Cannot serialize changed calendar property"; Unsupported "Editing
/// reminders with unrepresented alarm properties", "Editing recurrence dates with extra parameters",
/// "Editing duplicate calendar participants", "Editing duplicate calendar properties", "Editing text with
/// an alternate representation", "Editing text with a non-text value type", "Editing valueless calendar
/// parameters".
std::expected<std::string, protocol::ProviderError> replace_event_properties(std::string_view text,
                                                                             std::size_t index,
                                                                             PropertyChanges changes,
                                                                             protocol::DateTime now);

}  // namespace quillpost_ical::update

namespace quillpost_ical::write {

/// Applies an edit of the resource's master (or single) event in place; returns the new text and the
/// event's index. Errors: Unsupported "Editing an individual calendar occurrence", "Editing unsupported or
/// mixed-UID calendar resources", "Select an occurrence when editing a detached event", "Changing calendar
/// attachments requires source content", "Changing a recurrence pattern with existing detached
/// overrides"; those of the canonical writer, `update::replace_event_properties` and the parser.
std::expected<std::pair<std::string, std::size_t>, protocol::ProviderError> update_event_calendar(
    const protocol::ParsedCalendar& calendar, const EventInput& input,
    std::optional<std::string_view> occurrence_identity, protocol::DateTime now);

}  // namespace quillpost_ical::write
