/*
 * Checks the fixed text form that events are reduced to for a transfer, and the comparison that
 * decides whether a copy still holds what its source held. The first test pins the form of one
 * event to the character; the second edits copies of the same text and asks whether they still
 * count as equal. The comparison looks at more than the fixed form, since it also notices X- lines
 * that the form leaves out.
 */
#include "quillpost_ical/transfer_form.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace {

using quillpost_ical::protocol::parse_event_calendar;
using quillpost_ical::testing::calendar;
using quillpost_ical::transfer::event_transfer_form;
using quillpost_ical::transfer::event_transfer_form_of_calendar;
namespace model = quillpost_contracts::model;

// Values are chosen so that the form has something to settle: a start whose UTC date is the day
// before, exclusions in falling order, attendees out of order, a trailing escaped newline, and X-
// lines both in the event and in its alarm.
const std::string kFirst =
    "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=Europe/Berlin:20250201T003000\r\nDTEND;TZID=Europe/"
    "Berlin:20250201T013000\r\n"
    "SUMMARY:Sync \"weekly\"\r\nDESCRIPTION:Notes\\n\r\nRRULE:FREQ=WEEKLY;BYDAY=MO\r\n"
    "EXDATE:20250210T233000Z,20250203T233000Z\r\nORGANIZER;CN=Ann:mailto:ann@example.com\r\n"
    "ATTENDEE;PARTSTAT=ACCEPTED:mailto:zed@example.com\r\nATTENDEE;CN=Bob;RSVP=TRUE:mailto:bob@example."
    "com\r\n"
    "X-CUSTOM;X-P=1:keep\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT10M\r\nX-ALARM-EXTRA:1\r\nEND:"
    "VALARM\r\n"
    "END:VEVENT\r\n";
const std::string kSecond = "BEGIN:VEVENT\r\nUID:b\r\nDTSTART;VALUE=DATE:20250301\r\nEND:VEVENT\r\n";

TEST(TransferForm, WritesTheFixedForm) {
  auto parsed = parse_event_calendar(calendar(kFirst), "UTC");
  ASSERT_TRUE(parsed);
  auto forms = event_transfer_form(parsed->events);
  ASSERT_TRUE(forms);
  ASSERT_EQ(forms->size(), 1U);
  // 00:30 in Berlin on 1 February becomes 23:30Z on 31 January, and the description loses its
  // final newline. Attendees are written as JSON strings and come out in text order: the quote
  // that opens a name sorts before the "n" of null. Exclusions and rule parts are sorted too.
  EXPECT_EQ(
      (*forms)[0],
      "[\"a\",\"Sync "
      "\\\"weekly\\\"\",\"Notes\",\"\",\"2025-01-31T23:30:00Z\",\"2025-02-01T00:30:00Z\",false,null,"
      "false,{\"email\":\"ann@example.com\",\"name\":\"Ann\"},[\"{\\\"address\\\":{\\\"name\\\":\\\"Bob\\\","
      "\\\"email\\\":\\\"bob@example.com\\\"},\\\"kind\\\":\\\"Individual\\\",\\\"role\\\":\\\"Required\\\","
      "\\\"partstat\\\":\\\"NeedsAction\\\",\\\"rsvp\\\":true}\",\"{\\\"address\\\":{\\\"name\\\":null,"
      "\\\"email\\\":\\\"zed@example.com\\\"},\\\"kind\\\":\\\"Individual\\\",\\\"role\\\":\\\"Required\\\","
      "\\\"partstat\\\":\\\"Accepted\\\",\\\"rsvp\\\":false}\"],[{\"description\":null,\"minutes_before\":10}"
      "],"
      "\"Confirmed\",\"Busy\",null,[],{\"exdates\":[\"2025-02-03T23:30:00Z\",\"2025-02-10T23:30:00Z\"],"
      "\"rdates\":[],\"rrule\":\"BYDAY=MO;FREQ=WEEKLY\"},\"Europe/Berlin\"]");
}

TEST(TransferForm, SameContentCheck) {
  const std::string source = calendar(kFirst + kSecond);
  // Other order of events, attendees, rule parts and exclusions; stamps, a sequence and an X- property added.
  std::string reordered = kFirst;
  reordered.replace(reordered.find("FREQ=WEEKLY;BYDAY=MO"), 20, "BYDAY=MO;FREQ=WEEKLY");
  reordered.replace(reordered.find("20250210T233000Z,20250203T233000Z"), 33,
                    "20250203T233000Z,20250210T233000Z");
  reordered.replace(
      reordered.find("ATTENDEE;PARTSTAT"), 0,
      "ATTENDEE;CN=Bob;RSVP=TRUE:mailto:bob@example.com\r\nDTSTAMP:20250101T000000Z\r\nSEQUENCE:4\r\n"
      "X-SERVER:1\r\n");
  const std::string bob = "ATTENDEE;CN=Bob;RSVP=TRUE:mailto:bob@example.com\r\n";
  // The search runs from the end because the line now occurs twice. A search from the front would
  // remove the copy just inserted and leave the attendees in their old order.
  reordered.erase(reordered.rfind(bob), bob.size());
  reordered.replace(reordered.find("DESCRIPTION:Notes\\n"), 19, "DESCRIPTION:Notes");
  // The added X-SERVER line does no harm: the copy may hold more than the source.
  auto same = event_transfer_form_of_calendar(source, calendar(kSecond + reordered));
  ASSERT_TRUE(same) << same.error().display_text();
  EXPECT_TRUE(*same) << reordered;

  std::string dropped = kFirst;
  dropped.erase(dropped.find("X-ALARM-EXTRA:1\r\n"), 17);
  // The result itself is compared with false, so a refusal does not pass for a mismatch. Losing
  // one X- line inside the alarm is enough to differ.
  EXPECT_EQ(event_transfer_form_of_calendar(source, calendar(dropped + kSecond)), false);
  std::string parameter = kFirst;
  // A further parameter changes the line, so the source's own X-CUSTOM line is no longer found in
  // the copy.
  parameter.replace(parameter.find("X-CUSTOM;X-P=1"), 14, "X-CUSTOM;X-P=1;X-Q=2");
  EXPECT_EQ(event_transfer_form_of_calendar(source, calendar(parameter + kSecond)), false);
  // A server's own stamps are left out: the time of a change and the time the copy was created.
  const auto with_line = [](const std::string& line) {
    std::string event = kFirst;
    // Inserting before X-CUSTOM keeps the line in the event itself and out of its alarm.
    event.replace(event.find("X-CUSTOM"), 0, line + "\r\n");
    return calendar(event + kSecond);
  };
  EXPECT_EQ(event_transfer_form_of_calendar(with_line("LAST-MODIFIED:20250102T000000Z"),
                                            with_line("LAST-MODIFIED:20250103T000000Z")),
            true);
  EXPECT_EQ(event_transfer_form_of_calendar(with_line("CREATED:20250102T000000Z"),
                                            with_line("CREATED:20250103T000000Z")),
            true);
  std::string retitled = kFirst;
  retitled.replace(retitled.find("SUMMARY:Sync"), 12, "SUMMARY:Sink");
  EXPECT_EQ(event_transfer_form_of_calendar(source, calendar(retitled + kSecond)), false);
}

}  // namespace
