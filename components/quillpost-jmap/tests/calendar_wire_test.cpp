// Calendar events between iCalendar resources and JSCalendar objects: round trips over a table of real-world
// events, the members each iCalendar property lands in, the server object's revision, and the refusals.

#include <gtest/gtest.h>

#include "calendar_wire.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_ical/component.hpp"
#include "quillpost_ical/event_calendar.hpp"

namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::provider::ProviderError;
using quillpost_jmap::Json;
namespace wire = quillpost_jmap::calendar_wire;

// The local account handed to each event_to_icalendar call here. It has no influence on the
// calendar text; RemoteIdsOfSharedAccounts checks that it comes back unchanged as
// remote.account_id, even when the event belongs to another server account.
const LocalId kWireAccount = LocalId::from_row(3);

// Both arguments are spliced in as they stand, so each non-empty piece must end with CRLF, or its
// last line runs into the one that follows. The extra text goes before the events, where
// calendar-level lines and time zone definitions can stand.
std::string calendar(const std::string& body, const std::string& extra = "") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n" + extra + body + "END:VCALENDAR\r\n";
}

// The VEVENT lines of a calendar text, unfolded, each as written, in order, without DTSTAMP.
std::vector<std::string> event_lines(const std::string& text) {
  auto component = quillpost_ical::protocol::read_component(text);
  // A non-fatal check, because the fatal ASSERT macros return void and cannot be used in a
  // function that returns a value. The failure is recorded here, and the early return below keeps
  // the empty result from being dereferenced.
  EXPECT_TRUE(component.has_value()) << text;
  std::vector<std::string> out;
  if (!component) return out;
  // A named std::function rather than auto, since the lambda calls itself for nested components
  // and has to capture its own name by reference.
  std::function<void(const quillpost_ical::protocol::Component&)> walk =
      [&](const quillpost_ical::protocol::Component& c) {
        // The calendar's own properties are passed over, because PRODID and the like belong to
        // whoever wrote the text and would differ after a round trip. Only its child components
        // are listed.
        if (c.name == "VCALENDAR") {
          for (const auto& child : c.components) walk(child);
          return;
        }
        out.push_back("BEGIN:" + c.name);
        std::vector<std::string> lines;
        for (const auto& p : c.properties) lines.push_back(quillpost_ical::protocol::property_line(p));
        // Sorting within one component makes two texts compare equal when they differ only in
        // property order. Nothing is filtered out, so a DTSTAMP that the reader yields is listed
        // like the rest. Expected lists written by hand in the tests below must follow this byte
        // order, for example ATTENDEE before DTSTART before UID.
        std::sort(lines.begin(), lines.end());
        out.insert(out.end(), lines.begin(), lines.end());
        // Nested components come after the sorted properties and before the END line of their
        // parent, in the order they were read. The order of alarms in an event, and of the events
        // themselves, therefore does count in a comparison.
        for (const auto& child : c.components) walk(child);
        out.push_back("END:" + c.name);
      };
  walk(*component);
  return out;
}

// The resource read into JSCalendar as the server would store it, then read back as the server answers it.
std::string round_trip(const std::string& text) {
  auto event = wire::resource_to_jscalendar(text);
  EXPECT_TRUE(event.has_value()) << (event ? "" : event.error().display_text());
  if (!event) return {};
  // The converted object has no server members yet, so they are added to a copy. The id is
  // required: event_to_icalendar refuses an object without one. The utcStart is one fixed instant
  // whatever the event's start is, so a conversion that took its time from there would show up as
  // a changed DTSTART.
  Json stored = *event;
  stored["id"] = "e1";
  stored["calendarIds"] = Json{{"c1", true}};
  stored["utcStart"] = "2025-01-01T00:00:00Z";
  auto back = wire::event_to_icalendar(kWireAccount, "u1", "u1", stored);
  EXPECT_TRUE(back.has_value()) << (back ? "" : back.error().display_text());
  // Empty when the way back failed, as it is when the way out failed above. The failure is already
  // recorded by then, and the caller goes on with the empty text.
  return back ? back->ical : std::string();
}

// One row of the round trip table. The name becomes the suffix of the test's name, so it must be
// unique and made of letters, digits and underscores only. The events are complete components with
// CRLF line ends, the master before its overrides; no expected output is given, because the source
// is its own expectation.
struct RoundTripCase {
  const char* name;
  std::string vevents;
  std::string calendar_extra = "";
};

// Holds no state of its own; it only gives the parameterised test its RoundTripCase through
// GetParam.
class CalendarRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Runs source to JSCalendar and back, then compares the two texts through event_lines. Property
// order is levelled out, but the text of each property is not, so a new row must spell its lines
// the way the converter writes them: a difference in parameters or value that survives
// read_component and property_line fails the test.
TEST_P(CalendarRoundTrip, KeepsEveryLineOfTheEvents) {
  const auto& c = GetParam();
  std::string source = calendar(c.vevents, c.calendar_extra);
  std::string back = round_trip(source);
  auto want = event_lines(source);
  auto got = event_lines(back);
  // Time zones of the database are named, not embedded: compare the events only.
  auto events_only = [](std::vector<std::string> lines) {
    std::vector<std::string> out;
    bool in_zone = false;
    for (auto& line : lines) {
      // The order of these three steps drops both border lines. The flag is set before the line is
      // considered for copying, so BEGIN:VTIMEZONE is left out, and cleared only afterwards, so
      // END:VTIMEZONE is left out too, along with the STANDARD and DAYLIGHT parts between them.
      if (line == "BEGIN:VTIMEZONE") in_zone = true;
      if (!in_zone) out.push_back(line);
      if (line == "END:VTIMEZONE") in_zone = false;
    }
    return out;
  };
  EXPECT_EQ(events_only(got), events_only(want)) << back;
  // The text the program stores must pass its own checks.
  auto parsed = quillpost_ical::protocol::parse_event_calendar(back, "UTC");
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().display_text()) << back;
}

