/*
 * Reads calendar text into a CalendarObject with its method and events, or returns an error
 * string. read_calendar unfolds the text into lines, parses each with parse_line and keeps a stack
 * of open components to know which lines belong to an event. Date lines are only collected while
 * an event is open; finish_event resolves them at END:VEVENT, when start, end and duration are all
 * known. An error in one line or event fails the whole read.
 */
#include "quillpost_ical/invitation.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <utility>

#include "ascii_text.hpp"
#include "quillpost_ical/dates.hpp"
#include "quillpost_ical/zones.hpp"
#include "quillpost_platform/content_lines.hpp"
#include "quillpost_platform/result.hpp"
#include "zone_lookup.hpp"

namespace quillpost_ical {

namespace {

using quillpost_contracts::DateTime;

using quillpost_ical::ascii_text::upper_ascii;

bool iequals(std::string_view a, std::string_view b) { return upper_ascii(a) == upper_ascii(b); }

// The text of a calendar reader's failure (its errors are all `Protocol`).
std::string protocol_detail(const quillpost_contracts::provider::ProviderError& error) {
  // Returns the bare detail so that it reads like this reader's own error strings; another kind of
  // error falls back to its display text.
  if (const auto* protocol =
          std::get_if<quillpost_contracts::provider::ProviderError::Protocol>(&error.value))
    return protocol->detail;
  return error.display_text();
}

/// One content line: name, parameters (names upper-cased, values unquoted) and the raw value.
struct ContentLine {
  std::string name;
  std::vector<std::pair<std::string, std::string>> params;
  std::string value;
  // The whole unfolded line as it came in. Events keep it for their start, end and RECURRENCE-ID,
  // where the parameters matter as well as the value.
  std::string text;

