// Calendar events on the wire: JSCalendar objects to and from iCalendar resources.

#include "calendar_wire.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "quillpost_contracts/civil_day.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_ical/component.hpp"
#include "quillpost_ical/dates.hpp"
#include "quillpost_ical/event_calendar.hpp"
#include "quillpost_ical/stored_events.hpp"
#include "quillpost_ical/zones.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_jmap::calendar_wire {

namespace {

using quillpost_contracts::DateTime;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_ical::protocol::Component;
using quillpost_ical::protocol::Parameter;
using quillpost_ical::protocol::Property;

// ---------------------------------------------------------------------------------------------------
// Wall-clock times as seconds since 1970-01-01T00:00:00 of the same clock, and durations.

bool read_digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

std::optional<std::int64_t> wall_of(int y, int mo, int d, int h, int mi, int s) {
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  // A day past the month's end counts on into the next month: such a date is refused.
  const std::int64_t days =
      quillpost_contracts::days_from_civil({y, static_cast<unsigned>(mo), static_cast<unsigned>(d)});
  if (quillpost_contracts::civil_from_days(days).month != static_cast<unsigned>(mo)) return std::nullopt;
  return days * 86400 + h * 3600 + mi * 60 + s;
}

// An iCalendar DATE or DATE-TIME value.
struct IcalTime {
  std::int64_t wall = 0;
  bool date = false;
  bool utc = false;
};

std::optional<IcalTime> parse_ical_time(std::string_view text) {
  int y, mo, d, h = 0, mi = 0, s = 0;
  if (!read_digits(text, 0, 4, y) || !read_digits(text, 4, 2, mo) || !read_digits(text, 6, 2, d))
    return std::nullopt;
  IcalTime out;
  if (text.size() == 8) {
    out.date = true;
  } else if ((text.size() == 15 || (text.size() == 16 && text[15] == 'Z')) && text[8] == 'T' &&
             read_digits(text, 9, 2, h) && read_digits(text, 11, 2, mi) && read_digits(text, 13, 2, s)) {
    out.utc = text.size() == 16;
  } else {
    return std::nullopt;
  }
  auto wall = wall_of(y, mo, d, h, mi, s);
  if (!wall) return std::nullopt;
  out.wall = *wall;
  return out;
}

// A JSCalendar LocalDateTime ("2025-03-01T09:30:00").
std::optional<std::int64_t> parse_local(std::string_view text) {
  int y, mo, d, h, mi, s;
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':')
    return std::nullopt;
  if (!read_digits(text, 0, 4, y) || !read_digits(text, 5, 2, mo) || !read_digits(text, 8, 2, d) ||
      !read_digits(text, 11, 2, h) || !read_digits(text, 14, 2, mi) || !read_digits(text, 17, 2, s))
    return std::nullopt;
  return wall_of(y, mo, d, h, mi, s);
}

enum class WallForm { LocalDateTime, Date, DateTime };

std::string format_wall(std::int64_t wall, WallForm form) {
  std::int64_t days = wall >= 0 ? wall / 86400 : -((-wall + 86399) / 86400);
  std::int64_t rest = wall - days * 86400;
  const auto [y, m, d] = quillpost_contracts::civil_from_days(days);
  char buffer[40];
  int h = static_cast<int>(rest / 3600), mi = static_cast<int>(rest / 60 % 60),
      s = static_cast<int>(rest % 60);
  if (form == WallForm::LocalDateTime) {
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                  h, mi, s);
  } else if (form == WallForm::Date) {
    std::snprintf(buffer, sizeof buffer, "%04lld%02u%02u", static_cast<long long>(y), m, d);
  } else {
    std::snprintf(buffer, sizeof buffer, "%04lld%02u%02uT%02d%02d%02d", static_cast<long long>(y), m, d, h,
                  mi, s);
  }
  return buffer;
}

std::string local_text(std::int64_t wall) { return format_wall(wall, WallForm::LocalDateTime); }
std::string ical_date_text(std::int64_t wall) { return format_wall(wall, WallForm::Date); }
std::string ical_time_text(std::int64_t wall) { return format_wall(wall, WallForm::DateTime); }

// An instant as the wall clock of a zone.
std::optional<std::int64_t> wall_in_zone(DateTime instant, std::string_view zone) {
  auto text = quillpost_ical::protocol::format_local(instant, zone, "%Y%m%dT%H%M%S");
  auto parsed = parse_ical_time(text);
  if (!parsed) return std::nullopt;
  return parsed->wall;
}

// A wall clock of a zone as an instant (the reader's rules for repeated and skipped times).
std::optional<DateTime> instant_of(std::int64_t wall, std::string_view zone) {
  if (zone == "Etc/UTC" || zone == "UTC") return DateTime{wall, 0};
  auto instant = quillpost_ical::protocol::parse_date_text(ical_time_text(wall),
                                                           {Parameter{"TZID", std::string(zone)}}, "UTC");
  if (!instant) return std::nullopt;
  return *instant;
}

struct Duration {
  bool negative = false;
  std::int64_t days = 0;
  std::int64_t seconds = 0;
};

std::optional<Duration> parse_duration(std::string_view text) {
  Duration out;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    out.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() != 'P') return std::nullopt;
  text.remove_prefix(1);
  bool time = false, any = false;
  while (!text.empty()) {
    if (text.front() == 'T') {
      if (time) return std::nullopt;
      time = true;
      text.remove_prefix(1);
      continue;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() + text.size() || value < 0 || value > 100'000'000)
      return std::nullopt;
    char unit = *end;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
    any = true;
    if (!time && unit == 'W') {
      out.days += value * 7;
    } else if (!time && unit == 'D') {
      out.days += value;
    } else if (time && unit == 'H') {
      out.seconds += value * 3600;
    } else if (time && unit == 'M') {
      out.seconds += value * 60;
    } else if (time && unit == 'S') {
      out.seconds += value;
    } else {
      return std::nullopt;
    }
  }
  if (!any) return std::nullopt;
  return out;
}

std::string duration_text(std::int64_t days, std::int64_t seconds) {
  std::string out = seconds < 0 || days < 0 ? "-P" : "P";
  if (days < 0) days = -days;
  if (seconds < 0) seconds = -seconds;
  if (days) out += std::to_string(days) + "D";
  if (seconds || !days) {
    out += "T";
    if (seconds / 3600) out += std::to_string(seconds / 3600) + "H";
    if (seconds / 60 % 60) out += std::to_string(seconds / 60 % 60) + "M";
    if (seconds % 60 || seconds == 0) out += std::to_string(seconds % 60) + "S";
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Small helpers.

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The characters a calendar content line may not hold.
bool is_line_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    return std::string(value.substr(1, value.size() - 2));
  return std::string(value);
}

std::string quote_if_needed(std::string_view value) {
  if (value.find_first_of(",;:") != std::string_view::npos && !(value.size() >= 2 && value.front() == '"'))
    return "\"" + std::string(value) + "\"";
  return std::string(value);
}

std::optional<std::string> param(const Property& property, std::string_view name) {
  auto* found = quillpost_ical::protocol::find_parameter(property.parameters, name);
  if (!found || !found->value) return std::nullopt;
  return unquote(*found->value);
}

// Parameters other than `known`, lower-cased names, values as written.
Json leftover_parameters(const Property& property, std::initializer_list<std::string_view> known) {
  Json out = Json::object();
  for (const auto& parameter : property.parameters) {
    if (std::find(known.begin(), known.end(), parameter.name) != known.end()) continue;
    out[lower(parameter.name)] = parameter.value ? Json(*parameter.value) : Json(nullptr);
  }
  return out;
}

void add_parameters(Property& property, const Json& parameters) {
  if (!parameters.is_object()) return;
  for (const auto& [name, value] : parameters.items()) {
    if (value.is_string()) {
      property.parameters.push_back({upper(name), value.get<std::string>()});
    } else if (value.is_null()) {
      property.parameters.push_back({upper(name), std::nullopt});
    }
  }
}

const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &*it;
}

