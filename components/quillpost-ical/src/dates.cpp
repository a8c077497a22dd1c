/*
 * Converts iCalendar dates and durations to UTC instants and writes instants as local time. A date
 * text is read as wall-clock time, its zone is taken from TZID or the caller's default, and the
 * local time is then turned into an instant. Durations are parsed into calendar days and elapsed
 * seconds kept apart, and event_end applies them in that order, so that a day step follows the
 * local clock. Zone lookups share a small per-thread cache. Date parsing and day steps refuse a
 * local time that a daylight-saving gap skips.
 */
#include "quillpost_ical/dates.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <exception>
#include <limits>
#include <string>

#include "all_day_dates.hpp"
#include "quillpost_ical/zones.hpp"
#include "zone_lookup.hpp"

namespace quillpost_ical {

namespace detail {

// An unknown name, an empty one and a zone database that cannot be loaded give nullptr, so callers
// must handle null. The pointer belongs to the zone database and is not to be freed.
const date::time_zone* find_zone(std::string_view name) {
  if (name.empty()) return nullptr;
  // The last zone looked up on this thread: expansion asks for the same zone many times in a row.
  thread_local std::string last_name;
  thread_local const date::time_zone* last_zone = nullptr;
  // A failed lookup leaves the cached pair as it was, so an unknown name is looked up afresh each
  // time and does not push out the last good zone.
  if (last_zone && name == last_name) return last_zone;
  try {
    const date::time_zone* zone = date::locate_zone(name);
    last_name = name;
    last_zone = zone;
    return zone;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Where clocks jump from +1 to +2 at 02:00, 02:30 minus the earlier offset of one hour gives 01:30
// UTC, which is shown as 03:30. Where they fall back from +2 to +1 and 02:30 occurs twice, minus
// two hours gives 00:30 UTC, the first pass.
std::chrono::sys_seconds to_instant(const date::time_zone& zone, date::local_seconds local) {
  const auto info = zone.get_info(local);
  // Unique: the one offset. Ambiguous: `first` is the offset before the change, the earlier instant.
  // Nonexistent: `first` is the offset before the gap, which moves the time forward by the gap.
  return std::chrono::sys_seconds(local.time_since_epoch() - info.first.offset);
}

std::optional<std::chrono::sys_seconds> to_existing_instant(const date::time_zone& zone,
                                                            date::local_seconds local) {
  // For callers that treat a skipped time as an error and not as a shift; a time that occurs twice
  // still resolves to its first pass.
  if (zone.get_info(local).result == date::local_info::nonexistent) return std::nullopt;
  return to_instant(zone, local);
}

date::local_seconds to_local(const date::time_zone& zone, std::chrono::sys_seconds instant) {
  return zone.to_local(instant);
}

}  // namespace detail

namespace protocol {

namespace {

bool all_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::optional<unsigned> fixed_digits(std::string_view text) {
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// Needs at least eight characters, so parse_date_text tests the length first. What follows the
// eighth is ignored, which lets one call serve dates and timestamps. The ok() test refuses days
// the calendar lacks, such as 20230229.
std::optional<date::year_month_day> read_day(std::string_view text) {
  const auto y = fixed_digits(text.substr(0, 4));
  const auto m = fixed_digits(text.substr(4, 2));
  const auto d = fixed_digits(text.substr(6, 2));
  if (!y || !m || !d) return std::nullopt;
  const date::year_month_day day{date::year(static_cast<int>(*y)), date::month(*m), date::day(*d)};
  if (!day.ok()) return std::nullopt;
  return day;
}

}  // namespace

bool zone_exists(std::string_view name) { return detail::find_zone(name) != nullptr; }

bool zone_is_utc(std::string_view name) {
  const date::time_zone* zone = detail::find_zone(name);
  if (!zone) return false;
  // One period with offset 0 has to span the years 1 to 9999. Testing the offset in 1970 alone
  // would let in zones that merely stood at 0 then, such as Africa/Abidjan, which kept local mean
  // time earlier.
  const date::sys_info info = zone->get_info(date::sys_days{date::year{1970} / 1 / 1});
  return info.offset == std::chrono::seconds{0} && info.save == std::chrono::minutes{0} &&
         info.begin <= date::sys_days{date::year{1} / 1 / 1} &&
         info.end > date::sys_days{date::year{9999} / 12 / 31};
}

std::optional<std::string> resolve_tzid(const std::vector<Parameter>& parameters) {
  const Parameter* tzid = find_parameter(parameters, "TZID");
  // Without a TZID, or with one that has no value, the caller falls back to its default zone. An
  // empty "TZID=" gives an empty name instead, which parse_date_text reports as an unsupported
  // timezone.
  if (!tzid || !tzid->value) return std::nullopt;
  std::string_view name = *tzid->value;
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  return embedded_zones::iana_for_windows_zone(name);
}

std::expected<DateTime, ProviderError> parse_date_text(std::string_view value,
                                                       const std::vector<Parameter>& parameters,
                                                       std::string_view default_zone) {
  if (!all_ascii(value)) return std::unexpected(protocol_error("Invalid iCalendar date or timestamp"));
  date::local_seconds local;
  if (value.size() == 8) {
    const auto day = read_day(value);
    if (!day) return std::unexpected(protocol_error("Invalid iCalendar date"));
    local = date::local_days(*day);
  } else if (value.size() == 15 || (value.size() == 16 && value.back() == 'Z')) {
    const auto day = read_day(value);
    const auto h = fixed_digits(value.substr(9, 2));
    const auto mi = fixed_digits(value.substr(11, 2));
    const auto s = fixed_digits(value.substr(13, 2));
    // Second 60 is let through for leap seconds; the sum below carries it, so 235960 becomes
    // 00:00:00 of the next day.
    if (!day || value[8] != 'T' || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) {
      return std::unexpected(protocol_error("Invalid iCalendar timestamp"));
    }
    local = date::local_days(*day) + std::chrono::hours(*h) + std::chrono::minutes(*mi) +
            std::chrono::seconds(*s);
  } else {
    return std::unexpected(protocol_error("Invalid iCalendar date or timestamp"));
  }
  // A trailing Z wins over TZID, so an unknown TZID beside it causes no error.
  if (value.back() == 'Z') return detail::from_sys(std::chrono::sys_seconds(local.time_since_epoch()));
  const auto tzid = resolve_tzid(parameters);
  const date::time_zone* zone = detail::find_zone(tzid ? std::string_view(*tzid) : default_zone);
  if (!zone) return std::unexpected(protocol_error("Unsupported iCalendar timezone"));
  // Without Z the text is wall-clock time: 093000 in a zone at +2 becomes 07:30 UTC. An
  // eight-digit date means midnight in that zone, not in UTC; all_day_date_in_utc turns such an
  // instant into the UTC form.
  const auto instant = detail::to_existing_instant(*zone, local);
  if (!instant) return std::unexpected(protocol_error("Event time falls in a daylight-saving gap"));
  return detail::from_sys(*instant);
}

std::expected<DateTime, ProviderError> parse_date_value(const Property& property,
                                                        std::string_view default_zone) {
  return parse_date_text(property.value, property.parameters, default_zone);
}

// Understands %Y, %m, %d, %H, %M and %S; another letter is copied with its percent sign, as is a
// lone percent at the end. Fractions of a second are dropped, and a zone name that is not found
// gives UTC clock time, not an error.
std::string format_local(DateTime instant, std::string_view zone_name, std::string_view pattern) {
  const auto at = detail::to_sys(instant);
  const date::time_zone* zone = zone_name == "UTC" ? nullptr : detail::find_zone(zone_name);
  const std::chrono::seconds local =
      zone ? detail::to_local(*zone, at).time_since_epoch() : at.time_since_epoch();
  // Written by hand: this runs for every occurrence of a view, and a stream per call is costly.
  const auto days = std::chrono::floor<date::days>(local);
  const date::year_month_day ymd{date::sys_days(days)};
  const date::hh_mm_ss time(local - days);
  // Digits are filled from the right and higher ones would be lost, so the value must fit the
  // width; the calls below pass values under 100 with width 2.
  const auto put = [](std::string& out, long long value, int width) {
    char digits[8];
    for (int i = width - 1; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    out.append(digits, static_cast<std::size_t>(width));
  };
  std::string out;
  out.reserve(pattern.size() + 8);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 >= pattern.size()) {
      out.push_back(pattern[i]);
      continue;
    }
    switch (pattern[++i]) {
      case 'Y': {
        const int year = static_cast<int>(ymd.year());
        const std::string digits = std::to_string(year < 0 ? -year : year);
        if (year < 0) out.push_back('-');
        out.append(digits.size() < 4 ? 4 - digits.size() : 0, '0');
        out += digits;
        break;
      }
      case 'm':
        put(out, static_cast<unsigned>(ymd.month()), 2);
        break;
      case 'd':
        put(out, static_cast<unsigned>(ymd.day()), 2);
        break;
      case 'H':
        put(out, time.hours().count(), 2);
        break;
      case 'M':
        put(out, time.minutes().count(), 2);
        break;
      case 'S':
        put(out, time.seconds().count(), 2);
        break;
      default:
        out.push_back('%');
        out.push_back(pattern[i]);
    }
  }
  return out;
}

DateTime all_day_date_in_utc(std::string_view tzid, DateTime instant) {
  const date::time_zone* zone = detail::find_zone(tzid);
  // An instant at 22:00 UTC that is midnight in a zone at +2 becomes 00:00 UTC of the following
  // day, the date that the zone shows.
  return zone ? detail::all_day_date_in_utc(*zone, instant) : instant;
}

}  // namespace protocol

namespace duration {

using protocol::protocol_error;

// P1DT2H30M gives 1 day and 9000 seconds, P2W gives 14 days. Days are not folded into seconds,
// since a local day can last 23 or 25 hours; event_end settles their length once it knows the
// start. A leading minus is refused.
std::expected<protocol::CalendarDuration, protocol::ProviderError> parse_duration(std::string_view text,
                                                                                  std::string_view zone,
                                                                                  bool all_day) {
  const auto invalid = [] { return std::unexpected(protocol_error("Invalid event duration")); };
  const auto overflow = [] { return std::unexpected(protocol_error("Event duration overflow")); };
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return invalid();
  }
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() != 'P') return invalid();
  text.remove_prefix(1);
  if (text.empty()) return std::unexpected(protocol_error("Event duration must be positive"));

  std::uint64_t days = 0;
  std::int64_t seconds = 0;
  bool time_part = false;
  bool weeks = false;
  int last_rank = 0;  // D=1, H=2, M=3, S=4: designators in this order, each once
  std::size_t parts = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == 'T') {
      if (time_part || all_day || i + 1 >= text.size()) return invalid();
      time_part = true;
      ++i;
      continue;
    }
    const std::size_t digits_start = i;
    std::uint64_t number = 0;
    bool too_big = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      const auto digit = static_cast<std::uint64_t>(text[i] - '0');
      // Tested before the multiplication. Scanning goes on after an overflow, so that a number
      // lacking its designator is reported as invalid and not as too large.
      if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) too_big = true;
      number = number * 10 + digit;
      ++i;
    }
    if (i == digits_start || i >= text.size()) return invalid();
    const char designator = text[i++];
    ++parts;
    if (too_big) return overflow();
    if (!time_part) {
      if (designator == 'W') {
        if (last_rank != 0 || weeks) return invalid();
        weeks = true;
        if (number > std::numeric_limits<std::uint64_t>::max() / 7) return overflow();
        days = number * 7;
        continue;
      }
      if (designator != 'D' || last_rank >= 1 || weeks) return invalid();
      last_rank = 1;
      days = number;
      continue;
    }
    if (weeks) return invalid();
    std::int64_t unit = 0;
    int rank = 0;
    switch (designator) {
      case 'H':
        unit = 3600;
        rank = 2;
        break;
      case 'M':
        unit = 60;
        rank = 3;
        break;
      case 'S':
        unit = 1;
        rank = 4;
        break;
      default:
        return invalid();
    }
    // The rank must rise, which refuses repeats and wrong order alike: PT5M1H fails because H (2)
    // follows M (3). Leaving one out is fine, as in PT1H5S.
    if (rank <= last_rank) return invalid();
    last_rank = rank;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    if (number > static_cast<std::uint64_t>(kMax / unit)) return overflow();
    const auto add = static_cast<std::int64_t>(number) * unit;
    if (seconds > kMax - add) return overflow();
    seconds += add;
  }
  if (weeks && parts != 1) return invalid();
  // A zero part may stand beside a nonzero one: P0DT1H passes, P0D and PT0S do not.
  if (days == 0 && seconds == 0) return std::unexpected(protocol_error("Event duration must be positive"));
  return protocol::CalendarDuration{std::string(zone), days, seconds};
}

}  // namespace duration

