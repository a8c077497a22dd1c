#pragma once
// Time-zone names: the Windows zone names of Exchange and their IANA names, and the recognition of
// the few VTIMEZONE definitions the program knows by their rules.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_ical/component.hpp"

namespace quillpost_ical::embedded_zones {

/// The IANA name of a Windows zone name (whole text, case-sensitive); any other text comes back
/// unchanged. "India Standard Time" gives "Asia/Calcutta", "FLE Standard Time" "Europe/Kiev" (the table's
/// names; both are names of the time-zone database, resolved through its links).
std::string iana_for_windows_zone(std::string_view name);

/// The Windows zone name of an IANA name, or none. Besides the names of the table, a name is found
/// through the time-zone database's links: "Asia/Kolkata" and "Asia/Calcutta" both give "India
/// Standard Time".
std::optional<std::string> windows_zone_for_iana(std::string_view name);

/// The fixed rules of one recognised European zone.
struct ZoneTable {
  std::string_view zone;
  std::string_view standard_offset;
  std::string_view daylight_offset;
  std::string_view standard_time;
  std::string_view daylight_time;
};

/// Whether a STANDARD or DAYLIGHT component (`standard` says which) holds exactly the rules of `table`
/// since 1996 at the latest.
bool rule_component_matches(const protocol::Component& rule, bool standard, const ZoneTable& table);

/// Looks at the VTIMEZONE children of one VCALENDAR and rewrites, inside its VEVENTs, every TZID that
/// names an embedded Central European, British or UTC definition to "Europe/Berlin", "Europe/London"
/// or "Etc/UTC". Other TZIDs stay as written. A VTIMEZONE never adds a recurrence to an event.
/// Errors: Protocol "Duplicate embedded calendar timezone"; Unsupported "Embedded European timezone
/// before 1996".
std::expected<void, quillpost_contracts::provider::ProviderError> recognise_embedded_vtimezone(
    std::vector<protocol::Component>& children);

}  // namespace quillpost_ical::embedded_zones
