/*
 * Builds calendar texts from EventInput values and checks them byte by byte, then reads some back
 * with parse_event_calendar to show that nothing was lost. meeting() is the valid starting point;
 * the refusal cases each alter a fresh copy of it and expect one particular message.
 * format_date_value is also tested directly, since the form of a date depends on the all-day flag
 * and the zone of the input.
 */
#include "quillpost_ical/event_writer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace {

using quillpost_ical::testing::message;
using quillpost_ical::testing::utc;

using quillpost_contracts::DateTime;
using quillpost_contracts::provider::ProviderError;
using quillpost_ical::protocol::format_date_value;
using quillpost_ical::protocol::parse_event_calendar;
using quillpost_ical::write::build_event_calendar;
using quillpost_ical::write::EventInput;
namespace model = quillpost_contracts::model;

// Returns a new, valid input at each call, so a test may change its copy freely. The values are
// chosen to exercise the writer: characters that need escaping, quotes in a name, and extra dates
// that are unsorted and repeated.
EventInput meeting() {
  EventInput input;
  input.uid = "new-1@quillpost";
  input.title = "Plan a,b;c\\";
  input.description = "Line one\nLine two";
  input.tz = "Europe/Berlin";
  input.start = utc(2024, 3, 5, 8);
  input.end = utc(2024, 3, 5, 9);
  input.fields.organizer = model::Address{"Ann \"the boss\"", "ann@example.com"};
  model::Attendee room;
  room.address = {std::nullopt, "room@example.com"};
  room.kind = model::AttendeeKind::Room;
  room.rsvp = true;
  input.fields.attendees = {room};
  // The number is minutes before the start, so -10 means ten minutes after it. These become
  // -PT15M, PT0M and PT10M, and the missing text of the first becomes "Reminder".
  input.fields.reminders = {{15, std::nullopt}, {0, "Now"}, {-10, "After"}};
  input.fields.meet = model::MeetLink{model::MeetProvider::Corvane, "https://meet.example.com/r-1", "r-1"};
  input.fields.recurrence =
      quillpost_ical::write::RecurrenceFields{"FREQ=WEEKLY;COUNT=4",
                                              {utc(2024, 4, 1, 8), utc(2024, 3, 30, 8), utc(2024, 4, 1, 8)},
                                              {utc(2024, 3, 12, 8)}};
  return input;
}

