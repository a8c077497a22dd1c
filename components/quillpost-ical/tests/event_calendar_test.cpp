/*
 * Feeds iCalendar texts to parse_event_calendar and compares the resulting events, or the exact
 * error text, with fixed expectations. Failure has two levels: the parse as a whole can be
 * refused, or it can succeed while an event's `fields` holds an error of its own, so the tests
 * check `parsed` first and then `fields`. The texts are written out in full or built by event()
 * from a few property lines, and protocol_text() turns an error into a comparable string. Later
 * tests call the readers of durations, dates, event ends and zone names directly, to pin down
 * rules that the whole parse relies on.
 */
#include "quillpost_ical/event_calendar.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillpost_ical/component.hpp"
#include "quillpost_ical/zones.hpp"

#include "test_support.hpp"

namespace {

using quillpost_ical::testing::calendar;
using quillpost_ical::testing::message;
using quillpost_ical::testing::utc;

using quillpost_contracts::DateTime;
using quillpost_contracts::provider::ProviderError;
using quillpost_ical::protocol::parse_event_calendar;
namespace model = quillpost_contracts::model;

// Wraps property lines in one VEVENT with a fixed UID and then in a calendar. END:VEVENT is
// appended directly, so `lines` must end with its own CRLF or the last property would swallow it.
// No DTSTART is added: the caller supplies it.
std::string event(std::string_view lines) {
  return calendar("BEGIN:VEVENT\r\nUID:e1\r\n" + std::string(lines) + "END:VEVENT\r\n");
}

// Flattens an error to one string: the detail of a Protocol error as it stands, the feature of an
// Unsupported error behind "Unsupported: ", and the bare code for the rest. The colon matters in
// the expectations: "Unsupported: Calendar event status" is the Unsupported alternative, while
// "Unsupported iCalendar timezone" has no colon and so did not come through that branch.
std::string protocol_text(const ProviderError& error) {
  if (const auto* p = std::get_if<ProviderError::Protocol>(&error.value)) return p->detail;
  if (const auto* u = std::get_if<ProviderError::Unsupported>(&error.value))
    return "Unsupported: " + std::string(u->feature.view());
  return std::string(error.code());
}

// An invitation as Exchange sends it: Windows zone names, a VTIMEZONE under that name, a folded
// description, attendees with lower-case and unknown parameters, and a Teams-style link.
constexpr std::string_view kExchangeInvite =
    "BEGIN:VCALENDAR\r\n"
    "METHOD:REQUEST\r\n"
    "PRODID:Microsoft Exchange Server 2010\r\n"
    "VERSION:2.0\r\n"
    "BEGIN:VTIMEZONE\r\n"
    "TZID:W. Europe Standard Time\r\n"
    "BEGIN:STANDARD\r\n"
    "DTSTART:16010101T030000\r\n"
    "TZOFFSETFROM:+0200\r\n"
    "TZOFFSETTO:+0100\r\n"
    "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=10\r\n"
    "END:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\n"
    "DTSTART:16010101T020000\r\n"
    "TZOFFSETFROM:+0100\r\n"
    "TZOFFSETTO:+0200\r\n"
    "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=3\r\n"
    "END:DAYLIGHT\r\n"
    "END:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\n"
    "ORGANIZER;CN=\"Doe, Jane\":mailto:jane@example.com\r\n"
    "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=needs-action;RSVP=TRUE;CN=Bob:mailto:bob@example.com\r\n"
    "ATTENDEE;ROLE=OPT-PARTICIPANT;RSVP=true:mailto:team@example.com\r\n"
    "ATTENDEE;CUTYPE=ROOM;ROLE=NON-PARTICIPANT;X-NUM-GUESTS=0:MAILTO:room1@example.com\r\n"
    "DESCRIPTION;LANGUAGE=en-US:Agenda:\\n1. Budget\\, Q3\\n2. Hiring\r\n"
    " plan\r\n"
    "UID:040000008200E00074C5B7101A82E00800000000A0B1C2D3\r\n"
    "SUMMARY;LANGUAGE=en-US:Quarterly review\r\n"
    "DTSTART;TZID=W. Europe Standard Time:20240305T093000\r\n"
    "DTEND;TZID=W. Europe Standard Time:20240305T103000\r\n"
    "CLASS:PUBLIC\r\n"
    "PRIORITY:5\r\n"
    "DTSTAMP:20240301T120000Z\r\n"
    "TRANSP:OPAQUE\r\n"
    "STATUS:CONFIRMED\r\n"
    "SEQUENCE:0\r\n"
    "LOCATION;LANGUAGE=en-US:Room 1\r\n"
    "X-MICROSOFT-CDO-BUSYSTATUS:TENTATIVE\r\n"
    "BEGIN:VALARM\r\n"
    "DESCRIPTION:REMINDER\r\n"
    "TRIGGER;RELATED=START:-PT15M\r\n"
    "ACTION:DISPLAY\r\n"
    "END:VALARM\r\n"
    "END:VEVENT\r\n"
    "END:VCALENDAR\r\n";

TEST(EventCalendar, ReadsAnExchangeInvitation) {
  // The second argument is a zone name, here UTC. The expected start_tzid shows that an event's
  // own TZID takes precedence over it.
  auto parsed = parse_event_calendar(kExchangeInvite, "UTC");
  ASSERT_TRUE(parsed) << protocol_text(parsed.error());
  ASSERT_EQ(parsed->events.size(), 1U);
  const auto& e = parsed->events[0];
  EXPECT_EQ(e.title, "Quarterly review");
  // Unfolding removes the line break and exactly one space after it, so "Hiring" and "plan" join
  // without a gap. The escapes \n and \, become a line feed and a plain comma.
  EXPECT_EQ(e.description, "Agenda:\n1. Budget, Q3\n2. Hiringplan");
  EXPECT_EQ(e.start_tzid, "Europe/Berlin");
  // Berlin is still at +01:00 on 5 March, so 09:30 local is 08:30 UTC.
  EXPECT_EQ(e.start, utc(2024, 3, 5, 8, 30));
  EXPECT_EQ(e.end, utc(2024, 3, 5, 9, 30));
  EXPECT_FALSE(e.recurring) << "the VTIMEZONE's own RRULE is not the event's recurrence";
  // An event without recurrence still gets a rule text, with COUNT=1 so that it expands to a
  // single occurrence. Its lines end in a bare line feed, not CRLF, and the zone is the mapped
  // IANA name instead of the Windows name from the input.
  EXPECT_EQ(e.rule_text, "DTSTART;TZID=Europe/Berlin:20240305T093000\nRRULE:FREQ=DAILY;COUNT=1\n");
  // `fields` has its own success or error, independent of the parse, and must be checked before it
  // is dereferenced.
  ASSERT_TRUE(e.fields) << protocol_text(e.fields.error());
  EXPECT_FALSE(e.fields->recurrence);
  EXPECT_EQ(e.fields->organizer, (model::Address{"Doe, Jane", "jane@example.com"}));
  ASSERT_EQ(e.fields->attendees.size(), 3U);
  // The input spells this value in lower case, so attendee parameter values are matched without
  // regard to case. The upper-case MAILTO: of the third attendee is accepted in the same way.
  EXPECT_EQ(e.fields->attendees[0].partstat, model::PartStat::NeedsAction);
  EXPECT_TRUE(e.fields->attendees[0].rsvp);
  EXPECT_EQ(e.fields->attendees[1].kind, model::AttendeeKind::Individual) << "the default kind";
  EXPECT_EQ(e.fields->attendees[1].role, model::AttendeeRole::Optional);
  EXPECT_TRUE(e.fields->attendees[1].rsvp);
  EXPECT_EQ(e.fields->attendees[2].kind, model::AttendeeKind::Room);
  EXPECT_EQ(e.fields->attendees[2].address.email, "room1@example.com");
  ASSERT_EQ(e.fields->reminders.size(), 1U);
  // The trigger is -PT15M, but the field counts minutes before the start, so the sign flips: a
  // negative trigger gives a positive number.
  EXPECT_EQ(e.fields->reminders[0].minutes_before, 15);
  // The prefix stops after the colon, so that a local date value can be appended to form a
  // complete RECURRENCE-ID in the series' own zone.
  EXPECT_EQ(e.recurrence_id_prefix, "RECURRENCE-ID;TZID=Europe/Berlin:");
}

// As Google Calendar publishes: UTC times, a weekly rule with UNTIL, an EXDATE, a detached
// occurrence, a conference link in the description-only form and in CONFERENCE.
constexpr std::string_view kGoogleSeries =
    "BEGIN:VCALENDAR\r\n"
    "PRODID:-//Google Inc//Google Calendar 70.9054//EN\r\n"
    "VERSION:2.0\r\n"
    "CALSCALE:GREGORIAN\r\n"
    "METHOD:REQUEST\r\n"
    "BEGIN:VTIMEZONE\r\n"
    "TZID:America/New_York\r\n"
    "X-LIC-LOCATION:America/New_York\r\n"
    "BEGIN:DAYLIGHT\r\n"
    "TZOFFSETFROM:-0500\r\n"
    "TZOFFSETTO:-0400\r\n"
    "TZNAME:EDT\r\n"
    "DTSTART:19700308T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\n"
    "END:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\n"
    "TZOFFSETFROM:-0400\r\n"
    "TZOFFSETTO:-0500\r\n"
    "TZNAME:EST\r\n"
    "DTSTART:19701101T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\n"
    "END:STANDARD\r\n"
    "END:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\n"
    "DTSTART;TZID=America/New_York:20240304T090000\r\n"
    "DTEND;TZID=America/New_York:20240304T093000\r\n"
    "RRULE:FREQ=WEEKLY;WKST=SU;UNTIL=20240401T035959Z;BYDAY=MO\r\n"
    "EXDATE;TZID=America/New_York:20240318T090000\r\n"
    "DTSTAMP:20240301T000000Z\r\n"
    "ORGANIZER;CN=Ann:mailto:ann@example.org\r\n"
    "UID:abc123@google.com\r\n"
    "ATTENDEE;CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;CN=Ann;X-NUM-GUESTS=0:mailto:ann@"
    "example.org\r\n"
    "CONFERENCE;VALUE=URI;FEATURE=VIDEO;LABEL=Join:https://meet.example.com/abc-defg-hij\r\n"
    "SUMMARY:Standup\r\n"
    "STATUS:CONFIRMED\r\n"
    "TRANSP:TRANSPARENT\r\n"
    "BEGIN:VALARM\r\n"
    "ACTION:DISPLAY\r\n"
    "DESCRIPTION:This is an event reminder\r\n"
    "TRIGGER:-P0DT0H10M0S\r\n"
    "END:VALARM\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\n"
    "DTSTART;TZID=America/New_York:20240312T110000\r\n"
    "DTEND;TZID=America/New_York:20240312T113000\r\n"
    "RECURRENCE-ID;TZID=America/New_York:20240311T090000\r\n"
    "UID:abc123@google.com\r\n"
    "SUMMARY:Standup (moved)\r\n"
    "END:VEVENT\r\n"
    "END:VCALENDAR\r\n";

TEST(EventCalendar, ReadsAGoogleSeriesWithADetachedOccurrence) {
  auto parsed = parse_event_calendar(kGoogleSeries, "UTC");
  ASSERT_TRUE(parsed) << protocol_text(parsed.error());
  ASSERT_EQ(parsed->events.size(), 2U);
  const auto& master = parsed->events[0];
  EXPECT_TRUE(master.recurring);
  // New York is at -05:00 until 10 March 2024, so 09:00 local on 4 March is 14:00 UTC.
  EXPECT_EQ(master.start, utc(2024, 3, 4, 14));
  // DTSTART and RRULE keep their local form, but the EXDATE is rewritten as a UTC instant. 18
  // March lies after the change to summer time, so its 09:00 is 13:00 UTC, an hour earlier than
  // the UTC time of the first occurrence.
  EXPECT_EQ(master.rule_text,
            "DTSTART;TZID=America/New_York:20240304T090000\n"
            "RRULE:FREQ=WEEKLY;WKST=SU;UNTIL=20240401T035959Z;BYDAY=MO\n"
            "EXDATE:20240318T130000Z\n");
  ASSERT_TRUE(master.fields) << protocol_text(master.fields.error());
  EXPECT_EQ(master.fields->transparency, model::Transparency::Free);
  ASSERT_TRUE(master.fields->meet);
  EXPECT_EQ(master.fields->meet->url, "https://meet.example.com/abc-defg-hij");
  // The link comes from CONFERENCE, with no room property beside it, so the provider is the
  // general Other.
  EXPECT_EQ(master.fields->meet->provider, model::MeetProvider::Other);
  // The trigger is -P0DT0H10M0S: a day part of zero is accepted, whereas -P1D is refused as a
  // calendar-day trigger in a later test.
  EXPECT_EQ(master.fields->reminders.at(0).minutes_before, 10);
  ASSERT_TRUE(master.fields->recurrence);
  EXPECT_EQ(master.fields->recurrence->exdates, std::vector{utc(2024, 3, 18, 13)});
  // The moved occurrence is a separate event after its master. Both share a UID, which is allowed
  // because the second has a RECURRENCE-ID; two events alike in both are refused as duplicates.
  const auto& moved = parsed->events[1];
  // The recurrence ID names the slot being replaced, 11 March 09:00 local, not the new start on 12
  // March at 11:00. Summer time began the day before, hence 13:00 UTC.
  EXPECT_EQ(moved.recurrence_id, utc(2024, 3, 11, 13));
  EXPECT_EQ(moved.recurrence_id_text, "RECURRENCE-ID;TZID=America/New_York:20240311T090000");
}

// As Apple Calendar writes: a private TZID whose VTIMEZONE holds Central European rules, floating
// all-day dates, an absolute alarm (refused in `fields`, not in the parse).
TEST(EventCalendar, RecognisesAnEmbeddedCentralEuropeanZoneUnderAPrivateName) {
  // The TZID is neither an IANA name nor a Windows name, so the zone can be found only from the
  // offsets and yearly rules of the embedded VTIMEZONE. DTSTART quotes the name while the
  // VTIMEZONE does not, and the two must still match.
  const std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Apple Inc.//macOS 14.0//EN\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Mitteleuropäische Zeit\r\n"
      "BEGIN:STANDARD\r\nDTSTART:19961027T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:19810329T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
      "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nUID:apple-1\r\nDTSTART;TZID=\"Mitteleuropäische Zeit\":20240701T090000\r\n"
      "DURATION:PT45M\r\nSUMMARY:Zahnarzt\r\nX-APPLE-TRAVEL-ADVISORY-BEHAVIOR:AUTOMATIC\r\n"
      "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER;VALUE=DATE-TIME:19760401T005545Z\r\nEND:VALARM\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  auto parsed = parse_event_calendar(text, "UTC");
  ASSERT_TRUE(parsed) << protocol_text(parsed.error());
  const auto& e = parsed->events[0];
  EXPECT_EQ(e.start_tzid, "Europe/Berlin");
  // Summer time applies in July: 09:00 at +02:00 is 07:00 UTC, and the DURATION of 45 minutes puts
  // the end at 07:45.
  EXPECT_EQ(e.start, utc(2024, 7, 1, 7));
  EXPECT_EQ(e.end, utc(2024, 7, 1, 7, 45));
  // A refused alarm spoils `fields` but not the event: zone, start and end above stay readable.
  // The alarm is both AUDIO and set to an absolute time, and the error reported is the one about
  // its action.
  ASSERT_FALSE(e.fields);
  EXPECT_EQ(protocol_text(e.fields.error()), "Unsupported: Non-display or repeating calendar alarm");

  // The same rules from 1997 on are not the zone's: the TZID stays and names no zone.
  std::string later = text;
  // Both dates are the last Sunday of October in their year, so the rule stays consistent and just
  // the year it begins differs. The replacement has the same eight characters, which leaves the
  // rest of the text untouched.
  later.replace(later.find("19961027"), 8, "19971026");
  auto refused = parse_event_calendar(later, "UTC");
  ASSERT_FALSE(refused);
  EXPECT_EQ(protocol_text(refused.error()), "Unsupported iCalendar timezone");
}

TEST(EventCalendar, RefusesBrokenStructureWithItsOwnMessage) {
  // The smallest event the parser accepts: a UID and a start. The cases below remove, repeat or
  // spoil one piece of it.
  const std::string ok_event = "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240101T090000Z\r\nEND:VEVENT\r\n";
  // Each case is a whole calendar text with the exact message it must produce. A text without
  // END:VCALENDAR fails as an incomplete envelope, while a surplus END:VCALENDAR or an unclosed
  // event is reported as a nesting error. In the last case the Z fixes the instant, so the unknown
  // zone is not an invalid start time but is still refused, with a message about recurrence.
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"lower-case envelope", "begin:vcalendar\r\n" + ok_event + "end:vcalendar\r\n",
       "Expected one complete VCALENDAR"},
      {"ends inside an event", "BEGIN:VCALENDAR\r\n" + ok_event, "Expected one complete VCALENDAR"},
      {"END too many", calendar(ok_event) + "END:VCALENDAR\r\n", "Invalid calendar nesting"},
      {"unclosed event", calendar("BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240101T090000Z\r\n"),
       "Incomplete calendar nesting"},
      {"bad line", calendar("BEGIN:VEVENT\r\nUID:a\r\nDTSTART 20240101\r\nEND:VEVENT\r\n"),
       "Invalid iCalendar syntax"},
      {"only a task", calendar("BEGIN:VTODO\r\nUID:t\r\nEND:VTODO\r\n"), "Calendar contains no events"},
      {"no uid", calendar("BEGIN:VEVENT\r\nDTSTART:20240101T090000Z\r\nEND:VEVENT\r\n"),
       "Event UID is required"},
      {"no start", calendar("BEGIN:VEVENT\r\nUID:a\r\nEND:VEVENT\r\n"), "Event DTSTART is required"},
      {"two masters", calendar(ok_event + ok_event), "Duplicate event UID and recurrence ID"},
      {"end and duration", event("DTSTART:20240101T090000Z\r\nDTEND:20240101T100000Z\r\nDURATION:PT1H\r\n"),
       "Use either DTEND or DURATION"},
      {"mixed kinds", event("DTSTART;VALUE=DATE:20240101\r\nDTEND:20240102T000000Z\r\n"),
       "DTSTART and DTEND must use the same value type"},
      {"end equals start", event("DTSTART:20240101T090000Z\r\nDTEND:20240101T090000Z\r\n"),
       "DTEND must follow DTSTART"},
      {"unknown zone", event("DTSTART;TZID=eastern standard time:20240105T090000\r\n"),
       "Unsupported iCalendar timezone"},
      {"until of another kind",
       event("DTSTART;VALUE=DATE:20240101\r\nRRULE:FREQ=WEEKLY;UNTIL=20240301T000000Z\r\n"),
       "UNTIL must use the DTSTART value type"},
      {"Z start with an unknown zone", event("DTSTART;TZID=Nowhere/Land:20240101T090000Z\r\n"),
       "Unsupported recurrence timezone"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_event_calendar(c.text, "UTC");
    // The assertion ends the test at the first text that is wrongly accepted, since error() may be
    // read only after a failure.
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(protocol_text(parsed.error()), c.error) << c.name;
    // The reader of UIDs alone refuses the same texts the same way.
    auto uids = quillpost_ical::protocol::event_calendar_uids(c.text, "UTC");
    ASSERT_FALSE(uids) << c.name;
    EXPECT_EQ(protocol_text(uids.error()), c.error) << c.name;
  }
}

