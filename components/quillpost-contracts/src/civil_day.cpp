#include "quillpost_contracts/civil_day.hpp"

#include <chrono>

namespace quillpost_contracts {
namespace {

// The Gregorian calendar repeats every 400 years, which are exactly 146097 days: a date is moved by
// whole cycles into the years std::chrono's calendar covers and moved back afterwards.
constexpr std::int64_t kCycleYears = 400;
constexpr std::int64_t kCycleDays = 146097;

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

std::int64_t days_from_civil(CivilDay day) {
  const std::int64_t cycles = floor_div(day.year, kCycleYears);
  const auto year = std::chrono::year(static_cast<int>(day.year - cycles * kCycleYears));
  const std::chrono::sys_days date{year / std::chrono::month(day.month) / std::chrono::day(day.day)};
  return cycles * kCycleDays + date.time_since_epoch().count();
}

CivilDay civil_from_days(std::int64_t days) {
  const std::int64_t cycles = floor_div(days, kCycleDays);
  const std::chrono::year_month_day date{
      std::chrono::sys_days(std::chrono::days(days - cycles * kCycleDays))};
  return {cycles * kCycleYears + static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
          static_cast<unsigned>(date.day())};
}

unsigned days_in_month(std::int64_t year, unsigned month) {
  const auto in_cycle =
      std::chrono::year(static_cast<int>(year - floor_div(year, kCycleYears) * kCycleYears));
  return static_cast<unsigned>(
      std::chrono::year_month_day_last(in_cycle, std::chrono::month_day_last(std::chrono::month(month)))
          .day());
}

}  // namespace quillpost_contracts
