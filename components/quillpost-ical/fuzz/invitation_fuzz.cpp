// Any bytes through the reader of invitations in mail and what is built from what it reads: the iTIP reply
// to each event and the attendee's own copy of the calendar, both of which must read again. The first
// attendee of the text answers, so that the copy's rewriting is reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillpost_ical/invitation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto calendar = quillpost_ical::read_calendar(text);
  if (!calendar) return 0;
  const quillpost_ical::CalendarUser* attendee = nullptr;
  for (const auto& event : calendar->events) {
    quillpost_ical::ReplyRequest reply;
    reply.event = &event;
    reply.attendee = event.attendees.empty() ? quillpost_ical::CalendarUser{std::nullopt, "a@b.test", ""}
                                             : event.attendees.front();
    reply.stamp = quillpost_contracts::DateTime{1'700'000'000, 0};
    if (!quillpost_ical::read_calendar(quillpost_ical::write_reply(reply))) std::abort();
    if (attendee == nullptr && !event.attendees.empty()) attendee = &event.attendees.front();
  }
  if (attendee != nullptr) {
    auto copy = quillpost_ical::attendee_copy(text, attendee->email, "ACCEPTED");
    if (copy && !quillpost_ical::read_calendar(*copy)) std::abort();
  }
  return 0;
}
