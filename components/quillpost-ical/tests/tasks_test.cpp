/*
 * Checks the reading of a single VTODO from calendar text into a task, and the test for a METHOD
 * of REQUEST. Short property lines are wrapped by the task helper, while cases about the envelope,
 * nesting or a missing UID spell out the whole calendar. Refusals are matched by their exact
 * message, which tells the stages apart: a bad value, a wrong shape, too much depth, or text the
 * calendar reader rejects. The method check answers with a plain bool, even for text that is no
 * calendar.
 */
#include "quillpost_ical/tasks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_support.hpp"

namespace {

using quillpost_ical::testing::message;
using quillpost_ical::testing::utc;

using quillpost_contracts::DateTime;
using quillpost_contracts::model::TaskDate;
using quillpost_contracts::model::TaskStatus;
using quillpost_contracts::provider::ProviderError;
using quillpost_ical::edits::parse_task_calendar;
using quillpost_ical::protocol::calendar_method_is_request;

// Each line passed in needs its own CRLF, or END:VTODO would run into the last one. An empty
// argument gives the smallest accepted task, with only a UID.
std::string task(std::string_view lines) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:t-1\r\n" + std::string(lines) +
         "END:VTODO\r\nEND:VCALENDAR\r\n";
}

// As a CalDAV server stores a task made in a mail client: a zone definition, an alarm, a due time.
TEST(TaskCalendar, ReadsATypicalTask) {
  // The blank line before the envelope and the spaces after it must be passed over. The zone's own
  // DTSTART of 1970 must not be taken for the task's start.
  const std::string text =
      "\r\nBEGIN:VCALENDAR\r\nPRODID:-//Example//EN\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Europe/"
      "Berlin\r\n"
      "BEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:"
      "STANDARD\r\n"
      "END:VTIMEZONE\r\nBEGIN:VTODO\r\nUID:task-42\r\nSUMMARY:File the\r\n  "
      "report\r\nDESCRIPTION:Q3\\nnumbers\r\n"
      "DTSTART;VALUE=DATE:20240301\r\nDUE;TZID=Europe/Berlin:20240305T170000\r\nSTATUS:IN-PROCESS\r\n"
      "PERCENT-COMPLETE:+50\r\nPRIORITY:1\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT1H\r\nEND:"
      "VALARM\r\n"
      "END:VTODO\r\nEND:VCALENDAR\r\n  \r\n";
  auto parsed = parse_task_calendar(text);
  ASSERT_TRUE(parsed) << message(parsed.error());
  EXPECT_EQ(parsed->uid, "task-42");
  // Of the two spaces after the fold, the first belongs to the fold and the second to the text;
  // with only one the title would read "File thereport".
  EXPECT_EQ(parsed->title, "File the report");
  EXPECT_EQ(parsed->description, "Q3\nnumbers");
  // A VALUE=DATE property stays a calendar date and is not turned into an instant.
  EXPECT_EQ(parsed->start, TaskDate::date("2024-03-01"));
  // 17:00 in Berlin on 5 March is 16:00 UTC, as winter time is one hour ahead.
  EXPECT_EQ(parsed->due, TaskDate::instant(DateTime{1'709'654'400, 0}));
  EXPECT_EQ(parsed->tz, "Europe/Berlin");
  EXPECT_EQ(parsed->status, TaskStatus::InProgress);
  EXPECT_EQ(parsed->percent_complete, 50);
  EXPECT_EQ(parsed->priority, 1);
}

TEST(TaskCalendar, NumbersStatusAndShape) {
  auto completed =
      parse_task_calendar(task("STATUS:COMPLETED\r\nPERCENT-COMPLETE:abc\r\nCOMPLETED:20240102T030405Z\r\n"));
  ASSERT_TRUE(completed);
  // COMPLETED settles the percentage at 100, so the unreadable "abc" is not an error here. The
  // same value under IN-PROCESS is refused further down.
  EXPECT_EQ(completed->percent_complete, 100);
  EXPECT_EQ(completed->completed_at, (DateTime{1'704'164'645, 0}));
  // The zone is the DUE's when there is a DUE, else the start's.
  const std::pair<const char*, std::optional<std::string>> zones[] = {
      {"DUE;TZID=\"W. Europe Standard Time\":20240301T090000\r\n", "Europe/Berlin"},
      {"DTSTART;TZID=Europe/Berlin:20240301T090000\r\n", "Europe/Berlin"},
      {"DTSTART;TZID=Europe/Berlin:20240301T090000\r\nDUE;VALUE=DATE:20240302\r\n", std::nullopt},
      {"DTSTART;TZID=Europe/Berlin:20240301T090000\r\nDUE:20240302T090000Z\r\n", std::nullopt},
      {"DUE;VALUE=DATE;TZID=Europe/London:20240302\r\n", "Europe/London"},
  };
  // A DUE without a zone, whether a plain date or a UTC time, leaves the task without one even
  // when DTSTART names Berlin: there is no falling back to the start. A date-only DUE still passes
  // on its TZID, and a Windows zone name becomes its public equivalent.
  for (const auto& [lines, zone] : zones) {
    auto parsed = parse_task_calendar(task(lines));
    ASSERT_TRUE(parsed) << lines;
    EXPECT_EQ(parsed->tz, zone) << lines;
  }
  // Any Unicode white space around the envelope is passed over, a no-break space as a blank line.
  auto spaced = parse_task_calendar("\xC2\xA0\r\n" + task("") + "\xE3\x80\x80");
  ASSERT_TRUE(spaced) << message(spaced.error());
  EXPECT_EQ(spaced->uid, "t-1");

  // The two number messages mark separate steps. 101 and 255 are read and then found out of range,
  // while 256 and -1 cannot be read at all, so the value has to fit an unsigned byte before its
  // range is checked. Status names are matched with case.
  const std::pair<std::string, std::string> refused[] = {
      {task("STATUS:completed\r\n"), "Invalid task status"},
      {task("STATUS:IN-PROCESS\r\nPERCENT-COMPLETE:abc\r\n"), "Invalid task number"},
      {task("PERCENT-COMPLETE:101\r\n"), "Task number outside range"},
      {task("PERCENT-COMPLETE:255\r\n"), "Task number outside range"},
      {task("PERCENT-COMPLETE:256\r\n"), "Invalid task number"},
      {task("PRIORITY:99999999999999999999\r\n"), "Invalid task number"},
      {task("PERCENT-COMPLETE:-1\r\n"), "Invalid task number"},
      {task("PRIORITY:10\r\n"), "Task number outside range"},
      {task("DUE;VALUE=DATE:20241301\r\n"), "Invalid task date"},
      {"BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nSUMMARY:x\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
       "Task UID is required"},
      {"BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:a\r\nEND:VTODO\r\nBEGIN:VEVENT\r\nUID:b\r\nEND:VEVENT\r\nEND:"
       "VCALENDAR\r\n",
       "One VTODO per resource"},
      {"BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:a\r\nEND:VTODO\r\nBEGIN:VTODO\r\nUID:b\r\nEND:VTODO\r\nEND:"
       "VCALENDAR\r\n",
       "One VTODO per resource"},
      {"END:VTODO\r\n" + task(""), "Invalid task nesting"},
      {"BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:a\r\nEND:VTODO\r\n", "Incomplete task calendar"},
      {"BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:a\r\nBROKEN LINE\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
       "Invalid task calendar"},
  };
  for (const auto& [text, expected] : refused) {
    auto parsed = parse_task_calendar(text);
    ASSERT_FALSE(parsed) << expected;
    EXPECT_EQ(message(parsed.error()), expected);
  }
  std::string deep = "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:a\r\n";
  // With VCALENDAR and VTODO around them, 15 components make 17 levels. Every BEGIN has its END,
  // so depth alone is the reason for refusal.
  for (int i = 0; i < 15; ++i) deep += "BEGIN:X\r\n";
  for (int i = 0; i < 15; ++i) deep += "END:X\r\n";
  deep += "END:VTODO\r\nEND:VCALENDAR\r\n";
  auto too_deep = parse_task_calendar(deep);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(message(too_deep.error()), "Task nesting exceeds limits");
  // Lines that begin with a tab are no BEGIN or END lines to the scan; the reader then refuses them.
  std::string tabbed = deep;
  // The tabs go before the last BEGIN:X and the first END:X, which are the innermost pair. The
  // scan then counts 16 levels, which it lets through, and the refusal comes from the reader with
  // another message.
  tabbed.replace(tabbed.rfind("BEGIN:X"), 0, "\t");
  tabbed.replace(tabbed.find("END:X"), 0, "\t");
  auto tab_led = parse_task_calendar(tabbed);
  ASSERT_FALSE(tab_led);
  EXPECT_EQ(message(tab_led.error()), "Invalid task calendar");
}

TEST(TaskCalendar, MethodRequestTest) {
  const auto with_method = [](std::string_view method) {
    return "BEGIN:VCALENDAR\r\nMETHOD:" + std::string(method) +
           "\r\nBEGIN:VEVENT\r\nUID:a\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  // The value is compared without regard to case. Another method, no METHOD line and unreadable
  // text all give false.
  EXPECT_TRUE(calendar_method_is_request(with_method("Request")));
  EXPECT_TRUE(calendar_method_is_request(with_method("REQUEST")));
  EXPECT_FALSE(calendar_method_is_request(with_method("PUBLISH")));
  EXPECT_FALSE(calendar_method_is_request("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"));
  EXPECT_FALSE(calendar_method_is_request("not a calendar"));
}

}  // namespace
