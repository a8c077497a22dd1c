// Any bytes as a JMAP CalendarEvent object (at most 4 MiB of JSON), read into an event resource as the
// calendar synchronisation reads one; a resource that reads carries the revision of the object it was read
// from, and one the calendar reader takes (as the synchronisation does before storing it) converts back into
// the event the server is sent, with the same uid. Also the same value as a group
// of events, and its revision.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "calendar_wire.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_ical/event_calendar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wire = quillpost_jmap::calendar_wire;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.size() > wire::kResourceLimit) return 0;
  auto event = quillpost_contracts::json::parse_limited_or_discarded(text);
  if (event.is_discarded()) return 0;
  const std::string revision = wire::plain_revision(event);
  if (revision.size() != 64 || revision.find_first_not_of("0123456789abcdef") != std::string::npos)
    std::abort();
  (void)wire::group_to_icalendar(event);
  auto resource = wire::event_to_icalendar(quillpost_contracts::identity::LocalId::from_row(7), "u1", "u2",
                                           std::move(event));
  if (!resource) return 0;
  if (resource->remote.remote_rev != std::string(wire::kRevisionPrefix) + revision) std::abort();
  // An event read from the server and stored can be sent back to it: its text converts, and keeps its uid.
  if (!quillpost_ical::protocol::parse_event_calendar(resource->ical, "UTC")) return 0;
  auto sent = wire::resource_to_jscalendar(resource->ical);
  if (!sent) std::abort();
  const auto uid = sent->find("uid");
  if (uid == sent->end() || !uid->is_string() || uid->get_ref<const std::string&>() != resource->uid)
    std::abort();
  return 0;
}