TEST(EventWriter, WritesAMeetingThatReadsBack) {
  // The second argument is the time of writing and fills both DTSTAMP and CREATED. Its 500
  // nanoseconds are dropped, while a fraction in the event's own start is refused.
  auto text = build_event_calendar(meeting(), DateTime{1'709'000'000, 500});
  ASSERT_TRUE(text) << message(text.error());
  // The extra dates are sorted, written once each and converted one by one: 08:00 UTC is 09:00 in
  // Berlin on 30 March but 10:00 on 1 April, after the clocks change. Quotes inside a parameter
  // become ^', since a quoted value cannot contain them. The ATTENDEE line is folded after 75
  // bytes, which falls inside "mailto", and an empty LOCATION is still written.
  const std::string expected =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillpost//Calendar//EN\r\nBEGIN:VEVENT\r\n"
      "UID:new-1@quillpost\r\nDTSTAMP:20240227T021320Z\r\nCREATED:20240227T021320Z\r\nSEQUENCE:0\r\n"
      "DTSTART;TZID=Europe/Berlin:20240305T090000\r\nDTEND;TZID=Europe/Berlin:20240305T100000\r\n"
      "SUMMARY:Plan a\\,b\\;c\\\\\r\nDESCRIPTION:Line one\\nLine two\r\nLOCATION:\r\nSTATUS:CONFIRMED\r\n"
      "TRANSP:OPAQUE\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\nRDATE;TZID=Europe/Berlin:20240330T090000\r\n"
      "RDATE;TZID=Europe/Berlin:20240401T100000\r\nEXDATE;TZID=Europe/Berlin:20240312T090000\r\n"
      "ORGANIZER;CN=\"Ann ^'the boss^'\":mailto:ann@example.com\r\n"
      "ATTENDEE;CUTYPE=ROOM;PARTSTAT=NEEDS-ACTION;ROLE=REQ-PARTICIPANT;RSVP=TRUE:m\r\n "
      "ailto:room@example.com\r\n"
      "X-CORVANE-MEET-ROOM:r-1\r\nCONFERENCE:https://meet.example.com/r-1\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:Reminder\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:PT0M\r\nDESCRIPTION:Now\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:PT10M\r\nDESCRIPTION:After\r\nEND:VALARM\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  EXPECT_EQ(*text, expected);
  // Reading the text back proves that escapes, folds and trigger signs are undone by the parser,
  // beyond matching a fixed string.
  auto parsed = parse_event_calendar(*text, "UTC");
  ASSERT_TRUE(parsed);
  const auto& event = parsed->events[0];
  ASSERT_TRUE(event.fields);
  EXPECT_EQ(event.title, "Plan a,b;c\\");
  EXPECT_EQ(event.fields->organizer, meeting().fields.organizer);
  EXPECT_EQ(event.fields->attendees, meeting().fields.attendees);
  EXPECT_EQ(event.fields->reminders[1].minutes_before, 0);
  EXPECT_EQ(event.fields->reminders[2].minutes_before, -10);
  EXPECT_EQ(event.fields->meet, meeting().fields.meet);
}

TEST(EventWriter, RefusesInputItCannotWriteFaithfully) {
  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas below cannot capture anything and work on the input
    // alone.
    void (*change)(EventInput&);
    std::string error;
  } cases[] = {
      {"513 attendees", [](EventInput& e) { e.fields.attendees.resize(513, e.fields.attendees[0]); },
       "Too many calendar participants or reminders"},
      {"33 reminders", [](EventInput& e) { e.fields.reminders.resize(33); },
       "Too many calendar participants or reminders"},
      {"CR in text", [](EventInput& e) { e.description = "a\r\nb"; },
       "Calendar text is too large or contains unsupported control characters"},
      {"end before start", [](EventInput& e) { e.end = utc(2024, 3, 5, 7); },
       "Appointment end must follow its start"},
      {"all-day of no length",
       [](EventInput& e) {
         e.all_day = true;
         // The zone has to go, because an all-day event with a zone is refused for that reason and
         // the length would not be what is tested.
         e.tz.reset();
         // Equal start and end are refused for an all-day event, whereas a timed event may have no
         // length.
         e.start = e.end = utc(2024, 3, 5);
       },
       "Appointment end must follow its start"},
      {"attachments", [](EventInput& e) { e.fields.attachments.resize(1); },
       "Adding calendar attachments requires source content"},
      {"http link", [](EventInput& e) { e.fields.meet->url = "http://meet.example.com/r-1"; },
       "Meeting links must use HTTPS"},
      {"room without provider", [](EventInput& e) { e.fields.meet->provider = model::MeetProvider::Other; },
       "Meeting provider and room ID do not match"},
      {"address with a space", [](EventInput& e) { e.fields.attendees[0].address.email = "a b@example.com"; },
       "Use a plain calendar email address"},
      {"no rule", [](EventInput& e) { e.fields.recurrence->rrule = "FREQ=SOMETIMES"; },
       "Invalid recurrence rule"},
      {"Windows zone", [](EventInput& e) { e.tz = "W. Europe Standard Time"; }, "Unknown calendar timezone"},
      {"all-day with zone",
       [](EventInput& e) {
         // The dates are valid UTC midnights one day apart, so the zone left over from meeting()
         // is the only fault.
         e.all_day = true;
         e.start = utc(2024, 3, 5);
         e.end = utc(2024, 3, 6);
       },
       "All-day dates use UTC midnight with no timezone"},
      {"fraction of a second", [](EventInput& e) { e.start.nanos = 500'000'000; },
       "Calendar dates require whole seconds and years 1 through 9999"},
      {"second 02:30",
       [](EventInput& e) {
         e.fields.recurrence.reset();
         // 01:30 UTC is the second 02:30 of that night in Berlin. Written as local time it would
         // read back as the first one, 00:30 UTC, so it is refused instead of moving by an hour.
         e.start = utc(2024, 10, 27, 1, 30);
         e.end = utc(2024, 10, 27, 3);
       },
       "Second occurrence of an ambiguous local time"},
  };
  for (const auto& c : cases) {
    EventInput input = meeting();
    c.change(input);
    auto text = build_event_calendar(input, utc(2024, 1, 1));
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(message(text.error()), c.error) << c.name;
  }

  // Exactly 512 attendees and 32 reminders are still written; the cases above show that one more
  // of either is refused.
  EventInput limits = meeting();
  limits.fields.attendees.resize(512, limits.fields.attendees[0]);
  limits.fields.reminders.resize(32);
  EXPECT_TRUE(build_event_calendar(limits, utc(2024, 1, 1)));
}

TEST(EventWriter, DateValues) {
  EventInput input;
  input.all_day = true;
  EXPECT_EQ(format_date_value(input, "DTSTART", utc(2024, 1, 5)), "DTSTART;VALUE=DATE:20240105\r\n");
  input.all_day = false;
  // Without a zone the value is written in UTC with a trailing Z.
  EXPECT_EQ(format_date_value(input, "DTSTART", utc(2024, 1, 5, 8)), "DTSTART:20240105T080000Z\r\n");
  input.tz = "Europe/Berlin";
  EXPECT_EQ(format_date_value(input, "DTSTART", utc(2024, 1, 5, 8)),
            "DTSTART;TZID=Europe/Berlin:20240105T090000\r\n");
  // The first 02:30 can be written, because the reader takes a repeated local time as the earlier
  // instant.
  EXPECT_EQ(format_date_value(input, "DTSTART", utc(2024, 10, 27, 0, 30)),
            "DTSTART;TZID=Europe/Berlin:20241027T023000\r\n");
  // Zone names are case-sensitive, so this one is unknown and gives an error, not a fallback to
  // UTC.
  input.tz = "europe/berlin";
  EXPECT_FALSE(format_date_value(input, "DTSTART", utc(2024, 1, 5, 8)));
}

// A zone named UTC is written as any other: its name as TZID and the local time, which reads back to the
// same instant.
TEST(EventWriter, UtcZoneNamesAreWrittenAsTheirTzid) {
  for (const char* zone : {"UTC", "Etc/UTC", "Zulu"}) {
    EventInput input;
    input.uid = "u";
    input.tz = zone;
    input.start = utc(2024, 1, 5, 16);
    input.end = utc(2024, 1, 5, 17);
    // The time carries no Z although the zone equals UTC, so the chosen zone name survives in the
    // text.
    EXPECT_EQ(format_date_value(input, "DTSTART", input.start),
              "DTSTART;TZID=" + std::string(zone) + ":20240105T160000\r\n");
    auto text = build_event_calendar(input, utc(2024, 1, 1));
    ASSERT_TRUE(text) << zone << ": " << message(text.error());
    EXPECT_NE(text->find("DTEND;TZID=" + std::string(zone) + ":20240105T170000\r\n"), std::string::npos)
        << *text;
  }
}

TEST(EventWriter, AllDayAndPointEvents) {
  EventInput input;
  input.uid = "d";
  input.all_day = true;
  input.start = utc(2024, 1, 5);
  input.end = utc(2024, 1, 6);
  auto text = build_event_calendar(input, utc(2024, 1, 1));
  ASSERT_TRUE(text) << message(text.error());
  // The end date is exclusive: a single day on 5 January ends on the 6th. Empty texts are still
  // written as empty properties.
  EXPECT_NE(
      text->find("DTSTART;VALUE=DATE:20240105\r\nDTEND;VALUE=DATE:20240106\r\nSUMMARY:\r\nDESCRIPTION:\r\n"
                 "LOCATION:\r\n"),
      std::string::npos);
  input.all_day = false;
  input.end = input.start;
  auto point = build_event_calendar(input, utc(2024, 1, 1));
  ASSERT_TRUE(point);
  // An event without length leaves DTEND out. The reader refuses a DTEND equal to DTSTART, but
  // takes a missing one to mean that the event ends at its start.
  EXPECT_EQ(point->find("DTEND"), std::string::npos);
}

}  // namespace
