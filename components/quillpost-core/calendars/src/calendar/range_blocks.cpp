// The crowded appointments of a view's range, gathered into one block a day: a series listed only in part,
// or one with more occurrences on a day than its column can draw apart, would otherwise reach the page as
// thousands of occurrences, each with its whole appointment, to be drawn as one block anyway.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "quillpost_core/calendars/calendar/calendar_service.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::calendar {

namespace {

using quillpost_contracts::DateTime;

/// More days than any range of 366 days holds in any time zone.
constexpr std::size_t kMaxViewDays = 400;

/// The smallest part of a day that a day column gives an occurrence, in minutes.
constexpr std::int64_t kDrawnMinutes = 15;

/// The days [first, past) an occurrence touches, as a day column shows it: one of no length on the day of
/// its start, any other on each day it overlaps.
std::pair<std::size_t, std::size_t> days_touched(const EventInstance& instance,
                                                 std::span<const DateTime> days, DateTime to) {
  const DateTime start = instance.start;
  const DateTime end = instance.end;
  if (!(start < to)) return {0, 0};
  const auto after = std::upper_bound(days.begin(), days.end(), start);
  const std::size_t first = after == days.begin() ? 0 : static_cast<std::size_t>(after - days.begin()) - 1;
  if (!(start < end)) {
    if (start < days.front()) return {0, 0};
    return {first, first + 1};
  }
  if (!(days.front() < end)) return {0, 0};
  const auto past = std::lower_bound(days.begin(), days.end(), end);
  return {first, static_cast<std::size_t>(past - days.begin())};
}

struct Gathering {
  std::size_t first = 0;
  DateTime end;
  std::uint32_t count = 0;
  bool gathered = false;
};

}  // namespace

std::expected<std::vector<DateTime>, CoreError> view_days(std::optional<std::vector<DateTime>> day_starts,
                                                          DateTime from, DateTime to) {
  if (!day_starts) return std::vector<DateTime>{from};
  const std::vector<DateTime>& days = *day_starts;
  const bool ordered = std::adjacent_find(days.begin(), days.end(), [](const DateTime& a, const DateTime& b) {
                         return !(a < b);
                       }) == days.end();
  if (days.empty() || days.size() > kMaxViewDays || days.front() != from || !ordered || !(days.back() < to))
    return std::unexpected(
        protocol_error("The days must start at the range's start and follow one another inside it"));
  return std::move(*day_starts);
}

void gather_crowded_series(RangeListing& listing, std::span<const DateTime> days, DateTime to) {
  if (days.empty()) return;
  std::set<std::int64_t> cut;
  for (const CutSeries& series : listing.cut) cut.insert(series.event_id.value());

  // The timed occurrences of each appointment on each day, the earliest first (the listing is sorted by
  // start).
  std::map<std::pair<std::int64_t, std::size_t>, Gathering> by_day;
  for (std::size_t i = 0; i < listing.instances.size(); ++i) {
    const EventInstance& instance = listing.instances[i];
    if (instance.event.all_day) continue;
    const auto [first, past] = days_touched(instance, days, to);
    for (std::size_t day = first; day < past; ++day) {
      auto [place, fresh] = by_day.try_emplace({instance.event.id.value(), day});
      Gathering& g = place->second;
      if (fresh) {
        g.first = i;
        g.end = instance.end;
      }
      g.end = std::max(g.end, instance.end);
      ++g.count;
    }
  }
  bool any = false;
  for (auto& [key, g] : by_day) {
    const DateTime day_end = key.second + 1 < days.size() ? days[key.second + 1] : to;
    const std::int64_t minutes = (day_end.unix_seconds - days[key.second].unix_seconds) / 60;
    g.gathered = cut.contains(key.first) || g.count > minutes / kDrawnMinutes + 1;
    any = any || g.gathered;
  }
  if (!any) return;

  std::vector<DayBlock> blocks;
  for (const auto& [key, g] : by_day)
    if (g.gathered)
      blocks.push_back({static_cast<std::uint32_t>(key.second), listing.instances[g.first], g.end, g.count});
  // An occurrence stays listed while a day it touches draws its appointment's occurrences one by one.
  std::vector<EventInstance> kept;
  for (EventInstance& instance : listing.instances) {
    bool keep = true;
    if (!instance.event.all_day) {
      const auto [first, past] = days_touched(instance, days, to);
      keep = first == past;
      for (std::size_t day = first; day < past && !keep; ++day)
        keep = !by_day.at({instance.event.id.value(), day}).gathered;
    }
    if (keep) kept.push_back(std::move(instance));
  }
  listing.instances = std::move(kept);
  std::stable_sort(blocks.begin(), blocks.end(), [](const DayBlock& a, const DayBlock& b) {
    if (a.day != b.day) return a.day < b.day;
    if (a.first.start != b.first.start) return a.first.start < b.first.start;
    return a.first.event.id.value() < b.first.event.id.value();
  });
  listing.blocks = std::move(blocks);
}

}  // namespace quillpost_core::calendar