// Each row guards something a conversion could lose. DURATION must not turn into DTEND; the flight
// from 10:00 London to 13:00 New York lasts eight hours and must keep its second zone; two dates
// in one EXDATE stay on one line. Exceptions and overrides match real occurrences: every second
// week from Monday 3 March gives 17 March, excluded, and 31 March, moved. An override without the
// master's LOCATION, people or alarm must come back without them rather than inherit them.
// Properties with no JSCalendar member must survive as well.
INSTANTIATE_TEST_SUITE_P(
    RealWorldEvents, CalendarRoundTrip,
    ::testing::Values(
        RoundTripCase{
            "timed_in_zone_with_texts",
            "BEGIN:VEVENT\r\nUID:plain-1\r\nDTSTAMP:20250101T090000Z\r\n"
            "DTSTART;TZID=Europe/Berlin:20250310T090000\r\nDTEND;TZID=Europe/Berlin:20250310T103000\r\n"
            "SUMMARY;LANGUAGE=de:Planung\\, Teil 1\r\nDESCRIPTION:Line one\\nLine two\\; done\r\n"
            "LOCATION:Room 4\r\nSTATUS:CONFIRMED\r\nTRANSP:OPAQUE\r\nCLASS:PRIVATE\r\nPRIORITY:5\r\n"
            "SEQUENCE:2\r\nCREATED:20241231T100000Z\r\nEND:VEVENT\r\n"},
        RoundTripCase{"all_day_over_three_days",
                      "BEGIN:VEVENT\r\nUID:allday\r\nDTSTAMP:20250101T090000Z\r\n"
                      "DTSTART;VALUE=DATE:20250704\r\nDTEND;VALUE=DATE:20250707\r\nSUMMARY:Holiday\r\n"
                      "TRANSP:TRANSPARENT\r\nEND:VEVENT\r\n"},
        RoundTripCase{"utc_with_duration",
                      "BEGIN:VEVENT\r\nUID:utc\r\nDTSTAMP:20250101T090000Z\r\nDTSTART:20250310T140000Z\r\n"
                      "DURATION:PT45M\r\nSUMMARY:Call\r\nEND:VEVENT\r\n"},
        RoundTripCase{
            "floating_time",
            "BEGIN:VEVENT\r\nUID:floating\r\nDTSTAMP:20250101T090000Z\r\nDTSTART:20250310T070000\r\n"
            "DTEND:20250310T073000\r\nSUMMARY:Run\r\nEND:VEVENT\r\n"},
        RoundTripCase{
            "end_in_another_zone",
            "BEGIN:VEVENT\r\nUID:flight\r\nDTSTAMP:20250101T090000Z\r\n"
            "DTSTART;TZID=Europe/London:20250601T100000\r\nDTEND;TZID=America/New_York:20250601T130000\r\n"
            "SUMMARY:Flight\r\nEND:VEVENT\r\n"},
        RoundTripCase{
            "weekly_series_with_exception_and_override",
            "BEGIN:VEVENT\r\nUID:weekly\r\nDTSTAMP:20250101T090000Z\r\n"
            "DTSTART;TZID=Europe/Berlin:20250303T100000\r\nDTEND;TZID=Europe/Berlin:20250303T110000\r\n"
            "RRULE:FREQ=WEEKLY;UNTIL=20250630T080000Z;INTERVAL=2;BYDAY=MO,WE;WKST=MO\r\n"
            "EXDATE;TZID=Europe/Berlin:20250317T100000\r\nSUMMARY:Stand-up\r\nLOCATION:Room 1\r\n"
            "END:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:weekly\r\nDTSTAMP:20250101T090000Z\r\n"
            "RECURRENCE-ID;TZID=Europe/Berlin:20250331T100000\r\n"
            "DTSTART;TZID=Europe/Berlin:20250331T120000\r\nDTEND;TZID=Europe/Berlin:20250331T130000\r\n"
            "SUMMARY:Stand-up (moved)\r\nEND:VEVENT\r\n"},
        RoundTripCase{
            "monthly_last_friday_with_extra_date",
            "BEGIN:VEVENT\r\nUID:monthly\r\nDTSTAMP:20250101T090000Z\r\nDTSTART:20250131T150000Z\r\n"
            "DTEND:20250131T160000Z\r\nRRULE:FREQ=MONTHLY;COUNT=6;BYDAY=-1FR\r\n"
            "RDATE:20250415T150000Z\r\nSUMMARY:Review\r\nEND:VEVENT\r\n"},
        RoundTripCase{
            "yearly_all_day_birthday",
            "BEGIN:VEVENT\r\nUID:birthday\r\nDTSTAMP:20250101T090000Z\r\nDTSTART;VALUE=DATE:20250212\r\n"
            "DTEND;VALUE=DATE:20250213\r\nRRULE:FREQ=YEARLY;BYMONTHDAY=12;BYMONTH=2\r\n"
            "SUMMARY:Birthday\r\nEND:VEVENT\r\n"},
        RoundTripCase{
            "override_that_drops_location_and_people",
            "BEGIN:VEVENT\r\nUID:drop\r\nDTSTAMP:20250101T090000Z\r\nDTSTART:20250303T090000Z\r\n"
            "DTEND:20250303T100000Z\r\nRRULE:FREQ=DAILY;COUNT=5\r\nSUMMARY:Sync\r\nLOCATION:Room 9\r\n"
            "ORGANIZER:mailto:ann@example.org\r\nATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\n"
            "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nDESCRIPTION:Soon\r\nEND:VALARM\r\n"
            "END:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:drop\r\nDTSTAMP:20250101T090000Z\r\nRECURRENCE-ID:20250305T090000Z\r\n"
            "DTSTART:20250305T090000Z\r\nDTEND:20250305T093000Z\r\nSUMMARY:Sync (short)\r\n"
            "STATUS:CANCELLED\r\nEND:VEVENT\r\n"},
        RoundTripCase{
            "all_day_series_with_moved_day",
            "BEGIN:VEVENT\r\nUID:days\r\nDTSTAMP:20250101T090000Z\r\nDTSTART;VALUE=DATE:20250106\r\n"
            "DTEND;VALUE=DATE:20250107\r\nRRULE:FREQ=WEEKLY;UNTIL=20250331;BYDAY=MO\r\n"
            "EXDATE;VALUE=DATE:20250113,20250120\r\nSUMMARY:Bins\r\nEND:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:days\r\nDTSTAMP:20250101T090000Z\r\n"
            "RECURRENCE-ID;VALUE=DATE:20250127\r\nDTSTART;VALUE=DATE:20250128\r\n"
            "DTEND;VALUE=DATE:20250129\r\nSUMMARY:Bins\r\nEND:VEVENT\r\n"},
        RoundTripCase{
            "meeting_with_participants",
            "BEGIN:VEVENT\r\nUID:meeting\r\nDTSTAMP:20250101T090000Z\r\n"
            "DTSTART;TZID=America/New_York:20250310T090000\r\n"
            "DTEND;TZID=America/New_York:20250310T100000\r\nSUMMARY:Budget\r\n"
            "ORGANIZER;CN=Ann Lee:mailto:ann@example.org\r\n"
            "ATTENDEE;CN=Ann Lee;PARTSTAT=ACCEPTED;ROLE=CHAIR:mailto:ann@example.org\r\n"
            "ATTENDEE;CN=\"Doe, Bob\";PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:bob@example.org\r\n"
            "ATTENDEE;CUTYPE=ROOM;PARTSTAT=TENTATIVE;ROLE=NON-PARTICIPANT:mailto:room@example.org\r\n"
            "ATTENDEE;PARTSTAT=DECLINED;ROLE=OPT-PARTICIPANT;DELEGATED-TO=\"mailto:x@example.org\":"
            "mailto:cy@example.org\r\nEND:VEVENT\r\n"},
        RoundTripCase{"organizer_who_does_not_attend",
                      "BEGIN:VEVENT\r\nUID:org\r\nDTSTAMP:20250101T090000Z\r\nDTSTART:20250310T090000Z\r\n"
                      "DTEND:20250310T100000Z\r\nORGANIZER;CN=Boss;SENT-BY=\"mailto:pa@example.org\":"
                      "mailto:boss@example.org\r\nATTENDEE;PARTSTAT=ACCEPTED:mailto:me@example.org\r\n"
                      "END:VEVENT\r\n"},
        RoundTripCase{
            "alerts_of_every_kind",
            "BEGIN:VEVENT\r\nUID:alerts\r\nDTSTAMP:20250101T090000Z\r\nDTSTART:20250310T090000Z\r\n"
            "DTEND:20250310T100000Z\r\nSUMMARY:Dentist\r\n"
            "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:Reminder\r\nEND:VALARM\r\n"
            "BEGIN:VALARM\r\nACTION:EMAIL\r\nTRIGGER;RELATED=END:PT0S\r\nSUMMARY:Done?\r\n"
            "DESCRIPTION:Mail\r\nATTENDEE:mailto:me@example.org\r\nEND:VALARM\r\n"
            "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER;VALUE=DATE-TIME:20250309T180000Z\r\n"
            "REPEAT:2\r\nDURATION:PT5M\r\nEND:VALARM\r\nEND:VEVENT\r\n"},
        RoundTripCase{"properties_without_members",
                      "BEGIN:VEVENT\r\nUID:extras\r\nDTSTAMP:20250101T090000Z\r\nDTSTART:20250310T090000Z\r\n"
                      "DTEND:20250310T100000Z\r\nCATEGORIES:Work,Travel\r\nURL:https://example.org/e\r\n"
                      "X-VENDOR-FLAG;X-P=1:yes\r\nGEO:48.1;11.5\r\n"
                      "ATTACH;FMTTYPE=text/plain:https://example.org/a.txt\r\nEND:VEVENT\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Looks at the JSCalendar object itself, which the round trips cannot do: two errors that cancel
// each other out on the way there and back would go unnoticed in them.
TEST(CalendarWire, MembersOfAConvertedSeries) {
  // Three kinds of exception in one series at 10:00 Berlin time: an EXDATE in UTC, an override
  // whose RECURRENCE-ID is in UTC, and one whose RECURRENCE-ID is in Berlin time. Before the clock
  // change at the end of March, 09:00Z is 10:00 in Berlin, so each of them names a regular
  // occurrence.
  std::string source = calendar(
      "BEGIN:VEVENT\r\nUID:s1\r\nDTSTAMP:20250101T090000Z\r\nDTSTART;TZID=Europe/Berlin:20250303T100000\r\n"
      "DTEND;TZID=Europe/Berlin:20250303T113000\r\nRRULE:FREQ=DAILY;UNTIL=20250310T090000Z\r\n"
      "EXDATE:20250305T090000Z\r\nSUMMARY:Daily\r\n"
      "ORGANIZER:mailto:ann@example.org\r\nATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:s1\r\nDTSTAMP:20250101T090000Z\r\nRECURRENCE-ID:20250304T090000Z\r\n"
      "DTSTART;TZID=Europe/Berlin:20250304T100000\r\nDTEND;TZID=Europe/Berlin:20250304T113000\r\n"
      "SUMMARY:Daily (agenda)\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:s1\r\nDTSTAMP:20250101T090000Z\r\nRECURRENCE-ID;TZID=Europe/"
      "Berlin:20250306T100000\r\n"
      "DTSTART;TZID=Europe/Berlin:20250306T140000\r\nDTEND;TZID=Europe/Berlin:20250306T153000\r\n"
      "SUMMARY:Daily\r\nEND:VEVENT\r\n");
  auto event = wire::resource_to_jscalendar(source);
  ASSERT_TRUE(event.has_value()) << event.error().display_text();
  // Through a const reference operator[] cannot insert, so looking up a member does not add a null
  // one to the object under test. In return the member has to exist.
  const Json& e = *event;
  EXPECT_EQ(e["@type"], "Event");
  EXPECT_EQ(e["uid"], "s1");
  EXPECT_EQ(e["start"], "2025-03-03T10:00:00");
  EXPECT_EQ(e["timeZone"], "Europe/Berlin");
  // From DTEND, which has no member of its own: 10:00 to 11:30 in the same zone gives one and a
  // half hours.
  EXPECT_EQ(e["duration"], "PT1H30M");
  EXPECT_EQ(e["title"], "Daily");
  ASSERT_EQ(e["recurrenceRules"].size(), 1u);
  EXPECT_EQ(e["recurrenceRules"][0]["frequency"], "daily");
  EXPECT_EQ(e["recurrenceRules"][0]["until"], "2025-03-10T10:00:00");  // UTC until read as Berlin time
  // Overrides keyed by the occurrence's Berlin time whatever zone their RECURRENCE-ID was written in.
  const Json& overrides = e["recurrenceOverrides"];
  // One entry from the EXDATE and one from each of the two override components. A key left in UTC,
  // such as 2025-03-04T09:00:00, would match no occurrence of a series whose start is local time.
  ASSERT_EQ(overrides.size(), 3u) << overrides.dump();
  EXPECT_EQ(overrides["2025-03-05T10:00:00"], (Json{{"excluded", true}}));
  // An override holds only what differs from the master. On 4 March that is the title. On 6 March
  // the start moves to 14:00 while SUMMARY is again "Daily", so no title may appear in the patch.
  EXPECT_EQ(overrides["2025-03-04T10:00:00"]["title"], "Daily (agenda)");
  EXPECT_EQ(overrides["2025-03-06T10:00:00"]["start"], "2025-03-06T14:00:00");
  EXPECT_FALSE(overrides["2025-03-06T10:00:00"].contains("title"));
  // The organizer attends nothing here; the attendee keeps the answer.
  EXPECT_EQ(e["replyTo"]["imip"], "mailto:ann@example.org");
  // The ids of participants are chosen by the converter, so the test counts roles instead of
  // looking up keys. Ann and Bob have different addresses, which is why one owner and one attendee
  // are expected as separate roles.
  int owners = 0, attendees = 0;
  for (const auto& [id, p] : e["participants"].items()) {
    if (p["roles"].value("owner", false)) ++owners;
    if (p["roles"].value("attendee", false)) {
      ++attendees;
      EXPECT_EQ(p["participationStatus"], "accepted");
    }
  }
  EXPECT_EQ(owners, 1);
  EXPECT_EQ(attendees, 1);
  ASSERT_EQ(e["alerts"].size(), 1u);
  // Reached through begin() because the alert's key is the converter's choice as well. The sign
  // stays in the offset: a negative one lies before the start.
  EXPECT_EQ(e["alerts"].begin()->at("trigger")["offset"], "-PT10M");
  // A zone of the database leaves no TZID text behind.
  EXPECT_FALSE(e["iCalendar"]["convertedProperties"]["start"]["parameters"].contains("tzid")) << e.dump();
}

// Without any iCalendar member the text has to be built from the JSCalendar members alone. The
// result is read by the calendar reader rather than compared line by line, so the test fixes the
// meaning of the event and only a few of its lines.
TEST(CalendarWire, ServerObjectWithoutIcalendarDetails) {
  // What another client may have written: JSCalendar members only.
  Json event{
      {"@type", "Event"},
      {"id", "ev9"},
      {"uid", "from-web"},
      {"calendarIds", Json{{"c1", true}}},
      {"isDraft", false},
      {"utcStart", "2025-05-01T06:00:00Z"},
      {"title", "Lunch"},
      {"start", "2025-05-01T08:00:00"},
      {"timeZone", "Europe/Paris"},
      {"duration", "PT1H"},
      {"recurrenceRules", Json::array({Json{{"@type", "RecurrenceRule"},
                                            {"frequency", "weekly"},
                                            {"count", 3},
                                            {"byDay", Json::array({Json{{"day", "th"}}})}}})},
      {"recurrenceOverrides", Json{{"2025-05-08T08:00:00", Json{{"title", "Lunch with Sam"}}}}},
      {"participants", Json{{"a", Json{{"@type", "Participant"},
                                       {"name", "Sam"},
                                       {"email", "sam@example.org"},
                                       {"roles", Json{{"attendee", true}}},
                                       {"participationStatus", "tentative"}}}}},
      {"alerts", Json{{"x", Json{{"@type", "Alert"},
                                 {"trigger", Json{{"@type", "OffsetTrigger"}, {"offset", "-PT5M"}}}}}}}};
  auto read = wire::event_to_icalendar(kWireAccount, "u1", "u1", event);
  ASSERT_TRUE(read.has_value()) << read.error().display_text();
  auto parsed = quillpost_ical::protocol::parse_event_calendar(read->ical, "UTC");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display_text() << read->ical;
  // The master and the one overridden occurrence. The title patch for 8 May, the second Thursday
  // of the series, has to become a full VEVENT of its own, written after the master.
  ASSERT_EQ(parsed->events.size(), 2u) << read->ical;
  const auto& master = parsed->events[0];
  EXPECT_EQ(master.title, "Lunch");
  // 08:00 in Paris is 06:00Z on 1 May, as summer time puts the zone two hours ahead. The number is
  // the instant worked out from start and timeZone.
  EXPECT_EQ(master.start.unix_seconds, 1746079200);  // 06:00Z
  EXPECT_EQ(master.start_tzid, std::optional<std::string>("Europe/Paris"));
  ASSERT_TRUE(master.fields.has_value());
  ASSERT_EQ(master.fields->attendees.size(), 1u);
  EXPECT_EQ(master.fields->attendees[0].address.email, "sam@example.org");
  EXPECT_EQ(master.fields->attendees[0].partstat, quillpost_contracts::model::PartStat::Tentative);
  ASSERT_EQ(master.fields->reminders.size(), 1u);
  // The offset "-PT5M" is five minutes before the start; the reader counts that direction as
  // positive.
  EXPECT_EQ(master.fields->reminders[0].minutes_before, 5);
  EXPECT_EQ(parsed->events[1].title, "Lunch with Sam");
  EXPECT_NE(read->ical.find("RRULE:FREQ=WEEKLY;COUNT=3;BYDAY=TH"), std::string::npos) << read->ical;
  EXPECT_NE(read->ical.find("PRODID:-//Quillpost//JMAP//EN"), std::string::npos);
  // A plain search of the whole text, which works because none of these strings occurs in the
  // event's own texts. The id "ev9" differs from the uid "from-web" for that reason: the uid must
  // be written and the server id must not.
  for (const char* server_only : {"isDraft", "utcStart", "calendarIds", "ev9"})
    EXPECT_EQ(read->ical.find(server_only), std::string::npos) << server_only;
}

// Patch keys are JSON pointers without the leading slash. In
// "participants/a~11/participationStatus" the middle part reads as "a", then "~1" for a slash,
// then "1", so it names participant "a/1". Splitting must come before unescaping, or the slash
// inside the id would be taken for a separator.
TEST(CalendarWire, OverridesPatchedByPath) {
  // Replies to one occurrence as servers write them: a path into the participant.
  Json event = Json::parse(R"({
    "@type":"Event","id":"e1","uid":"p","start":"2025-03-03T09:00:00","timeZone":"Etc/UTC","duration":"PT1H",
    "title":"Standup","recurrenceRules":[{"@type":"RecurrenceRule","frequency":"daily","count":3}],
    "participants":{"a/1":{"@type":"Participant","sendTo":{"imip":"mailto:ann@example.org"},
                         "roles":{"attendee":true},"participationStatus":"accepted"},
                    "b":{"@type":"Participant","sendTo":{"imip":"mailto:bob@example.org"},
                         "roles":{"attendee":true}}},
    "recurrenceOverrides":{"2025-03-04T09:00:00":{"participants/a~11/participationStatus":"declined",
                                                  "participants/b":null,"locations":{"l":{"name":"Hall"}}}}})");
  auto read = wire::event_to_icalendar(kWireAccount, "u1", "u1", event);
  ASSERT_TRUE(read.has_value()) << read.error().display_text();
  auto lines = event_lines(read->ical);
  // The search starts one past the first line, which is the master's BEGIN:VEVENT, so it finds the
  // second event. Everything from there to the end belongs to the single overridden occurrence.
  auto override_start = std::find(lines.begin() + 1, lines.end(), "BEGIN:VEVENT");
  ASSERT_NE(override_start, lines.end()) << read->ical;
  std::vector<std::string> occurrence(override_start, lines.end());
  // Only the status changed: Ann's address and role come from the master, her "accepted" is
  // replaced by the patch.
  EXPECT_NE(
      std::find(occurrence.begin(), occurrence.end(), "ATTENDEE;PARTSTAT=DECLINED:mailto:ann@example.org"),
      occurrence.end())
      << read->ical;
  EXPECT_NE(std::find(occurrence.begin(), occurrence.end(), "LOCATION:Hall"), occurrence.end()) << read->ical;
  // A null in a patch removes the member, so Bob must be gone from this occurrence although the
  // series still lists him.
  for (const auto& line : occurrence) EXPECT_EQ(line.find("bob@"), std::string::npos) << line;
  // A path through something that is not an object, or through a member that is not there, cannot be applied.
  for (const char* path : {"title/x", "locations/l/name", "participants/zz/name", "participants/a~2/name"}) {
    // Replaces the whole set of overrides, including the patch above that supplied a location, so
    // that each path is tried against the bare series.
    event["recurrenceOverrides"] = Json{{"2025-03-04T09:00:00", Json{{path, "y"}}}};
    auto bad = wire::event_to_icalendar(kWireAccount, "u1", "u1", event);
    ASSERT_FALSE(bad.has_value()) << path;
    // One patch that cannot be applied fails the whole event. The occurrence is not quietly
    // written with the master's values.
    EXPECT_EQ(bad.error(), ProviderError::protocol("Cannot convert JSCalendar event")) << path;
  }
}

// The revision stands for the server's object, not for the calendar text. Objects a and b differ
// only in the order of their members and share a revision. Object c has another utcStart and d
// gains calendarIds; both get a new revision although their calendar text is the same as a's.
// Equal text therefore does not mean an equal revision.
TEST(CalendarWire, RevisionCoversEveryMemberButNotItsOrder) {
  Json a =
      Json::parse(R"({"@type":"Event","id":"e1","uid":"u","start":"2025-01-01T10:00:00","utcStart":"x"})");
  Json b =
      Json::parse(R"({"utcStart":"x","start":"2025-01-01T10:00:00","uid":"u","id":"e1","@type":"Event"})");
  Json c = a;
  c["utcStart"] = "y";
  Json d = a;
  d["calendarIds"] = Json{{"c2", true}};
  auto ra = wire::event_to_icalendar(kWireAccount, "u1", "u1", a);
  auto rb = wire::event_to_icalendar(kWireAccount, "u1", "u1", b);
  auto rc = wire::event_to_icalendar(kWireAccount, "u1", "u1", c);
  auto rd = wire::event_to_icalendar(kWireAccount, "u1", "u1", d);
  ASSERT_TRUE(ra && rb && rc && rd);
  EXPECT_TRUE(ra->remote.remote_rev->starts_with("ical-v2:"));
  // The prefix "ical-v2:" is 8 characters long and the digest follows as 64 hexadecimal digits.
  EXPECT_EQ(ra->remote.remote_rev->size(), 8u + 64u);
  EXPECT_EQ(ra->remote.remote_rev, rb->remote.remote_rev);
  EXPECT_NE(ra->remote.remote_rev, rc->remote.remote_rev);
  EXPECT_NE(ra->remote.remote_rev, rd->remote.remote_rev);
  EXPECT_EQ(ra->ical, rc->ical);
  EXPECT_EQ(ra->ical, rd->ical);
}

// The revision is the digest of the compact text with members in byte order, texts with only the escapes
// JSON requires, integers in decimal and other numbers in their shortest form that reads back the same.
TEST(CalendarWire, CanonicalTextOfARevision) {
  // Pairs of JSON input and expected text. The shorter of plain and exponent form wins: 0.001
  // becomes 1e-3, four characters instead of five, while 0.5 stays, since 5e-1 is longer. At equal
  // length the plain form is kept, as 100 is against 1e2. Exponents have no plus sign and no
  // leading zeros. The largest unsigned 64-bit integer must keep all its digits, which a detour
  // through a double would change.
  const std::pair<const char*, const char*> cases[] = {
      {"1e-7", "1e-7"},
      {"1E+100", "1e100"},
      {"1.0", "1"},
      {"100.0", "100"},
      {"0.5", "0.5"},
      {"-2.50e-10", "-2.5e-10"},
      {"123.456", "123.456"},
      {"0.001", "1e-3"},
      {"1e21", "1e21"},
      {"12345678.9", "12345678.9"},
      {"-0.0", "-0"},
      {"7", "7"},
      {"-3", "-3"},
      {"18446744073709551615", "18446744073709551615"},
      {R"({"b":[true,null],"a":"\u0001\t\"\\/\u00e9"})",
       "{\"a\":\"\\u0001\\t\\\"\\\\/\u00e9\",\"b\":[true,null]}"},
  };
  for (const auto& [json, text] : cases) {
    EXPECT_EQ(wire::canonical_text(Json::parse(json)), text) << json;
  }
  Json event = Json::parse(R"({"@type":"Event","id":"e1","uid":"u","start":"2025-01-01T10:00:00",)"
                           R"("x-weight":1e-7})");
  auto read = wire::event_to_icalendar(kWireAccount, "u1", "u1", event);
  ASSERT_TRUE(read.has_value()) << read.error().display_text();
  // Written by hand in byte order, where "@" sorts before the lower-case letters and "start"
  // before "uid", unlike the input above. The id and the x-weight member, neither of which reaches
  // the calendar text, are part of it, so the digest below proves that they count.
  const std::string canonical =
      R"({"@type":"Event","id":"e1","start":"2025-01-01T10:00:00","uid":"u","x-weight":1e-7})";
  EXPECT_EQ(read->remote.remote_rev,
            "ical-v2:" + quillpost_contracts::identity::fingerprint_to_hex(
                             quillpost_contracts::identity::fingerprint_of(canonical)));
}

