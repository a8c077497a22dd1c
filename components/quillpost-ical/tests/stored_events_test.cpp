/*
 * Checks how calendar text already held by a server is handled: refreshing a stored record from
 * it, listing the lines a transfer has to account for, putting meeting lines back into a copy, and
 * replacing private zone names. Each test turns literal iCalendar text into a ParsedCalendar
 * through the local parse helper and hands that to the function under test. Functions that return
 * calendar text are held to exact bytes, so line ends and folds in the literals matter. No state
 * passes between the tests.
 */
#include "quillpost_ical/stored_events.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace {

using quillpost_ical::testing::message;
using quillpost_ical::testing::utc;

using quillpost_contracts::provider::ProviderError;
using quillpost_ical::protocol::normalise_calendar_tzids;
using quillpost_ical::protocol::parse_event_calendar;
using quillpost_ical::protocol::ParsedCalendar;
using quillpost_ical::transfer::restore_meeting_properties;
using quillpost_ical::write::check_transferable_event;
using quillpost_ical::write::verify_stored_event_uid;
namespace model = quillpost_contracts::model;

// A refused text is recorded as a failure and yields a default calendar, since a gtest ASSERT
// cannot leave a function that returns a value. Tests that read events[0] straight away depend on
// their literal being accepted.
ParsedCalendar parse(const std::string& text) {
  auto parsed = parse_event_calendar(text, "UTC");
  EXPECT_TRUE(parsed) << (parsed ? "" : message(parsed.error()));
  return parsed ? *parsed : ParsedCalendar{};
}

TEST(StoredEvents, RefreshesTheRecordAndFindsTheOwnersAnswer) {
  const ParsedCalendar calendar = parse(
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:e-1\r\nDTSTART;TZID=Europe/"
      "Berlin:20240305T090000\r\nSUMMARY:New\r\n"
      "ORGANIZER:mailto:me@example.com\r\nATTENDEE;PARTSTAT=DECLINED:mailto:other@example.com\r\n"
      "ATTENDEE;PARTSTAT=TENTATIVE:mailto:Me@Example.COM\r\nATTENDEE;PARTSTAT=ACCEPTED:mailto:me@example."
      "com\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n");
  // The title differs from the resource and the etag has no counterpart in it, so the result shows
  // which side each field comes from: the title is taken from the text, the etag from the record.
  model::Event stored;
  stored.uid = "e-1";
  stored.title = "Old";
  stored.etag = "\"etag-1\"";
  auto refreshed = verify_stored_event_uid(calendar.events[0], stored, {"me@example.com"});
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->title, "New");
  EXPECT_EQ(refreshed->etag, "\"etag-1\"");
  EXPECT_EQ(refreshed->tz, "Europe/Berlin");
  EXPECT_EQ(refreshed->attendees.size(), 3U);
  EXPECT_EQ(refreshed->my_partstat, model::PartStat::Tentative) << "the first matching attendee decides";
  EXPECT_FALSE(
      verify_stored_event_uid(calendar.events[0], stored, {"organizer-only@example.com"})->my_partstat);

  // UIDs, unlike mail addresses, are compared with case: "E-1" is not "e-1".
  stored.uid = "E-1";
  auto other = verify_stored_event_uid(calendar.events[0], stored, {});
  ASSERT_FALSE(other);
  EXPECT_EQ(message(other.error()), "Stored event UID does not match its content");
}

