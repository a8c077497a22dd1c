#pragma once
// The transfer form of events: one compact JSON text per event holding the content a copy must keep,
// with unordered lists in a canonical order, so that a source and its copy on another server can be
// compared as texts; plus the same-content check of two calendar texts.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_ical/event_calendar.hpp"
#include "quillpost_ical/stored_events.hpp"

namespace quillpost_ical::transfer {

/// The preserved-property lines of a component (the lines a copy must keep besides the transfer form).
inline void preserved_property_lines(const protocol::Component& component, std::string_view prefix,
                                     bool nested, std::vector<std::string>& lines) {
  unmodelled_property_lines(component, prefix, nested, lines);
}

/// The sorted transfer forms of a calendar's events. Error: the reading failure kept in an event's fields.
std::expected<std::vector<std::string>, protocol::ProviderError> event_transfer_form(
    const std::vector<protocol::ParsedEvent>& events);

/// Whether `destination` keeps the content of `source`: equal transfer forms, and every preserved line of
/// the source among the destination's. Errors: those of parsing and of the transferability check.
std::expected<bool, protocol::ProviderError> event_transfer_form_of_calendar(std::string_view source,
                                                                             std::string_view destination);

}  // namespace quillpost_ical::transfer

namespace quillpost_ical::edits {

using metadata::parse_calendar_address;

}  // namespace quillpost_ical::edits

namespace quillpost_ical::write {

using duration::parse_duration;

}  // namespace quillpost_ical::write
