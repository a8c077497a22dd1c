/*
 * Checks how recurrence choices become a rule text, and which message comes back when they are
 * refused. Both tables use one start instant that falls on different dates in UTC and in
 * Amsterdam, so a rule built from the wrong date shows up in its weekday, month or day. The
 * accepted cases compare the whole rule, the order of its parts included. The refused cases also
 * fix which check speaks first when several would fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillpost_core/calendars/calendar/recurrence_options.hpp"

namespace quillpost_core::recurrence_options {
namespace {

// 2025-01-31T23:30:00Z: Saturday 1 February 2025, 00:30 in Amsterdam.
constexpr std::int64_t kLateJanuary = 1738366200;

// The defaults describe a timed appointment in Amsterdam without an end, so each row names just
// what it varies. The start is the same for all rows.
RecurrenceOptions options(std::string frequency, std::uint16_t interval,
                          std::vector<std::uint8_t> weekdays = {},
                          std::optional<std::uint16_t> count = std::nullopt,
                          std::optional<std::string> until = std::nullopt, bool all_day = false,
                          std::optional<std::string> tz = "Europe/Amsterdam") {
  RecurrenceOptions o;
  o.frequency = std::move(frequency);
  o.interval = interval;
  o.weekdays = std::move(weekdays);
  o.count = count;
  o.until_date = std::move(until);
  o.start = {kLateJanuary, 0};
  o.all_day = all_day;
  o.tz = std::move(tz);
  return o;
}

TEST(RecurrenceOptions, BuildsRulesFromTheStartsLocalDate) {
  struct Case {
    RecurrenceOptions in;
    std::string rule;
  };
  // Weekdays run from 1 for Monday; they are sorted and repeats dropped, so {5, 1, 3, 1} gives
  // MO,WE,FR. With none chosen the start's local weekday is used. A timed end date means 23:59:59
  // local time, written in UTC: 30 June in Amsterdam, two hours ahead, gives 21:59:59, and 31
  // December in New York, five hours behind, gives 04:59:59 on 1 January. All-day rules carry the
  // bare date.
  const Case cases[] = {
      {options("Daily", 1), "FREQ=DAILY;INTERVAL=1"},
      {options("Weekly", 2, {}, 10), "FREQ=WEEKLY;INTERVAL=2;BYDAY=SA;COUNT=10"},
      {options("Weekly", 1, {5, 1, 3, 1}), "FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,WE,FR"},
      {options("Monthly", 1), "FREQ=MONTHLY;BYMONTHDAY=1;INTERVAL=1"},
      {options("Yearly", 1), "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=1;INTERVAL=1"},
      {options("Monthly", 1, {}, std::nullopt, "2025-06-30"),
       "FREQ=MONTHLY;BYMONTHDAY=1;INTERVAL=1;UNTIL=20250630T215959Z"},
      {options("Monthly", 1, {}, std::nullopt, "2025-06-30", true),
       "FREQ=MONTHLY;BYMONTHDAY=1;INTERVAL=1;UNTIL=20250630"},
      // In UTC the start is still Friday 31 January.
      {options("Weekly", 1, {}, std::nullopt, std::nullopt, false, std::nullopt),
       "FREQ=WEEKLY;INTERVAL=1;BYDAY=FR"},
      // The end date may be the start's own local date; west of UTC the end falls on the next UTC day.
      {options("Daily", 1, {}, std::nullopt, "2025-02-01"), "FREQ=DAILY;INTERVAL=1;UNTIL=20250201T225959Z"},
      {options("Daily", 365, {}, 1000, std::nullopt, false, "America/New_York"),
       "FREQ=DAILY;INTERVAL=365;COUNT=1000"},
      {options("Daily", 1, {}, std::nullopt, "2025-12-31", false, "America/New_York"),
       "FREQ=DAILY;INTERVAL=1;UNTIL=20260101T045959Z"},
  };
  for (const auto& c : cases) {
    auto rule = rrule_from_options(c.in);
    ASSERT_TRUE(rule) << c.rule << ": " << rule.error().message;
    EXPECT_EQ(rule->rrule, c.rule);
    EXPECT_TRUE(rule->rdates.empty());
    EXPECT_TRUE(rule->exdates.empty());
  }
}

TEST(RecurrenceOptions, RefusesWithTheFirstFailingCheck) {
  struct Case {
    RecurrenceOptions in;
    std::string message;
  };
  const std::string range = "Invalid recurrence interval, days or end range";
  // The interval runs from 1 to 365 and the count from 1 to 1000. The Hourly row with both a count
  // and an end date gets the range message, so that check comes before the one on frequency. Eight
  // weekdays are too many even when all are the same. Zone names must match in case, and dates
  // need two-digit months. 31 January is the start's date in UTC but the day before its local
  // date, so it is refused.
  const Case cases[] = {
      {options("Daily", 0), range},
      {options("Daily", 366), range},
      {options("Daily", 1, {}, 0), range},
      {options("Daily", 1, {}, 1001), range},
      {options("Hourly", 1, {}, 5, "2025-03-01"), range},
      {options("Weekly", 1, {1, 1, 1, 1, 1, 1, 1, 1}), range},
      {options("Weekly", 1, {8}), range},
      {options("Daily", 1, {}, std::nullopt, std::nullopt, false, "europe/amsterdam"),
       "Invalid recurrence time zone"},
      {options("Hourly", 1), "Choose a supported recurrence frequency"},
      {options("Monthly", 1, {2}), "Weekdays can only be selected for weekly recurrence"},
      {options("Daily", 1, {}, std::nullopt, "2025-2-28"), "Choose a valid recurrence end date"},
      {options("Daily", 1, {}, std::nullopt, "2025-02-30"), "Choose a valid recurrence end date"},
      {options("Daily", 1, {}, std::nullopt, "2025-01-31"), "Recurrence cannot end before it starts"},
  };
  for (const auto& c : cases) {
    auto rule = rrule_from_options(c.in);
    ASSERT_FALSE(rule) << c.message;
    EXPECT_EQ(rule.error().code.name(), "Protocol");
    EXPECT_EQ(rule.error().message, c.message);
  }
}

}  // namespace
}  // namespace quillpost_core::recurrence_options
