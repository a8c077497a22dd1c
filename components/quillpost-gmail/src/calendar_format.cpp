// Google Calendar event JSON and iCalendar: reading Google's events into VEVENT lines, writing one
// iCalendar event as a Google event body, and the small helpers both directions share.

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "google_items.hpp"
#include "google_time.hpp"
#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_gmail/calendar.hpp"
#include "quillpost_ical/dates.hpp"
#include "quillpost_ical/event_calendar.hpp"
#include "quillpost_platform/content_lines.hpp"
#include "quillpost_platform/result.hpp"
#include "shared.hpp"

namespace quillpost_gmail {

namespace qc = quillpost_contracts;
using detail::incomplete_response;
using detail::text_member;

namespace {
// The word that opens an iCalendar component.
constexpr std::string_view kBeginWord = "BEGIN";
}  // namespace

std::string format_resource_pair(std::string_view first, std::string_view second) {
  return Json::array({std::string(first), std::string(second)}).dump();
}

Result<std::pair<std::string, std::string>> parse_resource_pair(std::string_view text) {
  auto value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_array() || value.size() != 2 || !value[0].is_string() ||
      !value[1].is_string())
    return std::unexpected(protocol_error("Invalid Google resource reference"));
  return std::pair{value[0].get<std::string>(), value[1].get<std::string>()};
}

std::string escape_ical_text(std::string_view text) { return quillpost_platform::escape_content_text(text); }

std::string wrap_in_vcalendar(const std::vector<std::string>& lines, std::string_view component) {
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillpost//Google//EN\r\n";
  out += std::string(kBeginWord) + ":" + std::string(component) + "\r\n";
  for (const auto& line : lines) out += line + "\r\n";
  out += "END:" + std::string(component) + "\r\nEND:VCALENDAR\r\n";
  return out;
}

namespace {

std::string two(unsigned v) {
  std::array<char, 8> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%02u", v % 100);
  return buffer.data();
}

std::string ymd(const date::year_month_day& day, bool dashes) {
  std::array<char, 16> buffer{};
  std::snprintf(buffer.data(), buffer.size(), dashes ? "%04d-%02u-%02u" : "%04d%02u%02u",
                static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return buffer.data();
}

// "%Y%m%dT%H%M%S" of a local or UTC time in seconds.
template <class Clock>
std::string basic_date_time(std::chrono::time_point<Clock, std::chrono::seconds> time) {
  const auto days = date::floor<date::days>(time);
  const date::year_month_day day{days};
  const date::hh_mm_ss<std::chrono::seconds> clock{time - days};
  return ymd(day, false) + "T" + two(static_cast<unsigned>(clock.hours().count())) +
         two(static_cast<unsigned>(clock.minutes().count())) +
         two(static_cast<unsigned>(clock.seconds().count()));
}

std::chrono::sys_seconds whole_seconds(qc::DateTime instant) {
  return std::chrono::sys_seconds(std::chrono::seconds(instant.unix_seconds));
}

}  // namespace

namespace detail {

std::string rfc3339_utc(qc::DateTime instant) {
  std::string text = basic_date_time(whole_seconds(instant));
  std::string rfc = text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2) + "T" +
                    text.substr(9, 2) + ":" + text.substr(11, 2) + ":" + text.substr(13, 2);
  if (instant.nanos != 0) {
    std::array<char, 16> buffer{};
    std::snprintf(buffer.data(), buffer.size(), ".%09u", instant.nanos);
    std::string fraction = buffer.data();
    while (fraction.back() == '0') fraction.pop_back();
    rfc += fraction;
  }
  return rfc + "+00:00";
}

std::string basic_utc(qc::DateTime instant) { return basic_date_time(whole_seconds(instant)) + "Z"; }

}  // namespace detail

