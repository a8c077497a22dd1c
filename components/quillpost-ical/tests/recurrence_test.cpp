#include "quillpost_ical/recurrence.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace {

using quillpost_ical::testing::calendar;
using quillpost_ical::testing::message;
using quillpost_ical::testing::utc;

using quillpost_contracts::DateTime;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::support::DateRange;
using quillpost_ical::protocol::expand_occurrences;
using quillpost_ical::protocol::Occurrence;
using quillpost_ical::protocol::parse_event_calendar;

std::string vevent(std::string_view uid, std::string_view lines) {
  return "BEGIN:VEVENT\r\nUID:" + std::string(uid) + "\r\n" + std::string(lines) + "END:VEVENT\r\n";
}

std::expected<std::vector<Occurrence>, ProviderError> expand(const std::string& text, DateTime from,
                                                             DateTime to, std::uint16_t limit = 100) {
  auto parsed = parse_event_calendar(text, "UTC");
  EXPECT_TRUE(parsed);
  if (!parsed) return std::unexpected(parsed.error());
  return expand_occurrences(*parsed, DateRange{from, to}, limit);
}

std::vector<DateTime> starts(const std::vector<Occurrence>& occurrences) {
  std::vector<DateTime> out;
  for (const auto& o : occurrences) out.push_back(o.start);
  return out;
}

TEST(Recurrence, RangeEdgesAndOverlap) {
  const std::string daily =
      calendar(vevent("d", "DTSTART:20240101T100000Z\r\nDTEND:20240101T110000Z\r\nRRULE:FREQ=DAILY\r\n"));
  // An occurrence that starts before the range and reaches into it is returned.
  auto inside = expand(daily, utc(2024, 1, 5, 10, 30), utc(2024, 1, 5, 11, 30));
  ASSERT_TRUE(inside);
  EXPECT_EQ(starts(*inside), std::vector{utc(2024, 1, 5, 10)});
  EXPECT_EQ((*inside)[0].recurrence_identity, "RECURRENCE-ID:20240105T100000Z");
  // One ending at the range's start, and one starting at its end, are outside.
  auto edges = expand(daily, utc(2024, 1, 5, 11), utc(2024, 1, 6, 10));
  ASSERT_TRUE(edges);
  EXPECT_TRUE(edges->empty());

  const std::string point = calendar(vevent("p", "DTSTART:20240105T090000Z\r\n"));
  auto at_start = expand(point, utc(2024, 1, 5, 9), utc(2024, 1, 5, 10));
  ASSERT_TRUE(at_start);
  ASSERT_EQ(at_start->size(), 1U);
  EXPECT_EQ((*at_start)[0].recurrence_identity, std::nullopt) << "a single event has no recurrence identity";
  auto at_end = expand(point, utc(2024, 1, 5, 8), utc(2024, 1, 5, 9));
  ASSERT_TRUE(at_end);
  EXPECT_TRUE(at_end->empty());

  for (auto [from, to, limit] : {std::tuple{utc(2024, 1, 1), utc(2024, 1, 1), std::uint16_t{5}},
                                 std::tuple{utc(2024, 1, 2), utc(2024, 1, 1), std::uint16_t{5}},
                                 std::tuple{utc(2024, 1, 1), utc(2024, 1, 2), std::uint16_t{0}}}) {
    auto refused = expand(point, from, to, limit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(message(refused.error()), "Invalid occurrence range or limit");
  }
}

TEST(Recurrence, AllDayAcrossAClockChangeInItsZone) {
  const std::string text = calendar(vevent("a", "DTSTART;TZID=Europe/Berlin;VALUE=DATE:20241026\r\n"));
  // The day of 27 October in Berlin lasts 25 hours; the event of the 26th ends at local midnight.
  auto parsed = parse_event_calendar(text, "UTC");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->events[0].end, utc(2024, 10, 26, 22));
  const std::string series =
      calendar(vevent("a", "DTSTART;TZID=Europe/Berlin;VALUE=DATE:20241026\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"));
  // The occurrence of the 27th runs from 22:00 to 23:00 UTC of the next day.
  auto occurrences = expand(series, utc(2024, 10, 27, 22, 30), utc(2024, 10, 28, 1));
  ASSERT_TRUE(occurrences);
  ASSERT_EQ(occurrences->size(), 2U);
  EXPECT_EQ((*occurrences)[0].start, utc(2024, 10, 26, 22));
  EXPECT_EQ((*occurrences)[0].end, utc(2024, 10, 27, 23));
  EXPECT_EQ((*occurrences)[0].recurrence_identity, "RECURRENCE-ID;VALUE=DATE:20241027");
}

