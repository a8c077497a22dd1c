#pragma once
// Date and time values of the shared records.

#include <chrono>
#include <compare>
#include <cstdint>

namespace quillpost_contracts {

/// An instant in UTC with nanosecond precision over the full proleptic Gregorian range that the
/// JSON form can carry (years -262143 to 262142). `nanos` is below 1'000'000'000 except during a
/// leap second, which is held as second 59 of its minute with `nanos` of one second or more.
struct DateTime {
  std::int64_t unix_seconds = 0;
  std::uint32_t nanos = 0;

  friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;

  static constexpr DateTime from_sys(std::chrono::sys_time<std::chrono::nanoseconds> t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    return {secs.time_since_epoch().count(), static_cast<std::uint32_t>((t - secs).count())};
  }
  static constexpr DateTime from_unix_millis(std::int64_t millis) {
    auto t = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(millis));
    return from_sys(t);
  }
  /// The instant as a chrono time point; only valid within the ±292 years that int64
  /// nanoseconds reach around 1970, which every instant the program makes itself lies in.
  constexpr std::chrono::sys_time<std::chrono::nanoseconds> to_sys() const {
    return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(unix_seconds) +
                                                           std::chrono::nanoseconds(nanos));
  }
  constexpr std::int64_t unix_millis() const {
    return unix_seconds * 1000 + static_cast<std::int64_t>(nanos / 1'000'000);
  }
};

/// A calendar date (year, month, day) without time of day or zone.
using CalendarDate = std::chrono::year_month_day;

/// A duration in whole seconds and nanoseconds.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

}  // namespace quillpost_contracts