// What the reader of UIDs alone gives, and the size of each event as the writer writes it alone, for
// invitations, a series with a moved occurrence and long folded texts of several scripts.
TEST(EventCalendar, UidsAndEventSizesAreThoseOfTheWholeReading) {
  // Builds one unfolded line of 3478 bytes: 12 for the name, then 400 pieces that cycle through 8,
  // 7 and 11 bytes. The mix of one-, two- and four-byte characters makes the fold positions drift
  // against the character boundaries, where a size computed without writing could differ from the
  // real one.
  std::string minutes = "DESCRIPTION:";
  for (int i = 0; i < 400; ++i)
    minutes += i % 3 == 0 ? "\xC3\xA9t\xC3\xA9\\, " : i % 3 == 1 ? "\xF0\x9F\x93\x85 ; " : "plain text ";
  const std::string series = calendar(
      "BEGIN:VEVENT\r\nUID:s1\r\nDTSTART:20240101T090000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n" + minutes +
      "\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:s1\r\nRECURRENCE-ID:20240102T090000Z\r\n"
      "DTSTART:20240102T100000Z\r\nSUMMARY:Moved\\nlater\r\nEND:VEVENT\r\n");
  for (const std::string& text : {std::string(kExchangeInvite), series}) {
    auto parsed = parse_event_calendar(text, "UTC");
    ASSERT_TRUE(parsed) << protocol_text(parsed.error());
    auto uids = quillpost_ical::protocol::event_calendar_uids(text, "UTC");
    ASSERT_TRUE(uids) << protocol_text(uids.error());
    std::vector<std::string> whole;
    for (const auto& e : parsed->events) whole.push_back(e.uid);
    // The UIDs come in text order and are not merged: the series gives "s1" twice, once for the
    // master and once for the moved occurrence.
    EXPECT_EQ(*uids, whole);
    auto read = quillpost_ical::protocol::read_component(text);
    ASSERT_TRUE(read);
    std::vector<std::uint64_t> written;
    for (const auto& component : read->components) {
      // The invitation also holds a VTIMEZONE, which is no event and has no entry in
      // parsed->events; counting it would shift the two size lists against each other.
      if (component.name != "VEVENT") continue;
      // The envelope is given no properties and just this one event, so the size includes the
      // BEGIN and END lines of VCALENDAR but not VERSION, PRODID or any VTIMEZONE of the source
      // text.
      const quillpost_ical::protocol::Component alone{"VCALENDAR", {}, {component}};
      written.push_back(quillpost_ical::protocol::write_component(alone).size());
      // written_size must agree byte for byte with the length of the text that write_component
      // really produces, folds included.
      EXPECT_EQ(quillpost_ical::protocol::written_size(alone), written.back());
    }
    std::vector<std::uint64_t> sizes;
    for (const auto& e : parsed->events) sizes.push_back(e.component_size);
    EXPECT_EQ(sizes, written);
  }
}

