/*
 * Checks that editing a stored event rewrites the lines that changed and leaves the rest of the
 * server's text byte for byte. Most tests follow one path: parse the stored text, build an input
 * equal to it with from_stored, change a field or two, and compare the text that
 * update_event_calendar returns. The current time is passed in as kNow, so the new stamps are
 * fixed values. Refusals are matched by message. The later tests repeat the path on forms other
 * clients write, where dates carry a zone and addresses hold escapes.
 */
#include "quillpost_ical/update.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace {

using quillpost_ical::testing::kNow;
using quillpost_ical::testing::message;
using quillpost_ical::testing::utc;

using quillpost_contracts::DateTime;
using quillpost_contracts::provider::ProviderError;
using quillpost_ical::protocol::parse_event_calendar;
using quillpost_ical::protocol::ParsedCalendar;
using quillpost_ical::write::EventInput;
using quillpost_ical::write::update_event_calendar;
namespace model = quillpost_contracts::model;

// A stored event as a server keeps it: unknown properties, a LANGUAGE on SUMMARY, an attendee with a
// scheduling status, a DURATION, an alarm.
const std::string kStoredEvent =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Server//EN\r\nBEGIN:VEVENT\r\nUID:u-1\r\n"
    "DTSTAMP:20240101T000000Z\r\nSEQUENCE:2\r\nDTSTART;TZID=Europe/"
    "Berlin:20240305T090000\r\nDURATION:PT1H\r\n"
    "SUMMARY;LANGUAGE=de:Besprechung\r\nX-SERVER-FLAG:keep\r\n"
    "ORGANIZER;CN=Ann:mailto:ann@example.com\r\n"
    "ATTENDEE;CN=Bob;PARTSTAT=ACCEPTED;SCHEDULE-STATUS=2.0:mailto:bob@example.com\r\n"
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:Reminder\r\nEND:VALARM\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// The result describes the event exactly as parsed, so any difference the update finds comes from
// what the test changes afterwards. The values are given by position and must follow the member
// order of EventInput. The calendar needs at least one event, and that event must have its fields
// set.
EventInput from_stored(const ParsedCalendar& calendar) {
  const auto& e = calendar.events[0];
  return EventInput{e.uid,        e.title, e.description, e.location, *e.fields,
                    e.start_tzid, e.start, e.end,         e.all_day};
}

TEST(UpdateEvent, NoChangeKeepsEveryByte) {
  auto calendar = parse_event_calendar(kStoredEvent, "UTC");
  ASSERT_TRUE(calendar);
  auto result = update_event_calendar(*calendar, from_stored(*calendar), std::nullopt, kNow);
  ASSERT_TRUE(result) << message(result.error());
  // An edit without a change must not touch the stamps or SEQUENCE either, although a current time
  // is passed in.
  EXPECT_EQ(result->first, kStoredEvent);
  EXPECT_EQ(result->second, 0U);
}