// A server's boolean member: true only when it is the JSON value true (an absent member, or one of
// another type, counts as false instead of throwing).
bool true_member(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<std::string> string_member(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

const Json* converted_parameters(const Json& object, std::string_view name) {
  const Json* ical = member(object, "iCalendar");
  const Json* converted = ical ? member(*ical, "convertedProperties") : nullptr;
  const Json* entry = converted ? member(*converted, name) : nullptr;
  const Json* parameters = entry ? member(*entry, "parameters") : nullptr;
  return parameters && parameters->is_object() ? parameters : nullptr;
}

void set_converted(Json& object, std::string_view name, Json parameters) {
  if (parameters.empty()) return;
  object["iCalendar"]["convertedProperties"][std::string(name)]["parameters"] = std::move(parameters);
}

void keep_property(Json& object, const Property& property) {
  Json parameters = Json::object();
  for (const auto& parameter : property.parameters)
    parameters[lower(parameter.name)] = parameter.value ? Json(*parameter.value) : Json(nullptr);
  object["iCalendar"]["properties"].push_back(Json::array({property.name, parameters, property.value}));
}

void write_kept_properties(const Json& object, std::vector<Property>& out) {
  const Json* ical = member(object, "iCalendar");
  const Json* kept = ical ? member(*ical, "properties") : nullptr;
  if (!kept || !kept->is_array()) return;
  for (const Json& entry : *kept) {
    if (!entry.is_array() || entry.size() != 3 || !entry[0].is_string() || !entry[2].is_string()) continue;
    Property property{upper(entry[0].get<std::string>()), {}, entry[2].get<std::string>()};
    add_parameters(property, entry[1]);
    out.push_back(std::move(property));
  }
}

// Map entries ("1", "2", ..., "10") in the order they were numbered.
std::vector<std::pair<std::string, const Json*>> numbered_entries(const Json& map) {
  std::vector<std::pair<std::string, const Json*>> out;
  if (!map.is_object()) return out;
  for (const auto& [key, value] : map.items()) out.emplace_back(key, &value);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
  });
  return out;
}

bool known_zone(std::string_view name) { return quillpost_ical::protocol::zone_exists(name); }

// ---------------------------------------------------------------------------------------------------
// iCalendar to JSCalendar.

// How the master writes its times; every other time of the series is read into this clock.
struct Clock {
  bool date = false;
  std::optional<std::string> zone;  // none: floating
};

// A DTSTART-like property as a wall time of `clock`.
std::optional<std::int64_t> wall_for_clock(const Property& property, std::string_view value,
                                           const Clock& clock) {
  auto parsed = parse_ical_time(value);
  if (!parsed) return std::nullopt;
  if (parsed->date || !clock.zone) return parsed->wall;
  auto own_zone = quillpost_ical::protocol::resolve_tzid(property.parameters);
  std::optional<DateTime> instant;
  if (parsed->utc) {
    instant = DateTime{parsed->wall, 0};
  } else if (own_zone && *own_zone != *clock.zone) {
    instant = instant_of(parsed->wall, *own_zone);
  } else {
    return parsed->wall;
  }
  if (!instant) return std::nullopt;
  return wall_in_zone(*instant, *clock.zone);
}

struct Reader {
  std::set<std::string> used_zones;

  std::expected<void, ProviderError> read_start(const Property& dtstart, Json& event, Clock& clock) {
    auto parsed = parse_ical_time(dtstart.value);
    if (!parsed) return std::unexpected(resource_convert_error());
    event["start"] = local_text(parsed->wall);
    Json leftover = leftover_parameters(dtstart, {"VALUE", "TZID"});
    if (parsed->date) {
      event["showWithoutTime"] = true;
      clock.date = true;
    } else if (parsed->utc) {
      event["timeZone"] = "Etc/UTC";
      clock.zone = "Etc/UTC";
    } else if (auto* tzid = quillpost_ical::protocol::find_parameter(dtstart.parameters, "TZID");
               tzid && tzid->value) {
      auto resolved = quillpost_ical::protocol::resolve_tzid(dtstart.parameters);
      std::string zone = resolved ? *resolved : unquote(*tzid->value);
      event["timeZone"] = zone;
      clock.zone = zone;
      leftover["tzid"] = *tzid->value;
      used_zones.insert(unquote(*tzid->value));
    }
    set_converted(event, "start", std::move(leftover));
    return {};
  }

  std::expected<void, ProviderError> read_end(const Property& dtend, const Property& dtstart, Json& event,
                                              const Clock& clock) {
    auto start = parse_ical_time(dtstart.value);
    auto end = parse_ical_time(dtend.value);
    if (!start || !end) return std::unexpected(resource_convert_error());
    Json leftover = leftover_parameters(dtend, {"VALUE", "TZID"});
    auto end_zone = quillpost_ical::protocol::resolve_tzid(dtend.parameters);
    if (auto* tzid = quillpost_ical::protocol::find_parameter(dtend.parameters, "TZID");
        tzid && tzid->value) {
      leftover["tzid"] = *tzid->value;
      used_zones.insert(unquote(*tzid->value));
    }
    leftover["x-end"] = "DTEND";
    std::int64_t seconds;
    if (clock.zone && !end->utc && end_zone && *end_zone != *clock.zone) {
      auto a = instant_of(start->wall, *clock.zone);
      auto b = instant_of(end->wall, *end_zone);
      if (!a || !b) return std::unexpected(resource_convert_error());
      event["endTimeZone"] = *end_zone;
      event["duration"] = duration_text(0, b->unix_seconds - a->unix_seconds);
      set_converted(event, "duration", std::move(leftover));
      return {};
    }
    if (clock.zone && end->utc && *clock.zone != "Etc/UTC") {
      auto a = instant_of(start->wall, *clock.zone);
      if (!a) return std::unexpected(resource_convert_error());
      event["endTimeZone"] = "Etc/UTC";
      event["duration"] = duration_text(0, end->wall - a->unix_seconds);
      set_converted(event, "duration", std::move(leftover));
      return {};
    }
    seconds = end->wall - start->wall;
    if (clock.zone && !start->date && seconds % 86400 != 0) {
      // Hours are exact: across a clock change the wall clocks differ by more or less than the event lasts.
      auto a = instant_of(start->wall, *clock.zone);
      auto b = instant_of(end->wall, *clock.zone);
      if (!a || !b) return std::unexpected(resource_convert_error());
      event["duration"] = duration_text(0, b->unix_seconds - a->unix_seconds);
    } else {
      event["duration"] = duration_text(seconds / 86400, seconds % 86400);
    }
    set_converted(event, "duration", std::move(leftover));
    return {};
  }

