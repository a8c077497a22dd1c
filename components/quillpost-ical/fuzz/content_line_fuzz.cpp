// Any bytes through the content-line reader and the event-calendar parser. A component that reads is
// written, read again and written again to the same text; a calendar that parses is expanded over a
// bounded range and checked the ways stored events are; task texts go through the task reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillpost_ical/component.hpp"
#include "quillpost_ical/event_calendar.hpp"
#include "quillpost_ical/recurrence.hpp"
#include "quillpost_ical/stored_events.hpp"
#include "quillpost_ical/tasks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto component = quillpost_ical::protocol::read_component(text)) {
    const std::string written = quillpost_ical::protocol::write_component(*component);
    auto again = quillpost_ical::protocol::read_component(written);
    if (!again || quillpost_ical::protocol::write_component(*again) != written) std::abort();
  }
  if (auto calendar = quillpost_ical::protocol::parse_event_calendar(text, "UTC")) {
    const quillpost_contracts::support::DateRange range{{1'700'000'000, 0}, {1'800'000'000, 0}};
    (void)quillpost_ical::protocol::expand_occurrences(*calendar, range, 200);
    (void)quillpost_ical::write::check_transferable_event(*calendar);
    (void)quillpost_ical::protocol::normalise_calendar_tzids(*calendar);
  }
  (void)quillpost_ical::edits::parse_task_calendar(text);
  return 0;
}
