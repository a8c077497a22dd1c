// The recurrence-rule expander against python-dateutil's rrule over a table of rules: both expand the
// same start, zone, rule, added and excluded dates, and must give the same instants.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quillpost_ical/recurrence.hpp"

namespace {

using quillpost_contracts::DateTime;

// One row feeds both expanders: ours as iCalendar text, the script as a line of fields joined by
// '|', so no field may contain that character.
struct ExpansionCase {
  std::string_view zone;
  std::string_view start;  // local wall-clock time in `zone`
  std::string_view rule;
  std::string_view rdates;  // comma-separated UTC instants
  std::string_view exdates;
};

// Every rule needs a COUNT or UNTIL, because the script prints the whole set without a limit. The
// two Los Angeles rows differ only in WKST: from Sunday 3 March 2024, weeks starting on Sunday
// give 3, 5, 17 and 19 March, while weeks starting on Monday give 3, 12, 17 and 26 March. In the
// last row 01:30 occurs twice on 3 November, and both sides must pick the same instant.
constexpr ExpansionCase kCases[] = {
    {"Europe/Berlin", "20240328T090000", "FREQ=DAILY;COUNT=10", "", ""},
    {"America/New_York", "20241028T083000", "FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=12", "", ""},
    {"Europe/Berlin", "20240131T170000", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=12", "", ""},
    {"UTC", "20240101T120000", "FREQ=MONTHLY;BYDAY=-1FR;COUNT=8", "", ""},
    {"UTC", "20240101T090000", "FREQ=YEARLY;BYWEEKNO=20,-1;BYDAY=MO;COUNT=8", "", ""},
    {"UTC", "20200101T090000", "FREQ=YEARLY;BYWEEKNO=53;BYDAY=TH;COUNT=3", "", ""},
    // Week 1 of 2025 and 2026 begins in the December before.
    {"UTC", "20240101T090000", "FREQ=YEARLY;BYWEEKNO=1;COUNT=21", "", ""},
    {"Europe/Berlin", "20241201T090000", "FREQ=YEARLY;WKST=SU;BYWEEKNO=1,-1;BYDAY=TU,SU;COUNT=10", "", ""},
    {"Asia/Tokyo", "20240229T100000", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29;COUNT=3", "", ""},
    {"Europe/London", "20240115T080000", "FREQ=MONTHLY;BYMONTHDAY=-1,15;COUNT=10", "", ""},
    {"UTC", "20240101T000000", "FREQ=YEARLY;BYYEARDAY=1,100,-1;COUNT=9", "", ""},
    {"America/Los_Angeles", "20240303T100000", "FREQ=WEEKLY;INTERVAL=2;WKST=SU;BYDAY=TU,SU;COUNT=8", "", ""},
    {"America/Los_Angeles", "20240303T100000", "FREQ=WEEKLY;INTERVAL=2;WKST=MO;BYDAY=TU,SU;COUNT=8", "", ""},
    {"Europe/Berlin", "20240329T080000", "FREQ=DAILY;BYHOUR=8,20;BYMINUTE=0,30;COUNT=12", "", ""},
    {"Europe/Berlin", "20241026T220000", "FREQ=HOURLY;INTERVAL=5;COUNT=10", "", ""},
    {"UTC", "20240131T090000", "FREQ=MONTHLY;INTERVAL=3;BYMONTHDAY=31;COUNT=5", "", ""},
    {"UTC", "20240101T020000", "FREQ=YEARLY;BYMONTH=3;BYDAY=2SU;COUNT=4", "", ""},
    {"Australia/Sydney", "20240101T093000", "FREQ=MONTHLY;BYDAY=1MO,3MO;COUNT=6", "", ""},
    {"UTC", "20240101T090000", "FREQ=YEARLY;BYDAY=20MO;COUNT=3", "", ""},
    {"Europe/Paris", "20240307T140000", "FREQ=WEEKLY;UNTIL=20240501T000000Z;BYDAY=TH", "", ""},
    {"UTC", "20240106T100000", "FREQ=MONTHLY;BYDAY=SA,SU;BYSETPOS=1,-1;COUNT=8", "", ""},
    {"America/New_York", "20240304T090000", "FREQ=WEEKLY;WKST=SU;UNTIL=20240401T035959Z;BYDAY=MO",
     "20240320T150000Z", "20240318T130000Z"},
    {"Europe/Berlin", "20240101T090000", "FREQ=DAILY;INTERVAL=10;COUNT=6",
     "20240102T080000Z,20240103T080000Z", "20240111T080000Z,20240103T080000Z"},
    {"UTC", "20240101T090000", "FREQ=YEARLY;BYMONTH=1,7;BYDAY=MO;BYSETPOS=2;COUNT=4", "", ""},
    {"UTC", "20240115T090000", "FREQ=MONTHLY;BYMONTHDAY=1,2,3;BYDAY=MO;COUNT=5", "", ""},
    {"America/New_York", "20241101T013000", "FREQ=DAILY;COUNT=4", "", ""},
};

// Prints one line per input line, even for an empty expansion, so results can be matched to cases
// by position. filter(None, ...) drops the empty string that splitting an empty date list yields,
// which strptime would reject.
constexpr std::string_view kScript = R"(import sys
from datetime import datetime, timezone
from dateutil import rrule, tz
for line in open(sys.argv[1]):
    zone, start, rule, rdates, exdates = line.rstrip('\n').split('|')
    z = tz.gettz(zone)
    dt = datetime.strptime(start, '%Y%m%dT%H%M%S').replace(tzinfo=z)
    s = rrule.rruleset()
    s.rrule(rrule.rrulestr(rule, dtstart=dt))
    for r in filter(None, rdates.split(',')):
        s.rdate(datetime.strptime(r, '%Y%m%dT%H%M%SZ').replace(tzinfo=timezone.utc))
    for r in filter(None, exdates.split(',')):
        s.exdate(datetime.strptime(r, '%Y%m%dT%H%M%SZ').replace(tzinfo=timezone.utc))
    print(' '.join(str(int(x.timestamp())) for x in s))
)";

// Formats the starts just as the script prints them, so plain string equality is enough. "refused"
// can never equal a line of numbers, so a rule that is not accepted shows up as a mismatch.
std::string ours(const ExpansionCase& c) {
  std::string text = "DTSTART;TZID=" + std::string(c.zone) + ":" + std::string(c.start) +
                     "\nRRULE:" + std::string(c.rule) + "\n";
  for (auto [list, name] : {std::pair{c.rdates, "RDATE"}, std::pair{c.exdates, "EXDATE"}}) {
    std::string_view rest = list;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      text += std::string(name) + ":" + std::string(rest.substr(0, comma)) + "\n";
      // The npos check ends the loop after the last date: npos + 1 wraps to 0, which would leave
      // `rest` unchanged for ever.
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  auto set = quillpost_ical::rrule::read_set(text);
  if (!set) return "refused";
  // The range runs from 1970 to the start of 2100. The script has no such bounds, so a new case
  // must have all its starts inside them.
  auto collected = quillpost_ical::rrule::collect(*set, DateTime{0, 0}, DateTime{4'102'444'800, 0}, 1000);
  std::string out;
  for (const auto& at : collected.starts) out += (out.empty() ? "" : " ") + std::to_string(at.unix_seconds);
  return out;
}

TEST(RecurrenceDifferential, AgreesWithDateutil) {
  // A missing interpreter or module fails the test instead of skipping it, so agreement is never
  // reported without a comparison.
  if (std::system("python3 -c 'import dateutil.rrule' >/dev/null 2>&1") != 0) {
    FAIL() << "python3-dateutil is missing (scripts/deps/test.txt)";
  }
  // The process id keeps test processes that run at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("qp-rrule-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "expand.py") << kScript;
    // The enclosing block closes this stream, and so flushes the rows, before the script opens the
    // file. The field order must match the unpacking in kScript.
    std::ofstream cases(dir / "cases.txt");
    for (const auto& c : kCases)
      cases << c.zone << '|' << c.start << '|' << c.rule << '|' << c.rdates << '|' << c.exdates << '\n';
  }
  const std::string command = "python3 " + (dir / "expand.py").string() + " " + (dir / "cases.txt").string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // The pipe has been read to its end by now, so the child cannot be stuck writing. A Python
  // exception gives a non-zero status and ends the test here, before the directory is removed.
  ASSERT_EQ(::pclose(pipe), 0) << output;
  std::filesystem::remove_all(dir);

  std::istringstream lines(output);
  // Output lines are taken in table order; a missing line stops the test, while an empty one is a
  // valid result with no starts.
  for (const auto& c : kCases) {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected)) << c.rule;
    EXPECT_EQ(ours(c), expected) << c.zone << " " << c.start << " " << c.rule;
  }
}

}  // namespace