  static Json read_rule(const Property& rrule, const Clock& clock, bool& ok) {
    Json rule{{"@type", "RecurrenceRule"}};
    ok = true;
    auto ints = [&](std::string_view list, Json& out) {
      out = Json::array();
      std::size_t at = 0;
      while (at <= list.size()) {
        auto comma = list.find(',', at);
        auto segment = list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        int value = 0;
        auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), value);
        if (ec != std::errc() || end != segment.data() + segment.size()) ok = false;
        out.push_back(value);
        if (comma == std::string_view::npos) break;
        at = comma + 1;
      }
    };
    std::string_view text = rrule.value;
    std::size_t at = 0;
    while (ok && at < text.size()) {
      auto semicolon = text.find(';', at);
      auto part =
          text.substr(at, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - at);
      at = semicolon == std::string_view::npos ? text.size() : semicolon + 1;
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        ok = false;
        break;
      }
      std::string name = upper(part.substr(0, eq));
      std::string_view value = part.substr(eq + 1);
      if (name == "FREQ") {
        rule["frequency"] = lower(value);
      } else if (name == "INTERVAL" || name == "COUNT") {
        Json list;
        ints(value, list);
        if (list.size() != 1) ok = false;
        rule[name == "COUNT" ? "count" : "interval"] = list.empty() ? Json(0) : list[0];
      } else if (name == "UNTIL") {
        auto until = parse_ical_time(value);
        if (!until) {
          ok = false;
          break;
        }
        std::int64_t wall = until->wall;
        if (until->utc && clock.zone) {
          auto local = wall_in_zone(DateTime{until->wall, 0}, *clock.zone);
          if (!local) {
            ok = false;
            break;
          }
          wall = *local;
        }
        rule["until"] = local_text(wall);
      } else if (name == "BYDAY") {
        Json days = Json::array();
        std::size_t from = 0;
        while (from <= value.size()) {
          auto comma = value.find(',', from);
          auto segment =
              value.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
          if (segment.size() < 2) {
            ok = false;
            break;
          }
          Json day{{"@type", "NDay"}, {"day", lower(segment.substr(segment.size() - 2))}};
          if (segment.size() > 2) {
            int nth = 0;
            auto digits = segment.substr(0, segment.size() - 2);
            if (digits.front() == '+') digits.remove_prefix(1);
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), nth);
            if (ec != std::errc() || end != digits.data() + digits.size() || nth == 0) ok = false;
            day["nthOfPeriod"] = nth;
          }
          days.push_back(std::move(day));
          if (comma == std::string_view::npos) break;
          from = comma + 1;
        }
        rule["byDay"] = std::move(days);
      } else if (name == "BYMONTH") {
        Json months = Json::array();
        std::size_t from = 0;
        while (from <= value.size()) {
          auto comma = value.find(',', from);
          months.push_back(std::string(
              value.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from)));
          if (comma == std::string_view::npos) break;
          from = comma + 1;
        }
        rule["byMonth"] = std::move(months);
      } else if (name == "BYMONTHDAY" || name == "BYYEARDAY" || name == "BYWEEKNO" || name == "BYHOUR" ||
                 name == "BYMINUTE" || name == "BYSECOND" || name == "BYSETPOS") {
        static const std::map<std::string, std::string> kNames = {
            {"BYMONTHDAY", "byMonthDay"}, {"BYYEARDAY", "byYearDay"}, {"BYWEEKNO", "byWeekNo"},
            {"BYHOUR", "byHour"},         {"BYMINUTE", "byMinute"},   {"BYSECOND", "bySecond"},
            {"BYSETPOS", "bySetPosition"}};
        ints(value, rule[kNames.at(name)]);
      } else if (name == "WKST") {
        rule["firstDayOfWeek"] = lower(value);
      } else if (name == "RSCALE") {
        rule["rscale"] = lower(value);
      } else if (name == "SKIP") {
        rule["skip"] = lower(value);
      } else {
        ok = false;
      }
    }
    if (!rule.contains("frequency")) ok = false;
    return rule;
  }

  // The people and places of one VEVENT as its properties are read.
  struct EventParts {
    Json participants = Json::object();
    std::map<std::string, std::string> participant_by_address;
    int next_participant = 0;
    int next_location = 0;
    std::optional<Property> organizer;
  };

  // A participant from an ATTENDEE property: its name, kind, roles, answer and the parameters left over.
  static Json read_attendee(const Property& property) {
    Json participant{{"@type", "Participant"}, {"sendTo", Json{{"imip", property.value}}}};
    if (auto cn = param(property, "CN")) participant["name"] = *cn;
    if (auto cutype = param(property, "CUTYPE")) {
      std::string kind = lower(*cutype);
      participant["kind"] = kind == "room" ? "location" : kind;
    }
    std::string role = upper(param(property, "ROLE").value_or("REQ-PARTICIPANT"));
    Json roles = Json::object();
    if (role == "CHAIR") {
      roles = {{"attendee", true}, {"chair", true}};
    } else if (role == "OPT-PARTICIPANT") {
      roles = {{"attendee", true}, {"optional", true}};
    } else if (role == "NON-PARTICIPANT") {
      roles = {{"informational", true}};
    } else {
      roles = {{"attendee", true}};
    }
    participant["roles"] = std::move(roles);
    if (auto partstat = param(property, "PARTSTAT")) participant["participationStatus"] = lower(*partstat);
    if (auto rsvp = param(property, "RSVP")) participant["expectReply"] = upper(*rsvp) == "TRUE";
    Json left = leftover_parameters(property, {"CN", "CUTYPE", "ROLE", "PARTSTAT", "RSVP"});
    if (role != "CHAIR" && role != "OPT-PARTICIPANT" && role != "NON-PARTICIPANT" &&
        role != "REQ-PARTICIPANT")
      left["role"] = *param(property, "ROLE");
    if (!left.empty()) participant["iCalendar"]["parameters"] = std::move(left);
    return participant;
  }

  // The organizer as the event's "replyTo" and as its owner: the attendee of that address, else a
  // participant of its own.
  static void add_organizer(Json& event, EventParts& parts) {
    if (!parts.organizer) return;
    const Property& organizer = *parts.organizer;
    event["replyTo"] = Json{{"imip", organizer.value}};
    set_converted(event, "replyTo", leftover_parameters(organizer, {}));
    auto it = parts.participant_by_address.find(lower(organizer.value));
    if (it != parts.participant_by_address.end()) {
      parts.participants[it->second]["roles"]["owner"] = true;
      return;
    }
    Json owner{{"@type", "Participant"},
               {"sendTo", Json{{"imip", organizer.value}}},
               {"roles", Json{{"owner", true}}}};
    if (auto cn = param(organizer, "CN")) owner["name"] = *cn;
    parts.participants["p" + std::to_string(++parts.next_participant)] = std::move(owner);
  }

  // The event's status, free/busy, privacy, numbers, stamps and colour; any other property, or one of
  // these with a value that has no member, is kept as it is.
  static void read_plain_property(Json& event, const Property& property) {
    const std::string& name = property.name;
    if (name == "STATUS") {
      std::string status = lower(property.value);
      if (status != "confirmed" && status != "tentative" && status != "cancelled") {
        keep_property(event, property);
        return;
      }
      event["status"] = status;
    } else if (name == "TRANSP") {
      std::string value = upper(property.value);
      if (value != "OPAQUE" && value != "TRANSPARENT") {
        keep_property(event, property);
        return;
      }
      event["freeBusyStatus"] = value == "OPAQUE" ? "busy" : "free";
    } else if (name == "CLASS") {
      std::string value = upper(property.value);
      if (value != "PUBLIC" && value != "PRIVATE" && value != "CONFIDENTIAL") {
        keep_property(event, property);
        return;
      }
      event["privacy"] = value == "PUBLIC" ? "public" : value == "PRIVATE" ? "private" : "secret";
    } else if ((name == "PRIORITY" || name == "SEQUENCE") && property.parameters.empty()) {
      int value = 0;
      auto [end, ec] =
          std::from_chars(property.value.data(), property.value.data() + property.value.size(), value);
      if (ec != std::errc() || end != property.value.data() + property.value.size() || value < 0) {
        keep_property(event, property);
        return;
      }
      event[name == "PRIORITY" ? "priority" : "sequence"] = value;
    } else if ((name == "DTSTAMP" || name == "CREATED") && property.parameters.empty()) {
      auto parsed = parse_ical_time(property.value);
      std::string key = name == "DTSTAMP" ? "updated" : "created";
      if (!parsed || !parsed->utc || event.contains(key)) {
        keep_property(event, property);
        return;
      }
      event[key] = local_text(parsed->wall) + "Z";
    } else if (name == "COLOR" && property.parameters.empty()) {
      event["color"] = property.value;
    } else if (name == "RDATE" || name == "EXDATE") {
      // Read by the series.
    } else {
      keep_property(event, property);
    }
  }

  // One property of a VEVENT other than DTSTART into the event (people and places into `parts`).
  std::expected<void, ProviderError> read_property(const Property& property, const Property& dtstart,
                                                   Json& event, Clock& clock, bool master,
                                                   EventParts& parts) {
    const std::string& name = property.name;
    if (name == "UID") {
      event["uid"] = property.value;
      if (auto left = leftover_parameters(property, {}); !left.empty()) set_converted(event, "uid", left);
    } else if (name == "SUMMARY" || name == "DESCRIPTION") {
      std::string key = name == "SUMMARY" ? "title" : "description";
      if (event.contains(key)) {
        keep_property(event, property);
        return {};
      }
      event[key] = property.value;
      set_converted(event, key, leftover_parameters(property, {}));
    } else if (name == "DTEND") {
      QP_CHECK(read_end(property, dtstart, event, clock));
    } else if (name == "DURATION") {
      auto parsed = parse_duration(property.value);
      if (!parsed || parsed->negative) return std::unexpected(resource_convert_error());
      std::string text = property.value;
      if (text.front() == '+') text.erase(0, 1);
      event["duration"] = text;
      set_converted(event, "duration", leftover_parameters(property, {}));
    } else if (name == "RECURRENCE-ID") {
      if (auto tzid = quillpost_ical::protocol::find_parameter(property.parameters, "TZID");
          tzid && tzid->value)
        used_zones.insert(unquote(*tzid->value));
      set_converted(event, "recurrenceId", leftover_parameters(property, {"VALUE"}));
    } else if (name == "RRULE" && master && !event.contains("recurrenceRules")) {
      bool ok = true;
      Json rule = read_rule(property, clock, ok);
      if (!ok || !property.parameters.empty()) {
        keep_property(event, property);
        return {};
      }
      event["recurrenceRules"] = Json::array({std::move(rule)});
    } else if (name == "LOCATION") {
      Json location{{"@type", "Location"}, {"name", property.value}};
      if (auto left = leftover_parameters(property, {}); !left.empty())
        location["iCalendar"]["parameters"] = left;
      event["locations"][std::to_string(++parts.next_location)] = std::move(location);
    } else if (name == "ATTENDEE") {
      std::string id = "p" + std::to_string(++parts.next_participant);
      parts.participant_by_address.emplace(lower(property.value), id);
      parts.participants[id] = read_attendee(property);
    } else if (name == "ORGANIZER") {
      if (parts.organizer) {
        keep_property(event, property);
        return {};
      }
      parts.organizer = property;
    } else {
      read_plain_property(event, property);
    }
    return {};
  }

  // An alert from a VALARM: its action and trigger; other properties and nested components are kept.
  static std::expected<Json, ProviderError> read_alert(const Component& valarm) {
    Json alert{{"@type", "Alert"}};
    bool trigger_read = false;
    for (const Property& property : valarm.properties) {
      if (property.name == "ACTION" && !alert.contains("action")) {
        alert["action"] = lower(property.value);
      } else if (property.name == "TRIGGER" && !trigger_read) {
        trigger_read = true;
        auto value_type = param(property, "VALUE");
        if (value_type && upper(*value_type) == "DATE-TIME") {
          auto when = parse_ical_time(property.value);
          if (!when || !when->utc) return std::unexpected(resource_convert_error());
          alert["trigger"] = Json{{"@type", "AbsoluteTrigger"}, {"when", local_text(when->wall) + "Z"}};
        } else {
          if (!parse_duration(property.value)) return std::unexpected(resource_convert_error());
          std::string offset = property.value;
          if (offset.front() == '+') offset.erase(0, 1);
          Json trigger{{"@type", "OffsetTrigger"}, {"offset", offset}};
          auto related = param(property, "RELATED");
          if (related && upper(*related) == "END") trigger["relativeTo"] = "end";
          alert["trigger"] = std::move(trigger);
        }
      } else {
        keep_property(alert, property);
      }
    }
    for (const Component& nested : valarm.components)
      alert["iCalendar"]["components"].push_back(quillpost_ical::protocol::write_component(nested));
    return alert;
  }

  // One VEVENT's own members, without its recurrence lists and overrides.
  std::expected<Json, ProviderError> read_event(const Component& vevent, Clock& clock, bool master) {
    Json event{{"@type", "Event"}};
    const Property* dtstart = quillpost_ical::protocol::find_property(vevent.properties, "DTSTART");
    if (!dtstart) return std::unexpected(resource_convert_error());
    QP_CHECK(read_start(*dtstart, event, clock));
    EventParts parts;
    for (const Property& property : vevent.properties) {
      if (property.name == "DTSTART") continue;
      QP_CHECK(read_property(property, *dtstart, event, clock, master, parts));
    }
    add_organizer(event, parts);
    if (!parts.participants.empty()) event["participants"] = std::move(parts.participants);
    int next_alert = 0;
    for (const Component& child : vevent.components) {
      if (child.name != "VALARM") {
        event["iCalendar"]["components"].push_back(quillpost_ical::protocol::write_component(child));
        continue;
      }
      auto alert = QP_TRY(read_alert(child));
      event["alerts"][std::to_string(++next_alert)] = std::move(alert);
    }
    return event;
  }
};

