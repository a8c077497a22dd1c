/*
 * Turns a wall-clock time in a zone into a UTC instant, or nothing when a clock change skips that
 * time.
 */
#include "quillpost_core/calendars/calendar/local_times.hpp"

namespace quillpost_core::recurrence_options {

std::optional<std::chrono::sys_seconds> local_to_zoned_latest(date::local_seconds local,
                                                              const date::time_zone& zone) {
  const date::local_info info = zone.get_info(local);
  switch (info.result) {
    case date::local_info::unique:
      return std::chrono::sys_seconds{local.time_since_epoch() - info.first.offset};
    case date::local_info::ambiguous:
      // With offsets +2h then +1h, a repeated 02:30 means 00:30 or 01:30 UTC; the second offset
      // gives the later.
      return std::chrono::sys_seconds{local.time_since_epoch() - info.second.offset};
    case date::local_info::nonexistent:
      break;
  }
  return std::nullopt;
}

}  // namespace quillpost_core::recurrence_options
