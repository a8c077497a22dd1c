// Appointments written as CalendarItem XML: the create form, the update changes between two versions,
// and which overridden occurrences count as changed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillpost_ews/calendar_xml.hpp"
#include "quillpost_platform/base64.hpp"

#include "ews_test_support.hpp"

namespace {

using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_ews::testing::contains;
using quillpost_ews::testing::detail;
using quillpost_ical::protocol::ParsedEvent;

// A calendar of VEVENTs, each given by its lines between BEGIN and END.
std::string calendar(const std::vector<std::string>& events) {
  // Every event added below gets the UID a1, so an event with a RECURRENCE-ID is an override of
  // the one without, and the text reads as a single series.
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n";
  // Each element has to end with its own CRLF: END:VEVENT is appended directly and would otherwise
  // run into the last property.
  for (const auto& lines : events)
    text += "BEGIN:VEVENT\r\nUID:a1\r\nDTSTAMP:20240101T000000Z\r\n" + lines + "END:VEVENT\r\n";
  return text + "END:VCALENDAR\r\n";
}

// One hour on Wednesday 1 May 2024, in UTC. The closing CRLF lets more properties follow directly.
constexpr const char* kTimes = "DTSTART:20240501T093000Z\r\nDTEND:20240501T103000Z\r\n";

// A refused text is recorded as a non-fatal failure and yields an empty vector, because the ASSERT
// macros return without a value and cannot be used in a function that returns one.
std::vector<ParsedEvent> parse(const std::string& text) {
  auto parsed = quillpost_ical::protocol::parse_event_calendar(text, "UTC");
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().display_text());
  return parsed ? parsed->events : std::vector<ParsedEvent>{};
}

// When parse returned nothing, at() throws std::out_of_range, which GoogleTest reports as a
// failure of the running test; operator[] would read past the end.
ParsedEvent event(const std::string& lines) { return parse(calendar({lines})).at(0); }

// The minus sign is part of the text, so minutes is a positive count before the start: alarm(15)
// gives TRIGGER:-PT15M. An alarm after the start has to be spelled out by the caller.
std::string alarm(int minutes) {
  return "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:R\r\nTRIGGER:-PT" + std::to_string(minutes) +
         "M\r\nEND:VALARM\r\n";
}