// One entry of a JSCalendar patch: a path of member names separated by "/" ("~1" stands for "/", "~0" for
// "~"), its last member set to the value or removed by null. Every member on the way must exist and be an
// object.
bool apply_patch_entry(Json& object, std::string_view path, const Json& value) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (true) {
    auto slash = path.find('/', at);
    std::string name;
    auto segment = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    for (std::size_t i = 0; i < segment.size(); ++i) {
      if (segment[i] == '~' && i + 1 < segment.size() && (segment[i + 1] == '0' || segment[i + 1] == '1')) {
        name += segment[i + 1] == '0' ? '~' : '/';
        ++i;
      } else if (segment[i] == '~') {
        return false;
      } else {
        name += segment[i];
      }
    }
    if (name.empty()) return false;
    names.push_back(std::move(name));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  Json* target = &object;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (!target->is_object()) return false;
    auto it = target->find(names[i]);
    if (it == target->end()) return false;
    target = &*it;
  }
  if (!target->is_object()) return false;
  if (value.is_null()) {
    target->erase(names.back());
  } else {
    (*target)[names.back()] = value;
  }
  return true;
}

// Members of an override that are the series' own and never part of a patch.
bool series_member(std::string_view name) {
  return name == "@type" || name == "uid" || name == "recurrenceRules" || name == "recurrenceOverrides" ||
         name == "excludedRecurrenceRules" || name == "recurrenceId" || name == "recurrenceIdTimeZone";
}

// ---------------------------------------------------------------------------------------------------
// JSCalendar to iCalendar.

struct Writer {
  ProviderError invalid = jscalendar_invalid_error();
  ProviderError convert = jscalendar_convert_error();

  static Clock clock_of(const Json& event) {
    Clock clock;
    const Json* show = member(event, "showWithoutTime");
    clock.date = show && show->is_boolean() && show->get<bool>();
    if (!clock.date) clock.zone = string_member(event, "timeZone");
    return clock;
  }

  static bool is_utc(std::string_view zone) { return zone == "Etc/UTC" || zone == "UTC"; }

  // A time property at `wall` in `clock`, with the TZID that the recorded parameters keep when the zone
  // was not resolved.
  static Property time_property(std::string name, std::int64_t wall, const Clock& clock,
                                const Json* recorded) {
    Property property{std::move(name), {}, {}};
    std::optional<std::string> recorded_tzid;
    if (recorded) {
      for (const auto& [key, value] : recorded->items()) {
        if (key == "x-end") continue;
        if (lower(key) == "tzid") {
          if (value.is_string()) recorded_tzid = value.get<std::string>();
          continue;
        }
        if (value.is_string()) property.parameters.push_back({upper(key), value.get<std::string>()});
      }
    }
    if (clock.date) {
      property.parameters.push_back({"VALUE", "DATE"});
      property.value = ical_date_text(wall);
    } else if (clock.zone && is_utc(*clock.zone) && !recorded_tzid) {
      property.value = ical_time_text(wall) + "Z";
    } else if (clock.zone) {
      property.parameters.push_back({"TZID", recorded_tzid ? *recorded_tzid : quote_if_needed(*clock.zone)});
      property.value = ical_time_text(wall);
    } else {
      property.value = ical_time_text(wall);
    }
    return property;
  }