// The two strings before the event are compared: when they are equal the server's id is used
// alone, and when they differ the owning account is put in front of it. This keeps an "e7" of the
// user's own apart from an "e7" of a shared account. The local account id stays the same in both
// cases.
TEST(CalendarWire, RemoteIdsOfSharedAccounts) {
  Json event = Json::parse(R"({"@type":"Event","id":"e7","uid":"u","start":"2025-01-01T10:00:00"})");
  auto own = wire::event_to_icalendar(kWireAccount, "u1", "u1", event);
  auto shared = wire::event_to_icalendar(kWireAccount, "u1", "acct2", event);
  ASSERT_TRUE(own && shared);
  EXPECT_EQ(own->remote.remote_id, "e7");
  EXPECT_EQ(shared->remote.remote_id, "j1:5:acct2:e7");
  EXPECT_EQ(shared->remote.account_id, kWireAccount);
}

TEST(CalendarWire, ServerObjectsThatCannotBeRead) {
  // The messages follow the kind of problem. A missing id or a uid that is no string is a missing
  // field; a wrong @type, an empty uid, no start or a rule without a frequency makes the event
  // invalid; a tab in the id is reported against the id. A value of the right type that means
  // nothing, such as 30 February or "1 hour", fails in the conversion.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"@type":"Event","uid":"u","start":"2025-01-01T10:00:00"})", "JMAP result field is missing"},
      {R"({"@type":"Event","id":"e","uid":5,"start":"2025-01-01T10:00:00"})", "JMAP result field is missing"},
      {R"({"@type":"Task","id":"e","uid":"u","start":"2025-01-01T10:00:00"})", "Invalid JSCalendar event"},
      {R"({"@type":"Event","id":"e","uid":"","start":"2025-01-01T10:00:00"})", "Invalid JSCalendar event"},
      {R"({"@type":"Event","id":"e","uid":"u"})", "Invalid JSCalendar event"},
      {R"({"@type":"Event","id":"e\t","uid":"u","start":"2025-01-01T10:00:00"})", "Invalid remote item ID"},
      {R"({"@type":"Event","id":"e","uid":"u","start":"2025-02-30T10:00:00"})",
       "Cannot convert JSCalendar event"},
      {R"({"@type":"Event","id":"e","uid":"u","start":"2025-01-01T10:00:00","duration":"1 hour"})",
       "Cannot convert JSCalendar event"},
      {R"({"@type":"Event","id":"e","uid":"u","start":"2025-01-01T10:00:00","recurrenceRules":[{"count":2}]})",
       "Invalid JSCalendar event"},
  };
  for (const auto& c : cases) {
    auto read = wire::event_to_icalendar(kWireAccount, "u1", "u1", Json::parse(c.json));
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_EQ(read.error(), ProviderError::protocol(c.error)) << c.json << " " << read.error().display_text();
  }
}

