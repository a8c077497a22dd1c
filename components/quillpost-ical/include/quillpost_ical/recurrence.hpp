#pragma once
// Recurrence: the RFC 5545 recurrence-rule expander (rules, recurrence sets, bounded collection of
// starts in the wall-clock time of the start's zone) and the expansion of a parsed calendar's events
// into the occurrences of a range.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/support/scheduling.hpp"
#include "quillpost_ical/event_calendar.hpp"

namespace quillpost_ical::rrule {

using quillpost_contracts::DateTime;

enum class Frequency : std::uint8_t { Yearly, Monthly, Weekly, Daily, Hourly, Minutely, Secondly };

/// A BYDAY entry: a weekday (0 Monday … 6 Sunday) with an optional ordinal (0: every one).
struct WeekdayNumber {
  int ordinal = 0;
  int weekday = 0;
  friend bool operator==(const WeekdayNumber&, const WeekdayNumber&) = default;
};

/// One RRULE, read but not yet checked against a start.
struct Rule {
  Frequency frequency = Frequency::Daily;
  std::uint32_t interval = 1;
  std::optional<std::uint32_t> count;
  /// The UNTIL text as written ("20240101T000000Z", a local time, or a date).
  std::optional<std::string> until;
  std::vector<int> by_second, by_minute, by_hour, by_month_day, by_year_day, by_week_no, by_month, by_set_pos;
  std::vector<WeekdayNumber> by_day;
  int week_start = 0;
  friend bool operator==(const Rule&, const Rule&) = default;
};

/// Why a rule or a set is refused.
enum class RuleError : std::uint8_t {
  Invalid,
  /// The rule's UNTIL lies before the set's start.
  UntilBeforeStart,
};

/// A recurrence set: the start in its zone, its rules, added and excluded instants.
struct RecurrenceSet {
  std::string zone;
  DateTime start;
  std::vector<Rule> rules;
  std::vector<DateTime> added;
  std::vector<DateTime> excluded;
};

/// The result of a bounded collection.
struct Collected {
  std::vector<DateTime> starts;
  /// The collection stopped at the cap, or gave up on a rule that would not stop producing nothing.
  bool stopped = false;
  /// It gave up on a rule: the starts are not the earliest of the window.
  bool gave_up = false;
};

/// Reads the value of one RRULE (after "RRULE:"); keys in any case, each once.
std::expected<Rule, RuleError> parse_rule(std::string_view text);

/// Checks a rule against a start: parts within range and allowed for the frequency, UNTIL readable
/// and not before the start.
std::expected<void, RuleError> validate_rule(const Rule& rule, const RecurrenceSet& set);

/// Reads the lines "DTSTART;TZID=<zone>:<local>", "RRULE:…", "RDATE:…Z", "EXDATE:…Z" and checks
/// every rule against the start.
std::expected<RecurrenceSet, RuleError> read_set(std::string_view text);

/// The starts of the set from `lower` to `upper` (both inclusive), ascending, at most `cap` of them.
Collected collect(const RecurrenceSet& set, DateTime lower, DateTime upper, std::size_t cap);

}  // namespace quillpost_ical::rrule

namespace quillpost_ical::protocol {

/// One occurrence of an event inside a range.
struct Occurrence {
  std::string uid;
  std::string title;
  /// The RECURRENCE-ID text of the occurrence; none for a single event.
  std::optional<std::string> recurrence_identity;
  std::size_t event_index = 0;
  DateTime recurrence_id;
  DateTime start;
  DateTime end;
  friend bool operator==(const Occurrence&, const Occurrence&) = default;
};

/// The occurrences of a calendar's events that overlap `range`, earliest first, at most `limit`.
/// Errors: Protocol "Invalid occurrence range or limit", "Event duration overflow", "Occurrence
/// range overflow", "Unsupported recurrence rule or date", "Recurrence limit reached; request a
/// smaller range", "Occurrence limit reached; request a smaller range"; Unsupported "Range
/// overrides or legacy EXRULE recurrence"; the errors of `write::event_end`.
std::expected<std::vector<Occurrence>, ProviderError> expand_occurrences(
    const ParsedCalendar& calendar, const quillpost_contracts::support::DateRange& range,
    std::uint16_t limit);

}  // namespace quillpost_ical::protocol
