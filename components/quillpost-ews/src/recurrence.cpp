// RRULE to Exchange recurrence patterns and ranges.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "quillpost_ews/calendar_xml.hpp"
#include "quillpost_ews/xml.hpp"
#include "quillpost_ical/dates.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_ews::xml {

namespace {

using quillpost_contracts::DateTime;

// Shared text for rules refused because of a part name, a frequency or a combination of parts;
// other refusals carry their own message.
constexpr std::string_view kCannotRepresent = "This recurrence cannot be represented by Exchange";

std::unexpected<ProviderError> protocol(std::string text) {
  return std::unexpected(ProviderError::protocol(std::move(text)));
}
std::unexpected<ProviderError> cannot_represent() {
  return std::unexpected(ProviderError::unsupported(kCannotRepresent));
}

// The only part names let through. A rule holding another one, such as BYWEEKNO or BYHOUR, is
// refused as a whole, because dropping the part would change which days the series falls on. The
// match is exact, so lower-case names are refused too.
constexpr std::array<std::string_view, 9> kAcceptedNames = {
    "BYDAY", "BYMONTH", "BYMONTHDAY", "BYSETPOS", "COUNT", "FREQ", "INTERVAL", "UNTIL", "WKST"};

// January comes first, so the name of month m is at index m - 1.
constexpr std::array<std::string_view, 12> kMonthNames = {"January",   "February", "March",    "April",
                                                          "May",       "June",     "July",     "August",
                                                          "September", "October",  "November", "December"};

// The parts of a rule by name; a later repeat wins.
using RuleParts = std::map<std::string, std::string, std::less<>>;

// Splits at semicolons, and each piece at its first equals sign, so a value may itself contain
// one. "FREQ=WEEKLY;BYDAY=MO,WE" gives FREQ to "WEEKLY" and BYDAY to "MO,WE". Names and values are
// kept as written, without trimming or case folding.
std::expected<RuleParts, ProviderError> split_rule(std::string_view rule) {
  RuleParts parts;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = rule.find(';', begin);
    const std::string_view part = rule.substr(begin, end == std::string_view::npos ? rule.npos : end - begin);
    const std::size_t equals = part.find('=');
    // An empty rule, a doubled semicolon or a trailing one yields an empty piece without an equals
    // sign, which makes the whole rule invalid.
    if (equals == std::string_view::npos) return protocol("Invalid recurrence rule");
    parts.insert_or_assign(std::string(part.substr(0, equals)), std::string(part.substr(equals + 1)));
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return parts;
}

// The pointer refers into the map and is valid only while the map keeps that entry. Null means the
// part is absent; a part with an empty value gives a pointer to an empty string.
const std::string* part(const RuleParts& parts, std::string_view name) {
  auto found = parts.find(name);
  return found == parts.end() ? nullptr : &found->second;
}

// The local start: its date text, month, day of month and weekday code.
struct LocalStart {
  std::string date;
  unsigned month = 0;
  unsigned day = 0;
  // Views a string literal in the static code table of local_start, so it stays valid when the
  // struct is copied or moved.
  std::string_view weekday;
};

// Takes the date in the event's zone, since near midnight the UTC day can differ from the local
// one and would give the wrong weekday or day of month. The fields are cut from the YYYY-MM-DD
// text: "2024-06-05" gives month 6, day 5 and, through the calendar, "WE".
std::expected<LocalStart, ProviderError> local_start(std::string_view zone, DateTime start) {
  auto date = QP_TRY(local_date_in_zone(zone, start));
  const int year = std::stoi(date.substr(0, 4));
  const unsigned month = static_cast<unsigned>(std::stoi(date.substr(5, 2)));
  const unsigned day = static_cast<unsigned>(std::stoi(date.substr(8, 2)));
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                        std::chrono::day(day)};
  // Ordered from Sunday because c_encoding counts Sunday as 0. Another order would shift the
  // derived weekday.
  static constexpr std::array<std::string_view, 7> kCodes = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  const std::chrono::weekday weekday{std::chrono::sys_days(ymd)};
  return LocalStart{std::move(date), month, day, kCodes[weekday.c_encoding()]};
}

