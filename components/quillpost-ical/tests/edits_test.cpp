#include "quillpost_ical/edits.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace {

using quillpost_ical::testing::kNow;
using quillpost_ical::testing::message;
using quillpost_ical::testing::utc;

using quillpost_contracts::DateTime;
using quillpost_contracts::provider::ProviderError;
using quillpost_ical::edits::apply_sequence_and_cancel;
using quillpost_ical::edits::content_lines;
using quillpost_ical::edits::ContentLine;
using quillpost_ical::edits::find_component_for_edit;
using quillpost_ical::protocol::parse_event_calendar;
using quillpost_ical::protocol::remove_event_or_occurrence;

TEST(ContentLines, KeepByteRangesOfFoldedLines) {
  const std::string text = "A:1\r\n B\r\n\r\nC:2\n\tx\nD:3";
  const auto lines = content_lines(text);
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[0], (ContentLine{"A:1B", 0, 9}));
  EXPECT_EQ(lines[1], (ContentLine{"", 9, 11}));
  EXPECT_EQ(lines[2], (ContentLine{"C:2x", 11, 18}));
  EXPECT_EQ(lines[3], (ContentLine{"D:3", 18, text.size()}));
  EXPECT_TRUE(content_lines(" lost\r\nA:1\r\n").size() == 1U);
}

// A stored resource with things the program does not model: they must survive every edit byte for byte.
const std::string kStoredSeries =
    "BEGIN:VCALENDAR\r\n"
    "VERSION:2.0\r\n"
    "X-WR-CALNAME:Work\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:s-1\r\n"
    "DTSTART;TZID=Europe/Berlin:20240305T090000\r\n"
    "DURATION:PT1H\r\n"
    "RRULE:FREQ=WEEKLY;COUNT=6\r\n"
    "SEQUENCE:4\r\n"
    "DTSTAMP:20240101T000000Z\r\n"
    "X-UNKNOWN;X-P=\"a;b\":keep\r\n"
    " me\r\n"
    "BEGIN:VALARM\r\n"
    "ACTION:DISPLAY\r\n"
    "TRIGGER:-PT5M\r\n"
    "END:VALARM\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:s-1\r\n"
    "RECURRENCE-ID;TZID=Europe/Berlin:20240319T090000\r\n"
    "DTSTART;TZID=Europe/Berlin:20240319T110000\r\n"
    "DURATION:PT1H\r\n"
    "END:VEVENT\r\n"
    "END:VCALENDAR\r\n";

TEST(EditPrimitives, LocateAndBumpWithoutTouchingOtherBytes) {
  auto target = find_component_for_edit(kStoredSeries, 0);
  ASSERT_TRUE(target);
  ASSERT_EQ(target->entries.size(), 8U);
  EXPECT_EQ(target->entries[6].text, "X-UNKNOWN;X-P=\"a;b\":keepme");
  EXPECT_EQ(target->entries[7].text, "VALARM");
  EXPECT_EQ(kStoredSeries.substr(target->end_offset, 12), "END:VEVENT\r\n");
  auto missing = find_component_for_edit(kStoredSeries, 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(message(missing.error()), "Calendar component not found for edit");

  auto cancelled = apply_sequence_and_cancel(kStoredSeries, 1, std::nullopt, kNow);
  ASSERT_TRUE(cancelled);
  const std::string first_event_end = "END:VALARM\r\nEND:VEVENT\r\n";
  const auto cut = kStoredSeries.find(first_event_end) + first_event_end.size();
  EXPECT_EQ(cancelled->substr(0, cut), kStoredSeries.substr(0, cut)) << "the master is untouched";
  EXPECT_NE(cancelled->find("DURATION:PT1H\r\nDTSTAMP:20240309T160000Z\r\nLAST-MODIFIED:20240309T160000Z\r\n"
                            "SEQUENCE:1\r\nSTATUS:CANCELLED\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"),
            std::string::npos);

  auto added = apply_sequence_and_cancel(kStoredSeries, 0, "EXDATE:20240312T080000Z", kNow);
  ASSERT_TRUE(added);
  EXPECT_NE(added->find("SEQUENCE:5\r\nDTSTAMP:20240309T160000Z\r\nX-UNKNOWN;X-P=\"a;b\":keep\r\n me\r\n"),
            std::string::npos);
  EXPECT_NE(
      added->find("END:VALARM\r\nLAST-MODIFIED:20240309T160000Z\r\nEXDATE:20240312T080000Z\r\nEND:VEVENT"),
      std::string::npos);

  std::string exhausted = kStoredSeries;
  exhausted.replace(exhausted.find("SEQUENCE:4"), 10, "SEQUENCE:2147483647");
  auto refused = apply_sequence_and_cancel(exhausted, 0, std::nullopt, kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), "Invalid or exhausted event sequence");
  std::string doubled = kStoredSeries;
  doubled.replace(doubled.find("SEQUENCE:4"), 10, "SEQUENCE:4\r\nSEQUENCE:5");
  auto duplicate = apply_sequence_and_cancel(doubled, 0, std::nullopt, kNow);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(message(duplicate.error()), "Duplicate event property prevents safe editing");
}

