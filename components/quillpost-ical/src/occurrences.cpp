/*
 * Turns the events of a parsed calendar into a flat list of dated occurrences that touch a time
 * range, ordered by start. A first pass notes which starts are replaced by overrides and which
 * event is the master of each uid; a second pass expands masters through `rrule::collect` and
 * takes overrides at their own start. The window handed to the expander is shifted back by the
 * event's length, and each start is then tested exactly against the range. An error in one event,
 * or hitting a limit, fails the whole call, so callers get no partial list.
 */
#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "quillpost_ical/recurrence.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_ical::protocol {

namespace {

constexpr std::string_view kUnsupportedRule = "Unsupported recurrence rule or date";

// The set of a master whose rules may end before they start: such rules are dropped, added dates stay.
std::expected<rrule::RecurrenceSet, ProviderError> read_master_set(const std::string& rule_text) {
  // A set that reads normally is returned at once. The slower path below runs only for
  // UntilBeforeStart; every other error is final.
  auto set = rrule::read_set(rule_text);
  if (set) return std::move(*set);
  if (set.error() != rrule::RuleError::UntilBeforeStart)
    return std::unexpected(protocol_error(kUnsupportedRule));

  std::string kept;
  std::vector<rrule::Rule> rules;
  std::string_view rest = rule_text;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("RRULE:")) {
      auto rule = rrule::parse_rule(line.substr(6));
      if (!rule) return std::unexpected(protocol_error(kUnsupportedRule));
      rules.push_back(std::move(*rule));
    } else {
      kept += line;
      kept += '\n';
    }
  }
  kept += "RRULE:FREQ=DAILY;COUNT=1\n";
  auto rebuilt = rrule::read_set(kept);
  if (!rebuilt) return std::unexpected(protocol_error(kUnsupportedRule));
  // The placeholder rule appended to `kept` must not add starts of its own, so the list is emptied
  // before the real rules go in.
  rebuilt->rules.clear();
  // `read_set` stops at the first rule that fails validation, so rules after the one that ended
  // early have not been checked yet. Each is validated here before it is kept.
  for (auto& rule : rules) {
    auto valid = rrule::validate_rule(rule, *rebuilt);
    if (valid) {
      rebuilt->rules.push_back(std::move(rule));
      continue;
    }
    if (valid.error() != rrule::RuleError::UntilBeforeStart)
      return std::unexpected(protocol_error(kUnsupportedRule));
    // Valid but for its end: check it once more with UNTIL at the start, then leave it out.
    rrule::Rule at_start = rule;
    at_start.until = format_local(rebuilt->start, "UTC", "%Y%m%dT%H%M%SZ");
    if (!rrule::validate_rule(at_start, *rebuilt)) return std::unexpected(protocol_error(kUnsupportedRule));
  }
  return std::move(*rebuilt);
}

