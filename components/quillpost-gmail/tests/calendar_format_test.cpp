// Google Calendar event JSON to iCalendar lines and back: time properties and zones, attendees, reminders,
// recurrences, and what a Google event cannot hold.

#include <gtest/gtest.h>

#include "quillpost_gmail/calendar.hpp"
#include "quillpost_ical/event_calendar.hpp"

namespace {

using namespace quillpost_gmail;
using namespace quillpost_gmail::calendar;
using nlohmann::json;
using quillpost_contracts::provider::ProviderError;
namespace qm = quillpost_contracts::model;

// The display text carries a prefix for the kind of error, such as "Not supported: " or "Invalid
// data or provider response: ", so comparing this one string checks both the kind and the message.
std::string error_text(const ProviderError& error) { return error.display_text(); }

// Etc zone names count their sign the other way round from the usual GMT notation, so GMT+05:00,
// five hours ahead of UTC, must come out as Etc/GMT-5. Copying the sign would shift such events by
// ten hours.
TEST(GoogleTimezones, NamesAndGmtOffsets) {
  struct Case {
    std::string name;
    std::optional<std::string> zone;
  };
  // The offset form needs a sign, two hour digits and whole hours: GMT+5:00 and GMT+05:30 give no
  // zone. GMT+14:00 is accepted and GMT+15:00 is not. Plain names are matched with their case, so
  // europe/berlin is refused although Europe/Berlin passes.
  const Case cases[] = {
      {"Europe/Berlin", "Europe/Berlin"}, {"UTC", "UTC"},
      {"GMT+05:00", "Etc/GMT-5"},         {"GMT-10:00", "Etc/GMT+10"},
      {"GMT-00:00", "Etc/GMT+0"},         {"GMT+14:00", "Etc/GMT-14"},
      {"GMT+15:00", std::nullopt},        {"GMT+05:30", std::nullopt},
      {"GMT+5:00", std::nullopt},         {"GMT*05:00", std::nullopt},
      {"Mars/Olympus", std::nullopt},     {"europe/berlin", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_google_timezone(c.name), c.zone) << c.name;
}

// The fraction of a second of a timed end is written in groups of three digits, only when not zero.
TEST(GoogleEventTime, FractionsInMillisecondsMicrosecondsOrNanoseconds) {
  // The event stays empty and so names no zone, which is why every expected member below is
  // labelled UTC.
  quillpost_ical::protocol::ParsedEvent event;
  // The second 1704880800 is 2024-01-10 10:00:00 UTC. The digits are the shortest of three, six or
  // nine that lose nothing: 123,450,000 ns is not a whole number of milliseconds but is 123,450
  // microseconds, hence .123450, while a single nanosecond needs all nine digits.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "2024-01-10T10:00:00+00:00"},
      {500'000'000, "2024-01-10T10:00:00.500+00:00"},
      {123'450'000, "2024-01-10T10:00:00.123450+00:00"},
      {120'000, "2024-01-10T10:00:00.000120+00:00"},
      {1, "2024-01-10T10:00:00.000000001+00:00"},
  };
  for (const auto& [nanos, text] : cases) {
    // The call returns the Google time object itself, with its dateTime and timeZone members, or
    // an error.
    auto member = check_iana_timezone(event, quillpost_contracts::DateTime{1704880800, nanos});
    ASSERT_TRUE(member) << nanos;
    EXPECT_EQ(*member, (json{{"dateTime", text}, {"timeZone", "UTC"}})) << nanos;
  }
}

// A timed value is an instant plus a zone, and the line shows that instant on the zone's own
// clock: 10:00 UTC in GMT+05:00 is written as 15:00 under Etc/GMT-5. Without a zone the UTC form
// with a trailing Z is used. When both date and dateTime are present, date wins.
TEST(GoogleTimeProperty, DatesTimesAndZones) {
  struct Case {
    json time;
    // True when the time starts a recurring event. The UTC fallback that serves a single event is
    // then refused, since a series repeated in UTC would not follow the clock changes of its zone.
    bool series = false;
    std::string line;  // or the error's display text
  };
  // In the repeated hour, 02:30+02:00 is the first pass and can be written as Berlin local time.
  // 02:30+01:00 is the second pass, which local time cannot tell apart from the first, so a single
  // event becomes 01:30 UTC and a series is an error. Fractions of a second are dropped:
  // 10:00:00.750+01:00 gives 090000.
  const Case cases[] = {
      {{{"date", "2024-03-01"}}, false, "DTSTART;VALUE=DATE:20240301"},
      {{{"date", "2024-03-01"}, {"dateTime", "2024-03-01T10:00:00Z"}, {"timeZone", "Europe/Berlin"}},
       false,
       "DTSTART;VALUE=DATE:20240301"},
      {{{"dateTime", "2024-01-10T10:00:00+01:00"}, {"timeZone", "Europe/Berlin"}},
       false,
       "DTSTART;TZID=Europe/Berlin:20240110T100000"},
      {{{"dateTime", "2024-01-10T10:00:00+01:00"}}, false, "DTSTART:20240110T090000Z"},
      {{{"dateTime", "2024-01-10T10:00:00.750+01:00"}, {"timeZone", "UTC"}},
       false,
       "DTSTART;TZID=UTC:20240110T090000"},
      {{{"dateTime", "2024-01-10T10:00:00+00:00"}, {"timeZone", "GMT+05:00"}},
       false,
       "DTSTART;TZID=Etc/GMT-5:20240110T150000"},
      // The night summer time ends in Berlin: 02:30 happens twice.
      {{{"dateTime", "2024-10-27T02:30:00+02:00"}, {"timeZone", "Europe/Berlin"}},
       true,
       "DTSTART;TZID=Europe/Berlin:20241027T023000"},
      {{{"dateTime", "2024-10-27T02:30:00+01:00"}, {"timeZone", "Europe/Berlin"}},
       false,
       "DTSTART:20241027T013000Z"},
      {{{"dateTime", "2024-10-27T02:30:00+01:00"}, {"timeZone", "Europe/Berlin"}},
       true,
       "Not supported: Google recurrence starting in the second occurrence of a daylight-saving overlap"},
      {{{"dateTime", "2024-01-10T10:00:00Z"}, {"timeZone", "Nowhere/Else"}},
       false,
       "DTSTART:20240110T100000Z"},
      {{{"dateTime", "2024-01-10T10:00:00Z"}, {"timeZone", "Nowhere/Else"}},
       true,
       "Not supported: Google recurrence with an unrecognized timezone"},
      {json::object(), false, "Invalid data or provider response: Incomplete Google response"},
      {json("2024-01-10"), false, "Invalid data or provider response: Incomplete Google response"},
      {{{"dateTime", ""}}, false, "Invalid data or provider response: Incomplete Google response"},
      {{{"date", "2024-02-30"}}, false, "Invalid data or provider response: Invalid Google calendar date"},
      {{{"date", "20240201"}}, false, "Invalid data or provider response: Invalid Google calendar date"},
      {{{"dateTime", "2024-01-10T10:00:00"}},
       false,
       "Invalid data or provider response: Invalid Google calendar time"},
      {{{"dateTime", "yesterday"}}, false, "Invalid data or provider response: Invalid Google calendar time"},
  };
  for (const auto& c : cases) {
    auto line = google_time_property("DTSTART", c.time, c.series);
    EXPECT_EQ(line ? *line : error_text(line.error()), c.line) << c.time.dump() << " series " << c.series;
  }
}

// Turns a failed conversion into one line starting with "error: ", so that a test can compare
// success and failure as the same type. The uid is fixed here because the converter takes it as an
// argument and does not use the event's own id.
std::vector<std::string> lines_of(const json& event, std::vector<json> defaults = {},
                                  std::optional<std::string> zone = std::nullopt) {
  auto lines = google_event_to_ical_lines(event, "uid-1@example.com", defaults, zone);
  if (!lines) return {"error: " + error_text(lines.error())};
  return *lines;
}

// Compares whole lines, so a property with an extra or missing parameter does not count as found.
bool has_line(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The entire list is compared, so this test also fixes the order of the properties and proves that
// nothing else is written for these fields.
TEST(GoogleEventLines, FullEventInOrder) {
  // Several inputs are meant to vanish or change. The email reminder makes no alarm, the
  // attachment without a fileUrl is skipped, and the semicolon and colon in the MIME type are
  // removed because they would end the parameter value early.
  const json event = {
      {"id", "e1"},
      {"status", "tentative"},
      {"summary", "Plan; review, and\nfollow-up"},
      {"description", "a\\b"},
      {"start", {{"dateTime", "2024-01-10T10:00:00+01:00"}, {"timeZone", "Europe/Berlin"}}},
      {"end", {{"dateTime", "2024-01-10T11:00:00+01:00"}, {"timeZone", "Europe/Berlin"}}},
      {"transparency", "transparent"},
      {"organizer", {{"email", "boss@example.com"}, {"displayName", "The \"Boss\"\nHQ"}}},
      {"attendees",
       {{{"email", "a@example.com"}, {"optional", true}, {"responseStatus", "declined"}},
        {{"email", "b@example.com"}, {"displayName", "B^"}, {"responseStatus", "accepted"}}}},
      {"recurrence", {"RRULE:FREQ=WEEKLY;COUNT=3", "EXDATE;TZID=Europe/Berlin:20240117T100000"}},
      {"reminders",
       {{"useDefault", false},
        {"overrides", {{{"method", "email"}, {"minutes", 60}}, {{"method", "popup"}, {"minutes", 0}}}}}},
      {"hangoutLink", "https://meet.example.com/abc"},
      {"attachments",
       {{{"fileUrl", "https://drive.example.com/f"}, {"mimeType", "text/plain;x:y"}}, {{"title", "no url"}}}},
  };
  // Two escaping schemes appear side by side. Property text uses backslashes, so a semicolon
  // becomes \; and a newline \n, while parameter values such as CN use carets, so a quote becomes
  // ^' and a newline ^n. An absent location still gives an empty LOCATION line, and a missing
  // display name an empty CN.
  const std::vector<std::string> expected = {
      "UID:uid-1@example.com",
      "DTSTART;TZID=Europe/Berlin:20240110T100000",
      "SUMMARY:Plan\\; review\\, and\\nfollow-up",
      "DESCRIPTION:a\\\\b",
      "LOCATION:",
      "STATUS:TENTATIVE",
      "TRANSP:TRANSPARENT",
      "DTEND;TZID=Europe/Berlin:20240110T110000",
      "ORGANIZER;CN=\"The ^'Boss^'^nHQ\":mailto:boss@example.com",
      "ATTENDEE;CN=\"\";ROLE=OPT-PARTICIPANT;PARTSTAT=DECLINED;RSVP=TRUE:mailto:a@example.com",
      "ATTENDEE;CN=\"B^^\";ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:b@example.com",
      "RRULE:FREQ=WEEKLY;COUNT=3",
      "EXDATE;TZID=Europe/Berlin:20240117T100000",
      "BEGIN:VALARM",
      "ACTION:DISPLAY",
      "DESCRIPTION:Reminder",
      "TRIGGER:-PT0M",
      "END:VALARM",
      "URL:https://meet.example.com/abc",
      "ATTACH;FMTTYPE=text/plainxy:https://drive.example.com/f",
  };
  EXPECT_EQ(lines_of(event), expected);
}

TEST(GoogleEventLines, CancelledInstanceAndEdges) {
  // A cancelled instance may arrive without a start. Its originalStartTime then supplies both
  // DTSTART and RECURRENCE-ID, the latter telling which occurrence of the series is meant.
  const json cancelled = {
      {"id", "e1_20240117"},
      {"status", "cancelled"},
      {"recurringEventId", "e1"},
      {"originalStartTime", {{"dateTime", "2024-01-17T10:00:00+01:00"}, {"timeZone", "Europe/Berlin"}}}};
  // With no end in the input there is no DTEND, and a missing transparency is written as OPAQUE.
  const std::vector<std::string> expected = {
      "UID:uid-1@example.com",
      "DTSTART;TZID=Europe/Berlin:20240117T100000",
      "SUMMARY:",
      "DESCRIPTION:",
      "LOCATION:",
      "STATUS:CANCELLED",
      "TRANSP:OPAQUE",
      "RECURRENCE-ID;TZID=Europe/Berlin:20240117T100000",
  };
  EXPECT_EQ(lines_of(cancelled), expected);

  // All-day: both dates written as dates; a zero-length timed event and an unspecified end have no DTEND.
  const json all_day = {{"start", {{"date", "2024-03-01"}}}, {"end", {{"date", "2024-03-02"}}}};
  // The end date is carried over unchanged, with no day added or taken away: 2024-03-02 stays
  // 20240302 for an event that covers only 1 March.
  EXPECT_TRUE(has_line(lines_of(all_day), "DTEND;VALUE=DATE:20240302"));
  // The two texts differ but name the same instant, as 10:00+01:00 is 09:00 UTC. The length must
  // therefore be judged on instants and not on strings.
  const json zero = {{"start", {{"dateTime", "2024-01-10T10:00:00+01:00"}}},
                     {"end", {{"dateTime", "2024-01-10T09:00:00Z"}}}};
  for (const auto& line : lines_of(zero)) EXPECT_FALSE(line.starts_with("DTEND")) << line;
  // Starts from the all-day event, which does have an end date, to show that the flag overrides an
  // end that is present.
  json unspecified = all_day;
  unspecified["endTimeUnspecified"] = true;
  for (const auto& line : lines_of(unspecified)) EXPECT_FALSE(line.starts_with("DTEND")) << line;

  // Default reminders: only pop-ups become alarms.
  const json defaults_used = {{"start", {{"date", "2024-03-01"}}}, {"reminders", {{"useDefault", true}}}};
  // The calendar's default reminders are passed in separately, because the event only says that it
  // uses them.
  auto lines = lines_of(defaults_used, {json{{"method", "popup"}, {"minutes", 10}},
                                        json{{"method", "email"}, {"minutes", 30}}});
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "BEGIN:VALARM"), 1);
  EXPECT_TRUE(has_line(lines, "TRIGGER:-PT10M"));

  // A link with a line break and an organizer without an address are left out.
  const json skipped = {{"start", {{"date", "2024-03-01"}}},
                        {"hangoutLink", "https://x\r\nInjected: yes"},
                        {"organizer", {{"displayName", "Nobody"}}}};
  // A line break inside the link would start a new calendar line, here "Injected: yes", so the
  // link is dropped whole. An organizer with no email member is merely skipped, while one whose
  // email is empty fails the conversion, as the refused cases further down show.
  for (const auto& line : lines_of(skipped)) {
    EXPECT_FALSE(line.starts_with("URL")) << line;
    EXPECT_FALSE(line.starts_with("ORGANIZER")) << line;
  }
}

// An all-day event starts on a plain date, so a series end given as a UTC time has to become a
// date too. Which date that is depends on the calendar's zone.
TEST(GoogleEventLines, AllDaySeriesEnd) {
  struct Case {
    std::string rule;
    std::optional<std::string> calendar_zone;
    std::string expected;  // the RRULE line, or the error
  };
  // Midnight UTC on 10 March is still 19:00 on 9 March in New York, so UNTIL becomes 20240309.
  // Without a calendar zone that date cannot be worked out and the event is refused, but an UNTIL
  // that is already a date, or a COUNT, needs no zone. The trailing Z must be a capital letter.
  const Case cases[] = {
      {"RRULE:FREQ=DAILY;UNTIL=20240310T000000Z", "America/New_York", "RRULE:FREQ=DAILY;UNTIL=20240309"},
      {"RRULE:FREQ=DAILY;UNTIL=20240310", std::nullopt, "RRULE:FREQ=DAILY;UNTIL=20240310"},
      {"RRULE:FREQ=DAILY;COUNT=4", std::nullopt, "RRULE:FREQ=DAILY;COUNT=4"},
      {"RRULE:FREQ=DAILY;UNTIL=20240310T000000z", "UTC",
       "error: Invalid data or provider response: Invalid Google all-day recurrence end"},
      {"RRULE:FREQ=DAILY;UNTIL=2024-03-10", "UTC",
       "error: Invalid data or provider response: Invalid Google all-day recurrence end"},
      {"RRULE:FREQ=DAILY;UNTIL=20240310T000000Z", std::nullopt,
       "error: Invalid data or provider response: Unknown Google all-day recurrence timezone"},
      {"RRULE;X=1:FREQ=DAILY", "UTC", "error: Invalid data or provider response: Invalid Google recurrence"},
      {"DTSTART:20240101", "UTC", "error: Invalid data or provider response: Invalid Google recurrence"},
      {"EXRULE:FREQ=WEEKLY", "UTC", "EXRULE:FREQ=WEEKLY"},
  };
  for (const auto& c : cases) {
    const json event = {{"start", {{"date", "2024-03-01"}}}, {"recurrence", {c.rule}}};
    auto lines = lines_of(event, {}, c.calendar_zone);
    // On failure the error must be the only line, so the whole list is compared. On success only
    // the rule line matters here.
    if (c.expected.starts_with("error: ")) {
      EXPECT_EQ(lines, std::vector<std::string>{c.expected}) << c.rule;
    } else {
      EXPECT_TRUE(has_line(lines, c.expected)) << c.rule << " gave " << json(lines).dump();
    }
  }
  // A timed series keeps its UNTIL as it is.
  const json timed = {{"start", {{"dateTime", "2024-03-01T10:00:00Z"}}},
                      {"recurrence", {"RRULE:FREQ=DAILY;UNTIL=20240310T000000Z"}}};
  // No calendar zone is given, and the same rule on an all-day event would fail for that reason.
  // It passes here because a timed start leaves UNTIL untouched.
  EXPECT_TRUE(has_line(lines_of(timed), "RRULE:FREQ=DAILY;UNTIL=20240310T000000Z"));
}

TEST(GoogleEventLines, RefusedEvents) {
  // A valid start shared by the cases, so that the other field in each of them is what causes the
  // refusal.
  const json start = {{"date", "2024-03-01"}};
  struct Case {
    json event;
    std::string error;
  };
  // Line breaks in an address or a rule are refused rather than removed, since they would add
  // properties of their own to the output. Reminder minutes must be a whole number from 0 to
  // 40320, which is four weeks (4 × 7 × 24 × 60), so 40321, -1 and 1.5 all fail.
  const Case cases[] = {
      {json::array(), "Invalid data or provider response: Incomplete Google response"},
      {{{"summary", "no start"}}, "Invalid data or provider response: Incomplete Google response"},
      {{{"start", start}, {"organizer", {{"email", ""}}}},
       "Invalid data or provider response: Incomplete Google response"},
      {{{"start", start}, {"attendees", {{{"displayName", "x"}}}}},
       "Invalid data or provider response: Incomplete Google response"},
      {{{"start", start}, {"attendees", {{{"email", "a@x\r\nATTENDEE:mailto:b@x"}}}}},
       "Invalid data or provider response: Invalid Google attendee"},
      {{{"start", start}, {"recurrence", {"RRULE:FREQ=DAILY\r\nX-EVIL:1"}}},
       "Invalid data or provider response: Invalid Google recurrence"},
      {{{"start", start}, {"recurrence", {7}}},
       "Invalid data or provider response: Invalid Google recurrence"},
      {{{"start", start}, {"reminders", {{"overrides", {{{"method", "popup"}, {"minutes", 40321}}}}}}},
       "Invalid data or provider response: Invalid Google reminder"},
      {{{"start", start}, {"reminders", {{"overrides", {{{"method", "popup"}, {"minutes", -1}}}}}}},
       "Invalid data or provider response: Invalid Google reminder"},
      {{{"start", start}, {"reminders", {{"overrides", {{{"method", "popup"}, {"minutes", 1.5}}}}}}},
       "Invalid data or provider response: Invalid Google reminder"},
  };
  for (const auto& c : cases) {
    auto lines = google_event_to_ical_lines(c.event, "u", {}, std::nullopt);
    // Must be an ASSERT: reading the error of a conversion that succeeded is not allowed, so the
    // test has to stop first.
    ASSERT_FALSE(lines) << c.event.dump();
    EXPECT_EQ(error_text(lines.error()), c.error) << c.event.dump();
  }
}

// --- iCalendar to Google

std::string calendar_of(const std::string& body, const std::string& extra_components = "") {
  // The body is put directly before END:VEVENT, so each of its lines must end in CRLF. Extra
  // components go in front of the event.
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n" + extra_components + "BEGIN:VEVENT\r\n" +
         body + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// A valid timed event that ends in CRLF, so tests can append further properties to it. Its start,
// 10:00 in Berlin in January, is 09:00 UTC.
const std::string kBasic =
    "UID:u1@example.com\r\nDTSTAMP:20240101T000000Z\r\nDTSTART;TZID=Europe/Berlin:20240110T100000\r\n"
    "DTEND;TZID=Europe/Berlin:20240110T110000\r\nSUMMARY:Review\r\n";

TEST(GoogleEventBody, FieldsOfOneEvent) {
  // The description is folded: the line break and the one space after it are removed on reading.
  // The second space belongs to the text and keeps "over" and "two" apart.
  const std::string text = calendar_of(
      kBasic +
      "DESCRIPTION:Line one\\nand a long line that is folded over\r\n  two lines\r\n"
      "LOCATION:Room 1\r\nSTATUS:TENTATIVE\r\nTRANSP:TRANSPARENT\r\n"
      "ORGANIZER:mailto:boss@example.com\r\n"
      "ATTENDEE;CN=Ann;ROLE=CHAIR;PARTSTAT=ACCEPTED:mailto:ann@example.com\r\n"
      "ATTENDEE;ROLE=NON-PARTICIPANT:mailto:bob@example.com\r\n"
      "RRULE:FREQ=WEEKLY;COUNT=3\r\nEXDATE;TZID=Europe/Berlin:20240117T100000\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n");
  auto converted = event_to_google_json(text);
  ASSERT_TRUE(converted) << converted.error().display_text();
  EXPECT_EQ(converted->uid, "u1@example.com");
  // Times are written in UTC with the zone named beside them, so 10:00 in Berlin becomes
  // 09:00+00:00. An attendee without PARTSTAT counts as needsAction, a NON-PARTICIPANT becomes
  // optional, and a missing CN gives a null displayName rather than no member.
  const json expected = {
      {"summary", "Review"},
      {"description", "Line one\nand a long line that is folded over two lines"},
      {"location", "Room 1"},
      {"start", {{"dateTime", "2024-01-10T09:00:00+00:00"}, {"timeZone", "Europe/Berlin"}}},
      {"end", {{"dateTime", "2024-01-10T10:00:00+00:00"}, {"timeZone", "Europe/Berlin"}}},
      {"attendees",
       {{{"email", "ann@example.com"},
         {"displayName", "Ann"},
         {"optional", false},
         {"responseStatus", "accepted"}},
        {{"email", "bob@example.com"},
         {"displayName", nullptr},
         {"optional", true},
         {"responseStatus", "needsAction"}}}},
      {"recurrence", {"RRULE:FREQ=WEEKLY;COUNT=3", "EXDATE;TZID=Europe/Berlin:20240117T100000"}},
      {"status", "tentative"},
      {"transparency", "transparent"},
      {"reminders", {{"useDefault", false}, {"overrides", {{{"method", "popup"}, {"minutes", 15}}}}}},
      {"organizer", {{"email", "boss@example.com"}, {"displayName", nullptr}}},
  };
  EXPECT_EQ(converted->body, expected) << converted->body.dump(1);
}

TEST(GoogleEventBody, PlainAndAllDayEvents) {
  // Lists that the event lacks are sent as empty arrays instead of being left out. Reminders also
  // say useDefault false, so an event without alarms does not pick up the calendar's defaults.
  // Only the organizer member is absent when there is none.
  auto utc =
      event_to_google_json(calendar_of("UID:u\r\nDTSTART:20240110T100000Z\r\nDTEND:20240110T103000Z\r\n"));
  ASSERT_TRUE(utc) << utc.error().display_text();
  EXPECT_EQ(utc->body["start"], (json{{"dateTime", "2024-01-10T10:00:00+00:00"}, {"timeZone", "UTC"}}));
  EXPECT_EQ(utc->body["attendees"], json::array());
  EXPECT_EQ(utc->body["recurrence"], json::array());
  EXPECT_EQ(utc->body["reminders"], (json{{"useDefault", false}, {"overrides", json::array()}}));
  EXPECT_FALSE(utc->body.contains("organizer"));
  EXPECT_EQ(utc->body["transparency"], "opaque");
  EXPECT_EQ(utc->body["status"], "confirmed");

  // X-WR-TIMEZONE and URL are accepted although neither reaches a field checked here, unlike
  // CATEGORIES or CLASS, which the next test expects to be refused.
  auto day =
      event_to_google_json(calendar_of("UID:u\r\nDTSTART;VALUE=DATE:20240301\r\nDTEND;VALUE=DATE:"
                                       "20240302\r\nX-WR-TIMEZONE:UTC\r\nURL:https://x\r\n"));
  ASSERT_TRUE(day) << day.error().display_text();
  EXPECT_EQ(day->body["start"], (json{{"date", "2024-03-01"}}));
  EXPECT_EQ(day->body["end"], (json{{"date", "2024-03-02"}}));
}

// What Google has no field for must fail the conversion, so that the user's data is not lost
// silently.
TEST(GoogleEventBody, WhatGoogleCannotHold) {
  const std::string alarm =
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:R\r\nTRIGGER:-PT%dM\r\nEND:VALARM\r\n";
  // Builds one alarm for each number by replacing the two characters "%d" in a fresh copy of the
  // template.
  const auto alarms = [&](std::vector<int> minutes) {
    std::string out;
    for (int m : minutes) {
      std::string one = alarm;
      one.replace(one.find("%d"), 2, std::to_string(m));
      out += one;
    }
    return out;
  };
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // One moved occurrence of the series, marked by its RECURRENCE-ID. It is refused both beside its
  // master event and alone.
  const std::string series_exception =
      "UID:u1@example.com\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240117T100000\r\n"
      "DTSTART;TZID=Europe/Berlin:20240117T120000\r\nDTEND;TZID=Europe/Berlin:20240117T130000\r\n";
  // The first text closes the master event itself and opens a second one, which the helper's
  // END:VEVENT then closes. For alarms both limits are tested: five with the largest at 40320
  // minutes pass, six small ones fail on their number, and a single one at 40321 fails on its
  // distance. Property names are matched in capitals, so "location" is refused where LOCATION is
  // accepted.
  const Case cases[] = {
      {calendar_of(kBasic + "RRULE:FREQ=WEEKLY\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\n" + series_exception),
       "Not supported: Editing or importing a Google series with detached exceptions"},
      {calendar_of(series_exception),
       "Not supported: Editing or importing a Google series with detached exceptions"},
      {calendar_of(kBasic + "ATTACH:https://files.example.com/a\r\n"),
       "Not supported: Adding calendar attachments through Google Drive"},
      {calendar_of(kBasic + "ATTENDEE;PARTSTAT=DELEGATED:mailto:d@example.com\r\n"),
       "Not supported: Delegated Google attendance"},
      {calendar_of(kBasic + alarms({0, 1, 2, 3, 40320})), ""},
      {calendar_of(kBasic + alarms({0, 1, 2, 3, 4, 5})),
       "Not supported: Google supports up to five reminders within four weeks"},
      {calendar_of(kBasic + alarms({40321})),
       "Not supported: Google supports up to five reminders within four weeks"},
      {calendar_of(kBasic + "CATEGORIES:Work\r\n"),
       "Not supported: This calendar property cannot be represented by Google safely"},
      {calendar_of(kBasic + "CLASS:PRIVATE\r\n"),
       "Not supported: This calendar property cannot be represented by Google safely"},
      {calendar_of(kBasic + "X-MICROSOFT-CDO-BUSYSTATUS:BUSY\r\n"),
       "Not supported: This calendar property cannot be represented by Google safely"},
      {calendar_of(kBasic + "EXRULE:FREQ=DAILY\r\n"),
       "Not supported: This calendar property cannot be represented by Google safely"},
      {calendar_of(kBasic + "location:lower case\r\n"),
       "Not supported: This calendar property cannot be represented by Google safely"},
      {calendar_of("UID:u\r\nDTSTART;TZID=Europe/Berlin:20240110T100000\r\nDTEND;TZID=Europe/"
                   "Berlin:20240110T110000\r\n",
                   "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
                   "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
                   "TZNAME:CET\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\n"
                   "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
                   "TZNAME:CEST\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"),
       ""},
  };
  for (const auto& c : cases) {
    auto converted = event_to_google_json(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(converted) << c.text << converted.error().display_text();
      // The zone's own rules never become the event's recurrence.
      EXPECT_EQ(converted->body["recurrence"], json::array());
    } else {
      ASSERT_FALSE(converted) << c.text;
      EXPECT_EQ(converted.error().display_text(), c.error) << c.text;
    }
  }
}

// The input is already in the form the writer produces, with UTC offsets, all members present and
// only pop-up reminders. Other forms would come back changed; an email reminder, for one, makes no
// alarm and would be lost. The quotes, semicolon and comma check that each escape is undone on the
// way back.
TEST(GoogleEventBody, RoundTripThroughGoogleForm) {
  // A Google event read into iCalendar and written back gives the same Google fields.
  const json google = {
      {"summary", "Standup"},
      {"description", "Daily; short"},
      {"location", "Room, 2"},
      {"start", {{"dateTime", "2024-01-10T09:00:00+00:00"}, {"timeZone", "Europe/Berlin"}}},
      {"end", {{"dateTime", "2024-01-10T09:15:00+00:00"}, {"timeZone", "Europe/Berlin"}}},
      {"attendees",
       {{{"email", "ann@example.com"},
         {"displayName", "Ann \"A\""},
         {"optional", true},
         {"responseStatus", "tentative"}}}},
      {"recurrence", {"RRULE:FREQ=DAILY;COUNT=5"}},
      {"status", "confirmed"},
      {"transparency", "opaque"},
      {"reminders", {{"useDefault", false}, {"overrides", {{{"method", "popup"}, {"minutes", 5}}}}}},
      {"organizer", {{"email", "boss@example.com"}, {"displayName", "Boss"}}},
  };
  auto lines = google_event_to_ical_lines(google, "rt@example.com", {}, std::nullopt);
  ASSERT_TRUE(lines) << lines.error().display_text();
  auto back = event_to_google_json(wrap_in_vcalendar(*lines, "VEVENT"));
  ASSERT_TRUE(back) << back.error().display_text();
  // The uid travels beside the body and not inside it, so it is checked on its own.
  EXPECT_EQ(back->uid, "rt@example.com");
  EXPECT_EQ(back->body, google) << back->body.dump(1);
}

TEST(GoogleJsonHelpers, PairsTextAndAttendees) {
  // The pair is stored as a JSON array of two strings, so quotes or slashes in either id cannot be
  // mistaken for the separator.
  EXPECT_EQ(format_resource_pair("cal\"1", "ev/2"), R"(["cal\"1","ev/2"])");
  auto pair = parse_resource_pair(R"(["cal\"1","ev/2"])");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first, "cal\"1");
  EXPECT_EQ(pair->second, "ev/2");
  // Anything other than an array of exactly two strings is refused with one and the same message.
  for (std::string bad : {"", "[]", R"(["a"])", R"(["a","b","c"])", R"(["a",1])", "{}", "not json"}) {
    auto parsed = parse_resource_pair(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().display_text(),
              "Invalid data or provider response: Invalid Google resource reference");
  }
  // CR followed by LF counts as one line break and gives a single \n, not two. The caret form on
  // the next line treats the pair the same way.
  EXPECT_EQ(escape_ical_text("a\\b;c,d\r\ne"), "a\\\\b\\;c\\,d\\ne");
  EXPECT_EQ(encode_param_value("^\"\r\n"), "^^^'^n");
  EXPECT_EQ(wrap_in_vcalendar({"A:1"}, "VTODO"),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillpost//Google//"
            "EN\r\nBEGIN:VTODO\r\nA:1\r\nEND:VTODO\r\n"
            "END:VCALENDAR\r\n");

  struct Case {
    qm::AttendeeRole role;
    qm::PartStat partstat;
    std::optional<std::string> name;
    std::string expected;
  };
  // Chair and Required attendees are not optional, while Optional and NonParticipant ones are.
  // Delegated attendance has no matching Google response and is an error instead of being mapped
  // to a near one.
  const Case cases[] = {
      {qm::AttendeeRole::Chair, qm::PartStat::Accepted, "C",
       R"({"displayName":"C","email":"x@y","optional":false,"responseStatus":"accepted"})"},
      {qm::AttendeeRole::Required, qm::PartStat::NeedsAction, std::nullopt,
       R"({"displayName":null,"email":"x@y","optional":false,"responseStatus":"needsAction"})"},
      {qm::AttendeeRole::Optional, qm::PartStat::Declined, std::nullopt,
       R"({"displayName":null,"email":"x@y","optional":true,"responseStatus":"declined"})"},
      {qm::AttendeeRole::NonParticipant, qm::PartStat::Tentative, std::nullopt,
       R"({"displayName":null,"email":"x@y","optional":true,"responseStatus":"tentative"})"},
      {qm::AttendeeRole::Required, qm::PartStat::Delegated, std::nullopt,
       "Not supported: Delegated Google attendance"},
  };
  for (const auto& c : cases) {
    qm::Attendee attendee;
    attendee.address = {c.name, "x@y"};
    attendee.role = c.role;
    attendee.partstat = c.partstat;
    auto written = next_attendee_json(attendee);
    // The text comparison relies on the JSON library writing object members in sorted key order,
    // so the expected strings must list their keys alphabetically.
    EXPECT_EQ(written ? written->dump() : written.error().display_text(), c.expected);
  }
}

}  // namespace