Result<Json> check_iana_timezone(const quillpost_ical::protocol::ParsedEvent& event, qc::DateTime instant) {
  if (event.all_day) {
    const date::year_month_day day{date::floor<date::days>(whole_seconds(instant))};
    return Json{{"date", ymd(day, true)}};
  }
  std::string zone = event.start_tzid.value_or("UTC");
  if (!quillpost_ical::protocol::zone_exists(zone))
    return std::unexpected(ProviderError::unsupported("Writing a non-IANA Google timezone"));
  // The fraction of a second is written in milliseconds, microseconds or nanoseconds, the shortest that
  // holds it.
  std::string rfc = detail::rfc3339_utc(qc::DateTime{instant.unix_seconds, 0});
  if (instant.nanos != 0) {
    std::array<char, 16> buffer{};
    std::snprintf(buffer.data(), buffer.size(), ".%09u", instant.nanos);
    std::string fraction = buffer.data();
    while (fraction.size() > 4 && fraction.ends_with("000")) fraction.resize(fraction.size() - 3);
    rfc.insert(rfc.size() - 6, fraction);
  }
  return Json{{"dateTime", rfc}, {"timeZone", zone}};
}

}  // namespace quillpost_gmail

namespace quillpost_gmail::calendar {

namespace qc = quillpost_contracts;
using detail::incomplete_response;
using detail::text_member;

namespace {

const date::time_zone* find_zone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool holds_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// "%Y-%m-%d", strictly.
std::optional<date::year_month_day> read_google_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!is_digit(text[i])) return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  std::from_chars(text.data(), text.data() + 4, y);
  std::from_chars(text.data() + 5, text.data() + 7, m);
  std::from_chars(text.data() + 8, text.data() + 10, d);
  const date::year_month_day day{date::year(y), date::month(m), date::day(d)};
  if (!day.ok()) return std::nullopt;
  return day;
}