  std::expected<std::string, ProviderError> until_text(std::string_view until, const Clock& clock) {
    auto wall = parse_local(until);
    if (!wall) return std::unexpected(convert);
    if (clock.date) return ical_date_text(*wall);
    if (!clock.zone) return ical_time_text(*wall);
    auto instant = instant_of(*wall, *clock.zone);
    if (!instant) return std::unexpected(convert);
    return ical_time_text(instant->unix_seconds) + "Z";
  }

  std::expected<Property, ProviderError> rule_property(const Json& rule, const Clock& clock) {
    if (!rule.is_object()) return std::unexpected(invalid);
    auto frequency = string_member(rule, "frequency");
    if (!frequency) return std::unexpected(invalid);
    std::string text = "FREQ=" + upper(*frequency);
    auto list = [&](const char* key, const char* name) -> std::expected<void, ProviderError> {
      const Json* values = member(rule, key);
      if (!values) return {};
      if (!values->is_array() || values->empty()) return std::unexpected(invalid);
      text += std::string(";") + name + "=";
      bool first = true;
      for (const Json& value : *values) {
        if (!first) text += ",";
        first = false;
        if (value.is_number_integer()) {
          text += std::to_string(value.get<std::int64_t>());
        } else if (value.is_string()) {
          text += upper(value.get<std::string>());
        } else {
          return std::unexpected(invalid);
        }
      }
      return {};
    };
    if (auto until = string_member(rule, "until")) {
      auto written = QP_TRY(until_text(*until, clock));
      text += ";UNTIL=" + written;
    }
    for (const auto& [key, name] : {std::pair{"count", ";COUNT="}, std::pair{"interval", ";INTERVAL="}}) {
      const Json* value = member(rule, key);
      if (!value) continue;
      if (!value->is_number_integer() || value->get<std::int64_t>() < 1) return std::unexpected(invalid);
      text += name + std::to_string(value->get<std::int64_t>());
    }
    QP_CHECK(list("bySecond", "BYSECOND"));
    QP_CHECK(list("byMinute", "BYMINUTE"));
    QP_CHECK(list("byHour", "BYHOUR"));
    if (const Json* days = member(rule, "byDay")) {
      if (!days->is_array() || days->empty()) return std::unexpected(invalid);
      text += ";BYDAY=";
      bool first = true;
      for (const Json& day : *days) {
        auto name = string_member(day, "day");
        if (!name || name->size() != 2) return std::unexpected(invalid);
        if (!first) text += ",";
        first = false;
        if (const Json* nth = member(day, "nthOfPeriod"); nth && nth->is_number_integer())
          text += std::to_string(nth->get<std::int64_t>());
        text += upper(*name);
      }
    }
    QP_CHECK(list("byMonthDay", "BYMONTHDAY"));
    QP_CHECK(list("byYearDay", "BYYEARDAY"));
    QP_CHECK(list("byWeekNo", "BYWEEKNO"));
    QP_CHECK(list("byMonth", "BYMONTH"));
    QP_CHECK(list("bySetPosition", "BYSETPOS"));
    if (auto first = string_member(rule, "firstDayOfWeek")) text += ";WKST=" + upper(*first);
    if (auto rscale = string_member(rule, "rscale")) text += ";RSCALE=" + upper(*rscale);
    if (auto skip = string_member(rule, "skip")) text += ";SKIP=" + upper(*skip);
    return Property{"RRULE", {}, std::move(text)};
  }

  // The end of an event from its "duration": a DTEND where the event was read from one (in its end zone
  // when that was another), else DURATION.
  std::expected<void, ProviderError> add_end(Component& vevent, const Json& event, std::string_view duration,
                                             std::int64_t start, const Clock& clock) {
    auto parsed = parse_duration(duration);
    if (!parsed || parsed->negative) return std::unexpected(convert);
    // A calendar text gives a zero length by naming no end at all; a zero DURATION or an end equal to the
    // start is refused by its readers.
    if (parsed->days == 0 && parsed->seconds == 0) return {};
    const Json* recorded = converted_parameters(event, "duration");
    bool as_end = recorded && recorded->contains("x-end");
    auto end_zone = string_member(event, "endTimeZone");
    if (as_end && end_zone && clock.zone && !clock.date) {
      auto instant = instant_of(start, *clock.zone);
      if (!instant) return std::unexpected(convert);
      Clock end_clock{false, end_zone};
      auto wall = wall_in_zone(DateTime{instant->unix_seconds + parsed->days * 86400 + parsed->seconds, 0},
                               *end_zone);
      if (!wall) return std::unexpected(convert);
      vevent.properties.push_back(time_property("DTEND", *wall, end_clock, recorded));
    } else if (as_end) {
      // Days move the wall clock; hours, minutes and seconds are exact.
      std::int64_t end = start + parsed->days * 86400 + parsed->seconds;
      if (clock.zone && !clock.date && parsed->seconds != 0) {
        auto instant = instant_of(start + parsed->days * 86400, *clock.zone);
        auto wall = instant ? wall_in_zone(DateTime{instant->unix_seconds + parsed->seconds, 0}, *clock.zone)
                            : std::nullopt;
        if (!wall) return std::unexpected(convert);
        end = *wall;
      }
      vevent.properties.push_back(time_property("DTEND", end, clock, recorded));
    } else {
      Property property{"DURATION", {}, std::string(duration)};
      add_parameters(property, recorded ? *recorded : Json());
      vevent.properties.push_back(std::move(property));
    }
    return {};
  }

  // SUMMARY, DESCRIPTION, LOCATION, STATUS, TRANSP, CLASS, PRIORITY, SEQUENCE and COLOR from their members.
  static void add_descriptive_properties(Component& vevent, const Json& event) {
    for (const char* key : {"title", "description"}) {
      if (auto text = string_member(event, key)) {
        Property property{std::string_view(key) == "title" ? "SUMMARY" : "DESCRIPTION", {}, *text};
        if (const Json* recorded = converted_parameters(event, key)) add_parameters(property, *recorded);
        vevent.properties.push_back(std::move(property));
      }
    }
    if (const Json* locations = member(event, "locations")) {
      for (const auto& [id, location] : numbered_entries(*locations)) {
        auto name = string_member(*location, "name");
        if (!name) continue;
        Property property{"LOCATION", {}, *name};
        if (const Json* ical = member(*location, "iCalendar");
            const Json* kept = ical ? member(*ical, "parameters") : nullptr)
          add_parameters(property, *kept);
        vevent.properties.push_back(std::move(property));
      }
    }
    if (auto status = string_member(event, "status"))
      vevent.properties.push_back({"STATUS", {}, upper(*status)});
    if (auto busy = string_member(event, "freeBusyStatus"))
      vevent.properties.push_back({"TRANSP", {}, *busy == "free" ? "TRANSPARENT" : "OPAQUE"});
    if (auto privacy = string_member(event, "privacy"))
      vevent.properties.push_back({"CLASS",
                                   {},
                                   *privacy == "private"  ? "PRIVATE"
                                   : *privacy == "secret" ? "CONFIDENTIAL"
                                                          : "PUBLIC"});
    for (const char* key : {"priority", "sequence"}) {
      if (const Json* value = member(event, key); value && value->is_number_integer())
        vevent.properties.push_back({std::string_view(key) == "priority" ? "PRIORITY" : "SEQUENCE",
                                     {},
                                     std::to_string(value->get<std::int64_t>())});
    }
    if (auto color = string_member(event, "color")) vevent.properties.push_back({"COLOR", {}, *color});
  }