TEST(EventCalendar, WhiteSpaceAroundTheEnvelopeIsAnyUnicodeWhiteSpace) {
  // The body ends without a line break, so the blank appended below touches END:VCALENDAR directly
  // and has to be trimmed from there.
  const std::string body =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240101T090000Z\r\nEND:VEVENT\r\nEND:VCALENDAR";
  // The blanks are UTF-8 sequences of one to three bytes; trimming that knew only ASCII spaces and
  // line breaks would leave the others attached to the envelope lines.
  const std::pair<std::string_view, std::string> around[] = {
      {"blank lines and spaces", "\r\n  \r\n"},
      {"no-break space", "\xC2\xA0"},
      {"ideographic space and a line break", "\xE3\x80\x80\r\n"},
      {"next line", "\xC2\x85"},
  };
  for (const auto& [name, blank] : around) {
    auto parsed = parse_event_calendar(blank + body + blank, "UTC");
    ASSERT_TRUE(parsed) << name << ": " << protocol_text(parsed.error());
    EXPECT_EQ(parsed->events.size(), 1U) << name;
  }
  // A byte that is no white space still breaks the envelope.
  auto refused = parse_event_calendar("\xC2" + body, "UTC");
  ASSERT_FALSE(refused);
  EXPECT_EQ(protocol_text(refused.error()), "Expected one complete VCALENDAR");
}