// Compares the whole output as one string, so a moved, missing or extra element fails just as a
// wrong value does. Order matters because the Exchange schema defines an item's elements as a
// sequence.
TEST(EwsCalendarXml, CreateFormWritesTheMastersFieldsInOrder) {
  // The input holds choices the writer must settle. Of the alarms at 15, 5 and 60 minutes the
  // first listed, 15, becomes the reminder, neither the nearest nor the earliest. Chair and
  // non-participant join the required attendees. The second event moves and retitles the
  // occurrence of 8 May; its times and title must stay out of the item's own fields, although the
  // full text, override included, travels in MimeContent and in the Canonical property.
  const std::string text =
      calendar({std::string(kTimes) +
                    "SUMMARY:Plan <Q2>\r\nDESCRIPTION:Agenda & notes\r\nLOCATION:Room 1\r\n"
                    "RRULE:FREQ=WEEKLY;BYDAY=WE\r\n"
                    "ATTENDEE;CN=Ann;ROLE=CHAIR:mailto:ann@example.test\r\n"
                    "ATTENDEE;ROLE=REQ-PARTICIPANT:mailto:bob@example.test\r\n"
                    "ATTENDEE;ROLE=OPT-PARTICIPANT:mailto:cy@example.test\r\n"
                    "ATTENDEE;ROLE=NON-PARTICIPANT:mailto:di@example.test\r\n" +
                    alarm(15) + alarm(5) + alarm(60),
                "RECURRENCE-ID:20240508T093000Z\r\nDTSTART:20240508T120000Z\r\nDTEND:20240508T130000Z\r\n"
                "SUMMARY:Moved\r\n"});
  // The second argument ends up in the Uid property, while t:UID comes from the calendar text, so
  // resource-uid and a1 must not be mixed up.
  auto xml = quillpost_ews::xml::calendar_item_xml(text, "resource-uid");
  ASSERT_TRUE(xml) << detail(xml.error());
  // WEEKLY;BYDAY=WE without INTERVAL, WKST, COUNT or UNTIL is written with interval 1, Monday as
  // the first day and no end, starting on the date of DTSTART. Ann has a CN in the input, yet no
  // t:Name is expected: the create form carries addresses alone.
  const std::string expected =
      "<t:MimeContent CharacterSet=\"UTF-8\">" + quillpost_platform::base64_encode(text) +
      "</t:MimeContent><t:Subject>Plan &lt;Q2&gt;</t:Subject><t:Body BodyType=\"Text\">Agenda &amp; notes"
      "</t:Body><t:ReminderIsSet>true</t:ReminderIsSet><t:ReminderMinutesBeforeStart>15"
      "</t:ReminderMinutesBeforeStart>" +
      quillpost_ews::xml::extended_property_xml("Uid", "resource-uid") +
      quillpost_ews::xml::extended_property_xml("Canonical", text) +
      "<t:UID>a1</t:UID><t:Start>2024-05-01T09:30:00+00:00</t:Start><t:End>2024-05-01T10:30:00+00:00</t:End>"
      "<t:IsAllDayEvent>false</t:IsAllDayEvent><t:LegacyFreeBusyStatus>Busy</t:LegacyFreeBusyStatus>"
      "<t:Location>Room 1</t:Location><t:RequiredAttendees>"
      "<t:Attendee><t:Mailbox><t:EmailAddress>ann@example.test</t:EmailAddress></t:Mailbox></t:Attendee>"
      "<t:Attendee><t:Mailbox><t:EmailAddress>bob@example.test</t:EmailAddress></t:Mailbox></t:Attendee>"
      "<t:Attendee><t:Mailbox><t:EmailAddress>di@example.test</t:EmailAddress></t:Mailbox></t:Attendee>"
      "</t:RequiredAttendees><t:OptionalAttendees>"
      "<t:Attendee><t:Mailbox><t:EmailAddress>cy@example.test</t:EmailAddress></t:Mailbox></t:Attendee>"
      "</t:OptionalAttendees><t:Recurrence><t:WeeklyRecurrence><t:Interval>1</t:Interval><t:DaysOfWeek>"
      "Wednesday</t:DaysOfWeek><t:FirstDayOfWeek>Monday</t:FirstDayOfWeek></t:WeeklyRecurrence>"
      "<t:NoEndRecurrence><t:StartDate>2024-05-01</t:StartDate></t:NoEndRecurrence></t:Recurrence>"
      "<t:StartTimeZone Id=\"UTC\"/><t:EndTimeZone Id=\"UTC\"/>";
  // The expectation builds its extended properties with extended_property_xml, so this comparison
  // cannot notice a change inside that helper. The literal property set id checked next can.
  EXPECT_EQ(*xml, expected);
  // The program's properties live in its own property set.
  EXPECT_TRUE(
      contains(*xml, "PropertySetId=\"b1521919-a935-4f0f-9bdc-61173429518e\" PropertyName=\"Canonical\""));
}