  // `wanted` must be in upper case, as the keys are. The first match wins, and the pointer is
  // valid only while this line lives.
  const std::string* param(std::string_view wanted) const {
    for (const auto& [key, value] : params) {
      if (key == wanted) return &value;
    }
    return nullptr;
  }
};

// Joins folded lines (a line break followed by a space or a tab continues the line) and splits at line
// breaks, dropping a CR before each LF.
std::vector<std::string> unfolded_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  const std::string unfolded = quillpost_platform::unfold_content_lines(text);
  for (std::size_t i = 0; i < unfolded.size(); ++i) {
    const char c = unfolded[i];
    if (c == '\r' || c == '\n') {
      // Steps over the LF of a CRLF pair so that it counts as one break; a lone CR or a lone LF
      // ends a line too.
      if (c == '\r' && i + 1 < unfolded.size() && unfolded[i + 1] == '\n') ++i;
      lines.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next line is
      // collected.
      current.clear();
      continue;
    }
    current.push_back(c);
  }
  // Keeps a last line that has no line break after it.
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

// Splits a line into name, parameters and value. ATTENDEE;CN="Desk; A":x gives the name ATTENDEE,
// the parameter CN with the value Desk; A, and the value x.
std::expected<ContentLine, std::string> parse_line(std::string line) {
  ContentLine out;
  out.text = line;
  std::size_t i = 0;
  const auto name_end = line.find_first_of(";:");
  if (name_end == std::string::npos || name_end == 0) return std::unexpected("Calendar line is malformed");
  out.name = upper_ascii(std::string_view(line).substr(0, name_end));
  i = name_end;
  while (i < line.size() && line[i] == ';') {
    const auto eq = line.find('=', i + 1);
    if (eq == std::string::npos) return std::unexpected("Calendar line is malformed");
    std::string key = upper_ascii(std::string_view(line).substr(i + 1, eq - i - 1));
    std::string value;
    i = eq + 1;
    // A parameter value is quoted, or runs to the next ";", ":" (a list's "," stays in the value).
    while (i < line.size() && line[i] != ';' && line[i] != ':') {
      // A quoted stretch is copied up to its closing quote in one step, so ";" and ":" inside it
      // do not end the value. Quoted and bare stretches may follow each other: a"b;c"d becomes
      // ab;cd.
      if (line[i] == '"') {
        const auto close = line.find('"', i + 1);
        if (close == std::string::npos) return std::unexpected("Calendar line is malformed");
        value.append(line, i + 1, close - i - 1);
        i = close + 1;
      } else {
        value.push_back(line[i++]);
      }
    }
    out.params.emplace_back(std::move(key), std::move(value));
  }
  // The loop must have stopped at the colon that starts the value. Later colons belong to the
  // value, which may also be empty.
  if (i >= line.size() || line[i] != ':') return std::unexpected("Calendar line is malformed");
  out.value = line.substr(i + 1);
  return out;
}
// The whole text must be used up: an empty string, trailing characters as in "1x", or a number too
// large for int give no value.
std::optional<int> digits(std::string_view text) {
  int value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct ReadTime {
  DateTime when;
  bool is_date = false;
  /// The zone whose days a DURATION counts: the TZID's, else UTC.
  std::string zone = "UTC";
};

// The zone a TZID names: one of the database, or a Windows zone name mapped to one.
const date::time_zone* zone_of(const std::string& tzid) {
  // The name is tried as it stands first; only a name the database lacks goes through the Windows
  // mapping. The result may be null, which read_time handles.
  if (const auto* zone = detail::find_zone(tzid)) return zone;
  return detail::find_zone(embedded_zones::iana_for_windows_zone(tzid));
}

// Tells the forms apart by length: 8 characters are a date, 15 a time without a zone mark, 16 a
// time ending in Z.
std::expected<ReadTime, std::string> read_time(const ContentLine& line) {
  const std::string_view v = line.value;
  const bool date_only = v.size() == 8;
  if (!(date_only || ((v.size() == 15 || v.size() == 16) && v[8] == 'T'))) {
    return std::unexpected("Unreadable date-time");
  }
  auto y = digits(v.substr(0, 4));
  auto mo = digits(v.substr(4, 2));
  auto d = digits(v.substr(6, 2));
  if (!y || !mo || !d) return std::unexpected("Unreadable date-time");
  const date::year_month_day day{date::year{*y}, date::month{static_cast<unsigned>(*mo)},
                                 date::day{static_cast<unsigned>(*d)}};
  // Refuses days the calendar does not have, such as 30 February.
  if (!day.ok()) return std::unexpected("Unreadable date-time");
  if (date_only) {
    // A date stands for midnight UTC of that day, whatever its TZID says.
    const auto secs = date::sys_days{day}.time_since_epoch();
    return ReadTime{DateTime{std::chrono::duration_cast<std::chrono::seconds>(secs).count(), 0}, true};
  }
  auto h = digits(v.substr(9, 2));
  auto mi = digits(v.substr(11, 2));
  auto s = digits(v.substr(13, 2));
  // Second 60 is let through for leap seconds; the sum below carries it, so 235960 becomes
  // midnight of the next day.
  if (!h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::unexpected("Unreadable date-time");
  if (v.size() == 16 && v[15] != 'Z') return std::unexpected("Unreadable date-time");
  const auto local = std::chrono::seconds(date::sys_days{day}.time_since_epoch()) + std::chrono::hours(*h) +
                     std::chrono::minutes(*mi) + std::chrono::seconds(*s);
  // The fields counted as if they were UTC. This is the final result for a time with Z and for one
  // without a TZID.
  std::int64_t unix = local.count();
  const std::string* tzid = line.param("TZID");
  // A TZID matters only for the form without Z, since Z already fixes the instant.
  if (v.size() == 15 && tzid) {
    const auto* zone = zone_of(*tzid);
    // A zone the database does not know (a name of the sender's own) leaves the time as written, read as
    // UTC: the rest of the invitation is still shown.
    if (!zone) return ReadTime{DateTime{unix, 0}, false};
    // Reinterprets the same fields as local time of the zone: 093000 in a zone one hour ahead of
    // UTC becomes 08:30 UTC.
    unix = detail::to_instant(*zone, date::local_seconds{local}).time_since_epoch().count();
    // Hands on the database's name for the zone, not the TZID as written, which may have been a
    // Windows name.
    return ReadTime{DateTime{unix, 0}, false, std::string(zone->name())};
  }
  return ReadTime{DateTime{unix, 0}, false};
}

// The end of an event `duration` long from `start`, as the calendar reader computes it: a positive DURATION
// of its form, days counted in the start's zone, every sum checked.
std::expected<DateTime, std::string> end_after(const ReadTime& start, std::string_view duration) {
  auto length = quillpost_ical::duration::parse_duration(duration, start.zone, false);
  if (!length) return std::unexpected(protocol_detail(length.error()));
  auto end = quillpost_ical::write::event_end(*length, start.when);
  if (!end) return std::unexpected(protocol_detail(end.error()));
  return *end;
}

CalendarUser read_user(const ContentLine& line) {
  CalendarUser user;
  std::string_view v = line.value;
  // The scheme is matched in any letter case. A value without it is kept whole as the address.
  if (v.size() >= 7 && iequals(v.substr(0, 7), "mailto:")) v.remove_prefix(7);
  user.email = std::string(v);
  if (const auto* cn = line.param("CN")) user.name = *cn;
  if (const auto* partstat = line.param("PARTSTAT")) user.partstat = upper_ascii(*partstat);
  return user;
}

// Holds an open event. The date lines wait here unparsed because properties may come in any order,
// and a DURATION can stand before the DTSTART it counts from. If one is repeated, the last line
// counts.
struct EventLines {
  CalendarEvent event;
  std::optional<ContentLine> start, end, duration;
};

std::expected<CalendarEvent, std::string> finish_event(EventLines lines) {
  CalendarEvent& e = lines.event;
  if (e.uid.empty()) return std::unexpected("Event has no UID");
  if (!lines.start) return std::unexpected("Event has no start");
  auto start = QP_TRY(read_time(*lines.start));
  e.start = start.when;
  e.start_line = lines.start->text;
  // DTEND takes precedence and a DURATION beside it is ignored. end_line is filled only from a
  // DTEND.
  if (lines.end) {
    auto end = QP_TRY(read_time(*lines.end));
    e.end = end.when;
    e.end_line = lines.end->text;
  } else if (lines.duration) {
    e.end = QP_TRY(end_after(start, lines.duration->value));
  } else {
    // With neither line, a date lasts one day (86400 seconds) and a date-time ends when it starts.
    e.end = DateTime{e.start.unix_seconds + (start.is_date ? 86400 : 0), 0};
  }
  // `e` is a reference, so without the move the event would be copied.
  return std::move(e);
}
}  // namespace

std::expected<CalendarObject, std::string> read_calendar(std::string_view text) {
  if (text.size() > kMaxCalendarText) return std::unexpected("Calendar text is too large");
  CalendarObject out;
  std::vector<std::string> stack;
  std::optional<EventLines> event;
  bool seen_calendar = false;
  for (auto& raw : unfolded_lines(text)) {
    // Blank lines are skipped, as parse_line would refuse them and fail the whole text.
    if (raw.empty()) continue;
    auto line = QP_TRY(parse_line(std::move(raw)));
    if (line.name == "BEGIN") {
      const std::string component = upper_ascii(line.value);
      // The outermost component must be a VCALENDAR, and a second one after it is refused.
      if (stack.empty()) {
        if (component != "VCALENDAR" || seen_calendar)
          return std::unexpected("Calendar text is not a VCALENDAR");
        seen_calendar = true;
      }
      // Tested before the push, so size 1 means directly inside the VCALENDAR.
      if (component == "VEVENT" && stack.size() == 1) event.emplace();
      stack.push_back(component);
      continue;
    }
    if (line.name == "END") {
      if (stack.empty() || stack.back() != upper_ascii(line.value)) {
        return std::unexpected("Calendar line is malformed");
      }
      // The VEVENT is still on the stack here, hence size 2 for the same depth.
      if (stack.back() == "VEVENT" && stack.size() == 2 && event) {
        auto finished = QP_TRY(finish_event(std::move(*event)));
        out.events.push_back(std::move(finished));
        event.reset();
      }
      stack.pop_back();
      continue;
    }
    if (stack.size() == 1 && line.name == "METHOD") {
      out.method = upper_ascii(line.value);
      continue;
    }
    // Skips lines outside an event and those of components nested in one. Without the depth test,
    // the DESCRIPTION of a VALARM would overwrite the event's.
    if (!event || stack.size() != 2) continue;
    CalendarEvent& e = event->event;
    const std::string& name = line.name;
    if (name == "UID") {
      e.uid = line.value;
    } else if (name == "SUMMARY") {
      e.summary = quillpost_platform::unescape_content_text(line.value);
    } else if (name == "LOCATION") {
      e.location = quillpost_platform::unescape_content_text(line.value);
    } else if (name == "DESCRIPTION") {
      e.description = quillpost_platform::unescape_content_text(line.value);
    } else if (name == "DTSTART") {
      event->start = line;
    } else if (name == "DTEND") {
      event->end = line;
    } else if (name == "DURATION") {
      event->duration = line;
    } else if (name == "RECURRENCE-ID") {
      e.recurrence_id_line = line.text;
    } else if (name == "SEQUENCE") {
      std::string_view v = line.value;
      // std::from_chars does not accept a leading plus sign. A SEQUENCE that is not a whole 32-bit
      // unsigned number is ignored and leaves the field as it was.
      if (!v.empty() && v.front() == '+') v.remove_prefix(1);
      std::uint32_t n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && end == v.data() + v.size()) e.sequence = n;
    } else if (name == "STATUS") {
      e.cancelled = iequals(line.value, "CANCELLED");
    } else if (name == "ORGANIZER") {
      e.organizer = read_user(line);
    } else if (name == "ATTENDEE") {
      e.attendees.push_back(read_user(line));
    }
  }
  // Catches text without a calendar, including empty text, and text that ends with a component
  // still open.
  if (!seen_calendar || !stack.empty()) return std::unexpected("Calendar text is not a VCALENDAR");
  return out;
}

}  // namespace quillpost_ical