TEST(EventCalendar, SizeAndNestingLimits) {
  std::string big = calendar("BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240101T090000Z\r\nDESCRIPTION:");
  const std::string tail = "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  // Rebuild so the text is exactly 4 MiB, then one byte more.
  big = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240101T090000Z\r\nX-PAD:";
  // The head is 70 bytes and the tail 29, so 4,194,205 padding characters bring the text to the
  // limit exactly. They form a single unfolded line, which shows that no smaller limit on line
  // length applies.
  big.append(4'194'304 - big.size() - tail.size(), 'x');
  big += tail;
  ASSERT_EQ(big.size(), 4'194'304U);
  EXPECT_TRUE(parse_event_calendar(big, "UTC"));
  // Skips the six characters of "X-PAD:" to put the extra byte inside the value; the structure
  // stays valid and size is the sole reason for refusal.
  big.insert(big.find("X-PAD:") + 6, "x");
  auto too_large = parse_event_calendar(big, "UTC");
  ASSERT_FALSE(too_large);
  // The error carries the limit, not the size of the text that exceeded it.
  EXPECT_EQ(too_large.error(), ProviderError::too_large(4'194'304));

  // Opens `extra` components inside a VALARM and closes them again. VCALENDAR, VEVENT and VALARM
  // already make three levels, so 13 extra reach a depth of 16, which is read, and 14 reach 17,
  // which is refused.
  const auto nested = [](int extra) {
    std::string body = "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240101T090000Z\r\nBEGIN:VALARM\r\n";
    for (int i = 0; i < extra; ++i) body += "BEGIN:X-N\r\n";
    for (int i = 0; i < extra; ++i) body += "END:X-N\r\n";
    return calendar(body + "END:VALARM\r\nEND:VEVENT\r\n");
  };
  EXPECT_TRUE(parse_event_calendar(nested(13), "UTC"));
  auto deep = parse_event_calendar(nested(14), "UTC");
  ASSERT_FALSE(deep);
  EXPECT_EQ(protocol_text(deep.error()), "Calendar component limit exceeded");

  // 4096 BEGIN lines in all, the VCALENDAR and the VEVENT among them, are read; one more is refused.
  const auto many = [](int siblings) {
    // The siblings open and close side by side in the VEVENT, so the depth stays at three and the
    // number of components is what is tested. Too many and too deep give the same message.
    std::string body = "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240101T090000Z\r\n";
    for (int i = 0; i < siblings; ++i) body += "BEGIN:X-N\r\nEND:X-N\r\n";
    return calendar(body + "END:VEVENT\r\n");
  };
  EXPECT_TRUE(parse_event_calendar(many(4094), "UTC"));
  auto crowded = parse_event_calendar(many(4095), "UTC");
  ASSERT_FALSE(crowded);
  EXPECT_EQ(protocol_text(crowded.error()), "Calendar component limit exceeded");
}

