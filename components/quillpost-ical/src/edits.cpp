/*
 * Edits calendar text by splicing at byte offsets, so everything outside the replaced properties
 * is copied through byte for byte. A removal request first looks for an override with the given
 * identity and cancels it; failing that, it expands the series around the requested instant and
 * adds an EXDATE to the VEVENT that produced the occurrence. Both routes share one splice routine,
 * and the result is parsed again before it is returned. Events are addressed by index, so the
 * order of the parsed events must match the order of the VEVENT blocks in the source text.
 */
#include "quillpost_ical/edits.hpp"

#include <date/date.h>

#include <charconv>
#include <limits>
#include <map>
#include <set>

#include "ascii_text.hpp"
#include "quillpost_ical/recurrence.hpp"
#include "quillpost_platform/result.hpp"
#include "sequence.hpp"
#include "zone_lookup.hpp"

namespace quillpost_ical {

namespace edits {

namespace {

using quillpost_ical::ascii_text::entry_name;

}  // namespace

// Unfolds the text but records, for each logical line, the raw byte range it came from, including
// line breaks and continuation lines. "A:1\r\n 2\r\nB:3" gives "A:12" at 0 to 9 and "B:3" at 9 to
// 12. The ranges join up without gaps, which the splicing relies on. A blank line becomes an entry
// with empty text.
std::vector<ContentLine> content_lines(std::string_view text) {
  std::vector<ContentLine> out;
  std::size_t position = 0;
  while (position < text.size()) {
    const auto lf = text.find('\n', position);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string_view content = text.substr(position, end - position);
    while (!content.empty() && (content.back() == '\r' || content.back() == '\n')) content.remove_suffix(1);
    // Folding inserts exactly one space or tab, so only one character is dropped and any further
    // white space belongs to the value. A continuation with no line before it is skipped.
    if (!content.empty() && (content.front() == ' ' || content.front() == '\t')) {
      if (!out.empty()) {
        out.back().text.append(content.substr(1));
        out.back().end = end;
      }
    } else {
      out.push_back(ContentLine{std::string(content), position, end});
    }
    position = end;
  }
  return out;
}

// Finds the VEVENT with the given zero-based index and lists its direct contents as replaceable
// ranges. The returned end_offset is where the END line of that event starts, so text inserted
// there still lands inside the event.
std::expected<EditTarget, protocol::ProviderError> find_component_for_edit(std::string_view text,
                                                                           std::size_t index) {
  std::vector<std::string> stack;
  std::size_t counter = 0;
  bool chosen = false;
  std::optional<std::pair<std::string, std::size_t>> pending;
  EditTarget target;
  // Compares the whole stack, not just its top, so a VEVENT nested anywhere but directly in
  // VCALENDAR is neither counted nor edited.
  const auto at = [&](std::initializer_list<std::string_view> names) {
    return stack.size() == names.size() && std::equal(stack.begin(), stack.end(), names.begin());
  };
  for (const auto& line : content_lines(text)) {
    const std::string_view content = line.text;
    if (content.size() >= 6 && content.starts_with(protocol::kBeginHead)) {
      const std::string name(content.substr(6));
      if (at({"VCALENDAR"}) && name == "VEVENT") {
        chosen = counter == index;
        ++counter;
      } else if (chosen && at({"VCALENDAR", "VEVENT"})) {
        // A nested component such as an alarm is recorded as one entry from its BEGIN to its END.
        // Its inner properties are never listed, so a property there cannot be mistaken for one of
        // the event's own.
        pending.emplace(name, line.start);
      }
      stack.push_back(name);
      continue;
    }
    if (content.size() >= 4 && content.starts_with(protocol::kEndHead)) {
      const std::string_view name = content.substr(4);
      if (stack.empty() || stack.back() != name) {
        return std::unexpected(protocol::protocol_error("Invalid calendar nesting for edit"));
      }
      if (chosen && at({"VCALENDAR", "VEVENT"})) {
        target.end_offset = line.start;
        return target;
      }
      // The depth is tested before the pop, so 3 means that the direct child itself is closing.
      // Components nested deeper leave the pending entry untouched.
      if (chosen && stack.size() == 3 && pending) {
        target.entries.push_back(EditEntry{pending->first, pending->second, line.end});
        pending.reset();
      }
      stack.pop_back();
      continue;
    }
    if (chosen && at({"VCALENDAR", "VEVENT"}))
      target.entries.push_back(EditEntry{line.text, line.start, line.end});
  }
  return std::unexpected(protocol::protocol_error("Calendar component not found for edit"));
}

// Bumps SEQUENCE, refreshes both time stamps and then either adds extra_line or, when there is
// none, marks the event cancelled. The extra line is passed without a line break, which is added
// here.
std::expected<std::string, protocol::ProviderError> apply_sequence_and_cancel(
    std::string_view text, std::size_t index, std::optional<std::string_view> extra_line,
    protocol::DateTime now) {
  auto target = QP_TRY(find_component_for_edit(text, index));