TEST(UpdateEvent, ChangesOnlyWhatChangedAndKeepsUnmanagedParameters) {
  auto calendar = parse_event_calendar(kStoredEvent, "UTC");
  ASSERT_TRUE(calendar);
  EventInput input = from_stored(*calendar);
  input.title = "Review";
  model::Attendee carol;
  carol.address = {"Carol", "carol@example.com"};
  // The new attendee goes to the end, so index 0 on the next line is still the stored one.
  input.fields.attendees.push_back(carol);
  input.fields.attendees[0].partstat = model::PartStat::Tentative;
  auto result = update_event_calendar(*calendar, input, std::nullopt, kNow);
  ASSERT_TRUE(result) << message(result.error());
  // Any change sets DTSTAMP to kNow, raises SEQUENCE from 2 to 3 and adds the LAST-MODIFIED the
  // event lacked, just before END:VEVENT. SUMMARY keeps its LANGUAGE and DURATION stays because
  // the times did not move. The stored attendee's line is written anew with its parameters in name
  // order, SCHEDULE-STATUS among them, and is folded after 75 octets, here in the middle of a
  // parameter name.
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
  auto calendar = parse_event_calendar(kStoredEvent, "UTC");
  ASSERT_TRUE(calendar);
  EventInput input = from_stored(*calendar);
  // The event moves from 09:00-10:00 to 10:00-12:00 Berlin time. Its length changes too, so the
  // old PT1H could not be kept beside the new start.
  input.start.unix_seconds += 3600;
  input.end.unix_seconds += 7200;
  auto result = update_event_calendar(*calendar, input, std::nullopt, kNow);
  ASSERT_TRUE(result) << message(result.error());
  EXPECT_NE(result->first.find("DTSTART;TZID=Europe/Berlin:20240305T100000\r\n"), std::string::npos);
  // DURATION has to go when DTEND is written, as iCalendar does not allow both in one event. The
  // DTEND line is placed at the end of the event, ahead of LAST-MODIFIED.
  EXPECT_EQ(result->first.find("DURATION"), std::string::npos);
  EXPECT_NE(result->first.find("DTEND;TZID=Europe/Berlin:20240305T120000\r\nLAST-MODIFIED:"),
            std::string::npos);
}

TEST(UpdateEvent, Refusals) {
  auto calendar = parse_event_calendar(kStoredEvent, "UTC");
  ASSERT_TRUE(calendar);
  // Naming an occurrence is refused by itself; the input holds no change at all.
  auto occurrence =
      update_event_calendar(*calendar, from_stored(*calendar), "RECURRENCE-ID:20240305T080000Z", kNow);
  ASSERT_FALSE(occurrence);
  EXPECT_EQ(message(occurrence.error()), "Editing an individual calendar occurrence");

  // The input must carry the UID of the stored event, so an edit cannot turn one event into
  // another.
  EventInput other_uid = from_stored(*calendar);
  other_uid.uid = "u-2";
  auto mixed = update_event_calendar(*calendar, other_uid, std::nullopt, kNow);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(message(mixed.error()), "Editing unsupported or mixed-UID calendar resources");

  // An alarm with a property the model does not carry: reminders cannot change, the title can.
  std::string rich = kStoredEvent;
  rich.replace(rich.find("DESCRIPTION:Reminder"), 20, "DESCRIPTION:Reminder\r\nX-WR-ALARMUID:a-1");
  auto rich_calendar = parse_event_calendar(rich, "UTC");
  ASSERT_TRUE(rich_calendar);
  EventInput reminders = from_stored(*rich_calendar);
  // Rewriting the alarm from the model would drop its X- line, so the change from 15 to 30 minutes
  // is refused rather than losing it.
  reminders.fields.reminders[0].minutes_before = 30;
  auto refused = update_event_calendar(*rich_calendar, reminders, std::nullopt, kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), "Editing reminders with unrepresented alarm properties");
  // The same event accepts a new title, because the alarm is then left as stored. The refusal
  // depends on what changes, not on what the resource contains.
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
  // A different rule could leave the override of 2 January pointing at an occurrence the series no
  // longer has, so changes to the pattern are refused while an override exists, even one that
  // merely adds a sixth day.
  rule.fields.recurrence->rrule = "FREQ=DAILY;COUNT=6";
  auto pattern = update_event_calendar(*series_calendar, rule, std::nullopt, kNow);
  ASSERT_FALSE(pattern);
  EXPECT_EQ(message(pattern.error()), "Changing a recurrence pattern with existing detached overrides");
  EventInput renamed = from_stored(*series_calendar);
  renamed.title = "Daily";
  // Renamed from an editor in another zone: the same times are no change of the pattern.
  renamed.tz = "Europe/Berlin";
  auto ok = update_event_calendar(*series_calendar, renamed, std::nullopt, kNow);
  ASSERT_TRUE(ok) << message(ok.error());
  // The stored event has no SEQUENCE, which counts as 0, so the first change writes 1.
  EXPECT_NE(ok->first.find("SEQUENCE:1\r\n"), std::string::npos);
  // The start is compared as an instant: with the editor's zone set to Berlin it is still 09:00Z,
  // so the line keeps its UTC form.
  EXPECT_NE(ok->first.find("DTSTART:20240101T090000Z\r\n"), std::string::npos) << ok->first;
}