TEST(EventCalendar, DatesDurationsAndFolding) {
  {
    auto parsed =
        parse_event_calendar(event("DTSTART;VALUE=DATE:20240105\r\nSUMMARY:Long\r\n  title\r\n"), "UTC");
    ASSERT_TRUE(parsed);
    const auto& e = parsed->events[0];
    EXPECT_TRUE(e.all_day);
    // The continuation line starts with two spaces. Unfolding takes one, and the other stays as
    // the gap between the words.
    EXPECT_EQ(e.title, "Long title");
    // An all-day event with neither DTEND nor DURATION lasts one day, and its end is the following
    // midnight, not the last moment of the day.
    EXPECT_EQ(e.end, utc(2024, 1, 6));
    EXPECT_EQ(e.recurrence_id_prefix, "RECURRENCE-ID;VALUE=DATE:");
  }
  {
    auto parsed = parse_event_calendar(event("DTSTART:20240105T090000\r\n"), "UTC");
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->events[0].floating) << "a floating time stays marked as such";
    // A timed event with neither DTEND nor DURATION ends at its own start, unlike an all-day one.
    // An explicit DTEND equal to DTSTART is refused.
    EXPECT_EQ(parsed->events[0].end, parsed->events[0].start);
    EXPECT_FALSE(parsed->events[0].recurring);
  }
  {
    // A daily series in Berlin across the spring change: a calendar day of 23 hours.
    auto parsed =
        parse_event_calendar(event("DTSTART;TZID=Europe/Berlin:20240330T120000\r\nDURATION:P1D\r\n"), "UTC");
    ASSERT_TRUE(parsed);
    // P1D is counted on the wall clock: 12:00 at +01:00 is 11:00 UTC, and 12:00 the next day at
    // +02:00 is 10:00 UTC.
    EXPECT_EQ(parsed->events[0].end.unix_seconds - parsed->events[0].start.unix_seconds, 23 * 3600);
  }
  {
    // A time skipped by the spring change is refused rather than moved to another hour.
    auto parsed = parse_event_calendar(event("DTSTART;TZID=Europe/Berlin:20240331T023000\r\n"), "UTC");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(protocol_text(parsed.error()), "Event time falls in a daylight-saving gap");
    // A repeated time is the earlier one.
    auto repeated = parse_event_calendar(event("DTSTART;TZID=Europe/Berlin:20241027T023000\r\n"), "UTC");
    ASSERT_TRUE(repeated);
    // 02:30 occurs first at +02:00, which is 00:30 UTC, and again at +01:00, which is 01:30 UTC.
    EXPECT_EQ(repeated->events[0].start, utc(2024, 10, 27, 0, 30));
  }
  {
    // An all-day weekly series: the date UNTIL becomes UTC midnight.
    auto parsed = parse_event_calendar(
        event("DTSTART;VALUE=DATE:20240101\r\nRRULE:FREQ=WEEKLY;UNTIL=20240301\r\n"), "UTC");
    ASSERT_TRUE(parsed);
    // The rule text has no date-only form here: DTSTART becomes midnight with TZID=UTC, and UNTIL
    // has to change with it so that both keep the same value type.
    EXPECT_EQ(parsed->events[0].rule_text,
              "DTSTART;TZID=UTC:20240101T000000\nRRULE:FREQ=WEEKLY;UNTIL=20240301T000000Z\n");
  }
}