  // An event without SEQUENCE ends up with 1; otherwise the first SEQUENCE found is advanced.
  std::uint32_t sequence = 1;
  for (const auto& entry : target.entries) {
    if (entry_name(entry.text) != "SEQUENCE") continue;
    auto next = QP_TRY(detail::next_sequence(entry.text));
    sequence = next;
    break;
  }

  const std::string stamp = protocol::format_local(now, "UTC", "%Y%m%dT%H%M%SZ");
  std::map<std::string, std::string, std::less<>> replacements{
      {"DTSTAMP", "DTSTAMP:" + stamp + "\r\n"},
      {"LAST-MODIFIED", "LAST-MODIFIED:" + stamp + "\r\n"},
      {"SEQUENCE", "SEQUENCE:" + std::to_string(sequence) + "\r\n"},
  };
  // STATUS joins the map only for a cancellation, so adding an EXDATE leaves the existing status
  // as it is.
  if (!extra_line) replacements.emplace("STATUS", "STATUS:CANCELLED\r\n");

  std::string out;
  out.reserve(text.size() + 256);
  std::size_t copied = 0;
  std::set<std::string, std::less<>> replaced;
  for (const auto& entry : target.entries) {
    const auto found = replacements.find(entry_name(entry.text));
    if (found == replacements.end()) continue;
    // With two copies of a property that is being rewritten, there is no single value to replace,
    // so the edit is refused. Repeats of other properties pass.
    if (!replaced.insert(found->first).second) {
      return std::unexpected(protocol::protocol_error("Duplicate event property prevents safe editing"));
    }
    // Copies the untouched bytes since the last replacement. The entry's end lies after its folded
    // lines and line break, so no fragment of the old value remains.
    out.append(text.substr(copied, entry.start - copied));
    out += found->second;
    copied = entry.end;
  }
  out.append(text.substr(copied, target.end_offset - copied));
  // Properties the event did not have are added just before its END line, in the map's
  // alphabetical order.
  for (const auto& [name, line] : replacements) {
    if (!replaced.contains(name)) out += line;
  }
  if (extra_line) {
    out.append(*extra_line);
    out += "\r\n";
  }
  out.append(text.substr(target.end_offset));
  return out;
}

// The pointers refer into the given vector, so they last only as long as it is neither destroyed
// nor resized.
std::vector<const protocol::Component*> vtodo_components(const std::vector<protocol::Component>& children) {
  std::vector<const protocol::Component*> out;
  for (const auto& child : children) {
    if (child.name == "VTODO") out.push_back(&child);
  }
  return out;
}

}  // namespace edits

namespace protocol {

namespace {

bool digits_only(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Besides the ASCII controls, this finds U+0080 to U+009F in their two-byte UTF-8 form: C2 85 is
// refused, while C2 A0, a no-break space, passes.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

// Parses the edited text with the calendar's own default zone and discards the result, so an edit
// that no longer reads as an event calendar comes back as an error instead of text.
std::expected<std::string, ProviderError> edit_and_check(const ParsedCalendar& calendar, std::size_t index,
                                                         std::optional<std::string_view> line, DateTime now) {
  auto edited = QP_TRY(edits::apply_sequence_and_cancel(calendar.source, index, line, now));
  QP_CHECK(parse_event_calendar(edited, calendar.default_zone));
  return edited;
}

}  // namespace

// The identity must be the exact text that format_recurrence_id builds for the occurrence,
// property name and parameters included. Calendars with several UIDs or with unsupported ranges
// are refused before anything is looked up.
std::expected<std::string, ProviderError> remove_event_or_occurrence(const ParsedCalendar& calendar,
                                                                     std::string_view identity,
                                                                     DateTime now) {
  if (identity.size() > 512 || has_control(identity)) {
    return std::unexpected(protocol_error("Invalid recurrence identity"));
  }
  if (std::ranges::any_of(calendar.events, &ParsedEvent::unsupported_range)) {
    return std::unexpected(ProviderError::unsupported("Range overrides or legacy EXRULE recurrence"));
  }
  if (calendar.events.empty()) return std::unexpected(ProviderError::not_found());
  const std::string& uid = calendar.events.front().uid;
  if (std::ranges::any_of(calendar.events, [&](const ParsedEvent& e) { return e.uid != uid; })) {
    return std::unexpected(ProviderError::unsupported("Editing multiple event UIDs"));
  }
  const ParsedEvent* master = nullptr;
  for (const auto& event : calendar.events) {
    if (!event.recurrence_id) {
      master = &event;
      break;
    }
  }

  for (std::size_t index = 0; index < calendar.events.size(); ++index) {
    const ParsedEvent& event = calendar.events[index];
    if (!event.recurrence_id) continue;
    // The override's instant is written in the master's form before comparing. An override stored
    // as 08:00Z therefore matches an identity of 10:00 in a zone two hours ahead of UTC.
    if (format_recurrence_id(master ? *master : event, *event.recurrence_id) != identity) continue;
    // Repeating a removal returns the source unchanged and does not raise SEQUENCE again.
    if (event.cancelled) return calendar.source;
    return edit_and_check(calendar, index, std::nullopt, now);
  }

  if (!master || !master->recurring) return std::unexpected(ProviderError::not_found());
  if (!identity.starts_with(master->recurrence_id_prefix)) {
    return std::unexpected(protocol_error("Recurrence identity uses the wrong value type or timezone"));
  }
  const std::string_view value = identity.substr(master->recurrence_id_prefix.size());
  const bool utc_form = master->recurrence_id_format.ends_with('Z');
  bool readable = false;
  if (master->all_day) {
    readable = value.size() == 8 && digits_only(value);
  } else {
    // Date, T and time make 15 characters, and a final Z makes 16. The length is tested first, so
    // the index and substr calls after it stay in range.
    readable = value.size() == (utc_form ? 16U : 15U) && digits_only(value.substr(0, 8)) && value[8] == 'T' &&
               digits_only(value.substr(9, 6)) && (!utc_form || value.back() == 'Z');
  }
  const auto local_instant = [&]() -> std::optional<date::local_seconds> {
    if (!readable) return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t length) {
      int n = 0;
      std::from_chars(value.data() + at, value.data() + at + length, n);
      return n;
    };
    // The digits were checked above, so the conversions cannot fail, but the numbers may still
    // name no real day, such as month 13.
    const date::year_month_day day{date::year(number(0, 4)), date::month(static_cast<unsigned>(number(4, 2))),
                                   date::day(static_cast<unsigned>(number(6, 2)))};
    if (!day.ok()) return std::nullopt;
    if (master->all_day) return date::local_seconds(date::local_days(day));
    const int h = number(9, 2);
    const int m = number(11, 2);
    const int s = number(13, 2);
    if (h > 23 || m > 59 || s > 59) return std::nullopt;
    return date::local_days(day) + std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s);
  }();
  if (!local_instant) return std::unexpected(protocol_error("Invalid recurrence date"));
  const date::time_zone* zone = detail::find_zone(master->recurrence_id_zone);
  if (!zone) return std::unexpected(protocol_error("Unsupported recurrence timezone"));
  // A wall time skipped when clocks go forward has no instant: 02:30 does not exist if the clock
  // jumps from 02:00 to 03:00.
  if (zone->get_info(*local_instant).result == date::local_info::nonexistent) {
    return std::unexpected(protocol_error("Recurrence date falls in a daylight-saving gap"));
  }
  const DateTime instant = detail::from_sys(detail::to_instant(*zone, *local_instant));
  // The instant must format back to the very same text, since the search below compares identities
  // as strings.
  if (format_recurrence_id(*master, instant) != identity) {
    return std::unexpected(protocol_error("Invalid recurrence identity"));
  }
  // Keeps the addition of one second below from overflowing.
  if (instant.unix_seconds == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(protocol_error("Recurrence date overflow"));
  }
  auto occurrences = QP_TRY(expand_occurrences(
      calendar,
      quillpost_contracts::support::DateRange{instant, DateTime{instant.unix_seconds + 1, instant.nanos}},
      65'535));
  const Occurrence* target = nullptr;
  for (const auto& occurrence : occurrences) {
    // Matches on identity rather than taking the first result, so another occurrence returned for
    // the same second is not removed by mistake.
    if (occurrence.recurrence_identity == identity) {
      target = &occurrence;
      break;
    }
  }
  if (!target) return std::unexpected(ProviderError::not_found());
  constexpr std::string_view kHead = "RECURRENCE-ID";
  if (!identity.starts_with(kHead)) return std::unexpected(protocol_error("Invalid recurrence identity"));
  // Keeps the parameters and value and swaps only the name: "RECURRENCE-ID;VALUE=DATE:" becomes
  // "EXDATE;VALUE=DATE:". The exclusion thus has the same value type and zone as the identity.
  const std::string exdate = "EXDATE" + std::string(identity.substr(kHead.size()));
  return edit_and_check(calendar, target->event_index, exdate, now);
}

}  // namespace protocol

}  // namespace quillpost_ical
