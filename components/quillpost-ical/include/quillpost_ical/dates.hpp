#pragma once
// The read side of iCalendar dates and times: TZID resolution, DATE and DATE-TIME values, DURATION
// values, and the end of an event computed from its start and its length.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_ical/component.hpp"

namespace quillpost_ical::protocol {

using quillpost_contracts::DateTime;
using quillpost_contracts::provider::ProviderError;

/// A length added to an instant unchanged.
struct ExactDuration {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  friend bool operator==(const ExactDuration&, const ExactDuration&) = default;
};

/// Whole calendar days in a zone (a day across a daylight-saving change lasts 23 or 25 hours), then
/// seconds added exactly.
struct CalendarDuration {
  std::string zone;
  std::uint64_t days = 0;
  std::int64_t seconds = 0;
  friend bool operator==(const CalendarDuration&, const CalendarDuration&) = default;
};

/// The length of an event.
using EventDuration = std::variant<ExactDuration, CalendarDuration>;

/// True when `name` is a zone or link name of the time-zone database (exact, case-sensitive).
bool zone_exists(std::string_view name);

/// True when `name` is a zone of the time-zone database that is UTC at every time it can write (years 1
/// through 9999): "UTC", "Etc/UTC", "Zulu", "Etc/GMT" and their like. A time in such a zone is a UTC time.
bool zone_is_utc(std::string_view name);

/// The zone name of a property's first TZID parameter: quotes at both ends removed, a Windows zone
/// name replaced by its IANA name. None without a TZID parameter or when it has no value.
std::optional<std::string> resolve_tzid(const std::vector<Parameter>& parameters);

/// A DATE (8 characters, local midnight) or DATE-TIME (15 characters, or 16 ending in "Z") value as
/// an instant: "Z" is UTC, else the TZID zone, else `default_zone` (floating times and dates).
/// A local time repeated by a clock change is its earlier instant; one skipped by a clock change (02:30
/// on a spring-forward night) is refused rather than moved to another hour.
/// Errors (Protocol): "Invalid iCalendar date or timestamp", "Invalid iCalendar date", "Invalid
/// iCalendar timestamp", "Unsupported iCalendar timezone", "Event time falls in a daylight-saving gap".
std::expected<DateTime, ProviderError> parse_date_value(const Property& property,
                                                        std::string_view default_zone);

/// The same for a bare value with the parameters it stands under.
std::expected<DateTime, ProviderError> parse_date_text(std::string_view value,
                                                       const std::vector<Parameter>& parameters,
                                                       std::string_view default_zone);

/// `instant` as a local time in `zone`, written with a strftime-like pattern ("%Y%m%dT%H%M%S").
/// An unknown zone writes the instant in UTC.
std::string format_local(DateTime instant, std::string_view zone, std::string_view pattern);

/// An all-day date as the program's records carry it: midnight UTC of the date on which `instant` is
/// midnight in the zone `tzid` names (a resource may write its all-day dates with a TZID). An unknown zone,
/// or an instant that is no local midnight of the zone, leaves `instant` as it is.
DateTime all_day_date_in_utc(std::string_view tzid, DateTime instant);

}  // namespace quillpost_ical::protocol

namespace quillpost_ical::duration {

/// A DURATION value ("P1D", "PT1H30M", "P2W", optional leading "+") as calendar days and seconds in
/// `zone`. Weeks only alone; no years or months; no time part for an all-day event.
/// Errors (Protocol): "Invalid event duration", "Event duration must be positive", "Event duration
/// overflow".
std::expected<protocol::CalendarDuration, protocol::ProviderError> parse_duration(std::string_view text,
                                                                                  std::string_view zone,
                                                                                  bool all_day);

}  // namespace quillpost_ical::duration

namespace quillpost_ical::write {

/// `start` moved by `duration`: calendar days keep the local time of day in their zone, then seconds
/// are added exactly.
/// Errors (Protocol): "Event date overflow", "Event duration overflow", "Event end falls in a
/// daylight-saving gap" (the moved local time is skipped by a change to summer time).
std::expected<protocol::DateTime, protocol::ProviderError> event_end(const protocol::EventDuration& duration,
                                                                     protocol::DateTime start);

}  // namespace quillpost_ical::write