// Texts of a server's event that hold control characters: those a calendar text may not carry are dropped
// on the way in, every other character stays, and the resource goes back to the server as it was read.
TEST(CalendarWire, ControlCharactersInServerTexts) {
  // The member's text as the server sends it and as it must return after both conversions. "\r\n"
  // loses only its carriage return, because a calendar text can carry a line feed as an escape.
  // U+0085 is a control character too, but it is among those that stay. The literal is split after
  // "a\x01" since a hexadecimal escape would otherwise swallow the "b" that follows.
  struct Case {
    const char* member;
    std::string sent;
    std::string kept;
  } cases[] = {
      {"description", "\x7Fx", "x"},
      {"description",
       "a\x01"
       "b\x1F",
       "ab"},
      {"description", "one\r\ntwo", "one\ntwo"},
      {"description", "tab\there", "tab\there"},
      {"description", "next\u0085line", "next\u0085line"},
      {"title",
       "\x7F"
       "Plan\x08ning",
       "Planning"},
  };
  for (const auto& c : cases) {
    Json event = Json::parse(
        R"({"@type":"Event","id":"e1","uid":"s1","start":"2025-03-03T10:00:00","duration":"PT1H"})");
    event[c.member] = c.sent;
    auto read = wire::event_to_icalendar(kWireAccount, "u1", "u1", event);
    ASSERT_TRUE(read.has_value()) << c.member << " " << read.error().display_text();
    // Checked before the way back, so that a text the calendar reader rejects shows up as such
    // with the text printed.
    EXPECT_TRUE(quillpost_ical::protocol::read_component(read->ical).has_value()) << read->ical;
    auto sent = wire::resource_to_jscalendar(read->ical);
    ASSERT_TRUE(sent.has_value()) << c.member << " " << sent.error().display_text();
    EXPECT_EQ(sent->value("uid", ""), "s1");
    EXPECT_EQ(sent->value(c.member, ""), c.kept) << c.member;
  }
  // An identifier is not text to clean: a uid with a control character is not read.
  auto read = wire::event_to_icalendar(
      kWireAccount, "u1", "u1",
      Json::parse(R"({"@type":"Event","id":"e1","uid":"s\u00011","start":"2025-03-03T10:00:00"})"));
  // The JSON escape takes exactly four digits, so this uid is "s", U+0001 and "1". Dropping the
  // control character would yield "s1", the uid of another event, and the two would be taken for
  // one.
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), ProviderError::protocol("Invalid JSCalendar event"));
}