TEST(Recurrence, WeeklySeriesKeepsItsWallClockTimeAcrossDaylightSaving) {
  const std::string text = calendar(vevent(
      "w", "DTSTART;TZID=Europe/Berlin:20240318T090000\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n"));
  auto occurrences = expand(text, utc(2024, 3, 1), utc(2024, 5, 1));
  ASSERT_TRUE(occurrences);
  EXPECT_EQ(starts(*occurrences),
            (std::vector{utc(2024, 3, 18, 8), utc(2024, 3, 25, 8), utc(2024, 4, 1, 7)}));
  EXPECT_EQ((*occurrences)[1].recurrence_identity, "RECURRENCE-ID;TZID=Europe/Berlin:20240325T090000");
}

TEST(Recurrence, AWallClockTimeSkippedByTheSpringChangeTakesTheOffsetBeforeTheGap) {
  // RFC 5545 section 3.3.5: 02:30 does not exist in Berlin on 31 March 2024 and is read with +01:00,
  // i.e. 03:30 summer time. (dateutil places it at 00:30Z instead, so this case is not in its table.)
  const std::string text =
      calendar(vevent("g", "DTSTART;TZID=Europe/Berlin:20240330T023000\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"));
  auto occurrences = expand(text, utc(2024, 3, 30), utc(2024, 4, 2));
  ASSERT_TRUE(occurrences);
  EXPECT_EQ(starts(*occurrences),
            (std::vector{utc(2024, 3, 30, 1, 30), utc(2024, 3, 31, 1, 30), utc(2024, 4, 1, 0, 30)}));
  EXPECT_EQ((*occurrences)[1].recurrence_identity, "RECURRENCE-ID;TZID=Europe/Berlin:20240331T033000");
}

TEST(Recurrence, OverridesCancellationsAndExclusions) {
  const std::string master =
      "DTSTART:20240101T090000Z\r\nDTEND:20240101T100000Z\r\nRRULE:FREQ=DAILY;COUNT=5\r\n"
      "EXDATE:20240104T090000Z\r\n";
  const std::string text = calendar(
      vevent("s", master) +
      vevent("s", "RECURRENCE-ID:20240102T090000Z\r\nDTSTART:20240110T090000Z\r\nSUMMARY:moved out\r\n") +
      vevent("s", "RECURRENCE-ID:20240103T090000Z\r\nDTSTART:20240103T090000Z\r\nSTATUS:CANCELLED\r\n") +
      vevent("s", "RECURRENCE-ID:20240201T090000Z\r\nDTSTART:20240105T120000Z\r\nSUMMARY:no match\r\n") +
      vevent("t", "RECURRENCE-ID:20240105T090000Z\r\nDTSTART:20240105T090000Z\r\nSUMMARY:orphan\r\n"));
  auto occurrences = expand(text, utc(2024, 1, 1), utc(2024, 1, 6));
  ASSERT_TRUE(occurrences) << message(occurrences.error());
  ASSERT_EQ(occurrences->size(), 4U);
  // 1st: master; 2nd moved away; 3rd cancelled; 4th excluded; 5th master; the unmatched override and
  // the orphan are both returned; equal starts keep calendar order (master before the orphan).
  EXPECT_EQ((*occurrences)[0].start, utc(2024, 1, 1, 9));
  EXPECT_EQ((*occurrences)[1].start, utc(2024, 1, 5, 9));
  EXPECT_EQ((*occurrences)[1].event_index, 0U);
  EXPECT_EQ((*occurrences)[2].title, "orphan");
  EXPECT_EQ((*occurrences)[2].recurrence_identity, "RECURRENCE-ID:20240105T090000Z");
  EXPECT_EQ((*occurrences)[3].title, "no match");
  EXPECT_EQ((*occurrences)[3].recurrence_id, utc(2024, 2, 1, 9)) << "the identity stays at the RECURRENCE-ID";

  auto moved_in = expand(text, utc(2024, 1, 10), utc(2024, 1, 11));
  ASSERT_TRUE(moved_in);
  ASSERT_EQ(moved_in->size(), 1U);
  EXPECT_EQ((*moved_in)[0].recurrence_identity, "RECURRENCE-ID:20240102T090000Z");

  const std::string cancelled_master =
      calendar(vevent("c", master + "STATUS:CANCELLED\r\n") +
               vevent("c", "RECURRENCE-ID:20240102T090000Z\r\nDTSTART:20240102T150000Z\r\n"));
  auto only_override = expand(cancelled_master, utc(2024, 1, 1), utc(2024, 1, 6));
  ASSERT_TRUE(only_override);
  EXPECT_EQ(starts(*only_override), std::vector{utc(2024, 1, 2, 15)});
}

