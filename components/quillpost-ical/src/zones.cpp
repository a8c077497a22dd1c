#include "quillpost_ical/zones.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>

#include "quillpost_ical/dates.hpp"
#include "zone_lookup.hpp"
#include "zone_tables.hpp"

namespace quillpost_ical::embedded_zones {

namespace {

using protocol::Component;
using protocol::find_property;
using protocol::Property;
using protocol::property_text;
using quillpost_contracts::provider::ProviderError;

const std::unordered_map<std::string_view, std::string_view>& forward_map() {
  static const auto map = [] {
    std::unordered_map<std::string_view, std::string_view> m;
    for (const auto& [windows, iana] : detail::kWindowsToIana) m.emplace(windows, iana);
    return m;
  }();
  return map;
}

const std::unordered_map<std::string_view, std::string_view>& reverse_map() {
  static const auto map = [] {
    std::unordered_map<std::string_view, std::string_view> m;
    for (const auto& [iana, windows] : detail::kIanaToWindows) m.emplace(iana, windows);
    return m;
  }();
  return map;
}

// Link name → zone name, from the "L" lines of the system's compact zone source.
const std::map<std::string, std::string, std::less<>>& zone_links() {
  static const auto links = [] {
    std::map<std::string, std::string, std::less<>> out;
    std::ifstream source("/usr/share/zoneinfo/tzdata.zi");
    std::string line;
    while (std::getline(source, line)) {
      if (!line.starts_with("L ")) continue;
      std::istringstream fields(line.substr(2));
      std::string target;
      std::string link;
      if (fields >> target >> link) out.emplace(std::move(link), std::move(target));
    }
    return out;
  }();
  return links;
}

constexpr ZoneTable kBerlin{"Europe/Berlin", "+0100", "+0200", "030000", "020000"};
constexpr ZoneTable kLondon{"Europe/London", "+0000", "+0100", "020000", "010000"};
constexpr int kFirstEuropeanYear = 1996;

enum class EmbeddedKind { Utc, European, Unrecognised };

struct EmbeddedZone {
  EmbeddedKind kind = EmbeddedKind::Unrecognised;
  std::string zone;
};

std::size_t count_named(const std::vector<Property>& properties, std::string_view name) {
  return static_cast<std::size_t>(std::ranges::count(properties, name, &Property::name));
}

bool has_any(const std::vector<Property>& properties, std::initializer_list<std::string_view> names) {
  return std::ranges::any_of(names,
                             [&](std::string_view n) { return find_property(properties, n) != nullptr; });
}

bool is_local_timestamp(std::string_view value) {
  if (value.size() != 15 || value[8] != 'T') return false;
  return std::ranges::all_of(value.substr(0, 8), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::ranges::all_of(value.substr(9), [](char c) { return c >= '0' && c <= '9'; }) &&
         protocol::parse_date_text(value, {}, "UTC").has_value();
}

bool rule_matches(std::string_view rule, bool standard) {
  std::map<std::string_view, std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto semi = rule.find(';', start);
    const std::string_view part =
        rule.substr(start, semi == std::string_view::npos ? rule.npos : semi - start);
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) return false;
    if (!parts.emplace(part.substr(0, eq), part.substr(eq + 1)).second) return false;
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  for (const auto& [key, value] : parts) {
    if (key == "FREQ" && value == "YEARLY") continue;
    if (key == "BYDAY" && value == "-1SU") continue;
    if (key == "BYMONTH" && value == (standard ? "10" : "3")) continue;
    if (key == "INTERVAL" && value == "1") continue;
    return false;
  }
  return parts.contains("FREQ") && parts.contains("BYDAY") && parts.contains("BYMONTH");
}

bool european_fits(const Component& zone, const ZoneTable& table) {
  if (zone.components.size() != 2) return false;
  const Component* standard = nullptr;
  const Component* daylight = nullptr;
  for (const auto& child : zone.components) {
    if (child.name == "STANDARD") standard = &child;
    if (child.name == "DAYLIGHT") daylight = &child;
  }
  return standard && daylight && rule_component_matches(*standard, true, table) &&
         rule_component_matches(*daylight, false, table);
}

bool utc_fits(const Component& zone) {
  if (zone.components.empty()) return false;
  std::set<std::string_view> names;
  for (const auto& child : zone.components) {
    if (!names.insert(child.name).second) return false;
    if (child.name != "STANDARD" && child.name != "DAYLIGHT") return false;
    if (!child.components.empty()) return false;
    const Property* start = find_property(child.properties, "DTSTART");
    if (!start || !is_local_timestamp(start->value)) return false;
    if (property_text(child.properties, "TZOFFSETFROM") != "+0000") return false;
    if (property_text(child.properties, "TZOFFSETTO") != "+0000") return false;
    for (std::string_view once : {"DTSTART", "TZOFFSETFROM", "TZOFFSETTO"}) {
      if (count_named(child.properties, once) != 1) return false;
    }
    if (has_any(child.properties, {"RRULE", "RDATE", "EXDATE", "EXRULE"})) return false;
  }
  return true;
}

bool starts_in_accepted_year(std::string_view part) {
  if (part.size() < 4) return false;
  int year = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + 4, year);
  return ec == std::errc() && end == part.data() + 4 && year >= kFirstEuropeanYear;
}

std::expected<void, ProviderError> rewrite_tzids(
    Component& component, const std::map<std::string, EmbeddedZone, std::less<>>& zones) {
  for (auto& property : component.properties) {
    for (auto& parameter : property.parameters) {
      if (parameter.name != "TZID" || !parameter.value) continue;
      std::string_view name = *parameter.value;
      while (!name.empty() && name.front() == '"') name.remove_prefix(1);
      while (!name.empty() && name.back() == '"') name.remove_suffix(1);
      const auto found = zones.find(name);
      if (found == zones.end() || found->second.kind == EmbeddedKind::Unrecognised) continue;
      if (found->second.kind == EmbeddedKind::European) {
        std::string_view rest = property.value;
        for (;;) {
          const auto comma = rest.find(',');
          if (!starts_in_accepted_year(rest.substr(0, comma))) {
            return std::unexpected(ProviderError::unsupported("Embedded European timezone before 1996"));
          }
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
      }
      parameter.value = found->second.zone;
    }
  }
  for (auto& child : component.components) {
    auto rewritten = rewrite_tzids(child, zones);
    if (!rewritten) return rewritten;
  }
  return {};
}

}  // namespace

std::string iana_for_windows_zone(std::string_view name) {
  const auto& map = forward_map();
  const auto found = map.find(name);
  return std::string(found == map.end() ? name : found->second);
}

std::optional<std::string> windows_zone_for_iana(std::string_view name) {
  const auto& map = reverse_map();
  if (const auto found = map.find(name); found != map.end()) return std::string(found->second);
  // A current or legacy spelling of a listed zone: follow the database's links both ways, so that an
  // appointment in a zone written under its current name (Asia/Kolkata, Europe/Kyiv) can still go to
  // Exchange, which takes only Windows names. The listed names alone would refuse every appointment of
  // people in India, Ukraine, Finland or Melbourne on an Exchange account.
  const auto& links = zone_links();
  std::string_view target = name;
  if (const auto found = links.find(name); found != links.end()) target = found->second;
  if (const auto found = map.find(target); found != map.end()) return std::string(found->second);
  for (const auto& [link, link_target] : links) {
    if (link_target != target) continue;
    if (const auto found = map.find(link); found != map.end()) return std::string(found->second);
  }
  return std::nullopt;
}

bool rule_component_matches(const Component& rule, bool standard, const ZoneTable& table) {
  const Property* start = find_property(rule.properties, "DTSTART");
  if (!start || !is_local_timestamp(start->value)) return false;
  int year = 0;
  std::from_chars(start->value.data(), start->value.data() + 4, year);
  if (year > kFirstEuropeanYear) return false;
  if (std::string_view(start->value).substr(9) != (standard ? table.standard_time : table.daylight_time))
    return false;
  if (!rule.components.empty()) return false;
  if (property_text(rule.properties, "TZOFFSETFROM") !=
      (standard ? table.daylight_offset : table.standard_offset)) {
    return false;
  }
  if (property_text(rule.properties, "TZOFFSETTO") !=
      (standard ? table.standard_offset : table.daylight_offset)) {
    return false;
  }
  for (std::string_view once : {"DTSTART", "TZOFFSETFROM", "TZOFFSETTO", "RRULE"}) {
    if (count_named(rule.properties, once) != 1) return false;
  }
  if (has_any(rule.properties, {"EXDATE", "EXRULE", "RDATE"})) return false;
  return rule_matches(property_text(rule.properties, "RRULE"), standard);
}

std::expected<void, ProviderError> recognise_embedded_vtimezone(std::vector<Component>& children) {
  std::map<std::string, EmbeddedZone, std::less<>> zones;
  for (const auto& child : children) {
    if (child.name != "VTIMEZONE") continue;
    const std::string tzid = property_text(child.properties, "TZID");
    if (tzid.empty()) continue;
    if (protocol::zone_exists(iana_for_windows_zone(tzid))) continue;
    EmbeddedZone zone;
    if (european_fits(child, kBerlin)) {
      zone = {EmbeddedKind::European, std::string(kBerlin.zone)};
    } else if (european_fits(child, kLondon)) {
      zone = {EmbeddedKind::European, std::string(kLondon.zone)};
    } else if (utc_fits(child)) {
      zone = {EmbeddedKind::Utc, "Etc/UTC"};
    }
    if (!zones.emplace(tzid, std::move(zone)).second) {
      return std::unexpected(protocol::protocol_error("Duplicate embedded calendar timezone"));
    }
  }
  for (auto& child : children) {
    if (child.name != "VEVENT") continue;
    auto rewritten = rewrite_tzids(child, zones);
    if (!rewritten) return rewritten;
  }
  return {};
}

}  // namespace quillpost_ical::embedded_zones