// Stored events in forms other clients write and this program would not: all-day dates carrying a TZID,
// and calendar addresses holding "%", "?" or "#". The edit rewrites only the lines that changed;
// everything else, the addresses' exact bytes included, stays as stored.

constexpr const char* kStamp = "20240309T160000Z";

// A two-day all-day event as a groupware server exports it: the dates carry the organizer's zone.
const std::string kZonedAllDay =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
    "PRODID:-//Lotus Development Corporation//NONSGML Notes 9.0.1//EN_C\r\nMETHOD:PUBLISH\r\n"
    "BEGIN:VEVENT\r\nDTSTART;VALUE=DATE;TZID=Europe/Berlin:20240320\r\n"
    "DTEND;VALUE=DATE;TZID=Europe/Berlin:20240322\r\nTRANSP:TRANSPARENT\r\n"
    "DTSTAMP:20240301T081500Z\r\nLAST-MODIFIED:20240301T081500Z\r\nSEQUENCE:0\r\nCLASS:PUBLIC\r\n"
    "SUMMARY:Trade fair\r\nUID:8C1D2E3F4A5B6C7DC1257F0A004B3C2A-Lotus_Notes_Generated\r\n"
    "X-LOTUS-SUMMARYDATAONLY:TRUE\r\nX-LOTUS-NOTICETYPE:A\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// A yearly all-day holiday from a desktop mail client, in a zone behind UTC, with one year left out.
const std::string kZonedHoliday =
    "BEGIN:VCALENDAR\r\nPRODID:-//Microsoft Corporation//Outlook 16.0 MIMEDIR//EN\r\nVERSION:2.0\r\n"
    "BEGIN:VEVENT\r\nCLASS:PUBLIC\r\nCREATED:20230101T120000Z\r\n"
    "DTEND;VALUE=DATE;TZID=America/New_York:20230705\r\nDTSTAMP:20230101T120000Z\r\n"
    "DTSTART;VALUE=DATE;TZID=America/New_York:20230704\r\n"
    "EXDATE;VALUE=DATE;TZID=America/New_York:20250704\r\nLAST-MODIFIED:20230101T120000Z\r\n"
    "PRIORITY:5\r\nRRULE:FREQ=YEARLY;BYMONTH=7;BYMONTHDAY=4\r\nSEQUENCE:3\r\n"
    "SUMMARY;LANGUAGE=en-us:Independence Day\r\nTRANSP:TRANSPARENT\r\n"
    "UID:040000008200E00074C5B7101A82E00800000000C0A1B2C3D4E5F601\r\n"
    "X-MICROSOFT-CDO-ALLDAYEVENT:TRUE\r\nX-MICROSOFT-CDO-BUSYSTATUS:FREE\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// A meeting from a web calendar whose addresses are written with mailto escapes and characters that