// Kept iCalendar details of a server's event whose names no calendar text can hold are left out; the rest
// of the event, and the details that can be written, still go back to the server.
TEST(CalendarWire, KeptPropertiesWithNamesNoCalendarTextHolds) {
  // Each kept entry is a name, its parameters and a value. Written out unchecked, the second one
  // would become the line END:VEVENT and close the event early; the first has brackets and a comma
  // in its name, and the third has no name at all. The fourth is fine except for two of its
  // parameters.
  auto event = Json::parse(R"({"@type":"Event","id":"e1","uid":"s1","start":"2025-03-03T10:00:00",
      "title":"Kept","iCalendar":{"properties":[["x]],stom",{},"v"],["END",{},"VEVENT"],["",{},"v"],
      ["X-KEPT",{"x-ok":"1","bad name":"2","":"3"},"value"]]}})");
  auto read = wire::event_to_icalendar(kWireAccount, "u1", "u1", event);
  ASSERT_TRUE(read.has_value()) << read.error().display_text();
  // A bad parameter name costs only that parameter, while a bad property name costs the whole
  // property. X-KEPT therefore stays with X-OK alone, and the names come out in upper case.
  EXPECT_EQ(event_lines(read->ical),
            (std::vector<std::string>{"BEGIN:VEVENT", "DTSTART:20250303T100000", "SUMMARY:Kept", "UID:s1",
                                      "X-KEPT;X-OK=1:value", "END:VEVENT"}));
  auto sent = wire::resource_to_jscalendar(read->ical);
  ASSERT_TRUE(sent.has_value()) << sent.error().display_text();
  EXPECT_EQ(sent->value("title", ""), "Kept");
}

