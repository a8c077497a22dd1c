/*
 * Feeds iCalendar text to read_calendar and checks the fields it reads from an invitation as well
 * as the exact error text for input it turns down. The calendar helper wraps event lines in a
 * complete VCALENDAR, so a case spells out only those lines. Times, durations and refusals are
 * driven by tables whose rows are parsed one by one, with instants compared as unix seconds. A
 * failing ASSERT leaves the whole test and skips the remaining rows, while a failing EXPECT lets
 * the loop go on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillpost_ical/invitation.hpp"

namespace quillpost_ical {
namespace {

// `method` is either empty or a whole METHOD line. Both arguments bring their own line endings:
// without one after the last event line, END:VEVENT would become part of that line's value.
std::string calendar(const std::string& method, const std::string& event_lines) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n" + method + "BEGIN:VEVENT\r\n" +
         event_lines + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Holds spellings that must be normalised: escaped commas, semicolons and newlines, a quoted CN
// with a comma inside, MAILTO in capitals and a lower-case PARTSTAT. The doubled backslashes are
// C++ escapes; the calendar text has single ones.
const std::string kEvent =
    "UID:abc-123@example.org\r\n"
    "SEQUENCE:2\r\n"
    "DTSTART:20260301T093000Z\r\n"
    "DTEND:20260301T103000Z\r\n"
    "SUMMARY:Budget\\, planning\\; Q2\\nroom 4\r\n"
    "LOCATION:Room 4\\, second floor\r\n"
    "DESCRIPTION:Bring the figures\\nand a pen\r\n"
    "ORGANIZER;CN=\"Org, Anne\":mailto:anne@example.org\r\n"
    "ATTENDEE;CN=Bob;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:MAILTO:bob@example.org\r\n"
    "ATTENDEE;PARTSTAT=accepted:mailto:carl@example.org\r\n";

TEST(ReadCalendar, RequestFields) {
  auto read = read_calendar(calendar("METHOD:request\r\n", kEvent));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->method, "REQUEST");
  ASSERT_EQ(read->events.size(), 1u);
  const auto& e = read->events[0];
  EXPECT_EQ(e.uid, "abc-123@example.org");
  EXPECT_EQ(e.sequence, 2u);
  EXPECT_EQ(e.summary, "Budget, planning; Q2\nroom 4");
  EXPECT_EQ(e.location, "Room 4, second floor");
  EXPECT_EQ(e.description, "Bring the figures\nand a pen");
  // 1 March 2026 begins at 1772323200; 09:30 adds 34200 seconds, which gives 1772357400, and the
  // end is 3600 later.
  EXPECT_EQ(e.start.unix_seconds, 1772357400);
  EXPECT_EQ(e.end.unix_seconds, 1772361000);
  ASSERT_TRUE(e.organizer.has_value());
  EXPECT_EQ(e.organizer->email, "anne@example.org");
  EXPECT_EQ(e.organizer->name, "Org, Anne");
  ASSERT_EQ(e.attendees.size(), 2u);
  EXPECT_EQ(e.attendees[0].email, "bob@example.org");
  EXPECT_EQ(e.attendees[0].partstat, "NEEDS-ACTION");
  EXPECT_EQ(e.attendees[1].partstat, "ACCEPTED");
  EXPECT_FALSE(e.cancelled);
  EXPECT_FALSE(e.recurrence_id_line.has_value());
}

TEST(ReadCalendar, TimesInEveryForm) {
  struct Case {
    std::string lines;
    std::int64_t start;
    std::int64_t end;
  };
  const std::vector<Case> cases = {
      // A local time of a named zone (Amsterdam is UTC+1 in March).
      {"DTSTART;TZID=Europe/Amsterdam:20260301T093000\r\nDTEND;TZID=Europe/Amsterdam:20260301T100000\r\n",
       1772353800, 1772355600},
      // The same zone by its Windows name, as some senders write it.
      {"DTSTART;TZID=W. Europe Standard Time:20260301T093000\r\n"
       "DTEND;TZID=W. Europe Standard Time:20260301T100000\r\n",
       1772353800, 1772355600},
      // A zone no database knows: the times as written, read as UTC.
      {"DTSTART;TZID=Mars/Olympus:20260301T093000\r\nDTEND;TZID=Mars/Olympus:20260301T103000\r\n", 1772357400,
       1772361000},
      // A whole day; no end means one day.
      {"DTSTART;VALUE=DATE:20260301\r\n", 1772323200, 1772409600},
      // A duration instead of an end.
      {"DTSTART:20260301T093000Z\r\nDURATION:PT1H30M\r\n", 1772357400, 1772362800},
      // A floating time is read as UTC; a time without end ends when it starts.
      {"DTSTART:20260301T093000\r\n", 1772357400, 1772357400},
  };
  for (const auto& c : cases) {
    // No METHOD line is passed, so its absence must not stop the reading. The UID is needed, since
    // an event without one is refused.
    auto read = read_calendar(calendar("", "UID:x\r\n" + c.lines));
    ASSERT_TRUE(read.has_value()) << c.lines << read.error();
    EXPECT_EQ(read->events.at(0).start.unix_seconds, c.start) << c.lines;
    EXPECT_EQ(read->events.at(0).end.unix_seconds, c.end) << c.lines;
  }
}

TEST(ReadCalendar, DurationsAreReadAsTheCalendarReaderReadsThem) {
  // What a sender writes as the length of an invitation: positive, bounded and of the DURATION form; a day
  // is a day of the start's zone (23 hours on the night clocks go forward).
  struct Case {
    std::string start;
    std::string duration;
    std::int64_t length = 0;  // seconds from the start, when read
    // Empty means the duration must be read and `length` is compared; otherwise this is the exact
    // error and `length` is ignored.
    std::string error = {};
  };
  const std::string utc = "DTSTART:20260301T093000Z";
  // A thousand week parts after a single P. Their sum, about 6e16 seconds, would still fit in 64
  // bits, so the expected error concerns the repeated unit, not overflow.
  std::string repeated = "P";
  for (int i = 0; i < 1000; ++i) repeated += "99999999W";
  // Duration overflow is expected even for 9223372036854775807 seconds, the largest signed 64-bit
  // value. P99999999W is only about 6e13 seconds, so there the length passes and the resulting
  // date is refused. A bare P has no parts and counts as zero length, not as malformed.
  const std::vector<Case> cases = {
      {utc, "PT1H30M", 5400},
      {utc, "+P1W", 7 * 86400},
      {utc, "P1DT12H", 86400 + 43200},
      {"DTSTART;TZID=Europe/Berlin:20260328T120000", "P1D", 23 * 3600},
      {"DTSTART;VALUE=DATE:20260301", "P2D", 2 * 86400},
      {utc, "-P1D", 0, "Invalid event duration"},
      {utc, "PT0S", 0, "Event duration must be positive"},
      {utc, "P", 0, "Event duration must be positive"},
      {utc, "P1W2D", 0, "Invalid event duration"},
      {utc, "PT1H1H", 0, "Invalid event duration"},
      {utc, repeated, 0, "Invalid event duration"},
      {utc, "P99999999999999999999D", 0, "Event duration overflow"},
      {utc, "PT9223372036854775807S", 0, "Event duration overflow"},
      {utc, "P99999999W", 0, "Event date overflow"},
      {utc, "P3000000000D", 0, "Event date overflow"},
  };
  for (const auto& c : cases) {
    auto read = read_calendar(
        calendar("METHOD:REQUEST\r\n", "UID:x\r\n" + c.start + "\r\nDURATION:" + c.duration + "\r\n"));
    const std::string what = c.start + " " + c.duration.substr(0, 40);
    if (!c.error.empty()) {
      ASSERT_FALSE(read.has_value()) << what;
      EXPECT_EQ(read.error(), c.error) << what;
      continue;
    }
    ASSERT_TRUE(read.has_value()) << what << ": " << read.error();
    const auto& e = read->events.at(0);
    EXPECT_EQ(e.end.unix_seconds - e.start.unix_seconds, c.length) << what;
  }
}

TEST(ReadCalendar, FoldedLinesAndNestedComponents) {
  // A line break followed by one space or tab is a fold and disappears with that character, so
  // "long-" and "uid" join without a gap. The alarm's SUMMARY comes after the event's and must not
  // replace it.
  const std::string text =
      calendar("METHOD:REQUEST\n",
               "UID:long-\r\n uid\r\nSUMMARY:Sta\r\n\tnd-up\r\nDTSTART:20260301T093000Z\r\n"
               "BEGIN:VALARM\r\nSUMMARY:Alarm text\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n");
  auto read = read_calendar(text);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->events[0].uid, "long-uid");
  EXPECT_EQ(read->events[0].summary, "Stand-up");
}

TEST(ReadCalendar, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Each row isolates one cause. 20260231 has the right form but names no real day, and in the
  // ATTENDEE row the quote is never closed, so no colon counts as the separator. The oversized
  // text is not a calendar either, yet the size error is the one reported.
  const std::vector<Case> cases = {
      {"BEGIN:VEVENT\r\nEND:VEVENT\r\n", "Calendar text is not a VCALENDAR"},
      {"BEGIN:VCALENDAR\r\nVERSION:2.0\r\n", "Calendar text is not a VCALENDAR"},
      {calendar("", "DTSTART:20260301T093000Z\r\n"), "Event has no UID"},
      {calendar("", "UID:x\r\n"), "Event has no start"},
      {calendar("", "UID:x\r\nDTSTART:2026-03-01\r\n"), "Unreadable date-time"},
      {calendar("", "UID:x\r\nDTSTART:20260231T000000Z\r\n"), "Unreadable date-time"},
      {calendar("", "UID x\r\n"), "Calendar line is malformed"},
      {calendar("", "ATTENDEE;CN=\"open:mailto:a@b\r\n"), "Calendar line is malformed"},
      {std::string(kMaxCalendarText + 1, 'x'), "Calendar text is too large"},
  };
  for (const auto& c : cases) {
    auto read = read_calendar(c.text);
    ASSERT_FALSE(read.has_value()) << c.text.substr(0, 200);
    EXPECT_EQ(read.error(), c.error) << c.text.substr(0, 200);
  }
}

}  // namespace
}  // namespace quillpost_ical