// The relative part of a monthly or yearly pattern.
std::expected<std::string, ProviderError> relative_part(std::string_view by_day, const std::string* set_pos) {
  // Only one weekday fits here, so "1MO,3MO" is refused, as is a value too short to hold a weekday
  // code.
  if (by_day.size() < 2 || by_day.find(',') != std::string_view::npos)
    return std::unexpected(ProviderError::unsupported("Multiple relative monthly weekdays"));
  std::string_view code = by_day;
  std::string_view ordinal;
  // The week comes from one of two spellings. A bare "TU" needs BYSETPOS, so "TU" with BYSETPOS=2
  // means the second Tuesday. Otherwise the last two characters are the weekday and what precedes
  // them is the week: "2TU" gives the same result, and "-1FR" gives the last Friday.
  if (by_day.size() == 2) {
    if (set_pos == nullptr) return protocol("Missing monthly week index");
    ordinal = *set_pos;
  } else {
    code = by_day.substr(by_day.size() - 2);
    ordinal = by_day.substr(0, by_day.size() - 2);
  }
  // A split inside a multi-byte character leaves no weekday code: the weekday check refuses it.
  auto day = QP_TRY(weekday_name(code));
  auto index = QP_TRY(week_index_name(ordinal));
  return fmt::format("<t:DaysOfWeek>{}</t:DaysOfWeek><t:DayOfWeekIndex>{}</t:DayOfWeekIndex>", day, index);
}

// The weekday names of a weekly BYDAY, in its order with repeats, joined by single spaces.
std::expected<std::string, ProviderError> weekly_days(std::string_view by_day) {
  // "MO,WE,FR" becomes "Monday Wednesday Friday". A code with a week number, such as "1MO", or an
  // empty one left by a stray comma matches no weekday and fails the whole list.
  std::string days;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = by_day.find(',', begin);
    auto name =
        QP_TRY(weekday_name(by_day.substr(begin, end == std::string_view::npos ? by_day.npos : end - begin)));
    if (!days.empty()) days += ' ';
    days += name;
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return days;
}

// Whether the pattern chosen for `freq` has no place for a BY part the rule holds: such a rule would
// become a different series on the server (FREQ=MONTHLY;BYMONTH=6 "every month"), so it is refused.
// WKST changes no occurrence of the patterns that ignore it.
bool leaves_parts_out(const RuleParts& parts, std::string_view freq) {
  // Only presence counts here, not the value, so even an empty BY part can cause a refusal.
  const bool by_day = part(parts, "BYDAY") != nullptr;
  const bool by_month = part(parts, "BYMONTH") != nullptr;
  const bool by_month_day = part(parts, "BYMONTHDAY") != nullptr;
  const bool by_set_pos = part(parts, "BYSETPOS") != nullptr;
  // BYSETPOS only names the week of a bare relative weekday.
  const bool set_pos_unused = by_set_pos && !(by_day && part(parts, "BYDAY")->size() == 2);
  if (freq == "DAILY") return by_day || by_month || by_month_day || by_set_pos;
  // BYDAY is missing from this test because the weekly pattern writes it as its list of days.
  if (freq == "WEEKLY") return by_month || by_month_day || by_set_pos;
  // The monthly pattern names either a day of the month or a weekday with its week, never both.
  // BYSETPOS passes with "TU" but not with "2TU", which already holds its week, nor without BYDAY.
  if (freq == "MONTHLY") return by_month || (by_day && by_month_day) || set_pos_unused;
  // BYMONTH is allowed here, unlike for the monthly rule, because both yearly patterns write a
  // month.
  if (freq == "YEARLY") return (by_day && by_month_day) || set_pos_unused;
  // An unknown frequency is not judged here; pattern refuses it after its last case.
  return false;
}