// A server's event of zero length is written without an end, and goes back to the server without a
// duration, which is zero length there.
TEST(CalendarWire, ZeroLengthServerEvents) {
  // Different spellings of nothing: hours, minutes, days, and days with seconds. One row also
  // carries a kept parameter for the duration, and one is an all-day event, whose end is normally
  // counted in whole days.
  struct Case {
    const char* json;
    const char* duration;
  } cases[] = {
      {R"({"start":"2025-03-03T10:00:00","duration":"PT0H"})", "PT0S"},
      {R"({"start":"2025-03-03T10:00:00","duration":"P0DT0S","timeZone":"Europe/Berlin"})", "PT0S"},
      {R"({"start":"2025-03-03T10:00:00","duration":"PT0M","iCalendar":{"convertedProperties":)"
       R"({"duration":{"parameters":{"x-end":null}}}}})",
       "PT0S"},
      {R"({"start":"2025-03-03T00:00:00","showWithoutTime":true,"duration":"P0D"})", "PT0S"},
  };
  for (const auto& c : cases) {
    Json event = Json::parse(c.json);
    // Adds the members that the rows have in common. The rows must not set @type, id or uid
    // themselves, since update would overwrite them.
    event.update(Json::parse(R"({"@type":"Event","id":"e1","uid":"s1"})"));
    auto read = wire::event_to_icalendar(kWireAccount, "u1", "u1", event);
    ASSERT_TRUE(read.has_value()) << c.json << " " << read.error().display_text();
    auto sent = wire::resource_to_jscalendar(read->ical);
    ASSERT_TRUE(sent.has_value()) << read->ical << sent.error().display_text();
    // The default stands in for a missing duration, so the check accepts either an absent member
    // or an explicit "PT0S". A length made up on the way, such as a whole day for the all-day row,
    // would fail it.
    EXPECT_EQ(sent->value("duration", "PT0S"), c.duration) << read->ical;
    EXPECT_EQ(sent->value("start", ""), event["start"].get<std::string>()) << read->ical;
  }
}

// A server's member meant as a boolean but sent as another type counts as false; it used to throw out of
// the conversion.
TEST(CalendarWire, BooleansOfAnotherTypeCountAsFalse) {
  Json owner = Json::parse(R"({"@type":"Event","id":"e1","uid":"s1","start":"2025-03-03T10:00:00",)"
                           R"("duration":"PT1H","participants":{"p1":{"@type":"Participant",)"
                           R"("email":"bob@example.org","roles":{"owner":"yes","attendee":true}}}})");
  auto read = wire::event_to_icalendar(kWireAccount, "u1", "u1", owner);
  ASSERT_TRUE(read.has_value()) << read.error().display_text();
  // The string "yes" is not true, so Bob owns nothing and no ORGANIZER may be written. His
  // attendee role is a real true and keeps his address in the text.
  EXPECT_EQ(read->ical.find("ORGANIZER"), std::string::npos) << read->ical;
  EXPECT_NE(read->ical.find("mailto:bob@example.org"), std::string::npos) << read->ical;

  Json excluded = Json::parse(R"({"@type":"Event","id":"e1","uid":"s1","start":"2025-03-03T10:00:00",)"
                              R"("duration":"PT1H","recurrenceRules":[{"@type":"RecurrenceRule",)"
                              R"("frequency":"daily","count":3}],)"
                              R"("recurrenceOverrides":{"2025-03-04T10:00:00":{"excluded":"true"}}})");
  auto overridden = wire::event_to_icalendar(kWireAccount, "u1", "u1", excluded);
  // Refusing this event would be acceptable too, so the check applies only when it was converted.
  // What must not happen is that the string "true" cancels the occurrence with an EXDATE.
  if (overridden) {
    EXPECT_EQ(overridden->ical.find("EXDATE"), std::string::npos) << overridden->ical;
  }

  // Roles and kept parameters of other types than the reference gives them: roles that are not an object
  // leave the participant an attendee; roles that are none of them true leave it out.
  struct Case {
    // The participant as the server sends it, and whether an ATTENDEE line is expected for it.
    const char* participant;
    bool attendee;
  } cases[] = {
      {R"({"@type":"Participant","email":"bob@example.org","roles":"chair"})", true},
      {R"({"@type":"Participant","email":"bob@example.org","roles":{"chair":"yes","optional":1,)"
       R"("informational":[]}})",
       false},
  };
  for (const auto& c : cases) {
    // The location carries a string where an object of kept details belongs. It must neither stop
    // the conversion nor cost the location its name, so LOCATION is expected in both rows.
    Json event = Json::parse(R"({"@type":"Event","id":"e1","uid":"s1","start":"2025-03-03T10:00:00",)"
                             R"("locations":{"l1":{"@type":"Location","name":"Room 1","iCalendar":"x"}}})");
    event["participants"] = Json{{"p1", Json::parse(c.participant)}};
    auto read = wire::event_to_icalendar(kWireAccount, "u1", "u1", event);
    ASSERT_TRUE(read.has_value()) << c.participant << " " << read.error().display_text();
    std::vector<std::string> lines{"BEGIN:VEVENT", "DTSTART:20250303T100000", "LOCATION:Room 1", "UID:s1",
                                   "END:VEVENT"};
    // Goes directly after BEGIN:VEVENT, because event_lines sorts the properties and ATTENDEE
    // comes before DTSTART. The line has no parameters since the participant gives no status.
    if (c.attendee) lines.insert(lines.begin() + 1, "ATTENDEE:mailto:bob@example.org");
    EXPECT_EQ(event_lines(read->ical), lines) << c.participant;
  }
}

// A changed occurrence may not change what belongs to the whole series; a server's patch that names the
// uid (or the series' rules) is read without those members, so the resource stays one series.
TEST(CalendarWire, OverridesKeepTheSeriesMembers) {
  // The patch tries to change the uid, the rules and the recurrence id, next to a title that is a
  // legitimate change. Had the uid gone through, the text would hold two series, which
  // resource_to_jscalendar refuses.
  Json event = Json::parse(R"({"@type":"Event","id":"e1","uid":"s1","start":"2025-03-03T10:00:00",)"
                           R"("recurrenceRules":[{"@type":"RecurrenceRule","frequency":"daily","count":3}],)"
                           R"("recurrenceOverrides":{"2025-03-04T10:00:00":{"uid":"other","title":"Moved",)"
                           R"("recurrenceRules":[{"@type":"RecurrenceRule","frequency":"weekly"}],)"
                           R"("recurrenceId":"2025-01-01T00:00:00"}}})");
  auto read = wire::event_to_icalendar(kWireAccount, "u1", "u1", event);
  ASSERT_TRUE(read.has_value()) << read.error().display_text();
  // In the second event the uid is the series' "s1", there is no RRULE, and RECURRENCE-ID comes
  // from the override's key, 4 March, not from the recurrenceId of 1 January inside the patch. The
  // title is the patch member that gets through.
  EXPECT_EQ(
      event_lines(read->ical),
      (std::vector<std::string>{"BEGIN:VEVENT", "DTSTART:20250303T100000", "RRULE:FREQ=DAILY;COUNT=3",
                                "UID:s1", "END:VEVENT", "BEGIN:VEVENT", "DTSTART:20250303T100000",
                                "RECURRENCE-ID:20250304T100000", "SUMMARY:Moved", "UID:s1", "END:VEVENT"}));
  auto sent = wire::resource_to_jscalendar(read->ical);
  ASSERT_TRUE(sent.has_value()) << sent.error().display_text();
  EXPECT_EQ(sent->value("uid", ""), "s1");
}

