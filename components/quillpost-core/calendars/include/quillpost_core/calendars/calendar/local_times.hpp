#pragma once
// Which instant a wall-clock time means in a time zone.

#include <chrono>
#include <optional>

#include <date/tz.h>

namespace quillpost_core::recurrence_options {

/// The instant `local` names in `zone`: the one instant, the later of the two when the time repeats as the
/// clocks go back, and none when the time is skipped as they go forward.
std::optional<std::chrono::sys_seconds> local_to_zoned_latest(date::local_seconds local,
                                                              const date::time_zone& zone);

}  // namespace quillpost_core::recurrence_options