// need them: "%23" for "#", "%2B" for "+", a raw "?" and a raw "#".
const std::string kEscapedAddresses =
    "BEGIN:VCALENDAR\r\nPRODID:-//Google Inc//Google Calendar 70.9054//EN\r\nVERSION:2.0\r\n"
    "CALSCALE:GREGORIAN\r\nBEGIN:VEVENT\r\nDTSTART:20240312T150000Z\r\nDTEND:20240312T160000Z\r\n"
    "DTSTAMP:20240301T090000Z\r\nORGANIZER;CN=Ops Desk:mailto:ops%23desk@example.com\r\n"
    "UID:7kukuqrfedlm2f9t0vr9c1e1s4@google.com\r\n"
    "ATTENDEE;CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;CN=Ops Desk;X-NUM-GUESTS=0:mailt\r\n"
    " o:ops%23desk@example.com\r\n"
    "ATTENDEE;CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE;CN=fax%2Bsales@ex\r\n"
    " ample.org;X-NUM-GUESTS=0:mailto:fax%2Bsales@example.org\r\n"
    "ATTENDEE;ROLE=OPT-PARTICIPANT;PARTSTAT=TENTATIVE;SCHEDULE-STATUS=2.0:mailto:queue?id=7@example.net\r\n"
    "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:team#2@example.org\r\n"
    "CREATED:20240301T085900Z\r\nDESCRIPTION:\r\nLAST-MODIFIED:20240301T090000Z\r\nLOCATION:\r\n"
    "SEQUENCE:0\r\nSTATUS:CONFIRMED\r\nSUMMARY:Escalation review\r\nTRANSP:OPAQUE\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// `text` with each `from` replaced once by its `to`; a `from` that is missing fails the test.
