#pragma once
// Days of the proleptic Gregorian calendar and their count from 1970-01-01, over every year the JSON
// date-time form carries. The calendar arithmetic is std::chrono's.

#include <cstdint>

namespace quillpost_contracts {

/// A day by its parts, over any year an `std::int64_t` day count reaches (std::chrono's own calendar
/// types stop at the years -32767 and 32767).
struct CivilDay {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31
  friend constexpr bool operator==(const CivilDay&, const CivilDay&) = default;
};

/// Days since 1970-01-01 of `day`, whose month is 1 to 12 and day 1 to 31; a day past the month's end
/// counts on into the next month.
std::int64_t days_from_civil(CivilDay day);

/// The calendar day `days` after 1970-01-01 (before it when negative).
CivilDay civil_from_days(std::int64_t days);

/// The number of days of `month` (1 to 12) in `year`.
unsigned days_in_month(std::int64_t year, unsigned month);

}  // namespace quillpost_contracts