TEST(RemoveOccurrence, ExdateForGeneratedCancelForDetached) {
  auto calendar = parse_event_calendar(kStoredSeries, "UTC");
  ASSERT_TRUE(calendar);

  auto removed =
      remove_event_or_occurrence(*calendar, "RECURRENCE-ID;TZID=Europe/Berlin:20240312T090000", kNow);
  ASSERT_TRUE(removed) << message(removed.error());
  EXPECT_NE(removed->find("EXDATE;TZID=Europe/Berlin:20240312T090000\r\nEND:VEVENT"), std::string::npos);
  auto reread = parse_event_calendar(*removed, "UTC");
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->events[0].fields->recurrence->exdates.size(), 1U);

  auto detached =
      remove_event_or_occurrence(*calendar, "RECURRENCE-ID;TZID=Europe/Berlin:20240319T090000", kNow);
  ASSERT_TRUE(detached) << message(detached.error());
  EXPECT_EQ(detached->find("EXDATE"), std::string::npos);
  auto cancelled = parse_event_calendar(*detached, "UTC");
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->events[1].cancelled);
  // Removing it again changes nothing.
  auto again =
      remove_event_or_occurrence(*cancelled, "RECURRENCE-ID;TZID=Europe/Berlin:20240319T090000", kNow);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *detached);

  const std::pair<std::string, std::string> refused[] = {
      {"RECURRENCE-ID:20240312T080000Z", "Recurrence identity uses the wrong value type or timezone"},
      {"RECURRENCE-ID;TZID=Europe/Berlin:20240312T090000X", "Invalid recurrence date"},
      {"RECURRENCE-ID;TZID=Europe/Berlin:20240312t090000", "Invalid recurrence date"},
      {"RECURRENCE-ID;TZID=Europe/Berlin:20240313T090000", "NotFound"},
      {"RECURRENCE-ID;TZID=Europe/Berlin:20240331T023000", "Recurrence date falls in a daylight-saving gap"},
      {std::string(513, 'R'), "Invalid recurrence identity"},
  };
  for (const auto& [identity, expected] : refused) {
    auto result = remove_event_or_occurrence(*calendar, identity, kNow);
    ASSERT_FALSE(result) << identity;
    EXPECT_EQ(message(result.error()), expected) << identity;
  }

  auto mixed = parse_event_calendar(
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240101T090000Z\r\nRRULE:FREQ=DAILY\r\nEND:"
      "VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:b\r\nDTSTART:20240101T090000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
      "UTC");
  ASSERT_TRUE(mixed);
  auto multiple = remove_event_or_occurrence(*mixed, "RECURRENCE-ID:20240102T090000Z", kNow);
  ASSERT_FALSE(multiple);
  EXPECT_EQ(message(multiple.error()), "Editing multiple event UIDs");
}

}  // namespace
