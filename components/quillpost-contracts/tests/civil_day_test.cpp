/*
 * Checks the day count from 1970-01-01 against its inverse, and month lengths against the
 * Gregorian leap rule. Fixed pairs pin the absolute numbers, and a day-by-day walk then shows that
 * the two conversions undo each other without a gap. The walk takes a month's end from
 * days_in_month, so it leans on what the last test checks.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "quillpost_contracts/civil_day.hpp"

namespace quillpost_contracts {
namespace {

TEST(CivilDay, KnownDaysEitherWayIncludingBeyondTheChronoYearRange) {
  struct Case {
    CivilDay day;
    std::int64_t days;
  };
  // Year 0 exists and follows year -1, so the rows at -719528 and -719529 are neighbouring days.
  const Case cases[] = {
      {{1970, 1, 1}, 0},
      {{1969, 12, 31}, -1},
      {{2000, 2, 29}, 11016},
      {{2000, 3, 1}, 11017},
      {{1900, 3, 1}, -25508},  // 1900 is no leap year
      {{0, 1, 1}, -719528},
      {{-1, 12, 31}, -719529},
      {{9999, 12, 31}, 2932896},
      {{-32767, 1, 1}, -12687428},
      {{-32768, 12, 31}, -12687429},  // first years outside std::chrono's calendar
      {{32768, 1, 1}, 11248738},
      {{262142, 12, 31}, 95026236},  // the ends of the range of the JSON date-time form
      {{-262143, 1, 1}, -96465292},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.day.year) + "-" + std::to_string(c.day.month) + "-" +
                 std::to_string(c.day.day));
    EXPECT_EQ(days_from_civil(c.day), c.days);
    EXPECT_EQ(civil_from_days(c.days), c.day);
  }
}

TEST(CivilDay, EveryDayOfSeveralCyclesRoundTripsAndFollowsTheDayBefore) {
  // Across the edges of the 400-year cycles and of std::chrono's years, day by day.
  for (const std::int64_t start :
       {days_from_civil({-32800, 1, 1}), days_from_civil({1599, 1, 1}), days_from_civil({32700, 1, 1})}) {
    // The day before the start gives the first pass a predecessor to compare with.
    CivilDay previous = civil_from_days(start - 1);
    // 146097 days make 400 years, so half covers about 200: the walk from 1599 crosses 1600, the
    // one from 32700 passes 32767.
    for (std::int64_t d = start; d < start + 146097 / 2; ++d) {
      const CivilDay day = civil_from_days(d);
      ASSERT_EQ(days_from_civil(day), d);
      const bool next_in_month =
          day.year == previous.year && day.month == previous.month && day.day == previous.day + 1;
      const bool first_of_month = day.day == 1 &&
                                  previous.day == days_in_month(previous.year, previous.month) &&
                                  (day.month == previous.month + 1 ||
                                   (day.month == 1 && previous.month == 12 && day.year == previous.year + 1));
      ASSERT_TRUE(next_in_month || first_of_month) << day.year << "-" << day.month << "-" << day.day;
      previous = day;
    }
  }
}

TEST(CivilDay, MonthLengthsFollowTheGregorianLeapRule) {
  struct Case {
    std::int64_t year;
    unsigned month;
    unsigned days;
  };
  // A century year needs division by 400: 40000 is a leap year and 40100 is not, and below zero
  // -400 is and -100 is not.
  const Case cases[] = {
      {2024, 2, 29}, {2023, 2, 28}, {2000, 2, 29},  {1900, 2, 28},  {2100, 2, 28},  {0, 2, 29},
      {-4, 2, 29},   {-100, 2, 28}, {-400, 2, 29},  {40000, 2, 29}, {40100, 2, 28}, {-262144, 2, 29},
      {2023, 1, 31}, {2023, 4, 30}, {2023, 12, 31}, {2023, 11, 30}, {99999, 9, 30}, {-99999, 7, 31},
  };
  for (const auto& c : cases) EXPECT_EQ(days_in_month(c.year, c.month), c.days) << c.year << "-" << c.month;
}

}  // namespace
}  // namespace quillpost_contracts