// Expects month in 1 to 12 and day in 1 to 31, already defaulted from the start where the rule
// names none; rrule_to_ews_recurrence checks both before calling.
std::expected<std::string, ProviderError> pattern(const RuleParts& parts, std::string_view freq,
                                                  std::uint64_t interval, unsigned month, unsigned day,
                                                  const LocalStart& start) {
  const std::string* by_day = part(parts, "BYDAY");
  // Must come before the cases below, which write only the parts they know and would silently drop
  // the others.
  if (leaves_parts_out(parts, freq)) return cannot_represent();
  if (freq == "DAILY") {
    return fmt::format("<t:DailyRecurrence><t:Interval>{}</t:Interval></t:DailyRecurrence>", interval);
  }
  if (freq == "WEEKLY") {
    std::string days;
    if (by_day != nullptr) {
      auto named = QP_TRY(weekly_days(*by_day));
      days = std::move(named);
    } else {
      // Without BYDAY the series repeats on the start's weekday. The result is read unchecked
      // because each code local_start can produce is known to weekday_name.
      days = *weekday_name(start.weekday);
    }
    const std::string* wkst = part(parts, "WKST");
    // Monday is the week start iCalendar assumes when WKST is absent. It matters for intervals
    // above one, where it decides which days belong to the same week.
    auto first = QP_TRY(weekday_name(wkst != nullptr ? std::string_view(*wkst) : std::string_view("MO")));
    return fmt::format(
        "<t:WeeklyRecurrence><t:Interval>{}</t:Interval><t:DaysOfWeek>{}</t:DaysOfWeek><t:FirstDayOfWeek>{}"
        "</t:FirstDayOfWeek></t:WeeklyRecurrence>",
        interval, days, first);
  }
  if (freq == "MONTHLY") {
    if (by_day == nullptr) {
      return fmt::format(
          "<t:AbsoluteMonthlyRecurrence><t:Interval>{}</t:Interval><t:DayOfMonth>{}</t:DayOfMonth>"
          "</t:AbsoluteMonthlyRecurrence>",
          interval, day);
    }
    auto relative = QP_TRY(relative_part(*by_day, part(parts, "BYSETPOS")));
    return fmt::format(
        "<t:RelativeMonthlyRecurrence><t:Interval>{}</t:Interval>{}</t:RelativeMonthlyRecurrence>", interval,
        relative);
  }
  if (freq == "YEARLY") {
    // The yearly patterns written below have no interval element, so "every two years" would turn
    // into every year if it were let through.
    if (interval != 1)
      return std::unexpected(
          ProviderError::unsupported("Exchange yearly recurrence requires an interval of one"));
    const std::string_view month_name = kMonthNames[month - 1];
    if (by_day == nullptr) {
      return fmt::format(
          "<t:AbsoluteYearlyRecurrence><t:DayOfMonth>{}</t:DayOfMonth><t:Month>{}</t:Month>"
          "</t:AbsoluteYearlyRecurrence>",
          day, month_name);
    }
    auto relative = QP_TRY(relative_part(*by_day, part(parts, "BYSETPOS")));
    return fmt::format("<t:RelativeYearlyRecurrence>{}<t:Month>{}</t:Month></t:RelativeYearlyRecurrence>",
                       relative, month_name);
  }
  return cannot_represent();
}