TEST(EventCalendar, DurationReader) {
  using quillpost_ical::duration::parse_duration;
  // An empty `error` means the text must be read. Days stay apart from seconds, so P1DT12H is one
  // day and 43200 seconds, and weeks turn into days, 14 for P2W. A bare P adds up to nothing and
  // is reported as not positive, whereas PT is a syntax error. Weeks cannot be combined with days,
  // hours must precede minutes, and all_day refuses any time part.
  struct Case {
    std::string_view text;
    bool all_day;
    std::uint64_t days;
    std::int64_t seconds;
    std::string_view error;
  } cases[] = {
      {"PT1H", false, 0, 3600, ""},
      {"P1DT12H", false, 1, 43200, ""},
      {"P2W", false, 14, 0, ""},
      {"+PT15M", false, 0, 900, ""},
      {"PT0S", false, 0, 0, "Event duration must be positive"},
      {"P0D", false, 0, 0, "Event duration must be positive"},
      {"P", false, 0, 0, "Event duration must be positive"},
      {"-PT1H", false, 0, 0, "Invalid event duration"},
      {"P1Y", false, 0, 0, "Invalid event duration"},
      {"P1W2D", false, 0, 0, "Invalid event duration"},
      {"PT1M1H", false, 0, 0, "Invalid event duration"},
      {"PT1H", true, 0, 0, "Invalid event duration"},
      {"PT", false, 0, 0, "Invalid event duration"},
      {"pt1h", false, 0, 0, "Invalid event duration"},
      {"PT99999999999999999999S", false, 0, 0, "Event duration overflow"},
  };
  for (const auto& c : cases) {
    auto read = parse_duration(c.text, "UTC", c.all_day);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.text;
      EXPECT_EQ(read->days, c.days) << c.text;
      EXPECT_EQ(read->seconds, c.seconds) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(protocol_text(read.error()), c.error) << c.text;
    }
  }
}

TEST(EventCalendar, DateValueReader) {
  using quillpost_ical::protocol::Parameter;
  using quillpost_ical::protocol::parse_date_text;
  const std::vector<Parameter> none;
  EXPECT_EQ(parse_date_text("20240105", none, "UTC"), utc(2024, 1, 5));
  // A date with a zone means midnight in that zone: in January, 00:00 in Berlin is 23:00 UTC of
  // the day before.
  EXPECT_EQ(parse_date_text("20240105", {{"TZID", "Europe/Berlin"}}, "UTC"), utc(2024, 1, 4, 23));
  // The trailing Z decides the instant, so the unknown zone is ignored by this reader. A whole
  // event with such a start is still refused, as the structure test shows.
  EXPECT_EQ(parse_date_text("20240105T090000Z", {{"TZID", "Nowhere"}}, "UTC"), utc(2024, 1, 5, 9));
  // Quotes around the parameter value are removed before the zone is looked up. 09:00 at -05:00 is
  // 14:00 UTC.
  EXPECT_EQ(parse_date_text("20240105T090000", {{"TZID", "\"America/New_York\""}}, "UTC"),
            utc(2024, 1, 5, 14));
  // Windows names are mapped to IANA names here as well, so callers may pass the TZID as it was
  // read.
  EXPECT_EQ(parse_date_text("20240105T090000", {{"TZID", "Eastern Standard Time"}}, "UTC"),
            utc(2024, 1, 5, 14));
  EXPECT_EQ(parse_date_text("20241027T023000", {{"TZID", "Europe/Berlin"}}, "UTC"), utc(2024, 10, 27, 0, 30))
      << "a repeated local time is the earlier instant";
  const auto gap = parse_date_text("20240331T023000", {{"TZID", "Europe/Berlin"}}, "UTC");
  ASSERT_FALSE(gap);
  EXPECT_EQ(protocol_text(gap.error()), "Event time falls in a daylight-saving gap");
  // The first three values have the length of no accepted form and get the general message. The
  // fourth is as long as a local timestamp but has X in place of T, and the fifth is as long as a
  // date but names month 13; they get the more specific messages.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"2024-01-05", "Invalid iCalendar date or timestamp"},
      {"20240105T0900", "Invalid iCalendar date or timestamp"},
      {"20240105T090000+0100", "Invalid iCalendar date or timestamp"},
      {"20240105X090000", "Invalid iCalendar timestamp"},
      {"20241305", "Invalid iCalendar date"},
  };
  for (const auto& [value, error] : refused) {
    auto read = parse_date_text(value, none, "UTC");
    ASSERT_FALSE(read) << value;
    EXPECT_EQ(protocol_text(read.error()), error) << value;
  }
}

