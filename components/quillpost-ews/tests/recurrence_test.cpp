// RRULEs turned into Exchange recurrence patterns and ranges, and the rules Exchange cannot hold.

#include <gtest/gtest.h>

#include <string>

#include "quillpost_ews/calendar_xml.hpp"
#include "quillpost_ical/event_calendar.hpp"

#include "ews_test_support.hpp"

namespace {

using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_ews::testing::detail;
using quillpost_ical::protocol::ParsedEvent;

// One event starting at `dtstart` (a whole DTSTART line); its rule is set afterwards as written, so
// that rules the calendar reader would not pass can be tried too.
ParsedEvent event_at(const std::string& dtstart, const std::optional<std::string>& rrule) {
  // A date-only start gets a whole day as its duration, because iCalendar does not allow hours on
  // a DATE start; other starts get one hour, so kThursday runs from 09:00 to 10:00. The search
  // covers the whole DTSTART line, parameters included. The duration literal also carries the CRLF
  // that ends the DTSTART line, so callers pass that line without a line break.
  const std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:r1\r\n"
      "DTSTAMP:20240101T000000Z\r\n" +
      dtstart + (dtstart.find("VALUE=DATE") != std::string::npos ? "\r\nDURATION:P1D" : "\r\nDURATION:PT1H") +
      "\r\nSUMMARY:Standup\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  auto calendar = quillpost_ical::protocol::parse_event_calendar(text, "UTC");
  EXPECT_TRUE(calendar) << (calendar ? "" : calendar.error().display_text());
  ParsedEvent event = calendar->events.at(0);
  EXPECT_TRUE(event.fields);
  // The rule goes straight into the parsed fields and not into the text above, so the reader never
  // judges it. Both date lists stay empty. With nullopt the fields keep what the reader made of an
  // event that has no RRULE.
  if (rrule) event.fields->recurrence = quillpost_ical::write::RecurrenceFields{*rrule, {}, {}};
  return event;
}

// Thursday 7 March 2024, 09:00 UTC.
constexpr const char* kThursday = "DTSTART:20240307T090000Z";

// Compares the complete XML for each rule, so element order, defaults and the range element are
// all pinned. A rule that names no day borrows it from the event start: FREQ=WEEKLY on kThursday
// gives Thursday, and FREQ=MONTHLY gives day 7.
TEST(EwsRecurrence, PatternsAndRangesOfRulesExchangeCanHold) {
  // One row is a start, a rule and the outcome wanted for that pair. The start varies because
  // weekday, day of month and the dates of the range depend on it and on its time zone.
  struct Case {
    const char* dtstart;
    const char* rrule;
    // Holds only the pattern and the range, without the enclosing Recurrence element, which the
    // loop adds. A null pointer marks a row that must fail with the month error.
    const char* expected;
  };
  // StartDate is the date of the event even where the rule does not match it: 7 March 2024 is a
  // Thursday, yet the MO,WE,FR row still starts on 2024-03-07. COUNT=+6 comes out as 6, so the
  // number is parsed and not copied, while TU,TU keeps its duplicate. A week position may come
  // from a prefix, as in 2TU, or from BYSETPOS. In the Berlin row, 23:00 UTC on 31 January is
  // midnight on 1 February at UTC+1, hence the end date 2024-02-01.
  const Case cases[] = {
      {kThursday, "FREQ=WEEKLY;BYDAY=MO,WE,FR;INTERVAL=2",
       "<t:WeeklyRecurrence><t:Interval>2</t:Interval><t:DaysOfWeek>Monday Wednesday Friday</t:DaysOfWeek>"
       "<t:FirstDayOfWeek>Monday</t:FirstDayOfWeek></t:WeeklyRecurrence>"
       "<t:NoEndRecurrence><t:StartDate>2024-03-07</t:StartDate></t:NoEndRecurrence>"},
      {kThursday, "FREQ=WEEKLY;WKST=SU",
       "<t:WeeklyRecurrence><t:Interval>1</t:Interval><t:DaysOfWeek>Thursday</t:DaysOfWeek>"
       "<t:FirstDayOfWeek>Sunday</t:FirstDayOfWeek></t:WeeklyRecurrence>"
       "<t:NoEndRecurrence><t:StartDate>2024-03-07</t:StartDate></t:NoEndRecurrence>"},
      {kThursday, "FREQ=WEEKLY;BYDAY=TU,TU",
       "<t:WeeklyRecurrence><t:Interval>1</t:Interval><t:DaysOfWeek>Tuesday Tuesday</t:DaysOfWeek>"
       "<t:FirstDayOfWeek>Monday</t:FirstDayOfWeek></t:WeeklyRecurrence>"
       "<t:NoEndRecurrence><t:StartDate>2024-03-07</t:StartDate></t:NoEndRecurrence>"},
      {kThursday, "FREQ=MONTHLY;BYDAY=2TU;COUNT=+6",
       "<t:RelativeMonthlyRecurrence><t:Interval>1</t:Interval><t:DaysOfWeek>Tuesday</t:DaysOfWeek>"
       "<t:DayOfWeekIndex>Second</t:DayOfWeekIndex></t:RelativeMonthlyRecurrence>"
       "<t:NumberedRecurrence><t:StartDate>2024-03-07</t:StartDate><t:NumberOfOccurrences>6"
       "</t:NumberOfOccurrences></t:NumberedRecurrence>"},
      {kThursday, "FREQ=MONTHLY;BYDAY=FR;BYSETPOS=-1;INTERVAL=3",
       "<t:RelativeMonthlyRecurrence><t:Interval>3</t:Interval><t:DaysOfWeek>Friday</t:DaysOfWeek>"
       "<t:DayOfWeekIndex>Last</t:DayOfWeekIndex></t:RelativeMonthlyRecurrence>"
       "<t:NoEndRecurrence><t:StartDate>2024-03-07</t:StartDate></t:NoEndRecurrence>"},
      {kThursday, "FREQ=MONTHLY",
       "<t:AbsoluteMonthlyRecurrence><t:Interval>1</t:Interval><t:DayOfMonth>7</t:DayOfMonth>"
       "</t:AbsoluteMonthlyRecurrence><t:NoEndRecurrence><t:StartDate>2024-03-07</t:StartDate>"
       "</t:NoEndRecurrence>"},
      {"DTSTART;VALUE=DATE:20240229", "FREQ=YEARLY",
       "<t:AbsoluteYearlyRecurrence><t:DayOfMonth>29</t:DayOfMonth><t:Month>February</t:Month>"
       "</t:AbsoluteYearlyRecurrence><t:NoEndRecurrence><t:StartDate>2024-02-29</t:StartDate>"
       "</t:NoEndRecurrence>"},
      {kThursday, "FREQ=YEARLY;BYMONTH=11;BYDAY=4TH",
       "<t:RelativeYearlyRecurrence><t:DaysOfWeek>Thursday</t:DaysOfWeek><t:DayOfWeekIndex>Fourth"
       "</t:DayOfWeekIndex><t:Month>November</t:Month></t:RelativeYearlyRecurrence>"
       "<t:NoEndRecurrence><t:StartDate>2024-03-07</t:StartDate></t:NoEndRecurrence>"},
      // The parts a pattern uses, and WKST where it changes nothing.
      {kThursday, "FREQ=YEARLY;BYMONTH=6;BYMONTHDAY=15;WKST=SU",
       "<t:AbsoluteYearlyRecurrence><t:DayOfMonth>15</t:DayOfMonth><t:Month>June</t:Month>"
       "</t:AbsoluteYearlyRecurrence><t:NoEndRecurrence><t:StartDate>2024-03-07</t:StartDate>"
       "</t:NoEndRecurrence>"},
      {kThursday, "FREQ=MONTHLY;BYMONTHDAY=31;INTERVAL=2",
       "<t:AbsoluteMonthlyRecurrence><t:Interval>2</t:Interval><t:DayOfMonth>31</t:DayOfMonth>"
       "</t:AbsoluteMonthlyRecurrence><t:NoEndRecurrence><t:StartDate>2024-03-07</t:StartDate>"
       "</t:NoEndRecurrence>"},
      // COUNT wins over UNTIL; a repeated name takes its later value.
      {kThursday, "FREQ=DAILY;COUNT=5;UNTIL=20240331T000000Z",
       "<t:DailyRecurrence><t:Interval>1</t:Interval></t:DailyRecurrence><t:NumberedRecurrence><t:StartDate>"
       "2024-03-07</t:StartDate><t:NumberOfOccurrences>5</t:NumberOfOccurrences></t:NumberedRecurrence>"},
      {kThursday, "FREQ=DAILY;FREQ=WEEKLY",
       "<t:WeeklyRecurrence><t:Interval>1</t:Interval><t:DaysOfWeek>Thursday</t:DaysOfWeek>"
       "<t:FirstDayOfWeek>Monday</t:FirstDayOfWeek></t:WeeklyRecurrence>"
       "<t:NoEndRecurrence><t:StartDate>2024-03-07</t:StartDate></t:NoEndRecurrence>"},
      // UNTIL: a UTC time becomes its date in the recurrence zone; a date stays as written.
      {"DTSTART;TZID=Europe/Berlin:20240105T100000", "FREQ=DAILY;UNTIL=20240131T230000Z",
       "<t:DailyRecurrence><t:Interval>1</t:Interval></t:DailyRecurrence><t:EndDateRecurrence><t:StartDate>"
       "2024-01-05</t:StartDate><t:EndDate>2024-02-01</t:EndDate></t:EndDateRecurrence>"},
      {"DTSTART;VALUE=DATE:20240105", "FREQ=DAILY;UNTIL=20240131",
       "<t:DailyRecurrence><t:Interval>1</t:Interval></t:DailyRecurrence><t:EndDateRecurrence><t:StartDate>"
       "2024-01-05</t:StartDate><t:EndDate>2024-01-31</t:EndDate></t:EndDateRecurrence>"},
      // 23:30 UTC on Sunday 31 March is Monday 1 April in Tokyo: date, weekday and day of month move.
      {"DTSTART;TZID=Asia/Tokyo:20240401T083000", "FREQ=WEEKLY",
       "<t:WeeklyRecurrence><t:Interval>1</t:Interval><t:DaysOfWeek>Monday</t:DaysOfWeek>"
       "<t:FirstDayOfWeek>Monday</t:FirstDayOfWeek></t:WeeklyRecurrence>"
       "<t:NoEndRecurrence><t:StartDate>2024-04-01</t:StartDate></t:NoEndRecurrence>"},
      {"DTSTART;TZID=Asia/Tokyo:20240401T083000", "FREQ=MONTHLY;BYMONTH=13;BYMONTHDAY=+31",
       nullptr},  // the month check comes first
  };
  for (const auto& c : cases) {
    // Every row fails at the same source lines, so the trace adds the rule to the message to tell
    // the rows apart.
    SCOPED_TRACE(c.rrule);
    auto converted = quillpost_ews::xml::rrule_to_ews_recurrence(event_at(c.dtstart, c.rrule));
    // The failing row breaks two rules at once: 13 is no month, and a monthly pattern has no place
    // for BYMONTH. Getting the month error shows that the value is checked before the fit with the
    // pattern; FREQ=MONTHLY;BYMONTH=6 in the next test gets past the first check and is refused by
    // the second.
    if (c.expected == nullptr) {
      ASSERT_FALSE(converted);
      EXPECT_EQ(detail(converted.error()), "Invalid recurrence month");
      continue;
    }
    // An ASSERT leaves the whole test function, so the rows after a failed one are not run. It has
    // to stop here because the lines below read the value, which a failed conversion does not
    // have.
    ASSERT_TRUE(converted) << detail(converted.error());
    // The result has two layers: the outer one tells success from error, the inner one tells a
    // recurrence from none. A rule that was silently ignored would pass the check above and be
    // caught here.
    ASSERT_TRUE(converted->has_value());
    // The first star opens the outer result and the second the optional string inside it. The
    // opening tag is made a std::string because two plain character pointers cannot be added.
    EXPECT_EQ(**converted, std::string("<t:Recurrence>") + c.expected + "</t:Recurrence>");
  }
}

// Each rule must fail with an exact kind and an exact text, so the rows also fix which check comes
// first when a rule has more than one problem.
TEST(EwsRecurrence, RulesExchangeCannotHoldAreRefusedWithTheirReason) {
  // There is no start here, since all rows use kThursday. The kind is listed separately because
  // the wording does not give it away: "Unsupported recurrence weekday" is a Protocol error.
  struct Case {
    const char* rrule;
    ProviderErrorKind kind;
    const char* text;
  };
  // Near misses show where the limits lie. INTERVAL=0 parses and is then refused as not positive,
  // whereas 4294967296, one more than a 32-bit unsigned number can hold, is invalid and does not
  // wrap round to 0. 20240231 has the right shape but is no real date. An UNTIL time without the
  // closing Z is refused, although a bare date is accepted in the test above. A sign is refused in
  // +1MO even though COUNT=+6 is allowed.
  const Case cases[] = {
      {"FREQ=MONTHLY;BYDAY=1MO,3MO", ProviderErrorKind::Unsupported, "Multiple relative monthly weekdays"},
      {"FREQ=YEARLY;BYDAY=M", ProviderErrorKind::Unsupported, "Multiple relative monthly weekdays"},
      {"FREQ=MONTHLY;BYDAY=MO", ProviderErrorKind::Protocol, "Missing monthly week index"},
      {"FREQ=MONTHLY;BYDAY=5MO", ProviderErrorKind::Protocol, "Unsupported recurrence week index"},
      {"FREQ=MONTHLY;BYDAY=+1MO", ProviderErrorKind::Protocol, "Unsupported recurrence week index"},
      {"FREQ=MONTHLY;BYDAY=MO;BYSETPOS=-2", ProviderErrorKind::Protocol, "Unsupported recurrence week index"},
      {"FREQ=MONTHLY;BYDAY=2XX", ProviderErrorKind::Protocol, "Unsupported recurrence weekday"},
      // Non-ASCII bytes before the split point are never cut into a weekday code.
      {"FREQ=MONTHLY;BYDAY=2\xC3\xA9", ProviderErrorKind::Protocol, "Unsupported recurrence weekday"},
      {"FREQ=WEEKLY;BYDAY=1MO", ProviderErrorKind::Protocol, "Unsupported recurrence weekday"},
      {"FREQ=WEEKLY;BYDAY=mo", ProviderErrorKind::Protocol, "Unsupported recurrence weekday"},
      {"FREQ=WEEKLY;WKST=XX", ProviderErrorKind::Protocol, "Unsupported recurrence weekday"},
      {"FREQ=MONTHLY;BYMONTHDAY=-1", ProviderErrorKind::Protocol, "Unsupported recurrence month days"},
      {"FREQ=MONTHLY;BYMONTHDAY=1,15", ProviderErrorKind::Protocol, "Unsupported recurrence month days"},
      {"FREQ=MONTHLY;BYMONTHDAY=32", ProviderErrorKind::Protocol, "Invalid recurrence month day"},
      {"FREQ=MONTHLY;BYMONTHDAY=0", ProviderErrorKind::Protocol, "Invalid recurrence month day"},
      {"FREQ=YEARLY;BYMONTH=0", ProviderErrorKind::Protocol, "Invalid recurrence month"},
      {"FREQ=YEARLY;BYMONTH=x", ProviderErrorKind::Protocol, "Invalid recurrence month"},
      {"FREQ=YEARLY;INTERVAL=2", ProviderErrorKind::Unsupported,
       "Exchange yearly recurrence requires an interval of one"},
      {"FREQ=DAILY;BYDAY=MO", ProviderErrorKind::Unsupported,
       "This recurrence cannot be represented by Exchange"},
      {"FREQ=HOURLY", ProviderErrorKind::Unsupported, "This recurrence cannot be represented by Exchange"},
      {"FREQ=daily", ProviderErrorKind::Unsupported, "This recurrence cannot be represented by Exchange"},
      {"FREQ=WEEKLY;BYHOUR=9", ProviderErrorKind::Unsupported,
       "This recurrence cannot be represented by Exchange"},
      {"FREQ=YEARLY;BYWEEKNO=20", ProviderErrorKind::Unsupported,
       "This recurrence cannot be represented by Exchange"},
      {"FREQ=YEARLY;BYYEARDAY=100", ProviderErrorKind::Unsupported,
       "This recurrence cannot be represented by Exchange"},
      {"RSCALE=GREGORIAN;FREQ=YEARLY", ProviderErrorKind::Unsupported,
       "This recurrence cannot be represented by Exchange"},
      // A BY part the chosen pattern has no place for would change the series: refused, never dropped.
      {"FREQ=MONTHLY;BYMONTH=6", ProviderErrorKind::Unsupported,
       "This recurrence cannot be represented by Exchange"},
      {"FREQ=DAILY;BYMONTHDAY=1", ProviderErrorKind::Unsupported,
       "This recurrence cannot be represented by Exchange"},
      {"FREQ=DAILY;BYMONTH=3", ProviderErrorKind::Unsupported,
       "This recurrence cannot be represented by Exchange"},
      {"FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", ProviderErrorKind::Unsupported,
       "This recurrence cannot be represented by Exchange"},
      {"FREQ=WEEKLY;BYMONTHDAY=3", ProviderErrorKind::Unsupported,
       "This recurrence cannot be represented by Exchange"},
      {"FREQ=MONTHLY;BYMONTHDAY=3;BYSETPOS=1", ProviderErrorKind::Unsupported,
       "This recurrence cannot be represented by Exchange"},
      {"FREQ=MONTHLY;BYDAY=2TU;BYSETPOS=1", ProviderErrorKind::Unsupported,
       "This recurrence cannot be represented by Exchange"},
      {"FREQ=MONTHLY;BYDAY=2TU;BYMONTHDAY=13", ProviderErrorKind::Unsupported,
       "This recurrence cannot be represented by Exchange"},
      {"FREQ=YEARLY;BYDAY=2TU;BYMONTHDAY=13", ProviderErrorKind::Unsupported,
       "This recurrence cannot be represented by Exchange"},
      {"FREQ=YEARLY;BYMONTHDAY=13;BYSETPOS=2", ProviderErrorKind::Unsupported,
       "This recurrence cannot be represented by Exchange"},
      // An unknown name is refused before anything else is read.
      {"FREQ=WEEKLY;INTERVAL=x;X-NAME=1", ProviderErrorKind::Unsupported,
       "This recurrence cannot be represented by Exchange"},
      {"FREQ=DAILY;", ProviderErrorKind::Protocol, "Invalid recurrence rule"},
      {"", ProviderErrorKind::Protocol, "Invalid recurrence rule"},
      {"FREQ=DAILY;COUNT", ProviderErrorKind::Protocol, "Invalid recurrence rule"},
      {"FREQ=DAILY;INTERVAL=0", ProviderErrorKind::Protocol, "Recurrence interval must be positive"},
      {"FREQ=DAILY;INTERVAL=-1", ProviderErrorKind::Protocol, "Invalid recurrence interval"},
      {"FREQ=DAILY;INTERVAL=4294967296", ProviderErrorKind::Protocol, "Invalid recurrence interval"},
      {"INTERVAL=2", ProviderErrorKind::Protocol, "Missing recurrence frequency"},
      {"FREQ=DAILY;COUNT=0", ProviderErrorKind::Protocol, "Invalid recurrence count"},
      {"FREQ=DAILY;COUNT= 3", ProviderErrorKind::Protocol, "Invalid recurrence count"},
      {"FREQ=DAILY;UNTIL=2024-01-31", ProviderErrorKind::Protocol, "Invalid recurrence end"},
      {"FREQ=DAILY;UNTIL=20240231", ProviderErrorKind::Protocol, "Invalid recurrence end"},
      {"FREQ=DAILY;UNTIL=20240131T250000Z", ProviderErrorKind::Protocol, "Invalid recurrence end"},
      {"FREQ=DAILY;UNTIL=20240131T230000", ProviderErrorKind::Protocol, "Invalid recurrence end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rrule);
    // The empty string in the table becomes an optional that holds an empty rule, not nullopt.
    // That row therefore tests a rule with no parts, which is an error, and not an event without a
    // rule, which is a success.
    auto converted = quillpost_ews::xml::rrule_to_ews_recurrence(event_at(kThursday, c.rrule));
    // If a rule is accepted by mistake, the message shows the XML it produced, or "none" when the
    // conversion succeeded without a recurrence. The outer result is tested before it is opened,
    // since it may hold an error.
    ASSERT_FALSE(converted) << (converted && *converted ? **converted : "none");
    EXPECT_EQ(converted.error().kind(), c.kind);
    EXPECT_EQ(detail(converted.error()), c.text);
  }
}

// Separates having nothing to convert, which is a success with an empty optional, from having an
// event that cannot be converted, which is an error.
TEST(EwsRecurrence, EventsWithoutAnRruleHaveNoRecurrence) {
  auto single = event_at(kThursday, std::nullopt);
  auto none = quillpost_ews::xml::rrule_to_ews_recurrence(single);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // RDATE and EXDATE alone are not an Exchange recurrence.
  auto dates = event_at(kThursday, std::nullopt);
  // Replaces the whole recurrence with one that has no rule and a single extra date. Any valid
  // date would do, so the start of the first event is reused.
  dates.fields->recurrence = quillpost_ical::write::RecurrenceFields{std::nullopt, {single.start}, {}};
  auto dated = quillpost_ews::xml::rrule_to_ews_recurrence(dates);
  ASSERT_TRUE(dated);
  EXPECT_FALSE(dated->has_value());

  // The rule is a valid one, so the error expected below can come only from the fields that are
  // replaced next.
  auto broken = event_at(kThursday, "FREQ=DAILY");
  // The fields hold either values or the error that kept them from being read. Storing an error
  // here throws away the rule set above.
  broken.fields =
      std::unexpected(quillpost_contracts::provider::ProviderError::unsupported("Calendar transparency"));
  auto refused = quillpost_ews::xml::rrule_to_ews_recurrence(broken);
  ASSERT_FALSE(refused);
  // The text is the one stored in the fields, so the converter passes the earlier error on and
  // does not report a missing rule or an error of its own.
  EXPECT_EQ(detail(refused.error()), "Calendar transparency");

  auto nowhere = event_at(kThursday, "FREQ=DAILY");
  // The zone is changed after parsing, so the calendar reader never meets the unknown name. The
  // rule has no UNTIL, which shows that the zone must be known even when there is no end to
  // convert.
  nowhere.start_tzid = "Mars/Olympus";
  EXPECT_EQ(detail(quillpost_ews::xml::rrule_to_ews_recurrence(nowhere).error()),
            "Unknown recurrence time zone");
}

// Tests the two lookups directly. A code without a name gives a result that tests false, so
// callers have to check it before using the name.
TEST(EwsRecurrence, WeekdayAndWeekIndexNames) {
  EXPECT_EQ(quillpost_ews::xml::weekday_name("SU"), "Sunday");
  EXPECT_EQ(quillpost_ews::xml::weekday_name("WE"), "Wednesday");
  // Codes must match in full and in upper case: "Mo" is not folded to "MO", "MON" is not cut to
  // its first two letters, and "M" is not completed. This agrees with the BYDAY=mo row above.
  for (const char* bad : {"", "Mo", "MON", "M"}) EXPECT_FALSE(quillpost_ews::xml::weekday_name(bad)) << bad;
  EXPECT_EQ(quillpost_ews::xml::week_index_name("3"), "Third");
  EXPECT_EQ(quillpost_ews::xml::week_index_name("-1"), "Last");
  // The index is matched as text and not as a number, so "+1" and "01" have no name although both
  // would read as 1. Counting from the end stops at "-1", and "5" is refused as it is in the 5MO
  // row.
  for (const char* bad : {"", "+1", "5", "-2", "0", "01"})
    EXPECT_FALSE(quillpost_ews::xml::week_index_name(bad)) << bad;
}

}  // namespace