TEST(StoredEvents, AllDayDatesOfTheRecordAreUtcMidnightsWhateverZoneTheResourceNames) {
  struct Case {
    const char* dates;
    quillpost_contracts::DateTime start, end, exdate;
  };
  // The expected values are the written dates at 00:00 UTC, not the zone's midnight. Midnight of
  // 20 March in Berlin is 2024-03-19T23:00Z, so converting through the zone would move that record
  // to the day before.
  const Case cases[] = {
      // East of UTC (midnight is the evening before in UTC), west of it, and no zone at all.
      {"DTSTART;VALUE=DATE;TZID=Europe/Berlin:20240320\r\nDTEND;VALUE=DATE;TZID=Europe/Berlin:20240322\r\n"
       "EXDATE;VALUE=DATE;TZID=Europe/Berlin:20240327\r\n",
       utc(2024, 3, 20), utc(2024, 3, 22), utc(2024, 3, 27)},
      {"DTSTART;VALUE=DATE;TZID=America/New_York:20240320\r\nDTEND;VALUE=DATE;TZID=America/"
       "New_York:20240321\r\n"
       "EXDATE;VALUE=DATE;TZID=America/New_York:20240327\r\n",
       utc(2024, 3, 20), utc(2024, 3, 21), utc(2024, 3, 27)},
      {"DTSTART;VALUE=DATE:20240320\r\nDTEND;VALUE=DATE:20240321\r\nEXDATE;VALUE=DATE:20240327\r\n",
       utc(2024, 3, 20), utc(2024, 3, 21), utc(2024, 3, 27)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dates);
    // The date lines go in between UID and RRULE, so each must bring its own CRLF. The weekly rule
    // gives 20 March, 27 March and 3 April; the EXDATE takes out the second.
    const ParsedCalendar calendar =
        parse(std::string("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:d-1\r\n") + c.dates +
              "RRULE:FREQ=WEEKLY;COUNT=3\r\nSUMMARY:Fair\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    ASSERT_EQ(calendar.events.size(), 1U);
    model::Event stored;
    stored.uid = "d-1";
    auto record = verify_stored_event_uid(calendar.events[0], stored, {});
    ASSERT_TRUE(record) << message(record.error());
    EXPECT_TRUE(record->all_day);
    EXPECT_EQ(record->start, c.start);
    EXPECT_EQ(record->end, c.end);
    ASSERT_TRUE(record->recurrence);
    ASSERT_EQ(record->recurrence->exdates.size(), 1U);
    EXPECT_EQ(record->recurrence->exdates[0], c.exdate);
  }
}

TEST(StoredEvents, ListsWhatTheModelDoesNotCarry) {
  const ParsedCalendar calendar = parse(
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:e\r\nDTSTART:20240101T090000Z\r\nDTSTAMP:20240101T000000Z\r\n"
      "SEQUENCE:3\r\nCREATED:20231231T000000Z\r\nX-MICROSOFT-CDO-BUSYSTATUS;X-B=2;X-A:BUSY\r\nSUMMARY:s\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\n"
      "TRIGGER:-PT5M\r\nDTSTAMP:20240101T000000Z\r\nCREATED:20231231T000000Z\r\nEND:VALARM\r\nEND:"
      "VEVENT\r\nBEGIN:VEVENT\r\nUID:e\r\n"
      "RECURRENCE-ID:20240501T090000Z\r\nDTSTART:20240501T100000Z\r\nCLASS:PRIVATE\r\nEND:VEVENT\r\nEND:"
      "VCALENDAR\r\n");
  auto lines = check_transferable_event(calendar);
  ASSERT_TRUE(lines);
  // Each entry reads uid:occurrence/component path/name;parameters:value, with None for the master
  // event and Some(instant) for an override. Order does not follow the text: the alarm lines come
  // before the X- property that precedes them there, and X-A comes before X-B, a parameter without
  // a value being written "X-A=". DTSTAMP and CREATED are left out inside the alarm as well as in
  // the event.
  EXPECT_EQ(*lines, (std::vector<std::string>{
                        "e:None/VALARM/ACTION;:DISPLAY",
                        "e:None/VALARM/TRIGGER;:-PT5M",
                        "e:None/X-MICROSOFT-CDO-BUSYSTATUS;X-A=;X-B=2:BUSY",
                        "e:Some(2024-05-01T09:00:00Z)/CLASS;:PRIVATE",
                    }));
  // An EXRULE refuses the whole calendar instead of becoming one more listed line.
  auto exrule =
      check_transferable_event(parse("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\nDTSTART:"
                                     "20240101T090000Z\r\nEXRULE:FREQ=DAILY\r\nEND:VEVENT\r\n"
                                     "END:VCALENDAR\r\n"));
  ASSERT_FALSE(exrule);
  EXPECT_EQ(message(exrule.error()), "Transferring this recurrence rule");
}

TEST(StoredEvents, RestoresMeetingLinesIntoCopiesThatLostThem) {
  // This side uses bare LF line ends and the receiving side CRLF, so the result also shows which
  // line ends the added lines get.
  const ParsedCalendar supplying = parse(
      "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:m\nDTSTART:20240101T090000Z\nX-CORVANE-MEET-ROOM:r-9\n"
      "CONFERENCE:https://meet.example.com/"
      "a-very-long-room-name-that-is-folded-because-it-goes-past-seventy\n"
      " -five-octets\nEND:VEVENT\nEND:VCALENDAR\n");
  const std::string receiving_text =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:m\r\nDTSTART:20240101T090000Z\r\nX-CORVANE-MEET-ROOM:r-9\r\n"
      "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:other\r\nDTSTART:20240101T090000Z\r\nEND:VEVENT\r\nEND:"
      "VCALENDAR\r\n";
  auto restored = restore_meeting_properties(parse(receiving_text), supplying);
  ASSERT_TRUE(restored);
  // CONFERENCE goes in at the end of the event with the same UID; the room line already there is
  // not doubled and the event "other" gains nothing. The fold stays where it was, after 101
  // octets, so the lines are carried over and not folded again at 75.
  EXPECT_EQ(
      *restored,
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:m\r\nDTSTART:20240101T090000Z\r\nX-CORVANE-MEET-ROOM:r-9\r\n"
      "CONFERENCE:https://meet.example.com/"
      "a-very-long-room-name-that-is-folded-because-it-goes-past-seventy\r\n"
      " -five-octets\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:other\r\nDTSTART:20240101T090000Z\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n");
  auto again = restore_meeting_properties(parse(*restored), supplying);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *restored) << "a copy that has CONFERENCE is left alone";
}