  // An ATTENDEE property for a participant at `address`: name, kind, role, answer and recorded parameters.
  static Property attendee_property(const Json& participant, const Json* roles, std::string address) {
    Property property{"ATTENDEE", {}, std::move(address)};
    if (auto name = string_member(participant, "name"))
      property.parameters.push_back({"CN", quote_if_needed(*name)});
    if (auto kind = string_member(participant, "kind"))
      property.parameters.push_back({"CUTYPE", *kind == "location" ? "ROOM" : upper(*kind)});
    const Json* recorded = nullptr;
    if (const Json* ical = member(participant, "iCalendar")) recorded = member(*ical, "parameters");
    if (roles && true_member(*roles, "chair")) {
      property.parameters.push_back({"ROLE", "CHAIR"});
    } else if (roles && true_member(*roles, "optional")) {
      property.parameters.push_back({"ROLE", "OPT-PARTICIPANT"});
    } else if (roles && true_member(*roles, "informational") && !true_member(*roles, "attendee")) {
      property.parameters.push_back({"ROLE", "NON-PARTICIPANT"});
    }
    if (auto partstat = string_member(participant, "participationStatus"))
      property.parameters.push_back({"PARTSTAT", upper(*partstat)});
    if (const Json* reply = member(participant, "expectReply"); reply && reply->is_boolean())
      property.parameters.push_back({"RSVP", reply->get<bool>() ? "TRUE" : "FALSE"});
    if (recorded) add_parameters(property, *recorded);
    return property;
  }

  // Participants: the organizer from "replyTo" (else the owner), attendees from every other role.
  static void add_participants(Component& vevent, const Json& event) {
    const Json* participants = member(event, "participants");
    std::optional<std::string> organizer_address;
    if (const Json* reply = member(event, "replyTo")) organizer_address = string_member(*reply, "imip");
    std::optional<std::string> organizer_name;
    if (participants) {
      for (const auto& [id, participant] : numbered_entries(*participants)) {
        const Json* roles = member(*participant, "roles");
        bool owner = roles && true_member(*roles, "owner");
        const Json* send_to = member(*participant, "sendTo");
        auto address = send_to ? string_member(*send_to, "imip") : std::nullopt;
        if (!address) {
          if (auto email = string_member(*participant, "email")) address = "mailto:" + *email;
        }
        if (!address) continue;
        if (owner) {
          if (!organizer_address) organizer_address = address;
          if (lower(*organizer_address) == lower(*address))
            organizer_name = string_member(*participant, "name");
        }
        bool attendee = !roles || !roles->is_object() || roles->empty() || true_member(*roles, "attendee") ||
                        true_member(*roles, "chair") || true_member(*roles, "optional") ||
                        true_member(*roles, "informational");
        if (!attendee) continue;
        vevent.properties.push_back(attendee_property(*participant, roles, *address));
      }
    }
    if (organizer_address) {
      Property property{"ORGANIZER", {}, *organizer_address};
      if (const Json* recorded = converted_parameters(event, "replyTo")) {
        add_parameters(property, *recorded);
      } else if (organizer_name) {
        property.parameters.push_back({"CN", quote_if_needed(*organizer_name)});
      }
      vevent.properties.push_back(std::move(property));
    }
  }

  // A VALARM from an alert object: its action, trigger and the kept properties and components.
  std::expected<Component, ProviderError> alarm_component(const Json& alert) {
    if (!alert.is_object()) return std::unexpected(invalid);
    Component valarm{"VALARM", {}, {}};
    valarm.properties.push_back({"ACTION", {}, upper(string_member(alert, "action").value_or("display"))});
    const Json* trigger = member(alert, "trigger");
    if (!trigger || !trigger->is_object()) return std::unexpected(invalid);
    if (auto when = string_member(*trigger, "when")) {
      auto wall = when->size() == 20 ? parse_local(when->substr(0, 19)) : std::nullopt;
      if (!wall) return std::unexpected(convert);
      valarm.properties.push_back({"TRIGGER", {{"VALUE", "DATE-TIME"}}, ical_time_text(*wall) + "Z"});
    } else {
      auto offset = string_member(*trigger, "offset");
      if (!offset || !parse_duration(*offset)) return std::unexpected(convert);
      Property property{"TRIGGER", {}, *offset};
      if (string_member(*trigger, "relativeTo") == "end") property.parameters.push_back({"RELATED", "END"});
      valarm.properties.push_back(std::move(property));
    }
    write_kept_properties(alert, valarm.properties);
    auto components = QP_TRY(read_kept_components(alert, "components"));
    for (auto& c : components) valarm.components.push_back(std::move(c));
    return valarm;
  }

  // One VEVENT from an event object; `recurrence_id` for an override of `clock`'s series.
  std::expected<Component, ProviderError> event_component(const Json& event, const Clock& series_clock,
                                                          std::optional<std::int64_t> recurrence_id,
                                                          std::vector<Property> series_lists) {
    Component vevent{"VEVENT", {}, {}};
    auto uid = string_member(event, "uid");
    auto start_text = string_member(event, "start");
    if (!uid || uid->empty() || !start_text ||
        std::ranges::any_of(*uid, [](char c) { return is_line_control(static_cast<unsigned char>(c)); }))
      return std::unexpected(invalid);
    auto start = parse_local(*start_text);
    if (!start) return std::unexpected(convert);
    Clock clock = clock_of(event);
    Property uid_property{"UID", {}, *uid};
    add_parameters(uid_property,
                   converted_parameters(event, "uid") ? *converted_parameters(event, "uid") : Json());
    vevent.properties.push_back(std::move(uid_property));
    if (auto stamp = string_member(event, "updated"); stamp && stamp->size() == 20) {
      if (auto wall = parse_local(stamp->substr(0, 19)))
        vevent.properties.push_back({"DTSTAMP", {}, ical_time_text(*wall) + "Z"});
    }
    if (auto created = string_member(event, "created"); created && created->size() == 20) {
      if (auto wall = parse_local(created->substr(0, 19)))
        vevent.properties.push_back({"CREATED", {}, ical_time_text(*wall) + "Z"});
    }
    vevent.properties.push_back(
        time_property("DTSTART", *start, clock, converted_parameters(event, "start")));
    if (auto duration = string_member(event, "duration")) {
      QP_CHECK(add_end(vevent, event, *duration, *start, clock));
    }
    if (recurrence_id) {
      Clock id_clock = series_clock;
      vevent.properties.push_back(time_property("RECURRENCE-ID", *recurrence_id, id_clock,
                                                converted_parameters(event, "recurrenceId")));
    }
    add_descriptive_properties(vevent, event);
    if (!recurrence_id) {
      if (const Json* rules = member(event, "recurrenceRules"); rules && !rules->is_null()) {
        if (!rules->is_array()) return std::unexpected(invalid);
        for (const Json& rule : *rules) {
          auto property = QP_TRY(rule_property(rule, clock));
          vevent.properties.push_back(std::move(property));
        }
      }
      for (auto& property : series_lists) vevent.properties.push_back(std::move(property));
    }
    add_participants(vevent, event);
    write_kept_properties(event, vevent.properties);
    if (const Json* alerts = member(event, "alerts")) {
      for (const auto& [id, alert] : numbered_entries(*alerts)) {
        auto valarm = QP_TRY(alarm_component(*alert));
        vevent.components.push_back(std::move(valarm));
      }
    }
    auto kept = QP_TRY(read_kept_components(event, "components"));
    for (auto& c : kept) vevent.components.push_back(std::move(c));
    return vevent;
  }

  std::expected<std::vector<Component>, ProviderError> read_kept_components(const Json& object,
                                                                            std::string_view name) {
    std::vector<Component> out;
    const Json* ical = member(object, "iCalendar");
    const Json* list = ical ? member(*ical, name) : nullptr;
    if (!list || !list->is_array()) return out;
    for (const Json& text : *list) {
      if (!text.is_string()) return std::unexpected(invalid);
      auto component = quillpost_ical::protocol::read_component(text.get<std::string>());
      if (!component) return std::unexpected(convert);
      out.push_back(std::move(*component));
    }
    return out;
  }