TEST(EventCalendar, EventEndKeepsTheLocalTimeAndRefusesASkippedHour) {
  using quillpost_ical::protocol::CalendarDuration;
  using quillpost_ical::protocol::ExactDuration;
  using quillpost_ical::write::event_end;
  // 2024-03-30 12:00 in Berlin (+01:00): a calendar day ends at 12:00 summer time, 23 hours later;
  // an exact day ends an hour later on the wall clock.
  EXPECT_EQ(event_end(CalendarDuration{"Europe/Berlin", 1, 0}, utc(2024, 3, 30, 11)), utc(2024, 3, 31, 10));
  EXPECT_EQ(event_end(ExactDuration{86400, 0}, utc(2024, 3, 30, 11)), utc(2024, 3, 31, 11));
  // 2024-03-30 02:30 local plus one calendar day is 02:30 on the day that hour is skipped.
  const auto gap = event_end(CalendarDuration{"Europe/Berlin", 1, 0}, utc(2024, 3, 30, 1, 30));
  // The message speaks of the event end, which sets this apart from a start that falls into the
  // gap.
  ASSERT_FALSE(gap);
  EXPECT_EQ(protocol_text(gap.error()), "Event end falls in a daylight-saving gap");
  // Two calendar days from the same start land on an existing 02:30 again.
  EXPECT_EQ(event_end(CalendarDuration{"Europe/Berlin", 2, 0}, utc(2024, 3, 30, 1, 30)),
            utc(2024, 4, 1, 0, 30));
}