// How far before the range a start may lie and its occurrence still reach into it: an exact duration as it
// is, a calendar duration as its days of 86400 s and its seconds, two days more when it has days.
std::expected<ExactDuration, ProviderError> look_back(const EventDuration& duration) {
  constexpr std::int64_t kMax = 9'223'372'036'854'775LL;
  if (const auto* exact = std::get_if<ExactDuration>(&duration)) {
    if (exact->seconds > kMax || exact->seconds < -kMax)
      return std::unexpected(protocol_error("Event duration overflow"));
    return *exact;
  }
  const auto& calendar = std::get<CalendarDuration>(duration);
  std::int64_t total = 0;
  // The bound on days is tested first so that the cast and the multiplication cannot overflow. One
  // day and 3600 s give 86400 + 3600 + 172800 = 262800 s; with no days only the seconds count.
  if (calendar.days > static_cast<std::uint64_t>(kMax) / 86'400 ||
      __builtin_add_overflow(static_cast<std::int64_t>(calendar.days) * 86'400, calendar.seconds, &total) ||
      (calendar.days != 0 && __builtin_add_overflow(total, 172'800, &total)) || total > kMax ||
      total < -kMax) {
    return std::unexpected(protocol_error("Event duration overflow"));
  }
  return ExactDuration{total, 0};
}

// The range's start less the look-back; none when that instant cannot be held.
std::optional<DateTime> lower_bound(DateTime from, const ExactDuration& back) {
  std::int64_t seconds = 0;
  // Nanoseconds are brought back into 0..999999999 with a borrow from the seconds. From nanos 0
  // less 500000000 gives -500000000, which becomes 500000000 with a borrow of 1.
  std::int64_t nanos = static_cast<std::int64_t>(from.nanos) - back.nanos;
  std::int64_t borrow = 0;
  while (nanos < 0) {
    nanos += 1'000'000'000;
    ++borrow;
  }
  while (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    --borrow;
  }
  if (__builtin_sub_overflow(from.unix_seconds, back.seconds, &seconds) ||
      __builtin_sub_overflow(seconds, borrow, &seconds))
    return std::nullopt;
  return DateTime{seconds, static_cast<std::uint32_t>(nanos)};
}

}  // namespace

std::expected<std::vector<Occurrence>, ProviderError> expand_occurrences(
    const ParsedCalendar& calendar, const quillpost_contracts::support::DateRange& range,
    std::uint16_t limit) {
  if (limit == 0 || !(range.from < range.to)) {
    return std::unexpected(protocol_error("Invalid occurrence range or limit"));
  }
  if (std::ranges::any_of(calendar.events, &ParsedEvent::unsupported_range)) {
    return std::unexpected(ProviderError::unsupported("Range overrides or legacy EXRULE recurrence"));
  }
  // Keys and pointers refer into `calendar`, so neither container may outlive it. Cancelled
  // overrides are entered too: they still suppress the master's start although they produce no
  // occurrence.
  std::set<std::pair<std::string_view, DateTime>> overrides;
  std::map<std::string_view, const ParsedEvent*> masters;
  for (const auto& event : calendar.events) {
    if (event.recurrence_id) {
      overrides.emplace(event.uid, *event.recurrence_id);
    } else {
      masters.emplace(event.uid, &event);
    }
  }
  // The expander is asked for at most 65535 starts of a series.
  const std::size_t cap =
      std::min<std::size_t>(limit + 64 + overrides.size(), std::numeric_limits<std::uint16_t>::max());
  // The last instant inside the range: its end minus one nanosecond, held as whole seconds.
  const DateTime upper =
      range.to.nanos > 0 ? DateTime{range.to.unix_seconds, 0} : DateTime{range.to.unix_seconds - 1, 0};

  std::vector<Occurrence> out;
  for (std::size_t index = 0; index < calendar.events.size(); ++index) {
    const ParsedEvent& event = calendar.events[index];
    if (event.cancelled) continue;
    std::vector<DateTime> starts;
    if (event.recurrence_id) {
      starts.push_back(event.start);
    } else {
      auto set = QP_TRY(read_master_set(event.rule_text));
      auto back = QP_TRY(look_back(event.duration));
      const auto lower = lower_bound(range.from, back);
      if (!lower) return std::unexpected(protocol_error("Occurrence range overflow"));
      auto collected = rrule::collect(set, *lower, upper, cap);
      if (collected.stopped)
        return std::unexpected(protocol_error("Recurrence limit reached; request a smaller range"));
      starts = std::move(collected.starts);
    }
    const ParsedEvent* identity_source = &event;
    if (const auto master = masters.find(event.uid); master != masters.end())
      identity_source = master->second;
    for (const DateTime start : starts) {
      if (!event.recurrence_id && !overrides.empty() && overrides.contains({event.uid, start})) continue;
      auto end = QP_TRY(write::event_end(event.duration, start));
      // Ranges are half open: for 10:00 to 12:00 an event from 9:00 to 10:00 is out. A zero-length
      // event at exactly 10:00 is in, which the second alternative allows.
      const bool overlaps = start < range.to && (range.from < end || (end == start && !(start < range.from)));
      if (!overlaps) continue;
      Occurrence occurrence;
      occurrence.uid = event.uid;
      occurrence.title = event.title;
      occurrence.event_index = index;
      occurrence.recurrence_id = event.recurrence_id.value_or(start);
      occurrence.start = start;
      occurrence.end = end;
      if (event.recurrence_id || event.recurring) {
        occurrence.recurrence_identity = format_recurrence_id(*identity_source, occurrence.recurrence_id);
      }
      out.push_back(std::move(occurrence));
      // Exactly `limit` occurrences are accepted; one more is an error instead of a silent cut.
      if (out.size() > limit) {
        return std::unexpected(protocol_error("Occurrence limit reached; request a smaller range"));
      }
    }
  }
  // The stable sort keeps occurrences with equal starts in the order of their events.
  std::ranges::stable_sort(out, {}, &Occurrence::start);
  return out;
}

}  // namespace quillpost_ical::protocol