// Guards the std::stoi calls in until_date, which throw on text without digits and would accept
// signs or leading spaces.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The end date of an UNTIL value: a date is used as written, a UTC date-time becomes its local date.
std::expected<std::string, ProviderError> until_date(std::string_view until, std::string_view zone) {
  auto invalid = [] { return protocol("Invalid recurrence end"); };
  // Needs eight digits. Rejects days the calendar lacks, such as 20230229.
  auto valid_date = [](std::string_view digits) {
    const int year = std::stoi(std::string(digits.substr(0, 4)));
    const unsigned month = static_cast<unsigned>(std::stoi(std::string(digits.substr(4, 2))));
    const unsigned day = static_cast<unsigned>(std::stoi(std::string(digits.substr(6, 2))));
    return std::chrono::year_month_day{std::chrono::year(year), std::chrono::month(month),
                                       std::chrono::day(day)}
        .ok();
  };
  if (until.size() == 8) {
    if (!all_digits(until) || !valid_date(until)) return invalid();
    return fmt::format("{}-{}-{}", until.substr(0, 4), until.substr(4, 2), until.substr(6, 2));
  }
  // The length is tested first so that the fixed positions exist; the expected form is
  // 20240630T220000Z. A date-time without the final Z is refused.
  if (until.size() != 16 || until[8] != 'T' || until[15] != 'Z' || !all_digits(until.substr(0, 8)) ||
      !all_digits(until.substr(9, 6)) || !valid_date(until.substr(0, 8))) {
    return invalid();
  }
  const int hour = std::stoi(std::string(until.substr(9, 2)));
  const int minute = std::stoi(std::string(until.substr(11, 2)));
  const int second = std::stoi(std::string(until.substr(13, 2)));
  if (hour > 23 || minute > 59 || second > 60) return invalid();
  const std::chrono::year_month_day ymd{
      std::chrono::year(std::stoi(std::string(until.substr(0, 4)))),
      std::chrono::month(static_cast<unsigned>(std::stoi(std::string(until.substr(4, 2))))),
      std::chrono::day(static_cast<unsigned>(std::stoi(std::string(until.substr(6, 2)))))};
  // A leap second counts as second 59. Adding 60 to 23:59 would reach midnight and could move the
  // end to the next day.
  const auto instant = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                       std::chrono::seconds(std::min(second, 59));
  // The end is a day in the event's zone: 20240630T220000Z in Europe/Berlin is already midnight
  // there, so the end date is 2024-07-01.
  return local_date_in_zone(zone, DateTime{instant.time_since_epoch().count(), 0});
}

std::expected<std::string, ProviderError> range(const RuleParts& parts, const LocalStart& start,
                                                std::string_view zone) {
  // COUNT is looked at first; UNTIL is read only when COUNT is absent, and a rule with neither has
  // no end.
  if (const std::string* count = part(parts, "COUNT")) {
    const auto number = parse_unsigned(*count);
    if (!number || *number == 0 || *number > UINT32_MAX) return protocol("Invalid recurrence count");
    return fmt::format(
        "<t:NumberedRecurrence><t:StartDate>{}</t:StartDate><t:NumberOfOccurrences>{}</t:NumberOfOccurrences>"
        "</t:NumberedRecurrence>",
        start.date, *number);
  }
  if (const std::string* until = part(parts, "UNTIL")) {
    auto end = QP_TRY(until_date(*until, zone));
    return fmt::format(
        "<t:EndDateRecurrence><t:StartDate>{}</t:StartDate><t:EndDate>{}</t:EndDate></t:EndDateRecurrence>",
        start.date, end);
  }
  return fmt::format("<t:NoEndRecurrence><t:StartDate>{}</t:StartDate></t:NoEndRecurrence>", start.date);
}

