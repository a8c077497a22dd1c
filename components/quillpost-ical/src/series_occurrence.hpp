#pragma once
// Finding the occurrence of a series that a recurrence identity names, shared by the edits that remove or
// change one occurrence.

#include <expected>
#include <string_view>

#include "quillpost_ical/event_calendar.hpp"
#include "quillpost_ical/recurrence.hpp"

namespace quillpost_ical::protocol {

/// The occurrence of the recurring `master` that `identity` (a RECURRENCE-ID line in the master's value
/// type and zone) names. Errors: NotFound (no such occurrence); Protocol "Recurrence identity uses the
/// wrong value type or timezone", "Invalid recurrence date", "Unsupported recurrence timezone",
/// "Recurrence date falls in a daylight-saving gap", "Invalid recurrence identity", "Recurrence date
/// overflow"; the expander's.
std::expected<Occurrence, ProviderError> series_occurrence(const ParsedCalendar& calendar,
                                                           const ParsedEvent& master,
                                                           std::string_view identity);

}  // namespace quillpost_ical::protocol