TEST(EventCalendar, FieldsAreReadLenientlyAndLinksMustBeHttps) {
  // `lines` follow a valid DTSTART, so the parse itself must succeed and the error must appear in
  // `fields`. Attendee values are matched in any case, but STATUS and TRANSP are not that lenient.
  // With two faults in one attendee, the order of checks shows: a bad participation status is
  // reported before a bad address, and a bad role before an unsupported kind.
  struct Case {
    std::string name;
    std::string lines;
    std::string error;  // empty: the fields read
  } cases[] = {
      {"canceled spelling", "STATUS:CANCELED\r\n", "Unsupported: Calendar event status"},
      {"lower-case transp", "TRANSP:transparent\r\n", "Unsupported: Calendar transparency"},
      {"non-mailto organizer", "ORGANIZER:sip:a@example.com\r\n",
       "Unsupported: Calendar addresses other than mailto"},
      {"empty mailto", "ATTENDEE:mailto:\r\n", "Invalid calendar address"},
      {"day alarm", "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-P1D\r\nEND:VALARM\r\n",
       "Unsupported: Calendar-day alarm trigger"},
      {"alarm without trigger", "BEGIN:VALARM\r\nACTION:DISPLAY\r\nEND:VALARM\r\n", "Missing alarm trigger"},
      {"alarm at start", "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:PT0M\r\nEND:VALARM\r\n", ""},
      // An attendee value the model cannot hold is refused rather than read as another one.
      {"group attendee", "ATTENDEE;CUTYPE=GROUP:mailto:team@example.com\r\n",
       "Unsupported: Calendar attendee kind"},
      {"to-do participation status", "ATTENDEE;PARTSTAT=COMPLETED:mailto:a@example.com\r\n",
       "Unsupported: Calendar participation status"},
      {"x-name role", "ATTENDEE;ROLE=X-OBSERVER:mailto:a@example.com\r\n",
       "Unsupported: Calendar attendee role"},
      {"rsvp yes", "ATTENDEE;RSVP=yes:mailto:a@example.com\r\n", "Invalid calendar RSVP"},
      {"parameters before the address", "ATTENDEE;PARTSTAT=X-MAYBE:sip:a@example.com\r\n",
       "Unsupported: Calendar participation status"},
      {"role before the kind", "ATTENDEE;CUTYPE=GROUP;ROLE=X-OBSERVER:mailto:a@example.com\r\n",
       "Unsupported: Calendar attendee role"},
      {"values in lower case",
       "ATTENDEE;ROLE=chair;PARTSTAT=accepted;RSVP=false;CUTYPE=room:mailto:a@example.com\r\n", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_event_calendar(event("DTSTART:20240101T090000Z\r\n" + c.lines), "UTC");
    ASSERT_TRUE(parsed) << c.name;
    const auto& fields = parsed->events[0].fields;
    if (c.error.empty()) {
      EXPECT_TRUE(fields) << c.name;
    } else {
      ASSERT_FALSE(fields) << c.name;
      EXPECT_EQ(protocol_text(fields.error()), c.error) << c.name;
    }
  }

  // Returns a copy of the link, because `parsed` ends with the call. A fatal assertion returns
  // without a value and cannot be used in a lambda that returns one, hence EXPECT_TRUE.
  const auto meet = [](std::string lines) {
    auto parsed = parse_event_calendar(event("DTSTART:20240101T090000Z\r\n" + lines), "UTC");
    EXPECT_TRUE(parsed && parsed->events[0].fields);
    return parsed->events[0].fields->meet;
  };
  EXPECT_FALSE(meet("CONFERENCE:javascript:alert(1)\r\n")) << "an unsafe link from outside is dropped";
  EXPECT_FALSE(meet("URL:https://example.com/x\r\n")) << "a URL alone is no meeting";
  // The room property and an https link together identify the provider; LOCATION may serve as that
  // link.
  auto room = meet("X-CORVANE-MEET-ROOM:r-42\r\nLOCATION:https://meet.example.com/r-42\r\n");
  ASSERT_TRUE(room);
  EXPECT_EQ(room->provider, model::MeetProvider::Corvane);
  EXPECT_EQ(room->room_id, "r-42");
  // With "Room 1" as the location there is no link, and a room ID alone does not make a meeting.
  EXPECT_FALSE(meet("X-CORVANE-MEET-ROOM:r-42\r\nLOCATION:Room 1\r\n"));

  auto parsed = parse_event_calendar(
      event("DTSTART:20240101T090000Z\r\nATTACH;FMTTYPE=application/pdf;FILENAME=a.pdf:https://x/a\r\n"
            "ATTACH;X-FILENAME=b.txt:https://x/b\r\nRDATE:20240301T090000Z,20240201T090000Z\r\n"
            "RDATE:20240201T090000Z\r\n"),
      "UTC");
  ASSERT_TRUE(parsed && parsed->events[0].fields);
  const auto& fields = *parsed->events[0].fields;
  ASSERT_EQ(fields.attachments.size(), 2U);
  // Part IDs count from zero in text order, so the second attachment has number 1.
  EXPECT_EQ(fields.attachments[1].part_id, "ical-attachment-1");
  EXPECT_EQ(fields.attachments[0].mime_type, "application/pdf");
  EXPECT_EQ(fields.attachments[1].filename, "b.txt");
  // Without FMTTYPE the type falls back to general binary data; it is not derived from the .txt
  // name.
  EXPECT_EQ(fields.attachments[1].mime_type, "application/octet-stream");
  ASSERT_TRUE(fields.recurrence);
  // The dates of both RDATE lines are merged, sorted and freed of duplicates: 1 March, 1 February
  // and 1 February again become two entries.
  EXPECT_EQ(fields.recurrence->rdates, (std::vector{utc(2024, 2, 1, 9), utc(2024, 3, 1, 9)}));
  // RDATE is enough to make an event recurring, even without an RRULE.
  EXPECT_TRUE(parsed->events[0].recurring);
}

TEST(ZoneTables, WindowsAndIanaNamesBothWays) {
  using quillpost_ical::embedded_zones::iana_for_windows_zone;
  using quillpost_ical::embedded_zones::windows_zone_for_iana;
  EXPECT_EQ(iana_for_windows_zone("W. Europe Standard Time"), "Europe/Berlin");
  // Names must match exactly, in case and in spacing, and an unmatched name comes back unchanged.
  // The result alone therefore does not tell whether a mapping was found, and it still has to be
  // looked up in the zone database.
  EXPECT_EQ(iana_for_windows_zone("w. europe standard time"), "w. europe standard time");
  EXPECT_EQ(iana_for_windows_zone("W. Europe Standard Time "), "W. Europe Standard Time ");
  EXPECT_EQ(iana_for_windows_zone("UTC"), "Etc/UTC");
  EXPECT_EQ(iana_for_windows_zone("India Standard Time"), "Asia/Calcutta");
  EXPECT_EQ(iana_for_windows_zone("FLE Standard Time"), "Europe/Kiev");
  EXPECT_EQ(iana_for_windows_zone("Europe/Berlin"), "Europe/Berlin");
  // Several IANA names share one Windows name, including old and new spellings of the same city,
  // so a round trip need not return the original: Europe/Amsterdam goes to W. Europe Standard
  // Time, which maps back to Europe/Berlin.
  const std::pair<std::string_view, std::string_view> reverse[] = {
      {"Etc/UTC", "UTC"},
      {"Etc/GMT", "UTC"},
      {"UTC", "UTC"},
      {"Europe/Berlin", "W. Europe Standard Time"},
      {"Europe/Amsterdam", "W. Europe Standard Time"},
      {"Europe/Prague", "Central European Standard Time"},
      {"Europe/Budapest", "Central Europe Standard Time"},
      {"Asia/Kolkata", "India Standard Time"},
      {"Asia/Calcutta", "India Standard Time"},
      {"Europe/Kyiv", "FLE Standard Time"},
      {"Europe/Kiev", "FLE Standard Time"},
      {"Europe/Helsinki", "FLE Standard Time"},
      {"Asia/Kathmandu", "Nepal Standard Time"},
      {"America/Argentina/Buenos_Aires", "Argentina Standard Time"},
  };
  for (const auto& [iana, windows] : reverse) EXPECT_EQ(windows_zone_for_iana(iana), windows) << iana;
  // This direction reports an unknown name as nullopt instead of passing it through.
  EXPECT_EQ(windows_zone_for_iana("Mars/Olympus"), std::nullopt);
  // Every IANA name the forward table gives exists in the zone database.
  for (std::string_view w : {"Pacific Standard Time", "Nepal Standard Time", "Myanmar Standard Time",
                             "India Standard Time", "FLE Standard Time"}) {
    EXPECT_TRUE(quillpost_ical::protocol::zone_exists(iana_for_windows_zone(w))) << w;
  }
}

TEST(ZoneNames, UtcZonesAreThoseWithoutAnyOffset) {
  // The decision rests on the zone's offsets, not on how its name looks: aliases such as Zulu
  // qualify, while Etc/GMT+1, which lies an hour behind UTC, does not. Names are case-sensitive,
  // so "utc" is not found.
  for (std::string_view zone : {"UTC", "Etc/UTC", "Zulu", "Etc/GMT", "Etc/Universal"})
    EXPECT_TRUE(quillpost_ical::protocol::zone_is_utc(zone)) << zone;
  // London keeps GMT in winter only; Abidjan had its own mean time before 1912; a name the database
  // does not hold is no zone at all.
  for (std::string_view zone : {"Europe/London", "Africa/Abidjan", "Etc/GMT+1", "utc", "", "Mars/Olympus"})
    EXPECT_FALSE(quillpost_ical::protocol::zone_is_utc(zone)) << zone;
}

}  // namespace
