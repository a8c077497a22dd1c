/*
 * Turns calendar text into parsed events in stages: size, outer frame and nesting are checked
 * before the component tree is built, and then each VEVENT gets its times, the rule text for
 * expansion and the pattern for its recurrence identity. Both public functions run the same
 * reader, and the reading mode decides how much of each event is filled in. Identities can be
 * formatted only for events from a whole reading, because the checking mode leaves the pattern
 * empty. Events keep the order of their components, which later edits by index depend on.
 */
#include "quillpost_ical/event_calendar.hpp"

#include <date/date.h>

#include <set>
#include <utility>

#include "nesting_scan.hpp"
#include "quillpost_ical/zones.hpp"
#include "quillpost_platform/result.hpp"
#include "zone_lookup.hpp"

namespace quillpost_ical::protocol {

namespace {

// Both limit faults share one message. An unclosed component leaves the switch and reaches the
// last return, which also covers a value outside the enumeration.
std::expected<void, ProviderError> scan_structure(std::string_view unfolded) {
  switch (detail::scan_nesting(unfolded, kMaxComponentDepth, kMaxComponents)) {
    case detail::NestingFault::None:
      return {};
    case detail::NestingFault::TooDeep:
    case detail::NestingFault::TooMany:
      return std::unexpected(protocol_error("Calendar component limit exceeded"));
    case detail::NestingFault::EndWithNothingOpen:
      return std::unexpected(protocol_error("Invalid calendar nesting"));
    case detail::NestingFault::LeftOpen:
      break;
  }
  return std::unexpected(protocol_error("Incomplete calendar nesting"));
}

// The three parts of an identity: the fixed text up to the colon, the format of the value, and the
// zone in which the instant is written.
struct Anchor {
  std::string prefix;
  std::string format;
  std::string zone;
};

// Derives the identity pattern from RECURRENCE-ID when the event has one, otherwise from DTSTART.
// A start with TZID=Europe/Paris gives the prefix "RECURRENCE-ID;TZID=Europe/Paris:" and a local
// time without Z.
std::expected<Anchor, ProviderError> recurrence_anchor(const Property& anchor,
                                                       std::string_view default_zone) {
  std::optional<std::string> tzid = resolve_tzid(anchor.parameters);
  if (tzid && !zone_exists(*tzid)) return std::unexpected(protocol_error("Unsupported recurrence timezone"));
  // Eight characters mean a plain date. Its zone is kept for formatting but does not appear in the
  // prefix.
  if (anchor.value.size() == 8) {
    return Anchor{"RECURRENCE-ID;VALUE=DATE:", "%Y%m%d", tzid ? *tzid : std::string(default_zone)};
  }
  // Tested before the zone parameter, so a value ending in Z counts as UTC even if it also carries
  // a TZID. read_event uses the same order.
  if (anchor.value.ends_with('Z')) return Anchor{"RECURRENCE-ID:", "%Y%m%dT%H%M%SZ", "UTC"};
  if (tzid) return Anchor{"RECURRENCE-ID;TZID=" + *tzid + ":", "%Y%m%dT%H%M%S", *tzid};
  return Anchor{"RECURRENCE-ID:", "%Y%m%dT%H%M%S", std::string(default_zone)};
}

// The RRULE value with an UNTIL of the start's kind, in UTC where the expander needs it.
std::expected<std::string, ProviderError> rule_line(const Property& rrule, const Property& dtstart,
                                                    std::string_view default_zone) {
  std::string out = "RRULE:";
  std::string_view rest = rrule.value;
  bool first = true;
  // Walks the parts between semicolons and copies them unchanged and in order, except for an UNTIL
  // that needs converting.
  for (;;) {
    const auto semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    if (!first) out += ';';
    first = false;
    if (piece.starts_with("UNTIL=")) {
      const std::string_view until = piece.substr(6);
      const bool date_start = dtstart.value.size() == 8;
      const bool anchored = find_parameter(dtstart.parameters, "TZID") || dtstart.value.ends_with('Z');
      // A date or floating start has no zone of its own, so its UNTIL is read in the default zone
      // and rewritten as UTC. With a default zone two hours ahead, a floating limit of 10:00
      // becomes 08:00Z. For a start with TZID or Z, the part is copied as written.
      if (date_start || !anchored) {
        // The limit must have the same shape as the start: 8 characters for a date, 15 for a
        // floating time. A UTC limit has 16 and is refused here.
        if (until.size() != (date_start ? 8U : 15U)) {
          return std::unexpected(protocol_error("UNTIL must use the DTSTART value type"));
        }
        auto instant = QP_TRY(parse_date_text(until, {}, default_zone));
        out += "UNTIL=" + format_local(instant, "UTC", "%Y%m%dT%H%M%SZ");
      } else {
        out += piece;
      }
    } else {
      out += piece;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  out += '\n';
  return out;
}

// Reads a comma-separated list of dates and hands over each instant in turn. An unreadable piece
// ends the walk with an error, by which time write has already run for the pieces before it, so
// callers must drop what they collected. An empty value still counts as one piece.
template <typename Write>
std::expected<void, ProviderError> for_each_piece(const Property& property, std::string_view default_zone,
                                                  Write&& write) {
  std::string_view rest = property.value;
  for (;;) {
    const auto comma = rest.find(',');
    auto instant = QP_TRY(parse_date_text(rest.substr(0, comma), property.parameters, default_zone));
    write(instant);
    if (comma == std::string_view::npos) return {};
    rest.remove_prefix(comma + 1);
  }
}

// Builds the newline-separated text from which occurrences are expanded. DTSTART is written as
// wall time in the event's zone, so a daily 09:00 event can stay at 09:00 when the offset changes.
// RDATE and EXDATE are plain instants and are written in UTC.
std::expected<std::string, ProviderError> build_rule_text(const Component& event, const Property& dtstart,
                                                          std::string_view event_zone,
                                                          std::string_view default_zone) {
  std::string out;
  bool has_rrule = false;
  for (const auto& property : event.properties) {
    if (property.name == "DTSTART") {
      QP_CHECK(for_each_piece(property, default_zone, [&](DateTime at) {
        out += "DTSTART;TZID=" + std::string(event_zone) + ":" +
               format_local(at, event_zone, "%Y%m%dT%H%M%S") + "\n";
      }));
    } else if (property.name == "RDATE" || property.name == "EXDATE") {
      QP_CHECK(for_each_piece(property, default_zone, [&](DateTime at) {
        out += property.name + ":" + format_local(at, "UTC", "%Y%m%dT%H%M%SZ") + "\n";
      }));
    } else if (property.name == "RRULE") {
      has_rrule = true;
      auto line = QP_TRY(rule_line(property, dtstart, default_zone));
      out += line;
    }
  }
  // An event without a rule gets one that yields its start once, so single events and events with
  // only RDATE go through the same expansion as series.
  if (!has_rrule) out += "RRULE:FREQ=DAILY;COUNT=1\n";
  return out;
}

// Reads identity, start and length, then computes the end from start and length, so out.end and
// out.duration agree whether the event gave DTEND, DURATION or neither.
std::expected<ParsedEvent, ProviderError> read_event(const Component& event, std::string_view default_zone) {
  ParsedEvent out;
  out.uid = property_text(event.properties, "UID");
  if (out.uid.empty()) return std::unexpected(protocol_error("Event UID is required"));
  const Property* dtstart = find_property(event.properties, "DTSTART");
  if (!dtstart) return std::unexpected(protocol_error("Event DTSTART is required"));
  auto start = QP_TRY(parse_date_value(*dtstart, default_zone));
  out.start = start;
  out.all_day = dtstart->value.size() == 8;
  out.start_tzid = resolve_tzid(dtstart->parameters);
  // Floating means a time with neither zone nor Z, which is read in the default zone.
  out.floating = !out.all_day && !out.start_tzid && !dtstart->value.ends_with('Z');

  std::string event_zone;
  if (dtstart->value.ends_with('Z')) {
    event_zone = "UTC";
  } else if (out.start_tzid) {
    if (!zone_exists(*out.start_tzid))
      return std::unexpected(protocol_error("Unsupported iCalendar timezone"));
    event_zone = *out.start_tzid;
  } else {
    event_zone = default_zone;
  }

  const Property* dtend = find_property(event.properties, "DTEND");
  const Property* length = find_property(event.properties, "DURATION");
  if (dtend && length) return std::unexpected(protocol_error("Use either DTEND or DURATION"));
  if (dtend) {
    if ((dtstart->value.size() == 8) != (dtend->value.size() == 8)) {
      return std::unexpected(protocol_error("DTSTART and DTEND must use the same value type"));
    }
    auto end = QP_TRY(parse_date_value(*dtend, default_zone));
    // An end equal to the start is refused as well.
    if (!(out.start < end)) return std::unexpected(protocol_error("DTEND must follow DTSTART"));
    if (out.all_day) {
      const auto* zone = detail::find_zone(event_zone);
      // Counts calendar days between the local dates instead of dividing seconds. A one-day event
      // on the 23-hour day when clocks go forward still has a length of 1.
      const auto first = date::floor<date::days>(detail::to_local(*zone, detail::to_sys(out.start)));
      const auto last = date::floor<date::days>(detail::to_local(*zone, detail::to_sys(end)));
      out.duration = CalendarDuration{event_zone, static_cast<std::uint64_t>((last - first).count()), 0};
    } else {
      std::int64_t secs = end.unix_seconds - out.start.unix_seconds;
      auto nanos = static_cast<std::int32_t>(end.nanos) - static_cast<std::int32_t>(out.start.nanos);
      // Borrows a second when the fraction goes negative. From 10.7 s to 12.2 s the differences
      // are 2 s and -500,000,000 ns, which become 1 s and 500,000,000 ns.
      if (nanos < 0) {
        nanos += 1'000'000'000;
        --secs;
      }
      out.duration = ExactDuration{secs, nanos};
    }
  } else if (length) {
    auto read = QP_TRY(duration::parse_duration(length->value, event_zone, out.all_day));
    out.duration = std::move(read);
  } else if (out.all_day) {
    // Without DTEND or DURATION, a date start lasts one day and a timed start has no length.
    out.duration = CalendarDuration{event_zone, 1, 0};
  } else {
    out.duration = ExactDuration{};
  }
  auto end = QP_TRY(write::event_end(out.duration, out.start));
  out.end = end;

  const Property* recurrence_id = find_property(event.properties, "RECURRENCE-ID");
  if (recurrence_id) {
    auto instant = QP_TRY(parse_date_value(*recurrence_id, default_zone));
    out.recurrence_id = instant;
  }
  return out;
}

}  // namespace

// The event supplies only the pattern; the instant may belong to another event. Passing the master
// with an override's instant gives that override's identity in the master's form.
std::string format_recurrence_id(const ParsedEvent& event, DateTime instant) {
  return event.recurrence_id_prefix +
         format_local(instant, event.recurrence_id_zone, event.recurrence_id_format);
}

namespace {

// What a reading of an event calendar fills in: every field, or what validation needs (the checks, their
// order and their errors are the same; the UIDs are the answer).
enum class Reading : std::uint8_t { Whole, Checks };

std::expected<ParsedCalendar, ProviderError> read_event_calendar(std::string_view text,
                                                                 std::string_view default_zone,
                                                                 Reading reading) {
  if (text.size() > kMaxEventCalendarBytes)
    return std::unexpected(ProviderError::too_large(kMaxEventCalendarBytes));
  // Unfolding comes first so that a BEGIN or END split across folded lines is seen whole by the
  // frame and nesting checks.
  const std::string unfolded = unfold(text);
  const std::string_view framed = detail::trim_space(unfolded);
  if (!framed.starts_with("BEGIN:VCALENDAR") || !framed.ends_with("END:VCALENDAR")) {
    return std::unexpected(protocol_error("Expected one complete VCALENDAR"));
  }
  // Depth and component count are limited here, before the reader builds its tree from the same
  // text.
  QP_CHECK(scan_structure(unfolded));
  // The reader gets the envelope without the white space around it, which holds nothing to read; it is
  // unfolded already.
  auto calendar = read_unfolded_component(framed);
  if (!calendar) return std::unexpected(protocol_error("Invalid iCalendar syntax"));
  QP_CHECK(embedded_zones::recognise_embedded_vtimezone(calendar->components));

  ParsedCalendar out;
  // A master has no recurrence ID, so it can share its UID with its overrides. Overrides are
  // compared by instant: two that name the same moment in different zones count as duplicates.
  std::set<std::pair<std::string, std::optional<DateTime>>> seen;
  for (const auto& component : calendar->components) {
    if (component.name != "VEVENT") continue;
    auto event = QP_TRY(read_event(component, default_zone));
    if (!seen.emplace(event.uid, event.recurrence_id).second) {
      return std::unexpected(protocol_error("Duplicate event UID and recurrence ID"));
    }
    // The dereference holds because read_event has already refused an event without DTSTART.
    const Property& dtstart = *find_property(component.properties, "DTSTART");
    const std::string event_zone = dtstart.value.ends_with('Z') ? std::string("UTC")
                                   : event.start_tzid           ? *event.start_tzid
                                                                : std::string(default_zone);
    auto rules = QP_TRY(build_rule_text(component, dtstart, event_zone, default_zone));
    event.rule_text = std::move(rules);

    const Property* anchor_property = find_property(component.properties, "RECURRENCE-ID");
    // Computed in both modes, although only a whole reading stores it, so that an unknown
    // recurrence zone is reported in either.
    auto anchor = QP_TRY(recurrence_anchor(anchor_property ? *anchor_property : dtstart, default_zone));
    if (reading == Reading::Checks) {
      out.events.push_back(std::move(event));
      continue;
    }
    // Measures the event as a calendar of its own, with none of its sibling components.
    event.component_size = written_size(Component{"VCALENDAR", {}, {component}});
    event.recurrence_id_prefix = std::move(anchor.prefix);
    event.recurrence_id_format = std::move(anchor.format);
    event.recurrence_id_zone = std::move(anchor.zone);
    if (event.recurrence_id) event.recurrence_id_text = format_recurrence_id(event, *event.recurrence_id);

    // The result is stored with its possible error instead of being passed up. An attendee or
    // alarm that cannot be read therefore does not stop the calendar from parsing, and whoever
    // uses the fields must check them.
    event.fields = write::read_event_component(component, default_zone);
    // Such events still parse; the mark is what makes a later removal refuse the calendar.
    event.unsupported_range = find_property(component.properties, "EXRULE") ||
                              (anchor_property && find_parameter(anchor_property->parameters, "RANGE"));
    event.recurring =
        find_property(component.properties, "RRULE") || find_property(component.properties, "RDATE");
    event.title = property_text(component.properties, "SUMMARY");
    event.description = property_text(component.properties, "DESCRIPTION");
    event.location = property_text(component.properties, "LOCATION");
    event.cancelled = property_text(component.properties, "STATUS") == "CANCELLED";
    out.events.push_back(std::move(event));
  }
  if (out.events.empty()) return std::unexpected(protocol_error("Calendar contains no events"));
  if (reading == Reading::Checks) return out;
  // Keeps the text as received, folding included, because edits cut it by byte offset.
  out.source = std::string(text);
  out.default_zone = std::string(default_zone);
  return out;
}

}  // namespace

std::expected<ParsedCalendar, ProviderError> parse_event_calendar(std::string_view text,
                                                                  std::string_view default_zone) {
  return read_event_calendar(text, default_zone, Reading::Whole);
}

// Gives one UID per VEVENT in file order, so a series with overrides repeats its UID. It fails on
// the same input as a whole parse.
std::expected<std::vector<std::string>, ProviderError> event_calendar_uids(std::string_view text,
                                                                           std::string_view default_zone) {
  auto checked = QP_TRY(read_event_calendar(text, default_zone, Reading::Checks));
  std::vector<std::string> out;
  out.reserve(checked.events.size());
  for (auto& event : checked.events) out.push_back(std::move(event.uid));
  return out;
}

}  // namespace quillpost_ical::protocol