TEST(CalendarWire, EventSizeLimit) {
  // The object without its server members is measured; a member without an iCalendar form pads it.
  Json event = Json::parse(R"({"@type":"Event","uid":"u","start":"2025-01-01T10:00:00","x-pad":""})");
  // Measured while the padding is empty and before id and utcStart are added. Filling the padding
  // with limit minus base then brings the object to exactly the limit, as each "a" is one byte and
  // needs no escape. Adding the two server members afterwards shows that they are not counted.
  std::size_t base = event.dump().size();
  event["x-pad"] = std::string(wire::kResourceLimit - base, 'a');
  event["id"] = "e1";
  event["utcStart"] = "2025-01-01T10:00:00Z";
  auto at_limit = wire::event_to_icalendar(kWireAccount, "u1", "u1", event);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().display_text();
  // One byte more than the row above that passed, so the limit itself is still allowed.
  event["x-pad"] = std::string(wire::kResourceLimit - base + 1, 'a');
  auto over = wire::event_to_icalendar(kWireAccount, "u1", "u1", event);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), ProviderError::protocol("Calendar resource exceeds 4 MiB"));
  // The iCalendar text is measured as well.
  Json long_title = Json::parse(R"({"@type":"Event","id":"e1","uid":"u","start":"2025-01-01T10:00:00"})");
  // Short enough for the object to pass the first check, as its other members need well under 200
  // bytes. The calendar text then outgrows the limit through folding: a long line is broken about
  // every 75 bytes, and each break adds a line end and a space.
  long_title["title"] = std::string(wire::kResourceLimit - 200, 'a');
  auto folded = wire::event_to_icalendar(kWireAccount, "u1", "u1", long_title);
  ASSERT_FALSE(folded.has_value());
  EXPECT_EQ(folded.error(), ProviderError::protocol("Calendar resource exceeds 4 MiB"));
}

// A resource must hold exactly one series: one master, any overrides with the same UID, and no
// other kind of component. Well-formed content beyond that is reported as unsupported, while a
// missing UID or too large a text is a protocol error.
TEST(CalendarWire, ResourcesThatAreNotOneSeries) {
  const std::string ok_event =
      "BEGIN:VEVENT\r\nUID:a\r\nDTSTAMP:20250101T090000Z\r\nDTSTART:20250310T090000Z\r\nEND:VEVENT\r\n";
  const std::string override_a =
      "BEGIN:VEVENT\r\nUID:a\r\nDTSTAMP:20250101T090000Z\r\nRECURRENCE-ID:20250311T090000Z\r\n"
      "DTSTART:20250311T100000Z\r\nEND:VEVENT\r\n";
  const std::string override_a2 =
      "BEGIN:VEVENT\r\nUID:a\r\nDTSTAMP:20250101T090000Z\r\nRECURRENCE-ID:20250312T090000Z\r\n"
      "DTSTART:20250312T100000Z\r\nEND:VEVENT\r\n";
  const std::string other =
      "BEGIN:VEVENT\r\nUID:b\r\nDTSTAMP:20250101T090000Z\r\nDTSTART:20250310T090000Z\r\nEND:VEVENT\r\n";
  const std::string todo = "BEGIN:VTODO\r\nUID:t\r\nDTSTAMP:20250101T090000Z\r\nEND:VTODO\r\n";
  // The task is tried on both sides of the event because a reader that stopped at the first
  // VEVENT, or looked only at the first component, would miss one of the two. The oversized text
  // is no calendar at all, so getting the size message for it shows that the length is checked
  // before parsing.
  struct Case {
    const char* name;
    std::string text;
    ProviderError error;
  } cases[] = {
      {"two overrides, no master", calendar(override_a + override_a2),
       ProviderError::unsupported("One master event per resource is required")},
      {"two series", calendar(ok_event + other),
       ProviderError::unsupported("One calendar series per resource is required")},
      {"a task after the event", calendar(ok_event + todo),
       ProviderError::unsupported("Only calendar events can be imported here")},
      {"a task before the event", calendar(todo + ok_event),
       ProviderError::unsupported("Only calendar events can be imported here")},
      {"no uid",
       calendar("BEGIN:VEVENT\r\nDTSTAMP:20250101T090000Z\r\nDTSTART:20250310T090000Z\r\nEND:VEVENT\r\n"),
       ProviderError::protocol("Event UID is required")},
      {"over 4 MiB", std::string(wire::kResourceLimit + 1, 'x'),
       ProviderError::protocol("Calendar resource exceeds 4 MiB")},
  };
  for (const auto& c : cases) {
    auto event = wire::resource_to_jscalendar(c.text);
    ASSERT_FALSE(event.has_value()) << c.name;
    EXPECT_EQ(event.error(), c.error) << c.name << ": " << event.error().display_text();
  }
  // The same two overrides are accepted once their master is present, which shows that the first
  // refusal above came from the missing master and not from the overrides.
  auto series = wire::resource_to_jscalendar(calendar(ok_event + override_a + override_a2));
  ASSERT_TRUE(series.has_value()) << series.error().display_text();
  EXPECT_EQ((*series)["recurrenceOverrides"].size(), 2u);
}

// The function edits the object in place. The parameter's name is matched in any case (TZID, tzid
// and Tzid all go), and only that parameter is removed: x-a stays, and a parameters object left
// empty is kept as an empty object.
TEST(CalendarWire, TzidTextGoesWhenTheZoneIsKnown) {
  Json event = Json::parse(R"({
    "@type":"Event","uid":"u","start":"2025-01-01T10:00:00","timeZone":"Europe/Berlin",
    "iCalendar":{"convertedProperties":{"start":{"parameters":{"TZID":"W. Europe Standard Time","x-a":"1"}},
                                         "duration":{"parameters":{"tzid":"Somewhere"}}}},
    "recurrenceOverrides":{"2025-01-02T10:00:00":{
       "iCalendar":{"convertedProperties":{"recurrenceId":{"parameters":{"Tzid":"Old"}}}}}}})");
  // Copied before the first call, as that call changes its argument.
  Json unknown = event;
  unknown["timeZone"] = "Nowhere/Special";
  wire::strip_resolved_tzid_parameters(event, std::nullopt);
  const Json& converted = event["iCalendar"]["convertedProperties"];
  EXPECT_EQ(converted["start"]["parameters"], (Json{{"x-a", "1"}}));
  EXPECT_EQ(converted["duration"]["parameters"], Json::object());
  // The override has no timeZone of its own; the zone of the series decides for it too.
  EXPECT_EQ(event["recurrenceOverrides"]["2025-01-02T10:00:00"]["iCalendar"]["convertedProperties"]
                 ["recurrenceId"]["parameters"],
            Json::object());
  wire::strip_resolved_tzid_parameters(unknown, std::nullopt);
  // The zone name cannot be resolved here, so the TZID text stays beside it.
  EXPECT_TRUE(unknown["iCalendar"]["convertedProperties"]["start"]["parameters"].contains("TZID"));
}