TEST(Recurrence, LimitsAndRefusals) {
  const std::string daily = calendar(vevent("d", "DTSTART:20240101T090000Z\r\nRRULE:FREQ=DAILY\r\n"));
  EXPECT_TRUE(expand(daily, utc(2024, 1, 1), utc(2024, 1, 4), 3));
  auto over = expand(daily, utc(2024, 1, 1), utc(2024, 1, 5), 3);
  ASSERT_FALSE(over);
  EXPECT_EQ(message(over.error()), "Occurrence limit reached; request a smaller range");

  auto exrule =
      expand(calendar(vevent("x", "DTSTART:20300101T090000Z\r\nEXRULE:FREQ=DAILY\r\nSTATUS:CANCELLED\r\n") +
                      vevent("y", "DTSTART:20240101T090000Z\r\n")),
             utc(2024, 1, 1), utc(2024, 1, 2));
  ASSERT_FALSE(exrule);
  EXPECT_EQ(message(exrule.error()), "Range overrides or legacy EXRULE recurrence");

  auto bad_rule = expand(calendar(vevent("b", "DTSTART:20240101T090000Z\r\nRRULE:FREQ=FORTNIGHTLY\r\n")),
                         utc(2024, 1, 1), utc(2024, 1, 2));
  ASSERT_FALSE(bad_rule);
  EXPECT_EQ(message(bad_rule.error()), "Unsupported recurrence rule or date");

  // A rule that ends before it starts yields nothing, and the added dates still count.
  auto ended =
      expand(calendar(vevent("u",
                             "DTSTART:20240301T090000Z\r\nRRULE:FREQ=DAILY;UNTIL=20240201T000000Z\r\n"
                             "RDATE:20240305T090000Z\r\n")),
             utc(2024, 1, 1), utc(2024, 12, 1));
  ASSERT_TRUE(ended) << message(ended.error());
  EXPECT_EQ(starts(*ended), std::vector{utc(2024, 3, 5, 9)});

  auto ended_bad = expand(calendar(vevent("u",
                                          "DTSTART:20240301T090000Z\r\n"
                                          "RRULE:FREQ=WEEKLY;UNTIL=20240201T000000Z;BYYEARDAY=3\r\n")),
                          utc(2024, 1, 1), utc(2024, 12, 1));
  ASSERT_FALSE(ended_bad);
  EXPECT_EQ(message(ended_bad.error()), "Unsupported recurrence rule or date");

  // A rule that never produces a start ends at the range's end; over a long range it is given up on.
  auto none = expand(
      calendar(vevent("n", "DTSTART:20240101T090000Z\r\nRRULE:FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30\r\n")),
      utc(2024, 1, 1), utc(2030, 1, 2));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto never = expand(
      calendar(vevent("n", "DTSTART:20240101T090000Z\r\nRRULE:FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30\r\n")),
      utc(2024, 1, 1), utc(2099, 1, 2));
  ASSERT_FALSE(never);
  EXPECT_EQ(message(never.error()), "Recurrence limit reached; request a smaller range");

  // A series is collected up to limit + 64 + the overrides, but never beyond 65535 starts: with the largest
  // limit, a series of 65534 starts is read and one of 65535 reaches the cap.
  const auto hourly = [](int count) {
    return calendar(
        vevent("h", "DTSTART:20240101T000000Z\r\nRRULE:FREQ=HOURLY;COUNT=" + std::to_string(count) + "\r\n"));
  };
  auto below_cap = expand(hourly(65534), utc(2024, 1, 1), utc(2032, 1, 1), 65535);
  ASSERT_TRUE(below_cap) << message(below_cap.error());
  EXPECT_EQ(below_cap->size(), 65534U);
  auto at_cap = expand(hourly(65535), utc(2024, 1, 1), utc(2032, 1, 1), 65535);
  ASSERT_FALSE(at_cap);
  EXPECT_EQ(message(at_cap.error()), "Recurrence limit reached; request a smaller range");

  // The series is read back from the range's start by exactly its duration: a secondly series of instants
  // has 64 starts in 64 seconds, one fewer than the cap of a limit of 1, so it is the limit of occurrences
  // that is reached, not the collection's; with a duration of 2.5 s the first start read is the one 2 s
  // before the range.
  const std::string secondly = calendar(vevent("s", "DTSTART:20240101T000000Z\r\nRRULE:FREQ=SECONDLY\r\n"));
  auto instants = expand(secondly, utc(2024, 1, 1, 1), utc(2024, 1, 1, 1, 1, 4), 1);
  ASSERT_FALSE(instants);
  EXPECT_EQ(message(instants.error()), "Occurrence limit reached; request a smaller range");
  quillpost_ical::protocol::ParsedCalendar lasting = parse_event_calendar(secondly, "UTC").value();
  lasting.events[0].duration = quillpost_ical::protocol::ExactDuration{2, 500'000'000};
  const DateTime from = utc(2024, 1, 1, 1);
  auto read_back = expand_occurrences(lasting, DateRange{from, DateTime{from.unix_seconds + 62, 0}}, 1);
  ASSERT_FALSE(read_back);
  EXPECT_EQ(message(read_back.error()), "Occurrence limit reached; request a smaller range");
}