std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& edits) {
  // The pairs are applied in turn, each to the result of the one before, and each takes the first
  // match. A search text should therefore be long enough to find the right line, which is why the
  // callers include the property name and old value.
  for (const auto& [from, to] : edits) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

// A complete stamp line as the update writes it at kNow. kStamp spells out the same instant, so
// the two have to be changed together.
std::string stamped(const std::string& name) { return name + ":" + kStamp + "\r\n"; }

// One row of the table: a stored text, an edit made to the input built from it, and the
// differences expected in the output. The text is held by pointer and must outlive the row, as the
// constants at namespace scope do.
struct StoredFormCase {
  const char* what;
  const std::string* stored;
  std::function<void(EventInput&)> edit;
  // The stored lines the edit rewrites and what replaces them; none: the stored text comes back as is.
  std::vector<std::pair<std::string, std::string>> rewritten;
};

TEST(UpdateStoredForms, RewritesOnlyChangedLinesAndKeepsStoredSpellings) {
  const auto day = [](EventInput& e, std::int64_t days) {
    // Start and end move together, so the length stays the same. A day may be taken as 86,400
    // seconds because no clock change falls between 20 and 23 March 2024 in Berlin.
    e.start.unix_seconds += days * 86'400;
    e.end.unix_seconds += days * 86'400;
  };
  // Each expected text is the stored one with the listed pairs applied, so a line the update
  // touches without being listed fails the comparison. Rows with a real change list DTSTAMP,
  // LAST-MODIFIED and SEQUENCE besides the edited property; rows without one have an empty list.
  const std::vector<StoredFormCase> cases = {
      {"zoned all-day, unchanged", &kZonedAllDay, [](EventInput&) {}, {}},
      {"zoned all-day, new title: the zoned dates stay",
       &kZonedAllDay,
       [](EventInput& e) { e.title = "Trade fair (booth 4)"; },
       {{"DTSTAMP:20240301T081500Z\r\n", stamped("DTSTAMP")},
        {"LAST-MODIFIED:20240301T081500Z\r\n", stamped("LAST-MODIFIED")},
        {"SEQUENCE:0\r\n", "SEQUENCE:1\r\n"},
        {"SUMMARY:Trade fair\r\n", "SUMMARY:Trade fair (booth 4)\r\n"}}},
      {"zoned all-day, a day later: plain dates in place of the zoned ones",
       &kZonedAllDay,
       [&](EventInput& e) { day(e, 1); },
       {{"DTSTART;VALUE=DATE;TZID=Europe/Berlin:20240320\r\n", "DTSTART;VALUE=DATE:20240321\r\n"},
        {"DTEND;VALUE=DATE;TZID=Europe/Berlin:20240322\r\n", "DTEND;VALUE=DATE:20240323\r\n"},
        {"DTSTAMP:20240301T081500Z\r\n", stamped("DTSTAMP")},
        {"LAST-MODIFIED:20240301T081500Z\r\n", stamped("LAST-MODIFIED")},
        {"SEQUENCE:0\r\n", "SEQUENCE:1\r\n"}}},
      {"zoned all-day, dates sent back at UTC midnight without a zone",
       &kZonedAllDay,
       [](EventInput& e) {
         // An editor that knows dates only sends UTC midnights and no zone. These name the same
         // days as the zoned lines, 20 March up to but not including 22 March, so nothing counts
         // as changed and the TZID stays.
         e.tz.reset();
         e.start = utc(2024, 3, 20);
         e.end = utc(2024, 3, 22);
       },
       {}},
      {"zoned holiday series, unchanged", &kZonedHoliday, [](EventInput&) {}, {}},
      {"zoned holiday series, new title: rule, exception date and language stay",
       &kZonedHoliday,
       [](EventInput& e) { e.title = "Fourth of July"; },
       {{"DTSTAMP:20230101T120000Z\r\n", stamped("DTSTAMP")},
        {"LAST-MODIFIED:20230101T120000Z\r\n", stamped("LAST-MODIFIED")},
        {"SEQUENCE:3\r\n", "SEQUENCE:4\r\n"},
        {"SUMMARY;LANGUAGE=en-us:Independence Day\r\n", "SUMMARY;LANGUAGE=en-us:Fourth of July\r\n"}}},
      {"escaped addresses, unchanged", &kEscapedAddresses, [](EventInput&) {}, {}},
      {"escaped addresses, new title and place: the addresses stay byte for byte",
       &kEscapedAddresses,
       [](EventInput& e) {
         // Neither field concerns the participants, so their lines must come back with the same
         // folds, escapes and parameter order. The empty LOCATION line is filled in where it
         // stands and no second one is added.
         e.title = "Escalation review (moved)";
         e.location = "Room 4";
       },
       {{"DTSTAMP:20240301T090000Z\r\n", stamped("DTSTAMP")},
        {"LAST-MODIFIED:20240301T090000Z\r\nLOCATION:\r\nSEQUENCE:0\r\n",
         stamped("LAST-MODIFIED") + "LOCATION:Room 4\r\nSEQUENCE:1\r\n"},
        {"SUMMARY:Escalation review\r\n", "SUMMARY:Escalation review (moved)\r\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto calendar = parse_event_calendar(*c.stored, "UTC");
    ASSERT_TRUE(calendar) << message(calendar.error());
    // The input is built afresh for every row, so one row's edit cannot reach the next.
    EventInput input = from_stored(*calendar);
    c.edit(input);
    auto result = update_event_calendar(*calendar, input, std::nullopt, kNow);
    ASSERT_TRUE(result) << message(result.error());
    // The whole text is compared, so lines that moved, were folded anew or were added fail as
    // surely as wrong values.
    EXPECT_EQ(result->first, replaced(*c.stored, c.rewritten));
    // Reading the output again shows that it is still a valid calendar and that the title survives
    // the way out and back.
    auto reread = parse_event_calendar(result->first, "UTC");
    ASSERT_TRUE(reread) << message(reread.error());
    EXPECT_EQ(reread->events[0].title, input.title);
  }
}

TEST(UpdateStoredForms, ChangedParticipantsKeepTheStoredAddressesExactly) {
  auto calendar = parse_event_calendar(kEscapedAddresses, "UTC");
  ASSERT_TRUE(calendar) << message(calendar.error());
  // This refers to the list inside the parsed calendar, which lives to the end of the test. It is
  // used again below to compare the written addresses with the stored ones.
  const auto& stored = calendar->events[0].fields->attendees;
  ASSERT_EQ(stored.size(), 4U);
  // The address is kept as written: "%23" is not decoded to "#", and "?id=7" is not cut off as a
  // mailto query. Decoding here would make it impossible to write the same bytes back.
  EXPECT_EQ(stored[0].address.email, "ops%23desk@example.com");
  EXPECT_EQ(stored[2].address.email, "queue?id=7@example.net");

  // One attendee added, one answer changed, the raw "#" address removed.
  EventInput input = from_stored(*calendar);
  // The last attendee is the one with the raw "#". Removing it first keeps the other indexes as
  // they were, so index 1 below is still the stored fax address.
  input.fields.attendees.pop_back();
  input.fields.attendees[1].partstat = model::PartStat::Accepted;
  model::Attendee carol;
  carol.address = {"Carol", "carol@example.com"};
  input.fields.attendees.push_back(carol);
  auto result = update_event_calendar(*calendar, input, std::nullopt, kNow);
  ASSERT_TRUE(result) << message(result.error());
  // The stored values come back as they were, with the parameters the model does not manage (guest
  // counts, scheduling status); names, roles and answers are the edited ones; the raw "#" address is gone.
  const std::string attendees =
      "ATTENDEE;CN=\"Ops Desk\";PARTSTAT=ACCEPTED;ROLE=REQ-PARTICIPANT;RSVP=FALSE;X-\r\n"
      " NUM-GUESTS=0:mailto:ops%23desk@example.com\r\n"
      "ATTENDEE;CN=\"fax%2Bsales@example.org\";PARTSTAT=ACCEPTED;ROLE=REQ-PARTICIPAN\r\n"
      " T;RSVP=TRUE;X-NUM-GUESTS=0:mailto:fax%2Bsales@example.org\r\n"
      "ATTENDEE;PARTSTAT=TENTATIVE;ROLE=OPT-PARTICIPANT;RSVP=FALSE;SCHEDULE-STATUS\r\n"
      " =2.0:mailto:queue?id=7@example.net\r\n"
      "ATTENDEE;CN=\"Carol\";PARTSTAT=NEEDS-ACTION;ROLE=REQ-PARTICIPANT;RSVP=FALSE:m\r\n"
      " ailto:carol@example.com\r\n";
  // The span from the first ATTENDEE to CREATED covers all the stored attendee lines with their
  // folded continuations, so one replacement exchanges the whole block. It relies on those lines
  // standing together in the stored text.
  const auto first = kEscapedAddresses.find("ATTENDEE;");
  const auto after = kEscapedAddresses.find("CREATED:");
  std::string expected = kEscapedAddresses;
  expected.replace(first, after - first, attendees);
  // The stamps are replaced after the block, by search, so the changed length of the attendee
  // lines does not matter.
  expected = replaced(expected, {{"DTSTAMP:20240301T090000Z\r\n", stamped("DTSTAMP")},
                                 {"LAST-MODIFIED:20240301T090000Z\r\n", stamped("LAST-MODIFIED")},
                                 {"SEQUENCE:0\r\n", "SEQUENCE:1\r\n"}});
  EXPECT_EQ(result->first, expected);
  auto reread = parse_event_calendar(result->first, "UTC");
  ASSERT_TRUE(reread) << message(reread.error());
  const auto& written = reread->events[0].fields->attendees;
  ASSERT_EQ(written.size(), 4U);
  // Three of the four are compared: the fourth written attendee is the new one, standing where the
  // "#" address was.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(written[i].address.email, stored[i].address.email);

  // An address the user types in the edit still has to be a plain one.
  for (const char* typed : {"dan%40x@example.com", "eve?x@example.com", "fay#1@example.com"}) {
    // The input still holds the stored addresses with "%", "?" and "#", which the edits above show
    // to be accepted. The refusal can therefore come only from the typed address: the plain form
    // is asked of new addresses, not of those already in the resource.
    EventInput added = from_stored(*calendar);
    model::Attendee guest;
    guest.address = {std::nullopt, typed};
    added.fields.attendees.push_back(guest);
    auto refused = update_event_calendar(*calendar, added, std::nullopt, kNow);
    ASSERT_FALSE(refused) << typed;
    // Each typed address holds one of the three characters, so each has to be turned down by
    // itself with the same message.
    EXPECT_EQ(message(refused.error()), "Use a plain calendar email address") << typed;
  }
}

}  // namespace
