// The recurrence-rule expander. Rules are evaluated in the wall-clock time of the start's zone, period
// by period (year, month, week, day, hour, minute, second), as RFC 5545 section 3.3.10 describes:
// each period's candidate days and times are filtered by the BY parts, BYSETPOS picks among the
// period's candidates, and COUNT and UNTIL end the series. A wall-clock time skipped by a clock
// change is taken with the offset before the change; one repeated is its earlier instant.

#include <date/date.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "ascii_text.hpp"
#include "quillpost_ical/recurrence.hpp"
#include "quillpost_platform/result.hpp"
#include "zone_lookup.hpp"

namespace quillpost_ical::rrule {

namespace {

using date::local_days;
using date::local_seconds;

// Work bounds: a rule that keeps producing nothing is given up rather than walked forever.
constexpr std::size_t kMaxPeriods = 1'000'000;
// Counts day and time combinations summed over the walked periods of one rule, before BYSETPOS
// thins them. A yearly rule yielding each minute of the year makes at least 525600 a period, so
// its eighth period passes this bound.
constexpr std::size_t kMaxCandidates = 4'000'000;

using quillpost_ical::ascii_text::upper_ascii;

std::optional<long long> read_int(std::string_view text) {
  // std::from_chars accepts a minus sign but no plus, so a leading plus is removed first. The
  // whole text must be a number: an empty string, `5x` or a value too large for long long gives no
  // result.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Numbers the days from Monday as 0 to Sunday as 6, the same scale as `monday_based_weekday`. The
// comparison is exact, so the code must already be upper case, as `parse_rule` makes it.
std::optional<int> weekday_of(std::string_view code) {
  static constexpr std::string_view kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  for (int i = 0; i < 7; ++i) {
    if (code == kDays[i]) return i;
  }
  return std::nullopt;
}

// A comma list of integers each in [low, high] and not 0 unless zero is allowed.
bool read_list(std::string_view text, int low, int high, bool zero_allowed, std::vector<int>& out) {
  // An empty list fails, and so does an empty item: for `1,` the text left after the comma is
  // empty and `read_int` refuses it. On failure `out` may already hold earlier items, so the
  // caller has to discard the rule.
  if (text.empty()) return false;
  for (;;) {
    const auto comma = text.find(',');
    const auto value = read_int(text.substr(0, comma));
    if (!value || *value < low || *value > high || (!zero_allowed && *value == 0)) return false;
    out.push_back(static_cast<int>(*value));
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

int monday_based_weekday(local_days day) {
  // The library encodes Sunday as 0 and Monday as 1; adding 6 modulo 7 turns these into 6 and 0.
  return static_cast<int>((date::weekday(day).c_encoding() + 6) % 7);
}

// The first day of week 1 of `year` for weeks starting on `week_start`: the week holding at least
// four days of the year.
local_days week_one(int year, int week_start) {
  const local_days jan1{date::year(year) / 1 / 1};
  // With weeks starting on Monday, 1 January 2020 is a Wednesday, offset 2, so week 1 begins on 30
  // December 2019. 1 January 2021 is a Friday, offset 4, so week 1 begins three days later, on 4
  // January.
  const int offset = (monday_based_weekday(jan1) - week_start + 7) % 7;
  return offset <= 3 ? jan1 - date::days(offset) : jan1 + date::days(7 - offset);
}

// Week-numbering year and week number of a day, and how many weeks that year has.
struct WeekInfo {
  int number = 0;
  int weeks = 0;
};

WeekInfo week_of(local_days day, int week_start) {
  const int year = static_cast<int>(date::year_month_day(day).year());
  // The following year is tried first because the last days of December can already lie in its
  // week 1. Monday 30 December 2019 is thus week 1 of a week year with 53 weeks; early January
  // days may fall back to the previous year in the same way.
  for (int y : {year + 1, year, year - 1}) {
    const local_days first = week_one(y, week_start);
    if (day < first) continue;
    const int weeks = static_cast<int>((week_one(y + 1, week_start) - first).count() / 7);
    return {static_cast<int>((day - first).count() / 7) + 1, weeks};
  }
  return {};
}

bool contains(const std::vector<int>& list, int value) {
  return std::ranges::find(list, value) != list.end();
}

// Holds one rule with its gaps filled in from the start, and tells for a period number when the
// period begins, then which days and times of day it offers. `rule` is a reference, so the Rule
// must outlive the expander.
struct Expander {
  const Rule& rule;
  local_seconds start;
  std::vector<int> hours, minutes, seconds, month_days, month_filter;
  std::vector<WeekdayNumber> days;

  Expander(const Rule& r, local_seconds s) : rule(r), start(s) {
    const auto day = date::floor<date::days>(s);
    const date::year_month_day ymd(day);
    const date::hh_mm_ss time(s - day);
    const bool no_day_parts =
        r.by_week_no.empty() && r.by_year_day.empty() && r.by_month_day.empty() && r.by_day.empty();
    month_days = r.by_month_day;
    days = r.by_day;
    // With no day part the start supplies the day. A monthly rule starting on the 31st gets month
    // day 31, and months without a 31st yield nothing instead of a nearby date. Daily and finer
    // rules need no default, since their periods span at most one day.
    if (no_day_parts) {
      if (r.frequency == Frequency::Yearly || r.frequency == Frequency::Monthly) {
        month_days.push_back(static_cast<int>(static_cast<unsigned>(ymd.day())));
      } else if (r.frequency == Frequency::Weekly) {
        days.push_back({0, monday_based_weekday(day)});
      }
    }
    hours = r.by_hour;
    minutes = r.by_minute;
    seconds = r.by_second;
    // Only time units finer than the frequency are taken from the start. An hourly rule starting
    // at 09:15:30 gets minute 15 and second 30, while `hours` stays empty because each period
    // brings its own hour.
    if (hours.empty() && r.frequency < Frequency::Hourly)
      hours.push_back(static_cast<int>(time.hours().count()));
    if (minutes.empty() && r.frequency < Frequency::Minutely) {
      minutes.push_back(static_cast<int>(time.minutes().count()));
    }
    if (seconds.empty() && r.frequency < Frequency::Secondly) {
      seconds.push_back(static_cast<int>(time.seconds().count()));
    }
    // BYHOUR, BYMINUTE and BYSECOND may be written in any order. `period_times` nests its loops
    // over these lists, so sorting them is what makes its output ascend.
    std::ranges::sort(hours);
    std::ranges::sort(minutes);
    std::ranges::sort(seconds);
    // Ordinals of BYDAY count only within a month or a year.
    if (r.frequency > Frequency::Monthly) {
      for (auto& d : days) d.ordinal = 0;
    }
    month_filter = months();
  }

  std::vector<int> months() const {
    // An empty result means no month filter at all, not that no month matches.
    if (!rule.by_month.empty()) return rule.by_month;
    // A yearly rule without BYMONTH and without other day parts keeps the start's month.
    const bool no_day_parts = rule.by_week_no.empty() && rule.by_year_day.empty() &&
                              rule.by_month_day.empty() && rule.by_day.empty();
    if (rule.frequency == Frequency::Yearly && no_day_parts) {
      return {static_cast<int>(
          static_cast<unsigned>(date::year_month_day(date::floor<date::days>(start)).month()))};
    }
    return {};
  }

  // Whether `day` matches BYDAY, with ordinals counted within `first`..`last`.
  bool weekday_matches(local_days day, local_days first, local_days last) const {
    const int weekday = monday_based_weekday(day);
    for (const auto& d : days) {
      if (d.weekday != weekday) continue;
      if (d.ordinal == 0) return true;
      // Both counts are made in whole weeks. In a 31-day month the 24th is 23 days after the
      // first, giving 23 / 7 + 1 = 4, and 7 days before the last, giving -(7 / 7 + 1) = -2, so it
      // matches ordinals 4 and -2.
      const int from_start = static_cast<int>((day - first).count() / 7) + 1;
      const int from_end = -(static_cast<int>((last - day).count() / 7) + 1);
      if (d.ordinal == from_start || d.ordinal == from_end) return true;
    }
    return false;
  }

  // The parts are combined with AND, while the values inside one part are alternatives. An empty
  // list places no restriction. `month_days` and `days` are read instead of the rule's own lists
  // so that the defaults taken from the start apply.
  bool day_matches(local_days day, const std::vector<int>& month_filter) const {
    const date::year_month_day ymd(day);
    const int month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    if (!month_filter.empty() && !contains(month_filter, month)) return false;
    if (!rule.by_week_no.empty()) {
      const WeekInfo week = week_of(day, rule.week_start);
      bool found = false;
      // A negative number counts from the last week: with 53 weeks, -1 gives 53 - 1 + 1 = 53. For
      // a positive number the second sum lies above the last week, so it cannot match by accident.
      for (int n : rule.by_week_no) found = found || n == week.number || week.weeks + n + 1 == week.number;
      if (!found) return false;
    }
    if (!rule.by_year_day.empty()) {
      const local_days jan1{ymd.year() / 1 / 1};
      const int year_days = ymd.year().is_leap() ? 366 : 365;
      const int yday = static_cast<int>((day - jan1).count()) + 1;
      // 31 December of a 365-day year is day 365 and also 365 - 365 - 1 = -1. Day 366 matches only
      // in leap years.
      if (!contains(rule.by_year_day, yday) && !contains(rule.by_year_day, yday - year_days - 1))
        return false;
    }
    if (!month_days.empty()) {
      const int mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
      const int length =
          static_cast<int>(static_cast<unsigned>((ymd.year() / ymd.month() / date::last).day()));
      // The same scheme within a month: 31 January is 31 and 31 - 31 - 1 = -1, while 28 February
      // is -1 in a common year and -2 in a leap year.
      if (!contains(month_days, mday) && !contains(month_days, mday - length - 1)) return false;
    }
    if (!days.empty()) {
      // Ordinals count within the month for monthly rules and yearly rules with BYMONTH, else the year.
      const bool in_month = rule.frequency == Frequency::Monthly || !rule.by_month.empty();
      const local_days first =
          in_month ? local_days{ymd.year() / ymd.month() / 1} : local_days{ymd.year() / 1 / 1};
      const local_days last =
          in_month ? local_days{ymd.year() / ymd.month() / date::last} : local_days{ymd.year() / 12 / 31};
      if (!weekday_matches(day, first, last)) return false;
    }
    return true;
  }

  // Candidate days of the period that begins at `period` (a local time) for this frequency.
  void period_days(local_seconds period, std::vector<local_days>& out) const {
    const local_days day = date::floor<date::days>(period);
    const date::year_month_day ymd(day);
    // Walks the days in ascending order, which the picking by BYSETPOS and the early exits in
    // `expand_rule` build on.
    const auto add_range = [&](local_days first, local_days last) {
      for (local_days d = first; d <= last; d += date::days(1)) {
        if (day_matches(d, month_filter)) out.push_back(d);
      }
    };
    switch (rule.frequency) {
      case Frequency::Yearly:
        add_range(local_days{ymd.year() / 1 / 1}, local_days{ymd.year() / 12 / 31});
        break;
      case Frequency::Monthly:
        add_range(local_days{ymd.year() / ymd.month() / 1},
                  local_days{ymd.year() / ymd.month() / date::last});
        break;
      case Frequency::Weekly: {
        // Goes back to the latest week-start day on or before `day`. For a Wednesday (2) and weeks
        // starting on Sunday (6), (2 - 6 + 7) % 7 = 3 days back is the Sunday.
        const local_days first = day - date::days((monday_based_weekday(day) - rule.week_start + 7) % 7);
        add_range(first, first + date::days(6));
        break;
      }
      default:
        add_range(day, day);
    }
  }

  // Lists the period's times as offsets from midnight. A BY part at or above the frequency's own
  // unit only filters: an hourly rule with BYHOUR=9 yields nothing in the 10 o'clock period. Parts
  // below that unit multiply the times: a daily rule with two hours and three minutes gives six
  // for one second value.
  void period_times(local_seconds period, std::vector<std::chrono::seconds>& out) const {
    const auto day = date::floor<date::days>(period);
    const date::hh_mm_ss time(period - day);
    const auto h = static_cast<int>(time.hours().count());
    const auto m = static_cast<int>(time.minutes().count());
    const auto s = static_cast<int>(time.seconds().count());
    const std::vector<int> one_h{h}, one_m{m}, one_s{s};
    const bool fine = rule.frequency >= Frequency::Hourly;
    if (fine && !rule.by_hour.empty() && !contains(rule.by_hour, h)) return;
    if (rule.frequency >= Frequency::Minutely && !rule.by_minute.empty() && !contains(rule.by_minute, m))
      return;
    if (rule.frequency >= Frequency::Secondly && !rule.by_second.empty() && !contains(rule.by_second, s))
      return;
    const auto& hs = fine ? one_h : hours;
    const auto& ms = rule.frequency >= Frequency::Minutely ? one_m : minutes;
    const auto& ss = rule.frequency >= Frequency::Secondly ? one_s : seconds;
    for (int hh : hs) {
      for (int mm : ms) {
        for (int sec : ss)
          out.push_back(std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(sec));
      }
    }
  }

  local_seconds period_start(std::size_t index) const {
    const auto n = static_cast<long long>(index) * rule.interval;
    const local_days day = date::floor<date::days>(start);
    const date::year_month_day ymd(day);
    switch (rule.frequency) {
      case Frequency::Yearly:
        return local_days{(ymd.year() + date::years(n)) / 1 / 1};
      case Frequency::Monthly:
        // Months are added to the first of the month, which exists in every month. Adding one
        // month to 31 January directly would name 31 February.
        return local_days{(ymd.year() / ymd.month() / 1) + date::months(n)};
      case Frequency::Weekly:
        return local_seconds{day + date::days(7 * n)};
      case Frequency::Daily:
        return local_seconds{day + date::days(n)};
      case Frequency::Hourly:
        return date::floor<std::chrono::hours>(start) + std::chrono::hours(n);
      case Frequency::Minutely:
        return date::floor<std::chrono::minutes>(start) + std::chrono::minutes(n);
      case Frequency::Secondly:
        return start + std::chrono::seconds(n);
    }
    return start;
  }
};

// An absent UNTIL and one that cannot be read both give no value. `validate_rule` tells them apart
// and refuses the second kind; without that check `expand_rule` would treat such a rule as having
// no end.
std::optional<DateTime> until_instant(const Rule& rule, const date::time_zone& zone) {
  if (!rule.until) return std::nullopt;
  auto read = protocol::parse_date_text(*rule.until, {}, zone.name());
  if (!read) return std::nullopt;
  return *read;
}

// The first period worth expanding for starts from `lower` on. A rule without COUNT at an hourly or finer
// frequency steps by a fixed length of wall-clock time, so the periods that end two days (more than any
// zone's offset) before `lower` are passed over instead of counted against the work bounds; a rule with
// COUNT is walked from its start, since every earlier start counts.
std::size_t first_period(const Rule& rule, local_seconds local_start, DateTime lower) {
  if (rule.count) return 0;
  std::int64_t base = 0;
  std::int64_t unit = 0;
  switch (rule.frequency) {
    case Frequency::Hourly:
      base = date::floor<std::chrono::hours>(local_start).time_since_epoch().count();
      unit = 3600;
      break;
    case Frequency::Minutely:
      base = date::floor<std::chrono::minutes>(local_start).time_since_epoch().count();
      unit = 60;
      break;
    case Frequency::Secondly:
      base = local_start.time_since_epoch().count();
      unit = 1;
      break;
    default:
      return 0;
  }
  std::int64_t target = 0;
  if (__builtin_sub_overflow(lower.unix_seconds, 2 * 86'400, &target) || target <= base) return 0;
  return static_cast<std::size_t>((target - base) / (unit * static_cast<std::int64_t>(rule.interval)));
}

// Feeds every start of one rule from about `lower` on, ascending, to `take` until it returns false or the
// series ends. Returns false when the work bounds were hit.
template <typename Take>
bool expand_rule(const Rule& rule, const date::time_zone& zone, DateTime start, DateTime lower,
                 DateTime upper, Take&& take) {
  const local_seconds local_start = detail::to_local(zone, detail::to_sys(start));
  const Expander expander(rule, local_start);
  const std::size_t first = first_period(rule, local_start, lower);
  const std::optional<DateTime> until = until_instant(rule, zone);
  std::uint64_t emitted = 0;
  std::size_t candidates = 0;
  std::vector<local_days> days;
  std::vector<std::chrono::seconds> times;
  std::vector<local_seconds> period;
  for (std::size_t index = first; index - first < kMaxPeriods; ++index) {
    const local_seconds begin = expander.period_start(index);
    // Passing the year 9999 counts as a normal end of the series, not as giving up.
    if (date::year_month_day(date::floor<date::days>(begin)).year() > date::year(9999)) return true;
    // A period that begins (in any zone's wall-clock time) after the upper bound holds nothing wanted.
    if (begin.time_since_epoch() - std::chrono::hours(26) > detail::to_sys(upper).time_since_epoch())
      return true;
    days.clear();
    times.clear();
    period.clear();
    expander.period_days(begin, days);
    if (!days.empty()) expander.period_times(begin, times);
    // The product is checked before `period` is filled, so an extreme rule is refused before its
    // candidates are stored. Days are listed first because most of the cost of the times can be
    // spared when a period offers no day.
    candidates += days.size() * times.size();
    if (candidates > kMaxCandidates) return false;
    // Ascending days on the outside and ascending times on the inside leave `period` in time
    // order, so a BYSETPOS position is an index into it.
    for (const auto d : days) {
      for (const auto t : times) period.push_back(d + t);
    }
    if (!rule.by_set_pos.empty() && !period.empty()) {
      std::vector<local_seconds> picked;
      const auto size = static_cast<int>(period.size());
      for (int pos : rule.by_set_pos) {
        // Positions count from 1, or from the end when negative. With 20 candidates, 1 is index 0
        // and -1 is index 19; 21 and -21 fall outside and are dropped.
        const int at = pos > 0 ? pos - 1 : size + pos;
        if (at >= 0 && at < size) picked.push_back(period[static_cast<std::size_t>(at)]);
      }
      // The positions may come in any order and may name the same candidate: with a single
      // candidate, 1 and -1 both pick it. It must come out once, or COUNT would be used up too
      // fast.
      std::ranges::sort(picked);
      picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
      period = std::move(picked);
    }
    for (const auto local : period) {
      // Candidates before the start are dropped only after BYSETPOS has picked, so in the first
      // period the positions still refer to the full period. They do not use up COUNT.
      if (local < local_start) continue;
      const DateTime instant = detail::from_sys(detail::to_instant(zone, local));
      // UNTIL is inclusive: a start exactly at that instant is still delivered.
      if (until && instant > *until) return true;
      if (!take(instant)) return true;
      // Each start handed to `take` uses up one of COUNT, even if the callback then discards it.
      // With COUNT=5 and one of those dates excluded, four remain and no sixth is generated.
      if (rule.count && ++emitted >= *rule.count) return true;
    }
  }
  // Reached only when the period bound is used up without the series ending.
  return false;
}

}  // namespace

// Reads the text after `RRULE:` into a Rule, ignoring case. Only single values are checked here;
// whether the parts fit together and whether UNTIL can be read is left to `validate_rule`. A
// trailing semicolon is refused, because it leaves an empty part with no equals sign.
std::expected<Rule, RuleError> parse_rule(std::string_view text) {
  Rule rule;
  std::set<std::string> seen;
  bool has_frequency = false;
  const auto bad = std::unexpected(RuleError::Invalid);
  if (text.empty()) return bad;
  for (;;) {
    const auto semi = text.find(';');
    const std::string_view part = text.substr(0, semi);
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) return bad;
    const std::string key = upper_ascii(part.substr(0, eq));
    const std::string value = upper_ascii(part.substr(eq + 1));
    // A repeated key makes the rule invalid, so no value silently replaces or extends an earlier
    // one. This holds for ignored X- keys too.
    if (!seen.insert(key).second) return bad;
    if (key == "FREQ") {
      static constexpr std::string_view kNames[] = {"YEARLY", "MONTHLY",  "WEEKLY",  "DAILY",
                                                    "HOURLY", "MINUTELY", "SECONDLY"};
      const auto* found = std::ranges::find(kNames, value);
      if (found == std::end(kNames)) return bad;
      // The position in `kNames` becomes the enum value, so the list and Frequency must keep the
      // same order, coarse to fine. The comparisons such as `< Frequency::Hourly` rest on that
      // order as well.
      rule.frequency = static_cast<Frequency>(found - std::begin(kNames));
      has_frequency = true;
    } else if (key == "INTERVAL") {
      const auto n = read_int(value);
      if (!n || *n < 1 || *n > 1'000'000) return bad;
      rule.interval = static_cast<std::uint32_t>(*n);
    } else if (key == "COUNT") {
      const auto n = read_int(value);
      if (!n || *n < 1 || *n > 4'294'967'295LL) return bad;
      rule.count = static_cast<std::uint32_t>(*n);
    } else if (key == "UNTIL") {
      // Kept as text, since reading it as an instant may need the zone of the set, which is not
      // known here.
      rule.until = value;
    } else if (key == "BYSECOND") {
      if (!read_list(value, 0, 60, true, rule.by_second)) return bad;
    } else if (key == "BYMINUTE") {
      if (!read_list(value, 0, 59, true, rule.by_minute)) return bad;
    } else if (key == "BYHOUR") {
      if (!read_list(value, 0, 23, true, rule.by_hour)) return bad;
    } else if (key == "BYMONTHDAY") {
      if (!read_list(value, -31, 31, false, rule.by_month_day)) return bad;
    } else if (key == "BYYEARDAY") {
      if (!read_list(value, -366, 366, false, rule.by_year_day)) return bad;
    } else if (key == "BYWEEKNO") {
      if (!read_list(value, -53, 53, false, rule.by_week_no)) return bad;
    } else if (key == "BYMONTH") {
      if (!read_list(value, 1, 12, false, rule.by_month)) return bad;
    } else if (key == "BYSETPOS") {
      if (!read_list(value, -366, 366, false, rule.by_set_pos)) return bad;
    } else if (key == "WKST") {
      const auto day = weekday_of(value);
      if (!day) return bad;
      rule.week_start = *day;
    } else if (key == "BYDAY") {
      std::string_view rest = value;
      for (;;) {
        const auto comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        if (item.size() < 2) return bad;
        // The last two characters name the day and whatever precedes them is the ordinal: `-1FR`
        // gives ordinal -1 and weekday 4, and plain `FR` keeps ordinal 0, meaning every Friday.
        const auto day = weekday_of(item.substr(item.size() - 2));
        if (!day) return bad;
        WeekdayNumber entry{0, *day};
        if (item.size() > 2) {
          const auto n = read_int(item.substr(0, item.size() - 2));
          if (!n || *n == 0 || *n < -53 || *n > 53) return bad;
          entry.ordinal = static_cast<int>(*n);
        }
        rule.by_day.push_back(entry);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (!key.starts_with("X-")) {
      return bad;
    }
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  if (!has_frequency || (rule.count && rule.until)) return bad;
  return rule;
}

// Checks the parts against each other and against the start, so `set.zone` and `set.start` must be
// filled in first. UntilBeforeStart is the last test, so that error means all else in the rule
// passed; `read_master_set` relies on this.
std::expected<void, RuleError> validate_rule(const Rule& rule, const RecurrenceSet& set) {
  const auto bad = std::unexpected(RuleError::Invalid);
  const bool ordinal =
      std::ranges::any_of(rule.by_day, [](const WeekdayNumber& d) { return d.ordinal != 0; });
  switch (rule.frequency) {
    case Frequency::Yearly:
      if (ordinal && !rule.by_week_no.empty()) return bad;
      break;
    case Frequency::Monthly:
      if (!rule.by_week_no.empty() || !rule.by_year_day.empty()) return bad;
      break;
    case Frequency::Weekly:
      if (!rule.by_week_no.empty() || !rule.by_year_day.empty() || !rule.by_month_day.empty() || ordinal)
        return bad;
      break;
    case Frequency::Daily:
      if (!rule.by_week_no.empty() || !rule.by_year_day.empty() || ordinal) return bad;
      break;
    default:
      // Hourly and finer rules may carry BYYEARDAY and BYMONTHDAY, which `day_matches` applies to
      // the period's day.
      if (!rule.by_week_no.empty() || ordinal) return bad;
  }
  if (rule.until) {
    const date::time_zone* zone = detail::find_zone(set.zone);
    if (!zone) return bad;
    const auto until = until_instant(rule, *zone);
    if (!until) return bad;
    // An UNTIL equal to the start is accepted and leaves room for the start itself.
    if (*until < set.start) return std::unexpected(RuleError::UntilBeforeStart);
  }
  return {};
}

std::expected<RecurrenceSet, RuleError> read_set(std::string_view text) {
  RecurrenceSet set;
  bool has_start = false;
  // Rules are gathered apart and validated after the loop, because an RRULE line may come before
  // DTSTART while validation needs the start and its zone.
  std::vector<Rule> rules;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(RuleError::Invalid);
    const std::string_view head = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    if (head.starts_with("DTSTART")) {
      // The first DTSTART wins; later ones are skipped without being read.
      if (has_start) continue;
      constexpr std::string_view kZone = "DTSTART;TZID=";
      // Only a head that begins with exactly this TZID form names a zone, so
      // `DTSTART;TZID=Europe/Paris` gives Europe/Paris. A plain DTSTART is read in UTC.
      set.zone = head.starts_with(kZone) ? std::string(head.substr(kZone.size())) : "UTC";
      protocol::Parameter tzid{"TZID", set.zone};
      auto start = protocol::parse_date_text(value, {tzid}, set.zone);
      if (!start) return std::unexpected(RuleError::Invalid);
      set.start = *start;
      has_start = true;
    } else if (head == "RRULE") {
      auto rule = QP_TRY(parse_rule(value));
      // A malformed rule ends the reading at once, while one that is well formed but conflicts
      // with the start is found only after all lines are read.
      rules.push_back(std::move(rule));
    } else if (head == "RDATE" || head == "EXDATE") {
      auto instant = protocol::parse_date_text(value, {}, "UTC");
      if (!instant) return std::unexpected(RuleError::Invalid);
      (head == "RDATE" ? set.added : set.excluded).push_back(*instant);
    } else {
      return std::unexpected(RuleError::Invalid);
    }
  }
  if (!has_start) return std::unexpected(RuleError::Invalid);
  for (const auto& rule : rules) {
    QP_CHECK(validate_rule(rule, set));
  }
  set.rules = std::move(rules);
  return set;
}

// Merges added dates and the starts of all rules into one ascending list without duplicates. The
// set's start is not added by itself: it appears only when a rule or an added date yields it.
// `stopped` warns that the list may be incomplete, and `gave_up` marks an unknown zone or a rule
// that hit the work bounds.
Collected collect(const RecurrenceSet& set, DateTime lower, DateTime upper, std::size_t cap) {
  Collected out;
  const date::time_zone* zone = detail::find_zone(set.zone);
  if (!zone) {
    out.stopped = true;
    out.gave_up = true;
    return out;
  }
  const std::set<DateTime> excluded(set.excluded.begin(), set.excluded.end());
  std::set<DateTime> found;
  const auto keep = [&](DateTime instant) {
    // Both ends of the window are inclusive, and excluded dates are removed wherever they came
    // from, added dates included.
    if (instant < lower || instant > upper || excluded.contains(instant)) return;
    found.insert(instant);
  };
  for (const auto& instant : set.added) keep(instant);
  for (const auto& rule : set.rules) {
    std::size_t taken = 0;
    const bool finished = expand_rule(rule, *zone, set.start, lower, upper, [&](DateTime instant) {
      // Ends the walk of this rule at the first start past the window; `expand_rule` reports that
      // as a normal finish.
      if (instant > upper) return false;
      keep(instant);
      // Each rule needs at most `cap` starts of its own inside the window.
      return !(instant >= lower && ++taken > cap);
    });
    // The other rules are still expanded and what was found is still returned, so the caller must
    // look at `stopped` before using the starts.
    if (!finished) {
      out.stopped = true;
      out.gave_up = true;
    }
  }
  for (const auto& instant : found) {
    if (out.starts.size() >= cap) {
      out.stopped = true;
      break;
    }
    out.starts.push_back(instant);
  }
  // A full list is reported as stopped even if nothing was cut. With a cap of 100, 99 starts count
  // as complete and 100 do not, so callers should ask for more than they need.
  if (out.starts.size() >= cap) out.stopped = true;
  return out;
}

}  // namespace quillpost_ical::rrule