TEST(Recurrence, RuleParts) {
  struct Case {
    std::string_view name;
    std::string_view start;
    std::string_view rule;
    std::vector<DateTime> expected;
  } cases[] = {
      {"last weekday of the month",
       "20240131T090000Z",
       "FREQ=MONTHLY;COUNT=3;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1",
       {utc(2024, 1, 31, 9), utc(2024, 2, 29, 9), utc(2024, 3, 29, 9)}},
      {"second Sunday of March",
       "20240101T020000Z",
       "FREQ=YEARLY;COUNT=2;BYMONTH=3;BYDAY=2SU",
       {utc(2024, 3, 10, 2), utc(2025, 3, 9, 2)}},
      {"31st skips short months",
       "20240131T090000Z",
       "FREQ=MONTHLY;COUNT=3",
       {utc(2024, 1, 31, 9), utc(2024, 3, 31, 9), utc(2024, 5, 31, 9)}},
      {"every other week on two days",
       "20240101T090000Z",
       "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=MO,TH",
       {utc(2024, 1, 1, 9), utc(2024, 1, 4, 9), utc(2024, 1, 15, 9), utc(2024, 1, 18, 9)}},
      {"ISO week 20 Monday",
       "20240101T090000Z",
       "FREQ=YEARLY;COUNT=2;BYWEEKNO=20;BYDAY=MO",
       {utc(2024, 5, 13, 9), utc(2025, 5, 12, 9)}},
      {"last day of year",
       "20240101T090000Z",
       "FREQ=YEARLY;COUNT=2;BYYEARDAY=-1",
       {utc(2024, 12, 31, 9), utc(2025, 12, 31, 9)}},
      {"hours of a day",
       "20240101T090000Z",
       "FREQ=DAILY;COUNT=3;BYHOUR=9,17",
       {utc(2024, 1, 1, 9), utc(2024, 1, 1, 17), utc(2024, 1, 2, 9)}},
      {"leap day", "20240229T090000Z", "FREQ=YEARLY;COUNT=2", {utc(2024, 2, 29, 9), utc(2028, 2, 29, 9)}},
  };
  for (const auto& c : cases) {
    const std::string text = calendar(
        vevent("r", "DTSTART:" + std::string(c.start) + "\r\nRRULE:" + std::string(c.rule) + "\r\n"));
    auto occurrences = expand(text, utc(2023, 1, 1), utc(2030, 1, 1));
    ASSERT_TRUE(occurrences) << c.name << ": " << message(occurrences.error());
    EXPECT_EQ(starts(*occurrences), c.expected) << c.name;
  }
}

}  // namespace
