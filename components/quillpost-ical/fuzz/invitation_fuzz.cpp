// Any bytes through the reader of invitations in mail: it answers an invitation or a refusal, never a crash,
// and every event it reads has a UID.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillpost_ical/invitation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto calendar = quillpost_ical::read_calendar(text);
  if (!calendar) return 0;
  for (const auto& event : calendar->events) {
    if (event.uid.empty()) std::abort();
  }
  return 0;
}