namespace write {

using protocol::protocol_error;

// Exact durations add elapsed time; calendar durations first move the local date, keeping the
// clock time, and then add the seconds. Across a change from +1 to +2, noon plus P1D ends at noon
// after 23 hours, while noon plus PT24H ends at 13:00.
std::expected<protocol::DateTime, protocol::ProviderError> event_end(const protocol::EventDuration& duration,
                                                                     protocol::DateTime start) {
  // Instants beyond the date library's years (±32767) cannot be shown as local times.
  constexpr std::int64_t kMaxUnix = 32767LL * 366 * 86400 - 62167219200LL;
  constexpr std::int64_t kMaxSeconds = 9'223'372'036'854'775LL;
  if (const auto* exact = std::get_if<protocol::ExactDuration>(&duration)) {
    std::int64_t secs = start.unix_seconds;
    std::int64_t nanos = static_cast<std::int64_t>(start.nanos) + exact->nanos;
    if (__builtin_add_overflow(secs, exact->seconds, &secs)) {
      return std::unexpected(protocol_error("Event date overflow"));
    }
    // A start fraction of 200,000,000 and a part of -500,000,000 sum to -300,000,000, which
    // becomes 700,000,000 with one second borrowed. The result stores nanos unsigned, so it must
    // not stay negative.
    while (nanos < 0) {
      nanos += 1'000'000'000;
      --secs;
    }
    secs += nanos / 1'000'000'000;
    nanos %= 1'000'000'000;
    if (secs > kMaxUnix || secs < -kMaxUnix) return std::unexpected(protocol_error("Event date overflow"));
    return protocol::DateTime{secs, static_cast<std::uint32_t>(nanos)};
  }
  const auto& calendar = std::get<protocol::CalendarDuration>(duration);
  protocol::DateTime moved = start;
  // Without days the zone is not looked up, so PT1H works even under an unknown zone name.
  if (calendar.days != 0) {
    const date::time_zone* zone = detail::find_zone(calendar.zone);
    if (!zone) return std::unexpected(protocol_error("Unsupported iCalendar timezone"));
    if (calendar.days > 2'147'483'647ULL || start.unix_seconds > kMaxUnix || start.unix_seconds < -kMaxUnix) {
      return std::unexpected(protocol_error("Event date overflow"));
    }
    const auto local = detail::to_local(*zone, detail::to_sys(start));
    const auto day = date::floor<date::days>(local);
    const auto time_of_day = local - day;
    const auto target = day + date::days(static_cast<std::int64_t>(calendar.days));
    if (target.time_since_epoch().count() * 86400LL > kMaxUnix) {
      return std::unexpected(protocol_error("Event date overflow"));
    }
    // The clock time may be missing on the target day: 02:30 moved onto a day whose clocks skip
    // 02:00 to 03:00 is refused, not shifted.
    const auto end = detail::to_existing_instant(*zone, date::local_seconds(target) + time_of_day);
    if (!end) return std::unexpected(protocol_error("Event end falls in a daylight-saving gap"));
    moved = detail::from_sys(*end, start.nanos);
  }
  if (calendar.seconds > kMaxSeconds || calendar.seconds < -kMaxSeconds) {
    return std::unexpected(protocol_error("Event duration overflow"));
  }
  if (moved.unix_seconds + calendar.seconds > kMaxUnix)
    return std::unexpected(protocol_error("Event date overflow"));
  // Added to the instant after the day step, so these are elapsed seconds, and a clock change
  // among them shows in the local end time.
  moved.unix_seconds += calendar.seconds;
  return moved;
}

}  // namespace write

}  // namespace quillpost_ical