// A server's event in a time zone the calendar reader does not know (no name of the zone database, and no
// definition among those it recognises by their rules) converts as the server gave it; the calendar reader,
// which judges every resource a synchronisation stores, then refuses the text. A definition the reader
// recognises is read, as its database zone.
TEST(CalendarWire, EventsInZonesNobodyKnows) {
  // Returns a bare JSON member without braces. In the raw literals "\r\n" is still backslash and
  // letter, and becomes a line end only when Json::parse reads it. The rules must begin with such
  // a line end, which finishes the TZID line, and finish with one before END:VTIMEZONE.
  auto zone_definition = [](const char* tzid, const char* rules) {
    return std::string(R"("calendarComponents":["BEGIN:VTIMEZONE\r\nTZID:)") + tzid + rules +
           R"(END:VTIMEZONE\r\n"])";
  };
  const std::string fixed_zone =
      zone_definition("Custom", R"(\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0100\r\n)"
                                R"(TZOFFSETTO:+0100\r\nEND:STANDARD\r\n)");
  // One hour ahead of UTC in winter and two in summer, changing on the last Sundays of March and
  // October. Those are the rules by which the reader can tell Europe/Berlin although the name
  // "Mitteleuropa" is not in the database.
  const std::string central_european = zone_definition(
      "Mitteleuropa",
      R"(\r\nBEGIN:STANDARD\r\nDTSTART:16010101T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n)"
      R"(RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=10\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\n)"
      R"(DTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n)"
      R"(RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\n)");
  // Ends in a comma so that a row can put its own members directly behind it. The exception and
  // the override make the zone matter, since both are keyed by local time.
  const std::string series =
      R"("recurrenceRules":[{"@type":"RecurrenceRule","frequency":"daily","count":3}],)"
      R"("recurrenceOverrides":{"2025-03-04T10:00:00":{"excluded":true},)"
      R"("2025-03-05T10:00:00":{"title":"Moved"}},)";
  // A null zone marks a row whose text the calendar reader must refuse. The kept TZID does not
  // decide in either direction: a known one does not rescue an unknown timeZone, and an unknown
  // one does not spoil a known timeZone. A definition counts only for the zone it names, so one
  // for "Mitteleuropa" does not help "Elsewhere".
  struct Case {
    const char* name;
    std::string members;
    const char* zone;  // as read back; none where the event is refused
  } cases[] = {
      {"unknown zone", R"("timeZone":"Europe/Berlig")", nullptr},
      {"unknown zone, kept start names a known one",
       series + R"("timeZone":"Europe/Berlig","iCalendar":{"convertedProperties":)"
                R"({"start":{"parameters":{"tzid":"Europe/Berlin"}}}})",
       nullptr},
      {"unknown zone beside another zone's definition",
       series + R"("timeZone":"Elsewhere","iCalendar":{)" + central_european + "}", nullptr},
      {"zone defined by rules the reader does not know",
       series + R"("timeZone":"Custom","iCalendar":{)" + fixed_zone + "}", nullptr},
      {"zone defined by rules the reader knows",
       series + R"("timeZone":"Mitteleuropa","iCalendar":{)" + central_european + "}", "Europe/Berlin"},
      {"known zone, kept start names an unknown one",
       series + R"("timeZone":"Europe/Berlin","iCalendar":{"convertedProperties":)"
                R"({"start":{"parameters":{"tzid":"Nowhere"}}}})",
       "Europe/Berlin"},
  };
  for (const auto& c : cases) {
    Json event = Json::parse(R"({"@type":"Event","id":"e1","uid":"s1","start":"2025-03-03T10:00:00",)"
                             R"("duration":"PT1H",)" +
                             c.members + "}");
    auto read = wire::event_to_icalendar(kWireAccount, "u1", "u1", event);
    // The refusal is expected from the reader and not from the conversion, so the conversion must
    // succeed first. Nothing can be sent back from a refused text, and the row ends here.
    if (!c.zone) {
      ASSERT_TRUE(read.has_value()) << c.name << " " << read.error().display_text();
      EXPECT_FALSE(quillpost_ical::protocol::parse_event_calendar(read->ical, "UTC").has_value())
          << c.name << "\n"
          << read->ical;
      continue;
    }
    ASSERT_TRUE(read.has_value()) << c.name << " " << read.error().display_text();
    auto sent = wire::resource_to_jscalendar(read->ical);
    ASSERT_TRUE(sent.has_value()) << c.name << " " << sent.error().display_text() << "\n" << read->ical;
    EXPECT_EQ(sent->value("uid", ""), "s1") << c.name;
    EXPECT_EQ(sent->value("timeZone", ""), c.zone) << c.name << "\n" << read->ical;
    // The key is the local time of the excluded occurrence. It is found unchanged only if the
    // exception was written and read in the same zone as the start.
    EXPECT_TRUE((*sent)["recurrenceOverrides"]["2025-03-04T10:00:00"].value("excluded", false)) << c.name;
  }
}

// Equal wall times on different days count as calendar days, anything else as hours that really
// pass. 29 March 10:00 is 09:00Z and 30 March 11:00 is 09:00Z too, hence 24 hours and not a day
// and an hour. On 26 October 01:30 is 23:30Z of the day before and 03:30 is 02:30Z, hence three
// hours.
TEST(CalendarWire, DurationsAcrossTheClockChange) {
  // 01:30 CET to 03:30 CEST is one hour; 10:00 to 10:00 the next day is one calendar day of 23 hours.
  struct Case {
    const char* start;
    const char* end;
    const char* duration;
  } cases[] = {
      {"20250330T013000", "20250330T033000", "PT1H"},
      {"20250329T100000", "20250330T100000", "P1D"},
      {"20250329T100000", "20250330T110000", "PT24H"},
      {"20251026T013000", "20251026T033000", "PT3H"},
  };
  for (const auto& c : cases) {
    std::string source = calendar(std::string("BEGIN:VEVENT\r\nUID:d\r\nDTSTAMP:20250101T090000Z\r\n") +
                                  "DTSTART;TZID=Europe/Berlin:" + c.start +
                                  "\r\nDTEND;TZID=Europe/Berlin:" + c.end + "\r\nEND:VEVENT\r\n");
    auto event = wire::resource_to_jscalendar(source);
    ASSERT_TRUE(event.has_value()) << event.error().display_text();
    EXPECT_EQ((*event)["duration"], c.duration) << c.start << " " << c.end;
    // The way back has to add the two kinds differently to reach the same end: P1D moves the date
    // and keeps 10:00, while PT24H adds elapsed hours and lands on 11:00 across the change.
    EXPECT_NE(round_trip(source).find(std::string("DTEND;TZID=Europe/Berlin:") + c.end), std::string::npos)
        << c.start << " " << c.end;
  }
}

// No VTIMEZONE accompanies the name, so it has to be recognised by itself. The text comes back
// with the database name, which is why this event cannot be a row of the round trip table, where
// the lines must match the source.
TEST(CalendarWire, WindowsZoneNamesBecomeDatabaseZones) {
  std::string source = calendar(
      "BEGIN:VEVENT\r\nUID:w\r\nDTSTAMP:20250101T090000Z\r\n"
      "DTSTART;TZID=W. Europe Standard Time:20250310T090000\r\n"
      "DTEND;TZID=W. Europe Standard Time:20250310T100000\r\nEND:VEVENT\r\n");
  auto event = wire::resource_to_jscalendar(source);
  ASSERT_TRUE(event.has_value()) << event.error().display_text();
  EXPECT_EQ((*event)["timeZone"], "Europe/Berlin");
  std::string back = round_trip(source);
  EXPECT_NE(back.find("DTSTART;TZID=Europe/Berlin:20250310T090000"), std::string::npos) << back;
}

}  // namespace
