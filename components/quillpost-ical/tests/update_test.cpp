#include "quillpost_ical/update.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace {

using quillpost_ical::testing::message;
using quillpost_ical::testing::utc;

using quillpost_contracts::DateTime;
using quillpost_contracts::provider::ProviderError;
using quillpost_ical::protocol::parse_event_calendar;
using quillpost_ical::protocol::ParsedCalendar;
using quillpost_ical::write::EventInput;
using quillpost_ical::write::update_event_calendar;
namespace model = quillpost_contracts::model;

constexpr DateTime kNow{1'710'000'000, 0};  // 2024-03-09T16:00:00Z

// A stored event as a server keeps it: unknown properties, a LANGUAGE on SUMMARY, an attendee with a
// scheduling status, a DURATION, an alarm.
const std::string kStored =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Server//EN\r\nBEGIN:VEVENT\r\nUID:u-1\r\n"
    "DTSTAMP:20240101T000000Z\r\nSEQUENCE:2\r\nDTSTART;TZID=Europe/"
    "Berlin:20240305T090000\r\nDURATION:PT1H\r\n"
    "SUMMARY;LANGUAGE=de:Besprechung\r\nX-SERVER-FLAG:keep\r\n"
    "ORGANIZER;CN=Ann:mailto:ann@example.com\r\n"
    "ATTENDEE;CN=Bob;PARTSTAT=ACCEPTED;SCHEDULE-STATUS=2.0:mailto:bob@example.com\r\n"
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:Reminder\r\nEND:VALARM\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

EventInput from_stored(const ParsedCalendar& calendar) {
  const auto& e = calendar.events[0];
  return EventInput{e.uid,        e.title, e.description, e.location, *e.fields,
                    e.start_tzid, e.start, e.end,         e.all_day};
}

TEST(UpdateEvent, NoChangeKeepsEveryByte) {
  auto calendar = parse_event_calendar(kStored, "UTC");
  ASSERT_TRUE(calendar);
  auto result = update_event_calendar(*calendar, from_stored(*calendar), std::nullopt, kNow);
  ASSERT_TRUE(result) << message(result.error());
  EXPECT_EQ(result->first, kStored);
  EXPECT_EQ(result->second, 0U);
}

TEST(UpdateEvent, ChangesOnlyWhatChangedAndKeepsUnmanagedParameters) {
  auto calendar = parse_event_calendar(kStored, "UTC");
  ASSERT_TRUE(calendar);
  EventInput input = from_stored(*calendar);
  input.title = "Review";
  model::Attendee carol;
  carol.address = {"Carol", "carol@example.com"};
  input.fields.attendees.push_back(carol);
  input.fields.attendees[0].partstat = model::PartStat::Tentative;
  auto result = update_event_calendar(*calendar, input, std::nullopt, kNow);
  ASSERT_TRUE(result) << message(result.error());
  EXPECT_EQ(result->first,
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Server//EN\r\nBEGIN:VEVENT\r\nUID:u-1\r\n"
            "DTSTAMP:20240309T160000Z\r\nSEQUENCE:3\r\nDTSTART;TZID=Europe/Berlin:20240305T090000\r\n"
            "DURATION:PT1H\r\nSUMMARY;LANGUAGE=de:Review\r\nX-SERVER-FLAG:keep\r\n"
            "ORGANIZER;CN=Ann:mailto:ann@example.com\r\n"
            "ATTENDEE;CN=\"Bob\";PARTSTAT=TENTATIVE;ROLE=REQ-PARTICIPANT;RSVP=FALSE;SCHEDU\r\n"
            " LE-STATUS=2.0:mailto:bob@example.com\r\n"
            "ATTENDEE;CN=\"Carol\";PARTSTAT=NEEDS-ACTION;ROLE=REQ-PARTICIPANT;RSVP=FALSE:m\r\n"
            " ailto:carol@example.com\r\n"
            "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:Reminder\r\nEND:VALARM\r\n"
            "LAST-MODIFIED:20240309T160000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
}

TEST(UpdateEvent, NewTimeReplacesDurationByDtend) {
  auto calendar = parse_event_calendar(kStored, "UTC");
  ASSERT_TRUE(calendar);
  EventInput input = from_stored(*calendar);
  input.start.unix_seconds += 3600;
  input.end.unix_seconds += 7200;
  auto result = update_event_calendar(*calendar, input, std::nullopt, kNow);
  ASSERT_TRUE(result) << message(result.error());
  EXPECT_NE(result->first.find("DTSTART;TZID=Europe/Berlin:20240305T100000\r\n"), std::string::npos);
  EXPECT_EQ(result->first.find("DURATION"), std::string::npos);
  EXPECT_NE(result->first.find("DTEND;TZID=Europe/Berlin:20240305T120000\r\nLAST-MODIFIED:"),
            std::string::npos);
}

TEST(UpdateEvent, Refusals) {
  auto calendar = parse_event_calendar(kStored, "UTC");
  ASSERT_TRUE(calendar);
  auto occurrence =
      update_event_calendar(*calendar, from_stored(*calendar), "RECURRENCE-ID:20240305T080000Z", kNow);
  ASSERT_FALSE(occurrence);
  EXPECT_EQ(message(occurrence.error()), "Editing an individual calendar occurrence");

  EventInput other_uid = from_stored(*calendar);
  other_uid.uid = "u-2";
  auto mixed = update_event_calendar(*calendar, other_uid, std::nullopt, kNow);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(message(mixed.error()), "Editing unsupported or mixed-UID calendar resources");

  // An alarm with a property the model does not carry: reminders cannot change, the title can.
  std::string rich = kStored;
  rich.replace(rich.find("DESCRIPTION:Reminder"), 20, "DESCRIPTION:Reminder\r\nX-WR-ALARMUID:a-1");
  auto rich_calendar = parse_event_calendar(rich, "UTC");
  ASSERT_TRUE(rich_calendar);
  EventInput reminders = from_stored(*rich_calendar);
  reminders.fields.reminders[0].minutes_before = 30;
  auto refused = update_event_calendar(*rich_calendar, reminders, std::nullopt, kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), "Editing reminders with unrepresented alarm properties");
  EventInput title = from_stored(*rich_calendar);
  title.title = "Other";
  EXPECT_TRUE(update_event_calendar(*rich_calendar, title, std::nullopt, kNow));

  // A series with a detached override: the title may change, the rule may not.
  const std::string series =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:s\r\nDTSTART:20240101T090000Z\r\nRRULE:FREQ=DAILY;COUNT=5\r\n"
      "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:s\r\nRECURRENCE-ID:20240102T090000Z\r\nDTSTART:20240102T100000Z\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  auto series_calendar = parse_event_calendar(series, "UTC");
  ASSERT_TRUE(series_calendar);
  EventInput rule = from_stored(*series_calendar);
  rule.fields.recurrence->rrule = "FREQ=DAILY;COUNT=6";
  auto pattern = update_event_calendar(*series_calendar, rule, std::nullopt, kNow);
  ASSERT_FALSE(pattern);
  EXPECT_EQ(message(pattern.error()), "Changing a recurrence pattern with existing detached overrides");
  EventInput renamed = from_stored(*series_calendar);
  renamed.title = "Daily";
  auto ok = update_event_calendar(*series_calendar, renamed, std::nullopt, kNow);
  ASSERT_TRUE(ok) << message(ok.error());
  EXPECT_NE(ok->first.find("SEQUENCE:1\r\n"), std::string::npos);
}

}  // namespace
