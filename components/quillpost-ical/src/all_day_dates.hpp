#pragma once
// All-day dates stored with a TZID ("DTSTART;VALUE=DATE;TZID=…") read as midnight in that zone, while the
// program's records and writer carry every all-day date as midnight UTC of the date.

#include <chrono>

#include "quillpost_contracts/time.hpp"
#include "zone_lookup.hpp"

namespace quillpost_ical::detail {

/// Midnight UTC of the date on which `instant` is midnight in `zone`; an instant that is already a UTC
/// midnight, or no local midnight of the zone, is answered unchanged.
inline quillpost_contracts::DateTime all_day_date_in_utc(const date::time_zone& zone,
                                                         quillpost_contracts::DateTime instant) {
  if (instant.nanos != 0 || instant.unix_seconds % 86'400 == 0) return instant;
  const auto local = to_local(zone, to_sys(instant));
  if (local != date::floor<date::days>(local)) return instant;
  return from_sys(std::chrono::sys_seconds(local.time_since_epoch()));
}

}  // namespace quillpost_ical::detail