// A 32-bit unsigned decimal of a rule part.
std::optional<std::uint32_t> rule_number(std::string_view text) {
  auto number = parse_unsigned(text);
  // Refuses larger values instead of narrowing them: 4294967297 would otherwise wrap to 1 and look
  // like a valid interval.
  if (!number || *number > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

}  // namespace

// Exact, case-sensitive lookup. Callers rely on its error to refuse malformed BYDAY and WKST
// values.
std::expected<std::string, ProviderError> weekday_name(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kDays[] = {
      {"MO", "Monday"}, {"TU", "Tuesday"},  {"WE", "Wednesday"}, {"TH", "Thursday"},
      {"FR", "Friday"}, {"SA", "Saturday"}, {"SU", "Sunday"}};
  for (const auto& [c, name] : kDays)
    if (c == code) return std::string(name);
  return protocol("Unsupported recurrence weekday");
}

// Only the spellings in the table are accepted, so "5", "-2" and "+1" are errors.
std::expected<std::string, ProviderError> week_index_name(std::string_view ordinal) {
  static constexpr std::pair<std::string_view, std::string_view> kIndexes[] = {
      {"1", "First"}, {"2", "Second"}, {"3", "Third"}, {"4", "Fourth"}, {"-1", "Last"}};
  for (const auto& [o, name] : kIndexes)
    if (o == ordinal) return std::string(name);
  return protocol("Unsupported recurrence week index");
}

std::expected<std::string, ProviderError> local_date_in_zone(std::string_view zone, DateTime instant) {
  // Checked first so that an unknown zone name ends as an error result and never reaches the
  // formatting.
  if (!quillpost_ical::protocol::zone_exists(zone)) return protocol("Unknown recurrence time zone");
  return quillpost_ical::protocol::format_local(instant, zone, "%Y-%m-%d");
}

// Turns an event's rule into one Recurrence element: split the rule, refuse unknown names, find
// the local start, settle interval, month and day, then write the pattern and the range. For a
// start on 2024-06-11, FREQ=MONTHLY;BYDAY=2TU;COUNT=6 gives a relative monthly pattern with
// interval 1, Tuesday and Second, then a numbered range from that date with 6 occurrences.
std::expected<std::optional<std::string>, ProviderError> rrule_to_ews_recurrence(
    const quillpost_ical::protocol::ParsedEvent& event) {
  if (!event.fields) return std::unexpected(event.fields.error());
  const auto& recurrence = event.fields->recurrence;
  // An empty optional is a success meaning that the event does not repeat; callers must tell it
  // apart from an error.
  if (!recurrence || !recurrence->rrule) return std::optional<std::string>{};
  auto parts = QP_TRY(split_rule(*recurrence->rrule));
  for (const auto& [name, value] : parts) {
    if (std::find(kAcceptedNames.begin(), kAcceptedNames.end(), name) == kAcceptedNames.end())
      return cannot_represent();
  }
  // The same zone serves the start date and UNTIL, so both ends of the range are days of one
  // calendar.
  const std::string zone = event.start_tzid.value_or("UTC");
  auto start = QP_TRY(local_start(zone, event.start));

  std::uint32_t interval = 1;
  if (const std::string* text = part(parts, "INTERVAL")) {
    auto number = rule_number(*text);
    if (!number) return protocol("Invalid recurrence interval");
    if (*number == 0) return protocol("Recurrence interval must be positive");
    interval = *number;
  }
  const std::string* freq = part(parts, "FREQ");
  if (freq == nullptr) return protocol("Missing recurrence frequency");
  // The start supplies the month, and below the day, when the rule names none: a plain FREQ=YEARLY
  // starting on 5 June repeats on 5 June.
  unsigned month = start.month;
  if (const std::string* text = part(parts, "BYMONTH")) {
    auto number = rule_number(*text);
    if (!number) return protocol("Invalid recurrence month");
    month = *number;
  }
  // Checked for every frequency, before the pattern is chosen; it also keeps the month name lookup
  // in pattern within its table.
  if (month < 1 || month > 12) return protocol("Invalid recurrence month");
  unsigned day = start.day;
  if (const std::string* text = part(parts, "BYMONTHDAY")) {
    auto number = rule_number(*text);
    if (!number) return protocol("Unsupported recurrence month days");
    day = *number;
  }
  if (day < 1 || day > 31) return protocol("Invalid recurrence month day");

  auto written = QP_TRY(pattern(parts, *freq, interval, month, day, start));
  auto ends = QP_TRY(range(parts, start, zone));
  // The pattern goes before the range, the order Exchange's schema gives the two children.
  return std::optional<std::string>(fmt::format("<t:Recurrence>{}{}</t:Recurrence>", written, ends));
}

}  // namespace quillpost_ews::xml