// An RFC 3339 date-time with an explicit offset.
std::optional<qc::DateTime> read_google_date_time(std::string_view text) {
  if (text.size() < 20 || text[10] != 'T') return std::nullopt;
  auto parsed = qc::json::parse_date_time(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// "%Y%m%dT%H%M%SZ" exactly, as a UTC instant.
std::optional<std::chrono::sys_seconds> read_basic_utc(std::string_view text) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  for (std::size_t i = 0; i < 15; ++i)
    if (i != 8 && !is_digit(text[i])) return std::nullopt;
  int y = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::from_chars(text.data(), text.data() + 4, y);
  std::from_chars(text.data() + 4, text.data() + 6, mo);
  std::from_chars(text.data() + 6, text.data() + 8, d);
  std::from_chars(text.data() + 9, text.data() + 11, h);
  std::from_chars(text.data() + 11, text.data() + 13, mi);
  std::from_chars(text.data() + 13, text.data() + 15, s);
  const date::year_month_day day{date::year(y), date::month(mo), date::day(d)};
  if (!day.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return date::sys_days(day) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s);
}

Result<std::string> rewrite_all_day_rule(std::string_view line, const Json& start,
                                         const std::optional<std::string>& calendar_zone) {
  std::vector<std::string> parts;
  std::string_view rule = line.substr(6);
  std::size_t pos = 0;
  while (true) {
    auto semi = rule.find(';', pos);
    parts.emplace_back(
        rule.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  for (auto& part : parts) {
    if (!part.starts_with("UNTIL=") || part.size() == 14) continue;
    auto until = read_basic_utc(std::string_view(part).substr(6));
    if (!until) return std::unexpected(protocol_error("Invalid Google all-day recurrence end"));
    std::optional<std::string> name;
    if (const auto* zone = text_member(start, "timeZone"))
      name = *zone;
    else
      name = calendar_zone;
    std::optional<std::string> resolved = name ? resolve_google_timezone(*name) : std::nullopt;
    const date::time_zone* zone = resolved ? find_zone(*resolved) : nullptr;
    if (!zone) return std::unexpected(protocol_error("Unknown Google all-day recurrence timezone"));
    const auto local = zone->to_local(*until);
    part = "UNTIL=" + ymd(date::year_month_day{date::floor<date::days>(local)}, false);
  }
  std::string out = "RRULE:";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ";" : "") + parts[i];
  return out;
}

constexpr std::array<std::string_view, 6> kRecurrencePrefixes = {"RRULE:",  "RDATE:",  "RDATE;",
                                                                 "EXDATE:", "EXDATE;", "EXRULE:"};

}  // namespace

std::optional<std::string> resolve_google_timezone(std::string_view name) {
  if (find_zone(name)) return std::string(name);
  if (name.size() == 9 && name.starts_with("GMT") && (name[3] == '+' || name[3] == '-') &&
      is_digit(name[4]) && is_digit(name[5]) && name.substr(6) == ":00") {
    const int hours = (name[4] - '0') * 10 + (name[5] - '0');
    std::string etc = "Etc/GMT" + std::string(1, name[3] == '+' ? '-' : '+') + std::to_string(hours);
    if (find_zone(etc)) return etc;
  }
  return std::nullopt;
}

Result<Json> next_attendee_json(const qc::model::Attendee& attendee) {
  using qc::model::AttendeeRole;
  using qc::model::PartStat;
  std::string status;
  switch (attendee.partstat) {
    case PartStat::NeedsAction:
      status = "needsAction";
      break;
    case PartStat::Accepted:
      status = "accepted";
      break;
    case PartStat::Declined:
      status = "declined";
      break;
    case PartStat::Tentative:
      status = "tentative";
      break;
    case PartStat::Delegated:
      return std::unexpected(ProviderError::unsupported("Delegated Google attendance"));
  }
  Json out = Json::object();
  out["email"] = attendee.address.email;
  out["displayName"] = attendee.address.name ? Json(*attendee.address.name) : Json(nullptr);
  out["optional"] = attendee.role == AttendeeRole::Optional || attendee.role == AttendeeRole::NonParticipant;
  out["responseStatus"] = status;
  return out;
}

std::string encode_param_value(std::string_view text) { return quillpost_platform::encode_param_value(text); }

Result<std::string> check_attendee_address(std::string_view address) {
  if (address.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
    return std::unexpected(protocol_error("Invalid Google attendee"));
  return std::string(address);
}

Result<std::string> google_time_property(std::string_view name, const Json& time, bool series_start) {
  if (!time.is_object() || time.empty()) return std::unexpected(incomplete_response());
  if (const auto* day_text = text_member(time, "date")) {
    auto day = read_google_date(*day_text);
    if (!day) return std::unexpected(protocol_error("Invalid Google calendar date"));
    return std::string(name) + ";VALUE=DATE:" + ymd(*day, false);
  }
  const auto* date_time = detail::nonempty_text(time, "dateTime");
  if (!date_time) return std::unexpected(incomplete_response());
  auto instant = read_google_date_time(*date_time);
  if (!instant) return std::unexpected(protocol_error("Invalid Google calendar time"));
  const auto t = whole_seconds(*instant);
  if (const auto* zone_name = text_member(time, "timeZone")) {
    auto resolved = resolve_google_timezone(*zone_name);
    const date::time_zone* zone = resolved ? find_zone(*resolved) : nullptr;
    if (zone) {
      const auto wall = zone->to_local(t);
      const auto info = zone->get_info(wall);
      const auto earlier = std::chrono::sys_seconds(wall.time_since_epoch() - info.first.offset);
      if (info.result == date::local_info::unique || earlier == t)
        return std::string(name) + ";TZID=" + *resolved + ":" + basic_date_time(wall);
      if (series_start)
        return std::unexpected(ProviderError::unsupported(
            "Google recurrence starting in the second occurrence of a daylight-saving overlap"));
    } else if (series_start) {
      return std::unexpected(ProviderError::unsupported("Google recurrence with an unrecognized timezone"));
    }
  }
  return std::string(name) + ":" + basic_date_time(t) + "Z";
}

Result<std::vector<std::string>> google_event_to_ical_lines(const Json& event, std::string_view uid,
                                                            const std::vector<Json>& default_reminders,
                                                            const std::optional<std::string>& calendar_zone) {
  if (!event.is_object()) return std::unexpected(incomplete_response());
  const auto recurrence = event.find("recurrence");
  const bool has_recurrence = recurrence != event.end() && recurrence->is_array() && !recurrence->empty();
  const auto* status = text_member(event, "status");
  const bool cancelled = status && *status == "cancelled";

  static const Json kNull;
  const auto member = [&](std::string_view key) -> const Json& {
    auto found = event.find(key);
    return found == event.end() ? kNull : *found;
  };
  const Json& start = member("start").is_object() ? member("start") : member("originalStartTime");

  auto dtstart = QP_TRY(google_time_property("DTSTART", start, has_recurrence));

  const auto text_or_empty = [&](std::string_view key) {
    const auto* text = text_member(event, key);
    return text ? *text : std::string();
  };
  std::vector<std::string> lines;
  lines.push_back("UID:" + escape_ical_text(uid));
  lines.push_back(std::move(dtstart));
  lines.push_back("SUMMARY:" + escape_ical_text(text_or_empty("summary")));
  lines.push_back("DESCRIPTION:" + escape_ical_text(text_or_empty("description")));
  lines.push_back("LOCATION:" + escape_ical_text(text_or_empty("location")));
  lines.push_back(std::string("STATUS:") + (cancelled                            ? "CANCELLED"
                                            : (status && *status == "tentative") ? "TENTATIVE"
                                                                                 : "CONFIRMED"));
  const auto* transparency = text_member(event, "transparency");
  lines.push_back(std::string("TRANSP:") +
                  (transparency && *transparency == "transparent" ? "TRANSPARENT" : "OPAQUE"));

  const Json& end = member("end");
  const Json& unspecified = member("endTimeUnspecified");
  if (end.is_object() && !(unspecified.is_boolean() && unspecified.get<bool>())) {
    auto dtend = QP_TRY(google_time_property("DTEND", end, false));
    bool same_instant = false;
    const auto* start_time = text_member(start, "dateTime");
    const auto* end_time = text_member(end, "dateTime");
    if (start_time && end_time) {
      auto a = read_google_date_time(*start_time);
      auto b = read_google_date_time(*end_time);
      same_instant = a && b && *a == *b;
    }
    if (!same_instant) lines.push_back(std::move(dtend));
  }

  if (const Json& original = member("originalStartTime"); original.is_object()) {
    auto rid = QP_TRY(google_time_property("RECURRENCE-ID", original, false));
    lines.push_back(std::move(rid));
  }

  if (const Json& organizer = member("organizer"); organizer.is_object()) {
    if (const auto* email = text_member(organizer, "email")) {
      if (email->empty()) return std::unexpected(incomplete_response());
      auto address = QP_TRY(check_attendee_address(*email));
      const auto* name = text_member(organizer, "displayName");
      lines.push_back("ORGANIZER;CN=\"" + encode_param_value(name ? *name : "") + "\":mailto:" + address);
    }
  }

  if (const Json& attendees = member("attendees"); attendees.is_array()) {
    for (const auto& attendee : attendees) {
      const auto* email = detail::nonempty_text(attendee, "email");
      if (!email) return std::unexpected(incomplete_response());
      auto address = QP_TRY(check_attendee_address(*email));
      const auto optional = attendee.find("optional");
      const bool is_optional = optional != attendee.end() && optional->is_boolean() && optional->get<bool>();
      const auto* response = text_member(attendee, "responseStatus");
      std::string partstat = "NEEDS-ACTION";
      if (response && *response == "accepted") partstat = "ACCEPTED";
      if (response && *response == "declined") partstat = "DECLINED";
      if (response && *response == "tentative") partstat = "TENTATIVE";
      const auto* name = text_member(attendee, "displayName");
      lines.push_back("ATTENDEE;CN=\"" + encode_param_value(name ? *name : "") +
                      "\";ROLE=" + (is_optional ? "OPT-PARTICIPANT" : "REQ-PARTICIPANT") +
                      ";PARTSTAT=" + partstat + ";RSVP=TRUE:mailto:" + address);
    }
  }

  if (has_recurrence) {
    const bool all_day_series = text_member(start, "date") != nullptr;
    for (const auto& element : *recurrence) {
      if (!element.is_string()) return std::unexpected(protocol_error("Invalid Google recurrence"));
      const auto& line = element.get_ref<const std::string&>();
      const bool known = std::any_of(kRecurrencePrefixes.begin(), kRecurrencePrefixes.end(),
                                     [&](std::string_view prefix) { return line.starts_with(prefix); });
      if (!known || holds_line_break(line))
        return std::unexpected(protocol_error("Invalid Google recurrence"));
      if (all_day_series && line.starts_with("RRULE:")) {
        auto rewritten = QP_TRY(rewrite_all_day_rule(line, start, calendar_zone));
        lines.push_back(std::move(rewritten));
      } else {
        lines.push_back(line);
      }
    }
  }

  if (const Json& reminders = member("reminders"); reminders.is_object()) {
    const auto use_default = reminders.find("useDefault");
    std::vector<Json> list;
    if (use_default != reminders.end() && use_default->is_boolean() && use_default->get<bool>()) {
      list = default_reminders;
    } else if (auto overrides = reminders.find("overrides");
               overrides != reminders.end() && overrides->is_array()) {
      list.assign(overrides->begin(), overrides->end());
    }
    for (const auto& reminder : list) {
      const auto* method = text_member(reminder, "method");
      if (!method || *method != "popup") continue;
      const auto minutes = reminder.find("minutes");
      std::int64_t value = -1;
      if (minutes != reminder.end() && minutes->is_number_integer()) value = minutes->get<std::int64_t>();
      if (minutes != reminder.end() && minutes->is_number_unsigned() &&
          minutes->get<std::uint64_t>() <= 40320)
        value = static_cast<std::int64_t>(minutes->get<std::uint64_t>());
      if (value < 0 || value > 40320) return std::unexpected(protocol_error("Invalid Google reminder"));
      lines.insert(lines.end(), {"BEGIN:VALARM", "ACTION:DISPLAY", "DESCRIPTION:Reminder",
                                 "TRIGGER:-PT" + std::to_string(value) + "M", "END:VALARM"});
    }
  }

  if (const auto* link = text_member(event, "hangoutLink"); link && !holds_line_break(*link))
    lines.push_back("URL:" + *link);

  if (const Json& attachments = member("attachments"); attachments.is_array()) {
    for (const auto& attachment : attachments) {
      const auto* url = text_member(attachment, "fileUrl");
      if (!url || holds_line_break(*url)) continue;
      std::string type;
      if (const auto* mime = text_member(attachment, "mimeType"))
        for (char c : *mime)
          if (c != ':' && c != ';' && c != '\r' && c != '\n') type += c;
      lines.push_back("ATTACH;FMTTYPE=" + type + ":" + *url);
    }
  }
  return lines;
}

namespace {

constexpr std::array<std::string_view, 32> kAllowedProperties = {
    "BEGIN",      "END",       "VERSION",       "PRODID",       "CALSCALE", "METHOD",      "UID",
    "DTSTAMP",    "CREATED",   "LAST-MODIFIED", "SEQUENCE",     "SUMMARY",  "DESCRIPTION", "LOCATION",
    "DTSTART",    "DTEND",     "DURATION",      "RRULE",        "RDATE",    "EXDATE",      "STATUS",
    "TRANSP",     "ORGANIZER", "ATTENDEE",      "ACTION",       "TRIGGER",  "TZID",        "TZOFFSETFROM",
    "TZOFFSETTO", "TZNAME",    "URL",           "X-WR-TIMEZONE"};

constexpr std::array<std::string_view, 5> kWrittenRecurrencePrefixes = {"RRULE:", "RDATE:", "RDATE;",
                                                                        "EXDATE:", "EXDATE;"};

std::string_view event_status_text(qc::model::EventStatus status) {
  switch (status) {
    case qc::model::EventStatus::Tentative:
      return "tentative";
    case qc::model::EventStatus::Cancelled:
      return "cancelled";
    case qc::model::EventStatus::Confirmed:
      break;
  }
  return "confirmed";
}

}  // namespace

Result<GoogleEventBody> event_to_google_json(std::string_view ical) {
  auto parsed = QP_TRY(quillpost_ical::protocol::parse_event_calendar(ical, "UTC"));
  if (parsed.events.size() != 1 || parsed.events.front().recurrence_id)
    return std::unexpected(
        ProviderError::unsupported("Editing or importing a Google series with detached exceptions"));
  const auto& event = parsed.events.front();
  if (!event.fields) return std::unexpected(event.fields.error());
  const auto& fields = *event.fields;
  if (!fields.attachments.empty())
    return std::unexpected(ProviderError::unsupported("Adding calendar attachments through Google Drive"));
  Json attendees = Json::array();
  for (const auto& attendee : fields.attendees) {
    auto json = QP_TRY(next_attendee_json(attendee));
    attendees.push_back(std::move(json));
  }

  const auto lines = detail::unfolded_lines(ical);
  Json recurrence = Json::array();
  std::vector<std::string> open;
  for (const auto& line : lines) {
    if (line.size() >= 6 && line.starts_with(kBeginWord) && line[kBeginWord.size()] == ':') {
      open.push_back(line.substr(6));
      continue;
    }
    if (line.size() >= 4 && line.starts_with("END:")) {
      if (!open.empty()) open.pop_back();
      continue;
    }
    if (open.empty() || open.back() != "VEVENT") continue;
    if (std::any_of(kWrittenRecurrencePrefixes.begin(), kWrittenRecurrencePrefixes.end(),
                    [&](std::string_view prefix) { return line.starts_with(prefix); }))
      recurrence.push_back(line);
  }

  if (fields.reminders.size() > 5 ||
      std::any_of(fields.reminders.begin(), fields.reminders.end(),
                  [](const auto& r) { return r.minutes_before < 0 || r.minutes_before > 40320; }))
    return std::unexpected(
        ProviderError::unsupported("Google supports up to five reminders within four weeks"));

  for (const auto& line : lines) {
    const auto cut = line.find_first_of(":;");
    const std::string_view name = std::string_view(line).substr(0, cut);
    if (std::find(kAllowedProperties.begin(), kAllowedProperties.end(), name) == kAllowedProperties.end())
      return std::unexpected(
          ProviderError::unsupported("This calendar property cannot be represented by Google safely"));
  }

  auto start = QP_TRY(check_iana_timezone(event, event.start));
  auto end = QP_TRY(check_iana_timezone(event, event.end));

  Json overrides = Json::array();
  for (const auto& reminder : fields.reminders)
    overrides.push_back(Json{{"method", "popup"}, {"minutes", reminder.minutes_before}});

  Json body = Json::object();
  body["summary"] = event.title;
  body["description"] = event.description;
  body["location"] = event.location;
  body["start"] = std::move(start);
  body["end"] = std::move(end);
  body["attendees"] = std::move(attendees);
  body["recurrence"] = std::move(recurrence);
  body["status"] = event_status_text(fields.status);
  body["transparency"] = fields.transparency == qc::model::Transparency::Busy ? "opaque" : "transparent";
  body["reminders"] = Json{{"useDefault", false}, {"overrides", std::move(overrides)}};
  if (fields.organizer) {
    body["organizer"] =
        Json{{"email", fields.organizer->email},
             {"displayName", fields.organizer->name ? Json(*fields.organizer->name) : Json(nullptr)}};
  }
  return GoogleEventBody{event.uid, std::move(body)};
}

}  // namespace quillpost_gmail::calendar
