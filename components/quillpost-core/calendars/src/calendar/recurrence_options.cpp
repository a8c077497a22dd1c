/*
 * Turns a set of recurrence choices into an RRULE string and refuses those that do not fit
 * together. The number checks come first; then the zone is looked up and the start converted to
 * local time, because the day, month and weekday taken from the start are those of its local date.
 * The rule is then built from left to right: frequency, interval, weekdays for a weekly rule, and
 * at most one of a count and an end date.
 */
#include "quillpost_core/calendars/calendar/recurrence_options.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include <date/date.h>
#include <date/tz.h>

namespace quillpost_core::recurrence_options {

namespace {

CoreError refused(std::string message) { return core_error("Protocol", std::move(message), false); }

const date::time_zone* find_zone(const std::string& name) {
  // locate_zone throws for a name it does not know; null lets the caller answer with an error
  // value instead.
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// "YYYY-MM-DD" exactly, a real date.
std::optional<date::year_month_day> read_date(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // Checking for digits first means std::stoi cannot throw below; a day such as 2025-02-30 passes
  // here and is caught by ok().
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  const int year = std::stoi(text.substr(0, 4));
  const unsigned month = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
  const unsigned day = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
  const date::year_month_day ymd{date::year{year}, date::month{month}, date::day{day}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

}  // namespace

std::expected<quillpost_contracts::model::Recurrence, CoreError> rrule_from_options(
    RecurrenceOptions options) {
  const bool weekdays_fit =
      options.weekdays.size() <= 7 &&
      std::ranges::all_of(options.weekdays, [](auto day) { return day >= 1 && day <= 7; });
  // A count and an end date exclude each other, so the rule never gets both COUNT and UNTIL.
  if (options.interval < 1 || options.interval > 365 || !weekdays_fit ||
      (options.count && (*options.count < 1 || *options.count > 1000 || options.until_date))) {
    return std::unexpected(refused("Invalid recurrence interval, days or end range"));
  }
  const date::time_zone* zone = find_zone(options.tz.value_or("UTC"));
  if (!zone) return std::unexpected(refused("Invalid recurrence time zone"));

  const std::chrono::sys_seconds start{std::chrono::seconds{options.start.unix_seconds}};
  // A start of 23:30 UTC on 31 March is already 01:30 on 1 April at an offset of two hours, so a
  // yearly rule gets BYMONTH=4;BYMONTHDAY=1.
  const auto local_start = zone->to_local(start);
  const auto local_day = date::floor<date::days>(local_start);
  const date::year_month_day start_date{local_day};
  const auto day_of_month = std::to_string(static_cast<unsigned>(start_date.day()));

  std::string rule;
  if (options.frequency == "Daily") {
    rule = "FREQ=DAILY";
  } else if (options.frequency == "Weekly") {
    rule = "FREQ=WEEKLY";
  } else if (options.frequency == "Monthly") {
    rule = "FREQ=MONTHLY;BYMONTHDAY=" + day_of_month;
  } else if (options.frequency == "Yearly") {
    rule = "FREQ=YEARLY;BYMONTH=" + std::to_string(static_cast<unsigned>(start_date.month())) +
           ";BYMONTHDAY=" + day_of_month;
  } else {
    return std::unexpected(refused("Choose a supported recurrence frequency"));
  }
  rule += ";INTERVAL=" + std::to_string(options.interval);

  if (options.frequency != "Weekly") {
    if (!options.weekdays.empty())
      return std::unexpected(refused("Weekdays can only be selected for weekly recurrence"));
  } else {
    auto days = options.weekdays;
    // ISO numbering runs from Monday as 1 to Sunday as 7, the same range the input check allows.
    if (days.empty()) days.push_back(static_cast<std::uint8_t>(date::weekday{local_day}.iso_encoding()));
    // Weekdays 5, 1, 5 become "MO,FR"; unique only drops equal neighbours, so the sort has to come
    // first.
    std::ranges::sort(days);
    days.erase(std::unique(days.begin(), days.end()), days.end());
    static constexpr const char* kCodes[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
    rule += ";BYDAY=";
    for (std::size_t i = 0; i < days.size(); ++i) {
      if (i != 0) rule += ',';
      rule += kCodes[days[i] - 1];
    }
  }
  if (options.count) rule += ";COUNT=" + std::to_string(*options.count);

  if (options.until_date) {
    const auto until = read_date(*options.until_date);
    if (!until) return std::unexpected(refused("Choose a valid recurrence end date"));
    // An end on the start's own local day is allowed.
    if (date::sys_days{*until} < date::sys_days{start_date})
      return std::unexpected(refused("Recurrence cannot end before it starts"));
    if (options.all_day) {
      rule += ";UNTIL=" + date::format("%Y%m%d", date::sys_days{*until});
    } else {
      // The end date counts in full, up to its last local second: 30 June 2025 in a zone two hours
      // ahead of UTC gives UNTIL=20250630T215959Z.
      const date::local_seconds last{date::local_days{*until} + std::chrono::hours{23} +
                                     std::chrono::minutes{59} + std::chrono::seconds{59}};
      const auto info = zone->get_info(last);
      if (info.result == date::local_info::nonexistent)
        return std::unexpected(refused("Invalid recurrence end date in this time zone"));
      // Clocks turned back over it: the later of the two instants.
      const auto offset = info.result == date::local_info::ambiguous ? info.second.offset : info.first.offset;
      const std::chrono::sys_seconds instant{last.time_since_epoch() - offset};
      rule += ";UNTIL=" + date::format("%Y%m%dT%H%M%SZ", instant);
    }
  }
  quillpost_contracts::model::Recurrence out;
  out.rrule = std::move(rule);
  return out;
}

}  // namespace quillpost_core::recurrence_options