TEST(StoredEvents, NormalisesPrivateZoneNamesInPlace) {
  const std::string zone =
      "BEGIN:VTIMEZONE\r\nTZID:Mitteleuropäische Zeit\r\nBEGIN:STANDARD\r\nDTSTART:19961027T030000\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:19810329T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
  // The quoted X-P value holds ";" and ":", which must not end the parameter or the name part. The
  // fold falls inside the DTSTART value, and the parameter name is in lower case.
  const std::string text =
      "BEGIN:VCALENDAR\r\n" + zone +
      "BEGIN:VEVENT\r\nUID:z\r\nDTSTART;X-P=\"a;b:c\";tzid=\"Mitteleuropäische Zeit\":2024\r\n"
      " 0701T090000\r\nSUMMARY:folded\r\n  stays\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  auto normalised = normalise_calendar_tzids(parse(text));
  ASSERT_TRUE(normalised) << message(normalised.error());
  // Only the DTSTART line is rewritten: its fold is joined, the quotes go and "tzid" keeps its
  // case. The zone definition keeps its private name, and the folded SUMMARY keeps its fold.
  EXPECT_EQ(*normalised,
            "BEGIN:VCALENDAR\r\n" + zone +
                "BEGIN:VEVENT\r\nUID:z\r\nDTSTART;X-P=\"a;b:c\";tzid=Europe/Berlin:20240701T090000\r\n"
                "SUMMARY:folded\r\n  stays\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // A calendar that already uses a public zone name comes back byte for byte.
  const std::string plain =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:p\r\nDTSTART;TZID=Europe/"
      "Paris:20240101T090000\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  EXPECT_EQ(normalise_calendar_tzids(parse(plain)), plain);
}

}  // namespace
