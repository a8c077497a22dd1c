#pragma once
// In-place edits of stored calendar texts: logical lines with their byte ranges, locating one VEVENT,
// bumping its SEQUENCE and stamps, and removing one occurrence of a series. Every byte an edit does
// not have to change is copied unchanged.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_ical/event_calendar.hpp"

namespace quillpost_ical::edits {

/// One logical content line: physical lines joined (continuations begin with a space or a TAB), and
/// the byte range [start, end) of its physical lines, last line break included.
struct ContentLine {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const ContentLine&, const ContentLine&) = default;
};

/// The logical lines of a text, in order; a continuation before any line belongs to none.
std::vector<ContentLine> content_lines(std::string_view text);

/// One entry of a located VEVENT: a property (its logical line) or a nested component (its name).
struct EditEntry {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const EditEntry&, const EditEntry&) = default;
};

/// A located VEVENT: its own properties and directly nested components, and where its END line begins.
struct EditTarget {
  std::vector<EditEntry> entries;
  std::size_t end_offset = 0;
};

/// The VEVENT at `index` among the VEVENTs directly inside the VCALENDAR. Errors (Protocol): "Invalid
/// calendar nesting for edit", "Calendar component not found for edit".
std::expected<EditTarget, protocol::ProviderError> find_component_for_edit(std::string_view text,
                                                                           std::size_t index);

/// Raises the event's SEQUENCE, sets DTSTAMP and LAST-MODIFIED to `now`, and either cancels it
/// (no `extra_line`) or adds `extra_line` to it. Errors: those of `find_component_for_edit`; Protocol
/// "Invalid or exhausted event sequence", "Duplicate event property prevents safe editing".
std::expected<std::string, protocol::ProviderError> apply_sequence_and_cancel(
    std::string_view text, std::size_t index, std::optional<std::string_view> extra_line,
    protocol::DateTime now);

/// The VTODO children of a VCALENDAR, in order.
std::vector<const protocol::Component*> vtodo_components(const std::vector<protocol::Component>& children);

/// The same, under the name the task code uses.
inline std::vector<const protocol::Component*> task_components(
    const std::vector<protocol::Component>& children) {
  return vtodo_components(children);
}

}  // namespace quillpost_ical::edits

namespace quillpost_ical::protocol {

/// Removes the occurrence named by `recurrence_identity` (a RECURRENCE-ID line as `Occurrence` gives
/// it): a detached override is cancelled in place, a generated occurrence gets an EXDATE on the master.
/// Errors: NotFound; Protocol "Invalid recurrence identity", "Recurrence identity uses the wrong value
/// type or timezone", "Invalid recurrence date", "Recurrence date falls in a daylight-saving gap",
/// "Recurrence date overflow"; Unsupported "Range overrides or legacy EXRULE recurrence", "Editing
/// multiple event UIDs"; the errors of the edit, the expansion and the parse.
std::expected<std::string, ProviderError> remove_event_or_occurrence(const ParsedCalendar& calendar,
                                                                     std::string_view recurrence_identity,
                                                                     DateTime now);

}  // namespace quillpost_ical::protocol
