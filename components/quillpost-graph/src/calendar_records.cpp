/*
 * Turns calendar and event JSON from Microsoft Graph into provider-neutral records, and turns sync
 * cursors into JSON text and back. An event passes through UTC time checks and body-to-text
 * conversion, then is built up as a list of iCalendar lines that are joined, parsed once as a
 * check and returned with its remote id, revision and UID. Required members that are missing or
 * malformed fail the whole record with the invalid-response error, while optional ones fall back
 * to a default or are left out. Cursor readers return nothing instead of an error, and they pick
 * values by position, so their name lists and indexes have to change together.
 */
#include <cstdio>

#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_graph/calendar.hpp"
#include "quillpost_graph/requests.hpp"
#include "quillpost_ical/component.hpp"
#include "quillpost_ical/event_calendar.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_platform/content_lines.hpp"
#include "quillpost_platform/result.hpp"
#include "strict_record.hpp"

namespace quillpost_graph::calendar {

namespace {

// A missing member, a member of another type and an empty string all come back as "", so this
// suits optional members or ones whose empty value is refused afterwards. A caller that must tell
// these cases apart needs `member` itself.
std::string text_of(const nlohmann::json& value, std::string_view name) {
  const auto* m = member(value, name);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// The comparison ignores ASCII case, so "HTML" and "html" both match. A missing body or content
// type counts as not HTML. A true result also means that "body" exists, which later code relies on
// when it dereferences that member.
bool is_html(const nlohmann::json& event) {
  const auto* body = member(event, "body");
  if (!body) return false;
  const std::string type = text_of(*body, "contentType");
  if (type.size() != 4) return false;
  std::string lower = type;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "html";
}

// "YYYYMMDD" or "YYYYMMDDTHHMMSSZ" of a UTC instant.
std::string ical_time(DateTime instant, bool date_only) {
  const auto seconds = std::chrono::sys_seconds(std::chrono::seconds(instant.unix_seconds));
  // Rounding down rather than towards zero keeps the time of day non-negative before 1970: -1
  // second gives 1969-12-31 and 23:59:59.
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(seconds - day);
  char buffer[32];
  if (date_only) {
    std::snprintf(buffer, sizeof buffer, "%04d%02u%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  } else {
    std::snprintf(buffer, sizeof buffer, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
  }
  return buffer;
}

// The lines that open and close a component.
std::string begin_line(std::string_view name) {
  return std::string(quillpost_ical::protocol::kBeginHead) + std::string(name);
}
std::string end_line(std::string_view name) {
  return std::string(quillpost_ical::protocol::kEndHead) + std::string(name);
}

}  // namespace

// A plain body is returned as it stands. An HTML body is wrapped as a one-part mail message, so
// the mail parser does the conversion to text; the blank line after the headers is what separates
// them from the content. A parse failure is passed on to the caller.
std::expected<std::string, ProviderError> event_description(const nlohmann::json& event) {
  const auto* body = member(event, "body");
  const std::string content = body ? text_of(*body, "content") : std::string();
  if (!is_html(event)) return content;
  const std::string message = "Content-Type: text/html; charset=utf-8\r\nMIME-Version: 1.0\r\n\r\n" + content;
  // The parser's signature wants a message reference, but only the parsed text is used here, so
  // the values in it don't reach the result.
  const quillpost_contracts::identity::RemoteRef placeholder{LocalId::from_row(1), "calendar", std::nullopt};
  auto parsed = QP_TRY(quillpost_mime::parse_message(message, placeholder, {}));
  return parsed.text;
}

// Restricts the expansion to the one extended property that remote_event_from_graph looks up by
// the same constant. The text is returned without URL encoding.
std::string uid_property_expand() {
  return "singleValueExtendedProperties($filter=id eq '" + std::string(kCalendarUidProperty) + "')";
}

// Carriage returns go first, so a CRLF line break reaches the iCalendar escaping as a single line
// feed: "a\r\nb" is escaped as "a\nb". A lone carriage return simply disappears.
std::string escape_text(std::string_view text) {
  std::string without_returns;
  for (const char c : text)
    if (c != '\r') without_returns.push_back(c);
  return quillpost_ical::protocol::escape_text(without_returns);
}

// Callers put the result between double quotes, as in CN="...", and add those quotes themselves.
std::string escape_param(std::string_view text) { return quillpost_platform::encode_param_value(text); }

// Only the two UTC spellings are accepted, compared exactly; any other zone is refused rather than
// converted. That is what allows the "Z" to be appended before parsing.
std::expected<DateTime, ProviderError> read_graph_date_time(const nlohmann::json& value) {
  const std::string zone = text_of(value, "timeZone");
  if (zone != "UTC" && zone != "Etc/UTC") return std::unexpected(invalid_response_error());
  const std::string text = text_of(value, "dateTime");
  // "%Y-%m-%dT%H:%M:%S" with an optional fraction of any length, nothing else.
  auto digits = [&](std::size_t at, std::size_t n) {
    // The bounds test comes first, so the loop can't index past the end of a short text.
    if (at + n > text.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
      if (text[i] < '0' || text[i] > '9') return false;
    return true;
  };
  // "2024-05-01T09:00:00" and "2024-05-01T09:00:00.0000000" pass. "2024-05-01T09:00:00." fails
  // because a dot needs at least one digit after it, and a trailing "Z" or offset fails too. Only
  // the shape is tested: a month of 13 gets through to the date parser.
  const bool shape =
      text.size() >= 19 && digits(0, 4) && text[4] == '-' && digits(5, 2) && text[7] == '-' && digits(8, 2) &&
      text[10] == 'T' && digits(11, 2) && text[13] == ':' && digits(14, 2) && text[16] == ':' &&
      digits(17, 2) &&
      (text.size() == 19 || (text[19] == '.' && text.size() > 20 && digits(20, text.size() - 20)));
  if (!shape) return std::unexpected(invalid_response_error());
  auto parsed = quillpost_contracts::json::parse_date_time(text + "Z");
  if (!parsed) return std::unexpected(invalid_response_error());
  return *parsed;
}

// Reuses the compact UTC form and cuts it at fixed offsets, so a change to the layout of ical_time
// would break this as well.
std::string window_text(DateTime instant) {
  std::string out = ical_time(DateTime{instant.unix_seconds, 0}, false);
  // From "YYYYMMDDTHHMMSSZ" to "YYYY-MM-DDTHH:MM:SS".
  std::string text = out.substr(0, 4) + "-" + out.substr(4, 2) + "-" + out.substr(6, 2) + "T" +
                     out.substr(9, 2) + ":" + out.substr(11, 2) + ":" + out.substr(13, 2);
  if (instant.nanos != 0) {
    char fraction[16];
    // Nine padded digits keep leading zeros, then trailing groups of three zeros are dropped while
    // more than three digits remain. So 5000000 ns becomes "005000000", then "005000", then
    // ".005"; 120000 ns becomes ".000120".
    std::snprintf(fraction, sizeof fraction, "%09u", instant.nanos);
    std::string digits = fraction;
    while (digits.size() > 3 && digits.ends_with("000")) digits.resize(digits.size() - 3);
    text += "." + digits;
  }
  return text + "+00:00";
}

// The id and name must be non-empty strings. Everything else is optional: a missing colour takes
// the default, and a missing owner address leaves the owner unset.
std::expected<quillpost_contracts::support::RemoteCalendar, ProviderError> read_calendar(
    LocalId account, const nlohmann::json& value) {
  auto id = non_empty_string(value, "id");
  auto name = non_empty_string(value, "name");
  if (!value.is_object() || !id || !name) return std::unexpected(invalid_response_error());
  quillpost_contracts::support::RemoteCalendar out;
  out.remote = {account, std::move(*id), std::nullopt};
  out.name = std::move(*name);
  out.colour = non_empty_string(value, "hexColor").value_or(std::string(kDefaultColour));
  // Absent or non-boolean flags read as false, so a calendar counts as writable only when the
  // service says so explicitly.
  const auto* is_default = member(value, "isDefaultCalendar");
  out.is_default = is_default && is_default->is_boolean() && is_default->get<bool>();
  const auto* can_edit = member(value, "canEdit");
  out.can_write = can_edit && can_edit->is_boolean() && can_edit->get<bool>();
  out.is_shared = false;
  if (const auto* owner = member(value, "owner")) {
    if (const auto* address = member(*owner, "address"); address && address->is_string())
      out.owner = address->get<std::string>();
  }
  return out;
}

// Builds the iCalendar text line by line in the order it is emitted, so each step below has to
// stay between the opening VEVENT line and its end line. Any error return drops the whole event;
// no partial record comes out.
std::expected<quillpost_contracts::support::RemoteEvent, ProviderError> remote_event_from_graph(
    LocalId account, const nlohmann::json& event) {
  auto id = non_empty_string(event, "id");
  if (!event.is_object() || !id) return std::unexpected(invalid_response_error());
  // The UID stored in the extended property wins over "iCalUId". The search stops at the first
  // property with the matching id, even if its value is not a string, and the fallback then
  // applies.
  std::optional<std::string> uid;
  if (const auto* properties = member(event, "singleValueExtendedProperties");
      properties && properties->is_array()) {
    for (const auto& property : *properties) {
      if (!property.is_object()) continue;
      if (text_of(property, "id") != kCalendarUidProperty) continue;
      if (const auto* value = member(property, "value"); value && value->is_string())
        uid = value->get<std::string>();
      break;
    }
  }
  // Required even when the extended property already supplied the UID.
  auto ical_uid = non_empty_string(event, "iCalUId");
  if (!ical_uid) return std::unexpected(invalid_response_error());
  if (!uid) uid = *ical_uid;
  const auto* start_member = member(event, "start");
  const auto* end_member = member(event, "end");
  if (!start_member || !end_member) return std::unexpected(invalid_response_error());
  auto start = QP_TRY(read_graph_date_time(*start_member));
  auto end = QP_TRY(read_graph_date_time(*end_member));
  const auto* all_day_member = member(event, "isAllDay");
  if (!all_day_member || !all_day_member->is_boolean()) return std::unexpected(invalid_response_error());
  const bool all_day = all_day_member->get<bool>();
  auto description = QP_TRY(event_description(event));

  // An all-day event keeps only the date: "DTSTART;VALUE=DATE:20240501". A timed one gives
  // "DTSTART:20240501T090000Z".
  auto date_line = [&](std::string_view name, DateTime instant) {
    return std::string(name) + (all_day ? ";VALUE=DATE:" : ":") + ical_time(instant, all_day);
  };
  const std::string show_as = text_of(event, "showAs");
  const auto* cancelled = member(event, "isCancelled");
  const bool is_cancelled = cancelled && cancelled->is_boolean() && cancelled->get<bool>();
  // Free text goes through escape_text so that a line break in it can't end the content line. A
  // cancelled event is CANCELLED even if "showAs" is "tentative", and any "showAs" other than
  // "free", including none, counts as busy time.
  std::vector<std::string> lines = {
      begin_line("VCALENDAR"),
      "VERSION:2.0",
      "PRODID:-//Quillpost//Microsoft Graph//EN",
      begin_line("VEVENT"),
      "UID:" + escape_text(*uid),
      date_line("DTSTART", start),
      date_line("DTEND", end),
      "SUMMARY:" + escape_text(text_of(event, "subject")),
      "DESCRIPTION:" + escape_text(description),
      "LOCATION:" +
          escape_text(member(event, "location") ? text_of(*member(event, "location"), "displayName") : ""),
      std::string("STATUS:") + (is_cancelled             ? "CANCELLED"
                                : show_as == "tentative" ? "TENTATIVE"
                                                         : "CONFIRMED"),
      std::string("TRANSP:") + (show_as == "free" ? "TRANSPARENT" : "OPAQUE"),
  };
  // DESCRIPTION holds only the text form of an HTML body, so the markup itself is carried in this
  // extra property.
  if (is_html(event))
    lines.push_back("X-ALT-DESC;FMTTYPE=text/html:" +
                    escape_text(text_of(*member(event, "body"), "content")));
  // Other values, or none, add no CLASS line.
  const std::string sensitivity = text_of(event, "sensitivity");
  if (sensitivity == "confidential") lines.emplace_back("CLASS:CONFIDENTIAL");
  if (sensitivity == "private") lines.emplace_back("CLASS:PRIVATE");
  if (const auto* organizer = member(event, "organizer")) {
    if (const auto* email = member(*organizer, "emailAddress")) {
      if (const auto* address = member(*email, "address"); address && address->is_string()) {
        const auto& text = address->get_ref<const std::string&>();
        // The address is written unescaped after "mailto:", where a line break would start a new
        // content line, so control characters and invalid UTF-8 are refused. An organizer without
        // an address string is just skipped.
        if (has_control_character(text)) return std::unexpected(invalid_response_error());
        lines.push_back("ORGANIZER;CN=\"" + escape_param(text_of(*email, "name")) + "\":mailto:" + text);
      }
    }
  }
  if (const auto* attendees = member(event, "attendees"); attendees && attendees->is_array()) {
    for (const auto& attendee : *attendees) {
      const auto* email = member(attendee, "emailAddress");
      const std::string address = email ? text_of(*email, "address") : std::string();
      // Unlike the organizer, an attendee without an address fails the event. This check also
      // ensures that `email` is not null when its name is read below.
      if (address.empty() || has_control_character(address)) return std::unexpected(invalid_response_error());
      const auto* status = member(attendee, "status");
      const std::string response = status ? text_of(*status, "response") : std::string();
      // Unknown, missing or unanswered responses all become NEEDS-ACTION.
      const char* partstat = response == "tentativelyAccepted" ? "TENTATIVE"
                             : response == "accepted"          ? "ACCEPTED"
                             : response == "declined"          ? "DECLINED"
                                                               : "NEEDS-ACTION";
      // Every type except "optional" is written as a required participant, including a missing
      // one.
      const char* role = text_of(attendee, "type") == "optional" ? "OPT-PARTICIPANT" : "REQ-PARTICIPANT";
      lines.push_back("ATTENDEE;CN=\"" + escape_param(text_of(*email, "name")) + "\";ROLE=" + role +
                      ";PARTSTAT=" + partstat + ":mailto:" + address);
    }
  }
  if (const auto* reminder = member(event, "isReminderOn");
      reminder && reminder->is_boolean() && reminder->get<bool>()) {
    // An enabled reminder must carry a whole number from 0 to 40320. The sign is tested before the
    // unsigned read, since a negative value would otherwise wrap to a huge one. A value of 15
    // gives "TRIGGER:-PT15M".
    const auto* minutes = member(event, "reminderMinutesBeforeStart");
    if (!minutes ||
        !(minutes->is_number_unsigned() ||
          (minutes->is_number_integer() && minutes->get<std::int64_t>() >= 0)) ||
        minutes->get<std::uint64_t>() > 40320)
      return std::unexpected(invalid_response_error());
    lines.emplace_back(begin_line("VALARM"));
    lines.emplace_back("ACTION:DISPLAY");
    lines.emplace_back("DESCRIPTION:Reminder");
    lines.push_back("TRIGGER:-PT" + std::to_string(minutes->get<std::uint64_t>()) + "M");
    lines.emplace_back(end_line("VALARM"));
  }
  // The join address inside "onlineMeeting" is preferred; "onlineMeetingUrl" is read when that
  // address is missing or not a string. As with mail addresses, the value goes in unescaped and is
  // therefore checked for control characters.
  std::optional<std::string> meeting;
  if (const auto* online = member(event, "onlineMeeting");
      online && member(*online, "joinUrl") && member(*online, "joinUrl")->is_string()) {
    meeting = member(*online, "joinUrl")->get<std::string>();
  } else if (const auto* url = member(event, "onlineMeetingUrl"); url && url->is_string()) {
    meeting = url->get<std::string>();
  }
  if (meeting) {
    if (has_control_character(*meeting)) return std::unexpected(invalid_response_error());
    lines.push_back("CONFERENCE;VALUE=URI:" + *meeting);
  }
  const std::string type = text_of(event, "type");
  // Marks single instances of a series. The marker has to be added before the VEVENT is closed.
  if (type == "exception" || type == "occurrence") lines.emplace_back(kOccurrenceMarker);
  lines.emplace_back(end_line("VEVENT"));
  lines.emplace_back(end_line("VCALENDAR"));
  std::string ical;
  // CRLF stands between lines only, so the text has no line break at its end.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) ical += "\r\n";
    ical += lines[i];
  }
  // The parsed calendar itself is not kept; the record carries the text.
  QP_CHECK(quillpost_ical::protocol::parse_event_calendar(ical, "UTC"));

  quillpost_contracts::support::RemoteEvent out;
  out.remote.account_id = account;
  out.remote.remote_id = std::move(*id);
  if (const auto* key = member(event, "changeKey"); key && key->is_string())
    out.remote.remote_rev = key->get<std::string>();
  // The record gets the raw UID, while the text above holds its escaped form. It is moved only now
  // because the UID line needed it first.
  out.uid = std::move(*uid);
  out.ical = std::move(ical);
  return out;
}

namespace {

// Starting from an explicit array makes an empty set "[]"; a default JSON value would be null,
// which ids_of refuses. The set's ordering makes equal sets produce equal text.
nlohmann::json ids_json(const std::set<std::string>& ids) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& id : ids) out.push_back(id);
  return out;
}

// One element that is not a string rejects the whole list. An empty array is valid and gives an
// empty set, which differs from nothing. Duplicates collapse.
std::optional<std::set<std::string>> ids_of(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::set<std::string> out;
  for (const auto& id : value) {
    if (!id.is_string()) return std::nullopt;
    out.insert(id.get<std::string>());
  }
  return out;
}

// The JSON library quotes and escapes the value, but the name is inserted as it is and must need
// no escaping. By default `dump` throws on a string that is not valid UTF-8.
std::string field(std::string_view name, const nlohmann::json& value, bool first = false) {
  return std::string(first ? "" : ",") + "\"" + std::string(name) + "\":" + value.dump();
}

}  // namespace

// Assembled by hand because the library's default object type sorts its keys, while this keeps the
// order that read_calendar_cursor lists:
// {"account":"...","user":"...","calendar":"...","ids":["a","b"],"from":"...","to":"..."}.
std::string write_cursor(const CalendarCursor& c) {
  return "{" + field("account", c.account.to_string(), true) + field("user", c.user) +
         field("calendar", c.calendar) + field("ids", ids_json(c.ids)) + field("from", c.from) +
         field("to", c.to) + "}";
}

// The ids come last here and follow the link, unlike in the calendar cursor, so the two layouts
// are not interchangeable.
std::string write_cursor(const DeltaCursor& c) {
  return "{" + field("account", c.account.to_string(), true) + field("user", c.user) +
         field("calendar", c.calendar) + field("from", c.from) + field("to", c.to) + field("url", c.url) +
         field("ids", ids_json(c.ids)) + "}";
}

// The length limit is applied before any parsing. The strings are taken over as they are: "from"
// and "to" are not checked as dates here.
std::optional<CalendarCursor> read_calendar_cursor(std::string_view text) {
  if (text.size() > kLongestCalendarCursor) return std::nullopt;
  auto f = detail::read_strict_record(text, {"account", "user", "calendar", "ids", "from", "to"});
  if (!f) return std::nullopt;
  auto& v = *f;
  // Index 3 is left out because it holds the ids array, which ids_of checks. The type test must
  // precede `get_ref`, which throws on a value of another type.
  if (!v[0].is_string() || !v[1].is_string() || !v[2].is_string() || !v[4].is_string() || !v[5].is_string())
    return std::nullopt;
  auto account = quillpost_contracts::identity::parse_local_id(v[0].get_ref<const std::string&>());
  auto ids = ids_of(v[3]);
  if (!account || !ids) return std::nullopt;
  return CalendarCursor{*account,        v[1].get<std::string>(), v[2].get<std::string>(),
                        std::move(*ids), v[4].get<std::string>(), v[5].get<std::string>()};
}

std::optional<DeltaCursor> read_delta_cursor(std::string_view text) {
  if (text.size() > kLongestCalendarCursor) return std::nullopt;
  auto f = detail::read_strict_record(text, {"account", "user", "calendar", "from", "to", "url", "ids"});
  if (!f) return std::nullopt;
  auto& v = *f;
  // The first six values are strings and the seventh, at index 6, is the ids array. The link is
  // only checked for being a string; whether it may be followed is not decided here.
  for (std::size_t i = 0; i < 6; ++i)
    if (!v[i].is_string()) return std::nullopt;
  auto account = quillpost_contracts::identity::parse_local_id(v[0].get_ref<const std::string&>());
  auto ids = ids_of(v[6]);
  if (!account || !ids) return std::nullopt;
  return DeltaCursor{*account,
                     v[1].get<std::string>(),
                     v[2].get<std::string>(),
                     v[3].get<std::string>(),
                     v[4].get<std::string>(),
                     v[5].get<std::string>(),
                     std::move(*ids)};
}

ProviderError calendar_text_error() { return ProviderError::protocol("Calendar data is not UTF-8"); }

}  // namespace quillpost_graph::calendar
