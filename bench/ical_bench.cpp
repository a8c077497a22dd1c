// The calendar engine over a generated calendar of 10,000 events, one resource each as they are stored:
// a quarter weekly series, a tenth daily series in a zone with daylight saving, the rest single events.
// One benchmark parses every resource; the other expands a year of all of them, as a year view does.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quillpost_ical/event_calendar.hpp"
#include "quillpost_ical/recurrence.hpp"

namespace {

using quillpost_contracts::DateTime;

std::vector<std::string> resources(std::size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    const std::string day = std::to_string(10 + i % 18);
    std::string event =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\nBEGIN:VEVENT\r\nUID:event-" + n +
        "@example.com\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Meeting " + n +
        "\r\nORGANIZER;CN=Organizer:mailto:org@example.com\r\n"
        "ATTENDEE;PARTSTAT=ACCEPTED;CN=Person:mailto:person@example.com\r\n";
    if (i % 4 == 0) {
      event += "DTSTART;TZID=Europe/Berlin:202401" + day +
               "T090000\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;BYDAY=MO,WE\r\n";
    } else if (i % 10 == 1) {
      event += "DTSTART;TZID=America/New_York:202401" + day +
               "T073000\r\nDTEND;TZID=America/New_York:202401" + day +
               "T074500\r\nRRULE:FREQ=DAILY;COUNT=400\r\n";
    } else {
      event += "DTSTART:2024" + std::string(i % 12 < 9 ? "0" : "") + std::to_string(i % 12 + 1) + day +
               "T140000Z\r\nDTEND:2024" + std::string(i % 12 < 9 ? "0" : "") + std::to_string(i % 12 + 1) +
               day + "T150000Z\r\n";
    }
    event +=
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    out.push_back(std::move(event));
  }
  return out;
}

void ParseTenThousandResources(benchmark::State& state) {
  const auto texts = resources(10'000);
  for (auto _ : state) {
    for (const auto& text : texts)
      benchmark::DoNotOptimize(quillpost_ical::protocol::parse_event_calendar(text, "UTC"));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(ParseTenThousandResources)->Unit(benchmark::kMillisecond);

void ExpandAYearOfTenThousandEvents(benchmark::State& state) {
  std::vector<quillpost_ical::protocol::ParsedCalendar> calendars;
  for (const auto& text : resources(10'000))
    calendars.push_back(*quillpost_ical::protocol::parse_event_calendar(text, "UTC"));
  const quillpost_contracts::support::DateRange year{DateTime{1'704'067'200, 0}, DateTime{1'735'689'600, 0}};
  std::size_t occurrences = 0;
  for (auto _ : state) {
    occurrences = 0;
    for (const auto& calendar : calendars) {
      auto expanded = quillpost_ical::protocol::expand_occurrences(calendar, year, 1000);
      if (expanded) occurrences += expanded->size();
    }
    benchmark::DoNotOptimize(occurrences);
  }
  state.counters["occurrences"] = static_cast<double>(occurrences);
}
BENCHMARK(ExpandAYearOfTenThousandEvents)->Unit(benchmark::kMillisecond);

}  // namespace