TEST(EwsCalendarXml, CreateFormFieldsByCase) {
  struct Case {
    const char* name;
    std::string lines;
    std::vector<std::string> present;
    // Substrings matched against the whole output, so "Attendees" rules out the required and the
    // optional list at once. The Canonical property repeats the calendar text, so a string that
    // occurs in the row's own input cannot be listed here.
    std::vector<std::string> absent;
  };
  // A transparent event is Free even beside a tentative status, and a cancelled opaque one stays
  // Busy. 09:30 in Berlin on 1 May is summer time, two hours ahead, hence 07:30 UTC, with the zone
  // named separately. An all-day event has dates and no zone, so midnight and UTC are written.
  // TRIGGER:PT10M fires after the start and becomes -10 minutes before it.
  const Case cases[] = {
      {"no reminder",
       std::string(kTimes) + "SUMMARY:x\r\n",
       {"<t:ReminderIsSet>false</t:ReminderIsSet>", "<t:Location></t:Location>"},
       {"ReminderMinutesBeforeStart", "Attendees", "Recurrence"}},
      {"free whatever the status",
       std::string(kTimes) + "TRANSP:TRANSPARENT\r\nSTATUS:TENTATIVE\r\n",
       {"<t:LegacyFreeBusyStatus>Free</t:LegacyFreeBusyStatus>"},
       {}},
      {"opaque tentative",
       std::string(kTimes) + "STATUS:TENTATIVE\r\n",
       {"<t:LegacyFreeBusyStatus>Tentative</t:LegacyFreeBusyStatus>"},
       {}},
      {"opaque cancelled",
       std::string(kTimes) + "TRANSP:OPAQUE\r\nSTATUS:CANCELLED\r\n",
       {"<t:LegacyFreeBusyStatus>Busy</t:LegacyFreeBusyStatus>"},
       {}},
      {"all day without a zone",
       "DTSTART;VALUE=DATE:20240501\r\nDTEND;VALUE=DATE:20240502\r\n",
       {"<t:IsAllDayEvent>true</t:IsAllDayEvent>", "<t:Start>2024-05-01T00:00:00+00:00</t:Start>",
        "<t:StartTimeZone Id=\"UTC\"/><t:EndTimeZone Id=\"UTC\"/>"},
       {}},
      {"zone by its Windows name",
       "DTSTART;TZID=Europe/Berlin:20240501T093000\r\nDURATION:PT1H\r\n",
       {"<t:Start>2024-05-01T07:30:00+00:00</t:Start>",
        "<t:StartTimeZone Id=\"W. Europe Standard Time\"/><t:EndTimeZone Id=\"W. Europe Standard Time\"/>"},
       {}},
      {"optional attendees only, and an alarm after the start",
       std::string(kTimes) +
           "ATTENDEE;CN=Cy;ROLE=OPT-PARTICIPANT:mailto:cy@example.test\r\n"
           "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:R\r\nTRIGGER:PT10M\r\nEND:VALARM\r\n",
       {"<t:OptionalAttendees>", "<t:ReminderMinutesBeforeStart>-10</t:ReminderMinutesBeforeStart>"},
       {"RequiredAttendees", "<t:Name>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto xml = quillpost_ews::xml::calendar_item_xml(calendar({c.lines}), "u");
    // Fatal, because the loops below dereference the result. It ends the whole test, so the rows
    // after a failing one are not run.
    ASSERT_TRUE(xml) << detail(xml.error());
    for (const auto& part : c.present) EXPECT_TRUE(contains(*xml, part)) << part << "\n" << *xml;
    for (const auto& part : c.absent) EXPECT_FALSE(contains(*xml, part)) << part;
  }
}

// The kind separates two causes: Protocol for a text that cannot be read as an appointment with a
// master, Unsupported for a readable one that asks for something Exchange has no form for.
TEST(EwsCalendarXml, CreateFormRefusals) {
  struct Case {
    const char* name;
    std::string text;
    ProviderErrorKind kind;
    const char* message;
  };
  // In the first row the single event has a RECURRENCE-ID, so there is an override but no master
  // to write. BYHOUR=9,17 asks for two starts on one day, while a daily Exchange pattern holds an
  // interval in days and nothing about hours.
  const Case cases[] = {
      {"only an occurrence", calendar({"RECURRENCE-ID:20240508T093000Z\r\n" + std::string(kTimes)}),
       ProviderErrorKind::Protocol, "Appointment master is missing"},
      {"zone without a Windows name",
       calendar({"DTSTART;TZID=Etc/GMT+5:20240501T093000\r\nDURATION:PT1H\r\n"}),
       ProviderErrorKind::Unsupported, "This time zone has no Exchange mapping"},
      {"recurrence Exchange cannot hold",
       calendar({std::string(kTimes) + "RRULE:FREQ=DAILY;BYHOUR=9,17\r\n"}), ProviderErrorKind::Unsupported,
       "This recurrence cannot be represented by Exchange"},
      {"not a calendar", "BEGIN:VCARD\r\nEND:VCARD\r\n", ProviderErrorKind::Protocol, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto xml = quillpost_ews::xml::calendar_item_xml(c.text, "u");
    // Streaming *xml is valid here: the message is evaluated when the assertion fails, which is
    // when xml holds a value.
    ASSERT_FALSE(xml) << *xml;
    EXPECT_EQ(xml.error().kind(), c.kind);
    // A row with an empty message has its kind compared and its wording left open.
    if (*c.message != '\0') {
      EXPECT_EQ(detail(xml.error()), c.message);
    }
  }
}

TEST(EwsCalendarXml, UpdateChangesOnlyWhatChangedBeyondTheAlwaysWrittenFields) {
  const std::string base = std::string(kTimes) + "SUMMARY:Old\r\nRRULE:FREQ=DAILY\r\n" +
                           "ATTENDEE;ROLE=REQ-PARTICIPANT:mailto:bob@example.test\r\n" +
                           "ATTENDEE;CN=Cy;ROLE=OPT-PARTICIPANT:mailto:cy@example.test\r\n" + alarm(10);
  // The version the changes are measured against. The rows are edits of the same lines, so
  // whatever a row leaves alone is equal on both sides.
  const ParsedEvent stored = event(base);
  // Expected even when both versions agree on them. Attendees, recurrence and zones, by contrast,
  // are written on a difference, and the reminder minutes follow the alarm: present while there is
  // one, absent once it is removed.
  const std::string always[] = {"item:Subject",
                                "item:Body",
                                "calendar:Location",
                                "calendar:Start",
                                "calendar:End",
                                "calendar:IsAllDayEvent",
                                "calendar:LegacyFreeBusyStatus",
                                "item:ReminderIsSet"};
  struct Case {
    const char* name;
    std::string lines;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Edits the first match in a copy of base. If from does not occur, find returns npos and replace
  // throws std::out_of_range, so a misspelt row fails instead of quietly comparing two equal
  // versions.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string lines = base;
    lines.replace(lines.find(from), from.size(), to);
    return lines;
  };
  // A list or rule that is gone becomes a DeleteItemField for its URI, not an empty element. In
  // the added-attendee row Eve comes first because the edit puts her line ahead of Bob's. EXDATE
  // leaves the rule as it was, so no Recurrence change results. 18:30 in Tokyo is 09:30 UTC and
  // PT1H ends it at 10:30, exactly the stored times, so the last row shows that the zone is
  // compared by itself and not through the instants.
  const Case cases[] = {
      {"title only",
       replace("SUMMARY:Old", "SUMMARY:New"),
       {"<t:Subject>New</t:Subject>", "item:ReminderMinutesBeforeStart"},
       {"Attendees", "Recurrence", "TimeZone", "DeleteItemField"}},
      {"optional attendee removed",
       replace("ATTENDEE;CN=Cy;ROLE=OPT-PARTICIPANT:mailto:cy@example.test\r\n", ""),
       {"<t:DeleteItemField><t:FieldURI FieldURI=\"calendar:OptionalAttendees\"/></t:DeleteItemField>"},
       {"RequiredAttendees", "<t:OptionalAttendees>"}},
      {"required attendee added (update form carries names)",
       replace("ATTENDEE;ROLE=REQ",
               "ATTENDEE;CN=Eve;ROLE=REQ-PARTICIPANT:mailto:eve@example.test\r\nATTENDEE;ROLE=REQ"),
       {"<t:SetItemField><t:FieldURI "
        "FieldURI=\"calendar:RequiredAttendees\"/><t:CalendarItem><t:RequiredAttendees>"
        "<t:Attendee><t:Mailbox><t:Name>Eve</t:Name><t:EmailAddress>eve@example.test</t:EmailAddress>"},
       {"OptionalAttendees"}},
      {"rule removed",
       replace("RRULE:FREQ=DAILY\r\n", ""),
       {"<t:DeleteItemField><t:FieldURI FieldURI=\"calendar:Recurrence\"/></t:DeleteItemField>"},
       {"<t:Recurrence>"}},
      {"rule changed",
       replace("FREQ=DAILY", "FREQ=DAILY;INTERVAL=2"),
       {"<t:SetItemField><t:FieldURI FieldURI=\"calendar:Recurrence\"/><t:CalendarItem><t:Recurrence>"
        "<t:DailyRecurrence><t:Interval>2</t:Interval>"},
       {}},
      {"only EXDATE changed",
       replace("RRULE:FREQ=DAILY\r\n", "RRULE:FREQ=DAILY\r\nEXDATE:20240503T093000Z\r\n"),
       {},
       {"Recurrence"}},
      {"reminder removed",
       replace(alarm(10), ""),
       {"<t:ReminderIsSet>false</t:ReminderIsSet>"},
       {"ReminderMinutesBeforeStart"}},
      {"zone changed",
       replace(kTimes, "DTSTART;TZID=Asia/Tokyo:20240501T183000\r\nDURATION:PT1H\r\n"),
       {"<t:SetItemField><t:FieldURI FieldURI=\"calendar:StartTimeZone\"/><t:CalendarItem>"
        "<t:StartTimeZone Id=\"Tokyo Standard Time\"/></t:CalendarItem></t:SetItemField>",
        "<t:EndTimeZone Id=\"Tokyo Standard Time\"/>"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The new version goes first and the stored one second; swapped, a removal would look like an
    // addition.
    auto changes = quillpost_ews::xml::write_calendar_item_fields(event(c.lines), stored);
    ASSERT_TRUE(changes) << detail(changes.error());
    // The closing quote is part of the match. Without it, calendar:StartTimeZone would also
    // satisfy the search for calendar:Start.
    for (const auto& uri : always) EXPECT_TRUE(contains(*changes, "FieldURI=\"" + uri + "\"")) << uri;
    for (const auto& part : c.present) EXPECT_TRUE(contains(*changes, part)) << part << "\n" << *changes;
    for (const auto& part : c.absent) EXPECT_FALSE(contains(*changes, part)) << part;
  }

  // A zone without a mapping refuses the whole update, with the same message as the create form,
  // and no partial list of changes comes back.
  auto unmapped = quillpost_ews::xml::write_calendar_item_fields(
      event(replace(kTimes, "DTSTART;TZID=Etc/GMT+5:20240501T093000\r\nDURATION:PT1H\r\n")), stored);
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(detail(unmapped.error()), "This time zone has no Exchange mapping");
}

TEST(EwsCalendarXml, ChangedOccurrencesAreTheNewAndTheDifferentOnes) {
  const std::string master = std::string(kTimes) + "RRULE:FREQ=DAILY\r\n";
  // The day is pasted into the dates, so it needs two digits: "02" overrides the start of 2 May
  // 09:30 and moves it to 11:00 until 12:00. Overrides of one day are otherwise identical, so a
  // difference between versions comes from extra or from a later edit.
  auto occurrence = [](const std::string& day, const std::string& extra) {
    return "RECURRENCE-ID:202405" + day + "T093000Z\r\nDTSTART:202405" + day + "T110000Z\r\nDTEND:202405" +
           day + "T120000Z\r\nATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.test\r\n" + extra;
  };
  // The checks at the end index the parsed events in the order written here: 0 is the master, 1
  // the override of 2 May, 2 that of 3 May.
  const auto stored = parse(calendar({master, occurrence("02", "CATEGORIES:Red\r\n"), occurrence("03", "")}));
  // 02 differs only in CATEGORIES, 03 in a participation status, 04 is new.
  std::string changed_partstat = occurrence("03", "");
  // The length is that of the text being replaced; ACCEPTED has eight letters.
  changed_partstat.replace(changed_partstat.find("ACCEPTED"), 8, "DECLINED");
  const auto updated = parse(
      calendar({master, occurrence("02", "CATEGORIES:Blue\r\n"), changed_partstat, occurrence("04", "")}));
  std::vector<std::string> yielded;
  // A cursor that the loop itself does not advance: each call has to move it past the event it
  // returns, or the loop would not end.
  std::size_t position = 0;
  for (;;) {
    auto next = quillpost_ews::xml::next_changed_occurrence(updated, position, stored);
    ASSERT_TRUE(next);
    // The result has two levels: the outer one reports an error, and a null pointer inside a
    // success says that no changed occurrence is left.
    if (*next == nullptr) break;
    // Dereferenced without a test, which relies on the yielded event being an override; the master
    // has no RECURRENCE-ID.
    yielded.push_back(*(*next)->recurrence_id_text);
  }
  // Fatal, since the next lines index the vector. The two are 3 and 4 May; 2 May, recoloured from
  // Red to Blue, must not be among them.
  ASSERT_EQ(yielded.size(), 2u);
  EXPECT_NE(yielded[0].find("20240503"), std::string::npos) << yielded[0];
  EXPECT_NE(yielded[1].find("20240504"), std::string::npos) << yielded[1];

  // Equivalence ignores what an appointment write does not carry, not what it does.
  EXPECT_EQ(quillpost_ews::xml::events_equivalent(updated[1], stored[1]), true);
  EXPECT_EQ(quillpost_ews::xml::events_equivalent(updated[2], stored[2]), false);
}

TEST(EwsCalendarOccurrences, ThePlainSeriesDropsOverridesAndExclusions) {
  // The first EXDATE is folded, and its continuation must go with it: left behind, the line
  // starting with a space would be read as part of the UID before it. DESCRIPTION is folded too
  // and keeps its fold. The second EXDATE has a parameter, which must not hide its name, and the
  // override goes as a whole VEVENT. The first line ends in a bare LF, which comes out as CRLF.
  const std::string text =
      "BEGIN:VCALENDAR\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:s\r\nEXDATE:20240102T090000Z,\r\n "
      "20240103T090000Z\r\n"
      "DESCRIPTION:long\r\n "
      "text\r\nRRULE:FREQ=DAILY\r\nEXDATE;TZID=Europe/Berlin:20240104T100000\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:s\r\nRECURRENCE-ID:20240105T090000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  EXPECT_EQ(quillpost_ews::calendar_occurrences::series_without_exceptions(text),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:s\r\nDESCRIPTION:long\r\n text\r\n"
            "RRULE:FREQ=DAILY\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
}

TEST(EwsCalendarOccurrences, InstanceIndexesCountEveryOccurrenceOfThePattern) {
  // Daily from Monday 6 May 09:00, Tuesday excluded and Thursday overridden in the full text.
  const std::string full =
      calendar({"DTSTART:20240506T090000Z\r\nDTEND:20240506T100000Z\r\nRRULE:FREQ=DAILY;COUNT=10\r\n"
                "EXDATE:20240507T090000Z\r\n",
                "RECURRENCE-ID:20240509T090000Z\r\nDTSTART:20240509T150000Z\r\nDTEND:20240509T160000Z\r\n"});
  // The index is taken on the series stripped of EXDATE and overrides, so an excluded or moved day
  // keeps its number: Wednesday is 3 although Tuesday does not take place.
  auto plain = quillpost_ical::protocol::parse_event_calendar(
      quillpost_ews::calendar_occurrences::series_without_exceptions(full), "UTC");
  ASSERT_TRUE(plain) << plain.error().display_text();
  using quillpost_contracts::DateTime;
  struct Case {
    // Seconds since the Unix epoch: 1714986000 is Monday 6 May 2024, 09:00 UTC, and the daily
    // starts follow 86400 apart.
    std::int64_t instant;
    // Counted from 1. No value means that the instant must be refused.
    std::optional<std::uint32_t> index;
  };
  // COUNT=10 puts the last start nine days after the first, with index 10, so ten days after is
  // one step beyond the series. Monday plus 3600 is 10:00, the end of the first appointment and
  // not a start.
  const Case cases[] = {
      {1714986000, 1},                          // Monday
      {1715072400, 2},                          // the excluded Tuesday still counts
      {1715158800, 3},                          // Wednesday
      {1715245200, 4},                          // the overridden Thursday
      {1714986000 + 3600, std::nullopt},        // not a start of the pattern
      {1714986000 + 10 * 86400, std::nullopt},  // after the last occurrence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instant);
    auto index = quillpost_ews::calendar_occurrences::instance_index(*plain, DateTime{c.instant, 0});
    if (c.index) {
      ASSERT_TRUE(index) << detail(index.error());
      EXPECT_EQ(*index, *c.index);
    } else {
      ASSERT_FALSE(index);
      EXPECT_EQ(detail(index.error()), "Occurrence does not belong to the recurrence");
    }
  }
  // A calendar without events has no series to count in, which gets its own message, distinct from
  // that of an instant that does not match.
  quillpost_ical::protocol::ParsedCalendar empty;
  EXPECT_EQ(detail(quillpost_ews::calendar_occurrences::instance_index(empty, DateTime{0, 0}).error()),
            "Missing recurring master");
}

}  // namespace
