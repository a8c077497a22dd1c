// Any bytes as a JMAP CalendarEvent object (at most 4 MiB of JSON), read into an event resource as the
// calendar synchronisation reads one; a resource that reads converts back into the event the server is sent.
// Also the same value as a group of events, and its revision.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "calendar_wire.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wire = quillpost_jmap::calendar_wire;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.size() > wire::kResourceLimit) return 0;
  auto event = quillpost_contracts::json::parse_limited_or_discarded(text);
  if (event.is_discarded()) return 0;
  (void)wire::plain_revision(event);
  (void)wire::group_to_icalendar(event);
  auto resource = wire::event_to_icalendar(quillpost_contracts::identity::LocalId::from_row(7), "u1", "u2",
                                           std::move(event));
  if (!resource) return 0;
  (void)wire::resource_to_jscalendar(resource->ical);
  return 0;
}