  // The master, its RDATE and EXDATE lists and one VEVENT per changed occurrence.
  std::expected<std::vector<Component>, ProviderError> series(const Json& event) {
    Clock clock = clock_of(event);
    std::vector<std::int64_t> rdates, exdates;
    std::vector<std::pair<std::int64_t, Json>> changed;
    if (const Json* overrides = member(event, "recurrenceOverrides"); overrides && !overrides->is_null()) {
      if (!overrides->is_object()) return std::unexpected(invalid);
      for (const auto& [key, patch] : overrides->items()) {
        auto wall = parse_local(key);
        if (!wall || !patch.is_object()) return std::unexpected(invalid);
        if (true_member(patch, "excluded")) {
          exdates.push_back(*wall);
        } else if (patch.empty()) {
          rdates.push_back(*wall);
        } else {
          Json occurrence = event;
          for (const char* drop : {"recurrenceRules", "recurrenceOverrides", "excludedRecurrenceRules"})
            occurrence.erase(drop);
          for (const auto& [name, value] : patch.items()) {
            // A patch may not change what belongs to the whole series (its uid above all: an override
            // under another uid would be a second event in the resource); a server's patch that tries
            // is read without those members.
            if (series_member(std::string_view(name).substr(0, name.find('/')))) continue;
            if (!apply_patch_entry(occurrence, name, value)) return std::unexpected(convert);
          }
          changed.emplace_back(*wall, std::move(occurrence));
        }
      }
    }
    std::vector<Property> lists;
    auto list_property = [&](const char* name, const std::vector<std::int64_t>& walls) {
      if (walls.empty()) return;
      Property property = time_property(name, walls.front(), clock, nullptr);
      std::string value;
      for (auto wall : walls) {
        if (!value.empty()) value += ",";
        value += time_property(name, wall, clock, nullptr).value;
      }
      property.value = std::move(value);
      lists.push_back(std::move(property));
    };
    list_property("RDATE", rdates);
    list_property("EXDATE", exdates);
    std::vector<Component> out;
    auto master = QP_TRY(event_component(event, clock, std::nullopt, std::move(lists)));
    out.push_back(std::move(master));
    for (const auto& [wall, occurrence] : changed) {
      auto component = QP_TRY(event_component(occurrence, clock, wall, {}));
      out.push_back(std::move(component));
    }
    return out;
  }
};

ProviderError fixed(std::string_view text) { return ProviderError::protocol(std::string(text)); }

// Calendar text holds no C0 control but HTAB, and no DEL; a line feed survives only in a TEXT value, where
// it is written escaped. JSON strings may hold any of them, so they are dropped from what the server sent.
void drop_line_controls(std::string& value, bool keep_line_feed) {
  std::erase_if(value, [keep_line_feed](char c) {
    return is_line_control(static_cast<unsigned char>(c)) && !(keep_line_feed && c == '\n');
  });
}

// A property or parameter name of calendar text: letters, digits and hyphens.
bool is_content_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Brings what a server's event carried into lines the calendar reader takes back: kept properties and
// parameters whose names no calendar text can hold (or that would open or close a component) are left out,
// and the controls above are dropped from values.
void make_lines_readable(Component& component) {
  std::erase_if(component.properties, [](const Property& property) {
    return !is_content_name(property.name) || property.name == "BEGIN" || property.name == "END";
  });
  for (Property& property : component.properties) {
    std::erase_if(property.parameters,
                  [](const Parameter& parameter) { return !is_content_name(parameter.name); });
    const Parameter* type = quillpost_ical::protocol::find_parameter(property.parameters, "VALUE");
    const bool text = type && type->value ? upper(*type->value) == "TEXT"
                                          : quillpost_ical::protocol::is_text_property(property.name);
    drop_line_controls(property.value, text);
    for (Parameter& parameter : property.parameters)
      if (parameter.value) drop_line_controls(*parameter.value, false);
  }
  for (Component& child : component.components) make_lines_readable(child);
}

}  // namespace

ProviderError jscalendar_read_error() { return fixed("Cannot read JSCalendar event"); }
ProviderError jscalendar_invalid_error() { return fixed("Invalid JSCalendar event"); }
ProviderError jscalendar_convert_error() { return fixed("Cannot convert JSCalendar event"); }
ProviderError resource_convert_error() { return fixed("Cannot convert calendar resource"); }

std::expected<std::string, ProviderError> group_to_icalendar(const Json& group) {
  if (!group.is_object() || string_member(group, "@type") != "Group")
    return std::unexpected(jscalendar_invalid_error());
  const Json* entries = member(group, "entries");
  if (!entries || !entries->is_array() || entries->empty())
    return std::unexpected(jscalendar_invalid_error());
  Component calendar{"VCALENDAR", {}, {}};
  calendar.properties.push_back({"VERSION", {}, "2.0"});
  calendar.properties.push_back(
      {"PRODID", {}, string_member(group, "prodId").value_or(std::string(kProdId))});
  Writer writer;
  std::vector<Component> events;
  for (const Json& entry : *entries) {
    if (!entry.is_object() || string_member(entry, "@type") != "Event")
      return std::unexpected(jscalendar_invalid_error());
    auto zones = QP_TRY(writer.read_kept_components(entry, "calendarComponents"));
    for (auto& zone : zones) calendar.components.push_back(std::move(zone));
    auto series = QP_TRY(writer.series(entry));
    for (auto& component : series) events.push_back(std::move(component));
  }
  for (auto& component : events) calendar.components.push_back(std::move(component));
  make_lines_readable(calendar);
  return quillpost_ical::protocol::write_component(calendar);
}

std::expected<Json, ProviderError> icalendar_to_event(std::string_view text) {
  auto calendar = quillpost_ical::protocol::read_component(text);
  if (!calendar || calendar->name != "VCALENDAR") return std::unexpected(resource_convert_error());
  const Component* master = nullptr;
  std::vector<const Component*> overrides;
  for (const Component& child : calendar->components) {
    if (child.name != "VEVENT") continue;
    if (quillpost_ical::protocol::find_property(child.properties, "RECURRENCE-ID")) {
      overrides.push_back(&child);
    } else if (master) {
      return std::unexpected(resource_convert_error());
    } else {
      master = &child;
    }
  }
  if (!master) return std::unexpected(resource_convert_error());
  Reader reader;
  Clock clock;
  auto event = QP_TRY(reader.read_event(*master, clock, true));
  Json overrides_json = Json::object();
  for (const Property& property : master->properties) {
    if (property.name != "RDATE" && property.name != "EXDATE") continue;
    auto value_type = param(property, "VALUE");
    if (value_type && upper(*value_type) == "PERIOD") {
      keep_property(event, property);
      continue;
    }
    std::string_view values = property.value;
    std::size_t at = 0;
    while (at <= values.size()) {
      auto comma = values.find(',', at);
      auto value = values.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
      auto wall = wall_for_clock(property, value, clock);
      if (!wall) return std::unexpected(resource_convert_error());
      std::string key = local_text(*wall);
      if (property.name == "EXDATE") {
        overrides_json[key] = Json{{"excluded", true}};
      } else if (!overrides_json.contains(key)) {
        overrides_json[key] = Json::object();
      }
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
  }
  for (const Component* component : overrides) {
    const Property* id = quillpost_ical::protocol::find_property(component->properties, "RECURRENCE-ID");
    auto wall = wall_for_clock(*id, id->value, clock);
    if (!wall) return std::unexpected(resource_convert_error());
    Clock own;
    auto occurrence = QP_TRY(reader.read_event(*component, own, false));
    Json patch = Json::object();
    for (const auto& [name, value] : occurrence.items()) {
      if (series_member(name)) continue;
      if (!event.contains(name) || event[name] != value) patch[name] = value;
    }
    for (const auto& [name, value] : event.items()) {
      if (series_member(name)) continue;
      if (!occurrence.contains(name)) patch[name] = nullptr;
    }
    patch["start"] = occurrence["start"];
    overrides_json[local_text(*wall)] = std::move(patch);
  }
  if (!overrides_json.empty()) event["recurrenceOverrides"] = std::move(overrides_json);
  // Time zones that no name of the database stands for travel with the event.
  for (const Component& child : calendar->components) {
    if (child.name != "VTIMEZONE") continue;
    std::string tzid = quillpost_ical::protocol::property_text(child.properties, "TZID");
    if (!reader.used_zones.contains(tzid)) continue;
    auto resolved = quillpost_ical::protocol::resolve_tzid({Parameter{"TZID", tzid}});
    if (resolved && known_zone(*resolved)) continue;
    event["iCalendar"]["calendarComponents"].push_back(quillpost_ical::protocol::write_component(child));
  }
  return event;
}

void strip_resolved_tzid_parameters(Json& event, const std::optional<std::string>& inherited) {
  if (!event.is_object()) return;
  std::optional<std::string> effective = string_member(event, "timeZone");
  if (!effective) effective = inherited;
  static const std::pair<const char*, const char*> kPairs[] = {
      {"start", "timeZone"}, {"duration", "endTimeZone"}, {"recurrenceId", "recurrenceIdTimeZone"}};
  for (const auto& [property, zone_member] : kPairs) {
    std::optional<std::string> zone = string_member(event, zone_member);
    if (!zone) zone = effective;
    if (!zone || !known_zone(*zone)) continue;
    auto ical = event.find("iCalendar");
    if (ical == event.end() || !ical->is_object()) continue;
    auto converted = ical->find("convertedProperties");
    if (converted == ical->end() || !converted->is_object()) continue;
    auto entry = converted->find(property);
    if (entry == converted->end() || !entry->is_object()) continue;
    auto parameters = entry->find("parameters");
    if (parameters == entry->end() || !parameters->is_object()) continue;
    std::vector<std::string> names;
    for (const auto& [name, value] : parameters->items())
      if (lower(name) == "tzid") names.push_back(name);
    for (const auto& name : names) parameters->erase(name);
  }
  auto overrides = event.find("recurrenceOverrides");
  if (overrides != event.end() && overrides->is_object()) {
    for (auto& [key, value] : overrides->items()) strip_resolved_tzid_parameters(value, effective);
  }
}

Json strip_jmap_properties(Json event) {
  if (!event.is_object()) return event;
  for (const char* name : {"id", "baseEventId", "calendarIds", "isOrigin", "utcStart", "utcEnd", "isDraft"})
    event.erase(name);
  return event;
}

std::expected<Json, ProviderError> require_event_object(std::optional<Json> event) {
  if (!event || !event->is_object()) return std::unexpected(fixed("Invalid calendar event"));
  return std::move(*event);
}

namespace {

// A number that is not an integer, in its shortest form that reads back as the same value: the fewest
// significant digits that do, then plain or exponent notation, whichever is shorter (plain on a tie), with
// no "+" and no leading zeros in the exponent ("1e-7", "1e100", "0.5", "1" for 1.0).
std::string shortest_number(double value) {
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
  std::string out;
  if (text.starts_with('-')) {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  const int count = static_cast<int>(digits.size());
  std::string scientific = digits.substr(0, 1);
  if (count > 1) scientific += "." + digits.substr(1);
  scientific += "e" + std::to_string(exponent);
  std::string plain;
  if (exponent < 0) {
    plain = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else if (exponent + 1 >= count) {
    plain = digits + std::string(static_cast<std::size_t>(exponent + 1 - count), '0');
  } else {
    plain = digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
            digits.substr(static_cast<std::size_t>(exponent + 1));
  }
  out += plain.size() <= scientific.size() ? plain : scientific;
  return out;
}

void write_canonical(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      // The tree keeps members sorted by the bytes of their names.
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        out += Json(name).dump();
        out.push_back(':');
        write_canonical(member, out);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_canonical(value[i], out);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::number_float:
      out += shortest_number(value.get<double>());
      return;
    default:
      // Texts with only the escapes JSON requires (a strict dump refuses text that is not UTF-8), integers
      // in decimal, and the literals.
      out += value.dump();
      return;
  }
}

}  // namespace

std::string canonical_text(const Json& value) {
  std::string out;
  write_canonical(value, out);
  return out;
}

std::string plain_revision(const Json& value) {
  return quillpost_contracts::identity::fingerprint_to_hex(
      quillpost_contracts::identity::fingerprint_of(canonical_text(value)));
}

std::expected<quillpost_contracts::support::RemoteEvent, ProviderError> event_to_icalendar(
    quillpost_contracts::identity::LocalId local_account, std::string_view primary_account,
    std::string_view jmap_account, Json event) {
  auto id = string_member(event, "id");
  if (!id) return std::unexpected(fixed("JMAP result field is missing"));
  std::string remote_id = jmap_account == primary_account ? *id : encode_remote_id(jmap_account, *id);
  QP_CHECK(check_remote_id(remote_id));
  auto uid = string_member(event, "uid");
  if (!uid) return std::unexpected(fixed("JMAP result field is missing"));
  std::string revision;
  try {
    revision = std::string(kRevisionPrefix) + plain_revision(event);
  } catch (const Json::exception&) {
    return std::unexpected(fixed("Invalid calendar event"));
  }
  Json prepared = strip_jmap_properties(std::move(event));
  if (string_member(prepared, "@type") != "Event" || uid->empty())
    return std::unexpected(jscalendar_invalid_error());
  std::string text;
  try {
    text = prepared.dump();
  } catch (const Json::exception&) {
    return std::unexpected(jscalendar_read_error());
  }
  if (text.size() > kResourceLimit) return std::unexpected(fixed("Calendar resource exceeds 4 MiB"));
  strip_resolved_tzid_parameters(prepared, std::nullopt);
  Json group{{"@type", "Group"}, {"prodId", kProdId}, {"entries", Json::array({std::move(prepared)})}};
  auto ical = QP_TRY(group_to_icalendar(group));
  if (ical.size() > kResourceLimit) return std::unexpected(fixed("Calendar resource exceeds 4 MiB"));
  return quillpost_contracts::support::RemoteEvent{
      {local_account, std::move(remote_id), std::move(revision)}, std::move(*uid), std::move(ical)};
}

std::expected<Json, ProviderError> resource_to_jscalendar(std::string_view text) {
  if (text.size() > kResourceLimit) return std::unexpected(fixed("Calendar resource exceeds 4 MiB"));
  auto parsed = QP_TRY(quillpost_ical::protocol::parse_event_calendar(text, "UTC"));
  const std::string normalised = QP_TRY(quillpost_ical::protocol::normalise_calendar_tzids(parsed));
  auto calendar = quillpost_ical::protocol::read_component(normalised);
  if (!calendar) return std::unexpected(fixed("Invalid iCalendar resource"));
  std::optional<std::string> series_uid;
  int masters = 0;
  bool any = false;
  std::vector<const Component*> stack;
  for (const auto& child : calendar->components) stack.push_back(&child);
  std::reverse(stack.begin(), stack.end());
  while (!stack.empty()) {
    const Component* component = stack.back();
    stack.pop_back();
    any = true;
    const std::string& name = component->name;
    if (name == "VTODO" || name == "VJOURNAL" || name == "VFREEBUSY" || name == "VAVAILABILITY")
      return std::unexpected(ProviderError::unsupported("Only calendar events can be imported here"));
    if (name == "VEVENT") {
      int uids = 0;
      std::string uid;
      for (const auto& property : component->properties) {
        if (property.name != "UID") continue;
        ++uids;
        uid = property.value;
      }
      if (uids != 1) return std::unexpected(fixed("Calendar event must have one UID"));
      if (series_uid && *series_uid != uid)
        return std::unexpected(ProviderError::unsupported("One calendar series per resource is required"));
      series_uid = uid;
      if (!quillpost_ical::protocol::find_property(component->properties, "RECURRENCE-ID")) ++masters;
    }
    for (auto it = component->components.rbegin(); it != component->components.rend(); ++it)
      stack.push_back(&*it);
  }
  if (!any || masters != 1)
    return std::unexpected(ProviderError::unsupported("One master event per resource is required"));
  auto event = icalendar_to_event(quillpost_ical::protocol::write_component(*calendar));
  if (!event) return std::unexpected(resource_convert_error());
  if (string_member(*event, "@type") != "Event" || string_member(*event, "uid").value_or("").empty())
    return std::unexpected(
        ProviderError::unsupported("A single calendar event or recurring series is required"));
  strip_resolved_tzid_parameters(*event, std::nullopt);
  return std::move(*event);
}

}  // namespace quillpost_jmap::calendar_wire
